"""The library's Hessian and harmonic analysis against ASE's own finite
differences of the forces, and the invariants of the modes."""

import numpy as np
import pytest
from ase.build import molecule
from ase.optimize import LBFGS
from ase.vibrations import Vibrations

import tbrelax
from helpers import MOLECULES
from tbrelax.ase import TBRelax

MASSES = {"H": 1.0, "C": 12.0, "N": 14.0, "O": 16.0}  # the library's, u


def analysed(symbols, positions):
    r = tbrelax.Calculator().evaluate(symbols, positions, hessian=True)
    return r, tbrelax.vibrations(symbols, positions, r.hessian)


@pytest.fixture(scope="module")
def relaxed_water():
    atoms = molecule("H2O")
    atoms.calc = TBRelax()
    assert LBFGS(atoms, logfile=None).run(fmax=1e-4)
    return atoms


def test_wavenumbers_agree_with_ase_vibrations(relaxed_water, tmp_path):
    atoms = relaxed_water.copy()
    atoms.calc = TBRelax()
    atoms.set_masses([MASSES[s] for s in atoms.get_chemical_symbols()])
    # ASE's default step of 0.01 Angstrom costs the bend 2 cm^-1 of truncation.
    vib = Vibrations(atoms, name=str(tmp_path / "vib"), delta=0.002)
    vib.run()
    ase_wavenumbers = vib.get_frequencies()[-3:]
    assert np.all(ase_wavenumbers.imag == 0)
    _, v = analysed(atoms.get_chemical_symbols(), atoms.positions)
    ours = v.wavenumbers[~v.rigid]
    assert ours.shape == (3,)
    np.testing.assert_allclose(ours, ase_wavenumbers.real, atol=1.0)
    # The zero-point energy, from ASE's energies of the three vibrations
    # (its get_zero_point_energy() adds the rigid modes' too), eV.
    assert v.zero_point_energy == pytest.approx(0.5 * vib.get_energies()[-3:].real.sum(), abs=1e-5)


@pytest.mark.parametrize("name, rigid", [("h_atom", 3), ("hcn", 5), ("water", 6), ("glycine", 6)])
def test_rigid_modes_are_told_apart(name, rigid):
    mol = tbrelax.read_xyz(str(MOLECULES / f"{name}.xyz"))
    _, v = analysed(mol.symbols, mol.positions)
    n3 = 3 * len(mol.symbols)
    assert v.wavenumbers.shape == (n3,) and v.rigid.shape == (n3,) and v.rigid.dtype == bool
    assert v.modes.shape == (n3, len(mol.symbols), 3)
    assert v.rigid.sum() == rigid
    assert np.all(np.diff(v.wavenumbers) >= 0)


def test_modes_solve_the_mass_weighted_problem():
    """Mode k's displacements d satisfy H d = lambda M d, are orthogonal in
    the mass metric, and lambda goes as the signed square of the wavenumber,
    with one constant for all modes."""
    mol = tbrelax.read_xyz(str(MOLECULES / "glycine.xyz"))
    r, v = analysed(mol.symbols, mol.positions)
    m = np.repeat([MASSES[s] for s in mol.symbols], 3)
    d = v.modes.reshape(len(v.wavenumbers), -1)  # row k: mode k
    np.testing.assert_allclose(np.linalg.norm(d, axis=1), 1.0, rtol=1e-12)
    vib = ~v.rigid
    lam = np.einsum("ki,ij,kj->k", d, r.hessian, d) / np.einsum("ki,i,ki->k", d, m, d)
    residual = d @ r.hessian.T - lam[:, None] * (d * m)
    assert np.abs(residual[vib]).max() <= 1e-8 * np.abs(r.hessian).max()
    gram = np.einsum("ki,i,li->kl", d, m, d)
    assert np.abs(gram - np.diag(np.diag(gram))).max() <= 1e-10
    ratio = lam[vib] / (np.sign(v.wavenumbers[vib]) * v.wavenumbers[vib] ** 2)
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-9)


def test_molden_text_lists_the_vibrations(relaxed_water):
    symbols = relaxed_water.get_chemical_symbols()
    _, v = analysed(symbols, relaxed_water.positions)
    text = v.molden
    assert text.startswith("[Molden Format]\n")
    freq = text.split("[FREQ]\n")[1].split("[")[0].split()
    np.testing.assert_allclose([float(x) for x in freq], v.wavenumbers[~v.rigid], atol=1e-4)
