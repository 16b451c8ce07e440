"""python3 -m tbrelax energy FILE: the energy, the binding energy per atom
and the largest force at the file's geometry, and what its electronic
structure says: the homo-lumo gap, the Mulliken charges, the dipole and the
Mayer bond orders; --json gives all of it as one JSON object."""

from __future__ import annotations

import argparse
import json
import math
from typing import Any, Dict, List

import numpy as np

from ..console import emit
from ..relaxation import largest_force
from ..status import Stage, Status, failing
from . import options
from .inputs import electrons_line, make_calculator, read_molecule

#: e Angstrom in Debye (e = 1.602176634e-19 C, D = 1e-21 / c C m).
DEBYE_PER_E_ANGSTROM = 1.602176634e-19 * 1e-10 * 299792458.0 / 1e-21
#: Bond orders listed in the table, and in the JSON object.
TABLE_ORDERS = 0.5
JSON_ORDERS = 0.05


def add_parser(sub: Any) -> None:
    p = sub.add_parser("energy", parents=[options.single(), options.model()],
                       help="energy, largest force, gap, charges, dipole, bond orders",
                       description="The energy, the binding energy per atom and the largest "
                       "force at FILE's geometry, the homo-lumo gap, the Mulliken charges, the "
                       "dipole moment and the Mayer bond orders above 0.5.")
    p.add_argument("--json", action="store_true",
                   help="one JSON object instead of the lines: energy (eV), forces (eV/Angstrom), "
                   "charges (e), dipole (e Angstrom), orbital_energies (eV), occupations, "
                   "homo_lumo_gap (eV), bond_orders ([i, j, order], from 0, order >= 0.05)")
    p.set_defaults(run=run)


def bond_list(orders: np.ndarray, least: float) -> List[List[Any]]:
    """[i, j, order] of the pairs i < j (from 0) whose order is least or more."""
    i, j = np.triu_indices(len(orders), 1)
    keep = orders[i, j] >= least
    return [[int(a), int(b), float(orders[a, b])] for a, b in zip(i[keep], j[keep])]


def _number(x: float) -> Any:
    return float(x) if math.isfinite(x) else None  # JSON has no NaN


def as_json(energy: float, forces: np.ndarray, r: Any) -> Dict[str, Any]:
    """The JSON object of an evaluation with its electronic structure."""
    return {
        "energy": float(energy),
        "forces": forces.tolist(),
        "charges": r.charges.tolist(),
        "dipole": r.dipole.tolist(),
        "orbital_energies": r.orbital_energies.tolist(),
        "occupations": r.occupations.tolist(),
        "homo": r.homo,
        "lumo": r.lumo,
        "homo_lumo_gap": _number(r.homo_lumo_gap),
        "bond_orders": bond_list(r.bond_orders, JSON_ORDERS),
    }


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ... import binding_energy_per_atom

    atoms = read_molecule(args.file, args.format)
    calc = make_calculator(args)
    atoms.calc = calc
    with failing(Stage.INPUT, f"{args.file}: "):
        r = calc.electronic(atoms)  # energy, forces and the rest in one evaluation
        e, forces = atoms.get_potential_energy(), atoms.get_forces()
    if args.json:
        out = as_json(e, forces, r)
        out["binding_energy_per_atom"] = binding_energy_per_atom(e, len(atoms))
        out["largest_force"] = largest_force(forces)
        out["charge"] = calc.electrons.charge
        out["unpaired"] = int(round(sum(r.occupations) - 2 * sum(o == 2 for o in r.occupations)))
        emit(json.dumps(out))
        return Status.OK
    symbols = atoms.get_chemical_symbols()
    emit(f"energy (eV): {e:.10f}")
    emit(f"electrons: {electrons_line(atoms.calc.electrons)}")
    emit(f"binding energy per atom (eV): {binding_energy_per_atom(e, len(atoms)):.6f}")
    emit(f"largest force (eV/Angstrom): {largest_force(forces):.8f}")
    levels = r.orbital_energies
    homo = f"orbital {r.homo + 1} at {levels[r.homo]:.4f} eV"
    if r.lumo is None:
        emit(f"homo-lumo gap (eV): none ({homo}; no empty orbital)")
    else:
        odd = ", singly occupied" if r.occupations[r.homo] == 1 else ""
        emit(f"homo-lumo gap (eV): {r.homo_lumo_gap:.4f} ({homo}{odd}; "
             f"orbital {r.lumo + 1} at {levels[r.lumo]:.4f} eV)")
    mu = np.round(r.dipole, 4) + 0.0  # no "-0.0000"
    length = float(np.linalg.norm(r.dipole))
    emit(f"dipole (e Angstrom): {mu[0]:.4f} {mu[1]:.4f} {mu[2]:.4f}, "
         f"|mu| {length:.4f} e Angstrom = {length * DEBYE_PER_E_ANGSTROM:.3f} D")
    emit("")
    emit(f"{'atom':>6} {'':2} {'charge (e)':>11}")
    for k, (s, q) in enumerate(zip(symbols, np.round(r.charges, 4) + 0.0)):
        emit(f"{k:6d} {s:2} {q:11.4f}")
    emit("")
    bonds = bond_list(r.bond_orders, TABLE_ORDERS)
    emit(f"{'bond':>13} {'order':>7} {'length (A)':>11}")
    for i, j, order in bonds:
        emit(f"{i:6d} {symbols[i]:2}-{j:3d} {symbols[j]:2} {order:6.3f} "
             f"{atoms.get_distance(i, j):11.4f}")
    if not bonds:
        emit(f"{'none above 0.5':>20}")
    return Status.OK
