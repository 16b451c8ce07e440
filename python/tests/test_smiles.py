"""SMILES in: molecules built by RDKit with their charges and radicals,
relaxed, the lowest of K conformers kept, the bonds of the relaxed geometry
compared with the SMILES', and a bad SMILES one clear error (one row of a
batch)."""

import csv
import json

import numpy as np
import pytest

from helpers import run_cli

Chem = pytest.importorskip("rdkit.Chem")


def relaxed(capsys, *args):
    """relax --json in this process: (status, its molecules' reports)."""
    from tbrelax.cli import main

    status = main(["relax", *args, "--json"])
    return status, json.loads(capsys.readouterr().out)["molecules"]


def canonical(smiles):
    return Chem.MolToSmiles(Chem.MolFromSmiles(smiles))


# SMILES, charge, unpaired electrons (None: the fewest), whether its bonds stay
CASES = {
    "aspirin": ("CC(=O)Oc1ccccc1C(=O)O", 0, None, True),
    "caffeine": ("Cn1cnc2c1c(=O)n(C)c(=O)n2C", 0, None, True),
    "glycine zwitterion": ("[NH3+]CC(=O)[O-]", 0, None, None),  # a proton may move
    "allyl radical": ("[CH2]C=C", 0, 1, True),
    "triplet methylene": ("[CH2]", 0, 2, True),
    "ammonium": ("[NH4+]", 1, None, True),
    "2-aminocyclohexanol": ("N[C@@H]1CCCC[C@H]1O", 0, None, True),  # two stereocentres
    "dioxirane": ("C1OO1", 0, None, False),  # the model opens the ring
}


@pytest.mark.parametrize("name", CASES)
def test_smiles_are_built_relaxed_and_perceived_again(tmp_path, monkeypatch, capsys, name):
    smiles, charge, unpaired, kept = CASES[name]
    monkeypatch.chdir(tmp_path)
    status, (r,) = relaxed(capsys, "--smiles", smiles, "--output", "out.sdf")
    assert status == 0 and r["converged"]
    assert (r["smiles"], r["charge"], r["unpaired"]) == (canonical(smiles), charge, unpaired)
    assert r["inchikey"] and r["inchikey"].count("-") == 2
    if kept is not None:
        assert r["connectivity_changed"] is (not kept)
        assert (r["relaxed_smiles"] == r["smiles"]) is kept
    formula = Chem.rdMolDescriptors.CalcMolFormula(Chem.MolFromSmiles(r["relaxed_smiles"]))
    assert formula.rstrip("+-") == Chem.rdMolDescriptors.CalcMolFormula(
        Chem.MolFromSmiles(smiles)).rstrip("+-")
    # The file keeps the SMILES' bonds and charges; its energy is the report's.
    (out,) = Chem.SDMolSupplier(str(tmp_path / "out.sdf"), removeHs=False)
    assert Chem.MolToSmiles(Chem.RemoveHs(out)) == canonical(smiles)
    assert out.GetProp("energy_eV") == repr(r["energy_eV"])


