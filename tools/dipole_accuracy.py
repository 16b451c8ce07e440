"""Relaxes small polar molecules with the library and sets the model's
dipole moments beside measured gas-phase values: the table of
docs/chemistry.md.

    PYTHONPATH=build/python /usr/bin/python3 tools/dipole_accuracy.py [--fmax F]

Each molecule starts from ASE's G2 geometry (ase.build.molecule), every atom
moved by up to a few hundredths of an Angstrom (a fixed seed), and is
relaxed by ASE's LBFGS on tbrelax.ase.TBRelax (the library's default
method) to --fmax (default 1e-4 eV/Angstrom). The dipole is the model's
(Mulliken charges and the atoms' s-p terms) at the relaxed geometry, and
also at ASE's G2 geometry, to tell the geometry's share of the error from
the charges'. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
from typing import List, Tuple

import numpy as np
from ase.build import molecule
from ase.optimize import LBFGS

import tbrelax
from tbrelax.ase import TBRelax

DEBYE_PER_E_ANGSTROM = 4.80320471

# (ASE name, shown as, measured dipole in D): NIST CCCBDB, experimental
# gas-phase values (CRC Handbook of Chemistry and Physics, section 9).
MOLECULES: List[Tuple[str, str, float]] = [
    ("H2O", "H2O", 1.855),
    ("NH3", "NH3", 1.472),
    ("H2O2", "H2O2", 1.573),
    ("CO", "CO", 0.110),
    ("HCN", "HCN", 2.985),
    ("H2CO", "H2CO", 2.332),
    ("CH3OH", "CH3OH", 1.700),
    ("CH3CH2OH", "C2H5OH", 1.690),
    ("CH3CHO", "CH3CHO", 2.750),
    ("CH3COCH3", "acetone", 2.880),
    ("HCOOH", "HCOOH", 1.425),
    ("CH3CN", "CH3CN", 3.925),
    ("CH3NO2", "CH3NO2", 3.460),
    ("N2O", "N2O", 0.161),
    ("C5H5N", "pyridine", 2.215),
    ("C4H4O", "furan", 0.660),
]


def dipole(atoms) -> float:
    r = tbrelax.Calculator().evaluate(atoms.get_chemical_symbols(), atoms.positions,
                                      properties=True)
    return float(np.linalg.norm(r.dipole)) * DEBYE_PER_E_ANGSTROM


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fmax", type=float, default=1e-4)
    args = parser.parse_args()
    rng = np.random.default_rng(12)
    print("| molecule | measured (D) | model, relaxed (D) | model, G2 geometry (D) | ratio |")
    print("|---|---|---|---|---|")
    for name, shown, measured in MOLECULES:
        start = molecule(name)
        at_g2 = dipole(start)
        atoms = start.copy()
        atoms.positions += rng.uniform(-0.02, 0.02, size=atoms.positions.shape)
        atoms.calc = TBRelax()
        LBFGS(atoms, logfile=None).run(fmax=args.fmax, steps=5000)
        got = dipole(atoms)
        print(f"| {shown} | {measured:.3f} | {got:.2f} | {at_g2:.2f} | {got / measured:.2f} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
