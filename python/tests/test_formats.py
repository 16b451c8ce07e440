"""The files chemists bring, through the command line: SDF and MOL2 (Open
Babel) in and out with their bonds and charges, every frame of a
multi-frame file, output names that keep the input's extension, and
outputs that say when the run did not converge."""

import json

import numpy as np
import pytest
from ase.build import molecule
from ase.io import read, write

import tbrelax
from helpers import EXAMPLES, run_cli
from tbrelax.ase import TBRelax
from tbrelax.optimize import TBOptimizer

pybel = pytest.importorskip("openbabel.pybel")


def built(smiles, title):
    """A molecule with hydrogens and 3D coordinates (RDKit's ETKDG, quicker
    than Open Babel's builder), as Open Babel holds it and writes it."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit.Chem import AllChem

    m = Chem.AddHs(Chem.MolFromSmiles(smiles))
    AllChem.EmbedMolecule(m, randomSeed=7)
    mol = pybel.readstring("mol", Chem.MolToMolBlock(m))
    mol.title = title
    return mol


def bonds_and_charges(mol):
    ob = pybel.ob
    bonds = {(min(b.GetBeginAtomIdx(), b.GetEndAtomIdx()), max(b.GetBeginAtomIdx(),
             b.GetEndAtomIdx())) for b in ob.OBMolBondIter(mol.OBMol)}
    return bonds, [a.formalcharge for a in mol.atoms], [a.atomicnum for a in mol.atoms]


def report(run):
    assert run.returncode in (0, 3), run.stderr
    return json.loads(run.stdout)["molecules"]


def test_the_charge_of_an_sdf_open_babel_wrote_is_used(tmp_path):
    built("[NH4+]", "ammonium").write("sdf", str(tmp_path / "nh4.sdf"))
    run = run_cli("relax", "nh4.sdf", "--trajectory", "t.xyz", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "# H4N, charge +1 (the file), unpaired electrons: the fewest" in run.stdout
    last = read(tmp_path / "t.xyz", -1)
    symbols = last.get_chemical_symbols()
    ion = tbrelax.Calculator(charge=1).evaluate(symbols, last.positions).energy
    neutral = tbrelax.Calculator().evaluate(symbols, last.positions).energy
    assert last.get_potential_energy() == pytest.approx(ion, abs=1e-8)
    assert abs(ion - neutral) > 1.0
    out = next(pybel.readfile("sdf", str(tmp_path / "nh4_sdf_relaxed.sdf")))
    assert out.charge == 1 and out.data["charge"] == "1" and out.data["converged"] == "true"


def test_without_open_babel_an_sdf_keeps_its_charge_and_a_mol2_says_what_it_needs(
        tmp_path, monkeypatch, capsys):
    from tbrelax.app import molfiles
    from tbrelax.cli import main

    built("[NH4+]", "ammonium").write("sdf", str(tmp_path / "nh4.sdf"))
    built("CC(=O)[O-]", "acetate").write("mol2", str(tmp_path / "acetate.mol2"))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(molfiles, "openbabel", lambda: None)
    assert main(["relax", "nh4.sdf", "--json"]) == 0
    (ammonium,) = json.loads(capsys.readouterr().out)["molecules"]
    assert ammonium["charge"] == 1  # from the molfile's M  CHG line, ASE's reader dropping it
    assert main(["relax", "acetate.mol2"]) == 4
    assert capsys.readouterr().err == ("tbrelax: acetate.mol2: reading .mol2 files needs Open "
                                       "Babel's Python bindings (Debian: python3-openbabel)\n")
    assert (tmp_path / "nh4_sdf_relaxed.xyz").exists()  # SDF cannot be written: extended XYZ


@pytest.mark.parametrize("fmt, smiles, charge", [
    ("mol2", "CC(=O)[O-]", -1),
    ("sdf", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", 0),  # caffeine
    ("sdf", "[NH3+]CC(=O)[O-]", 0),  # a zwitterion: formal charges that sum to 0
])
def test_sdf_and_mol2_keep_their_bonds_and_charges_both_ways(tmp_path, fmt, smiles, charge):
    given = built(smiles, "x")
    given.write(fmt, str(tmp_path / f"x.{fmt}"))
    (result,) = report(run_cli("relax", f"x.{fmt}", "--json", cwd=tmp_path))
    assert result["charge"] == charge and result["status"] == 0
    out = next(pybel.readfile(fmt, str(tmp_path / f"x_{fmt}_relaxed.{fmt}")))
    assert bonds_and_charges(out) == bonds_and_charges(given)
    moved = np.array([a.coords for a in out.atoms]) - np.array([a.coords for a in given.atoms])
    assert np.abs(moved).max() > 1e-3  # relaxed, not copied
    where = out.data["Comment"] if fmt == "mol2" else out.data["energy_eV"]
    assert repr(result["energy_eV"]) in where


def test_every_frame_of_a_file_is_relaxed_or_the_one_chosen(tmp_path):
    names = ["H2O", "CH4", "NH3", "CH3OH", "HCOOH"]
    write(tmp_path / "five.extxyz", [molecule(m) for m in names])
    results = report(run_cli("relax", "five.extxyz", "--json", cwd=tmp_path))
    assert [r["name"] for r in results] == [f"five.extxyz@{k}" for k in range(5)]
    relaxed = read(tmp_path / "five_extxyz_relaxed.extxyz", ":")
    assert [a.get_chemical_formula() for a in relaxed] == \
        [molecule(m).get_chemical_formula() for m in names]
    for k, (r, atoms) in enumerate(zip(results, relaxed)):
        alone = molecule(names[k])
        alone.calc = TBRelax()
        TBOptimizer(alone, logfile=None).run(fmax=0.005, steps=10000)
        assert r["energy_eV"] == alone.get_potential_energy()  # the same path, the same bits
        assert atoms.info["converged"] is True and atoms.info["name"] == f"five.extxyz@{k}"
    (third,) = report(run_cli("relax", "five.extxyz@2", "--json", cwd=tmp_path))
    assert third["energy_eV"] == results[2]["energy_eV"]
    assert (tmp_path / "five_extxyz_2_relaxed.extxyz").exists()
    for command in ("relax", "energy"):
        run = run_cli(command, "five.extxyz@7", cwd=tmp_path)
        assert (run.returncode, run.stderr) == (4, "tbrelax: five.extxyz@7: there is no "
                                                   "molecule @7: the file holds 5\n")
    run = run_cli("energy", "five.extxyz", cwd=tmp_path)
    assert (run.returncode, run.stderr) == (4, "tbrelax: five.extxyz holds 5 molecules: "
                                               "choose one as five.extxyz@N (N from 0)\n")


def test_inputs_of_one_stem_do_not_overwrite_one_another(tmp_path):
    water = read(EXAMPLES / "water.xyz")
    write(tmp_path / "water.xyz", water, format="xyz")
    write(tmp_path / "water.pdb", water, format="proteindatabank")
    pybel.readstring("xyz", (EXAMPLES / "water.xyz").read_text()).write(
        "sdf", str(tmp_path / "water.sdf"))
    for name in ("water.xyz", "water.pdb", "water.sdf"):
        assert run_cli("relax", name, cwd=tmp_path).returncode == 0
    outputs = {"water_relaxed.xyz": "extxyz", "water_pdb_relaxed.pdb": "proteindatabank",
               "water_sdf_relaxed.sdf": "sdf"}
    assert {p.name for p in tmp_path.iterdir()} == {"water.xyz", "water.pdb", "water.sdf",
                                                   *outputs}
    for name, fmt in outputs.items():
        got = read(tmp_path / name, format=fmt)
        assert got.get_chemical_symbols() == ["O", "H", "H"], name


def test_a_run_that_did_not_converge_says_so_in_its_output(tmp_path):
    built("CCCCO", "butanol").write("sdf", str(tmp_path / "b.sdf"))
    for out, converged in (("cut.sdf", "false"), ("cut.xyz", False)):
        run = run_cli("relax", "b.sdf", "--steps", "2", "--output", out, cwd=tmp_path)
        assert run.returncode == 3, run.stderr
        if out.endswith(".sdf"):
            got = next(pybel.readfile("sdf", str(tmp_path / out))).data
            assert (got["converged"], got["steps"]) == (converged, "2")
        else:
            info = read(tmp_path / out).info
            assert (info["converged"], info["steps"]) == (converged, 2)


@pytest.mark.parametrize("out", ["o2.xyz", "o2.sdf", "o2.mol2"])
def test_what_a_run_used_is_read_back_from_its_output(tmp_path, out):
    # Triplet O2 and a cation: tbrelax's own files carry the charge and the
    # unpaired electrons, so that the next command evaluates the same molecule.
    from tbrelax.app.molfiles import read_frames
    from tbrelax.ase import electronic_state

    write(tmp_path / "o2.extxyz", molecule("O2"))
    for charge, unpaired in ((0, 2), (1, 1)):
        run = run_cli("relax", "o2.extxyz", "--output", out, "--charge", charge, "--unpaired",
                      unpaired, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        (frame,), error = read_frames(str(tmp_path / out))
        e = electronic_state(frame.atoms)
        assert (error, e.charge, e.unpaired) == (None, charge, unpaired)
        again = run_cli("energy", out, cwd=tmp_path)
        assert f"electrons: charge {charge:+d} (the file)".replace("+0", "0") in again.stdout
