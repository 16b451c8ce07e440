"""python3 -m tbrelax relax FILE | --smiles SMILES: the library's optimizer
(or one of ASE's) with a progress line, a trajectory frame and a stop check
per step, for every
molecule of the file (or every conformer of the SMILES, the lowest kept);
the relaxed molecules in the input's format, a plot, and a JSON report."""

from __future__ import annotations

import argparse
import json
import signal
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from ..._process import Terminated, received
from ..console import emit, say
from ..relaxation import Relaxation, largest_force
from ..status import Failure, Stage, Status, detail, failing
from . import options
from .inputs import make_calculator, read_frames
from .outputs import check_apart, check_folder, check_not_folder, check_plot, write_plot


def add_parser(sub: Any) -> None:
    p = sub.add_parser("relax", parents=[options.single(optional=True), options.model(),
                                         options.relaxing(), options.smiles()],
                       help="relax the geometry",
                       description="Relax the geometry with the library's optimizer (or one "
                       "of ASE's), one progress line per step (step, energy eV, largest force "
                       "eV/Angstrom): every molecule of FILE (FILE@N: one of them), or a SMILES "
                       "built in 3D by RDKit.")
    p.add_argument("--smiles", metavar="SMILES",
                   help="relax this molecule instead of FILE's: hydrogens added, its charge and "
                   "radicals taken, --conformers embedded; the lowest is kept")
    p.add_argument("--output", metavar="OUT",
                   help="the relaxed molecules, in the format of OUT's extension (default here: "
                   "FILE's stem + _relaxed in FILE's format where it can hold them, else "
                   "extended XYZ; an extension other than .xyz stays in the name: x.sdf -> "
                   "x_sdf_relaxed.sdf; a SMILES: its InChIKey + _relaxed.sdf)")
    p.add_argument("--trajectory", metavar="TRAJ",
                   help="every step as extended XYZ with energy and forces, written as the "
                   "run goes (every molecule and conformer)")
    p.add_argument("--plot", metavar="PNG", help="energy and largest force against the step")
    p.add_argument("--json", action="store_true",
                   help="no progress lines: one JSON object on standard output at the end: "
                   "energy (eV), max_force (eV/Angstrom), steps, force_calls, converged, "
                   "output, and each molecule with the keys of a batch's table")
    p.set_defaults(run=run)


