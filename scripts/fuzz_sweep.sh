#!/usr/bin/env bash
# Seed sweep of the GUI fuzzer: one `runhost --fuzz` per seed on the offscreen
# platform. The result file, log and console output of every seed that did
# not pass are kept in $FUZZ_SWEEP_DIR (default fuzz-sweep/seed<N>/).
# Usage: scripts/fuzz_sweep.sh [build-dir] [first-seed] [seeds] [iterations] [actions-per-iter]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
first=${2:-1}
count=${3:-50}
iterations=${4:-1}
actions=${5:-20}
keep=${FUZZ_SWEEP_DIR:-fuzz-sweep}
if [ ! -x "$build/runhost" ]; then
  echo "no runhost in $build: build it first (cmake --build $build --target runhost)" >&2
  exit 2
fi

failed=0
for ((seed = first; seed < first + count; seed++)); do
  logs=$(mktemp -d)
  QT_QPA_PLATFORM=offscreen PELORIX_SMOKE_LOG_DIR="$logs" timeout 900 "$build/runhost" --fuzz --seed "$seed" \
    --iterations "$iterations" --actions-per-iter "$actions" --cameras 2 >"$logs/console.txt" 2>&1
  code=$?
  if [ "$code" -eq 0 ]; then
    echo "seed $seed: pass"
  else
    failed=$((failed + 1))
    mkdir -p "$keep/seed$seed"
    cp -r "$logs"/. "$keep/seed$seed/"
    echo "seed $seed: exit $code (kept in $keep/seed$seed)"
  fi
  rm -rf "$logs"
done
echo "$count seed(s) from $first: $failed failure(s)"
[ "$failed" -eq 0 ]
