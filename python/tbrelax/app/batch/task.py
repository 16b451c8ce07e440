"""What a worker of a batch does with one molecule: relax it and return the
outcome as plain data. Nothing here writes a file: the client that gathers
the outcomes writes them, so two workers never write one file."""

from __future__ import annotations

import os
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import ase.optimize  # noqa: F401  (imported with the task, not timed as part of the first one)
import numpy as np
from ase import Atoms

from ...optimize import OPTIMIZERS, check_optimizer
from ..relaxation import Relaxation, largest_force
from ..status import Failure, Stage, Status, detail, status_of


@dataclass(frozen=True)
class RelaxOptions:
    """The relaxation of every molecule of a batch.

    optimizer: LBFGS, BFGS, FIRE or SD; fmax: eV/Angstrom; steps: at most this
    many (0: none, the input is evaluated only); maxstep: Angstrom, None for the
    optimizer's own; method, solver, lapack_threads: the calculator's (None:
    the library's default); threads: threads of one evaluation (the same bits
    for any number, so it is not part of a result's identity); charge and
    unpaired: every molecule's (None: each file's or SMILES' own); conformers
    and seed: of each SMILES (tbrelax.app.smiles).
    """

    optimizer: str = "LBFGS"
    fmax: float = 0.005
    steps: int = 10000
    maxstep: Optional[float] = None
    method: Optional[str] = None
    solver: Optional[str] = None
    lapack_threads: Optional[int] = None
    threads: int = 1
    charge: Optional[int] = None
    unpaired: Optional[int] = None
    conformers: int = 1
    seed: int = 61453  # tbrelax.app.smiles.SEED

    def identity(self) -> Dict[str, Any]:
        """The options that change a result, with the library's defaults
        filled in (so naming the default is the same as leaving it out).
        Raises ValueError for options the library or the optimizer refuses."""
        from ... import __version__, _core

        if self.optimizer not in OPTIMIZERS:
            raise ValueError(f"optimizer must be one of {', '.join(OPTIMIZERS)}, "
                             f"not {self.optimizer!r}")
        if not 0 < self.fmax < float("inf") or self.steps < 0:
            raise ValueError(f"fmax must be above 0 and steps 0 or more, not {self.fmax:g} "
                             f"and {self.steps}")
        check_optimizer(self.optimizer, self.maxstep)
        from ..smiles import MAX_CONFORMERS

        if not 1 <= self.conformers <= MAX_CONFORMERS:
            raise ValueError(f"conformers must be 1 to {MAX_CONFORMERS}, not {self.conformers}")
        c = _core.Calculator(method=self.method, solver=self.solver, threads=1,
                             lapack_threads=self.lapack_threads, charge=self.charge or 0,
                             unpaired=self.unpaired)
        return {"optimizer": self.optimizer, "fmax": repr(float(self.fmax)),
                "steps": int(self.steps),
                "maxstep": None if self.maxstep is None else repr(float(self.maxstep)),
                "method": c.method, "solver": c.solver, "lapack_threads": c.lapack_threads,
                "tbrelax": __version__}


@dataclass(frozen=True)
class Job:
    """One molecule to relax: name (its key in the table), source (the file
    and frame it came from, for messages), atomic numbers, positions (N x 3,
    Angstrom), and digest (the hash of the input and the options); its
    charge and unpaired electrons (None: the SMILES' own, or the fewest);
    or a SMILES to build instead of numbers and positions; the name the
    file gives it; and what the file says of its bonds (k x 3: i, j, order),
    formal charges and radicals, for an output that keeps them."""

    name: str
    source: str
    numbers: np.ndarray
    positions: np.ndarray
    digest: str
    geometry: str  # the relaxed molecule's file, relative to the batch's folder
    charge: Optional[int] = 0
    unpaired: Optional[int] = None
    smiles: Optional[str] = None
    title: str = ""
    bonds: Optional[np.ndarray] = None
    formal_charges: Optional[np.ndarray] = None
    radicals: Optional[np.ndarray] = None


