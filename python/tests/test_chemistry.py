"""The electronic structure through ASE's own names and tools, infrared
intensities against ase.vibrations.Infrared, the thermochemistry against
ase.thermochemistry.IdealGasThermo, and the rotational symmetry numbers."""

import math

import numpy as np
import pytest
from ase import Atoms
from ase.build import molecule
from ase.dft.bandgap import bandgap
from ase.dft.dos import DOS
from ase.io import read
from ase.optimize import LBFGS
from ase.thermochemistry import IdealGasThermo
from ase.vibrations import Infrared

import ase.units
import tbrelax
from helpers import EXAMPLES
from tbrelax.ase import TBRelax
from tbrelax.symmetry import rotational_symmetry_number
from tbrelax.thermochemistry import ideal_gas


def relaxed(name, fmax=1e-4):
    atoms = molecule(name)
    atoms.calc = TBRelax()
    assert LBFGS(atoms, logfile=None).run(fmax=fmax, steps=2000)
    return atoms


@pytest.fixture(scope="module")
def water():
    return relaxed("H2O")


def analysed(atoms):
    """Our Hessian, dipole derivatives and vibrations with the standard masses."""
    s = atoms.get_chemical_symbols()
    r = tbrelax.Calculator().evaluate(s, atoms.positions, hessian=True, properties=True)
    v = tbrelax.vibrations(s, atoms.positions, r.hessian, masses=atoms.get_masses(),
                           dipole_derivatives=r.dipole_derivatives)
    return r, v


def test_ases_names_give_the_librarys_properties(water):
    atoms = water.copy()
    atoms.calc = calc = TBRelax()
    atoms.get_potential_energy()
    assert calc.evaluations == 1
    charges = atoms.get_charges()  # asks for one evaluation more, with the properties
    dipole = atoms.get_dipole_moment()
    assert calc.evaluations == 2
    r = tbrelax.Calculator().evaluate(atoms.get_chemical_symbols(), atoms.positions,
                                      properties=True)
    np.testing.assert_array_equal(charges, r.charges)
    np.testing.assert_array_equal(dipole, r.dipole)
    np.testing.assert_array_equal(calc.get_eigenvalues(), r.orbital_energies)
    np.testing.assert_array_equal(calc.get_occupation_numbers(), r.occupations)
    assert calc.get_number_of_spins() == 1 and not calc.get_spin_polarized()
    e = r.orbital_energies
    assert calc.get_fermi_level() == pytest.approx(0.5 * (e[r.homo] + e[r.lumo]))
    # The energy and forces of the second evaluation are the first one's bits.
    assert atoms.get_potential_energy() == r.energy
    with pytest.raises(IndexError):
        calc.get_eigenvalues(spin=1)
    # A new geometry: the properties are evaluated again.
    atoms.positions[0, 0] += 0.01
    assert not np.array_equal(atoms.get_charges(), charges)


def test_ases_band_gap_and_density_of_states(water):
    atoms = water.copy()
    atoms.calc = TBRelax()
    r = atoms.calc.electronic(atoms)
    gap, _, _ = bandgap(atoms.calc, output=None)
    assert gap == pytest.approx(r.homo_lumo_gap, rel=1e-12)
    # Two electrons per orbital below the Fermi level: the area of ASE's
    # DOS there is the electron count.
    dos = DOS(atoms.calc, width=0.05, npts=20001)
    energies, values = dos.get_energies(), dos.get_dos()
    below = energies < 0
    area = np.trapz(values[below], energies[below])
    assert area == pytest.approx(r.occupations.sum(), rel=1e-3)


@pytest.mark.parametrize("name", ["H2O", "H2CO", "NH3"])
def test_infrared_intensities_agree_with_ases_infrared(name, tmp_path):
    atoms = relaxed(name)
    _, v = analysed(atoms)
    vib = ~v.rigid
    ours_w, ours_i = v.wavenumbers[vib], v.ir_intensities[vib]
    ir = Infrared(atoms, name=str(tmp_path / "ir"), delta=0.005)
    ir.run()
    ase_w = ir.get_frequencies().real[-len(ours_w):]
    # ASE's intensities are (D/Angstrom)^2/u; 42.255 km/mol each, its summary's factor.
    ase_i = ir.intensities[-len(ours_w):] * 42.2561
    assert ours_i.sum() == pytest.approx(ase_i.sum(), rel=0.03)
    assert np.argmax(ours_i) == np.argmax(ase_i)
    assert ours_w[np.argmax(ours_i)] == pytest.approx(ase_w[np.argmax(ase_i)], rel=0.005)
    strong = ase_i > 0.05 * ase_i.max()
    np.testing.assert_allclose(ours_i[strong], ase_i[strong], rtol=0.05)


def test_standard_masses_give_ases_wavenumbers(water, tmp_path):
    """tbfreq's whole-number masses put water's wavenumbers 0.35% above those
    of ASE's Vibrations with the same calculator; the standard masses do not."""
    from ase.vibrations import Vibrations

    _, v = analysed(water)
    vib = Vibrations(water, name=str(tmp_path / "vib"), delta=0.002)
    vib.run()
    np.testing.assert_allclose(v.wavenumbers[~v.rigid], vib.get_frequencies().real[-3:],
                               atol=0.5)


ASE_SPIN = {"H2O": 0, "CO2": 0, "CH4": 0, "CH3": 0.5}


