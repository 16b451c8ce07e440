"""The option groups several subcommands share (argparse parent parsers)."""

from __future__ import annotations

import argparse
import math

from ... import DEFAULT_OPTIONS, METHODS, SOLVERS
from ...optimize import DEFAULT_OPTIMIZER, OPTIMIZERS


def model() -> argparse.ArgumentParser:
    """--method, --solver, --lapack-threads, --charge, --unpaired: the calculator."""
    defaults = ", ".join(f"{k} {v}" for k, v in DEFAULT_OPTIONS.items())
    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("--method", choices=METHODS,
                       help=f"forces (default: the library's; {defaults})")
    group.add_argument("--solver", choices=SOLVERS, help="eigensolver (default: the library's)")
    group.add_argument("--lapack-threads", type=int,
                       help="OpenBLAS's threads in the LAPACK solver (default 1; more is faster "
                            "for large molecules but changes the last bits with the count)")
    group.add_argument("--charge", type=int,
                       help="net charge in elementary charges (default: the file's, as SDF, "
                            "MOL2 and extended XYZ give it, or the SMILES'; else 0)")
    group.add_argument("--unpaired", type=int,
                       help="unpaired electrons, singly occupied above the pairs (default: the "
                            "file's magnetic moments or the SMILES' radicals; else the fewest, "
                            "0 or 1)")
    return group


def smiles() -> argparse.ArgumentParser:
    """--conformers, --seed: molecules built from SMILES."""
    from ..smiles import MAX_CONFORMERS, SEED

    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("--conformers", type=int, default=1, metavar="K",
                       help="conformers of each SMILES, embedded by RDKit (ETKDG) and pre-cleaned "
                            "with MMFF94; each is relaxed and the lowest kept (default: 1, at "
                            f"most {MAX_CONFORMERS})")
    group.add_argument("--seed", type=int, default=SEED,
                       help=f"random seed of the first conformer, seed + k of conformer k "
                            f"(default: {SEED})")
    return group


def check_smiles(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    from ..smiles import MAX_CONFORMERS

    if not 1 <= args.conformers <= MAX_CONFORMERS:
        parser.error(f"--conformers must be 1 to {MAX_CONFORMERS}")
    if not 0 <= args.seed < 2**31 - MAX_CONFORMERS:
        parser.error("--seed must be 0 or more and below 2**31 - 1000")


def format_name(text: str) -> str:
    """argparse's type of --format: a format ASE or Open Babel reads (a name
    neither knows is a usage error, not a file that cannot be read)."""
    from ase.io.formats import ioformats

    from ..molfiles import openbabel

    pybel = openbabel()
    if (text in ioformats and ioformats[text].can_read) or \
            (pybel is not None and text.lower() in pybel.informats):
        return text
    raise argparse.ArgumentTypeError(
        f"{text!r} is no format ASE or Open Babel reads (ASE's names: extxyz, xyz, "
        "proteindatabank, cif, traj, sdf, ...; Open Babel's: mol2, pdbqt, ...)")


def single(optional: bool = False) -> argparse.ArgumentParser:
    """FILE, --format, --threads: one molecule (FILE optional where --smiles may stand for it)."""
    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("file", metavar="FILE", nargs="?" if optional else None,
                       help="the molecule file (any format ase.io or Open Babel reads; FILE@N "
                            "for one molecule of several, as ase.io indexes)")
    group.add_argument("--format", type=format_name,
                       help="ASE's name of FILE's format (default: from its name)")
    group.add_argument("--threads", type=int,
                       help="threads of one evaluation, at most the processors this process may "
                       "use (default 0: as many as the molecule is worth)")
    return group


def relaxing() -> argparse.ArgumentParser:
    """--optimizer, --fmax, --steps, --maxstep: a relaxation."""
    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("--optimizer", choices=OPTIMIZERS, default=DEFAULT_OPTIMIZER,
                       help="TB: the library's own (quasi-Newton steps over a model Hessian, "
                       "the fewest force calls); LBFGS, BFGS, FIRE: ASE's; SD: tbrelax's "
                       f"steepest descent, 0.005 Angstrom per eV/Angstrom (default: "
                       f"{DEFAULT_OPTIMIZER})")
    group.add_argument("--fmax", type=float, default=0.005,
                       help="converged when every atom's force is below this, eV/Angstrom "
                       "(default: 0.005)")
    group.add_argument("--steps", type=int, default=10000,
                       help="at most this many steps; exit status 3 when they run out "
                       "(default: 10000)")
    group.add_argument("--maxstep", type=float,
                       help="largest move of an atom in one step, Angstrom (default: the "
                       "optimizer's, 1 for TB, whose first step moves at most 0.3; 0.2 for "
                       "LBFGS, BFGS, FIRE, SD)")
    return group


def check_relaxing(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Refuses the relaxation's values that cannot work, as usage errors."""
    from ...optimize import check_optimizer

    if not (args.fmax > 0 and math.isfinite(args.fmax)):
        parser.error(f"--fmax must be above 0 and finite, not {args.fmax:g}")
    if args.steps < 1:
        parser.error(f"--steps must be 1 or more, not {args.steps}")
    if args.maxstep is not None:
        # A negative one would move the atoms up the gradient; an infinite one has no cap.
        if not (args.maxstep > 0 and math.isfinite(args.maxstep)):
            parser.error(f"--maxstep must be above 0 and finite, not {args.maxstep:g}")
        try:
            check_optimizer(args.optimizer, args.maxstep)
        except ValueError as e:  # too large for ASE's LBFGS
            parser.error(f"--maxstep {args.maxstep:g}: {e}")
