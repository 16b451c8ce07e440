"""The molecule a subcommand reads, and the calculator it evaluates it with."""

from __future__ import annotations

import argparse
from typing import Any, Optional, Tuple

import numpy as np

from ..status import Failure, Stage, Status, failing


def read_molecule(path: str, fmt: Optional[str]) -> Any:
    """The molecule of the file (the last image of a multi-image file), as
    ase.Atoms; a Failure of status INPUT naming the file otherwise."""
    with failing(Stage.INPUT, f"cannot read {path}: "):
        with open(path, "rb"):
            pass
    from ase.io import read

    with failing(Stage.READ, f"{path}: not a molecule file ASE can read: "):
        atoms = read(path, format=fmt)
    if isinstance(atoms, list):  # some readers give a list even for index=-1
        if not atoms:
            raise Failure(Status.INPUT, f"{path}: the file holds no molecule")
        atoms = atoms[-1]
    from ...ase import refuse_periodic

    with failing(Stage.INPUT, f"{path}: "):
        refuse_periodic(atoms)
    return atoms


def make_calculator(args: argparse.Namespace) -> Any:
    """The ASE calculator of the options --method, --solver, --threads, --lapack-threads."""
    from ...ase import TBRelax

    with failing(Stage.OPTIONS):
        return TBRelax(method=args.method, solver=args.solver, threads=args.threads,
                       lapack_threads=args.lapack_threads)


def first_evaluation(atoms: Any, path: str) -> Tuple[float, np.ndarray]:
    """Energy and forces at the input geometry; the model's refusals name the file."""
    with failing(Stage.INPUT, f"{path}: "):
        return atoms.get_potential_energy(), atoms.get_forces()
