#!/usr/bin/python3
"""Writes the start geometries of the optimizer benchmark (bench/optimizer/starts/).

Each molecule is embedded from its SMILES by RDKit (hydrogens added, ETKDGv3
from random coordinates, randomSeed 7), without a force-field pre-clean, so
that the optimizers start from the same rough geometry; C60 is examples/c60.xyz. The files are committed:
the benchmark itself needs no RDKit. Rerunning this script reproduces them for
the same RDKit version (2022.09 here).

Usage: /usr/bin/python3 bench/optimizer/make_starts.py
"""

import shutil
from pathlib import Path

from rdkit import Chem
from rdkit.Chem import AllChem

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

ALA10 = "N" + "[C@@H](C)C(=O)N" * 9 + "[C@@H](C)C(=O)O"

SMILES = {
    "caffeine": "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
    "glucose": "OC[C@H]1OC(O)[C@H](O)[C@@H](O)[C@@H]1O",
    "adenosine": "Nc1ncnc2c1ncn2[C@@H]1O[C@H](CO)[C@@H](O)[C@H]1O",
    "morphine": "CN1CC[C@]23c4c5ccc(O)c4O[C@H]2[C@@H](O)C=C[C@H]3[C@H]1C5",
    "sucrose": "OC[C@H]1O[C@@](CO)(O[C@H]2O[C@H](CO)[C@@H](O)[C@H](O)[C@H]2O)[C@@H](O)[C@@H]1O",
    "retinol": "CC1=C(C(CCC1)(C)C)/C=C/C(=C/C=C/C(=C/CO)/C)/C",
    "testosterone": "C[C@]12CC[C@H]3[C@@H](CCC4=CC(=O)CC[C@@]34C)[C@@H]1CC[C@@H]2O",
    "oleic_acid": "CCCCCCCC/C=C\\CCCCCCCC(=O)O",
    "icosane": "C" * 20,
    "cholesterol": "C[C@H](CCCC(C)C)[C@H]1CC[C@H]2[C@@H]3CC=C4C[C@@H](O)CC[C@]4(C)[C@H]3CC[C@]12C",
    "leu_enkephalin": "CC(C)C[C@H](NC(=O)[C@H](Cc1ccccc1)NC(=O)CNC(=O)CNC(=O)[C@@H](N)Cc1ccc(O)cc1)"
                      "C(=O)O",
    "polyalanine": ALA10,
    "beta_cyclodextrin": "OC[C@H]1O[C@@H]2O[C@H]3[C@H](O)[C@@H](O)[C@@H](O[C@@H]3CO)O[C@H]3[C@H](O)"
                         "[C@@H](O)[C@@H](O[C@@H]3CO)O[C@H]3[C@H](O)[C@@H](O)[C@@H](O[C@@H]3CO)"
                         "O[C@H]3[C@H](O)[C@@H](O)[C@@H](O[C@@H]3CO)O[C@H]3[C@H](O)[C@@H](O)"
                         "[C@@H](O[C@@H]3CO)O[C@H]3[C@H](O)[C@@H](O)[C@@H](O[C@@H]3CO)O[C@H]1"
                         "[C@H](O)[C@H]2O",
    "octacontane": "C" * 80,
}


def embed(name: str, smiles: str) -> str:
    mol = Chem.MolFromSmiles(smiles)
    if mol is None:
        raise SystemExit(f"{name}: RDKit cannot read the SMILES {smiles}")
    mol = Chem.AddHs(mol)
    params = AllChem.ETKDGv3()
    params.randomSeed = 7
    params.useRandomCoords = True  # embeds the long chains, which the eigenvector start fails
    if AllChem.EmbedMolecule(mol, params) != 0:
        raise SystemExit(f"{name}: ETKDG found no embedding")
    pos = mol.GetConformer().GetPositions()
    lines = [str(mol.GetNumAtoms()), name]
    lines += [f"{a.GetSymbol():2s} {x:14.8f} {y:14.8f} {z:14.8f}"
              for a, (x, y, z) in zip(mol.GetAtoms(), pos)]
    return "\n".join(lines) + "\n"


# For the optimizer's own time per step at 20 and 251 atoms, beside the set.
TIMING = {"hexane": "C" * 6, "c83h168": "C" * 83}


def main() -> None:
    out = HERE / "starts"
    out.mkdir(exist_ok=True)
    for name, smiles in SMILES.items():
        (out / f"{name}.xyz").write_text(embed(name, smiles))
    timing = HERE / "timing"
    timing.mkdir(exist_ok=True)
    for name, smiles in TIMING.items():
        (timing / f"{name}.xyz").write_text(embed(name, smiles))
    shutil.copyfile(ROOT / "examples" / "c60.xyz", out / "c60.xyz")
    for f in sorted(out.glob("*.xyz")):
        print(f.name, f.read_text().split("\n", 1)[0])


if __name__ == "__main__":
    main()
