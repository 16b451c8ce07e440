"""python3 -m tbrelax orbitals FILE: Gaussian cube files of chosen orbitals
and of the electron density, evaluated from the model's Slater orbitals on
a grid that encloses the molecule."""

from __future__ import annotations

import argparse
import os
import re
from pathlib import Path
from typing import Any, List, Tuple

from ..console import emit
from ..status import Failure, Stage, Status, failing
from . import options
from .inputs import read_molecule
from .outputs import write_text

_NAMED = re.compile(r"^(homo|lumo)(?:([+-])(\d+))?$")


def add_parser(sub: Any) -> None:
    p = sub.add_parser("orbitals", parents=[options.single(), options.model()],
                       help="cube files of orbitals and of the electron density",
                       description="Gaussian cube files (bohr, atomic units) of the chosen "
                       "orbitals and of the electron density, evaluated from the model's Slater "
                       "orbitals on a grid that encloses the molecule with a margin; ASE, VMD, "
                       "Avogadro and Jmol read them. Without --orbital and --density: the homo "
                       "and the lumo.")
    p.add_argument("--orbital", action="append", default=[], metavar="WHICH",
                   help="homo, lumo, homo-K, lumo+K, or the orbital's number (from 1, in "
                   "ascending energy); may be given more than once")
    p.add_argument("--density", action="store_true", help="the electron density as well")
    p.add_argument("--out", default=".", metavar="DIR",
                   help="the folder of the files, made if missing (default: here); the files "
                   "are FILE's stem + _orbital_K.cube and _density.cube")
    p.add_argument("--spacing", type=float, default=0.2, metavar="A",
                   help="Angstrom between the grid's points (default 0.2)")
    p.add_argument("--margin", type=float, default=4.0, metavar="A",
                   help="Angstrom of grid beyond the outermost atoms (default 4)")
    p.set_defaults(run=run)


def choose(which: str, homo: int, lumo: Any, count: int) -> int:
    """The orbital (from 0) that WHICH names; a Failure of status USAGE for
    a name that is none or an orbital the molecule does not have."""
    text = which.strip().lower()
    named = _NAMED.match(text)
    if named:
        base, sign, k = named.group(1), named.group(2), named.group(3)
        if base == "lumo" and lumo is None:
            raise Failure(Status.USAGE, f"--orbital {which}: the molecule has no empty orbital "
                          f"(its {count} orbital{'s hold' if count > 1 else ' holds'} every "
                          "electron)")
        index = (homo if base == "homo" else lumo) + (int(k) if sign == "+" else
                                                      -int(k) if sign == "-" else 0)
    elif text.isdigit():
        index = int(text) - 1
    else:
        raise Failure(Status.USAGE, f"--orbital {which}: give homo, lumo, homo-K, lumo+K or an "
                      "orbital's number from 1")
    if not 0 <= index < count:
        raise Failure(Status.USAGE, f"--orbital {which}: the molecule has {count} orbitals, "
                      f"numbered 1 to {count} (the homo is {homo + 1})")
    return index


def _label(index: int, homo: int, lumo: Any) -> str:
    if index == homo:
        return "homo"
    if lumo is not None and index == lumo:
        return "lumo"
    return f"homo-{homo - index}" if index < homo else f"lumo+{index - lumo}"


def _electrons(n: float) -> str:
    return f"{n:g} electron{'' if n == 1 else 's'}"


def _folder(out: Path) -> None:
    if out.exists() and not out.is_dir():
        raise Failure(Status.OUTPUT, f"cannot write in {out}: it is a file, not a folder")
    with failing(Stage.OUTPUT, f"cannot make {out}: "):
        out.mkdir(parents=True, exist_ok=True)
    if not os.access(out, os.W_OK | os.X_OK):
        raise Failure(Status.OUTPUT, f"cannot write in {out}: Permission denied")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ... import Calculator, cube_text, density_on_grid, enclosing_grid, orbital_on_grid

    if not args.spacing > 0:
        raise Failure(Status.USAGE, f"--spacing {args.spacing:g}: give a spacing above 0 "
                      "Angstrom")
    if not args.margin >= 0:
        raise Failure(Status.USAGE, f"--margin {args.margin:g}: give a margin of 0 Angstrom or "
                      "more")
    out = Path(args.out)
    atoms = read_molecule(args.file, args.format)
    symbols = atoms.get_chemical_symbols()
    positions = atoms.positions
    try:
        grid = enclosing_grid(symbols, positions, args.spacing, args.margin)
    except MemoryError:
        raise Failure(Status.USAGE, f"--spacing {args.spacing:g}: the grid would have more "
                      "than 100000000 points; give a larger spacing") from None
    with failing(Stage.OPTIONS):
        calc = Calculator(method=args.method, solver=args.solver, threads=args.threads,
                          lapack_threads=args.lapack_threads)
    with failing(Stage.INPUT, f"{args.file}: "):
        r = calc.evaluate(symbols, positions, orbitals=True)
    count = len(r.orbital_energies)
    picked: List[int] = []
    for which in args.orbital or ([] if args.density else ["homo", "lumo"]):
        if which.strip().lower() == "lumo" and r.lumo is None and not args.orbital:
            continue  # the default pair of a molecule with no empty orbital: the homo alone
        k = choose(which, r.homo, r.lumo, count)
        if k not in picked:
            picked.append(k)
    _folder(out)
    stem = Path(args.file).stem
    threads = 0 if args.threads is None else args.threads
    jobs: List[Tuple[str, Path, Any]] = []
    for k in picked:
        jobs.append((f"orbital {k + 1} ({_label(k, r.homo, r.lumo)}, "
                     f"{r.orbital_energies[k]:.4f} eV, {_electrons(r.occupations[k])})",
                     out / f"{stem}_orbital_{k + 1}.cube", k))
    if args.density:
        jobs.append((f"electron density ({_electrons(r.occupations.sum())})",
                     out / f"{stem}_density.cube", None))
    for what, path, k in jobs:
        with failing(Stage.CALCULATION, f"{args.file}: "):
            if k is None:
                values = density_on_grid(symbols, positions, grid, r.coefficients, r.occupations,
                                         threads=threads)
                text = cube_text(symbols, positions, grid, values, "density",
                                 f"{stem}: electron density of the tight-binding model",
                                 "electrons per bohr^3, Slater valence orbitals; "
                                 "coordinates in bohr")
            else:
                values = orbital_on_grid(symbols, positions, grid, r.coefficients[:, k],
                                         threads=threads)
                text = cube_text(symbols, positions, grid, values, "orbital",
                                 f"{stem}: {what} of the tight-binding model",
                                 "bohr^-3/2, Slater valence orbitals; coordinates in bohr")
        write_text(path, text)
        emit(f"{what}: {path}")
    return Status.OK
