"""python3 -m tbrelax energy FILE: the energy, the binding energy per atom and
the largest force at the file's geometry."""

from __future__ import annotations

import argparse
from typing import Any

from ..console import emit
from ..relaxation import largest_force
from ..status import Status
from . import options
from .inputs import electrons_line, first_evaluation, make_calculator, read_molecule


def add_parser(sub: Any) -> None:
    p = sub.add_parser("energy", parents=[options.single(), options.model()],
                       help="energy, binding energy per atom, largest force")
    p.set_defaults(run=run)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ... import binding_energy_per_atom

    atoms = read_molecule(args.file, args.format)
    atoms.calc = make_calculator(args)
    e, forces = first_evaluation(atoms, args.file)
    emit(f"energy (eV): {e:.10f}")
    emit(f"electrons: {electrons_line(atoms.calc.electrons)}")
    emit(f"binding energy per atom (eV): {binding_energy_per_atom(e, len(atoms)):.6f}")
    emit(f"largest force (eV/Angstrom): {largest_force(forces):.8f}")
    return Status.OK
