"""The molecules a subcommand reads, and the calculator it evaluates them with."""

from __future__ import annotations

import argparse
import errno
import os
import stat
from typing import Any, List, Optional, Tuple

import numpy as np

from ..status import Failure, Stage, Status, failing


def read_frames(source: str, fmt: Optional[str]) -> Tuple[List[Any], Optional[str]]:
    """Every molecule of FILE (or those FILE@INDEX chooses) as
    tbrelax.app.molfiles.Frame, and the error that stopped the reading after
    some (None when all were read); a Failure of status INPUT naming the file
    when none can be read. Periodic molecules are refused here too."""
    from ...ase import refuse_periodic
    from ..molfiles import read_frames as read, split_index

    path = split_index(source)[0]
    with failing(Stage.INPUT, f"cannot read {path}: "):
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if stat.S_ISREG(mode):  # a pipe is opened once, by the reader
            with open(path, "rb"):
                pass
    with failing(Stage.INPUT, f"{path}: "):  # memory its reading would take: FAILED
        frames, error = read(source, fmt)
    if not frames:
        raise Failure(Status.INPUT, f"{source}: {error}")
    for frame in frames:
        with failing(Stage.INPUT, f"{frame.label}: "):
            refuse_periodic(frame.atoms)
    return frames, error


def read_molecule(source: str, fmt: Optional[str]) -> Any:
    """The one molecule of FILE (or FILE@N) as ase.Atoms; a file of several
    is a Failure of status INPUT that says how to choose, never silently the
    last one."""
    frames, error = read_frames(source, fmt)
    if len(frames) > 1 or error is not None:
        raise Failure(Status.INPUT, f"{source} holds {len(frames)}{' or more' if error else ''} "
                      f"molecules: choose one as {source}@N (N from 0)")
    return frames[0].atoms


def make_calculator(args: argparse.Namespace) -> Any:
    """The ASE calculator of the options --method, --solver, --threads,
    --lapack-threads, --charge and --unpaired (those two None: the atoms')."""
    from ...ase import TBRelax

    with failing(Stage.OPTIONS):
        return TBRelax(method=args.method, solver=args.solver, threads=args.threads,
                       lapack_threads=args.lapack_threads, charge=args.charge,
                       unpaired=args.unpaired)


def first_evaluation(atoms: Any, path: str) -> Tuple[float, np.ndarray]:
    """Energy and forces at the input geometry; the model's refusals name the file."""
    with failing(Stage.INPUT, f"{path}: "):
        return atoms.get_potential_energy(), atoms.get_forces()


def electrons_line(electrons: Any) -> str:
    """What an evaluation used, in words without a colon (one "key: value"
    line): charge +1 (the file), the fewest unpaired electrons."""
    e = electrons
    where = {"given": "--charge", "neutral": "neutral"}.get(e.charge_from, "the file")
    spin = "the fewest unpaired electrons" if e.unpaired is None else \
        f"{e.unpaired} unpaired ({'--unpaired' if e.unpaired_from == 'given' else 'the file'})"
    return f"charge {e.charge:+d} ({where}), {spin}" if e.charge else f"charge 0 ({where}), {spin}"