def test_more_conformers_never_end_higher(tmp_path, monkeypatch, capsys):
    # Conformer k comes from seed + k: the one conformer of --conformers 1 is
    # the first of 5, relaxed the same way to the same bits.
    monkeypatch.chdir(tmp_path)
    ibuprofen = "CC(C)Cc1ccc(cc1)C(C)C(=O)O"
    _, (one,) = relaxed(capsys, "--smiles", ibuprofen, "--output", "one.sdf")
    status, (five,) = relaxed(capsys, "--smiles", ibuprofen, "--conformers", "5", "--output",
                              "five.sdf", "--trajectory", "t.xyz")
    assert status == 0
    energies = [c["energy_eV"] for c in five["conformers"]]
    assert len(energies) == 5 and energies[0] == one["energy_eV"]
    assert five["energy_eV"] == min(energies) <= one["energy_eV"]
    assert [c["lowest"] for c in five["conformers"]].count(True) == 1
    from ase.io import read

    frames = read(tmp_path / "t.xyz", ":")
    assert sorted({f.info["conformer"] for f in frames}) == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("smiles, says", [
    ("C1CC", "RDKit cannot parse the SMILES 'C1CC'"),
    ("Cl", "Cl: element Cl (atom 0) is not one of the model's elements H, C, N, O"),
    ("", "an empty SMILES"),
])
def test_a_smiles_that_makes_no_molecule_is_one_clear_line(tmp_path, smiles, says):
    run = run_cli("relax", "--smiles", smiles, "--output", "x.sdf", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (4, "", f"tbrelax: {says}\n")
    assert list(tmp_path.iterdir()) == []


def test_a_batch_of_smiles_files_gives_one_row_per_smiles(tmp_path):
    pytest.importorskip("distributed")
    (tmp_path / "mols").mkdir()
    (tmp_path / "mols" / "set.smi").write_text(
        "# SMILES name\nCCO ethanol\nC1CC broken\nCl chlorine\n[CH3] methyl\n")
    with open(tmp_path / "mols" / "table.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "SMILES", "activity"])
        w.writerow(["acid", "CC(=O)O", "1.5"])
        w.writerow(["ring", "C1OO1", "0.1"])
    run = run_cli("batch", "mols", "--out", "out", "--workers", "2", "--conformers", "2",
                  cwd=tmp_path, timeout=300)
    assert run.returncode == 4, run.stderr
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = {r["name"]: r for r in csv.DictReader(f)}
    want = {  # name: title, status, smiles, connectivity_changed, error
        "mols/set.smi@0": ("ethanol", "0", "CCO", "false", ""),
        "mols/set.smi@1": ("broken", "4", "", "", "RDKit cannot parse the SMILES 'C1CC'"),
        "mols/set.smi@2": ("chlorine", "4", "", "", "Cl: element Cl (atom 0) is not one of"),
        "mols/set.smi@3": ("methyl", "0", "[CH3]", "false", ""),
        "mols/table.csv@0": ("acid", "0", "CC(=O)O", "false", ""),
        "mols/table.csv@1": ("ring", "0", "C1OO1", "true", ""),
    }
    assert sorted(rows) == sorted(want)
    for name, (title, status, smiles, changed, error) in want.items():
        r = rows[name]
        assert (r["title"], r["status"], r["smiles"], r["connectivity_changed"]) == \
            (title, status, smiles, changed), name
        assert r["error"].startswith(error), name
    assert rows["mols/set.smi@3"]["unpaired"] == "1"
    with open(tmp_path / "out" / "conformers.csv", newline="") as f:
        conformers = list(csv.DictReader(f))
    for name in ("mols/set.smi@0", "mols/table.csv@0"):
        mine = [c for c in conformers if c["name"] == name]
        assert [c["conformer"] for c in mine] == ["0", "1"]
        lowest = [c for c in mine if c["lowest"] == "true"]
        assert len(lowest) == 1 and lowest[0]["energy_eV"] == rows[name]["energy_eV"]
        assert float(lowest[0]["energy_eV"]) == min(float(c["energy_eV"]) for c in mine)
    (sdf,) = Chem.SDMolSupplier(str(tmp_path / "out" / rows["mols/table.csv@0"]["geometry"]),
                                removeHs=False)
    assert Chem.MolToSmiles(Chem.RemoveHs(sdf)) == "CC(=O)O"
    assert np.isfinite(float(sdf.GetProp("energy_eV")))


def test_a_proton_that_moved_is_seen_in_the_perceived_smiles():
    # The zwitterion's NH3+ proton put on the carboxylate by hand: the bonds
    # perceived from that geometry are neutral glycine's.
    from tbrelax.app import smiles as chem

    e = chem.embed("[NH3+]CC(=O)[O-]")
    mol = e.mol
    positions = mol.GetConformer(e.ids[0]).GetPositions()
    n = next(a.GetIdx() for a in mol.GetAtoms() if a.GetSymbol() == "N")
    o = next(a.GetIdx() for a in mol.GetAtoms() if a.GetFormalCharge() == -1)
    h = next(x.GetIdx() for x in mol.GetAtomWithIdx(n).GetNeighbors() if x.GetSymbol() == "H")
    c = mol.GetAtomWithIdx(o).GetNeighbors()[0].GetIdx()
    away = positions[o] - positions[c]
    positions[h] = positions[o] + 0.97 * away / np.linalg.norm(away)
    assert chem.perceive(e, positions) == ("NCC(=O)O", True)
    assert chem.perceive(e, mol.GetConformer(e.ids[0]).GetPositions()) == (e.smiles, False)
