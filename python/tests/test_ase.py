"""The ASE calculator: ASE's protocol (results, recomputation only when the
molecule changes), its results the library's, and forces that are minus the
gradient of its energy."""

import numpy as np
import pytest
from ase.build import molecule
from ase.calculators.calculator import PropertyNotImplementedError
from ase.calculators.test import numeric_force
from ase.io import read

import tbrelax
from helpers import EXAMPLES, assert_same_bits
from tbrelax.ase import TBRelax


def counted(atoms, **options):
    atoms.calc = TBRelax(**options)
    return atoms.calc


def test_results_are_the_librarys():
    atoms = read(EXAMPLES / "glycine.xyz")
    calc = counted(atoms, **tbrelax.PROGRAMS_METHOD)
    want = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD).evaluate(
        atoms.get_chemical_symbols(), atoms.positions)
    assert_same_bits(atoms.get_potential_energy(), want.energy, "energy")
    assert_same_bits(atoms.get_potential_energy(force_consistent=True), want.energy, "free energy")
    assert_same_bits(atoms.get_forces(), want.forces, "forces")
    assert calc.evaluations == 1
    with pytest.raises(PropertyNotImplementedError):
        atoms.get_stress()


def test_recomputes_only_when_positions_numbers_pbc_or_electrons_change():
    atoms = molecule("CH3CH2OH")
    calc = counted(atoms)
    e0 = atoms.get_potential_energy()
    atoms.get_forces()
    atoms.get_potential_energy()
    assert calc.evaluations == 1
    # What the model does not see changes nothing.
    atoms.cell = [20, 20, 20]
    atoms.info["note"] = "x"
    assert atoms.get_potential_energy() == e0 and calc.evaluations == 1
    # The charge does, from wherever ASE keeps it; and back to neutral.
    atoms.info["charge"] = 1
    assert atoms.get_potential_energy() != e0 and calc.evaluations == 2
    del atoms.info["charge"]
    assert atoms.get_potential_energy() == e0 and calc.evaluations == 3
    atoms.positions[3, 2] += 0.01
    assert atoms.get_potential_energy() != e0 and calc.evaluations == 4
    atoms.numbers[0] = 7  # C -> N: an odd count, its last electron alone
    atoms.get_forces()
    assert calc.evaluations == 5
    atoms.pbc = [False, True, False]
    with pytest.raises(ValueError, match=r"periodic boundary conditions \(along y\)"):
        atoms.get_forces()
    atoms.pbc = False
    atoms.get_forces()
    assert calc.evaluations == 6


@pytest.mark.parametrize("change", [
    "none", "a copy", "positions", "positions below tol", "positions nan", "numbers", "pbc",
    "cell", "charges", "one atom more",
])
def test_check_state_answers_as_ase_does(change):
    from ase.calculators.calculator import compare_atoms

    atoms = molecule("CH3CH2OH")
    calc = counted(atoms)
    atoms.get_potential_energy()
    other = atoms if change == "none" else atoms.copy()
    if change == "positions":
        other.positions[2, 0] += 1e-9
    elif change == "positions below tol":
        other.positions[2, 0] += 1e-16
    elif change == "positions nan":
        other.positions[2, 0] = np.nan
    elif change == "numbers":
        other.numbers[1] = 8
    elif change == "pbc":
        other.pbc = [True, False, False]
    elif change == "cell":
        other.cell = [10, 10, 10]
    elif change == "charges":
        other.set_initial_charges([0.5] * len(other))
    elif change == "one atom more":
        other = other + molecule("H2")[:1]
    want = compare_atoms(calc.atoms, other, tol=1e-15,
                         excluded_properties=set(calc.ignored_changes))
    assert sorted(calc.check_state(other)) == sorted(want)


def test_new_options_discard_the_results():
    atoms = molecule("H2O")
    calc = counted(atoms)
    atoms.get_potential_energy()
    assert calc.set(threads=1) == {"threads": 1}
    assert calc.options["threads"] == 1 and calc.results == {}
    atoms.get_potential_energy()
    assert calc.evaluations == 2
    assert calc.set(threads=1) == {}  # unchanged: the results stay
    atoms.get_potential_energy()
    assert calc.evaluations == 2


def test_defaults_are_the_librarys():
    assert TBRelax().options == dict(tbrelax.DEFAULT_OPTIONS)
    assert tbrelax.Calculator().method == tbrelax.DEFAULT_OPTIONS["method"]


MOLECULES = {
    "water": lambda: molecule("H2O"),
    "glycine": lambda: read(EXAMPLES / "glycine.xyz"),
    "nitromethane": lambda: molecule("CH3NO2"),  # C, N and O: the integrals that cancel most
}


@pytest.mark.parametrize("name", MOLECULES)
@pytest.mark.parametrize("method, tolerance", [
    pytest.param("analytic", 1e-6, marks=pytest.mark.analytic),
    # One-sided differences of 1e-7 Angstrom: a few 1e-6 off, 1e-4 on N-O.
    ("finite_difference", 2e-4),
])
def test_forces_are_minus_the_gradient_of_the_energy(name, method, tolerance):
    atoms = MOLECULES[name]()
    atoms.rattle(0.02, seed=3)  # off the symmetric start, where components vanish
    counted(atoms, method=method)
    forces = atoms.get_forces()
    # Central differences of 1e-5 Angstrom: truncation ~1e-8, rounding ~1e-9 eV/Angstrom.
    numeric = np.array([[numeric_force(atoms, a, i, d=1e-5) for i in range(3)]
                        for a in range(len(atoms))])
    assert np.abs(forces - numeric).max() <= tolerance
    # No net force or torque on an isolated molecule.
    arms = atoms.positions - atoms.positions.mean(axis=0)
    assert np.abs(forces.sum(axis=0)).max() <= tolerance * len(atoms)
    assert np.abs(np.cross(arms, forces).sum(axis=0)).max() <= tolerance * len(atoms) * 5
