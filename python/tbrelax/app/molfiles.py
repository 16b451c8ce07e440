"""Molecule files in and out: every format ase.io reads, and those only Open
Babel reads (MOL2 among them) through its Python bindings where they are
installed. A file gives every molecule it holds (FILE@N, FILE@a:b choose as
ase.io indexes), each with the charges, radicals and bonds the format
carries; the relaxed molecules are written in the input's format where it
can hold them, bonds and charges kept (SDF, MOL2), else as extended XYZ."""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from functools import lru_cache
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from ase import Atoms

from . import plain_xyz
from .files import write_atomically
from .input_files import NotAFile, Readable, regular_file
from .status import Stage, detail, status_of

#: Formats Open Babel reads and writes with their bonds and formal charges,
#: read and written through it when it is installed (ASE's SDF reader drops
#: the charges and reads one record; ASE has no MOL2 at all).
BONDED = ("sdf", "sd", "mol", "mdl", "mol2", "ml2", "sy2")
#: Formats of 3D coordinates that Open Babel reads and ASE does not. Open
#: Babel takes any text for some of its other formats (its title format,
#: .txt, reads for ever), so only these are tried by their extension.
OPENBABEL_ONLY = ("pdbqt", "pqr", "hin", "mop", "mopcrt", "mopin", "mpc", "mmd", "mmod",
                  "c3d1", "c3d2", "alc", "bs", "gzmat", "prep", "unixyz", "car", "yob", "crk3d",
                  "mcif", "outmol", "jout", "gamout", "mpo", "arc")
#: Files of SMILES: one molecule a line (.smi) or a row (.csv, a SMILES column).
SMILES_SUFFIXES = (".smi", ".smiles", ".csv")
#: The extensions of molecule files that a batch takes from a folder (with
#: .gz, .bz2 or .xz after them): extensions that name a molecule format, not
#: ones that other files share (.txt, .log, .out, .json, .md, .dat), which
#: ASE would guess a format for. A file named itself is read whatever its name.
FOLDER_FORMATS = frozenset(("xyz", "extxyz", "pdb", "ent", "cif", "mmcif", "traj", "cml",
                            "gjf", "com", "gro", "g96", "xsf", "gen", "cube", "smi", "smiles",
                            "csv") + BONDED + OPENBABEL_ONLY)
_COMPRESSED = (".gz", ".bz2", ".xz")

Index = Union[int, slice, None]
_INDEX = re.compile(r"-?[0-9]+|-?[0-9]*:-?[0-9]*(:-?[0-9]*)?")


@lru_cache(maxsize=1)
def openbabel() -> Any:
    """Open Babel's pybel module, or None where python3-openbabel is missing."""
    try:
        from openbabel import pybel
    except ImportError:
        return None
    pybel.ob.obErrorLog.SetOutputLevel(0)  # its warnings are not ours to print
    return pybel


@dataclass
class Frame:
    """One molecule of a file. atoms: numbers and positions (Angstrom); the
    total charge in ``info["charge"]``, formal charges as initial charges and
    radical electrons as initial magnetic moments, where the file has them.
    bonds: (k, 3) integers (atom i, atom j from 0, order), None when the
    format has none. label: the file, with @k for one of several."""

    atoms: Atoms
    label: str
    bonds: Optional[np.ndarray] = None
    title: str = ""
    info: Dict[str, Any] = field(default_factory=dict)


def split_index(source: str) -> Tuple[str, Index, str]:
    """(path, index, the index's text) of FILE or FILE@INDEX, as ase.io.read
    indexes (FILE@2, FILE@-1, FILE@0:3); a file whose name holds an @ is
    taken whole when it exists."""
    source = os.fspath(source)
    path, at, text = source.rpartition("@")
    # Only a number or a slice is an index: x@y.xyz is a name.
    if not at or not _INDEX.fullmatch(text) or os.path.exists(source):
        return source, None, ""
    from ase.io.formats import string2index

    try:
        index = string2index(text)
    except ValueError:
        return source, None, ""
    return path, index, text


