"""The tight-binding model as an ASE calculator.

>>> from ase.build import molecule
>>> from tbrelax.ase import TBRelax
>>> atoms = molecule("H2O")
>>> atoms.calc = TBRelax()
>>> atoms.get_potential_energy(), atoms.get_forces()

Units are ASE's, so nothing is converted: the energy in eV is the binding
energy, measured from the separated atoms (negative when bound; "energy" and
"free_energy" are the same), the forces in eV/Angstrom. Only isolated
molecules of H, C, N and O: periodic boundary conditions or another element
raise ValueError naming the atom. What the library finds and goes on from
(atoms far too close) arrives as a ``tbrelax.TBRelaxWarning``.
"""

from __future__ import annotations

import warnings
from typing import Any, Optional, Sequence

import numpy as np
from ase import Atoms
from ase.calculators.calculator import Calculator, all_changes

from . import TBRelaxWarning, _core


def refuse_periodic(atoms: Atoms) -> None:
    """Raises ValueError unless the atoms are an isolated molecule (no periodic direction)."""
    if atoms.pbc.any():
        axes = "".join(a for a, p in zip("xyz", atoms.pbc) if p)
        raise ValueError(
            f"periodic boundary conditions (along {', '.join(axes)}) are not supported: "
            "the model is for isolated molecules; set atoms.pbc = False"
        )


class TBRelax(Calculator):
    """The tight-binding model of molecules of H, C, N and O.

    method: "finite_difference" or "analytic"; solver: "householder_ql" or
    "lapack"; threads: threads of one evaluation (0: every processor; the same
    bits for any number); lapack_threads: OpenBLAS's threads in the LAPACK
    solver (1 by default: more is faster for large molecules, but the last
    bits then change with the count). None takes the library's default (``tbrelax.DEFAULT_OPTIONS``);
    ``TBRelax(**tbrelax.PROGRAMS_METHOD)`` gives the programs' results bit for bit.

    ``evaluations`` counts the library calls made.
    """

    implemented_properties = ["energy", "free_energy", "forces"]
    # The model sees elements and positions only: a cell without periodicity,
    # charges or magnetic moments change nothing. A change of pbc does count:
    # it must be refused.
    ignored_changes = {"cell", "initial_charges", "initial_magmoms"}
    default_parameters = {"method": None, "solver": None, "threads": None, "lapack_threads": None}
    discard_results_on_any_change = True
    nolabel = True

    def __init__(
        self,
        method: Optional[str] = None,
        solver: Optional[str] = None,
        threads: Optional[int] = None,
        lapack_threads: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        self._engine: Optional[_core.Calculator] = None
        self.evaluations = 0
        super().__init__(method=method, solver=solver, threads=threads,
                         lapack_threads=lapack_threads, **kwargs)
        if self._engine is None:
            self._engine = self._make_engine()

    def _make_engine(self) -> _core.Calculator:
        p = self.parameters
        return _core.Calculator(method=p.method, solver=p.solver, threads=p.threads,
                                lapack_threads=p.lapack_threads)

    def set(self, **kwargs: Any) -> dict:
        unknown = set(kwargs) - set(self.default_parameters)
        if unknown:
            raise TypeError(f"TBRelax has no parameter {', '.join(sorted(unknown))}; "
                            f"it has {', '.join(self.default_parameters)}")
        changed = super().set(**kwargs)
        if changed:
            self._engine = self._make_engine()
        return changed

    @property
    def options(self) -> dict:
        """The options in force: method, solver, threads, lapack_threads."""
        e = self._engine
        return {"method": e.method, "solver": e.solver, "threads": e.threads,
                "lapack_threads": e.lapack_threads}

    def check_state(self, atoms: Atoms, tol: float = 1e-15) -> list:
        """ASE's check for changes since the last calculation, answered at
        once when positions, numbers and pbc are the very same values: the
        optimizers ask several times a step about one geometry, and ASE's own
        check (np.isclose over every array) costs about 0.2 ms each time."""
        old = self.atoms
        if (old is not None and len(old) == len(atoms)
                and np.array_equal(old.arrays["positions"], atoms.arrays["positions"])
                and np.array_equal(old.arrays["numbers"], atoms.arrays["numbers"])
                and np.array_equal(old.pbc, atoms.pbc)):
            return []
        return super().check_state(atoms, tol)

    def calculate(
        self,
        atoms: Optional[Atoms] = None,
        properties: Sequence[str] = ("energy",),
        system_changes: Sequence[str] = tuple(all_changes),
    ) -> None:
        super().calculate(atoms, properties, system_changes)
        atoms = self.atoms
        refuse_periodic(atoms)
        result = self._engine.evaluate(atoms.get_chemical_symbols(), atoms.positions)
        self.evaluations += 1
        for message in result.warnings:
            self._warn(message)
        self.results = {
            "energy": result.energy,
            "free_energy": result.energy,
            "forces": result.forces,
        }

    def _warn(self, message: str) -> None:
        """Where the library's warnings go; a subclass may keep them instead
        (warnings.catch_warnings is one state for all threads)."""
        warnings.warn(message, TBRelaxWarning, stacklevel=3)
