#!/usr/bin/env python3
"""Start-up, memory and idle benchmark: the overlay next to a bare GTK + WebKitGTK 88 × 88
window and, where it is installed, Chromium in app mode, all on the development backend's page.

Prints figures and asserts nothing. Run it under a display, for example:

    shell/tests/e2e/run-under-xvfb.sh python3 shell/bench/startup_bench.py build/dev

Each run starts the programs in turn (overlay, bare window, chromium, overlay, …) so that a busy
machine slows them alike; the figures are medians over the runs. For each program, with the
backend already running:

- exec → page: from exec to the backend's answer for the page;
- exec → load: from exec to the last request of the page's load (the page's assets; the load
  counts as done once no request came for a second);
- PSS and RSS summed over the process tree (web and helper processes included), processes and
  threads, sampled after the idle stretch;
- voluntary wake-ups (context switches) of all the tree's threads over the idle stretch, with the
  page as it starts: folded into its icon. Beside them, the backend's own wake-ups and the page's
  health polls in that stretch.

Then the overlay's cold start: the same exec → page and exec → load with no backend running, so
that the overlay launches its own and waits for its port, against the warm start above.

Environment: BENCH_RUNS (default 3), BENCH_IDLE_SECONDS (default 30), BENCH_PORT (default 8420:
the page gets the shell's commands only on 8420 or 8421), BENCH_CHROMIUM (the browser's command,
default "chromium"; empty to leave it out).
"""

import ctypes
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "30"))
PORT = int(os.environ.get("BENCH_PORT", "8420"))
CHROMIUM = os.environ.get("BENCH_CHROMIUM", "chromium")
LOAD_QUIET = 1.0
LOAD_TIMEOUT = 60.0
PR_SET_CHILD_SUBREAPER = 36


