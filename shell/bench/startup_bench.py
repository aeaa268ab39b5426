#!/usr/bin/env python3
"""Start-up, memory and idle benchmark: the overlay next to a bare GTK + WebKitGTK 88 × 88
window and, where it is installed, Chromium in app mode, all on the development backend's page.

Prints figures and asserts nothing. Run it under a display, for example:

    shell/tests/e2e/run-under-xvfb.sh python3 shell/bench/startup_bench.py build/dev

Each round starts every contender once, in an order that rotates from round to round, after a
warm-up round that is not counted (fonts, shaders and the media registry of a fresh HOME). The
contenders: the overlay, the bare window and chromium with the backend already running, and the
overlay's cold start with no backend running, so that it launches its own and waits for its
port. Each is timed the same way, from its exec, by the backend's request log:

- exec → page: to the backend's answer for the page;
- exec → load: to the last request of the page's load (the page's assets; the load counts as
  done once no request came for a second).

Then, for the warm starts, with the page as it starts (folded into its icon):

- at load: PSS, RSS and anonymous memory summed over the process tree (web and helper
  processes included), processes and threads, sampled at the load; and the voluntary wake-ups
  (context switches) of all the tree's threads per second over the settling stretch after it,
  in which a web process still collects its garbage;
- idle: the wake-ups per second over the idle stretch, which starts when the settling stretch
  ends, with the backend's own wake-ups and the page's health polls in it, and the memory,
  processes and threads at its end.

Figures are the medians of the rounds [min–max]; every ratio is the median of the rounds' paired
ratios [min–max].

Environment: BENCH_RUNS (default 7), BENCH_IDLE_SECONDS (default 30), BENCH_SETTLE_SECONDS
(default 10), BENCH_PORT (default 8420: the page gets the shell's commands only on 8420 or 8421),
BENCH_CHROMIUM (the browser's command, default "chromium"; empty to leave it out).
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_stats import format_spread, paired_ratios, rotated  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
RUNS = int(os.environ.get("BENCH_RUNS", "7"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "30"))
SETTLE_SECONDS = float(os.environ.get("BENCH_SETTLE_SECONDS", "10"))
PORT = int(os.environ.get("BENCH_PORT", "8420"))
CHROMIUM_COMMAND = os.environ.get("BENCH_CHROMIUM", "chromium")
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
    """(RSS, PSS, anonymous) in KiB, summed over `pids`. PSS shares each page among the
    processes that map it, so it moves when other web processes run on the machine; anonymous
    memory is the tree's own."""
    fields = {"Rss:": 0, "Pss:": 0, "Anonymous:": 0}
    for p in pids:
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                name = line.split(maxsplit=1)[0] if line else ""
                if name in fields:
                    fields[name] += int(line.split()[1])
        except OSError:
            pass
    return fields["Rss:"], fields["Pss:"], fields["Anonymous:"]


def sample(pids):
    """Memory, processes and threads of the tree `pids` now."""
    rss, pss, anon = memory_kib(pids)
    threads = sum(len(os.listdir(f"/proc/{p}/task")) for p in pids
                  if os.path.isdir(f"/proc/{p}/task"))
    return {"rss": rss, "pss": pss, "anon": anon, "processes": len(pids), "threads": threads}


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


def run_program(argv, env, settle, idle, backend=None):
    """Starts `argv`, waits for its page's load, samples it at the load, lets it settle for
    `settle` seconds, samples its idle stretch of `idle` seconds, and ends the program with
    everything it started. The requests are read from `backend`'s log, or without one from the
    program's own standard error, which the backend it launches shares."""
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
        result["load"] = sample(pids)
        before = thread_switches(pids)
        time.sleep(settle)
        pids = program_tree()
        settled = thread_switches(pids)
        result["load"]["wakeups"] = wakeups(before, settled) / settle if settle else None
        backend_before = thread_switches([backend.proc.pid]) if backend else {}
        idle_from = time.monotonic()
        time.sleep(idle)
        pids = program_tree()
        result["idle"] = sample(pids)
        result["idle"]["wakeups"] = wakeups(settled, thread_switches(pids)) / idle
        if backend:
            result["idle"]["backend_wakeups"] = wakeups(
                backend_before, thread_switches([backend.proc.pid])) / idle
        result["idle"]["polls"] = sum("GET /health" in line
                                      for _, line in log.requests_since(idle_from))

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


