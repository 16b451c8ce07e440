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

The electronic structure comes under ASE's names, so that ASE's own tools
(``ase.vibrations.Infrared``, ``ase.dft.bandgap.bandgap``, ``ase.dft.dos.DOS``)
work with it: the properties "charges" (Mulliken, e; ``atoms.get_charges()``)
and "dipole" (e Angstrom, about the centre of mass;
``atoms.get_dipole_moment()``), and ``get_eigenvalues()``,
``get_occupation_numbers()``, ``get_fermi_level()`` (midway between the
highest occupied and the lowest empty orbital), one spin and one k-point.
``electronic()`` gives the whole ``tbrelax.Result`` with its bond orders and
gap. An energy-and-forces calculation computes none of it; asking for any of
it evaluates the geometry once more, with them.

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
from ase.calculators.calculator import (
    CalculationFailed,
    Calculator,
    InputError,
    PropertyNotPresent,
    all_changes,
)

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
    "lapack"; threads: threads of one evaluation (0: every processor; the same
    bits for any number); lapack_threads: OpenBLAS's threads in the LAPACK
    solver (1 by default: more is faster for large molecules, but the last
    bits then change with the count). None takes the library's default (``tbrelax.DEFAULT_OPTIONS``);
    ``TBRelax(**tbrelax.PROGRAMS_METHOD)`` gives the programs' results bit for bit.

    ``evaluations`` counts the library calls made.
    """

    implemented_properties = ["energy", "free_energy", "forces", "charges", "dipole"]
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
        self._electronic: Optional[_core.Result] = None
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
        self._electronic = None
        atoms = self.atoms
        refuse_periodic(atoms)
        symbols = atoms.get_chemical_symbols()
        electronic = any(p in ("charges", "dipole") for p in properties)
        try:
            if electronic:
                result = self._engine.evaluate(symbols, atoms.positions, properties=True)
            else:
                result = self._engine.evaluate(symbols, atoms.positions)
        except ValueError as e:
            raise TBRelaxInputError(str(e)) from None
        except MemoryError as e:
            raise TBRelaxMemoryError(str(e)) from None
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
        if electronic:
            self._electronic = result
            self.results["charges"] = result.charges
            self.results["dipole"] = result.dipole

    def reset(self) -> None:
        super().reset()
        self._electronic = None

    def electronic(self, atoms: Optional[Atoms] = None) -> _core.Result:
        """The evaluation with its electronic structure (orbital energies,
        occupations, homo, lumo, homo_lumo_gap, charges, bond_orders,
        dipole) of the atoms given or the last ones calculated."""
        if atoms is None and self.atoms is None:
            raise PropertyNotPresent("no molecule has been calculated: give the atoms")
        self.get_property("dipole", atoms)
        assert self._electronic is not None
        return self._electronic

    # ASE's electronic-structure interface: one spin, one k-point (Gamma).
    def get_eigenvalues(self, kpt: int = 0, spin: int = 0) -> np.ndarray:
        """Orbital energies, eV, ascending."""
        self._only_one(kpt, spin)
        return self.electronic().orbital_energies.copy()

    def get_occupation_numbers(self, kpt: int = 0, spin: int = 0) -> np.ndarray:
        """Electrons in each orbital: 2, then 1 for an odd last electron, then 0."""
        self._only_one(kpt, spin)
        return self.electronic().occupations.copy()

    def get_fermi_level(self) -> float:
        """eV: midway between the highest occupied and the lowest empty
        orbital (the highest occupied one when every orbital is full)."""
        r = self.electronic()
        e = r.orbital_energies
        if r.lumo is None:
            return float(e[r.homo])
        return float(0.5 * (e[r.homo] + e[r.lumo]))

    def get_homo_lumo(self) -> np.ndarray:
        """The energies of the highest occupied and the lowest empty orbital,
        eV (NaN for the second when there is none)."""
        r = self.electronic()
        e = r.orbital_energies
        return np.array([e[r.homo], np.nan if r.lumo is None else e[r.lumo]])

    def get_number_of_spins(self) -> int:
        return 1

    def get_spin_polarized(self) -> bool:
        return False

    def get_number_of_bands(self) -> int:
        return len(self.electronic().orbital_energies)

    def get_ibz_k_points(self) -> np.ndarray:
        return np.zeros((1, 3))

    def get_bz_k_points(self) -> np.ndarray:
        return np.zeros((1, 3))

    def get_k_point_weights(self) -> np.ndarray:
        return np.ones(1)

    @staticmethod
    def _only_one(kpt: int, spin: int) -> None:
        if kpt != 0 or spin != 0:
            raise IndexError(f"an isolated molecule without spin has one k-point and one spin "
                             f"(0, 0), not kpt={kpt}, spin={spin}")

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
