"""The command line: ``python3 -m tbrelax relax|energy|freq FILE`` and
``python3 -m tbrelax batch INPUT... --out DIR`` (tbrelax.batch).

FILE is any molecule file that ``ase.io.read`` reads (XYZ, extended XYZ, PDB,
...), the format guessed from its name unless ``--format`` names it.

Exit statuses:
  0    success (relax: converged to --fmax)
  1    an internal error (a Python traceback)
  2    a usage error (argparse)
  3    relax: --steps ran out before the forces fell below --fmax; the last
       geometry is written all the same
  4    the input: FILE missing, unreadable or unparsable, an element other than
       H, C, N, O, periodic boundary conditions, no atoms, atoms at one position
  5    an output file could not be written; or standard output (a closed
       pipe), when the files are complete
  6    the calculation failed (an option this build lacks, an energy that is
       not finite, memory)
  130  interrupted (Ctrl-C); relax writes what it has first

batch gives the largest status that applies to one of its molecules (3 some
did not converge, 4 some input was bad, 5 a file or the table was not
written, 6 some relaxation failed, or the scheduler cannot be reached), 0
only when every molecule converged; 2 for usage, 130 or 143 when stopped by
SIGINT or SIGTERM.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from pathlib import Path
from typing import Any, Optional, Sequence, Tuple

import numpy as np

from . import DEFAULT_OPTIONS, METHODS, SOLVERS, TBRelaxWarning, __version__

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_NOT_CONVERGED = 3
EXIT_INPUT = 4
EXIT_OUTPUT = 5
EXIT_FAILED = 6
EXIT_INTERRUPTED = 130

OPTIMIZERS = ("LBFGS", "BFGS", "FIRE", "SD")


class Failure(Exception):
    """A failure with the one line to print and the exit status."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def say(message: str) -> None:
    print(f"tbrelax: {message}", file=sys.stderr, flush=True)


class _Stdout:
    lost = False  # standard output failed (a closed pipe, a full disk)


def emit(line: str) -> None:
    """One line to standard output, flushed. When it cannot be written the
    work goes on (its files are what counts) and main reports the loss."""
    if _Stdout.lost:
        return
    try:
        print(line, flush=True)
    except OSError:
        _Stdout.lost = True
        try:  # so that the interpreter's own flush at exit does not fail again
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass


# --- input -------------------------------------------------------------------


def read_molecule(path: str, fmt: Optional[str]) -> Any:
    """The molecule of the file (the last image of a multi-image file)."""
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise Failure(EXIT_INPUT, f"cannot read {path}: {e.strerror or e}") from None
    from ase.io import read

    try:
        atoms = read(path, format=fmt)
    except Exception as e:  # ASE's readers raise whatever their parsers meet
        detail = str(e) or type(e).__name__
        raise Failure(EXIT_INPUT, f"{path}: not a molecule file ASE can read: {detail}") from None
    if isinstance(atoms, list):  # some readers give a list even for index=-1
        if not atoms:
            raise Failure(EXIT_INPUT, f"{path}: the file holds no molecule")
        atoms = atoms[-1]
    from .ase import refuse_periodic

    try:
        refuse_periodic(atoms)
    except ValueError as e:
        raise Failure(EXIT_INPUT, f"{path}: {e}") from None
    return atoms


def make_calculator(args: argparse.Namespace) -> Any:
    from .ase import TBRelax

    try:
        return TBRelax(method=args.method, solver=args.solver, threads=args.threads,
                       lapack_threads=args.lapack_threads)
    except ValueError as e:
        raise Failure(EXIT_USAGE, str(e)) from None
    except (RuntimeError, MemoryError) as e:
        raise Failure(EXIT_FAILED, str(e)) from None


def first_evaluation(atoms: Any, path: str) -> Tuple[float, np.ndarray]:
    """Energy and forces at the input geometry; the model's refusals name the file."""
    try:
        return atoms.get_potential_energy(), atoms.get_forces()
    except ValueError as e:
        raise Failure(EXIT_INPUT, f"{path}: {e}") from None
    except (RuntimeError, MemoryError) as e:
        raise Failure(EXIT_FAILED, f"{path}: {e}") from None


def largest_force(forces: np.ndarray) -> float:
    """eV/Angstrom: the longest force vector of any atom, NaN if any is NaN."""
    if len(forces) == 0:
        return 0.0
    return float(np.sqrt((forces**2).sum(axis=1).max()))


# --- output ------------------------------------------------------------------