def chromium_version(command):
    try:
        out = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=30)
        return out.stdout.strip() or out.stderr.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "version unknown"


# --- Report -----------------------------------------------------------------------------------

COLD, OVERLAY, BARE, CHROMIUM = "overlay, cold", "overlay", "bare window", "chromium --app"


def figure(run, key):
    """A run's figure: a top-level key, or "phase.key" for a sample of the load or idle stretch."""
    if "." in key:
        phase, key = key.split(".")
        return (run.get(phase) or {}).get(key)
    return run.get(key)


def figures(runs, key, scale=1.0):
    return [v * scale for v in (figure(r, key) for r in runs) if v is not None]


def ratios(mine, theirs, key):
    """Per-round ratios of the rounds in which both sides have the figure."""
    pairs = [(figure(a, key), figure(b, key)) for a, b in zip(mine, theirs)]
    pairs = [(a, b) for a, b in pairs if a is not None and b]
    return paired_ratios([a for a, _ in pairs], [b for _, b in pairs])


def table(title, columns, rows):
    """`columns`: (heading, key, scale, digits); `rows`: (name, runs). Each column as wide as
    its widest cell."""
    cells = [[format_spread(v, digits) if (v := figures(runs, key, scale)) else "none"
              for _, key, scale, digits in columns] for _, runs in rows]
    widths = [max(len(heading), *(len(row[i]) for row in cells)) + 2
              for i, (heading, *_) in enumerate(columns)]
    print(title)
    print(f"  {'':<15}" + "".join(h.rjust(w) for (h, *_), w in zip(columns, widths)))
    for (name, _), row in zip(rows, cells):
        print(f"  {name:<15}" + "".join(c.rjust(w) for c, w in zip(row, widths)))


def ratio_line(label, mine, theirs, keys):
    parts = []
    for name, key in keys:
        values = ratios(mine, theirs, key)
        parts.append(f"{name} {format_spread(values) if values else 'none'}")
    print(f"  {label}: " + ", ".join(parts))


def report(results, chromium_settings):
    warm = [(name, results[name]) for name in (OVERLAY, BARE, CHROMIUM) if name in results]
    mib = 1 / 1024
    print(f"start-up, memory and idle: {RUNS} rounds after a warm-up round, the contenders' order "
          "rotating each round;\nfigures: medians of the rounds [min–max]; ratios: medians of the "
          "rounds' paired ratios [min–max]")
    if chromium_settings:
        print(f"chromium: {chromium_settings}")
    table("exec → page and exec → load, ms, from the program's exec (the backend already running; "
          "cold: the overlay launches it)",
          [("exec→page ms", "page", 1000, 0), ("exec→load ms", "loaded", 1000, 0)],
          warm + [(COLD, results[COLD])])
    table(f"AT LOAD: memory at the load; wake-ups per second over the {SETTLE_SECONDS:.0f} s after "
          "it, the web process still settling",
          [("PSS MiB", "load.pss", mib, 1), ("RSS MiB", "load.rss", mib, 1),
           ("anon MiB", "load.anon", mib, 1), ("threads", "load.threads", 1, 0),
           ("wake-ups/s", "load.wakeups", 1, 1)], warm)
    table(f"IDLE: the {IDLE_SECONDS:.0f} s from {SETTLE_SECONDS:.0f} s after the load, page folded "
          "into its icon; memory at its end",
          [("PSS MiB", "idle.pss", mib, 1), ("RSS MiB", "idle.rss", mib, 1),
           ("anon MiB", "idle.anon", mib, 1), ("procs", "idle.processes", 1, 0),
           ("threads", "idle.threads", 1, 0), ("wake-ups/s", "idle.wakeups", 1, 1),
           ("backend/s", "idle.backend_wakeups", 1, 1), ("polls", "idle.polls", 1, 0)],
          warm)
    print("  (wake-ups: voluntary context switches of the program's threads; backend: the "
          "backend's own; polls: /health requests; PSS moves with other web processes on the "
          "machine, anonymous memory does not)")
    mine = results[OVERLAY]
    for name, runs in warm[1:]:
        print(f"overlay / {name}, paired by round:")
        ratio_line("start", mine, runs, [("exec→load", "loaded")])
        ratio_line("at load", mine, runs, [("PSS", "load.pss"), ("RSS", "load.rss"),
                                           ("anon", "load.anon"), ("threads", "load.threads"),
                                           ("wake-ups", "load.wakeups")])
        ratio_line("idle", mine, runs, [("PSS", "idle.pss"), ("RSS", "idle.rss"),
                                        ("anon", "idle.anon"), ("threads", "idle.threads"),
                                        ("wake-ups", "idle.wakeups")])
    print("overlay cold / warm, paired by round:")
    ratio_line("start", results[COLD], mine, [("exec→page", "page"), ("exec→load", "loaded")])


