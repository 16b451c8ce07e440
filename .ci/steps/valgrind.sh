#!/usr/bin/env bash
# Runs tbrelax under valgrind memcheck on every small example (at most 12
# atoms), each in a scratch folder with lines on standard input; any memory
# error or definite/indirect leak, or a run that does not end normally, fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build}
[ -x "$build/tbrelax" ] || make build BUILD="$build"
exe=$(realpath "$build/tbrelax")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

ran=0
failed=0
for xyz in examples/*.xyz; do
  [ -e "$xyz" ] || continue
  atoms=$(head -n 1 "$xyz" | tr -d '\r' | awk '{print $1}')
  if ! [[ "$atoms" =~ ^[0-9]+$ ]] || [ "$atoms" -gt 12 ]; then
    echo "valgrind: skip $xyz ($atoms atoms)"
    continue
  fi
  dir="$scratch/$(basename "$xyz" .xyz)"
  mkdir -p "$dir"
  cp "$xyz" "$dir/input.xyz"
  printf '\n%.0s' {1..100} > "$dir/stdin"
  status=0
  (cd "$dir" && valgrind --quiet --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --log-file=valgrind.log \
    "$exe" < stdin > stdout) || status=$?
  ran=$((ran + 1))
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    echo "valgrind: FAIL $xyz (exit status $status)"
    cat "$dir/valgrind.log"
    tail -n 5 "$dir/stdout"
  else
    echo "valgrind: ok $xyz ($atoms atoms)"
  fi
done
echo "valgrind: $ran examples, $failed failed"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
