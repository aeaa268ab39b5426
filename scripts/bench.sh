#!/usr/bin/env bash
# Builds the benchmarks of the development preset and runs them, printing figures; nothing here
# is a test and nothing fails on a time. With no argument every part runs, else the parts named:
#
#   scripts/bench.sh [local-http] [updater] [startup] [page-command]
#
# startup compares with Chromium in app mode when Debian's chromium package is installed
# (apt-get install chromium); startup uses port 8420 and page-command 8421, which must be free.
# BENCH_RUNS changes the number of rounds (7 by default, local-http 15), BENCH_IDLE_SECONDS and
# BENCH_SETTLE_SECONDS the idle stretch and the settling before it. Run it on the cores it is
# to be judged on, e.g. taskset -c 0,1 scripts/bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(local-http updater startup page-command)
for part in "${parts[@]}"; do
  case "$part" in
    local-http | updater | startup | page-command) ;;
    *) echo "unknown part: $part (local-http, updater, startup, page-command)" >&2; exit 2 ;;
  esac
done

[ -d build/dev ] || cmake --preset dev >/dev/null
if ! built=$(cmake --build --preset dev --target bench 2>&1); then
  echo "$built" >&2
  exit 1
fi
# The overlay runs the development backend with the project's interpreter.
[ -x .venv/bin/python ] || python3 -m venv .venv

# The virtual session's bus and its helpers say things that are not the benchmark's.
quiet() { grep -v -e '^dbus-daemon' -e '^SpiRegistry' || true; }

bench=build/dev/shell/bench
xvfb=shell/tests/e2e/run-under-xvfb.sh
echo "machine: $(nproc --all) cores; this run on $(nproc): $(taskset -pc $$ | sed 's/.*: //')"
echo "load: $(uptime)"
for part in "${parts[@]}"; do
  echo
  started=$SECONDS
  case "$part" in
    local-http)
      if [ -x "$bench/brindlemar_bench_local_http" ]; then
        "$bench/brindlemar_bench_local_http" ${BENCH_RUNS:+"--rounds=$BENCH_RUNS"}
      else echo "local-http: not built, it needs Google Benchmark (libbenchmark-dev)"; fi ;;
    updater) "$bench/brindlemar_updater_bench" "${BENCH_RUNS:-7}" ;;
    startup) "$xvfb" python3 shell/bench/startup_bench.py build/dev 2> >(quiet >&2) | quiet ;;
    page-command)
      "$xvfb" python3 shell/bench/page_command_bench.py build/dev 2> >(quiet >&2) | quiet ;;
  esac
  echo "($part: $((SECONDS - started)) s)"
done
echo
echo "load afterwards: $(uptime)"