def output_format(path: Path, parser: argparse.ArgumentParser, option: str) -> str:
    from ase.io.formats import filetype, ioformats

    try:
        fmt = filetype(str(path), read=False)
        if not ioformats[fmt].can_write:
            raise ValueError(fmt)
    except Exception:
        parser.error(f"{option} {path}: ASE cannot write a molecule in a format of that name "
                     "(use .xyz for extended XYZ, .pdb, ...)")
    return fmt


def check_folder(path: Path) -> None:
    folder = path.parent
    if not folder.is_dir():
        raise Failure(EXIT_OUTPUT, f"cannot write {path}: no folder {folder}")


def write_molecule(path: Path, atoms: Any, fmt: str) -> None:
    from ase.io import write

    from ._files import write_atomically

    try:
        write_atomically(path, lambda tmp: write(tmp, atoms, format=fmt))
    except OSError as e:
        raise Failure(EXIT_OUTPUT, f"cannot write {path}: {e.strerror or e}") from None


# --- subcommands -------------------------------------------------------------


def relax(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ._relax import relax as run

    return run(args, parser)


def batch(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from .batch import command  # Dask is imported for this subcommand only

    return command(args, parser)


def energy(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from . import binding_energy_per_atom

    atoms = read_molecule(args.file, args.format)
    atoms.calc = make_calculator(args)
    e, forces = first_evaluation(atoms, args.file)
    emit(f"energy (eV): {e:.10f}")
    emit(f"binding energy per atom (eV): {binding_energy_per_atom(e, len(atoms)):.6f}")
    emit(f"largest force (eV/Angstrom): {largest_force(forces):.8f}")
    return EXIT_OK


def freq(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from . import Calculator, vibrations
    from ._files import write_atomically

    molden = Path(args.molden) if args.molden else Path(f"{Path(args.file).stem}_freq.molden")
    check_folder(molden)
    atoms = read_molecule(args.file, args.format)
    symbols = atoms.get_chemical_symbols()
    try:
        calc = Calculator(method=args.method, solver=args.solver, threads=args.threads,
                          lapack_threads=args.lapack_threads)
    except ValueError as e:
        raise Failure(EXIT_USAGE, str(e)) from None
    except (RuntimeError, MemoryError) as e:
        raise Failure(EXIT_FAILED, str(e)) from None
    try:
        result = calc.evaluate(symbols, atoms.positions, hessian=True)
    except ValueError as e:
        raise Failure(EXIT_INPUT, f"{args.file}: {e}") from None
    except (RuntimeError, MemoryError) as e:
        raise Failure(EXIT_FAILED, f"{args.file}: {e}") from None
    for message in result.warnings:
        warnings.warn(message, TBRelaxWarning)
    try:
        v = vibrations(symbols, atoms.positions, result.hessian)
    except (ValueError, RuntimeError, MemoryError) as e:
        raise Failure(EXIT_FAILED, f"{args.file}: {e}") from None
    fmax = largest_force(result.forces)
    emit(f"energy (eV): {result.energy:.10f}")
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
    try:
        write_atomically(molden, lambda tmp: Path(tmp).write_text(v.molden, encoding="utf-8"))
    except OSError as e:
        raise Failure(EXIT_OUTPUT, f"cannot write {molden}: {e.strerror or e}") from None
    emit(f"normal modes (Molden, Cartesian displacements): {molden}")
    return EXIT_OK


# --- the parser --------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    defaults = ", ".join(f"{k} {v}" for k, v in DEFAULT_OPTIONS.items())
    parser = argparse.ArgumentParser(
        prog="python3 -m tbrelax",
        description="Relax molecules of H, C, N and O, or evaluate their energy or "
        "vibrations, with the tight-binding model of tbrelax. Units: Angstrom, eV.",
        epilog="Exit statuses: 0 success, 2 usage, 3 relax not converged in --steps, "
        "4 bad input, 5 an output not written, 6 the calculation failed, 130 interrupted "
        "(batch: see its --help).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    model = argparse.ArgumentParser(add_help=False)
    model.add_argument("--method", choices=METHODS,
                       help=f"forces (default: the library's; {defaults})")
    model.add_argument("--solver", choices=SOLVERS, help="eigensolver (default: the library's)")
    model.add_argument("--lapack-threads", type=int,
                       help="OpenBLAS's threads in the LAPACK solver (default 1; more is faster "
                            "for large molecules but changes the last bits with the count)")
    single = argparse.ArgumentParser(add_help=False)
    single.add_argument("file", metavar="FILE", help="the molecule (any format ase.io.read reads)")
    single.add_argument("--format", help="ASE's name of FILE's format (default: from its name)")
    single.add_argument("--threads", type=int, help="threads of one evaluation, 0: every processor")
    common = [single, model]
    relaxing = argparse.ArgumentParser(add_help=False)
    relaxing.add_argument("--optimizer", choices=OPTIMIZERS, default="LBFGS",
                          help="SD: tbrelax's steepest descent, 0.005 Angstrom per eV/Angstrom "
                          "(default: LBFGS)")
    relaxing.add_argument("--fmax", type=float, default=0.005,
                          help="converged when every atom's force is below this, eV/Angstrom "
                          "(default: 0.005)")
    relaxing.add_argument("--steps", type=int, default=10000,
                          help="at most this many steps; exit status 3 when they run out "
                          "(default: 10000)")
    relaxing.add_argument("--maxstep", type=float,
                          help="largest move of an atom in one step, Angstrom "
                          "(default: the optimizer's, 0.2 for LBFGS, BFGS, FIRE, SD)")
    sub = parser.add_subparsers(dest="command", required=True,
                                metavar="{relax,energy,freq,batch}")

    p = sub.add_parser("relax", parents=[*common, relaxing], help="relax the geometry",
                       description="Relax the geometry with an ASE optimizer, one progress line "
                       "per step (step, energy eV, largest force eV/Angstrom).")
    p.add_argument("--output", metavar="OUT",
                   help="the relaxed molecule, in the format of its extension "
                   "(default: FILE's stem + _relaxed.xyz here, extended XYZ)")
    p.add_argument("--trajectory", metavar="TRAJ",
                   help="every step as extended XYZ with energy and forces, written as the "
                   "run goes")
    p.add_argument("--plot", metavar="PNG", help="energy and largest force against the step")
    p.set_defaults(run=relax)

    p = sub.add_parser("energy", parents=common,
                       help="energy, binding energy per atom, largest force")
    p.set_defaults(run=energy)

    p = sub.add_parser("freq", parents=common, help="harmonic frequencies (as tbfreq)",
                       description="The Hessian, harmonic wavenumbers (cm-1), zero-point energy "
                       "and a Molden file of the modes, as the tbfreq program.")
    p.add_argument("--molden", metavar="OUT",
                   help="the modes in the Molden format (default: FILE's stem + _freq.molden here)")
    p.set_defaults(run=freq)

    p = sub.add_parser(
        "batch", parents=[relaxing, model], help="relax many molecules on Dask workers",
        description="Relax every molecule of the INPUT files and folders (each frame of a "
        "multi-frame file is one), each as one task on Dask distributed: a local cluster of "
        "--workers processes, or the workers of --scheduler. Writes DIR/relaxed/NAME.xyz "
        "(extended XYZ with energy and forces) and the table DIR/results.csv as results "
        "arrive; a rerun skips the molecules the table has with the same input and options.",
        epilog="Exit status: 0 when every molecule converged, else the largest of 3 (some "
        "did not converge), 4 (some input bad), 5 (a file or the table not written), 6 (some "
        "relaxation failed, or no scheduler); 2 usage; 130/143 stopped by SIGINT/SIGTERM.")
    p.add_argument("input", nargs="+", metavar="INPUT",
                   help="molecule files or folders of them (any format ase.io reads)")
    p.add_argument("--out", required=True, metavar="DIR", help="folder of the results")
    p.add_argument("--format", help="ASE's name of the files' format (default: from each name)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="K",
                       help="local worker processes on 127.0.0.1 (default: the processors "
                       "this process may use, divided by --threads-per-worker)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler (tcp://host:8786) to send the tasks to")
    p.add_argument("--threads-per-worker", type=int, default=1, metavar="T",
                   help="threads of each worker's evaluations (default: 1)")
    p.add_argument("--retries", type=int, default=2,
                   help="runs of a molecule again after its worker died (default: 2)")
    p.add_argument("--quiet", action="store_true",
                   help="no progress and no counts; only the errors on standard error")
    p.set_defaults(run=batch)
    return parser


def _show_warning(message: Any, category: Any, filename: str, lineno: int,
                  file: Any = None, line: Any = None) -> None:
    say(f"warning: {message}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    old = warnings.showwarning
    warnings.showwarning = _show_warning
    try:
        status = args.run(args, parser)
        if _Stdout.lost and status == EXIT_OK:
            say("standard output could not be written; the files are complete")
            status = EXIT_OUTPUT
        return status
    except Failure as f:
        say(str(f))
        return f.status
    except KeyboardInterrupt:
        say("interrupted")
        return EXIT_INTERRUPTED
    finally:
        warnings.showwarning = old