@dataclass
class Outcome:
    """What a worker returns for a job. status: OK (converged), NOT_CONVERGED,
    INPUT (the model refuses the molecule) or FAILED; energy in eV, fmax in eV/Angstrom (the longest force
    on an atom), seconds: the wall time of the relaxation in the worker.
    positions and forces (Angstrom, eV/Angstrom) when a geometry was reached."""

    name: str
    status: Status
    error: str = ""
    energy: Optional[float] = None
    fmax: Optional[float] = None
    steps: Optional[int] = None
    converged: bool = False
    positions: Optional[np.ndarray] = None
    forces: Optional[np.ndarray] = None
    seconds: float = 0.0
    evaluations: int = 0
    warnings: List[str] = field(default_factory=list)
    gap: Optional[float] = None  # eV, the homo-lumo gap of the last geometry
    dipole: Optional[float] = None  # e Angstrom, the length of its dipole
    charge: Optional[int] = None
    unpaired: Optional[int] = None
    # A SMILES' job: the atoms built, what it says and what the relaxation made of it.
    numbers: Optional[np.ndarray] = None
    bonds: Optional[np.ndarray] = None
    formal_charges: Optional[np.ndarray] = None
    radicals: Optional[np.ndarray] = None
    smiles: str = ""
    inchikey: str = ""
    relaxed_smiles: str = ""
    connectivity_changed: Optional[bool] = None
    conformers: List[Dict[str, Any]] = field(default_factory=list)
    embed_seconds: Optional[float] = None
    preclean_seconds: Optional[float] = None


def _calculator(job: Job, warnings_seen: List[str], options: RelaxOptions) -> Any:
    from ...ase import TBRelax

    class Recording(TBRelax):
        def _warn(self, message: str) -> None:
            if message not in warnings_seen:
                warnings_seen.append(message)

    return Recording(method=options.method, solver=options.solver, threads=options.threads,
                     lapack_threads=options.lapack_threads, charge=job.charge,
                     unpaired=job.unpaired)


def _worker_room() -> Optional[Tuple[float, str]]:
    """Bytes this Dask worker may still grow before its nanny restarts it
    (memory_limit times distributed.worker.memory.terminate, less what it
    holds now), and the words for that limit; None outside a worker, or
    where the worker has no limit."""
    try:
        import dask
        from distributed import get_worker

        worker = get_worker()
        limit = worker.memory_manager.memory_limit
        fraction = dask.config.get("distributed.worker.memory.terminate")
    except (ImportError, ValueError, AttributeError):
        return None
    if not limit or fraction is False:
        return None
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    most = float(limit) * float(fraction)
    return most - resident, (f"this worker holds {resident} bytes and its nanny restarts it "
                             f"at {most:.0f} (Dask's memory limit {limit} times {fraction})")


def _refuse_beyond_worker_memory(job: Job, options: RelaxOptions) -> None:
    """A molecule whose work arrays would take its worker past Dask's memory
    limit fails here, as the library refuses one beyond the process's own
    limits: else the nanny kills the worker, the task runs again on the next,
    and the row comes only after every retry has died the same way."""
    from ... import Calculator

    room = _worker_room()
    if room is None:
        return
    try:
        need = Calculator(method=options.method, solver=options.solver).memory_needed(job.numbers)
    except ValueError:  # an element the model refuses: the relaxation says so, as bad input
        return
    if options.optimizer == "BFGS":  # its Hessian, 3N x 3N
        need += 8 * (3 * len(job.numbers)) ** 2
    if need > room[0]:
        raise MemoryError(f"out of memory: the relaxation of {len(job.numbers)} atoms needs "
                          f"{need} bytes of work arrays; {room[1]}")



def _relax_atoms(job: Job, atoms: Atoms, options: RelaxOptions, seen: List[str],
                 calls: List[int]) -> Tuple[bool, int, Any]:
    """Relaxes atoms in place; (converged, steps, the calculator's electrons)."""
    calc = _calculator(job, seen, options)
    atoms.calc = calc
    try:
        relaxation = Relaxation(atoms, options.optimizer, options.fmax, options.steps,
                                options.maxstep)
        relaxation.start()
        converged = relaxation.run()
        return converged, relaxation.nsteps, calc.electrons
    finally:
        calls.append(calc.evaluations)


