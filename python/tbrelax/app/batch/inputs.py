"""The molecules of a batch: files and folders found, every frame read with
ase.io, each molecule named and hashed. Read by the client, so that a rerun
can tell from the input alone which results it already has."""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from ..status import Status, detail
from .task import Job

GEOMETRY_FOLDER = "relaxed"
TABLE = "results.csv"
CONFORMERS = "conformers.csv"
#: A copy of a table whose rows could not all be trusted: INVALID_TABLE.TIME.
INVALID_TABLE = "results.csv.invalid"
OWN_FILES = (TABLE, CONFORMERS)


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
    title: str = ""


@dataclass
class Found:
    """The input files of a batch. files: (name, path) sorted by name; given:
    the paths named on the command line (a pipe among them is read, a FIFO
    in a folder is not); left_out: the names of files in folders whose
    extension is no molecule format's; notes: folders left out, and why."""

    files: List[Tuple[str, str]] = field(default_factory=list)
    given: Set[str] = field(default_factory=set)
    left_out: List[str] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)


def find_files(inputs: Sequence[str], out: Path, fmt: Optional[str] = None) -> Found:
    """Every input file. A file given is named by its file name; a file in a
    folder given by the folder's name and its path below it
    (mols/sub/x.xyz), so names do not depend on the current folder; a
    character of a name that is not printable (a byte that is not UTF-8, a
    line break) is escaped, as tbrelax.app.escape.printable does. Folders
    give the files of molecule formats (every file with fmt), following
    links to folders (each folder once); hidden files and folders, the
    batch's own folder and its own files (its tables and geometries, when
    DIR is an input) are left out. A path that does not exist is kept:
    reading it makes its error. UsageError for two inputs of one name."""
    from ..escape import printable
    from ..molfiles import is_molecule_file

    out = out.resolve()
    relaxed = out / GEOMETRY_FOLDER
    found = Found()
    names: Dict[str, str] = {}
    seen: set = set()

    def add(name: str, path: str) -> None:
        real = os.path.realpath(path)
        if real in seen:  # the same file twice (on the command line, or through a link)
            return
        if name in names:
            raise UsageError(f"two inputs are named {name}: {printable(names[name])} and "
                             f"{printable(path)}; give the folders that hold them instead, or "
                             "rename one")
        seen.add(real)
        names[name] = path

    for given in inputs:
        if not os.path.isdir(given):
            add(printable(os.path.basename(os.path.normpath(given))), given)
            found.given.add(given)
            continue
        top_real = Path(given).resolve()
        if top_real == relaxed or relaxed in top_real.parents:
            found.notes.append(f"{given} is in {relaxed}, the batch's own geometries: left out")
            continue
        top = printable(top_real.name)
        visited: set = set()
        for folder, dirs, files in os.walk(given, followlinks=True):
            st = os.stat(folder)
            if (st.st_dev, st.st_ino) in visited:  # a link back up: a loop
                found.notes.append(f"{folder} is a folder met before (a loop of links): "
                                   "left out")
                dirs[:] = []
                continue
            visited.add((st.st_dev, st.st_ino))
            real = Path(folder).resolve()
            dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                             and Path(folder, d).resolve() not in (out, relaxed))
            rel = os.path.relpath(folder, given)
            parts = [top] if rel == "." else [top, *map(printable, Path(rel).parts)]
            for f in sorted(files):
                if f.startswith(".") or (real == out and (f in OWN_FILES
                                                          or f.startswith(INVALID_TABLE))):
                    continue
                name = "/".join(parts + [printable(f)]) if top else \
                    "/".join(parts[1:] + [printable(f)])
                if fmt is None and not is_molecule_file(f):
                    found.left_out.append(name)
                    continue
                add(name, os.path.join(folder, f))
    found.files = sorted((name, path) for name, path in names.items())
    return found


def digest(numbers: np.ndarray, positions: np.ndarray, identity: Dict[str, Any]) -> str:
    """The hash of what makes a result: the elements, the positions' exact
    bits and the options that change it."""
    h = hashlib.sha256()
    h.update(json.dumps(identity, sort_keys=True).encode())
    h.update(np.ascontiguousarray(numbers, dtype="<i8").tobytes())
    h.update(np.ascontiguousarray(positions, dtype="<f8").tobytes())
    return h.hexdigest()


def geometry_path(name: str, extension: str = "xyz") -> str:
    """Where a molecule's relaxed geometry goes, below the batch's folder:
    relaxed/NAME with a final .EXTENSION dropped, then .FRAME for one of
    several, then .EXTENSION (mols/a.xyz -> relaxed/mols/a.xyz, set.xyz@3 ->
    relaxed/set.3.xyz, b.pdb -> relaxed/b.pdb.xyz, c.sdf@1 -> relaxed/c.1.sdf
    in SDF, s.smi@4 -> relaxed/s.smi.4.sdf). Not NAME@FRAME: ase.io.read
    takes the @ of a file name for an index."""
    base, at, frame = name.rpartition("@")
    if not (at and frame.isdigit()):  # no frame (an @ of a file name is kept as it is)
        base, at, frame = name, "", ""
    if base.endswith("." + extension):
        base = base[: -len(extension) - 1]
    return f"{GEOMETRY_FOLDER}/{base}{'.' + frame if at else ''}.{extension}"


