"""The relaxation loop that the relax command and a batch's task both run:
an optimizer (the library's own, TB, or one of ASE's) on atoms whose
calculator is a ``tbrelax.ase.TBRelax``, stopped after a number of steps,
with its errors as Failures that carry their statuses (a refusal at the
input geometry is bad input; one on the way, or results that are not
finite, a failed calculation)."""

from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np
from ase import Atoms

from ..ase import TBRelaxInputError, TBRelaxNotFinite
from ..optimize import DEFAULT_OPTIMIZER, make_optimizer
from .status import Failure, Stage, Status, failing


def largest_force(forces: np.ndarray) -> float:
    """eV/Angstrom: the longest force vector of any atom, NaN if any is NaN."""
    if len(forces) == 0:
        return 0.0
    return float(np.sqrt((forces**2).sum(axis=1).max()))


def not_finite(step: int) -> Failure:
    return Failure(Status.FAILED, f"the energy or the forces are not finite at step {step}")


class Relaxation:
    """An optimizer (TB, LBFGS, BFGS, FIRE or SD; maxstep in Angstrom, None
    for its own) that runs until every atom's force is below fmax
    (eV/Angstrom) or `steps` steps are done (1 or more).

    start() makes the optimizer (ASE's evaluate the input geometry first,
    whose refusal is bad input; TB evaluates it as its first force call);
    attach() adds a function called after every step (step 0 included);
    run() says whether the forces fell below fmax.
    """

    def __init__(self, atoms: Atoms, optimizer: str = DEFAULT_OPTIMIZER, fmax: float = 0.005,
                 steps: int = 10000, maxstep: Optional[float] = None) -> None:
        self.atoms = atoms
        self.name = optimizer
        self.fmax = fmax
        self.steps = steps
        self.maxstep = maxstep
        self.optimizer: Any = None
        self.where = ""
        #: The charge and unpaired electrons of the relaxation (tbrelax.ase.ElectronicState),
        #: once started.
        self.electrons: Any = None

    def start(self, where: str = "") -> None:
        """Makes the optimizer; for ASE's, evaluates the input geometry. A
        molecule the model refuses is a Failure of status INPUT, its message
        prefixed by `where` (the file)."""
        self.where = where
        if self.name == "TB":  # what its first force call will use: refused now if it must be
            with failing(Stage.INPUT, where):
                self.electrons = self.atoms.calc._electrons(self.atoms)
        else:
            with failing(Stage.INPUT, where):
                try:
                    self.atoms.get_potential_energy(), self.atoms.get_forces()
                except TBRelaxNotFinite:
                    raise not_finite(0) from None
            self.electrons = self.atoms.calc.electrons
        # ASE's optimizers ask for the energy as they start: made after the
        # first evaluation, they take it from there.
        with failing(Stage.OPTIONS, f"{self.name}: "):
            self.optimizer = make_optimizer(self.name, self.atoms, self.maxstep)
        if self.name != "TB":
            self.optimizer.max_steps = self.steps  # run(steps=0) would mean "no limit"

    def attach(self, observer: Callable[[], None]) -> None:
        self.optimizer.attach(observer)

    @property
    def nsteps(self) -> int:
        """The steps taken so far."""
        return int(self.optimizer.nsteps)

    @property
    def stopped_early(self) -> str:
        """Why TB stopped short of convergence other than at the step limit
        (no progress: every step raised the energy), else ""."""
        reason = getattr(self.optimizer, "reason", None)
        return self.optimizer.message if reason not in (None, "converged", "step_limit") else ""

    def run(self) -> bool:
        """Runs the optimizer; True when it converged. Errors of the model on
        the way (atoms that meet, memory) are Failures of status FAILED, and
        TB's refusal of the input geometry one of status INPUT; what an
        observer raises passes through."""
        if self.optimizer is None:
            self.start()
        own = self.name == "TB"
        # TB's messages of a later step name the step already.
        with failing(Stage.CALCULATION, "" if own else lambda: f"step {self.nsteps}: "):
            try:
                if own:
                    return bool(self.optimizer.run(fmax=self.fmax, steps=self.steps))
                return bool(self.optimizer.run(fmax=self.fmax))
            except TBRelaxInputError as e:
                if own:  # only ever of the input geometry, which TB evaluates
                    raise Failure(Status.INPUT, f"{self.where}{e}") from None
                raise
            except TBRelaxNotFinite:
                raise not_finite(self.nsteps) from None
