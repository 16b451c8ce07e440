"""python3 -m tbrelax relax FILE: an ASE optimizer with a progress line, a
trajectory frame and a stop check per step; the relaxed molecule and a plot."""

from __future__ import annotations

import argparse
import signal
import threading
from pathlib import Path
from typing import Any, List, Tuple

from ..console import emit, say
from ..relaxation import Relaxation, largest_force
from ..status import Stage, Status, failing
from . import options
from .inputs import make_calculator, read_molecule
from .outputs import check_folder, check_plot, output_format, write_molecule, write_plot


def add_parser(sub: Any) -> None:
    p = sub.add_parser("relax", parents=[options.single(), options.model(), options.relaxing()],
                       help="relax the geometry",
                       description="Relax the geometry with an ASE optimizer, one progress line "
                       "per step (step, energy eV, largest force eV/Angstrom).")
    p.add_argument("--output", metavar="OUT",
                   help="the relaxed molecule, in the format of its extension "
                   "(default: FILE's stem + _relaxed.xyz here, extended XYZ)")
    p.add_argument("--trajectory", metavar="TRAJ",
                   help="every step as extended XYZ with energy and forces, written as the "
                   "run goes")
    p.add_argument("--plot", metavar="PNG", help="energy and largest force against the step")
    p.set_defaults(run=run)


class Interrupted(Exception):
    """Ctrl-C, taken at a point where everything written is complete."""


class StopRequest:
    """Turns the first Ctrl-C into a request that the run takes at a safe
    point (after a whole trajectory frame); a second one interrupts at once."""

    def __init__(self) -> None:
        self.requested = False
        self._old: Any = None

    def _handle(self, signum: int, frame: Any) -> None:
        self.requested = True
        signal.signal(signal.SIGINT, signal.default_int_handler)

    def __enter__(self) -> "StopRequest":
        if threading.current_thread() is threading.main_thread():
            self._old = signal.signal(signal.SIGINT, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._old is not None:
            signal.signal(signal.SIGINT, self._old)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ase.calculators.singlepoint import SinglePointCalculator

    from ..files import TrajectoryWriter

    out = Path(args.output) if args.output else Path(f"{Path(args.file).stem}_relaxed.xyz")
    out_fmt = output_format(out, parser, "--output")
    traj_path = Path(args.trajectory) if args.trajectory else None
    if traj_path is not None and output_format(traj_path, parser, "--trajectory") != "extxyz":
        parser.error(f"--trajectory {traj_path}: the trajectory is extended XYZ: "
                     "name it .xyz or .extxyz")
    plot = Path(args.plot) if args.plot else None
    if plot is not None:
        check_plot(plot, parser, "--plot")
    options.check_relaxing(args, parser)
    for p in (out, traj_path, plot):
        if p is not None:
            check_folder(p)

    atoms = read_molecule(args.file, args.format)
    calc = make_calculator(args)
    atoms.calc = calc
    relaxation = Relaxation(atoms, args.optimizer, args.fmax, args.steps, args.maxstep)
    relaxation.start(f"{args.file}: ")

    history: List[Tuple[int, float, float]] = []
    last: List[Any] = []  # the last geometry evaluated, with its results

    with failing(Stage.OUTPUT, f"cannot write {traj_path}: "):
        trajectory = TrajectoryWriter(traj_path) if traj_path else None

    def observe() -> None:
        energy = atoms.get_potential_energy()
        forces = atoms.get_forces()
        fmax = largest_force(forces)
        step = relaxation.nsteps
        emit(f"{step:7d} {energy:20.10f} {fmax:16.10f}")
        frame = atoms.copy()
        frame.calc = SinglePointCalculator(frame, energy=energy, free_energy=energy, forces=forces)
        history.append((step, energy, fmax))
        last[:] = [frame]
        if trajectory is not None:
            with failing(Stage.OUTPUT, f"cannot write {traj_path}: "):
                trajectory.write(frame)
        if stop.requested:
            raise Interrupted()

    relaxation.attach(observe)
    emit(f"# {args.optimizer} to fmax {args.fmax:g} eV/Angstrom, at most {args.steps} steps; "
         f"{calc.options['method']} forces, {calc.options['solver']} solver")
    emit(f"#{'step':>6} {'energy/eV':>20} {'fmax/(eV/A)':>16}")

    status = Status.OK
    try:
        with StopRequest() as stop:
            converged = relaxation.run()
    except (Interrupted, KeyboardInterrupt):
        status = Status.INTERRUPTED
    finally:
        if trajectory is not None:
            trajectory.close()

    if not history:  # interrupted before the first step was through
        say("interrupted before the first step; nothing written")
        return status
    # What was reached is written whether the run converged or not.
    step, energy, fmax = history[-1]
    write_molecule(out, last[0], out_fmt)
    if plot is not None:
        write_plot(plot, history, args.fmax, f"{Path(args.file).name}: {args.optimizer}")
    where = f"the last geometry is in {out}"
    if traj_path is not None:
        where += f", the trajectory in {traj_path}"
    if status == Status.INTERRUPTED:
        say(f"interrupted at step {step}; {where}")
        return status
    if not converged:
        say(f"not converged in {args.steps} steps: the largest force is {fmax:.6g} eV/Angstrom, "
            f"above --fmax {args.fmax:g}; {where}")
        return Status.NOT_CONVERGED
    emit(f"converged in {step} steps ({calc.evaluations} force calls): energy {energy:.10f} eV, "
         f"largest force {fmax:.6g} eV/Angstrom")
    emit(f"relaxed molecule: {out}")
    return Status.OK