# --- Rounds -----------------------------------------------------------------------------------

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
    chromium = shutil.which(CHROMIUM_COMMAND) if CHROMIUM_COMMAND else None
    become_subreaper()

    with tempfile.TemporaryDirectory(prefix="brindlemar-bench.") as tmp:
        runtime = os.path.join(tmp, "runtime")
        os.mkdir(runtime)
        env = dict(os.environ, BRINDLEMAR_OVERLAY_PORT=str(PORT), BRINDLEMAR_RUNTIME_DIR=runtime,
                   BRINDLEMAR_UPDATE_CHANNEL="off")
        url = f"http://127.0.0.1:{PORT}/overlay"
        programs = {COLD: [str(overlay)], OVERLAY: [str(overlay)], BARE: [str(plain), url]}
        chromium_argv = None
        if chromium:
            # One profile for all runs, as a returning user has it. Chromium's sandbox refuses
            # to run as root.
            chromium_argv = [chromium, f"--app={url}", "--window-size=88,88", "--no-first-run",
                             "--no-default-browser-check", "--password-store=basic",
                             f"--user-data-dir={os.path.join(tmp, 'chromium')}"]
            if os.geteuid() == 0:
                chromium_argv.append("--no-sandbox")
            programs[CHROMIUM] = chromium_argv
        results = {name: [] for name in programs}
        backend = None
        try:
            for round_index in range(RUNS + 1):
                counted = round_index > 0
                for name in rotated(list(programs), round_index):
                    # The cold start finds nothing on the port; the overlay launches the
                    # backend, which shares its standard error and logs its requests there.
                    if name == COLD and backend:
                        backend.stop()
                        backend = None
                    elif name != COLD and not backend:
                        backend = Backend(PORT, runtime)
                    idle = IDLE_SECONDS if counted and name != COLD else 0
                    r = run_program(programs[name], env, SETTLE_SECONDS, idle, backend)
                    if counted:
                        results[name].append(r)
                print(f"round {round_index}/{RUNS} done" + ("" if counted else " (warm-up)"),
                      file=sys.stderr, flush=True)
        finally:
            if backend:
                backend.stop()

    settings = None
    if chromium_argv:
        flags = [a if not a.startswith("--user-data-dir=") else
                 "--user-data-dir=<one profile for all rounds>" for a in chromium_argv[1:]]
        settings = f"{chromium} ({chromium_version(chromium)}) {' '.join(flags)}"
    report(results, settings)
    if not chromium:
        print(f"(chromium not found as {CHROMIUM_COMMAND!r}: install Debian's chromium package to "
              "compare with it)")


if __name__ == "__main__":
    main()
