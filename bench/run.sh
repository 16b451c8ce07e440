#!/usr/bin/env bash
# Builds and runs the benchmarks and prints the Performance table. Each
# molecule runs in a process of its own, so that the peak resident memory
# (ru_maxrss) reported belongs to that molecule's force call alone.
# Usage: bash bench/run.sh [molecule ...]   (default: all; see --list-molecules)
# BENCH_MIN_TIME sets the seconds each benchmark runs at least (default 0.5),
# BENCH_REPS the repetitions, of which the table takes the fastest in processor
# time (wall-clock time for enonort and the density, which may use threads;
# default 3), BENCH_THREADS the threads of enonort and the density (default 1),
# BENCH_THREAD_COUNTS the thread counts of the last table (default 1,2,4,8,all).
set -euo pipefail
cd "$(dirname "$0")/.."
export OPENBLAS_NUM_THREADS=1
BUILD=${BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTB_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" --target tbbench tbbench_api >/dev/null
exe="$BUILD/bench/tbbench"
if [ "$#" -gt 0 ]; then mols=("$@"); else mapfile -t mols < <("$exe" --list-molecules); fi
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for m in "${mols[@]}"; do
  "$exe" --molecule="$m" --row="$rows" --threads="${BENCH_THREADS:-1}" \
    --benchmark_min_time="${BENCH_MIN_TIME:-0.5}" --benchmark_repetitions="${BENCH_REPS:-3}" \
    --benchmark_color=false >&2
done
echo
"$exe" --table "$rows"
echo
echo "Repeated evaluations by the public calculator (work arrays kept, or fresh each call):"
"$BUILD/bench/tbbench_api" --benchmark_filter='^(evaluate_|(programs|library)_method/)' \
  --benchmark_repetitions="${BENCH_REPS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_color=false 2>/dev/null | grep -E '_median '
echo
echo "The force call on threads, both methods (wall time; BENCH_THREAD_COUNTS, default 1,2,4,8,all):"
all=$(nproc 2>/dev/null || echo 8)
"$BUILD/bench/tbbench_api" --threads="${BENCH_THREAD_COUNTS:-1,2,4,8,$all}" \
  --benchmark_filter='^(programs|library)_method.*/(C66H134|C96H24|C133H268)/' \
  --benchmark_repetitions="${BENCH_REPS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_color=false 2>/dev/null | grep -E '_median '
