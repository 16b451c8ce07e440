"""The chemistry of the command line: energy's table and JSON object, freq's
standard masses, infrared intensities, thermochemistry, stationary-point
warning, --relax and spectrum, the orbitals' cube files and their refusals,
and the batch table's gap and dipole."""

import json
import os

import numpy as np
import pytest
from ase.build import molecule
from ase.io import read, write
from ase.io.cube import read_cube_data

import tbrelax
from helpers import EXAMPLES, run_cli

WATER = EXAMPLES / "water.xyz"
GLYCINE = EXAMPLES / "glycine.xyz"
BOHR = 0.529177210544


def test_energy_prints_the_gap_charges_dipole_and_bonds(tmp_path):
    run = run_cli("energy", WATER, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    mol = tbrelax.read_xyz(str(WATER))
    r = tbrelax.Calculator().evaluate(mol.symbols, mol.positions, properties=True)
    lines = run.stdout.splitlines()
    gap = [line for line in lines if line.startswith("homo-lumo gap (eV): ")][0]
    assert float(gap.split()[3]) == pytest.approx(r.homo_lumo_gap, abs=1e-4)
    charges = lines[lines.index(next(x for x in lines if "charge (e)" in x)) + 1:][:3]
    assert [line.split()[1] for line in charges] == ["O", "H", "H"]
    np.testing.assert_allclose([float(line.split()[2]) for line in charges], r.charges,
                               atol=1e-4)
    bonds = [line for line in lines if " - " in line or "-  " in line]
    assert len(bonds) == 2 and all("O" in b and "H" in b for b in bonds)


def test_energy_json_holds_every_key_in_its_units(tmp_path):
    run = run_cli("energy", GLYCINE, "--json", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    mol = tbrelax.read_xyz(str(GLYCINE))
    r = tbrelax.Calculator().evaluate(mol.symbols, mol.positions, properties=True)
    assert out["energy"] == r.energy
    np.testing.assert_array_equal(out["forces"], r.forces)
    np.testing.assert_array_equal(out["charges"], r.charges)
    np.testing.assert_array_equal(out["dipole"], r.dipole)
    np.testing.assert_array_equal(out["orbital_energies"], r.orbital_energies)
    np.testing.assert_array_equal(out["occupations"], r.occupations)
    assert out["homo_lumo_gap"] == r.homo_lumo_gap
    pairs = {(i, j): order for i, j, order in out["bond_orders"]}
    n = len(mol.symbols)
    for i in range(n):
        for j in range(i + 1, n):
            if r.bond_orders[i, j] >= 0.05:
                assert pairs.pop((i, j)) == r.bond_orders[i, j]
    assert not pairs  # every pair listed is i < j, from 0, of order 0.05 or more


def test_energy_json_of_a_hydrogen_atom_has_no_gap(tmp_path):
    (tmp_path / "h.xyz").write_text("1\n\nH 0 0 0\n")
    out = json.loads(run_cli("energy", "h.xyz", "--json", cwd=tmp_path).stdout)
    assert out["homo_lumo_gap"] is None and out["lumo"] is None and out["bond_orders"] == []


@pytest.fixture(scope="module")
def relaxed_water(tmp_path_factory):
    folder = tmp_path_factory.mktemp("water")
    run = run_cli("relax", WATER, "--fmax", "1e-5", "--output", "w.xyz", cwd=folder)
    assert run.returncode == 0, run.stderr
    return folder / "w.xyz"


def test_freq_json_with_standard_masses_infrared_and_thermochemistry(relaxed_water, tmp_path):
    run = run_cli("freq", relaxed_water, "--json", "--temperature", "500", "--pressure", "2e5",
                  "--molden", "w.molden", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # relaxed: no warning
    out = json.loads(run.stdout)
    atoms = read(relaxed_water)
    s = atoms.get_chemical_symbols()
    r = tbrelax.Calculator().evaluate(s, atoms.positions, hessian=True, properties=True)
    v = tbrelax.vibrations(s, atoms.positions, r.hessian, masses=tbrelax.standard_masses(s),
                           dipole_derivatives=r.dipole_derivatives)
    np.testing.assert_array_equal(out["wavenumbers"], v.wavenumbers[~v.rigid])
    np.testing.assert_array_equal(out["ir_intensities"], v.ir_intensities[~v.rigid])
    assert out["zero_point_energy"] == v.zero_point_energy
    t = out["thermochemistry"]
    assert (t["temperature"], t["pressure"], t["symmetry_number"]) == (500.0, 2e5, 2)
    assert t["free_energy"] == pytest.approx(t["enthalpy"] - 500 * t["entropy"], abs=1e-12)
    assert t["free_energy_quasi_rrho"] <= t["free_energy"] + 1e-9
    assert set(t) >= {"enthalpy", "entropy", "free_energy", "free_energy_quasi_rrho"}
    assert (tmp_path / "w.molden").read_text() == v.molden


def test_freq_symmetry_number_given_and_the_programs_masses(relaxed_water, tmp_path):
    got = json.loads(run_cli("freq", relaxed_water, "--json", "--symmetry-number", "1",
                             "--masses", "whole", cwd=tmp_path).stdout)
    default = json.loads(run_cli("freq", relaxed_water, "--json", cwd=tmp_path).stdout)
    # Half as many rotations counted as one: k ln 2 more entropy.
    k_ln2 = 8.617333262e-5 * np.log(2)
    assert got["thermochemistry"]["symmetry_number"] == 1
    # Whole-number masses: lighter hydrogens, higher wavenumbers (0.35% or so).
    ratio = np.array(got["wavenumbers"]) / np.array(default["wavenumbers"])
    assert np.all(ratio > 1.002) and np.all(ratio < 1.005)
    d_s = got["thermochemistry"]["entropy"] - default["thermochemistry"]["entropy"]
    assert d_s == pytest.approx(k_ln2, rel=0.05)  # the masses' share is a few percent


def test_freq_warns_off_a_stationary_point_and_relax_relaxes(tmp_path):
    run = run_cli("freq", GLYCINE, "--molden", "g.molden", cwd=tmp_path)
    assert run.returncode == 0
    assert "is not a stationary point: the largest force is" in run.stderr
    assert "--relax" in run.stderr
    run = run_cli("freq", WATER, "--relax", "--json", "--molden", "w.molden", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "stationary" not in run.stderr
    out = json.loads(run.stdout)
    assert out["largest_force"] <= 1e-4
    relaxed = np.array(out["positions"])
    assert relaxed.shape == (3, 3) and not np.allclose(relaxed, read(WATER).positions)


def test_freq_draws_the_infrared_spectrum(relaxed_water, tmp_path):
    run = run_cli("freq", relaxed_water, "--spectrum", "ir.png", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "ir.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    bad = run_cli("freq", relaxed_water, "--spectrum", "ir.unknown", cwd=tmp_path)
    assert bad.returncode == 2 and "--spectrum ir.unknown" in bad.stderr


def test_lorentzians_keep_the_area_of_the_intensities():
    from tbrelax.app.cli.outputs import lorentzians

    grid = np.linspace(-20000.0, 24000.0, 400001)
    curve = lorentzians(grid, np.array([1000.0, 3000.0]), np.array([50.0, 7.0]), 20.0)
    assert np.trapz(curve, grid) == pytest.approx(57.0, rel=1e-3)
    assert curve[np.argmin(abs(grid - 1000.0))] == pytest.approx(50.0 / (np.pi * 10.0), rel=1e-3)


def test_orbitals_write_cube_files_that_integrate_to_one_and_the_electrons(tmp_path):
    """At 0.1 Angstrom the grid sum is within 1e-3 of the integral (the
    functions' cusps at the nuclei are most of its error)."""
    run = run_cli("orbitals", WATER, "--orbital", "homo", "--orbital", "lumo+1",
                  "--orbital", "1", "--density", "--out", "cubes", "--spacing", "0.1",
                  cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    names = sorted(os.listdir(tmp_path / "cubes"))
    assert names == ["water_density.cube", "water_orbital_1.cube", "water_orbital_4.cube",
                     "water_orbital_6.cube"]
    for name in names:
        data, atoms = read_cube_data(str(tmp_path / "cubes" / name))
        np.testing.assert_allclose(atoms.positions, read(WATER).positions, atol=1e-6)
        voxel = atoms.cell.volume / np.prod(data.shape) / BOHR**3  # bohr^3
        total = (data if "density" in name else data**2).sum() * voxel
        assert total == pytest.approx(8.0 if "density" in name else 1.0, rel=1e-3), name


# arguments, status, the one line on standard error (its start after "tbrelax: ")
BAD_ORBITALS = [
    (["--orbital", "7"], 2, "--orbital 7: the molecule has 6 orbitals, numbered 1 to 6"),
    (["--orbital", "homo-4"], 2, "--orbital homo-4: the molecule has 6 orbitals"),
    (["--orbital", "middle"], 2, "--orbital middle: give homo, lumo, homo-K, lumo+K or"),
    (["--spacing", "0"], 2, "--spacing 0: give a spacing above 0 Angstrom"),
    (["--spacing", "-0.2"], 2, "--spacing -0.2: give a spacing above 0 Angstrom"),
    (["--spacing", "1e-4"], 2, "--spacing 0.0001: the grid would have more than 100000000"),
    (["--out", "afile"], 5, "cannot write in afile: it is a file, not a folder"),
    (["--out", "afile/sub"], 5, "cannot make afile/sub: Not a directory"),
]


@pytest.mark.parametrize("args, status, message", BAD_ORBITALS,
                         ids=[" ".join(b[0]) for b in BAD_ORBITALS])
def test_bad_orbital_options_are_one_line_and_write_nothing(tmp_path, args, status, message):
    (tmp_path / "afile").write_text("")
    write(tmp_path / "w.xyz", read(WATER))
    before = sorted(os.listdir(tmp_path))
    run = run_cli("orbitals", "w.xyz", *args, cwd=tmp_path)
    assert run.returncode == status
    assert run.stderr.count("\n") == 1 and run.stderr.startswith(f"tbrelax: {message}"), run.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_the_lumo_of_a_molecule_without_an_empty_orbital(tmp_path):
    (tmp_path / "h.xyz").write_text("1\n\nH 0 0 0\n")
    run = run_cli("orbitals", "h.xyz", "--orbital", "lumo", cwd=tmp_path)
    assert run.returncode == 2
    assert run.stderr == ("tbrelax: --orbital lumo: the molecule has no empty orbital (its 1 "
                          "orbital holds every electron)\n")
    assert sorted(os.listdir(tmp_path)) == ["h.xyz"]
    # Without --orbital: the homo alone.
    run = run_cli("orbitals", "h.xyz", cwd=tmp_path)
    assert run.returncode == 0 and os.listdir(tmp_path).count("h_orbital_1.cube") == 1


def test_a_batch_row_has_the_gap_and_the_dipole():
    from tbrelax.app.batch.table import COLUMNS, outcome_row
    from tbrelax.app.batch.task import Job, RelaxOptions, relax_job

    atoms = molecule("H2CO")
    job = Job(name="h2co", source="h2co", numbers=atoms.numbers, positions=atoms.positions,
              digest="x", geometry="relaxed/h2co.xyz")
    out = relax_job(job, RelaxOptions(fmax=1e-3))
    assert out.status == 0, out.error
    r = tbrelax.Calculator(threads=1).evaluate(atoms.get_chemical_symbols(), out.positions,
                                               properties=True)
    assert out.gap == r.homo_lumo_gap
    assert out.dipole == float(np.linalg.norm(r.dipole))
    row = outcome_row(job, out, "relaxed/h2co.xyz")
    assert {"homo_lumo_gap_eV", "dipole_e_A"} <= set(COLUMNS)
    assert float(row["homo_lumo_gap_eV"]) == out.gap and float(row["dipole_e_A"]) == out.dipole
