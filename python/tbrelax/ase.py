"""The tight-binding model as an ASE calculator.

>>> from ase.build import molecule
>>> from tbrelax.ase import TBRelax
>>> atoms = molecule("H2O")
>>> atoms.calc = TBRelax()
>>> atoms.get_potential_energy(), atoms.get_forces()

Units are ASE's, so nothing is converted: the energy in eV is the binding
energy, measured from the separated neutral atoms (negative when bound;
"energy" and "free_energy" are the same), the forces in eV/Angstrom. Only
isolated molecules of H, C, N and O. What the library finds and goes on from
(atoms far too close) arrives as a ``tbrelax.TBRelaxWarning``.

The charge and the unpaired electrons follow ASE's conventions (see
``electronic_state``): the calculator's ``charge`` and ``unpaired``
parameters, else ``atoms.info["charge"]`` or the sum of the initial charges
(as ASE's and Open Babel's readers set them), and the sum of the initial
magnetic moments (ASE's ``molecule("O2")`` is a triplet).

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
from dataclasses import dataclass
from numbers import Real
from typing import Any, Dict, Optional, Sequence, Tuple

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


#: How far a sum of charges or magnetic moments may be from a whole number
#: (a file's rounded partial charges) and still count as that number.
WHOLE_WITHIN = 0.01


@dataclass(frozen=True)
class ElectronicState:
    """The charge (elementary charges) and unpaired electrons of a molecule,
    and where each came from. unpaired None: the fewest, 0 for an even count
    of electrons and 1 for an odd one."""

    charge: int = 0
    unpaired: Optional[int] = None
    charge_from: str = "neutral"
    unpaired_from: str = "the fewest"

    def describe(self, given: Tuple[str, str] = ("given", "given"),
                 atoms: Optional[str] = None) -> str:
        """One phrase for a log: "charge +1 (atoms.info['charge']), unpaired
        electrons: the fewest". given: the words for a charge and a count that
        were given; atoms: the words for one taken from the atoms (the file)."""
        def source(where: str, k: int) -> str:
            if where == "given":
                return given[k]
            return atoms if atoms is not None and where not in ("neutral", "the fewest") \
                else where

        sign = "+" if self.charge > 0 else ""
        spin = "the fewest" if self.unpaired is None \
            else f"{self.unpaired} ({source(self.unpaired_from, 1)})"
        return f"charge {sign}{self.charge} ({source(self.charge_from, 0)}), " \
            f"unpaired electrons: {spin}"


def _whole(value: Any, what: str) -> int:
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise TBRelaxInputError(f"{what} is {value!r}, not a number") from None
    if not math.isfinite(value) or abs(value - round(value)) > WHOLE_WITHIN:
        raise TBRelaxInputError(f"{what} is {value:g}, not a whole number of electrons: "
                                "give the charge and unpaired electrons instead "
                                "(TBRelax(charge=..., unpaired=...))")
    return int(round(value))


def electronic_state(atoms: Atoms, charge: Optional[int] = None,
                     unpaired: Optional[int] = None) -> ElectronicState:
    """The charge and unpaired electrons of atoms by ASE's conventions, the
    first that is there:

    - charge: the one given, ``atoms.info["charge"]``, the sum of the initial
      charges (``atoms.get_initial_charges()``, as the readers of SDF, MOL2
      and extended XYZ set them); else neutral;
    - unpaired: the one given, ``atoms.info["unpaired"]`` (which tbrelax's
      own files carry), the absolute sum of the initial magnetic moments (in
      Bohr magnetons, one per unpaired electron: ASE's ``molecule("O2")`` has
      2) when it is not zero; else the fewest.

    A sum that is not a whole number (partial charges of another program) is
    a TBRelaxInputError: say the charge then.
    """
    if charge is not None:
        c, c_from = _whole(charge, "the charge"), "given"
    elif atoms.info.get("charge") is not None:
        c, c_from = _whole(atoms.info["charge"], "atoms.info['charge']"), "atoms.info['charge']"
    elif atoms.has("initial_charges") and np.any(atoms.arrays["initial_charges"]):
        total = float(np.sum(atoms.arrays["initial_charges"]))
        c, c_from = _whole(total, "the sum of the initial charges"), "the initial charges"
    else:
        c, c_from = 0, "neutral"
    u: Optional[int]
    if unpaired is not None:
        u, u_from = _whole(unpaired, "the number of unpaired electrons"), "given"
    elif atoms.info.get("unpaired") is not None:
        u, u_from = _whole(atoms.info["unpaired"], "atoms.info['unpaired']"), \
            "atoms.info['unpaired']"
        if u < 0:
            raise TBRelaxInputError(f"atoms.info['unpaired'] is {u}, not 0 or more")
    elif atoms.has("initial_magmoms") and np.any(atoms.arrays["initial_magmoms"]):
        moments = atoms.arrays["initial_magmoms"]
        if moments.ndim != 1:
            raise TBRelaxInputError("non-collinear magnetic moments: give the unpaired "
                                    "electrons instead (TBRelax(unpaired=...))")
        u = abs(_whole(float(np.sum(moments)), "the sum of the initial magnetic moments"))
        u_from = "the initial magnetic moments"
        if u == 0:
            u, u_from = None, "the fewest"
    else:
        u, u_from = None, "the fewest"
    return ElectronicState(c, u, c_from, u_from)


class TBRelax(Calculator):
    """The tight-binding model of molecules of H, C, N and O.

    method: "finite_difference" or "analytic"; solver: "householder_ql" or
    "lapack"; threads: threads of one evaluation (at most the processors; 0: as
    many as the molecule is worth; the same
    bits for any number); lapack_threads: OpenBLAS's threads in the LAPACK
    solver (1 by default: more is faster for large molecules, but the last
    bits then change with the count). None takes the library's default (``tbrelax.DEFAULT_OPTIONS``);
    ``TBRelax(**tbrelax.PROGRAMS_METHOD)`` gives the programs' results bit for bit.
    charge (elementary charges) and unpaired (electrons singly occupied above
    the pairs): None takes them from the atoms (``electronic_state``).

    ``evaluations`` counts the library calls made; ``electrons`` is the
    ElectronicState of the last one. A pickle or a deep copy holds the
    options and the last results, not the library's work arrays.
    """

    implemented_properties = ["energy", "free_energy", "forces", "charges", "dipole"]
    # The model sees elements, positions and the electrons: a cell without
    # periodicity changes nothing. A change of pbc does count: it must be
    # refused. Charges and magnetic moments set the electrons.
    ignored_changes = {"cell"}
    default_parameters = {"method": None, "solver": None, "threads": None, "lapack_threads": None,
                          "charge": None, "unpaired": None}
    discard_results_on_any_change = True
    nolabel = True

    def __init__(
        self,
        method: Optional[str] = None,
        solver: Optional[str] = None,
        threads: Optional[int] = None,
        lapack_threads: Optional[int] = None,
        charge: Optional[int] = None,
        unpaired: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        self._engine: Optional[_core.Calculator] = None
        self._electronic: Optional[_core.Result] = None
        self.evaluations = 0
        self.electrons: Optional[ElectronicState] = None
        super().__init__(method=method, solver=solver, threads=threads,
                         lapack_threads=lapack_threads, charge=charge, unpaired=unpaired,
                         **kwargs)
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
        for name in ("charge", "unpaired"):
            value = kwargs.get(name)
            if value is not None and (isinstance(value, bool) or not isinstance(value, Real)
                                      or not float(value).is_integer()):
                raise ValueError(f"{name} must be a whole number, not {value!r}")
        changed = super().set(**kwargs)
        if changed and set(changed) - {"charge", "unpaired"}:
            self._engine = self._make_engine()
        return changed

    def __getstate__(self) -> Dict[str, Any]:
        # The library's calculator is its work arrays: a copy makes its own.
        state = self.__dict__.copy()
        state["_engine"] = None
        # The electronic structure is the library's result object, which does
        # not pickle: a copy computes it again when asked for.
        state["_electronic"] = None
        state["results"] = {k: v for k, v in self.results.items()
                            if k not in ("charges", "dipole")}
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._engine = self._make_engine()

    def _electrons(self, atoms: Atoms) -> ElectronicState:
        p = self.parameters
        return electronic_state(atoms, p.get("charge"), p.get("unpaired"))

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
        same_electrons = True
        if self.electrons is not None:
            try:
                now = self._electrons(atoms)
                same_electrons = (now.charge, now.unpaired) == (self.electrons.charge,
                                                                self.electrons.unpaired)
            except TBRelaxInputError:  # calculate() says why
                same_electrons = False
        if (old is not None and len(old) == len(atoms) and same_electrons
                and np.array_equal(old.arrays["positions"], atoms.arrays["positions"])
                and np.array_equal(old.arrays["numbers"], atoms.arrays["numbers"])
                and np.array_equal(old.pbc, atoms.pbc)):
            return []
        changes = super().check_state(atoms, tol)
        if not same_electrons and "initial_charges" not in changes:
            changes.append("initial_charges")  # atoms.info["charge"], which ASE does not compare
        return changes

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
        electrons = self._electrons(atoms)
        symbols = atoms.get_chemical_symbols()
        electronic = any(p in ("charges", "dipole") for p in properties)
        try:
            result = self._engine.evaluate(symbols, atoms.positions, properties=electronic,
                                           charge=electrons.charge, unpaired=electrons.unpaired)
        except ValueError as e:
            raise TBRelaxInputError(str(e)) from None
        except MemoryError as e:
            raise TBRelaxMemoryError(str(e)) from None
        except _core.NotFiniteError as e:
            raise TBRelaxNotFinite(str(e)) from None
        except RuntimeError as e:
            raise TBRelaxCalculationFailed(str(e)) from None
        self.evaluations += 1
        self.electrons = electrons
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

    def _adopt(self, atoms: Atoms, positions: np.ndarray, energy: float, forces: np.ndarray,
               electrons: ElectronicState) -> None:
        """Moves the atoms to positions and takes the energy and forces the
        library's optimizer found there as this calculator's results, as
        calculate() would have left them (tbrelax.optimize.TBOptimizer)."""
        atoms.set_positions(positions, apply_constraint=False)
        self.atoms = atoms.copy()
        self.results = {"energy": energy, "free_energy": energy, "forces": forces}
        self._electronic = None
        self.electrons = electrons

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
