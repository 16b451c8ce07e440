"""python3 -m tbrelax freq FILE: the Hessian, harmonic wavenumbers, zero-point
energy and a Molden file of the modes, as the tbfreq program."""

from __future__ import annotations

import argparse
import warnings
from pathlib import Path
from typing import Any

from ..console import emit, say
from ..relaxation import largest_force
from ..status import Stage, Status, failing
from . import options
from .inputs import electrons_line, read_molecule
from .outputs import check_folder, write_text


def add_parser(sub: Any) -> None:
    p = sub.add_parser("freq", parents=[options.single(), options.model()],
                       help="harmonic frequencies (as tbfreq)",
                       description="The Hessian, harmonic wavenumbers (cm-1), zero-point energy "
                       "and a Molden file of the modes, as the tbfreq program.")
    p.add_argument("--molden", metavar="OUT",
                   help="the modes in the Molden format (default here: FILE's stem + "
                   "_freq.molden, its extension too unless .xyz: x.pdb -> x_pdb_freq.molden)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ... import Calculator, TBRelaxWarning, vibrations

    from ..molfiles import default_name

    molden = Path(args.molden) if args.molden else default_name(args.file, "freq", "molden")
    check_folder(molden)
    from ...ase import electronic_state

    atoms = read_molecule(args.file, args.format)
    symbols = atoms.get_chemical_symbols()
    with failing(Stage.INPUT, f"{args.file}: "):
        electrons = electronic_state(atoms, args.charge, args.unpaired)
    with failing(Stage.OPTIONS):
        calc = Calculator(method=args.method, solver=args.solver, threads=args.threads,
                          lapack_threads=args.lapack_threads, charge=electrons.charge,
                          unpaired=electrons.unpaired)
    with failing(Stage.INPUT, f"{args.file}: "):
        result = calc.evaluate(symbols, atoms.positions, hessian=True)
    for message in result.warnings:
        warnings.warn(message, TBRelaxWarning)
    with failing(Stage.CALCULATION, f"{args.file}: "):
        v = vibrations(symbols, atoms.positions, result.hessian)
    fmax = largest_force(result.forces)
    emit(f"energy (eV): {result.energy:.10f}")
    emit(f"electrons: {electrons_line(electrons)}")
    emit(f"largest force (eV/Angstrom): {fmax:.8f}")
    if not fmax <= 1e-2:
        say(f"{args.file} is not at a minimum (largest force {fmax:.3g} eV/Angstrom): "
            "relax it first; residual forces shift the low modes")
    emit("translations and rotations (cm-1):")
    for k, w in enumerate(v.wavenumbers[v.rigid], 1):
        emit(f"{k:6d} {w:12.2f}")
    emit("vibrations (cm-1, an imaginary one as a negative number):")
    vib = v.wavenumbers[~v.rigid]
    for k, w in enumerate(vib, 1):
        emit(f"{k:6d} {w:12.2f}")
    if len(vib) == 0:
        emit("none")
    emit(f"zero-point energy (eV): {v.zero_point_energy:.6f}")
    write_text(molden, v.molden)
    emit(f"normal modes (Molden, Cartesian displacements): {molden}")
    return Status.OK
