#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time and prints the
# executions each reached.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
# The seed corpus of each target (tests/fuzz/corpus/<target>) is read, never
# written: new inputs go to BUILD_DIR/fuzz/corpus/<target>, and a crashing
# input is saved as BUILD_DIR/fuzz/artifacts/<target>-crash-… and fails the
# run. Inputs are at most 8192 bytes long, or as long as the target's longest
# seed (the poll decoder's deepest seeds reach its nesting limit). Targets run
# side by side, at most FUZZ_JOBS at once (default: nproc).
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
out=$build/fuzz
mkdir -p "$out/artifacts" "$out/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

targets=()
for bin in "$out"/*_fuzz; do
  [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
done
[ ${#targets[@]} -gt 0 ] || { echo "run.sh: no fuzz targets in $out" >&2; exit 2; }

run_one() {
  local t=$1 max_len=8192 seed size
  mkdir -p "$out/corpus/$t"
  for seed in "$here/corpus/$t"/*; do
    [ -f "$seed" ] || continue
    size=$(stat -c %s "$seed")
    [ "$size" -gt "$max_len" ] && max_len=$size
  done
  "$out/${t}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
    "$out/corpus/$t" "$here/corpus/$t" > "$out/logs/$t.log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

printf '%-16s %14s %10s %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY:|fuzz check failed|deadly signal' "$log"; then
    result="FINDING (see $log)"; status=1
  else
    result=ok
  fi
  printf '%-16s %14s %10s %s\n' "$t" "${runs:-?}" "${speed:-?}" "$result"
done
exit $status
