#!/usr/bin/env python3
"""Start-up benchmark: the overlay against a plain GTK + WebKitGTK window on the same page.

Prints figures and asserts nothing. Run it under a display, for example:

    shell/tests/e2e/run-under-xvfb.sh python3 shell/bench/startup_bench.py build/dev

For each program it measures, over a few runs with a backend already listening: the time from
exec to the page's request and to its last asset request (the page's load), the resident and
proportional memory summed over the process tree (web processes included), and the CPU time
the tree uses over a stretch of idling.
"""

import os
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
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Backend:
    """The development backend, with the time of every request it logs."""

    def __init__(self, port, runtime_dir):
        env = dict(os.environ, BRINDLEMAR_SERVER_PORT=str(port), BRINDLEMAR_RUNTIME_DIR=runtime_dir)
        self.proc = subprocess.Popen([sys.executable, "-m", "server.run"], cwd=ROOT, env=env,
                                     stderr=subprocess.PIPE, text=True)
        self.requests = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the backend did not come up")

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.requests.append((time.monotonic(), line))

    def since(self, t0):
        with self.lock:
            return [(t, line) for t, line in self.requests if t >= t0]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def tree(pid):
    """The pid and all its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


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


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


def wait_for_load(backend, t0, timeout=30.0, quiet=1.0):
    """Waits until the page was requested and no request came for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = backend.since(t0)
        page = [t for t, line in seen if "/overlay" in line]
        if page and time.monotonic() - seen[-1][0] >= quiet:
            return page[0] - t0, seen[-1][0] - t0
        time.sleep(0.05)
    return None, None


def measure(name, argv, env, backend, idle):
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    page, loaded = wait_for_load(backend, t0)
    pids = tree(proc.pid)
    rss, pss = memory_kib(pids)
    cpu_start = cpu_seconds(tree(proc.pid))
    time.sleep(idle)
    cpu = cpu_seconds(tree(proc.pid)) - cpu_start
    for p in reversed(tree(proc.pid)):
        try:
            os.kill(p, 9)
        except OSError:
            pass
    proc.wait(10)
    return {"page": page, "loaded": loaded, "rss": rss, "pss": pss, "processes": len(pids),
            "cpu": cpu}


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "dev").resolve()
    overlay = build / "brindlemar-overlay"
    plain = build / "shell" / "bench" / "brindlemar_plain_window"
    port = free_port()
    with tempfile.TemporaryDirectory() as runtime:
        backend = Backend(port, runtime)
        env = dict(os.environ, BRINDLEMAR_OVERLAY_PORT=str(port), BRINDLEMAR_RUNTIME_DIR=runtime,
                   BRINDLEMAR_UPDATE_CHANNEL="off")
        url = f"http://127.0.0.1:{port}/overlay"
        results = {"overlay": [], "plain window": []}
        try:
            for run in range(RUNS):
                idle = IDLE_SECONDS if run == 0 else 0.0
                results["overlay"].append(measure("overlay", [str(overlay)], env, backend, idle))
                results["plain window"].append(
                    measure("plain", [str(plain), url], env, backend, idle))
        finally:
            backend.stop()

    print(f"start-up over {RUNS} runs (median), backend already running; "
          f"CPU over {IDLE_SECONDS:.0f} s of idling (first run)")
    print(f"{'program':<14}{'exec→page ms':>14}{'exec→load ms':>14}{'RSS MiB':>10}"
          f"{'PSS MiB':>10}{'procs':>7}{'idle CPU s':>12}")
    for name, runs in results.items():
        def med(key):
            values = [r[key] for r in runs if r[key] is not None]
            return statistics.median(values) if values else float("nan")
        print(f"{name:<14}{med('page') * 1000:>14.0f}{med('loaded') * 1000:>14.0f}"
              f"{med('rss') / 1024:>10.1f}{med('pss') / 1024:>10.1f}{int(med('processes')):>7}"
              f"{runs[0]['cpu']:>12.2f}")


if __name__ == "__main__":
    main()
