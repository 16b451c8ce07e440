"""The tbrelax program's steepest descent as an ASE optimizer: a fixed step,
with a cap. Kept apart from tbrelax.optimize, which must not import ASE's
optimizers (SciPy with them) until one of them is asked for."""

from __future__ import annotations

from typing import IO, Any, Optional, Union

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
