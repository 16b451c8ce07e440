#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the C++ example
# (examples/cpp) against it with find_package(tbrelax), runs it, and compares
# its output with the same program built in this tree. Also checks that
# docs/cpp.md shows exactly that program, and builds and runs the README's C++
# quick start against the same prefix.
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

# The first "cpp" block of a page.
first_cpp_block() { awk '/^```cpp$/ {p = 1; next} p && /^```$/ {exit} p' "$1"; }

first_cpp_block "$src/docs/cpp.md" >"$work/docs.cpp"
if ! cmp -s "$work/docs.cpp" "$src/examples/cpp/water.cpp"; then
  echo "docs/cpp.md does not show examples/cpp/water.cpp as it is:"
  diff "$work/docs.cpp" "$src/examples/cpp/water.cpp" || true
  exit 1
fi

# The README's quick start relaxes examples/water.xyz from the source folder:
# built with the example's CMake file, it must end where tbrelax ends on the
# same molecule (its binding energy per atom has three decimals: E within
# 3 x 0.0005 eV, so 0.002 eV here), 0.06 eV below the start.
mkdir "$work/quick"
cp "$src/examples/cpp/CMakeLists.txt" "$work/quick/"
first_cpp_block "$src/README.md" >"$work/quick/water.cpp"
[ -s "$work/quick/water.cpp" ] || { echo "README.md has no cpp block"; exit 1; }
cmake -S "$work/quick" -B "$work/quick/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/quick/build" >/dev/null
(cd "$src" && "$work/quick/build/water") >"$work/quick.txt"
mkdir "$work/run"
cp "$src/examples/water.xyz" "$work/run/input.xyz"
tbrelax=$(realpath "$build/tbrelax")
(cd "$work/run" && echo | "$tbrelax" >/dev/null)
per_atom=$(sed -n 's/^Calculated binding energy is *\([0-9.]*\) eV per atom$/\1/p' \
  "$work/run/output.xyz")
relaxed=$(sed -n 's/^energy \(-[0-9.]*\) eV$/\1/p' "$work/quick.txt")
if [ -z "$relaxed" ] || [ -z "$per_atom" ] || ! awk -v e="$relaxed" -v b="$per_atom" \
  'BEGIN { d = e + 3 * (b + 0.05671); exit !(d < 0.002 && d > -0.002) }'; then
  echo "the README's quick start ends elsewhere than tbrelax (${per_atom:-?} eV per atom):"
  cat "$work/quick.txt"
  exit 1
fi
echo "installed package ok: $(head -n 1 "$work/installed.txt"); quick start: $relaxed eV"
