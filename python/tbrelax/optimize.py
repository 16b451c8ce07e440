"""Optimizers for ASE atoms: ``TBOptimizer``, the library's own (its steps run
in C++, see ``tbrelax.relax``), used as ASE's optimizers are; and, by the
names the command line gives, ASE's LBFGS, BFGS and FIRE and tbrelax's
steepest descent (``SteepestDescent``).

>>> from ase.build import molecule
>>> from tbrelax.ase import TBRelax
>>> from tbrelax.optimize import TBOptimizer
>>> atoms = molecule("CH3CH2OH"); atoms.calc = TBRelax()
>>> TBOptimizer(atoms, trajectory="ethanol.traj").run(fmax=0.005)   # eV/Angstrom
True

Nothing here imports ASE's optimizers (and SciPy with them) until one of them
is asked for: the command line starts faster without them.
"""

from __future__ import annotations

import math
import sys
import time
from typing import IO, TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
from ase import Atoms
from ase.utils import IOContext

from . import _core
from .ase import (
    TBRelax,
    TBRelaxCalculationFailed,
    TBRelaxInputError,
    TBRelaxMemoryError,
    TBRelaxNotFinite,
    refuse_periodic,
)

if TYPE_CHECKING:
    from .steepest import SteepestDescent

#: The optimizers by name: the library's own (TB, TBOptimizer), ASE's LBFGS,
#: BFGS and FIRE, and SD (SteepestDescent).
OPTIMIZERS: Tuple[str, ...] = ("TB", "LBFGS", "BFGS", "FIRE", "SD")
#: The command line's and the batch's default.
DEFAULT_OPTIMIZER = "TB"

#: ASE's largest number of steps when run() is given none.
DEFAULT_MAX_STEPS = 100_000_000


def _finite_at_least(value: float, least: float, name: str, unit: str, strict: bool) -> float:
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number of {unit}, not {value!r}") from None
    if not (math.isfinite(v) and (v > least if strict else v >= least)):
        bound = f"above {least:g}" if strict else f"{least:g} or more"
        raise ValueError(f"{name} must be a finite number of {unit}, {bound}, not {v:g}")
    return v


