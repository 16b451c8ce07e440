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
    for any number, so it is not part of a result's identity).
    """

    optimizer: str = "LBFGS"
    fmax: float = 0.005
    steps: int = 10000
    maxstep: Optional[float] = None
    method: Optional[str] = None
    solver: Optional[str] = None
    lapack_threads: Optional[int] = None
    threads: int = 1

    def identity(self) -> Dict[str, Any]:
        """The options that change a result, with the library's defaults
        filled in (so naming the default is the same as leaving it out).
        Raises ValueError for options the library or the optimizer refuses."""
        from ... import __version__, _core

        if self.optimizer not in OPTIMIZERS:
            raise ValueError(f"optimizer must be one of {', '.join(OPTIMIZERS)}, "
                             f"not {self.optimizer!r}")
        if not self.fmax > 0 or self.steps < 0:
            raise ValueError(f"fmax must be above 0 and steps 0 or more, not {self.fmax:g} "
                             f"and {self.steps}")
        check_optimizer(self.optimizer, self.maxstep)
        c = _core.Calculator(method=self.method, solver=self.solver, threads=1,
                             lapack_threads=self.lapack_threads)
        return {"optimizer": self.optimizer, "fmax": repr(float(self.fmax)),
                "steps": int(self.steps),
                "maxstep": None if self.maxstep is None else repr(float(self.maxstep)),
                "method": c.method, "solver": c.solver, "lapack_threads": c.lapack_threads,
                "tbrelax": __version__}


@dataclass(frozen=True)
class Job:
    """One molecule to relax: name (its key in the table), source (the file
    and frame it came from, for messages), atomic numbers, positions (N x 3,
    Angstrom), and digest (the hash of the input and the options)."""

    name: str
    source: str
    numbers: np.ndarray
    positions: np.ndarray
    digest: str
    geometry: str  # the relaxed molecule's file, relative to the batch's folder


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


def _calculator(options: RelaxOptions, warnings_seen: List[str]) -> Any:
    from ...ase import TBRelax

    class Recording(TBRelax):
        def _warn(self, message: str) -> None:
            if message not in warnings_seen:
                warnings_seen.append(message)

    return Recording(method=options.method, solver=options.solver, threads=options.threads,
                     lapack_threads=options.lapack_threads)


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


def relax_job(job: Job, options: RelaxOptions) -> Outcome:
    """Relaxes the job's molecule on this process; never raises for a
    molecule the model refuses or a relaxation that fails: those are the
    outcome's status and error."""
    start = time.perf_counter()
    seen: List[str] = []
    out = Outcome(name=job.name, status=Status.FAILED, warnings=seen)
    calc = None
    try:
        _refuse_beyond_worker_memory(job, options)
        atoms = Atoms(numbers=job.numbers, positions=job.positions)
        calc = _calculator(options, seen)
        atoms.calc = calc
        relaxation = Relaxation(atoms, options.optimizer, options.fmax, options.steps,
                                options.maxstep)
        relaxation.start()
        converged = relaxation.run()
        out.energy = float(atoms.get_potential_energy())
        out.forces = np.array(atoms.get_forces())
        out.positions = np.array(atoms.positions)
        out.fmax = largest_force(out.forces)
        out.steps = relaxation.nsteps
        out.converged = converged
        out.status = Status.OK if converged else Status.NOT_CONVERGED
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
        out.evaluations = calc.evaluations if calc is not None else 0