def geometry_extension(via: str, fmt: str) -> str:
    """The geometry files' format of an input: SDF and MOL2 stay themselves
    (their bonds and charges kept), a SMILES' is SDF (its bonds), both where
    Open Babel writes them; everything else is extended XYZ."""
    from ..molfiles import openbabel

    if openbabel() is None:
        return "xyz"
    if via == "openbabel" and fmt in ("sdf", "mol2"):
        return fmt
    return "sdf" if via == "smiles" else "xyz"


def _smiles_jobs(name: str, path: str, identity: Dict[str, Any], options: Any,
                 jobs: List[Job], refusals: List[Refusal], streams: bool) -> None:
    from ..escape import printable
    from ..smiles_files import read_smiles_file

    try:
        entries, error = read_smiles_file(path, streams)
    except OSError as e:
        refusals.append(Refusal(name, printable(path), f"cannot read it: {detail(e)}"))
        return
    except MemoryError as e:
        refusals.append(Refusal(name, printable(path), str(e), status=Status.FAILED))
        return
    except ValueError as e:  # no regular file
        refusals.append(Refusal(name, printable(path), str(e)))
        return
    if not entries:
        refusals.append(Refusal(name, path, error or "the file holds no SMILES"))
        return
    ext = geometry_extension("smiles", "")
    several = len(entries) > 1
    for k, entry in enumerate(entries):
        mol = f"{name}@{k}" if several else name
        key = {**identity, "smiles": entry.smiles, "conformers": options.conformers,
               "seed": options.seed, "charge": options.charge, "unpaired": options.unpaired}
        h = hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()
        jobs.append(Job(mol, printable(entry.label), np.zeros(0, dtype=np.int64),
                        np.zeros((0, 3)), h,
                        geometry_path(mol, ext), charge=options.charge,
                        unpaired=options.unpaired, smiles=entry.smiles, title=entry.title))


def read_molecules(files: Sequence[Tuple[str, str]], fmt: Optional[str],
                   identity: Dict[str, Any], options: Any = None,
                   given: Optional[Set[str]] = None) -> Tuple[List[Job], List[Refusal]]:
    """The jobs of the files' molecules, one per frame (NAME@k when a file
    has several) or per SMILES of a .smi or .csv file, and the refusals:
    files or frames that cannot be read (no regular file, unless a pipe
    named on the command line: given holds those paths), periodic frames,
    charges that are no whole number, files whose reading would not fit the
    memory (status FAILED), and molecules whose output name another one has.
    options: the batch's RelaxOptions (charge, unpaired, conformers, seed)."""
    from ...ase import electronic_state, refuse_periodic
    from ..escape import printable
    from ..molfiles import is_smiles_file, read_frames, reader_of

    if options is None:
        from .task import RelaxOptions

        options = RelaxOptions()
    jobs: List[Job] = []
    refusals: List[Refusal] = []
    for name, path in files:
        streams = given is not None and path in given
        if is_smiles_file(path) and fmt is None:
            _smiles_jobs(name, path, identity, options, jobs, refusals, streams)
            continue
        try:
            frames, error = read_frames(path, fmt, indexed=False, streams=streams)
        except MemoryError as e:
            refusals.append(Refusal(name, printable(path), str(e), status=Status.FAILED))
            continue
        try:
            ext = geometry_extension(*reader_of(path, fmt))
        except ValueError:
            ext = "xyz"
        path = printable(path)  # for messages from here on
        several = len(frames) + (error is not None and bool(frames)) > 1
        for k, frame in enumerate(frames):
            atoms = frame.atoms
            mol = f"{name}@{k}" if several else name
            source = f"{path}@{k}" if several else path
            formula, count = atoms.get_chemical_formula(), len(atoms)
            try:
                refuse_periodic(atoms)
                electrons = electronic_state(atoms, options.charge, options.unpaired)
            except ValueError as e:
                refusals.append(Refusal(mol, source, str(e), formula, count))
                continue
            numbers = np.array(atoms.numbers, dtype=np.int64)
            positions = np.array(atoms.positions, dtype=np.float64)
            key = {**identity, "charge": electrons.charge, "unpaired": electrons.unpaired}
            formal = atoms.get_initial_charges() if atoms.has("initial_charges") else None
            radicals = atoms.get_initial_magnetic_moments() \
                if atoms.has("initial_magmoms") else None
            jobs.append(Job(mol, source, numbers, positions, digest(numbers, positions, key),
                            geometry_path(mol, ext), electrons.charge, electrons.unpaired,
                            title=frame.title, bonds=frame.bonds, formal_charges=formal,
                            radicals=radicals))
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
