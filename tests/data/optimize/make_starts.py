#!/usr/bin/python3
"""Writes the start geometries of tests/optimize (this folder) and, with
--lbfgs, prints what ASE's LBFGS reaches from each with tbrelax.ase.TBRelax
(fmax 0.005 eV/A, the library's default method): the figures of the table in
tests/optimize/test_optimizer.cpp.

Usage: /usr/bin/python3 tests/data/optimize/make_starts.py
       PYTHONPATH=build/python /usr/bin/python3 tests/data/optimize/make_starts.py --lbfgs
"""

import math
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def write(name, atoms):
    lines = [str(len(atoms)), name] + [f"{e} {x:.6f} {y:.6f} {z:.6f}" for e, x, y, z in atoms]
    (HERE / f"{name}.xyz").write_text("\n".join(lines) + "\n")


def bent(name, a, b, c, r1, r2, degrees):
    t = math.radians(degrees)
    write(name, [(a, -r1, 0, 0), (b, 0, 0, 0), (c, -r2 * math.cos(t), r2 * math.sin(t), 0)])


def ethane(name, dihedral):
    """H3C-CH3 with the two methyl groups turned `dihedral` degrees from eclipsed."""
    atoms = [("C", 0, 0, 0), ("C", 1.54, 0, 0)]
    for end, x, hx, turn in ((0, 0.0, -0.36, 0.0), (1, 1.54, 1.90, dihedral)):
        for k in range(3):
            phi = math.radians(120 * k + turn)
            atoms.append(("H", hx, 1.03 * math.cos(phi), 1.03 * math.sin(phi)))
    write(name, atoms)


def alkane(name, m):
    atoms = []
    dx, dy, hy, hz = 1.257, 0.889, 0.629, 0.890
    for i in range(m):
        x, y, side = i * dx, dy if i % 2 else 0.0, 1.0 if i % 2 else -1.0
        atoms += [("C", x, y, 0.0), ("H", x, y + side * hy, hz), ("H", x, y + side * hy, -hz)]
    ye = dy if (m - 1) % 2 else 0.0
    atoms.append(("H", -1.03, 0.36, 0.0))
    atoms.append(("H", (m - 1) * dx + 1.03, ye + (-0.36 if (m - 1) % 2 else 0.36), 0.0))
    write(name, atoms)


def cyclohexane(name):
    from rdkit import Chem
    from rdkit.Chem import AllChem

    mol = Chem.AddHs(Chem.MolFromSmiles("C1CCCCC1"))
    params = AllChem.ETKDGv3()
    params.randomSeed = 7
    AllChem.EmbedMolecule(mol, params)
    pos = mol.GetConformer().GetPositions()
    write(name, [(a.GetSymbol(), *p) for a, p in zip(mol.GetAtoms(), pos)])


def make():
    bent("co2_bent", "O", "C", "O", 1.25, 1.10, 160)
    bent("hcn_bent", "H", "C", "N", 1.10, 1.20, 165)
    write("water_dimer", [("O", 0, 0, 0), ("H", 0.96, 0, 0), ("H", -0.24, 0.93, 0),
                          ("O", 2.95, 0, 0.1), ("H", 3.30, 0.75, -0.35), ("H", 3.30, -0.75, -0.35)])
    ethane("ethane_near_eclipsed", 4)
    alkane("c33h68", 33)
    cyclohexane("cyclohexane")


def lbfgs():
    from ase.io import read
    from ase.optimize import LBFGS

    from tbrelax.ase import TBRelax

    class Counting(TBRelax):
        calls = 0

        def calculate(self, *args, **kwargs):
            Counting.calls += 1
            super().calculate(*args, **kwargs)

    names = sorted(p.stem for p in HERE.glob("*.xyz"))
    names += ["../molecules/formaldehyde", "../../../examples/benzene"]
    for name in names:
        atoms = read(str(HERE / f"{name}.xyz"))
        atoms.calc = Counting(threads=1)
        Counting.calls = 0
        LBFGS(atoms, logfile=None).run(fmax=0.005, steps=10000)
        print(f"{name:40s} {len(atoms):4d} {Counting.calls:5d} {atoms.get_potential_energy():.9f}")


if __name__ == "__main__":
    lbfgs() if "--lbfgs" in sys.argv else make()
