"""The tight-binding model as an ASE calculator.

>>> from ase.build import molecule
>>> from tbrelax.ase import TBRelax
>>> atoms = molecule("H2O")
>>> atoms.calc = TBRelax()
>>> atoms.get_potential_energy(), atoms.get_forces()

Units are ASE's, so nothing is converted: the energy in eV is the binding
energy, measured from the separated atoms (negative when bound; "energy" and
"free_energy" are the same), the forces in eV/Angstrom. Only isolated
molecules of H, C, N and O. What the library finds and goes on from (atoms
far too close) arrives as a ``tbrelax.TBRelaxWarning``.

Errors are the Python type the library gives and ASE's own at once:

- a molecule the model refuses (periodic boundary conditions, another
  element, coincident atoms, a position that is not finite, no atoms):
  ``TBRelaxInputError``, a ValueError and an ASE ``InputError``, naming the atom;
- a calculation that fails: ``TBRelaxCalculationFailed`` (a RuntimeError),
  ``TBRelaxMemoryError`` (a MemoryError), and ``TBRelaxNotFinite`` for an
  energy or a force that is not a finite number; each an ASE ``CalculationFailed``.

Options the library refuses (``TBRelax(method="exact")``) stay a plain ValueError.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, Optional, Sequence

import numpy as np
from ase import Atoms
from ase.calculators.calculator import CalculationFailed, Calculator, InputError, all_changes

from . import TBRelaxWarning, _core


class TBRelaxInputError(ValueError, InputError):
    """A molecule the model cannot take; the message names the atom or the axes."""


class TBRelaxCalculationFailed(CalculationFailed):
    """An evaluation of the library that failed (ASE's CalculationFailed is a RuntimeError)."""


class TBRelaxMemoryError(MemoryError, CalculationFailed):
    """Memory the evaluation needs that cannot be had (the message names the array)."""


class TBRelaxNotFinite(TBRelaxCalculationFailed):
    """An energy or a force that came out NaN or infinite (atoms astronomically far apart)."""


def refuse_periodic(atoms: Atoms) -> None:
    """Raises TBRelaxInputError (a ValueError) unless the atoms are an isolated
    molecule (no periodic direction)."""
    if atoms.pbc.any():
        axes = "".join(a for a, p in zip("xyz", atoms.pbc) if p)
        raise TBRelaxInputError(
            f"periodic boundary conditions (along {', '.join(axes)}) are not supported: "
            "the model is for isolated molecules; set atoms.pbc = False"
        )


class TBRelax(Calculator):
    """The tight-binding model of molecules of H, C, N and O.

    method: "finite_difference" or "analytic"; solver: "householder_ql" or
    "lapack"; threads: threads of one evaluation (at most the processors; 0: as
    many as the molecule is worth; the same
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
        symbols = atoms.get_chemical_symbols()
        try:
            result = self._engine.evaluate(symbols, atoms.positions)
        except ValueError as e:
            raise TBRelaxInputError(str(e)) from None
        except MemoryError as e:
            raise TBRelaxMemoryError(str(e)) from None
        except _core.NotFiniteError as e:
            raise TBRelaxNotFinite(str(e)) from None
        except RuntimeError as e:
            raise TBRelaxCalculationFailed(str(e)) from None
        self.evaluations += 1
        for message in result.warnings:
            self._warn(message)
        _refuse_not_finite(result.energy, result.forces, symbols)
        self.results = {
            "energy": result.energy,
            "free_energy": result.energy,
            "forces": result.forces,
        }

    def _warn(self, message: str) -> None:
        """Where the library's warnings go; a subclass may keep them instead
        (warnings.catch_warnings is one state for all threads)."""
        warnings.warn(message, TBRelaxWarning, stacklevel=3)


def _refuse_not_finite(energy: float, forces: np.ndarray, symbols: Sequence[str]) -> None:
    # An optimizer or a dynamics given NaN would go on with NaN: stop here instead.
    if not math.isfinite(energy):
        raise TBRelaxNotFinite(f"the energy is {energy}, not a finite number")
    bad = np.flatnonzero(~np.isfinite(forces).all(axis=1))
    if bad.size:
        k = int(bad[0])
        raise TBRelaxNotFinite(f"the force on atom at index {k} ({symbols[k]}) is "
                               f"{forces[k].tolist()}, not finite")