def is_molecule_file(name: str) -> bool:
    """Whether a file's name ends in an extension of FOLDER_FORMATS."""
    name = name.lower()
    for compressed in _COMPRESSED:
        if name.endswith(compressed):
            name = name[: -len(compressed)]
            break
    return Path(name).suffix.lstrip(".") in FOLDER_FORMATS


def is_smiles_file(path: str) -> bool:
    return Path(path).suffix.lower() in SMILES_SUFFIXES


def _suffix(path: str) -> str:
    return Path(path).suffix.lower().lstrip(".")


def reader_of(path: str, fmt: Optional[str]) -> Tuple[str, Optional[str]]:
    """("openbabel" or "ase", the format's name in that library; None: ASE
    guesses) for a file, or ValueError naming the package it needs."""
    # Open Babel is asked only where it may be needed: it takes a tenth of a
    # second to import, more than relaxing a small molecule.
    ext = (fmt or _suffix(path)).lower()
    if ext in BONDED:
        pybel = openbabel()
        if pybel is not None and ext in pybel.informats:
            return "openbabel", ext
    from ase.io.formats import filetype, ioformats

    try:
        name = fmt or filetype(path, read=os.path.isfile(path))
        if name in ioformats and ioformats[name].can_read:
            return "ase", name
    except Exception:
        pass
    if not (ext in BONDED + OPENBABEL_ONLY or fmt):
        return "ase", fmt  # ASE's reading says why it cannot
    pybel = openbabel()
    if pybel is not None and (ext in OPENBABEL_ONLY or fmt) and ext in pybel.informats:
        return "openbabel", ext
    if pybel is None and ext in BONDED + OPENBABEL_ONLY:
        raise ValueError(f"reading .{ext} files needs Open Babel's Python bindings "
                         "(Debian: python3-openbabel)")
    return "ase", fmt  # ASE's reading says why it cannot


def _from_openbabel(mol: Any, label: str) -> Frame:
    ob = openbabel().ob
    atoms_ = list(mol.atoms)
    numbers = [a.atomicnum for a in atoms_]
    atoms = Atoms(numbers=numbers, positions=[a.coords for a in atoms_])
    formal = np.array([a.formalcharge for a in atoms_], dtype=float)
    if formal.any():
        atoms.set_initial_charges(formal)
    atoms.info["charge"] = int(round(float(formal.sum())))
    radicals = np.array([max(0, a.OBAtom.GetSpinMultiplicity() - 1) for a in atoms_], dtype=float)
    if radicals.any():
        atoms.set_initial_magnetic_moments(radicals)
    # What tbrelax wrote of a molecule its atoms' charges cannot say (an
    # extended XYZ's charge=1 has no atom to sit on), read back.
    written = dict(w.split("=", 1) for w in str(mol.data["Comment"]).split() if "=" in w) \
        if "Comment" in mol.data else {}  # MOL2's comment line
    for key in ("charge", "unpaired"):
        text = mol.data[key] if key in mol.data else written.get(key)
        if text is not None and text.strip().lstrip("+-").isdigit() and \
                (key == "unpaired" or not formal.any()):
            atoms.info[key] = int(text)
    bonds = np.array([(b.GetBeginAtomIdx() - 1, b.GetEndAtomIdx() - 1, b.GetBondOrder())
                      for b in ob.OBMolBondIter(mol.OBMol)], dtype=np.int64).reshape(-1, 3)
    info = {k: mol.data[k] for k in mol.data.keys() if k not in ("MOL Chiral Flag",)}
    return Frame(atoms, label, bonds, mol.title.strip(), info)


# The atom block's old charge field of a molfile: 1 is +3 ... 7 is -3 (4: a radical).
_OLD_CHARGE = {1: 3, 2: 2, 3: 1, 5: -1, 6: -2, 7: -3}


