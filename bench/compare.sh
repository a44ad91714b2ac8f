#!/usr/bin/env bash
# The benchmarks (short runs) and the side-by-side comparison with ss and df,
# then the agent's peak memory and idle CPU over 100 one-second cycles.
#
#   bench/compare.sh [BUILD_DIR]      (default build-bench; `make bench`)
#
# RUNS (alternating runs per pair, default 30), CYCLES (agent cycles, default
# 100) and BENCH_MIN_TIME (seconds per benchmark, default 0.05) tune it.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build-bench}"
build="$(cd "$build" && pwd)"
min_time="${BENCH_MIN_TIME:-0.05}"

for tool in ss df python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool not found" >&2; exit 1; }
done
for bin in vantu-collect vantu-agent bench/collector_bench bench/report_json_bench bench/task_output_bench; do
  [[ -x "$build/$bin" ]] || { echo "compare.sh: $build/$bin missing; build with -DVANTU_BUILD_BENCH=ON" >&2; exit 1; }
done

# The descriptor holder needs more than 20,000 descriptors.
ulimit -n 21000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

echo "== benchmarks (--benchmark_min_time=$min_time)"
"$build/bench/report_json_bench" --benchmark_min_time="$min_time"
"$build/bench/collector_bench" --benchmark_min_time="$min_time"
"$build/bench/task_output_bench"

echo
echo "== side by side, $(uname -r), $(nproc) CPUs"
python3 "$here/compare.py" "$build"
