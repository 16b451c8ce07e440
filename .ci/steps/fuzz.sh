#!/usr/bin/env bash
# Fuzzes the input reader for about a minute; any crash, leak or broken
# invariant fails the step and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash fuzz/run.sh
