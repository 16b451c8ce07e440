"""The tight-binding model of molecules of H, C, N and O, from Python.

>>> import numpy as np, tbrelax
>>> calc = tbrelax.Calculator()
>>> r = calc.evaluate(["O", "H", "H"], np.array([[0, 0, 0], [0, 0, 0.9572], [0.9266, 0, -0.24]]))
>>> r.energy, r.forces.shape          # eV, (3, 3) in eV/Angstrom

Units: Angstrom, eV, eV/Angstrom, eV/Angstrom^2 and cm^-1. The energy is the
binding energy, measured from the separated atoms (negative when bound).

- ``Calculator(method=None, solver=None, threads=None, charge=0, unpaired=None)``:
  ``evaluate(elements, positions, hessian=False)`` returns a ``Result`` (energy,
  forces, hessian, warnings). ``None`` takes the library's default
  (``DEFAULT_OPTIONS``); ``PROGRAMS_METHOD`` is the combination of the tbrelax
  and tbfreq programs. charge: elementary charges; unpaired: electrons singly
  occupied above the pairs (None: the fewest). A calculator pickles its options.
- ``evaluate(..., properties=True)``: the electronic structure too (orbital
  energies, gap, Mulliken charges, Mayer bond orders, dipole; docs/chemistry.md).
- ``vibrations(elements, positions, hessian, masses=None, dipole_derivatives=None)``:
  the harmonic analysis of tbfreq, with the masses given and infrared intensities.
- ``enclosing_grid``, ``orbital_on_grid``, ``density_on_grid``, ``cube_text``:
  orbitals and the density on grids, and Gaussian cube files of them.
- ``tbrelax.symmetry``, ``tbrelax.thermochemistry``: rotational symmetry numbers
  and the thermochemistry of the ideal gas (RRHO, quasi-RRHO).
- ``relax(elements, positions, calculator=None, fmax=0.005, ...)``: the library's
  optimizer (quasi-Newton steps over a model Hessian, in C++, the GIL released),
  a ``RelaxResult`` (positions, energy, forces, steps, force_calls, converged,
  reason, message); ``callback(RelaxStep)`` after every force call may stop it.
- ``read_xyz(path)``, ``parse_xyz(text)``: molecules by the rules of input.xyz.
- ``binding_energy_per_atom(energy, atoms)``: the value tbrelax writes to output.xyz.
- ``tbrelax.ase.TBRelax``: the ASE calculator; ``tbrelax.optimize``: ``TBOptimizer``,
  the library's optimizer for ASE atoms, tbrelax's steepest descent and the optimizers
  by name.

Above this library face sits the application, ``tbrelax.app``: the command line
(``python3 -m tbrelax``) and ``tbrelax.batch``, many molecules relaxed as tasks
on Dask distributed.

Library errors arrive as ValueError (a molecule or file the model cannot
take), MemoryError, NotFiniteError (a RuntimeError: an energy, force or
Hessian that is not finite) or RuntimeError (anything else).
"""

import sys as _sys

if _sys.argv[:1] == ["-m"]:  # python3 -m tbrelax, before its imports
    from ._process import prepare as _prepare

    _prepare()

from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
from types import MappingProxyType

from ._system import openblas_within_limits

try:
    with openblas_within_limits():  # _core loads NumPy and OpenBLAS
        from . import _core
except ImportError as e:
    # Without the compiled module the package would half work: say how to get it.
    _here = Path(__file__).parent
    if not any((_here / f"_core{suffix}").exists() for suffix in EXTENSION_SUFFIXES):
        raise ImportError(
            f"tbrelax's compiled module _core is missing from {_here}. Build it with "
            "`make run` or `cmake --build build --target tbrelax_python` and import tbrelax "
            "from the build tree (PYTHONPATH=build/python), or install the package with "
            "`python3 -m pip install --no-build-isolation .`",
            name="tbrelax._core") from None
    raise ImportError(f"tbrelax's compiled module _core cannot be loaded: {e}",
                      name="tbrelax._core") from e
from ._core import (
    Calculator,
    Grid,
    NotFiniteError,
    RelaxResult,
    RelaxStep,
    Result,
    Vibrations,
    XYZFile,
    __version__,
    basis,
    binding_energy_per_atom,
    cube_text,
    density_on_grid,
    enclosing_grid,
    orbital_on_grid,
    parse_xyz,
    read_xyz,
    relax,
    standard_masses,
    vibrations,
)

#: The library's default options: {"method": ..., "solver": ..., "threads": ...}.
DEFAULT_OPTIONS = MappingProxyType(dict(_core.DEFAULT_OPTIONS))
#: The programs' options (finite differences, their eigensolver, one thread): their bits.
PROGRAMS_METHOD = MappingProxyType(dict(_core.PROGRAMS_METHOD))
#: relax()'s defaults: fmax (eV/Angstrom), max_steps, energy_change (eV, 0: off),
#: max_step_length (Angstrom, 0: off), trust_radius and max_trust_radius (Angstrom).
RELAX_DEFAULTS = MappingProxyType(dict(_core.RELAX_DEFAULTS))

METHODS = ("finite_difference", "analytic")
SOLVERS = ("householder_ql", "lapack")


class TBRelaxWarning(UserWarning):
    """A finding of the library that an evaluation went on from (atoms far too close)."""


__all__ = [
    "Calculator",
    "DEFAULT_OPTIONS",
    "Grid",
    "METHODS",
    "NotFiniteError",
    "PROGRAMS_METHOD",
    "RELAX_DEFAULTS",
    "RelaxResult",
    "RelaxStep",
    "Result",
    "SOLVERS",
    "TBRelaxWarning",
    "Vibrations",
    "XYZFile",
    "__version__",
    "basis",
    "binding_energy_per_atom",
    "cube_text",
    "density_on_grid",
    "enclosing_grid",
    "orbital_on_grid",
    "parse_xyz",
    "read_xyz",
    "relax",
    "standard_masses",
    "vibrations",
]