class Interrupted(Exception):
    """Ctrl-C or SIGTERM, taken at a point where everything written is complete."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


STOPPED = (Status.INTERRUPTED, Status.TERMINATED)


def stopped_by(error: BaseException) -> Status:
    """INTERRUPTED or TERMINATED: the signal an Interrupted or a
    KeyboardInterrupt (Terminated, SIGTERM's) stands for."""
    return Status.of_signal(getattr(error, "signum", signal.SIGINT))


class StopRequest:
    """Turns the first Ctrl-C or SIGTERM into a request that the run takes at
    a safe point (after a whole trajectory frame); a second one stops at
    once."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        self._old: Dict[int, Any] = {}

    @property
    def requested(self) -> bool:
        return self.signum is not None

    def _handle(self, signum: int, frame: Any) -> None:
        if self.signum is None:
            self.signum = signum
            return
        if signum == signal.SIGTERM:
            raise Terminated(signum)
        raise KeyboardInterrupt()

    def __enter__(self) -> "StopRequest":
        if threading.current_thread() is threading.main_thread():
            self._old = {s: signal.signal(s, self._handle) for s in self.SIGNALS}
        if received() is not None:  # one came before and was swallowed: stop at once
            self.signum = received()
        return self

    def __exit__(self, *exc: object) -> None:
        for s, handler in self._old.items():
            signal.signal(s, handler)


@dataclass
class Relaxed:
    """One molecule of the run: what goes to OUT (its frame, with the
    metadata of the result), its report (the JSON keys), its steps for the
    plot, and its status."""

    label: str
    frame: Any = None
    meta: Dict[str, Any] = field(default_factory=dict)
    report: Dict[str, Any] = field(default_factory=dict)
    history: List[Tuple[int, float, float]] = field(default_factory=list)
    status: Status = Status.OK
    error: str = ""


class Session:
    """What the relaxations of one run share: the options, the trajectory,
    the stop request and the lines."""

    def __init__(self, args: argparse.Namespace, trajectory: Any, stop: StopRequest) -> None:
        self.args = args
        self.trajectory = trajectory
        self.traj_path = args.trajectory
        self.stop = stop
        self.quiet = args.json
        self.evaluations = 0
        self.headed = False
        self.trajectory_error: Optional[str] = None

    def keep_frame(self, frame: Any) -> None:
        """Appends the frame to the trajectory. One that cannot be written
        (a full disk) is said once; the trajectory keeps its whole frames
        and the relaxations go on without it (the status says it)."""
        if self.trajectory is None:
            return
        try:
            self.trajectory.write(frame)
        except OSError as e:
            frames = self.trajectory.frames
            self.trajectory_error = (f"cannot write {self.traj_path}: {detail(e)}; it holds "
                                     f"the first {frames} frame{'s' if frames != 1 else ''}, "
                                     "whole")
            say(f"{self.trajectory_error}; the relaxation goes on without it")
            self.trajectory.close()
            self.trajectory = None

    def line(self, text: str) -> None:
        if not self.quiet:
            emit(text)

    def relax(self, atoms: Any, where: str, tag: Dict[str, Any],
              history: List[Tuple[int, float, float]], last: List[Any], spent: List[int],
              note: str = "", origin: str = "the file") -> Tuple[bool, int, str]:
        """Relaxes the atoms (their calculator attached here) with the progress
        lines; (converged, steps, why it stopped short other than at --steps:
        "" for converged or the step limit). history and last take each step
        and the last geometry with its results, spent the force calls, also
        when a Failure or Interrupted ends it."""
        from ase.calculators.singlepoint import SinglePointCalculator

        args = self.args
        calc = make_calculator(args)
        atoms.calc = calc
        relaxation = Relaxation(atoms, args.optimizer, args.fmax, args.steps, args.maxstep)
        try:
            relaxation.start(where)

            def head() -> None:
                # Printed at step 0: a molecule refused at its first evaluation prints nothing.
                if not self.headed:
                    self.line(f"# {args.optimizer} to fmax {args.fmax:g} eV/Angstrom, at most "
                              f"{args.steps} steps; {calc.options['method']} forces, "
                              f"{calc.options['solver']} solver")
                    self.headed = True
                electrons = relaxation.electrons.describe(("--charge", "--unpaired"), origin) \
                    if relaxation.electrons else ""
                self.line(f"# {note}{atoms.get_chemical_formula()}, {electrons}")
                self.line(f"#{'step':>6} {'energy/eV':>20} {'fmax/(eV/A)':>16}")

            def observe() -> None:
                if not history:
                    head()
                energy = atoms.get_potential_energy()
                forces = atoms.get_forces()
                fmax = largest_force(forces)
                step = relaxation.nsteps
                self.line(f"{step:7d} {energy:20.10f} {fmax:16.10f}")
                frame = atoms.copy()
                frame.calc = SinglePointCalculator(frame, energy=energy, free_energy=energy,
                                                   forces=forces)
                history.append((step, energy, fmax))
                last[:] = [frame]
                if self.trajectory is not None:
                    frame.info.update(tag)
                    self.keep_frame(frame)
                if self.stop.signum is not None:
                    raise Interrupted(self.stop.signum)

            relaxation.attach(observe)
            converged = relaxation.run()
            return converged, relaxation.nsteps, relaxation.stopped_early
        finally:
            self.evaluations += calc.evaluations
            spent.append(calc.evaluations)


def _report(label: str, atoms: Any, energy: Optional[float], fmax: Optional[float],
            steps: Optional[int], converged: bool, status: Status, error: str,
            electrons: Any) -> Dict[str, Any]:
    from ... import binding_energy_per_atom

    n = len(atoms)
    return {
        "name": label, "formula": atoms.get_chemical_formula(), "atoms": n,
        "charge": electrons.charge if electrons else None,
        "unpaired": electrons.unpaired if electrons else None,
        "energy_eV": energy,
        "binding_energy_per_atom_eV": None if energy is None or not n
        else binding_energy_per_atom(energy, n),
        "max_force_eV_per_A": fmax, "steps": steps, "force_calls": None,
        "converged": converged if energy is not None else None,
        "status": int(status), "error": error,
        "smiles": "", "inchikey": "", "relaxed_smiles": "", "connectivity_changed": None,
    }


def _finish(label: str, frame: Any, last: List[Any], converged: bool, steps: int,
            status: Status, error: str, calc_electrons: Any) -> Relaxed:
    """The Relaxed of a molecule from the last geometry its relaxation reached."""
    done = Relaxed(label, status=status, error=error)
    if not last:
        done.report = _report(label, frame.atoms, None, None, None, False, status, error,
                              calc_electrons)
        return done
    reached = last[0]
    energy = reached.get_potential_energy()
    forces = reached.get_forces()
    fmax = largest_force(forces)
    out = type(frame)(reached, label, frame.bonds, frame.title, {})
    for key in ("initial_charges", "initial_magmoms"):
        if frame.atoms.has(key):
            out.atoms.set_array(key, frame.atoms.get_array(key))
    if "charge" in frame.atoms.info:
        out.atoms.info["charge"] = frame.atoms.info["charge"]
    done.frame = out
    done.meta = {"energy": energy, "forces": forces, "name": label, "converged": converged,
                 "steps": steps,
                 "charge": calc_electrons.charge if calc_electrons else None,
                 "unpaired": calc_electrons.unpaired if calc_electrons else None}
    if status in STOPPED:
        done.meta["interrupted"] = True
    done.report = _report(label, reached, energy, fmax, steps, converged, status, error,
                          calc_electrons)
    return done


def _relax_frame(session: Session, frame: Any, several: bool) -> Relaxed:
    history: List[Tuple[int, float, float]] = []
    last: List[Any] = []
    spent: List[int] = []
    atoms = frame.atoms.copy()
    status, error, converged, steps = Status.OK, "", False, 0
    try:
        converged, steps, error = session.relax(atoms, f"{frame.label}: ",
                                                {"name": frame.label}, history, last, spent,
                                                f"{frame.label}: " if several else "")
        status = Status.OK if converged else Status.NOT_CONVERGED
    except (Interrupted, KeyboardInterrupt) as e:
        status = stopped_by(e)
    except Failure as f:
        status, error = f.status, str(f)
    if status != Status.OK and status != Status.NOT_CONVERGED:
        steps = history[-1][0] if history else 0
    done = _finish(frame.label, frame, last, converged, steps, status, error,
                   getattr(atoms.calc, "electrons", None))
    done.report["title"] = frame.title
    done.report["force_calls"] = sum(spent)
    done.history = history
    return done


def _relax_smiles(session: Session, smiles: str, label: str, several: bool) -> Relaxed:
    from ..conformers import Conformer, relax_conformers
    from ..molfiles import Frame
    from ..smiles import SmilesError

    args = session.args
    histories: List[List[Tuple[int, float, float]]] = []
    electrons: List[Any] = []
    stopped: List[BaseException] = []
    spent: List[int] = []  # the force calls of every conformer

    def relax_one(atoms: Any, c: Conformer) -> None:
        if stopped:
            c.error = "not relaxed: the run was interrupted"
            return
        history: List[Tuple[int, float, float]] = []
        histories.append(history)
        last: List[Any] = []
        note = (f"{label}: " if several else "") + \
            (f"conformer {c.index} of {args.conformers}: " if args.conformers > 1 else "")
        try:
            c.converged, c.steps, early = session.relax(atoms, f"{label}: ",
                                                        {"name": label, "conformer": c.index},
                                                        history, last, spent, note,
                                                        "the SMILES")
            c.status = Status.OK if c.converged else Status.NOT_CONVERGED
            c.error = early
        except (Interrupted, KeyboardInterrupt) as e:
            stopped.append(e)
            c.status = stopped_by(e)
            c.error = "interrupted" if c.status == Status.INTERRUPTED else "terminated"
            c.steps = history[-1][0] if history else 0
        except Failure as f:
            c.status, c.error = f.status, str(f)
        electrons.append(getattr(atoms.calc, "electrons", None))
        if last:
            c.energy = last[0].get_potential_energy()
            c.forces = last[0].get_forces()
            c.fmax = largest_force(c.forces)
            c.positions = last[0].positions.copy()

    try:
        run = relax_conformers(smiles, args.conformers, args.seed, relax_one)
    except SmilesError as e:
        raise Failure(Status.INPUT, str(e)) from None
    except ImportError as e:
        raise Failure(Status.FAILED, str(e)) from None
    best = run.lowest
    status = stopped_by(stopped[0]) if stopped else (
        Status.FAILED if best is None else best.status)
    error = best.error if best is not None else \
        "; ".join(c.error for c in run.conformers if c.error)
    done = Relaxed(label, status=status, error=error)
    if best is not None:
        done.history = histories[best.index]
        atoms = run.atoms(best)
        done.frame = Frame(atoms, label, run.bonds, run.smiles, {})
        e = electrons[best.index]
        done.meta = {"energy": best.energy, "forces": best.forces, "name": label,
                     "smiles": run.smiles, "converged": best.converged, "steps": best.steps,
                     "conformer": best.index, "charge": e.charge if e else run.charge,
                     "unpaired": e.unpaired if e else run.unpaired,
                     "relaxed_smiles": run.relaxed_smiles,
                     "connectivity_changed": run.connectivity_changed}
        if run.inchikey:
            done.meta["inchikey"] = run.inchikey
        if stopped:
            done.meta["interrupted"] = True
        done.report = _report(label, atoms, best.energy, best.fmax, best.steps, best.converged,
                              status, error, e)
    else:
        from ase import Atoms

        done.report = _report(label, Atoms(numbers=run.numbers), None, None, None, False,
                              status, error, None)
    done.report.update(
        smiles=run.smiles, inchikey=run.inchikey, relaxed_smiles=run.relaxed_smiles,
        connectivity_changed=run.connectivity_changed,
        conformers=[{"conformer": c.index, "force_field": run.force_field,
                     "force_field_energy_kcal_per_mol": c.force_field_energy,
                     "energy_eV": c.energy, "max_force_eV_per_A": c.fmax, "steps": c.steps,
                     "converged": c.converged if c.energy is not None else None,
                     "status": int(c.status), "error": c.error, "lowest": c.index == run.best}
                    for c in run.conformers],
        embed_seconds=run.embed_seconds, preclean_seconds=run.preclean_seconds,
        model_seconds=run.model_seconds, force_calls=sum(spent))
    if best is not None and len(run.conformers) > 1:
        session.line(f"# lowest: conformer {best.index} of {len(run.conformers)}, "
                     f"{best.energy:.10f} eV")
    return done


def _molecules(args: argparse.Namespace) -> Tuple[List[Tuple[str, Any]], Optional[str]]:
    """("frame", Frame) or ("smiles", (label, SMILES, title)) of every
    molecule to relax, and the error that stopped reading FILE after some."""
    from ..molfiles import is_smiles_file, split_index

    if args.smiles is not None:
        return [("smiles", (args.smiles, args.smiles, ""))], None
    if is_smiles_file(split_index(args.file)[0]):
        from ..smiles_files import read_smiles_file

        with failing(Stage.INPUT, f"cannot read {args.file}: "):
            entries, error = read_smiles_file(args.file)
        if not entries:
            raise Failure(Status.INPUT, f"{args.file}: {error or 'no SMILES in it'}")
        return [("smiles", (e.label, e.smiles, e.title)) for e in entries], error
    frames, error = read_frames(args.file, args.format)
    return [("frame", f) for f in frames], error


def _output(args: argparse.Namespace, parser: argparse.ArgumentParser,
            molecules: List[Tuple[str, Any]], first: Any) -> Tuple[Path, Any]:
    from ..molfiles import EXTXYZ, OutputFormat, default_name, kept_format, openbabel
    from ..molfiles import output_format_of

    if args.output:
        out = Path(args.output)
        try:
            fmt = output_format_of(out)
        except ValueError as e:
            parser.error(f"--output {out}: {e}")
        if not fmt.multiple and len(molecules) > 1:
            parser.error(f"--output {out}: that format holds one molecule, and there are "
                         f"{len(molecules)}: name it .xyz, .sdf or .mol2")
        return out, fmt
    if molecules[0][0] == "smiles":
        fmt = OutputFormat("openbabel", "sdf", "sdf") if openbabel() else EXTXYZ
        if args.smiles is not None:
            return Path(f"{first}_relaxed.{fmt.extension}"), fmt
        return default_name(args.file, "relaxed", fmt.extension), fmt
    fmt = kept_format(args.file, args.format, len(molecules))
    return default_name(args.file, "relaxed", fmt.extension), fmt


def _smiles_name(smiles: str) -> str:
    """A file stem for a SMILES: its InChIKey where Open Babel gives one."""
    from ..smiles import SmilesError, inchikey, parse

    try:
        key = inchikey(parse(smiles))
    except (SmilesError, ImportError) as e:
        raise Failure(Status.INPUT if isinstance(e, SmilesError) else Status.FAILED,
                      str(e)) from None
    return key or "smiles"


class LazyTrajectory:
    """The trajectory file, made at its first frame: a molecule refused at
    its first evaluation leaves no file."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._writer: Any = None

    @property
    def frames(self) -> int:
        return self._writer.frames if self._writer is not None else 0

    def write(self, frame: Any) -> None:
        from ..files import TrajectoryWriter

        if self._writer is None:
            self._writer = TrajectoryWriter(self.path)
        self._writer.write(frame)

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()


def _check_apart(args: argparse.Namespace, parser: argparse.ArgumentParser,
                 out: Optional[Path], traj_path: Optional[Path], plot: Optional[Path]) -> None:
    from ..molfiles import split_index

    inputs = [split_index(args.file)[0]] if args.file is not None else []
    check_apart({"--output": out, "--trajectory": traj_path, "--plot": plot}, inputs, parser)


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    if (args.file is None) == (args.smiles is None):
        parser.error("the following arguments are required: FILE (or --smiles SMILES, not both)")
    options.check_relaxing(args, parser)
    options.check_smiles(args, parser)
    for given in (args.output, args.trajectory, args.plot):
        if given:  # before the checks of its name, which would say less
            check_not_folder(Path(given))
    traj_path = Path(args.trajectory) if args.trajectory else None
    if traj_path is not None:
        from ..molfiles import output_format_of

        try:
            if output_format_of(traj_path).name != "extxyz":
                raise ValueError
        except ValueError:
            parser.error(f"--trajectory {traj_path}: the trajectory is extended XYZ: "
                         "name it .xyz or .extxyz")
    plot = Path(args.plot) if args.plot else None
    if plot is not None:
        check_plot(plot, parser, "--plot")
    if args.output:
        _output(args, parser, [("frame", None)], None)  # a bad name is a usage error first
    for p in (Path(args.output) if args.output else None, traj_path, plot):
        if p is not None:
            check_folder(p)
    _check_apart(args, parser, Path(args.output) if args.output else None, traj_path, plot)

    done: List[Relaxed] = []
    try:
        return _relax_all(args, parser, traj_path, plot, done)
    except Failure as f:
        if args.json:  # a report all the same, for whoever reads standard output
            emit(json.dumps({"status": int(f.status), "error": str(f), **_summary(done),
                             "output": None, "trajectory": None,
                             "molecules": [d.report for d in done]}, indent=1))
        raise


def _relax_all(args: argparse.Namespace, parser: argparse.ArgumentParser,
               traj_path: Optional[Path], plot: Optional[Path], done: List[Relaxed]) -> int:
    molecules, read_error = _molecules(args)
    first = _smiles_name(args.smiles) if args.smiles is not None and not args.output else None
    out, out_fmt = _output(args, parser, molecules, first)
    check_folder(out)
    _check_apart(args, parser, out, traj_path, plot)
    several = len(molecules) > 1

    trajectory = LazyTrajectory(traj_path) if traj_path else None
    try:
        with StopRequest() as stop:
            session = Session(args, trajectory, stop)
            for kind, item in molecules:
                if kind == "smiles":
                    label, smiles, title = item
                    try:
                        result = _relax_smiles(session, smiles, label, several)
                        result.report["title"] = title
                        if title and result.frame is not None:
                            result.frame.title = title
                            result.meta["title"] = title
                    except Failure as f:
                        if not several:
                            raise
                        result = Relaxed(label, status=f.status, error=str(f),
                                         report={"name": label, "status": int(f.status),
                                                 "error": str(f)})
                else:
                    result = _relax_frame(session, item, several)
                    if result.status in (Status.INPUT, Status.FAILED) and not several \
                            and result.frame is None:
                        raise Failure(result.status, result.error)
                done.append(result)
                if result.status not in (Status.OK, Status.NOT_CONVERGED, *STOPPED):
                    say(result.error if result.error.startswith(result.label)
                        else f"{result.label}: {result.error}")
                if result.status in STOPPED:
                    break
    finally:
        if trajectory is not None:
            trajectory.close()
    return _conclude(args, out, out_fmt, plot, traj_path, done, read_error, session)


def _summary(done: List[Relaxed]) -> Dict[str, Any]:
    """The run's figures for --json: one molecule's own; of several, energy
    None, the largest force of them, the steps and force calls summed, and
    converged only when every one converged."""
    reports = [d.report for d in done]
    if len(reports) == 1:
        r = reports[0]
        return {"energy": r.get("energy_eV"), "max_force": r.get("max_force_eV_per_A"),
                "steps": r.get("steps"), "force_calls": r.get("force_calls"),
                "converged": bool(r.get("converged"))}
    forces = [r["max_force_eV_per_A"] for r in reports if r.get("max_force_eV_per_A") is not None]
    return {"energy": None, "max_force": max(forces) if forces else None,
            "steps": sum(r.get("steps") or 0 for r in reports),
            "force_calls": sum(r.get("force_calls") or 0 for r in reports),
            "converged": bool(reports) and all(r.get("converged") for r in reports)}


def _conclude(args: argparse.Namespace, out: Path, out_fmt: Any, plot: Optional[Path],
              traj_path: Optional[Path], done: List[Relaxed], read_error: Optional[str],
              session: Session) -> int:
    from ..molfiles import write_frames

    written = [d for d in done if d.frame is not None]
    stop = next((d.status for d in done if d.status in STOPPED), None)
    stopped = "interrupted" if stop == Status.INTERRUPTED else "terminated"
    if not written:
        if stop is not None:
            say(f"{stopped} before the first step; nothing written")
            return stop
        return max(d.status for d in done) if done else Status.INPUT
    # What was reached is written whether the run converged or not.
    with failing(Stage.OUTPUT, f"cannot write {out}: "):
        write_frames(out, [d.frame for d in written], [d.meta for d in written], out_fmt)
    if plot is not None:
        name = args.smiles if args.smiles is not None else Path(args.file).name
        write_plot(plot, [d.history for d in written], args.fmax, f"{name}: {args.optimizer}",
                   [d.label for d in written] if len(written) > 1 else None)
    where = f"the last geometry is in {out}"
    if traj_path is not None:
        where += f", the trajectory in {traj_path}"
    worst = max((d.status for d in done), default=Status.OK)
    if read_error is not None:
        say(f"{args.file}: {read_error}")
        worst = max(worst, Status.INPUT)
    if session.trajectory_error is not None:  # said as it happened
        worst = max(worst, Status.OUTPUT)
    if args.json:
        emit(json.dumps({"status": int(stop if stop is not None else worst),
                         **_summary(done), "output": str(out),
                         "trajectory": str(traj_path) if traj_path else None,
                         "molecules": [d.report for d in done]}, indent=1))
    if stop is not None:
        step = next(d for d in done if d.status == stop).report.get("steps")
        say(f"{stopped} at step {step}; {where}")
        return stop
    late = [d for d in written if d.status == Status.NOT_CONVERGED]
    if late:
        d = late[0]
        more = f" ({len(late)} of {len(written)} molecules)" if len(written) > 1 else ""
        if d.error:  # TB stopped short of --steps: every step it tried raised the energy
            say(f"not converged{more}: {d.error}; {where}")
        else:
            say(f"not converged in {args.steps} steps{more}: the largest force is "
                f"{d.report['max_force_eV_per_A']:.6g} eV/Angstrom, above --fmax "
                f"{args.fmax:g}; {where}")
        return max(worst, Status.NOT_CONVERGED)
    if all(d.status == Status.OK for d in done) and read_error is None:
        if len(written) == 1:
            r = written[0].report
            session.line(f"converged in {r['steps']} steps ({session.evaluations} force calls): "
                         f"energy {r['energy_eV']:.10f} eV, largest force "
                         f"{r['max_force_eV_per_A']:.6g} eV/Angstrom")
        else:
            session.line(f"converged: {len(written)} molecules ({session.evaluations} force "
                         "calls)")
        session.line(f"relaxed molecule{'s' if len(written) > 1 else ''}: {out}")
    return worst