class _Trajectory:
    """An ASE trajectory file made at its first frame: options refused, or a
    molecule refused at its first evaluation, leave no file behind."""

    def __init__(self, path: str, mode: str, atoms: Atoms) -> None:
        self.path, self.mode, self.atoms = path, mode, atoms
        self.description: Optional[Dict[str, Any]] = None
        self._file: Any = None

    def set_description(self, description: Dict[str, Any]) -> None:
        self.description = description

    def write(self) -> None:
        if self._file is None:
            from ase.io.trajectory import Trajectory

            self._file = Trajectory(self.path, mode=self.mode, atoms=self.atoms)
            if self.description is not None:
                self._file.set_description(self.description)
        self._file.write()

    def close(self) -> None:
        if self._file is not None:
            self._file.close()

    def __enter__(self) -> "_Trajectory":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class TBOptimizer(IOContext):
    """The library's optimizer on atoms whose calculator is a
    ``tbrelax.ase.TBRelax``, with the interface of ASE's optimizers:
    ``run(fmax, steps)`` returns True when converged, ``attach`` adds
    observers called after each step (step 0, the start, included),
    ``nsteps`` counts the steps, a trajectory and a log file are written as
    ASE's optimizers write them.

    Its steps are quasi-Newton steps over a model Hessian of the bonds,
    angles and torsions, under a trust radius, computed in C++ (see
    ``tbrelax.relax`` and docs/optimizer.md); a step that raises the energy
    is undone, and undone steps are neither steps, log lines nor trajectory
    frames. It uses the calculator's own options, charge and unpaired
    electrons, and leaves the atoms at the final geometry with the results
    the calculator returns without evaluating again.

    atoms: an ``ase.Atoms`` with ``atoms.calc`` a TBRelax; ASE's FixAtoms
    constraint is honoured (the fixed atoms keep their positions to the
    bit), any other constraint refused. logfile: a file name, a file, '-'
    for standard output (ASE's default) or None. trajectory: a file name
    (an ASE .traj file, made at the first step) or an object with ``write()``.
    maxstep: Angstrom, the farthest an atom may move in one step (the trust
    radius grows up to it; default 1). trust_radius: Angstrom, the farthest
    in the first step (default 0.3, at most maxstep). energy_change (eV) and
    max_step_length (Angstrom): when above 0, the last step must also have
    changed the energy less and moved no atom farther (ASE's optimizers
    have only the force test).
    """

    def __init__(
        self,
        atoms: Atoms,
        logfile: Union[IO, str, None] = "-",
        trajectory: Any = None,
        maxstep: Optional[float] = None,
        trust_radius: Optional[float] = None,
        energy_change: float = 0.0,
        max_step_length: float = 0.0,
        append_trajectory: bool = False,
    ) -> None:
        if not isinstance(atoms, Atoms):
            raise TypeError(f"TBOptimizer relaxes an ase.Atoms, not a {type(atoms).__name__} "
                            "(ASE's filters need an ASE optimizer)")
        defaults = _core.RELAX_DEFAULTS
        self.maxstep = _finite_at_least(defaults["max_trust_radius"] if maxstep is None
                                        else maxstep, 0.0, "maxstep", "Angstrom", True)
        first = min(defaults["trust_radius"], self.maxstep) if trust_radius is None \
            else trust_radius
        self.trust_radius = _finite_at_least(first, 0.0, "trust_radius", "Angstrom", True)
        if self.trust_radius > self.maxstep:
            raise ValueError(f"trust_radius ({self.trust_radius:g} Angstrom) must be at most "
                             f"maxstep ({self.maxstep:g} Angstrom)")
        self.energy_change = _finite_at_least(energy_change, 0.0, "energy_change", "eV", False)
        self.max_step_length = _finite_at_least(max_step_length, 0.0, "max_step_length",
                                                "Angstrom", False)
        self.atoms = atoms
        self.logfile = self._open_log(logfile)
        self.observers: List[Tuple[Callable[..., Any], int, tuple, dict]] = []
        self.nsteps = 0
        self.max_steps = DEFAULT_MAX_STEPS
        self.fmax: Optional[float] = None
        #: The RelaxResult of the last run (None before one), its reason and message.
        self.result: Optional[_core.RelaxResult] = None
        if trajectory is not None:
            if isinstance(trajectory, str):
                trajectory = self.closelater(_Trajectory(
                    trajectory, "a" if append_trajectory else "w", atoms))
            self.attach(trajectory)

    def _open_log(self, logfile: Union[IO, str, None]) -> Optional[IO]:
        if logfile is None or hasattr(logfile, "write"):
            return logfile  # type: ignore[return-value]
        if logfile == "-":
            return sys.stdout
        return self.closelater(open(logfile, "a"))

    # ASE's observer interface.
    def attach(self, function: Any, interval: int = 1, *args: Any, **kwargs: Any) -> None:
        """Calls function(*args, **kwargs) after every interval-th step (an
        interval <= 0: only after step -interval); an object with ``write``
        (a trajectory) has it called."""
        if hasattr(function, "set_description"):
            function.set_description({**self.todict(), "interval": interval})
        if not callable(function):
            function = function.write
        self.observers.append((function, interval, args, kwargs))

    def insert_observer(self, function: Any, position: int = 0, interval: int = 1,
                        *args: Any, **kwargs: Any) -> None:
        if not callable(function):
            function = function.write
        self.observers.insert(position, (function, interval, args, kwargs))

    def call_observers(self) -> None:
        for function, interval, args, kwargs in self.observers:
            due = self.nsteps % interval == 0 if interval > 0 else self.nsteps == -interval
            if due:
                function(*args, **kwargs)

    def get_number_of_steps(self) -> int:
        return self.nsteps

    def todict(self) -> Dict[str, Any]:
        return {"type": "optimization", "optimizer": type(self).__name__,
                "maxstep": self.maxstep, "trust_radius": self.trust_radius}

    def converged(self, forces: Optional[np.ndarray] = None) -> bool:
        """Whether the largest force on an atom (FixAtoms' zeroed) is below fmax."""
        if forces is None:
            forces = self.atoms.get_forces()
        return self.fmax is not None and bool((forces**2).sum(axis=1).max(initial=0.0)
                                              < self.fmax**2)

    def log(self, energy: float, fmax: float) -> None:
        """One line of the log, as ASE's optimizers write it."""
        if self.logfile is None:
            return
        name = type(self).__name__
        if self.nsteps == 0:
            self.logfile.write(f"{' ' * len(name)}  {'Step':>4} {'Time':>8} {'Energy':>15} "
                               f"{'fmax':>12}\n")
        t = time.localtime()
        self.logfile.write(f"{name}:  {self.nsteps:3d} {t[3]:02d}:{t[4]:02d}:{t[5]:02d} "
                           f"{energy:15.6f} {fmax:12.4f}\n")
        self.logfile.flush()

    def step(self, *args: Any) -> None:
        raise NotImplementedError("TBOptimizer's steps run inside the library: call run(), "
                                  "and attach() what should happen after each step")

    irun = step

    def _calculator(self) -> TBRelax:
        calc = self.atoms.calc
        if not isinstance(calc, TBRelax):
            what = "no calculator" if calc is None else f"a {type(calc).__name__}"
            raise TypeError(f"TBOptimizer relaxes on tbrelax's model: atoms.calc must be a "
                            f"tbrelax.ase.TBRelax, and it is {what} (other calculators need an "
                            "ASE optimizer)")
        return calc

    def _fixed(self) -> List[int]:
        fixed: List[int] = []
        if not self.atoms.constraints:
            return fixed
        from ase.constraints import FixAtoms

        for c in self.atoms.constraints:
            if not isinstance(c, FixAtoms):
                raise TBRelaxInputError(
                    f"TBOptimizer honours ASE's FixAtoms only, not {type(c).__name__}: relax "
                    "with an ASE optimizer (LBFGS, FIRE) to keep that constraint")
            fixed.extend(int(i) for i in c.get_indices())
        return fixed

    def run(self, fmax: float = 0.05, steps: Optional[int] = None) -> bool:
        """Relaxes until the largest force on a moving atom is below fmax
        (eV/Angstrom; ASE's default 0.05) and the tests of energy_change and
        max_step_length hold, or `steps` more steps are done (None: ASE's
        100000000). Returns whether it converged.

        Raises ValueError for an fmax that is not above 0 or steps below 1,
        TypeError without a TBRelax calculator, and the calculator's errors
        (tbrelax.ase.TBRelaxInputError, ...) for a molecule it refuses; a
        failure at a later step raises TBRelaxCalculationFailed with the
        atoms at the last geometry accepted. An exception of an observer
        stops the run and propagates, the atoms at the step it was called at.
        """
        fmax = _finite_at_least(fmax, 0.0, "fmax", "eV/Angstrom", True)
        if steps is None:
            steps = DEFAULT_MAX_STEPS
        elif isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 1:
            raise ValueError(f"steps must be a whole number, 1 or more, not {steps!r}")
        calc = self._calculator()
        refuse_periodic(self.atoms)
        fixed = self._fixed()
        electrons = calc._electrons(self.atoms)
        self.fmax = fmax
        self.max_steps = int(steps)
        first = self.nsteps
        calls = [0]
        raised: List[BaseException] = []

        def each(s: _core.RelaxStep) -> bool:
            calls[0] = s.force_calls
            if not s.accepted or (s.step == 0 and first > 0):  # the start was the last run's end
                return False
            try:
                self.nsteps = first + s.step
                calc._adopt(self.atoms, s.positions, s.energy, s.forces, electrons)
                self.log(s.energy, s.max_force)
                self.call_observers()
            except BaseException as e:
                raised.append(e)
                raise
            return False

        watched = bool(self.observers) or self.logfile is not None
        try:
            # Symbols, as the calculator gives them: its refusals name the element so.
            r = _core.relax(self.atoms.get_chemical_symbols(), self.atoms.positions,
                            calculator=calc._engine,
                            fmax=fmax, max_steps=int(steps), energy_change=self.energy_change,
                            max_step_length=self.max_step_length,
                            trust_radius=self.trust_radius, max_trust_radius=self.maxstep,
                            fixed=fixed, callback=each if watched else None,
                            charge=electrons.charge, unpaired=electrons.unpaired)
        except BaseException as e:
            calc.evaluations += calls[0]
            if raised and e is raised[0]:
                raise
            if isinstance(e, ValueError):
                raise TBRelaxInputError(str(e)) from None
            if isinstance(e, MemoryError):
                raise TBRelaxMemoryError(str(e)) from None
            if isinstance(e, _core.NotFiniteError):
                raise TBRelaxNotFinite(str(e)) from None
            if isinstance(e, RuntimeError):
                raise TBRelaxCalculationFailed(str(e)) from None
            raise
        calc.evaluations += r.force_calls
        self.result = r
        self.nsteps = first + r.steps
        calc._adopt(self.atoms, r.positions, r.energy, r.forces, electrons)
        for message in r.warnings:
            calc._warn(message)
        if r.reason == "evaluation_failed":
            raise TBRelaxCalculationFailed(r.message)
        return bool(r.converged)

    @property
    def reason(self) -> Optional[str]:
        """Why the last run stopped: "converged", "step_limit", "no_progress", ..."""
        return None if self.result is None else self.result.reason

    @property
    def message(self) -> str:
        """Why the last run stopped, in words with the figures."""
        return "" if self.result is None else self.result.message


