"""Optimizers for ASE: the tbrelax program's steepest descent (a fixed step,
with a cap), and ASE's optimizers by the names the command line gives."""

from __future__ import annotations

from typing import IO, Any, Optional, Tuple, Union

import numpy as np
from ase import Atoms
from ase.optimize.optimize import Optimizer


class SteepestDescent(Optimizer):
    """Moves every atom by ``step`` times its force: r += step * F.

    step: Angstrom per eV/Angstrom (tbrelax's 0.005). maxstep: Angstrom, the
    largest displacement of any atom in one step; a step that would move an
    atom further is scaled down as a whole, so that atoms far too close at
    the start do not fly apart. Without the cap (and with the programs'
    method) the path is tbrelax's.
    """

    defaults = {**Optimizer.defaults, "step": 0.005}

    def __init__(
        self,
        atoms: Atoms,
        step: Optional[float] = None,
        maxstep: Optional[float] = None,
        logfile: Union[IO, str, None] = "-",
        trajectory: Optional[str] = None,
        **kwargs: Any,
    ) -> None:
        self.step_size = self.defaults["step"] if step is None else float(step)
        self.maxstep = self.defaults["maxstep"] if maxstep is None else float(maxstep)
        if not self.step_size > 0 or not self.maxstep > 0:
            raise ValueError(f"step ({self.step_size}) and maxstep ({self.maxstep}) must be > 0")
        super().__init__(atoms, restart=None, logfile=logfile, trajectory=trajectory, **kwargs)

    def step(self, forces: Optional[np.ndarray] = None) -> None:
        if forces is None:
            forces = self.atoms.get_forces()
        dr = self.step_size * forces
        longest = np.sqrt((dr**2).sum(axis=1)).max(initial=0.0)
        if longest > self.maxstep:
            dr *= self.maxstep / longest
        self.atoms.set_positions(self.atoms.get_positions() + dr)

    def todict(self) -> dict:
        return {**super().todict(), "step": self.step_size, "maxstep": self.maxstep}


#: The optimizers by name: ASE's LBFGS, BFGS and FIRE, and SD (SteepestDescent).
OPTIMIZERS: Tuple[str, ...] = ("LBFGS", "BFGS", "FIRE", "SD")


def make_optimizer(name: str, atoms: Atoms, maxstep: Optional[float] = None,
                   **kwargs: Any) -> Optimizer:
    """The optimizer of that name on the atoms, silent unless ``logfile`` is
    given. maxstep: Angstrom, the largest move of an atom in one step (None:
    the optimizer's own, 0.2). Raises ValueError for another name or a
    maxstep that is not above 0 (or that the optimizer refuses as too large)."""
    if name not in OPTIMIZERS:
        raise ValueError(f"optimizer must be one of {', '.join(OPTIMIZERS)}, not {name!r}")
    kwargs.setdefault("logfile", None)
    if maxstep is not None:
        if not maxstep > 0:  # a negative one would move the atoms up the gradient
            raise ValueError(f"maxstep must be above 0 Angstrom, not {maxstep:g}")
        kwargs["maxstep"] = maxstep
    if name == "SD":
        return SteepestDescent(atoms, **kwargs)
    import ase.optimize

    return getattr(ase.optimize, name)(atoms, **kwargs)


def check_optimizer(name: str, maxstep: Optional[float] = None) -> None:
    """Raises the ValueError make_optimizer would, before there are atoms
    (and without the warnings it gives, which the real one gives again)."""
    import warnings

    from ase.calculators.singlepoint import SinglePointCalculator

    atom = Atoms("H")  # ASE's optimizers ask for the energy as they start
    atom.calc = SinglePointCalculator(atom, energy=0.0, free_energy=0.0, forces=np.zeros((1, 3)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        make_optimizer(name, atom, maxstep)
