#!/usr/bin/env bash
# Builds the input-reader fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for FUZZ_SECONDS (default 60). Crashing inputs land in
# build-fuzz/artifacts/; keep each one as a test under tests/data/xyz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_BUILD:-build-fuzz}
cxx=${FUZZ_CXX:-clang++}
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags="$flags -fno-sanitize-recover=all"
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$flags" -DTB_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_reader >/dev/null
mkdir -p "$out/corpus" "$out/artifacts" "$out/seeds"

# Seeds: every molecule file of the tests, the examples and the reference runs.
seeds=()
while IFS= read -r -d '' f; do seeds+=("$f"); done < <(
  find tests/data examples ../shared/reference -type f \
    \( -name '*.xyz' -o -name '*.extxyz' \) -size -64k -print0 2>/dev/null)
for f in "${seeds[@]}"; do
  cp "$f" "$out/seeds/$(printf '%s' "$f" | tr '/' '_')"
done
echo "fuzz: ${#seeds[@]} seed files, $seconds s"

# The target writes its input file once per run: keep that in memory where possible.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

"$out/fuzz/fuzz_reader" "$out/corpus" "$out/seeds" \
  -dict=fuzz/xyz.dict -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" </dev/null
