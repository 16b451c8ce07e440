"""Charge and unpaired electrons from Python: the module and the ASE
calculator reach the same occupations by every route ASE users take, and an
impossible combination is one clear error."""

import math
import warnings

import numpy as np
import pytest
from ase import Atoms
from ase.build import molecule

import tbrelax
from helpers import assert_same_bits
from tbrelax.ase import TBRelax, TBRelaxInputError, electronic_state

T = 1.03 / math.sqrt(3)
ANGLE = math.radians(117 / 2)
# name: atoms, charge, unpaired (None: the fewest)
CASES = {
    "NH4+": (Atoms("NH4", [[0, 0, 0], [T, T, T], [-T, -T, T], [-T, T, -T], [T, -T, -T]]), 1, None),
    "NO2-": (Atoms("NO2", [[0, 0, 0], [1.25 * math.sin(ANGLE), 0, 1.25 * math.cos(ANGLE)],
                           [-1.25 * math.sin(ANGLE), 0, 1.25 * math.cos(ANGLE)]]), -1, None),
    "triplet O2": (Atoms("O2", [[0, 0, 0], [0, 0, 1.21]]), 0, 2),
    "doublet CH3": (Atoms("CH3", [[0, 0, 0], [1.08, 0, 0], [-0.54, 0.935, 0],
                                  [-0.54, -0.935, 0]]), 0, 1),
    "triplet CH2": (Atoms("CH2", [[0, 0, 0], [1.0, 0.4, 0], [-1.0, 0.4, 0]]), 0, 2),
}


def energy(atoms, **options):
    atoms = atoms.copy()
    atoms.calc = TBRelax(**options)
    return atoms.get_potential_energy()


@pytest.mark.parametrize("name", CASES)
def test_every_route_gives_the_librarys_energy(name):
    atoms, charge, unpaired = CASES[name]
    atoms = atoms.copy()
    atoms.rattle(0.03, seed=7)
    symbols = atoms.get_chemical_symbols()
    want = tbrelax.Calculator(charge=charge, unpaired=unpaired).evaluate(symbols, atoms.positions)
    per_call = tbrelax.Calculator().evaluate(symbols, atoms.positions, charge=charge,
                                             unpaired=unpaired)
    assert_same_bits(per_call.energy, want.energy, "per call")
    # The ASE routes: the parameters, atoms.info, the initial charges and moments.
    assert_same_bits(energy(atoms, charge=charge, unpaired=unpaired), want.energy, "parameters")
    routed = atoms.copy()
    routed.info["charge"] = charge
    if unpaired:
        routed.set_initial_magnetic_moments([unpaired] + [0] * (len(atoms) - 1))
    assert_same_bits(energy(routed), want.energy, "info and magnetic moments")
    spread = atoms.copy()
    spread.set_initial_charges(np.full(len(atoms), charge / len(atoms)))  # partial charges
    assert electronic_state(spread).charge == charge
    if unpaired is None:
        assert_same_bits(energy(spread), want.energy, "initial charges")
    # The parameter wins over the atoms.
    assert_same_bits(energy(routed, charge=0, unpaired=unpaired), energy(atoms, unpaired=unpaired),
                     "the parameter over atoms.info")


def test_ases_own_molecules_carry_their_spin():
    # ASE's g2 set marks O2 as a triplet by its magnetic moments: no degenerate
    # half-filled level, so no warning; the singlet has one.
    o2 = molecule("O2")
    assert electronic_state(o2).unpaired == 2
    o2.calc = TBRelax()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        o2.get_forces()
    assert not [w for w in seen if issubclass(w.category, tbrelax.TBRelaxWarning)]
    o2.set_initial_magnetic_moments(None)
    with pytest.warns(tbrelax.TBRelaxWarning, match="degenerate"):
        o2.get_forces()


@pytest.mark.parametrize("atoms, options, says", [
    (Atoms("H"), {"charge": 1}, r"^charge \+1 \(1 valence electron, so 0 electrons\): no "
                                r"electrons are left to occupy the orbitals$"),
    (Atoms("H"), {"charge": -2}, "3 electrons do not fit in 1 orbital"),
    (molecule("H2O"), {"unpaired": 1}, "an even count of electrons has an even number"),
    (molecule("H2O"), {"unpaired": 9}, "9 unpaired electrons but only 8"),
    (molecule("H2O"), {"charge": -2, "unpaired": 4}, "need 7 orbitals; the molecule has 6"),
])
def test_impossible_electrons_are_one_clear_line(atoms, options, says):
    atoms = atoms.copy()
    with pytest.raises(ValueError, match=says) as module:
        tbrelax.Calculator(**options).evaluate(atoms.get_chemical_symbols(), atoms.positions)
    assert "\n" not in str(module.value)
    atoms.calc = TBRelax(**options)
    with pytest.raises(TBRelaxInputError, match=says):
        atoms.get_potential_energy()


@pytest.mark.parametrize("set_up, says", [
    (lambda a: a.set_initial_charges([0.3, 0.2, 0.0]), "the sum of the initial charges is 0.5"),
    (lambda a: a.info.update(charge=0.5), r"atoms.info\['charge'\] is 0.5"),
    (lambda a: a.set_initial_magnetic_moments([0.5, 0, 0]), "magnetic moments is 0.5"),
])
def test_charges_that_are_no_whole_number_are_refused(set_up, says):
    atoms = molecule("H2O")
    set_up(atoms)
    atoms.calc = TBRelax()
    with pytest.raises(TBRelaxInputError, match=says):
        atoms.get_potential_energy()
    # Saying the charge settles it.
    atoms.calc = TBRelax(charge=0, unpaired=0)
    assert math.isfinite(atoms.get_potential_energy())


@pytest.mark.parametrize("bad", [0.5, "1", True])
def test_options_that_are_no_whole_number_are_value_errors(bad):
    with pytest.raises(ValueError, match="charge must be a whole number"):
        tbrelax.Calculator(charge=bad)
    with pytest.raises(ValueError, match="charge must be a whole number"):
        TBRelax(charge=bad)
    with pytest.raises(ValueError, match="unpaired must be 0 or more"):
        tbrelax.Calculator(unpaired=-1)
