#!/usr/bin/env bash
# Every import of the Python package points down its layers, and the batch's
# worker task reaches no command line (tools/check_python_layers.py).
set -euo pipefail
cd "$(dirname "$0")/../.."
/usr/bin/python3 tools/check_python_layers.py --graph
