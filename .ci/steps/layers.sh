#!/usr/bin/env bash
# Every include of src/ and include/ points down the layers (tools/check_layers.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 tools/check_layers.py --graph
