"""The molecules of a batch: files and folders found, every frame read with
ase.io, each molecule named and hashed. Read by the client, so that a rerun
can tell from the input alone which results it already has."""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from ..status import Stage, Status, detail, status_of
from .task import Job

GEOMETRY_FOLDER = "relaxed"


class UsageError(ValueError):
    """Inputs that cannot make one batch (two of one name)."""


@dataclass(frozen=True)
class Refusal:
    """A molecule (or a whole file) refused before any relaxation: its row."""

    name: str
    source: str
    error: str
    formula: str = ""
    atoms: Optional[int] = None
    status: Status = Status.INPUT


def find_files(inputs: Sequence[str], out: Path) -> List[Tuple[str, str]]:
    """(name, path) of every input file, sorted by name. A file given is named
    by its file name; a file in a folder given by the folder's name and its
    path below it (mols/sub/x.xyz), so names do not depend on the current
    folder. Hidden files and folders and the batch's own folder are left
    out. A path that does not exist is kept: reading it makes its error."""
    out = out.resolve()
    found: Dict[str, str] = {}
    seen: set = set()

    def add(name: str, path: str) -> None:
        real = os.path.realpath(path)
        if real in seen:  # the same file twice on the command line
            return
        if name in found:
            raise UsageError(f"two inputs are named {name}: {found[name]} and {path}; "
                             "give the folders that hold them instead, or rename one")
        seen.add(real)
        found[name] = path

    for given in inputs:
        if not os.path.isdir(given):
            add(os.path.basename(os.path.normpath(given)), given)
            continue
        top = Path(given).resolve().name
        for folder, dirs, files in os.walk(given):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                             and Path(folder, d).resolve() != out)
            rel = os.path.relpath(folder, given)
            for f in sorted(files):
                if f.startswith("."):
                    continue
                parts = [top] if rel == "." else [top, *Path(rel).parts]
                add("/".join(parts + [f]) if top else "/".join(parts[1:] + [f]),
                    os.path.join(folder, f))
    return sorted(found.items())


def digest(numbers: np.ndarray, positions: np.ndarray, identity: Dict[str, Any]) -> str:
    """The hash of what makes a result: the elements, the positions' exact
    bits and the options that change it."""
    h = hashlib.sha256()
    h.update(json.dumps(identity, sort_keys=True).encode())
    h.update(np.ascontiguousarray(numbers, dtype="<i8").tobytes())
    h.update(np.ascontiguousarray(positions, dtype="<f8").tobytes())
    return h.hexdigest()


def geometry_path(name: str) -> str:
    """Where a molecule's relaxed geometry goes, below the batch's folder:
    relaxed/NAME with a final .xyz dropped, then .FRAME for one of several,
    then .xyz (mols/a.xyz -> relaxed/mols/a.xyz, set.xyz@3 -> relaxed/set.3.xyz,
    b.pdb -> relaxed/b.pdb.xyz). Not NAME@FRAME: ase.io.read takes the @ of a
    file name for an index."""
    base, at, frame = name.rpartition("@")
    if not (at and frame.isdigit()):  # no frame (an @ of a file name is kept as it is)
        base, at, frame = name, "", ""
    if base.endswith(".xyz"):
        base = base[: -len(".xyz")]
    return f"{GEOMETRY_FOLDER}/{base}{'.' + frame if at else ''}.xyz"


def _frames(path: str, fmt: Optional[str]) -> Tuple[List[Any], Optional[str]]:
    """The frames ase.io reads from the file, and the error that stopped it
    (the frames before a bad one are kept)."""
    try:
        with open(path, "rb") as f:
            if not f.read(1):
                return [], "the file is empty"
    except OSError as e:
        return [], f"cannot read it: {detail(e)}"
    from ase.io import iread

    frames: List[Any] = []
    try:
        for atoms in iread(path, index=":", format=fmt):
            frames.append(atoms)
    except Exception as e:
        if status_of(e, Stage.READ) is None:
            raise
        if frames:
            return frames, f"frame {len(frames)} cannot be read (nor any after it): {detail(e)}"
        return frames, f"not a molecule file ASE can read: {detail(e)}"
    if not frames:
        return frames, "the file holds no molecule"
    return frames, None


def read_molecules(files: Sequence[Tuple[str, str]], fmt: Optional[str],
                   identity: Dict[str, Any]) -> Tuple[List[Job], List[Refusal]]:
    """The jobs of the files' molecules, one per frame (NAME@k when a file
    has several), and the refusals: files or frames that cannot be read,
    periodic frames, and molecules whose output name another one has."""
    from ...ase import refuse_periodic

    jobs: List[Job] = []
    refusals: List[Refusal] = []
    for name, path in files:
        frames, error = _frames(path, fmt)
        several = len(frames) + (error is not None and bool(frames)) > 1
        for k, atoms in enumerate(frames):
            mol = f"{name}@{k}" if several else name
            source = f"{path}@{k}" if several else path
            formula, count = atoms.get_chemical_formula(), len(atoms)
            try:
                refuse_periodic(atoms)
            except ValueError as e:
                refusals.append(Refusal(mol, source, str(e), formula, count))
                continue
            numbers = np.array(atoms.numbers, dtype=np.int64)
            positions = np.array(atoms.positions, dtype=np.float64)
            jobs.append(Job(mol, source, numbers, positions, digest(numbers, positions, identity),
                            geometry_path(mol)))
        if error is not None:
            mol = f"{name}@{len(frames)}" if several else name
            refusals.append(Refusal(mol, f"{path}@{len(frames)}" if several else path, error))
    taken: Dict[str, str] = {}
    kept = []
    for job in jobs:
        if job.geometry in taken:
            refusals.append(Refusal(job.name, job.source,
                                    f"its output {job.geometry} is that of {taken[job.geometry]} "
                                    "too: rename one of the files", "", len(job.numbers)))
            continue
        taken[job.geometry] = job.name
        kept.append(job)
    return kept, refusals
