#!/usr/bin/env python3
"""Page-command benchmark: a command's round trip from the page through the shell's real bridge
next to the bare form of a native call in the same web view.

Prints figures and asserts nothing. Run it under a display, for example:

    shell/tests/e2e/run-under-xvfb.sh python3 shell/bench/page_command_bench.py build/dev

The bridge side is the end-to-end tests' bridge probe (the real shell with the program's own
application context, so the permission check is in force) answering "plugin:app|version"; the
bare side is the bare window with a script message handler that replies at once. The same page,
served on 127.0.0.1:8421 (the capability grants commands there), times batches of awaited calls
and reports them. The two programs take turns (bridge, bare, bridge, …); the figures are medians
over the runs of each run's median batch.

Environment: BENCH_RUNS (default 5).
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
from bridge_e2e import GRANTED_PORT, PageSite, Port8421Taken, html, pages  # noqa: E402
from gtk_e2e import Failure  # noqa: E402
from startup_bench import become_subreaper, own_children, reap, tree  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "5"))
WARM_UP, BATCHES, CALLS = 100, 10, 500

PAGE_JS = f"""
(async function () {{
  const shell = window.__overlayShell;
  const bare = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.reply;
  const call = shell ? function () {{ return shell.invoke('plugin:app|version'); }}
                     : function () {{ return bare.postMessage('0.5.2'); }};
  const seen = {{ mode: shell ? 'bridge' : bare ? 'bare' : 'none', batches: [] }};
  try {{
    for (let i = 0; i < {WARM_UP}; ++i) await call();
    for (let b = 0; b < {BATCHES}; ++b) {{
      const t0 = performance.now();
      for (let i = 0; i < {CALLS}; ++i) await call();
      seen.batches.push((performance.now() - t0) * 1000 / {CALLS});
    }}
    seen.answer = await call();
  }} catch (error) {{
    seen.error = String(error && error.message || error);
  }}
  await report('figures', seen);
}})();
"""


def one_run(argv, site):
    """Runs `argv` until its page reports; the report, after the program and everything it
    started have been ended."""
    known = own_children()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        return site.report("figures", timeout=120)
    finally:
        for p in reversed(tree([proc.pid] + sorted(own_children() - known - {proc.pid}))):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        proc.wait(10)
        time.sleep(0.2)
        reap()


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else HERE.parents[1] / "build" / "dev").resolve()
    probe = build / "shell" / "tests" / "e2e" / "brindlemar_bridge_probe"
    plain = build / "shell" / "bench" / "brindlemar_plain_window"
    for program in (probe, plain):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"missing {program}: build the target `bench` first")
    if not os.environ.get("DISPLAY"):
        raise SystemExit("no display: run this under shell/tests/e2e/run-under-xvfb.sh")
    become_subreaper()
    try:
        site = PageSite(pages({"/bench": html("", PAGE_JS)}))
    except Port8421Taken:
        raise SystemExit(f"port {GRANTED_PORT} is taken; the page gets the shell's commands only "
                         "there or on 8420")
    url = site.url("/bench")
    programs = {"bridge (plugin:app|version)": [str(probe), url],
                "bare reply handler": [str(plain), "--reply", url]}
    results = {name: [] for name in programs}
    try:
        for run in range(RUNS + 1):  # run 0 warms the caches and is not counted
            for name, argv in programs.items():
                seen = one_run(argv, site)
                if "error" in seen or not seen.get("batches"):
                    raise SystemExit(f"{name}: the page could not call: {json.dumps(seen)}")
                if run > 0:
                    results[name].append(statistics.median(seen["batches"]))
    except Failure as failure:
        raise SystemExit(str(failure))
    finally:
        site.close()

    print(f"page command round trip: {RUNS} interleaved runs of {BATCHES} × {CALLS} awaited "
          "calls; medians")
    base = statistics.median(results["bare reply handler"])
    for name, values in results.items():
        m = statistics.median(values)
        print(f"  {name:<30}{m:>9.1f} µs  {m / base:5.2f}× bare  (runs {min(values):.1f} … "
              f"{max(values):.1f})")


if __name__ == "__main__":
    main()