@pytest.mark.parametrize("name", ["H2O", "CO2", "CH4", "CH3"])
@pytest.mark.parametrize("temperature, pressure", [(298.15, 101325.0), (1000.0, 2e6)])
def test_thermochemistry_is_that_of_ases_ideal_gas(name, temperature, pressure):
    atoms = relaxed(name, fmax=1e-3)
    r, v = analysed(atoms)
    w = v.wavenumbers[~v.rigid]
    linear = int(v.rigid.sum()) == 5
    sigma = rotational_symmetry_number(atoms.numbers, atoms.positions)
    electrons = int(sum({1: 1, 6: 4, 7: 5, 8: 6}[z] for z in atoms.numbers))
    ours = ideal_gas(r.energy, w, atoms.get_masses(), atoms.positions, sigma, temperature,
                     pressure, electrons=electrons, linear=linear)
    hc = ase.units._hplanck * ase.units._c * 100 / ase.units._e
    ref = IdealGasThermo(w * hc, "linear" if linear else "nonlinear", potentialenergy=r.energy,
                         atoms=atoms, symmetrynumber=sigma, spin=ASE_SPIN[name])
    # ASE's constants are CODATA 2014's, ours 2018's: some 4e-7 apart.
    assert ours.enthalpy == pytest.approx(ref.get_enthalpy(temperature, verbose=False),
                                          abs=1e-6)
    assert ours.entropy == pytest.approx(ref.get_entropy(temperature, pressure, verbose=False),
                                         rel=2e-6)
    assert ours.free_energy == pytest.approx(
        ref.get_gibbs_energy(temperature, pressure, verbose=False), abs=2e-5)
    assert ours.zero_point_energy == pytest.approx(v.zero_point_energy, rel=1e-9)
    assert ours.spin == ASE_SPIN[name]


def test_the_quasi_rrho_entropy_tames_only_the_low_modes():
    # N2 has one vibration, far above 100 cm^-1: both entropies agree.
    n2 = relaxed("N2")
    r, v = analysed(n2)
    t = ideal_gas(r.energy, v.wavenumbers[~v.rigid], n2.get_masses(), n2.positions, 2)
    assert t.entropy_quasi_rrho == pytest.approx(t.entropy, rel=1e-6)
    # One mode of 1e-5 cm^-1 beside two stiff ones: the harmonic entropy of
    # it is k (1 - ln(h c w / kT)) and grows without bound as w falls, the
    # quasi-RRHO one tends to the free rotor of the moment B = 1e-44 kg m^2,
    # k (1/2 + ln sqrt(8 pi^3 B kT / h^2)).
    base = [3700.0, 3800.0]
    geometry = [[0, 0, 0], [0, 0, 0.96], [0, 0.93, -0.24]]

    def entropies(modes):
        t = ideal_gas(0.0, modes, [16.0, 1.0, 1.0], geometry, 1, linear=False)
        return t.entropy, t.entropy_quasi_rrho

    s_soft, q_soft = entropies([1e-5] + base)
    s_base, q_base = entropies(base)
    kt = ase.units.kB * 298.15
    x = 1e-5 * ase.units._hplanck * ase.units._c * 100 / ase.units._e / kt
    assert s_soft - s_base == pytest.approx(ase.units.kB * (1 - math.log(x)), rel=1e-3)
    h, k = ase.units._hplanck, ase.units._k
    rotor = 0.5 + math.log(math.sqrt(8 * math.pi**3 * 1e-44 * k * 298.15 / h**2))
    assert q_soft - q_base == pytest.approx(ase.units.kB * rotor, rel=1e-4)
    with pytest.raises(ValueError, match="temperature"):
        ideal_gas(0.0, base, [16.0, 1.0, 1.0], [[0, 0, 0], [0, 0, 1], [0, 1, 0]], 1,
                  temperature=0.0)


def _turned(atoms, seed):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return atoms.positions @ q.T * np.sign(np.linalg.det(q)) + rng.normal(size=3) * 10


@pytest.mark.parametrize("name, sigma", [
    ("H2O", 2), ("NH3", 3), ("CH4", 12), ("C6H6", 12), ("C2H6", 6), ("C2H4", 4),
    ("CO2", 2), ("HCN", 1), ("N2", 2), ("CH3OH", 1), ("C3H4_D2d", 4), ("CH3", 6),
    ("C60", 60)])
def test_rotational_symmetry_numbers(name, sigma):
    atoms = read(EXAMPLES / "c60.xyz") if name == "C60" else molecule(name)
    assert rotational_symmetry_number(atoms.numbers, atoms.positions) == sigma
    # Turned and moved, and shaken below the tolerance.
    turned = _turned(atoms, 7) + np.random.default_rng(3).normal(scale=2e-3, size=(len(atoms), 3))
    assert rotational_symmetry_number(atoms.numbers, turned) == sigma


def test_symmetry_beyond_the_tolerance_is_lost():
    atoms = molecule("CH4")
    atoms.positions[1] *= 1.2  # one C-H bond 20% longer: C3v
    assert rotational_symmetry_number(atoms.numbers, atoms.positions) == 3
    assert rotational_symmetry_number([1], [[0, 0, 0]]) == 1
    assert rotational_symmetry_number([1, 8], [[0, 0, 0], [0, 0, 0.97]]) == 1


def test_a_hydrogen_atom_has_no_lumo():
    atoms = Atoms("H", [[0, 0, 0]])
    atoms.calc = TBRelax()
    r = atoms.calc.electronic(atoms)
    assert (r.homo, r.lumo) == (0, None) and math.isnan(r.homo_lumo_gap)
    assert atoms.calc.get_fermi_level() == r.orbital_energies[0]
