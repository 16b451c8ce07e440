#!/usr/bin/env bash
# A project that takes the source tree in with add_subdirectory() (asking for
# the Python module, too) gets the library target alone: it builds the
# README's C++ example against tbrelax::tbrelax with the results of this
# tree, and has no programs, tests, Python module or install rules of ours.
# Usage: check_subdirectory.sh SOURCE_DIR IN_TREE_EXAMPLE
set -euo pipefail
src=$1 in_tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES CXX)
add_subdirectory("$src" tbrelax)
add_executable(water "$src/examples/cpp/water.cpp")
target_link_libraries(water PRIVATE tbrelax::tbrelax)
install(TARGETS water)
CMAKE
cmake -S "$work/consumer" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTB_PYTHON=ON \
  >"$work/configure.txt" 2>&1
fail() { echo "$*"; exit 1; }

# Targets of ours beyond the library: none.
targets=$(cmake --build "$work/build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
for t in tbrelax tbfreq tbrelax_programs tbtime_evaluate _core tbforcehex tbtestsupport; do
  if grep -qx "$t" <<<"$targets"; then fail "the consumer has our target $t"; fi
done
grep -qx tbrelax_library <<<"$targets" || fail "the consumer has no library target"
if grep -q "Python module tbrelax" "$work/configure.txt"; then
  fail "the Python module was configured for the consumer"
fi
if grep -q "^TB_REFERENCE_DIR\|^TB_REQUIRE_REFERENCE\|^TB_BENCH\|^Python3_EXECUTABLE" "$work/build/CMakeCache.txt"; then
  fail "our settings went into the consumer's cache"
fi

cmake --build "$work/build" -j "${JOBS:-4}" --target water >/dev/null
"$work/build/water" >"$work/consumer.txt"
"$in_tree" >"$work/in_tree.txt"
if ! cmp -s "$work/consumer.txt" "$work/in_tree.txt"; then
  echo "the consumer's build gives other results than this tree:"
  diff "$work/consumer.txt" "$work/in_tree.txt" || true
  exit 1
fi

# Installing the consumer installs its own program alone.
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = "./bin/water" ] || fail "the consumer's install holds more than its program: $installed"
echo "add_subdirectory ok: $(head -n 1 "$work/consumer.txt")"
