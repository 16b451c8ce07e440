"""python3 -m tbrelax freq FILE: the Hessian, harmonic wavenumbers with
their infrared intensities, the zero-point energy and the thermochemistry of
the ideal gas, a Molden file of the modes and, if asked, a plot of the
infrared spectrum; --relax relaxes tightly first, --json gives the numbers
as one JSON object."""

from __future__ import annotations

import argparse
import json
import warnings
from pathlib import Path
from typing import Any, Dict

import numpy as np

from ..console import emit, say
from ..relaxation import Relaxation, largest_force
from ..status import Stage, Status, failing
from . import options
from .inputs import electrons_line, make_calculator, read_molecule
from .outputs import (check_apart, check_folder, check_not_folder, check_plot, write_spectrum,
                      write_text)

#: eV/Angstrom: above this the geometry is no stationary point for the modes
#: (glycine relaxed to 0.005 shows a mode at -47 cm^-1 that 0.0005 removes).
STATIONARY = 1e-3
#: cm^-1: imaginary modes smaller than this at a stationary point are noise
#: of the Hessian's differences rather than a saddle.
IMAGINARY_NOISE = 10.0
VALENCE = {1: 1, 6: 4, 7: 5, 8: 6}
WHOLE_MASSES = {"H": 1.0, "C": 12.0, "N": 14.0, "O": 16.0}  # u, the programs' own


def add_parser(sub: Any) -> None:
    p = sub.add_parser("freq", parents=[options.single(), options.model()],
                       help="harmonic frequencies, infrared intensities, thermochemistry",
                       description="The Hessian, harmonic wavenumbers (cm-1) with their "
                       "infrared intensities (km/mol), the zero-point energy, the "
                       "thermochemistry of the ideal gas (rigid rotor, harmonic oscillators, "
                       "and Grimme's quasi-RRHO entropy of the low modes) and a Molden file of "
                       "the modes.")
    p.add_argument("--molden", metavar="OUT",
                   help="the modes in the Molden format (default here: FILE's stem + "
                   "_freq.molden, its extension too unless .xyz: x.pdb -> x_pdb_freq.molden)")
    p.add_argument("--masses", choices=("standard", "whole"), default="standard",
                   help="standard atomic weights (H 1.008, C 12.011, N 14.007, O 15.999; the "
                   "default) or the whole numbers of the tbfreq program (its Molden file and "
                   "wavenumbers to the bit)")
    p.add_argument("--relax", action="store_true",
                   help="relax the geometry first (LBFGS to --relax-fmax), as the modes need a "
                   "stationary point")
    p.add_argument("--relax-fmax", type=float, default=1e-4, metavar="F",
                   help="eV/Angstrom, the largest force --relax leaves (default 0.0001)")
    p.add_argument("--temperature", type=float, default=298.15, metavar="K",
                   help="of the thermochemistry, K (default 298.15)")
    p.add_argument("--pressure", type=float, default=101325.0, metavar="PA",
                   help="of the thermochemistry, Pa (default 101325, 1 atm)")
    p.add_argument("--symmetry-number", type=int, metavar="N",
                   help="the rotational symmetry number (default: found from the geometry)")
    p.add_argument("--spectrum", metavar="PNG",
                   help="draw the infrared spectrum: sticks and Lorentzians of 20 cm-1 width")
    p.add_argument("--json", action="store_true",
                   help="one JSON object on standard output instead of the lines")
    p.set_defaults(run=run)


