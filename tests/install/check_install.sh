#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the README's C++ example
# (examples/cpp) against it with find_package(tbrelax), runs it, and compares
# its output with the same program built in this tree. Also checks that the
# README shows exactly that program.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR IN_TREE_EXAMPLE
set -euo pipefail
build=$1 src=$2 in_tree=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/examples/cpp" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/water" >"$work/installed.txt"
"$in_tree" >"$work/in_tree.txt"
if ! cmp -s "$work/installed.txt" "$work/in_tree.txt"; then
  echo "the installed package gives other results than the build tree:"
  diff "$work/installed.txt" "$work/in_tree.txt" || true
  exit 1
fi
grep -q '^energy -[0-9]*\.[0-9]* eV$' "$work/installed.txt" || {
  echo "unexpected output:"; cat "$work/installed.txt"; exit 1; }

# The README's block between its "cpp" fence after "## The library in C++" is the file.
awk '/^## The library in C\+\+/ {s = 1} s && /^```cpp$/ {p = 1; next} p && /^```$/ {exit} p' \
  "$src/README.md" >"$work/readme.cpp"
if ! cmp -s "$work/readme.cpp" "$src/examples/cpp/water.cpp"; then
  echo "README.md does not show examples/cpp/water.cpp as it is:"
  diff "$work/readme.cpp" "$src/examples/cpp/water.cpp" || true
  exit 1
fi
echo "installed package ok: $(head -n 1 "$work/installed.txt")"
