"""Small molecules of H, C, N and O made on the spot, for the batch tests and
bench/batch_throughput.py: zigzag chains of heavy atoms ("CCO" is ethanol,
"CNC" dimethylamine, "COC" dimethyl ether) with hydrogens filling each
atom's valence at tetrahedral angles, and ASE's g2 molecules of these
elements. Rough starting geometries: the relaxation makes them molecules."""

from __future__ import annotations

import itertools
from typing import List

import numpy as np
from ase import Atoms

VALENCE = {"C": 4, "N": 3, "O": 2}
BOND_H = {"C": 1.09, "N": 1.01, "O": 0.96}
HEAVY_BOND = 1.50  # Angstrom, one length for every heavy pair of a chain
TETRAHEDRAL = np.arccos(-1.0 / 3.0)


def _unit(v: np.ndarray) -> np.ndarray:
    return v / np.linalg.norm(v)


def _free_directions(bonds: List[np.ndarray], plane_normal: np.ndarray) -> List[np.ndarray]:
    """Tetrahedral directions not taken by the bonds (unit vectors) of an atom."""
    if not bonds:
        return [_unit(np.array(v, float)) for v in ((1, 1, 1), (1, -1, -1), (-1, 1, -1),
                                                     (-1, -1, 1))]
    if len(bonds) == 1:
        a = bonds[0]
        u = _unit(np.cross(a, plane_normal))
        v = np.cross(a, u)
        return [a * np.cos(TETRAHEDRAL) + np.sin(TETRAHEDRAL) * (np.cos(p) * u + np.sin(p) * v)
                for p in (0.0, 2 * np.pi / 3, 4 * np.pi / 3)]
    a, b = bonds
    d = -_unit(a + b)
    n = _unit(np.cross(a, b))
    half = TETRAHEDRAL / 2
    return [d * np.cos(half) + n * np.sin(half), d * np.cos(half) - n * np.sin(half)]


def chain(backbone: str) -> Atoms:
    """The molecule of a chain of heavy atoms, e.g. "CCCO" (propanol)."""
    step = HEAVY_BOND * np.sin(TETRAHEDRAL / 2)
    rise = HEAVY_BOND * np.cos(TETRAHEDRAL / 2)
    heavy = [np.array([i * step, rise * (i % 2), 0.0]) for i in range(len(backbone))]
    symbols, positions = list(backbone), list(heavy)
    normal = np.array([0.0, 0.0, 1.0])
    for i, element in enumerate(backbone):
        bonds = [_unit(heavy[j] - heavy[i]) for j in (i - 1, i + 1) if 0 <= j < len(backbone)]
        missing = VALENCE[element] - len(bonds)
        for d in _free_directions(bonds, normal)[:missing]:
            symbols.append("H")
            positions.append(heavy[i] + BOND_H[element] * d)
    atoms = Atoms(symbols, positions=positions)
    atoms.info["backbone"] = backbone
    return atoms


def backbones(count: int, longest: int = 10) -> List[str]:
    """count chains, shortest first: carbon chains with no, one or two N or O
    atoms in them (alkanes, alcohols, amines, ethers, diols, amino alcohols...)."""
    out: List[str] = []
    for n in range(1, longest + 1):
        for k in range(min(n, 2) + 1):
            for where in itertools.combinations(range(n), k):
                for hetero in itertools.product("NO", repeat=k):
                    b = ["C"] * n
                    for i, e in zip(where, hetero):
                        b[i] = e
                    s = "".join(b)
                    if s not in out and s[::-1] not in out:
                        out.append(s)
                    if len(out) == count:
                        return out
    raise ValueError(f"only {len(out)} chains of up to {longest} atoms")


def g2_hcno(count: int) -> List[Atoms]:
    """The first count molecules of ASE's g2 set made of H, C, N and O only,
    of two atoms or more."""
    from ase.collections import g2

    out = []
    for name in g2.names:
        atoms = g2[name]
        if len(atoms) > 1 and set(atoms.get_chemical_symbols()) <= set("HCNO"):
            atoms.info["g2"] = name
            out.append(atoms)
    return out[:count]
