"""The relaxation loop that the relax command and a batch's task both run:
an ASE optimizer on atoms whose calculator is a ``tbrelax.ase.TBRelax``,
stopped after a number of steps, with its errors as Failures that carry
their statuses (a refusal at the input geometry is bad input; one on the
way, or results that are not finite, a failed calculation)."""

from __future__ import annotations

from typing import Any, Callable, Optional, Tuple

import numpy as np
from ase import Atoms

from ..ase import TBRelaxNotFinite
from ..optimize import make_optimizer
from .status import Failure, Stage, Status, failing


def largest_force(forces: np.ndarray) -> float:
    """eV/Angstrom: the longest force vector of any atom, NaN if any is NaN."""
    if len(forces) == 0:
        return 0.0
    return float(np.sqrt((forces**2).sum(axis=1).max()))


def not_finite(step: int) -> Failure:
    return Failure(Status.FAILED, f"the energy or the forces are not finite at step {step}")


class Relaxation:
    """An optimizer (LBFGS, BFGS, FIRE or SD; maxstep in Angstrom, None for
    its own) that runs until every atom's force is below fmax (eV/Angstrom)
    or `steps` steps are done (0: the input is evaluated only).

    start() evaluates the input geometry and makes the optimizer; attach()
    adds a function called after every step (step 0 included); run() says
    whether the forces fell below fmax.
    """

    def __init__(self, atoms: Atoms, optimizer: str = "LBFGS", fmax: float = 0.005,
                 steps: int = 10000, maxstep: Optional[float] = None) -> None:
        self.atoms = atoms
        self.name = optimizer
        self.fmax = fmax
        self.steps = steps
        self.maxstep = maxstep
        self.optimizer: Any = None

    def start(self, where: str = "") -> Tuple[float, np.ndarray]:
        """Energy (eV) and forces (eV/Angstrom) at the input geometry. A
        molecule the model refuses is a Failure of status INPUT, its message
        prefixed by `where` (the file)."""
        with failing(Stage.INPUT, where):
            try:
                energy, forces = self.atoms.get_potential_energy(), self.atoms.get_forces()
            except TBRelaxNotFinite:
                raise not_finite(0) from None
        # ASE's optimizers ask for the energy as they start: made after the
        # first evaluation, they take it from there.
        with failing(Stage.OPTIONS, f"{self.name}: "):
            self.optimizer = make_optimizer(self.name, self.atoms, self.maxstep)
        self.optimizer.max_steps = self.steps  # set here: run(steps=0) would mean "no limit"
        return energy, forces

    def attach(self, observer: Callable[[], None]) -> None:
        self.optimizer.attach(observer)

    @property
    def nsteps(self) -> int:
        """The steps taken so far."""
        return int(self.optimizer.nsteps)

    def run(self) -> bool:
        """Runs the optimizer; True when it converged. Errors of the model on
        the way (atoms that meet, memory) are Failures of status FAILED; what
        an observer raises passes through."""
        if self.optimizer is None:
            self.start()
        with failing(Stage.CALCULATION, lambda: f"step {self.nsteps}: "):
            try:
                return bool(self.optimizer.run(fmax=self.fmax))
            except TBRelaxNotFinite:
                raise not_finite(self.nsteps) from None
