#!/usr/bin/env bash
# Keeps the house: the C++ formatted by .clang-format, the Python free of
# pyflakes' findings (through flake8, which honours noqa), and a clang build
# of the whole tree (benchmarks included, so they cannot rot) with warnings
# as errors, whose C++ tests pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)

echo "clang-format: $(git ls-files '*.cpp' '*.hpp' | wc -l) files"
clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.hpp')

echo "flake8 (pyflakes' checks): python/ bench/ tools/"
/usr/bin/python3 -m flake8 --select=F python bench tools

build=build-clang
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTB_WERROR=ON \
  -DTB_BENCH=ON -DTB_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
ctest --test-dir "$build" --output-on-failure -j "$jobs"
