#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`, clang) and runs each on its seed corpus for a fixed
# time, one after the other. Fails on the first finding; the input that shows it is kept in
# build/fuzz/findings/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (20 seconds each, every target, by default)
#
# What a run finds beyond the seeds stays in build/fuzz/corpus/TARGET and seeds the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build/fuzz
mapfile -t targets < <(if [ "$#" -gt 0 ]; then printf '%s\n' "$@"; else cat "$build/shell/fuzz/targets.txt"; fi)
mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  seeds="shell/fuzz/corpus/$target"
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  # A run ends non-zero on a crash, a sanitizer report, a failed check, a leak, an input that
  # takes over 10 s or memory past 2 GiB.
  if ! "$build/shell/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$corpus" "$seeds" 2>"$build/findings/$target.log"; then
    tail -n 40 "$build/findings/$target.log" >&2
    echo "fuzz: $target found a fault; the input is in $build/findings/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$build/findings/$target.log" | sed "s/^/  /"
done
