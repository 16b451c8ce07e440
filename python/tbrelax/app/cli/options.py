"""The option groups several subcommands share (argparse parent parsers)."""

from __future__ import annotations

import argparse

from ... import DEFAULT_OPTIONS, METHODS, SOLVERS
from ...optimize import OPTIMIZERS


def model() -> argparse.ArgumentParser:
    """--method, --solver, --lapack-threads: the calculator."""
    defaults = ", ".join(f"{k} {v}" for k, v in DEFAULT_OPTIONS.items())
    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("--method", choices=METHODS,
                       help=f"forces (default: the library's; {defaults})")
    group.add_argument("--solver", choices=SOLVERS, help="eigensolver (default: the library's)")
    group.add_argument("--lapack-threads", type=int,
                       help="OpenBLAS's threads in the LAPACK solver (default 1; more is faster "
                            "for large molecules but changes the last bits with the count)")
    return group


def single() -> argparse.ArgumentParser:
    """FILE, --format, --threads: one molecule."""
    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("file", metavar="FILE", help="the molecule (any format ase.io.read reads)")
    group.add_argument("--format", help="ASE's name of FILE's format (default: from its name)")
    group.add_argument("--threads", type=int,
                       help="threads of one evaluation, at most the processors this process may "
                       "use (default 0: as many as the molecule is worth)")
    return group


def relaxing() -> argparse.ArgumentParser:
    """--optimizer, --fmax, --steps, --maxstep: a relaxation."""
    group = argparse.ArgumentParser(add_help=False)
    group.add_argument("--optimizer", choices=OPTIMIZERS, default="LBFGS",
                       help="SD: tbrelax's steepest descent, 0.005 Angstrom per eV/Angstrom "
                       "(default: LBFGS)")
    group.add_argument("--fmax", type=float, default=0.005,
                       help="converged when every atom's force is below this, eV/Angstrom "
                       "(default: 0.005)")
    group.add_argument("--steps", type=int, default=10000,
                       help="at most this many steps; exit status 3 when they run out "
                       "(default: 10000)")
    group.add_argument("--maxstep", type=float,
                       help="largest move of an atom in one step, Angstrom "
                       "(default: the optimizer's, 0.2 for LBFGS, BFGS, FIRE, SD)")
    return group


def check_relaxing(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Refuses the relaxation's values that cannot work, as usage errors."""
    from ...optimize import check_optimizer

    if args.fmax <= 0 or args.steps < 0:
        parser.error("--fmax must be above 0 and --steps 0 or more")
    if args.maxstep is not None:
        if not args.maxstep > 0:  # a negative one would move the atoms up the gradient
            parser.error("--maxstep must be above 0")
        try:
            check_optimizer(args.optimizer, args.maxstep)
        except ValueError as e:  # too large for ASE's LBFGS
            parser.error(f"--maxstep {args.maxstep:g}: {e}")