def _check(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if not 0 < args.relax_fmax < np.inf:
        parser.error("--relax-fmax must be above 0 (and finite)")
    if not (args.temperature > 0 and np.isfinite(args.temperature)):
        parser.error("--temperature must be above 0 K")
    if not (args.pressure > 0 and np.isfinite(args.pressure)):
        parser.error("--pressure must be above 0 Pa")
    if args.symmetry_number is not None and args.symmetry_number < 1:
        parser.error("--symmetry-number must be 1 or more")
    if args.spectrum:
        check_plot(Path(args.spectrum), parser, "--spectrum")


def _relax(atoms: Any, args: argparse.Namespace) -> None:
    atoms.calc = make_calculator(args)
    relaxation = Relaxation(atoms, "LBFGS", args.relax_fmax, 10000)
    relaxation.start(f"{args.file}: ")
    if not relaxation.run():
        say(f"--relax: not converged in 10000 steps (largest force "
            f"{largest_force(atoms.get_forces()):.3g} eV/Angstrom); the modes are those of the "
            "last geometry")
    elif not args.json:
        emit(f"relaxed in {relaxation.nsteps} steps to a largest force of "
             f"{largest_force(atoms.get_forces()):.2e} eV/Angstrom")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ... import Calculator, TBRelaxWarning, standard_masses, vibrations
    from ...ase import electronic_state
    from ...symmetry import rotational_symmetry_number
    from ...thermochemistry import ideal_gas
    from ..molfiles import default_name, split_index

    for given in (args.molden, args.spectrum):
        if given:  # before the checks of its name, which would say less
            check_not_folder(Path(given))
    _check(args, parser)
    molden = Path(args.molden) if args.molden else default_name(args.file, "freq", "molden")
    check_folder(molden)
    spectrum = Path(args.spectrum) if args.spectrum else None
    if spectrum is not None:
        check_folder(spectrum)
    check_apart({"--molden": molden, "--spectrum": spectrum}, [split_index(args.file)[0]],
                parser)
    atoms = read_molecule(args.file, args.format)
    if args.relax:
        _relax(atoms, args)
    symbols = atoms.get_chemical_symbols()
    positions = atoms.positions.copy()
    with failing(Stage.INPUT, f"{args.file}: "):
        electrons = electronic_state(atoms, args.charge, args.unpaired)
    with failing(Stage.OPTIONS):
        calc = Calculator(method=args.method, solver=args.solver, threads=args.threads,
                          lapack_threads=args.lapack_threads, charge=electrons.charge,
                          unpaired=electrons.unpaired)
    with failing(Stage.INPUT, f"{args.file}: "):
        result = calc.evaluate(symbols, positions, hessian=True, properties=True)
    for message in result.warnings:
        warnings.warn(message, TBRelaxWarning)
    # The whole numbers given are the library's default bits.
    masses = np.asarray(standard_masses(symbols) if args.masses == "standard"
                        else [WHOLE_MASSES[s] for s in symbols])
    with failing(Stage.CALCULATION, f"{args.file}: "):
        v = vibrations(symbols, positions, result.hessian, masses=masses,
                       dipole_derivatives=result.dipole_derivatives)
    fmax = largest_force(result.forces)
    if not fmax <= STATIONARY:
        say(f"{args.file} is not a stationary point: the largest force is {fmax:.3g} "
            f"eV/Angstrom (above {STATIONARY:g}), so imaginary or low modes may be artefacts of "
            "it; --relax relaxes tightly first")
    vib = ~v.rigid
    wavenumbers, intensities = v.wavenumbers[vib], v.ir_intensities[vib]
    sigma = args.symmetry_number or rotational_symmetry_number(atoms.numbers, positions)
    with failing(Stage.OPTIONS):
        thermo = ideal_gas(result.energy, wavenumbers, masses, positions, sigma,
                           args.temperature, args.pressure,
                           electrons=sum(VALENCE[z] for z in atoms.numbers) - electrons.charge,
                           linear=int(v.rigid.sum()) == 5, unpaired=electrons.unpaired)
    if thermo.skipped:
        say(f"{thermo.skipped} imaginary mode{'s are' if thermo.skipped > 1 else ' is'} left out "
            "of the thermochemistry")
        if fmax <= STATIONARY and (wavenumbers < -IMAGINARY_NOISE).any():
            say("imaginary modes at a stationary point: a saddle point, not a minimum (a "
                "relaxation that starts symmetric stays symmetric); displace the geometry along "
                "the mode (the Molden file shows it) and relax again")
    write_text(molden, v.molden)
    if spectrum is not None:
        real = wavenumbers > 0
        write_spectrum(spectrum, wavenumbers[real], intensities[real],
                       f"{Path(args.file).name}: infrared spectrum of the model")
    if args.json:
        emit(json.dumps(_as_json(result.energy, fmax, v, thermo, args, positions)))
        return Status.OK
    emit(f"energy (eV): {result.energy:.10f}")
    emit(f"electrons: {electrons_line(electrons)}")
    emit(f"largest force (eV/Angstrom): {fmax:.8f}")
    emit("translations and rotations (cm-1):")
    for k, w in enumerate(v.wavenumbers[v.rigid], 1):
        emit(f"{k:6d} {w:12.2f}")
    emit(f"vibrations (cm-1, an imaginary one as a negative number; infrared intensity, km/mol; "
         f"{args.masses} masses):")
    for k, (w, i) in enumerate(zip(wavenumbers, intensities), 1):
        emit(f"{k:6d} {w:12.2f} {i:12.3f}")
    if len(wavenumbers) == 0:
        emit("none")
    emit(f"zero-point energy (eV): {v.zero_point_energy:.6f}")
    given = "given" if args.symmetry_number else "from the geometry"
    emit(f"thermochemistry at {thermo.temperature:g} K and {thermo.pressure:g} Pa, ideal gas, "
         f"rigid rotor, harmonic oscillators; symmetry number {thermo.symmetry_number} ({given})"
         + (", a doublet" if thermo.spin else "") + ":")
    emit(f"  enthalpy H (eV): {thermo.enthalpy:.6f}")
    emit(f"  entropy S (eV/K): {thermo.entropy:.8f}")
    emit(f"  free energy G = H - TS (eV): {thermo.free_energy:.6f}")
    emit(f"  free energy with the quasi-RRHO entropy (eV): {thermo.free_energy_quasi_rrho:.6f}")
    emit(f"normal modes (Molden, Cartesian displacements): {molden}")
    if spectrum is not None:
        emit(f"infrared spectrum: {spectrum}")
    return Status.OK


def _as_json(energy: float, fmax: float, v: Any, thermo: Any, args: argparse.Namespace,
             positions: np.ndarray) -> Dict[str, Any]:
    vib = ~v.rigid
    out: Dict[str, Any] = {
        "energy": float(energy),
        "largest_force": float(fmax),
        "masses": args.masses,
        "wavenumbers": v.wavenumbers[vib].tolist(),
        "ir_intensities": v.ir_intensities[vib].tolist(),
        "rigid_wavenumbers": v.wavenumbers[v.rigid].tolist(),
        "zero_point_energy": float(v.zero_point_energy),
        "thermochemistry": {
            "temperature": thermo.temperature,
            "pressure": thermo.pressure,
            "symmetry_number": thermo.symmetry_number,
            "spin": thermo.spin,
            "enthalpy": thermo.enthalpy,
            "entropy": thermo.entropy,
            "free_energy": thermo.free_energy,
            "entropy_quasi_rrho": thermo.entropy_quasi_rrho,
            "free_energy_quasi_rrho": thermo.free_energy_quasi_rrho,
            "imaginary_modes_left_out": thermo.skipped,
        },
        "molden": str(args.molden or f"{Path(args.file).stem}_freq.molden"),
    }
    if args.relax:
        out["positions"] = positions.tolist()
    return out
