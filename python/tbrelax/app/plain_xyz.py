"""Plain XYZ files in and extended XYZ out without ase.io, whose import (it
pulls in SciPy) takes longer than relaxing a small molecule. Only files
whose reading ase.io would give exactly the same atoms and info are taken
here; anything else returns None and the callers go through ase.io. The
text written is the one ase.io writes for the same atoms, byte for byte."""

from __future__ import annotations

import os
import re
from fnmatch import fnmatchcase
from typing import Any, List, Optional, Sequence

import numpy as np
from ase import Atoms
from ase.data import chemical_symbols

#: The suffixes ase.io takes for extended XYZ.
SUFFIXES = (".xyz", ".extxyz")
#: File names ase.io gives another format whatever their extension.
_OTHER_NAMES = ("*CONFIG*", "*POSCAR*", "*CONTCAR*", "*OUTCAR*", "*XDATCAR*")
_OTHER_PREFIXES = ("postgres", "mysql", "mariadb")
#: Contents by which ase.io guesses another format before it looks at the
#: extension (it looks at this many bytes).
_OTHER_MAGIC = (b"*znucl *", b"*.Version * of ABINIT", b"*Invoking FHI-aims ...",
                b"*&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&\n", b"Geometry",
                b"*\n&system", b"*\n&SYSTEM", b"*Program PWSCF", b"*GAMESS", b" $DATA",
                b"*Entering Gaussian System", b"*  ___ ___ ___ _ _ _", b"- of UlmGPAW",
                b"AFFormatGPAW", b"CDF", b"*Northwest Computational Chemistry Package",
                b"*:simulation xmlns:", b"- of UlmASE-Trajectory", b"AFFormatASE-Trajectory",
                b"$coord", b"$grad", b"*\nANIMSTEPS", b"*\nCRYSTAL", b"*\nSLAB", b"*\nPOLYMER",
                b"*\nMOLECULE", b"*\nATOMS")
_OTHER_MAGIC_RE = re.compile(rb".*?^ITEM: TIMESTEP$", re.M | re.S)
_PEEK = 50000
#: Comment words ase.io or the relaxation gives a meaning beyond "key=T".
_RESERVED = frozenset(("pbc", "lattice", "properties", "energy", "free_energy", "stress",
                       "virial", "dipole", "magmom", "uid", "comment", "charge", "unpaired",
                       "name", "title", "converged", "steps", "interrupted", "conformer",
                       "smiles", "inchikey", "relaxed_smiles", "connectivity_changed"))
_QUOTING = frozenset("=\"'{}[]\\")
_COUNT = re.compile(r"[ \t]*[0-9]+[ \t]*")


def named_extxyz(path: str) -> bool:
    """Whether ase.io would take a file of this name for extended XYZ by
    its name alone (it may still look at the content)."""
    base = os.path.basename(path)
    return (os.path.splitext(base)[1].lower() in SUFFIXES
            and not any(fnmatchcase(base, g) for g in _OTHER_NAMES)
            and not path.startswith(_OTHER_PREFIXES))


def _other_magic(head: bytes) -> bool:
    return any(fnmatchcase(head, m + b"*") for m in _OTHER_MAGIC) or \
        _OTHER_MAGIC_RE.match(head) is not None


def content_extxyz(path: str) -> bool:
    """Whether ase.io would guess extended XYZ for this file, as it guesses
    before reading it (a file that is no regular file: by its name)."""
    if not named_extxyz(path):
        return False
    if not os.path.isfile(path):
        return True
    with open(path, "rb") as f:
        return not _other_magic(f.read(_PEEK))


def _plain_text(data: bytes) -> Optional[str]:
    # ASCII without control characters other than newline and tab: how
    # ase.io splits and decodes it is then plain.
    if not data.isascii():
        return None
    text = data.decode("ascii")
    if any(c < " " and c not in "\n\t" or c == "\x7f" for c in text):
        return None
    return text


def _info(comment: str) -> Optional[dict]:
    info = {}
    for word in comment.split():
        if _QUOTING.intersection(word) or word.lower() in _RESERVED:
            return None
        info[word] = True
    return info


