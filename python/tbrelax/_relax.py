"""The relax subcommand of the command line (tbrelax.cli): an ASE optimizer
with a progress line, a trajectory frame and a stop check per step."""

from __future__ import annotations

import argparse
import math
import signal
import threading
from pathlib import Path
from typing import Any, List, Optional, Tuple

from .cli import (
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_NOT_CONVERGED,
    EXIT_OK,
    EXIT_OUTPUT,
    Failure,
    check_folder,
    emit,
    first_evaluation,
    largest_force,
    make_calculator,
    output_format,
    read_molecule,
    say,
    write_molecule,
)


class Interrupted(Exception):
    """Ctrl-C, taken at a point where everything written is complete."""


def write_plot(path: Path, history: List[Tuple[int, float, float]], fmax: float,
               title: str) -> None:
    """Energy and largest force against the step, drawn with matplotlib's Agg."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from ._files import write_atomically

    steps = [h[0] for h in history]
    fig = Figure(figsize=(6.4, 6.4), layout="constrained")
    FigureCanvasAgg(fig)
    top, bottom = fig.subplots(2, 1, sharex=True)
    fig.suptitle(title)
    top.plot(steps, [h[1] for h in history], marker=".")
    top.set_ylabel("energy (eV)")
    bottom.semilogy(steps, [max(h[2], 1e-300) for h in history], marker=".")
    bottom.axhline(fmax, color="grey", linestyle="--", label=f"fmax {fmax:g}")
    bottom.set_ylabel("largest force (eV/Å)")
    bottom.set_xlabel("step")
    bottom.legend()
    fmt = path.suffix[1:].lower() or "png"
    try:
        write_atomically(path, lambda tmp: fig.savefig(tmp, format=fmt))
    except OSError as e:
        raise Failure(EXIT_OUTPUT, f"cannot write {path}: {e.strerror or e}") from None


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


def make_optimizer(name: str, atoms: Any, maxstep: Optional[float]) -> Any:
    kwargs = {"logfile": None}
    if maxstep is not None:
        kwargs["maxstep"] = maxstep
    if name == "SD":
        from .optimize import SteepestDescent

        return SteepestDescent(atoms, **kwargs)
    import ase.optimize

    return getattr(ase.optimize, name)(atoms, **kwargs)


def relax(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ase.calculators.singlepoint import SinglePointCalculator

    from ._files import TrajectoryWriter

    out = Path(args.output) if args.output else Path(f"{Path(args.file).stem}_relaxed.xyz")
    out_fmt = output_format(out, parser, "--output")
    traj_path = Path(args.trajectory) if args.trajectory else None
    if traj_path is not None and output_format(traj_path, parser, "--trajectory") != "extxyz":
        parser.error(f"--trajectory {traj_path}: the trajectory is extended XYZ: "
                     "name it .xyz or .extxyz")
    plot = Path(args.plot) if args.plot else None
    if plot is not None:
        from matplotlib.figure import Figure

        kinds = Figure().canvas.get_supported_filetypes()
        if plot.suffix[1:].lower() not in kinds:
            parser.error(f"--plot {plot}: name it .png (or {', '.join(sorted(kinds))})")
    if args.fmax <= 0 or args.steps < 0:
        parser.error("--fmax must be above 0 and --steps 0 or more")
    for p in (out, traj_path, plot):
        if p is not None:
            check_folder(p)

    atoms = read_molecule(args.file, args.format)
    calc = make_calculator(args)
    atoms.calc = calc
    first_evaluation(atoms, args.file)

    history: List[Tuple[int, float, float]] = []
    last: List[Any] = []  # the last geometry evaluated, with its results

    try:
        trajectory = TrajectoryWriter(traj_path) if traj_path else None
    except OSError as e:
        raise Failure(EXIT_OUTPUT, f"cannot write {traj_path}: {e.strerror or e}") from None
    optimizer = make_optimizer(args.optimizer, atoms, args.maxstep)
    optimizer.max_steps = args.steps  # set here: run(steps=0) would mean "no limit"

    def observe() -> None:
        energy = atoms.get_potential_energy()
        forces = atoms.get_forces()
        fmax = largest_force(forces)
        step = optimizer.nsteps
        if not (math.isfinite(energy) and math.isfinite(fmax)):
            raise Failure(EXIT_FAILED, f"the energy or the forces are not finite at step {step}")
        emit(f"{step:7d} {energy:20.10f} {fmax:16.10f}")
        frame = atoms.copy()
        frame.calc = SinglePointCalculator(frame, energy=energy, free_energy=energy, forces=forces)
        history.append((step, energy, fmax))
        last[:] = [frame]
        if trajectory is not None:
            try:
                trajectory.write(frame)
            except OSError as e:
                raise Failure(EXIT_OUTPUT, f"cannot write {traj_path}: {e.strerror or e}") from None
        if stop.requested:
            raise Interrupted()

    optimizer.attach(observe)
    emit(f"# {args.optimizer} to fmax {args.fmax:g} eV/Angstrom, at most {args.steps} steps; "
         f"{calc.options['method']} forces, {calc.options['solver']} solver")
    emit(f"#{'step':>6} {'energy/eV':>20} {'fmax/(eV/A)':>16}")

    status = EXIT_OK
    try:
        with StopRequest() as stop:
            try:
                converged = optimizer.run(fmax=args.fmax)
            except ValueError as e:  # the model refuses a geometry on the way (atoms met)
                raise Failure(EXIT_FAILED, f"step {optimizer.nsteps}: {e}") from None
            except (RuntimeError, MemoryError) as e:
                raise Failure(EXIT_FAILED, f"step {optimizer.nsteps}: {e}") from None
    except (Interrupted, KeyboardInterrupt):
        status = EXIT_INTERRUPTED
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
    if status == EXIT_INTERRUPTED:
        say(f"interrupted at step {step}; {where}")
        return status
    if not converged:
        say(f"not converged in {args.steps} steps: the largest force is {fmax:.6g} eV/Angstrom, "
            f"above --fmax {args.fmax:g}; {where}")
        return EXIT_NOT_CONVERGED
    emit(f"converged in {step} steps ({calc.evaluations} force calls): energy {energy:.10f} eV, "
         f"largest force {fmax:.6g} eV/Angstrom")
    emit(f"relaxed molecule: {out}")
    return EXIT_OK
