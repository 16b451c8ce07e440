"""Paths and runs the Python tests share. CTest sets the TB_* variables;
without them the paths of a default build (build/) are taken."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("TB_SOURCE_DIR", HERE.parents[1])).resolve()
BINARY = Path(os.environ.get("TB_BINARY_DIR", SOURCE / "build")).resolve()
EXAMPLES = SOURCE / "examples"
MOLECULES = SOURCE / "tests" / "data" / "molecules"
REFERENCE = Path(os.environ.get("TB_REFERENCE_DIR", SOURCE.parent / "shared" / "reference"))
TBRELAX = Path(os.environ.get("TB_TBRELAX", BINARY / "tbrelax"))
TBFREQ = Path(os.environ.get("TB_TBFREQ", BINARY / "tbfreq"))
FORCEHEX = Path(os.environ.get("TB_FORCEHEX", BINARY / "python" / "tbforcehex"))
RELAXHEX = Path(os.environ.get("TB_RELAXHEX", BINARY / "python" / "tbrelaxhex"))
PYTHONPATH = str(BINARY / "python")


def hexes(values) -> list:
    return [float(v).hex() for v in np.ravel(values)]


def assert_same_bits(got, want, what: str) -> None:
    """Every double equal to the last bit; a failure names the first that is not."""
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    assert got.shape == want.shape, f"{what}: shape {got.shape}, want {want.shape}"
    differ = np.flatnonzero(got.view(np.uint64).ravel() != want.view(np.uint64).ravel())
    if differ.size:
        k = differ[0]
        raise AssertionError(f"{what}: {differ.size} values differ, the first at flat index {k}: "
                             f"{got.ravel()[k].hex()} != {want.ravel()[k].hex()}")


def run_cli(*args, cwd, timeout=120) -> subprocess.CompletedProcess:
    """python3 -m tbrelax ARGS in folder cwd, with this build's module."""
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "tbrelax", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def run_tbrelax(xyz_text: str, folder: Path) -> Path:
    """Runs the tbrelax program on the molecule in a scratch folder (Enter on
    every wait); returns its output.xyz."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "input.xyz").write_text(xyz_text)
    done = subprocess.run([str(TBRELAX)], cwd=folder, input="\n" * 100, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout
    return folder / "output.xyz"


def molecule_of_output(output: Path) -> str:
    """The first N + 2 lines of tbrelax's output.xyz: an XYZ molecule."""
    lines = output.read_text().splitlines()
    n = int(lines[0].split()[0])
    return "\n".join(lines[: n + 2]) + "\n"
