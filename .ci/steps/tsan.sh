#!/usr/bin/env bash
# ThreadSanitizer on the tests that run the kernels on several threads: the
# pool, the threaded kernels against their one-thread bits, the tridiagonal
# divide and conquer, the LAPACK solver's tiles and its whole call on 1 to 15
# threads, the Hessians, the calculators in threads, the properties and grids
# on threads, tbfreq's file written on a thread of its own, and a relaxation
# on eight threads. OpenBLAS is not instrumented: it runs on one thread here,
# as the library runs it by default, except in the test of calculators of
# different lapack_threads (.ci/tsan.supp).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-tsan
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTB_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
targets=(core_test_parallel core_test_parts forces_test_threads forces_test_fast_path
  linalg_test_kernels linalg_test_tiled_solver linalg_test_divide_conquer linalg_test_lapack api_test_calculator api_test_properties api_test_grid io_test_output
  driver_test_tbfreq optimize_test_optimizer)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" tbrelax tbfreq >/dev/null
export OPENBLAS_NUM_THREADS=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/.ci/tsan.supp"
ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  -R '^(core\.ThreadPool|core\.PoolOnDemand|core\.(EqualRanges|ItemQueue)|forces\.Threads|forces\.Molecules/FastPath\.(EveryThreadCount|AnalyticForces)|linalg\.|api\.Calculator\.(Separate|LapackThreads)|api\.(Properties|Grid)\.TheSameBitsOnAnyNumberOfThreads|io\.StagedInBackground|driver\.Tbfreq\.(ThreadsChangeNoByteOfItsFiles|AFileThatCannotBeWrittenStopsTheRun)|optimize\.Optimizer\.SamePathBitForBit)'