def _relax_smiles(job: Job, options: RelaxOptions, out: Outcome, seen: List[str],
                  calls: List[int]) -> None:
    from ..conformers import Conformer, relax_conformers
    from ..smiles import SmilesError

    electrons: Dict[int, Any] = {}

    def relax_one(atoms: Atoms, c: Conformer) -> None:
        try:
            c.converged, c.steps, electrons[c.index] = _relax_atoms(job, atoms, options, seen,
                                                                    calls)
            c.status = Status.OK if c.converged else Status.NOT_CONVERGED
        except Failure as f:
            c.status, c.error = f.status, str(f)
            return
        c.energy = float(atoms.get_potential_energy())
        c.forces = np.array(atoms.get_forces())
        c.fmax = largest_force(c.forces)
        c.positions = np.array(atoms.positions)

    try:
        run = relax_conformers(job.smiles or "", options.conformers, options.seed, relax_one)
    except SmilesError as e:
        out.status, out.error = Status.INPUT, str(e)
        return
    except ImportError as e:
        out.status, out.error = Status.FAILED, str(e)
        return
    out.numbers, out.bonds = run.numbers, run.bonds
    out.formal_charges, out.radicals = run.formal_charges, run.radicals
    out.smiles, out.inchikey = run.smiles, run.inchikey
    out.relaxed_smiles, out.connectivity_changed = run.relaxed_smiles, run.connectivity_changed
    out.embed_seconds, out.preclean_seconds = run.embed_seconds, run.preclean_seconds
    out.charge = run.charge if job.charge is None else job.charge
    out.unpaired = job.unpaired if job.unpaired is not None else (run.unpaired or None)
    out.conformers = [{"conformer": c.index, "force_field": run.force_field,
                       "force_field_energy_kcal_per_mol": c.force_field_energy,
                       "energy_eV": c.energy, "max_force_eV_per_A": c.fmax, "steps": c.steps,
                       "converged": c.converged if c.energy is not None else None,
                       "status": int(c.status), "error": c.error,
                       "lowest": c.index == run.best} for c in run.conformers]
    best = run.lowest
    if best is None:
        first = run.conformers[0] if run.conformers else None
        out.status = first.status if first is not None else Status.FAILED
        out.error = first.error if first is not None else "no conformer"
        return
    e = electrons.get(best.index)
    if e is not None:
        out.charge, out.unpaired = e.charge, e.unpaired
    out.energy, out.forces, out.positions = best.energy, best.forces, best.positions
    out.fmax, out.steps, out.converged = best.fmax, best.steps, best.converged
    out.status = Status.OK if best.converged else Status.NOT_CONVERGED


def _gap_and_dipole(out: Outcome, numbers: Any, options: RelaxOptions, seen: List[str]) -> None:
    """The homo-lumo gap and the dipole's length of the outcome's geometry:
    one more evaluation, whose failure costs only those two columns."""
    from ... import Calculator

    try:
        calc = Calculator(method=options.method, solver=options.solver, threads=options.threads,
                          lapack_threads=options.lapack_threads, charge=out.charge or 0,
                          unpaired=out.unpaired)
        r = calc.evaluate(numbers, out.positions, properties=True)
        out.gap = float(r.homo_lumo_gap)
        out.dipole = float(np.linalg.norm(r.dipole))
    except Exception as e:
        seen.append(f"no gap or dipole: {detail(e)}")


def relax_job(job: Job, options: RelaxOptions) -> Outcome:
    """Relaxes the job's molecule on this process (each conformer of a
    SMILES, the lowest kept); never raises for a molecule the model refuses
    or a relaxation that fails: those are the outcome's status and error."""
    start = time.perf_counter()
    seen: List[str] = []
    calls: List[int] = []
    out = Outcome(name=job.name, status=Status.FAILED, warnings=seen, charge=job.charge,
                  unpaired=job.unpaired)
    try:
        if job.smiles is None:
            _refuse_beyond_worker_memory(job, options)
        if job.smiles is not None:
            _relax_smiles(job, options, out, seen, calls)
            if out.positions is not None and out.numbers is not None:
                _gap_and_dipole(out, out.numbers, options, seen)
            return out
        atoms = Atoms(numbers=job.numbers, positions=job.positions)
        converged, steps, electrons = _relax_atoms(job, atoms, options, seen, calls)
        out.energy = float(atoms.get_potential_energy())
        out.forces = np.array(atoms.get_forces())
        out.positions = np.array(atoms.positions)
        out.fmax = largest_force(out.forces)
        out.steps = steps
        out.converged = converged
        out.status = Status.OK if converged else Status.NOT_CONVERGED
        _gap_and_dipole(out, atoms.numbers, options, seen)
        return out
    except Failure as f:
        out.status, out.error = f.status, str(f)
        return out
    except Exception as e:
        status = status_of(e, Stage.CALCULATION)
        if status is not None:  # the calculator's own failures (memory)
            out.status, out.error = status, detail(e)
            return out
        # A fault of this program: the batch goes on, the row says it.
        last = traceback.extract_tb(e.__traceback__)[-1]
        out.error = (f"internal error: {type(e).__name__}: {e} "
                     f"({last.filename.rsplit('/', 1)[-1]}:{last.lineno})")
        return out
    finally:
        out.seconds = time.perf_counter() - start
        out.evaluations = sum(calls)
