#!/usr/bin/env bash
# The kernels that processors without AVX get (generic 16-byte vectors, no
# processor checks), built on this machine: the same bits as the regression
# data, the oracle and the programs' whole runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-generic
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTB_GENERIC_KERNELS=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
ctest --test-dir "$build" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" \
  -R '^(forces|linalg|driver|api)\.'