def molfile_charge(text: str) -> Optional[int]:
    """The total formal charge of the first record of a molfile or SDF (its
    M  CHG lines, else the atom block's charge fields), None if unreadable:
    what ASE's reader leaves out."""
    lines = text.splitlines()
    try:
        atoms = int(lines[3][0:3])
    except (IndexError, ValueError):
        return None
    total, listed = 0, False
    for line in lines[4 + atoms:]:
        if line.startswith("M  END"):
            break
        if line.startswith("M  CHG"):
            listed = True
            fields = line[9:].split()
            total += sum(int(v) for v in fields[1::2])
    if listed:
        return total
    for line in lines[4:4 + atoms]:
        try:
            total += _OLD_CHARGE.get(int(line[36:39]), 0)
        except ValueError:
            pass
    return total


def _frames_of_openbabel(path: str, fmt: str) -> List[Any]:
    return list(openbabel().readfile(fmt, path))


def read_frames(source: str, fmt: Optional[str] = None, indexed: bool = True,
                streams: bool = True) -> Tuple[List[Frame], Optional[str]]:
    """The molecules of FILE (or the ones FILE@INDEX chooses; indexed False:
    SOURCE is a file's name, @ and all) and the error that stopped the
    reading, if one did (the frames before it are kept; an unreadable or
    empty file is no frame and its error). Frames are labelled FILE@k when
    the file holds several, k counted in the whole file. The file is
    checked first (tbrelax.app.input_files: a pipe read once when streams is
    True, a device refused, its size against the memory, which is a
    MemoryError, and an XYZ file's counts against its lines)."""
    path, index, text = split_index(source) if indexed else (os.fspath(source), None, "")
    try:
        with regular_file(path, fmt, streams) as real:
            return _read_frames(path, real, fmt, index, text)
    except NotAFile as e:
        return [], str(e)
    except OSError as e:
        return [], f"cannot read it: {detail(e)}"


def _read_frames(path: str, real: Readable, fmt: Optional[str], index: Index,
                 text: str) -> Tuple[List[Frame], Optional[str]]:
    with open(real.path, "rb") as f:
        if not f.read(1):
            return [], real.problem or "the file is empty"
    # A plain XYZ file is read without ase.io (see plain_xyz), as ase.io reads it.
    plain = plain_xyz.read(real.path, fmt) if real.problem is None else None
    try:
        via, name = ("ase", "extxyz") if plain is not None else reader_of(real.path, fmt)
    except ValueError as e:
        return [], str(e)
    raw: List[Any] = []
    error = None
    try:
        if plain is not None:
            raw = plain
        elif via == "openbabel":
            raw = _frames_of_openbabel(real.path, name)
        else:
            from ase.io import iread

            # An @ of a file name is no index here: FILE@N was split before.
            for atoms in iread(real.path, index=":", format=name, do_not_split_by_at_sign=True):
                raw.append(atoms)
    except Exception as e:
        if status_of(e, Stage.READ) is None:
            raise
        error = (f"frame {len(raw)} cannot be read (nor any after it): {detail(e)}" if raw
                 else f"not a molecule file {'Open Babel' if via == 'openbabel' else 'ASE'} "
                 f"can read: {detail(e)}")
    if real.problem is not None and error is None:
        error = (f"frame {len(raw)} cannot be read (nor any after it): {real.problem}" if raw
                 else real.problem)
    if not raw and error is None:
        return [], "the file holds no molecule"
    several = len(raw) + (error is not None and bool(raw)) > 1
    frames = []
    for k, item in enumerate(raw):
        label = f"{path}@{k}" if several else path
        if via == "openbabel":
            frames.append(_from_openbabel(item, label))
        else:
            if name in ("sdf", "mol") and "charge" not in item.info:
                charge = molfile_charge(Path(real.path).read_text(errors="replace"))
                if charge:
                    item.info["charge"] = charge
            frames.append(Frame(item, label, None, str(item.info.get("name", "")), {}))
    if index is not None:
        chosen = list(range(len(raw)))
        try:
            chosen = [chosen[index]] if isinstance(index, int) else chosen[index]
        except IndexError:
            return [], (f"there is no molecule @{text}: the file holds {len(raw)}"
                        + (f" that can be read ({error})" if error else ""))
        frames = [frames[k] for k in chosen]
        if not frames:
            return [], f"@{text} chooses none of the file's {len(raw)} molecules"
        error = None if error is None or all(k < len(raw) for k in chosen) else error
    return frames, error