def read(path: str, fmt: Optional[str] = None) -> Optional[List[Atoms]]:
    """The molecules of a plain XYZ file as ase.io reads them (each comment
    word an info key set to True), or None when the file is not one of
    those this reads exactly as ase.io does: then ase.io reads it."""
    if fmt not in (None, "extxyz") or not named_extxyz(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    if _other_magic(data[:_PEEK]):
        return None
    text = _plain_text(data)
    if text is None:
        return None
    lines = text.split("\n")
    images: List[Atoms] = []
    k = 0
    while k < len(lines) and lines[k].strip():
        if not _COUNT.fullmatch(lines[k]) or k + 1 >= len(lines):
            return None
        n = int(lines[k])
        info = _info(lines[k + 1])
        block = lines[k + 2:k + 2 + n]
        if n < 1 or info is None or len(block) < n:
            return None
        symbols, positions = [], []
        for line in block:
            words = line.split()
            if len(words) < 4 or words[0].capitalize() not in chemical_symbols:
                return None
            try:
                positions.append([float(w) for w in words[1:4]])
            except ValueError:
                return None
            symbols.append(words[0].capitalize())
        images.append(Atoms(symbols=symbols, positions=positions, info=info))
        k += 2 + n
    if any(line.strip() for line in lines[k:]) or not images:
        return None  # ase.io stops at a blank line: that is its to say
    return images


def _escape(text: str) -> str:
    if any(c in text for c in " \"'{}[]"):
        return '"%s"' % text.replace('"', '\\"')
    return text


def _value(value: Any) -> Optional[str]:
    if isinstance(value, (bool, np.bool_)):
        return "T" if value else "F"
    if isinstance(value, (int, float, np.integer, np.floating)):
        return "{}".format(value)
    if isinstance(value, str) and "\n" not in value and "\r" not in value:
        return value
    return None


def _frame(atoms: Atoms) -> Optional[str]:
    from ase.calculators.singlepoint import SinglePointCalculator

    n = len(atoms)
    if set(atoms.arrays) != {"numbers", "positions"} or atoms.cell.any() or atoms.pbc.any() \
            or atoms.constraints or atoms.positions.dtype.kind != "f":
        return None
    results = {}
    forces = None
    if atoms.calc is not None:
        if type(atoms.calc) is not SinglePointCalculator or \
                not set(atoms.calc.results) <= {"energy", "free_energy", "forces"}:
            return None
        results = {k: atoms.calc.results[k] for k in ("energy", "free_energy")
                   if atoms.calc.results.get(k) is not None}
        forces = atoms.calc.results.get("forces")
        if forces is not None:
            forces = np.asarray(forces)
            if forces.shape != (n, 3) or forces.dtype.kind != "f":
                return None
    info = {**atoms.info, **results, "pbc": "F F F"}
    words = []
    for key, value in info.items():
        text = _value(value) if key != "pbc" else value
        if not isinstance(key, str) or text is None or "\n" in key or "\r" in key:
            return None
        words.append(f"{_escape(key)}={_escape(text)}")
    properties = "species:S:1:pos:R:3" + (":forces:R:3" if forces is not None else "")
    out = [f"{n}\n", f"Properties={properties} {' '.join(words)}\n"]
    for i, (symbol, p) in enumerate(zip(atoms.get_chemical_symbols(), atoms.positions)):
        line = "%-2s %16.8f %16.8f %16.8f" % (symbol, p[0], p[1], p[2])
        if forces is not None:
            line += " %16.8f %16.8f %16.8f" % tuple(forces[i])
        out.append(line + "\n")
    return "".join(out)


def format_extxyz(images: Sequence[Atoms]) -> Optional[str]:
    """The extended XYZ text ase.io writes for these molecules (symbols,
    positions in Angstrom, a single-point calculator's energy in eV and
    forces in eV/Angstrom, info of text, numbers and booleans), or None when
    they hold anything else: ase.io writes them then."""
    frames = [_frame(a) for a in images]
    if any(f is None for f in frames):
        return None
    return "".join(frames)  # type: ignore[arg-type]


__all__ = ["SUFFIXES", "content_extxyz", "format_extxyz", "named_extxyz", "read"]
