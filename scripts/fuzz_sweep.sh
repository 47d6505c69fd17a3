#!/usr/bin/env bash
# Seed sweep of the GUI fuzzer: one `runhost --fuzz` per seed on the offscreen
# platform. The result file, log and console output of every seed that did
# not pass are kept in $FUZZ_SWEEP_DIR (default fuzz-sweep/seed<N>/). Each
# seed's line gives its wall time and peak resident memory.
# Usage: scripts/fuzz_sweep.sh [build-dir] [first-seed] [seeds] [iterations] [actions-per-iter] [cameras]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
first=${2:-1}
count=${3:-50}
iterations=${4:-1}
actions=${5:-20}
cameras=${6:-2}
keep=${FUZZ_SWEEP_DIR:-fuzz-sweep}
if [ ! -x "$build/runhost" ]; then
  echo "no runhost in $build: build it first (cmake --build $build --target runhost)" >&2
  exit 2
fi

# Peak memory from GNU time where it is installed (Debian's "time").
measure=()
[ -x /usr/bin/time ] && measure=(/usr/bin/time -f "%M" -o peak-kb.txt)

failed=0
for ((seed = first; seed < first + count; seed++)); do
  logs=$(mktemp -d)
  start=$SECONDS
  QT_QPA_PLATFORM=offscreen PELORIX_SMOKE_LOG_DIR="$logs" "${measure[@]/peak-kb.txt/$logs/peak-kb.txt}" \
    timeout 900 "$build/runhost" --fuzz --seed "$seed" --iterations "$iterations" \
    --actions-per-iter "$actions" --cameras "$cameras" >"$logs/console.txt" 2>&1
  code=$?
  figures="$((SECONDS - start)) s"
  [ -s "$logs/peak-kb.txt" ] && figures+=", peak $(($(tail -n1 "$logs/peak-kb.txt") / 1024)) MB"
  if [ "$code" -eq 0 ]; then
    echo "seed $seed: pass ($figures)"
  else
    failed=$((failed + 1))
    mkdir -p "$keep/seed$seed"
    cp -r "$logs"/. "$keep/seed$seed/"
    echo "seed $seed: exit $code ($figures; kept in $keep/seed$seed)"
  fi
  rm -rf "$logs"
done
echo "$count seed(s) from $first: $failed failure(s)"
[ "$failed" -eq 0 ]
