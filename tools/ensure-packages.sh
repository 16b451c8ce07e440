#!/usr/bin/env bash
# Makes sure the Debian packages for a purpose are installed. Missing ones are
# installed with apt-get (non-interactive) when running as root; otherwise the
# apt-get line to run is printed and the script fails.
# Usage: tools/ensure-packages.sh run|test|ci|bench
set -euo pipefail

# make run builds the programs and the Python module (headers, pybind11) and
# relaxes with both (the command line needs NumPy and ASE).
run=(build-essential cmake make libopenblas-dev python3 python3-dev pybind11-dev python3-numpy
  python3-ase)
# The Python module and its tests (NumPy, ASE, pytest, matplotlib); the batch
# command (Dask distributed, tqdm's progress bar) and its tests (psutil);
# SMILES (RDKit) and the files ASE does not read or write (Open Babel).
python=(python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-ase python3-pytest
  python3-matplotlib python3-distributed python3-dask python3-tqdm python3-psutil python3-rdkit
  python3-openbabel)
# pip install . into a virtual environment (the test that installs from a clone).
packaging=(python3-venv python3-pip python3-setuptools python3-wheel)
test=("${run[@]}" libgtest-dev "${python[@]}" "${packaging[@]}")
ci=("${test[@]}" libbenchmark-dev clang libclang-rt-14-dev valgrind openbabel clang-format python3-flake8
  rdkit-data)
# The optimizer's benchmark (bench/optimizer): RDKit writes its starts again, xtb is a peer.
bench=("${test[@]}" libbenchmark-dev python3-rdkit xtb)

case "${1:-}" in
  run) want=("${run[@]}") ;;
  test) want=("${test[@]}") ;;
  ci) want=("${ci[@]}") ;;
  bench) want=("${bench[@]}") ;;
  *) echo "usage: $0 run|test|ci|bench" >&2; exit 2 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "not a Debian system: make sure these are installed: ${want[*]}"
  exit 0
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages; install them with:"
  echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}"
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