class Log:
    """Lines of a child's standard error, each with the time it arrived."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def requests_since(self, t0):
        """(time, request line) of every request the backend logged from `t0` on."""
        with self.lock:
            return [(t, line) for t, line in self.lines if t >= t0 and '"GET /' in line]


class Backend:
    """The development backend on `port`, as a user's earlier start would have left it."""

    def __init__(self, port, runtime_dir):
        env = dict(os.environ, BRINDLEMAR_SERVER_PORT=str(port), BRINDLEMAR_RUNTIME_DIR=runtime_dir)
        env.pop("BRINDLEMAR_PARENT_PID", None)
        self.proc = subprocess.Popen([sys.executable, "-m", "server.run"], cwd=ROOT, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.log = Log(self.proc.stderr)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise SystemExit(f"the backend did not come up on port {port}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# --- Processes, as /proc shows them -----------------------------------------------------------

def parents():
    """Every process id with its parent's."""
    out = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                out[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                pass
    return out


def tree(roots):
    """The roots and all their descendants."""
    children = {}
    for pid, parent in parents().items():
        children.setdefault(parent, []).append(pid)
    out, todo = [], list(roots)
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def own_children():
    me = os.getpid()
    return {pid for pid, parent in parents().items() if parent == me}


def memory_kib(pids):
    rss = pss = 0
    for p in pids:
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def thread_switches(pids):
    """Voluntary context switches of every thread of `pids`, by (pid, thread id)."""
    out = {}
    for p in pids:
        try:
            tasks = list(Path(f"/proc/{p}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[(p, int(task.name))] = int(line.split()[1])
            except OSError:
                pass
    return out


def wakeups(before, after):
    """Wake-ups between two samples: threads that started meanwhile count from zero, threads
    that ended meanwhile are lost (they are rare in an idle program)."""
    return sum(n - before.get(key, 0) for key, n in after.items())


def become_subreaper():
    """Orphans of a program (helpers that detach themselves) come to this process, where they
    still count as the program's and are ended with it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


# --- One program, one run ---------------------------------------------------------------------

def wait_for_load(log, t0):
    """(exec → page, exec → load) in seconds, or (None, None) when the page never came."""
    deadline = time.monotonic() + LOAD_TIMEOUT
    while time.monotonic() < deadline:
        seen = log.requests_since(t0)
        page = [t for t, line in seen if '"GET /overlay' in line]
        if page and time.monotonic() - seen[-1][0] >= LOAD_QUIET:
            return page[0] - t0, seen[-1][0] - t0
        time.sleep(0.05)
    return None, None


def run_program(argv, env, idle, backend=None):
    """Starts `argv`, waits for its page's load, idles, and ends the program with everything it
    started. The requests are read from `backend`'s log, or without one from the program's own
    standard error, which the backend it launches shares."""
    known = own_children()
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL if backend else subprocess.PIPE, text=True)
    log = backend.log if backend else Log(proc.stderr)
    page, loaded = wait_for_load(log, t0)
    result = {"page": page, "loaded": loaded}

    def program_tree():
        roots = [proc.pid] + sorted(own_children() - known - {proc.pid})
        return [p for p in tree(roots) if backend is None or p != backend.proc.pid]

    if page is not None and idle > 0:
        pids = program_tree()
        before = thread_switches(pids)
        backend_before = thread_switches([backend.proc.pid]) if backend else {}
        idle_from = time.monotonic()
        time.sleep(idle)
        pids = program_tree()
        result["wakeups"] = wakeups(before, thread_switches(pids))
        if backend:
            result["backend_wakeups"] = wakeups(backend_before,
                                                thread_switches([backend.proc.pid]))
        result["polls"] = sum("GET /health" in line for _, line in log.requests_since(idle_from))
        result["rss"], result["pss"] = memory_kib(pids)
        result["processes"] = len(pids)
        result["threads"] = sum(len(os.listdir(f"/proc/{p}/task")) for p in pids
                                if os.path.isdir(f"/proc/{p}/task"))

    for p in reversed(program_tree()):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    proc.wait(10)
    time.sleep(0.2)
    reap()
    return result


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# --- Report -----------------------------------------------------------------------------------

def med(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b else float("nan")


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "dev").resolve()
    overlay = build / "brindlemar-overlay"
    plain = build / "shell" / "bench" / "brindlemar_plain_window"
    for program in (overlay, plain):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"missing {program}: build the target `bench` first")
    if not os.environ.get("DISPLAY"):
        raise SystemExit("no display: run this under shell/tests/e2e/run-under-xvfb.sh")
    if not port_free(PORT):
        raise SystemExit(f"port {PORT} is taken; set BENCH_PORT to another (8420 or 8421 give "
                         "the page the shell's commands)")
    chromium = shutil.which(CHROMIUM) if CHROMIUM else None
    become_subreaper()

    with tempfile.TemporaryDirectory(prefix="brindlemar-bench.") as tmp:
        runtime = os.path.join(tmp, "runtime")
        os.mkdir(runtime)
        env = dict(os.environ, BRINDLEMAR_OVERLAY_PORT=str(PORT), BRINDLEMAR_RUNTIME_DIR=runtime,
                   BRINDLEMAR_UPDATE_CHANNEL="off")
        url = f"http://127.0.0.1:{PORT}/overlay"
        programs = {"overlay": [str(overlay)], "bare window": [str(plain), url]}
        if chromium:
            # One profile for all runs, as a returning user has it. Chromium's sandbox refuses
            # to run as root.
            argv = [chromium, f"--app={url}", "--window-size=88,88", "--no-first-run",
                    "--no-default-browser-check", "--password-store=basic",
                    f"--user-data-dir={os.path.join(tmp, 'chromium')}"]
            if os.geteuid() == 0:
                argv.append("--no-sandbox")
            programs["chromium --app"] = argv
        results = {name: [] for name in programs}
        cold = []

        # Run 0 warms the caches (fonts, shaders, the media registry in a fresh HOME) and is not
        # counted.
        for run in range(RUNS + 1):
            counted = run > 0
            # Cold: nothing on the port; the overlay launches the backend, which shares its
            # standard error and logs its requests there.
            r = run_program([str(overlay)], env, 0)
            if counted:
                cold.append(r)
            backend = Backend(PORT, runtime)
            try:
                for name, argv in programs.items():
                    r = run_program(argv, env, IDLE_SECONDS if counted else 0, backend)
                    if counted:
                        results[name].append(r)
            finally:
                backend.stop()
            print(f"run {run}/{RUNS} done" + ("" if counted else " (warm-up)"), file=sys.stderr,
                  flush=True)

    print(f"start-up, memory and idle: {RUNS} interleaved runs, medians; backend already "
          f"running; idle stretch {IDLE_SECONDS:.0f} s with the page folded into its icon")
    print(f"  {'program':<16}{'exec→page ms':>13}{'exec→load ms':>13}{'PSS MiB':>9}{'RSS MiB':>9}"
          f"{'procs':>6}{'threads':>8}{'wake-ups':>9}{'backend':>8}{'polls':>6}")
    for name, runs in results.items():
        print(f"  {name:<16}{med(runs, 'page') * 1000:>13.0f}{med(runs, 'loaded') * 1000:>13.0f}"
              f"{med(runs, 'pss') / 1024:>9.1f}{med(runs, 'rss') / 1024:>9.1f}"
              f"{med(runs, 'processes'):>6.0f}{med(runs, 'threads'):>8.0f}"
              f"{med(runs, 'wakeups'):>9.0f}{med(runs, 'backend_wakeups'):>8.0f}"
              f"{med(runs, 'polls'):>6.0f}")
    print("  (wake-ups: voluntary context switches of the program's threads over the stretch; "
          "backend: the backend's own; polls: /health requests in it)")
    mine = results["overlay"]
    for name, runs in results.items():
        if name == "overlay":
            continue
        print(f"  overlay / {name}: exec→load {ratio(med(mine, 'loaded'), med(runs, 'loaded')):.2f}×"
              f", PSS {ratio(med(mine, 'pss'), med(runs, 'pss')):.2f}×"
              f", threads {ratio(med(mine, 'threads'), med(runs, 'threads')):.2f}×"
              f", wake-ups {ratio(med(mine, 'wakeups'), med(runs, 'wakeups')):.2f}×")
    print("cold start (no backend running: the overlay launches it and waits for its port) vs warm "
          "start (backend already running)")
    print(f"  {'overlay':<16}{'exec→page ms':>13}{'exec→load ms':>13}")
    print(f"  {'cold':<16}{med(cold, 'page') * 1000:>13.0f}{med(cold, 'loaded') * 1000:>13.0f}")
    print(f"  {'warm':<16}{med(mine, 'page') * 1000:>13.0f}{med(mine, 'loaded') * 1000:>13.0f}")
    print(f"  cold / warm: exec→page {ratio(med(cold, 'page'), med(mine, 'page')):.2f}×, "
          f"exec→load {ratio(med(cold, 'loaded'), med(mine, 'loaded')):.2f}×")
    if not chromium:
        print(f"(chromium not found as {CHROMIUM!r}: install Debian's chromium package to "
              "compare with it)")


if __name__ == "__main__":
    main()
