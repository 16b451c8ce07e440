"""Relaxes small molecules with the library and sets their bond lengths and
angles beside measured gas-phase values: the table of docs/model.md.

    PYTHONPATH=build/python /usr/bin/python3 tools/geometry_accuracy.py [--fmax F]

Each molecule starts from ASE's G2 geometry (ase.build.molecule), every atom
moved by up to a few hundredths of an Angstrom (a fixed seed) so that no
symmetry holds it on a saddle point, and is relaxed by ASE's LBFGS on
tbrelax.ase.TBRelax (the library's default method) to --fmax (default 1e-4
eV/Angstrom). The Hessian at the end must have no imaginary mode: the
relaxation ended in a minimum. A bond length is the mean over the
bonded pairs of its elements (Angstrom), an angle the mean over the bonded
triples (degrees), a dihedral over the bonded chains; bonds are found at the
relaxed geometry with ASE's natural cutoffs. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import io
import subprocess
import sys
from contextlib import redirect_stdout
from itertools import permutations
from pathlib import Path
from typing import List, Sequence, Tuple

import numpy as np
from ase import Atoms
from ase.build import molecule
from ase.neighborlist import NeighborList, natural_cutoffs
from ase.optimize import LBFGS

import tbrelax
from tbrelax.ase import TBRelax

# (ASE name, shown as, [(element pattern, measured value), ...]): Angstrom for
# two elements, degrees for three or four. Measured values: see docs/model.md.
MOLECULES: List[Tuple[str, str, List[Tuple[str, float]]]] = [
    ("H2", "H2", [("H-H", 0.741)]),
    ("N2", "N2", [("N-N", 1.098)]),
    ("CO", "CO", [("C-O", 1.128)]),
    ("H2O", "H2O", [("O-H", 0.958), ("H-O-H", 104.5)]),
    ("NH3", "NH3", [("N-H", 1.012), ("H-N-H", 106.7)]),
    ("CH4", "CH4", [("C-H", 1.087)]),
    ("C2H6", "C2H6", [("C-C", 1.535), ("C-H", 1.094), ("H-C-C", 111.2)]),
    ("C2H4", "C2H4", [("C-C", 1.339), ("C-H", 1.086), ("H-C-H", 117.6)]),
    ("C2H2", "C2H2", [("C-C", 1.203), ("C-H", 1.063)]),
    ("H2CO", "H2CO", [("C-O", 1.205), ("C-H", 1.111), ("H-C-H", 116.1)]),
    ("HCN", "HCN", [("C-N", 1.153), ("C-H", 1.065), ("H-C-N", 180.0)]),
    ("CO2", "CO2", [("C-O", 1.162), ("O-C-O", 180.0)]),
    ("N2O", "N2O", [("N-N", 1.128), ("N-O", 1.184)]),
    ("CH3OH", "CH3OH", [("C-O", 1.427), ("O-H", 0.956), ("C-H", 1.096), ("C-O-H", 108.9)]),
    ("H2O2", "H2O2", [("O-O", 1.475), ("O-H", 0.950), ("O-O-H", 94.8), ("H-O-O-H", 111.5)]),
    ("C6H6", "benzene", [("C-C", 1.397), ("C-H", 1.084)]),
]


def relax(name: str, fmax: float) -> Tuple[Atoms, int, float, float]:
    """The molecule relaxed to fmax (eV/Angstrom); its LBFGS steps, final
    energy (eV) and lowest vibrational wavenumber (cm^-1)."""
    atoms = molecule(name)
    atoms.rattle(stdev=0.02, seed=7)
    atoms.calc = TBRelax()
    opt = LBFGS(atoms, logfile=None)
    with redirect_stdout(io.StringIO()):
        converged = opt.run(fmax=fmax, steps=5000)
    if not converged:
        raise SystemExit(f"{name}: LBFGS did not reach fmax {fmax} in 5000 steps")
    symbols = atoms.get_chemical_symbols()
    r = tbrelax.Calculator().evaluate(symbols, atoms.positions, hessian=True)
    v = tbrelax.vibrations(symbols, atoms.positions, r.hessian)
    lowest = float(v.wavenumbers[~v.rigid].min())
    if lowest < 0:
        raise SystemExit(f"{name}: a mode of {lowest:.1f} cm^-1 at the end: not a minimum")
    return atoms, opt.nsteps, atoms.get_potential_energy(), lowest


def bonds(atoms: Atoms) -> List[set]:
    """The neighbours of each atom at its geometry (ASE's natural cutoffs)."""
    nl = NeighborList(natural_cutoffs(atoms), self_interaction=False, bothways=True)
    nl.update(atoms)
    return [set(nl.get_neighbors(i)[0].tolist()) for i in range(len(atoms))]


def chains(atoms: Atoms, pattern: Sequence[str]) -> List[Tuple[int, ...]]:
    """Bonded chains of atoms whose elements read as the pattern, each once."""
    symbols = atoms.get_chemical_symbols()
    near = bonds(atoms)
    found = set()
    for chain in permutations(range(len(atoms)), len(pattern)):
        if any(symbols[i] != e for i, e in zip(chain, pattern)):
            continue
        if all(chain[k + 1] in near[chain[k]] for k in range(len(chain) - 1)):
            found.add(min(chain, chain[::-1]))
    return sorted(found)


def value(atoms: Atoms, pattern: str) -> float:
    """The mean over the molecule's chains of the pattern: a length, an angle or a dihedral."""
    elements = pattern.split("-")
    found = chains(atoms, elements)
    if not found:
        raise SystemExit(f"{atoms.get_chemical_formula()}: no bonded {pattern} at the end")
    if len(elements) == 2:
        values = [atoms.get_distance(*c) for c in found]
    elif len(elements) == 3:
        values = [atoms.get_angle(*c) for c in found]
    else:
        # Dihedrals as magnitudes: the two signs are the two mirror images.
        values = [abs(((atoms.get_dihedral(*c) + 180.0) % 360.0) - 180.0) for c in found]
    return float(np.mean(values))


def main(argv: Sequence[str] = ()) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fmax", type=float, default=1e-4, help="eV/Angstrom (default 1e-4)")
    args = parser.parse_args(argv)
    here = Path(__file__).resolve().parent.parent
    commit = subprocess.run(["git", "-C", str(here), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    print(f"<!-- tools/geometry_accuracy.py --fmax {args.fmax:g}, commit {commit} -->")
    print("| molecule | quantity | model | measured | model − measured |")
    print("|---|---|---|---|---|")
    for name, shown, quantities in MOLECULES:
        atoms, steps, energy, lowest = relax(name, args.fmax)
        for k, (pattern, measured) in enumerate(quantities):
            got = value(atoms, pattern)
            unit = " Å" if pattern.count("-") == 1 else "°"
            digits = 3 if unit == " Å" else 1
            label = pattern.replace("-", "–")
            label = f"r({label})" if unit == " Å" else label
            diff = f"{got - measured:+.{digits}f}".replace("-", "−")
            if float(diff[1:]) == 0:
                diff = diff[1:]
            print(f"| {shown if k == 0 else ''} | {label} | {got:.{digits}f}{unit} "
                  f"| {measured:.{digits}f}{unit} | {diff} |")
        print(f"{shown}: {steps} LBFGS steps, E = {energy:.6f} eV, "
              f"lowest vibration {lowest:.1f} cm^-1", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