# --- writing -------------------------------------------------------------


@dataclass(frozen=True)
class OutputFormat:
    """Where a relaxed molecule goes: the library ("openbabel" or "ase"), its
    name for the format, the file extension, and whether it holds several
    molecules."""

    via: str
    name: str
    extension: str
    multiple: bool = True


EXTXYZ = OutputFormat("ase", "extxyz", "xyz")


def output_format_of(path: Path) -> OutputFormat:
    """The format a file name asks for, or ValueError when neither ASE nor
    Open Babel writes it."""
    ext = _suffix(str(path))
    if plain_xyz.named_extxyz(str(path)):
        return OutputFormat("ase", "extxyz", ext)
    pybel = openbabel() if ext in BONDED else None
    if pybel is not None and ext in pybel.outformats:
        return OutputFormat("openbabel", ext, ext)
    from ase.io.formats import filetype, ioformats

    try:
        name = filetype(str(path), read=False)
        if name in ioformats and ioformats[name].can_write:
            return OutputFormat("ase", name, ext, not ioformats[name].single)
    except Exception:
        pass
    if pybel is None and ext in BONDED:
        raise ValueError(f"writing .{ext} files needs Open Babel's Python bindings "
                         "(Debian: python3-openbabel)")
    raise ValueError("ASE cannot write a molecule in a format of that name, nor can Open Babel "
                     "(use .xyz for extended XYZ, .sdf, .mol2, .pdb, ...)")


def kept_format(source: str, fmt: Optional[str], molecules: int) -> OutputFormat:
    """The input's format where it can hold the relaxed molecules (all of
    them), else extended XYZ."""
    path, _, _ = split_index(source)
    if fmt in (None, "extxyz") and plain_xyz.content_extxyz(path):
        return OutputFormat("ase", "extxyz", _suffix(path))
    try:
        via, name = reader_of(path, fmt)
    except ValueError:
        return EXTXYZ
    if via == "openbabel":
        pybel = openbabel()
        return OutputFormat("openbabel", name, _suffix(path) or name) \
            if name in pybel.outformats else EXTXYZ
    if name in ("extxyz", "xyz"):
        return OutputFormat("ase", "extxyz", _suffix(path) or "xyz")
    from ase.io.formats import filetype, ioformats

    if name is None:
        try:
            name = filetype(path, read=True)
        except Exception:
            return EXTXYZ
    if name not in ioformats:
        return EXTXYZ
    f = ioformats[name]
    if not f.can_write or (f.single and molecules > 1) or not _suffix(path):
        return EXTXYZ
    return OutputFormat("ase", name, _suffix(path), not f.single)


def default_name(source: str, what: str, extension: str) -> Path:
    """FILE's name for a result, in the current folder: an .xyz file's stem
    and _WHAT (benzene.xyz -> benzene_relaxed.xyz), any other file's stem
    with its extension, so that inputs of one stem do not overwrite one
    another (caffeine.sdf -> caffeine_sdf_relaxed.sdf, caffeine.pdb ->
    caffeine_pdb_relaxed.pdb); FILE@N adds N (set.xyz@2 -> set_2_relaxed.xyz,
    set.xyz@1:3 -> set_1-3_relaxed.xyz)."""
    name, index, text = split_index(source)
    path = Path(name)
    ext = path.suffix.lstrip(".")
    stem = path.stem if ext.lower() in ("xyz", "") else f"{path.stem}_{ext}"
    if index is not None:
        stem += "_" + text.replace(":", "-")
    return Path(f"{stem}_{what}.{extension}")