def make_optimizer(name: str, atoms: Atoms, maxstep: Optional[float] = None,
                   **kwargs: Any) -> Any:
    """The optimizer of that name on the atoms, silent unless ``logfile`` is
    given. maxstep: Angstrom, the largest move of an atom in one step (None:
    the optimizer's own: 1 for TB, 0.2 for the others). Raises ValueError
    for another name or a maxstep that is not a finite number above 0 (or
    that the optimizer refuses as too large)."""
    if name not in OPTIMIZERS:
        raise ValueError(f"optimizer must be one of {', '.join(OPTIMIZERS)}, not {name!r}")
    kwargs.setdefault("logfile", None)
    if maxstep is not None:
        # A negative one would move the atoms up the gradient; an infinite one has no cap.
        if not (maxstep > 0 and math.isfinite(maxstep)):
            raise ValueError(f"maxstep must be a finite number above 0 Angstrom, not {maxstep:g}")
        kwargs["maxstep"] = maxstep
    if name == "TB":
        return TBOptimizer(atoms, **kwargs)
    if name == "SD":
        from .steepest import SteepestDescent

        return SteepestDescent(atoms, **kwargs)
    import ase.optimize

    return getattr(ase.optimize, name)(atoms, **kwargs)


def check_optimizer(name: str, maxstep: Optional[float] = None) -> None:
    """Raises the ValueError make_optimizer would, before there are atoms
    (and without the warnings it gives, which the real one gives again)."""
    import warnings

    if name == "TB" or name not in OPTIMIZERS:
        make_optimizer(name, Atoms("H"), maxstep)  # TBOptimizer evaluates nothing when made
        return
    from ase.calculators.singlepoint import SinglePointCalculator

    atom = Atoms("H")  # ASE's optimizers ask for the energy as they start
    atom.calc = SinglePointCalculator(atom, energy=0.0, free_energy=0.0, forces=np.zeros((1, 3)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        make_optimizer(name, atom, maxstep)


def __getattr__(name: str) -> Any:
    # SteepestDescent subclasses ASE's Optimizer: imported when first asked for.
    if name == "SteepestDescent":
        from .steepest import SteepestDescent

        return SteepestDescent
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["DEFAULT_OPTIMIZER", "OPTIMIZERS", "SteepestDescent", "TBOptimizer", "check_optimizer",
           "make_optimizer"]
