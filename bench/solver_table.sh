#!/usr/bin/env bash
# The solver table of docs/performance.md: for each molecule the force call
# beside dsygvd (tbbench_solver), by the binary of another tree (TODAY, e.g.
# main's build with bench/bench_solver.cpp built -DTB_BENCH_TODAY) and then by
# this one's (NEW), one after the other, with the load average before each.
#   bash bench/solver_table.sh NEW TODAY
set -euo pipefail
new=$1 today=$2
for m in alkane-66 flake-4 alkane-133 alkane-166 flake-6 diamond-6.7 alkane-333 flake-9 \
  diamond-8.45; do
  echo "load $(cut -d' ' -f1-3 /proc/loadavg) $(date +%T)"
  echo -n "today "; "$today" --rounds=2 "$m" | tail -1
  echo -n "new   "; "$new" --rounds=2 "$m" | tail -1
done
for m in alkane-666 flake-13 diamond-10.6; do
  echo "load $(cut -d' ' -f1-3 /proc/loadavg) $(date +%T)"
  echo -n "new   "; "$new" --rounds=1 "$m" | tail -1
  echo -n "today "; "$today" --rounds=1 "$m" | tail -1
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) $(date +%T)"