def _with_results(frame: Frame, meta: Dict[str, Any]) -> Atoms:
    from ase.calculators.singlepoint import SinglePointCalculator

    atoms = frame.atoms.copy()
    energy, forces = meta.get("energy"), meta.get("forces")
    if energy is not None:
        atoms.calc = SinglePointCalculator(atoms, energy=energy, free_energy=energy,
                                           forces=forces)
    atoms.info.update({k: v for k, v in meta.items() if k not in ("energy", "forces")
                       and v is not None})
    return atoms


def _text(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _to_openbabel(frame: Frame, meta: Dict[str, Any], fmt: str) -> Any:
    pybel = openbabel()
    ob = pybel.ob
    mol = ob.OBMol()
    mol.BeginModify()
    charges = frame.atoms.get_initial_charges() if frame.atoms.has("initial_charges") \
        else np.zeros(len(frame.atoms))
    moments = frame.atoms.get_initial_magnetic_moments() \
        if frame.atoms.has("initial_magmoms") else np.zeros(len(frame.atoms))
    for z, p, q, m in zip(frame.atoms.numbers, frame.atoms.positions, charges, moments):
        a = mol.NewAtom()
        a.SetAtomicNum(int(z))
        a.SetVector(float(p[0]), float(p[1]), float(p[2]))
        if round(q):
            a.SetFormalCharge(int(round(q)))
        if round(abs(m)):
            a.SetSpinMultiplicity(int(round(abs(m))) + 1)
    if frame.bonds is not None:
        for i, j, order in frame.bonds:
            mol.AddBond(int(i) + 1, int(j) + 1, int(order))
    else:  # bonds from the geometry, so that the file has some
        mol.ConnectTheDots()
        mol.PerceiveBondOrders()
    mol.EndModify()
    if not charges.any():
        mol.SetTotalCharge(int(frame.atoms.info.get("charge", 0) or 0))
    out = pybel.Molecule(mol)
    out.title = frame.title or Path(frame.label).name
    properties = {k: _text(v) for k, v in meta.items()
                  if k not in ("energy", "forces") and v is not None}
    if meta.get("energy") is not None:
        properties = {"energy_eV": repr(float(meta["energy"])), **properties}
    if fmt in ("sdf", "sd", "mol", "mdl"):
        for k, v in properties.items():
            out.data[k] = v
    else:  # MOL2 has one comment line for what it does not know
        comment = ob.OBCommentData()
        comment.SetData(" ".join(f"{k}={v}" for k, v in properties.items()))
        mol.CloneData(comment)
    return out


def write_frames(path: Path, frames: Sequence[Frame], meta: Sequence[Dict[str, Any]],
                 fmt: OutputFormat) -> None:
    """Writes the frames, each with its metadata (energy in eV, forces in
    eV/Angstrom, converged, steps, charge, ... in the extended XYZ comment
    line or as SDF properties), to a temporary file renamed over path.
    Raises OSError (or the writer's error) when it cannot."""
    if fmt.via == "openbabel":
        def write(tmp: str) -> None:
            text = "".join(_to_openbabel(f, m, fmt.name).write(fmt.name)
                           for f, m in zip(frames, meta))
            Path(tmp).write_text(text, encoding="utf-8")
    else:
        images = [_with_results(f, m) for f, m in zip(frames, meta)]
        text = plain_xyz.format_extxyz(images) \
            if fmt.name == "extxyz" and plain_xyz.named_extxyz(str(path)) else None

        def write(tmp: str) -> None:
            if text is not None:  # what ase.io would write, without importing it
                with open(tmp, "w") as f:
                    f.write(text)
                return
            from ase.io import write as ase_write

            ase_write(tmp, images if len(images) > 1 else images[0], format=fmt.name)
    write_atomically(path, write)


__all__ = ["BONDED", "EXTXYZ", "FOLDER_FORMATS", "OPENBABEL_ONLY", "Frame", "OutputFormat",
           "default_name", "is_molecule_file", "is_smiles_file", "kept_format", "molfile_charge",
           "openbabel", "output_format_of", "read_frames", "reader_of", "split_index",
           "write_frames"]
