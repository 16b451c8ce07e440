"""Molecules from SMILES with RDKit: parsed, hydrogens added, K conformers
embedded by ETKDG (version 3) from a fixed seed and pre-cleaned with RDKit's
MMFF94 (UFF where MMFF lacks parameters); the charge and unpaired electrons
from the SMILES' formal charges and radicals. And the bonds of a relaxed
geometry perceived again, to tell whether the relaxation changed them.

RDKit is an optional dependency: only the SMILES paths import this module.
Open Babel, where installed, gives the InChIKey (Debian's RDKit is built
without InChI) and the bond orders of a geometry whose bonds changed.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any, List, Optional, Tuple

import numpy as np
from ase import Atoms

#: The seed of the first conformer; conformer i is embedded from SEED + i,
#: so the first K of a larger set are the K conformers of a smaller one.
SEED = 61453
#: The model's elements.
ELEMENTS = ("H", "C", "N", "O")
#: Covalent radii (Angstrom; Cordero et al., Dalton Trans. 2008) and the
#: factor of their sum within which two atoms count as bonded (RDKit's and
#: Open Babel's rule of thumb).
RADII = {1: 0.31, 6: 0.76, 7: 0.71, 8: 0.66}
BONDED_WITHIN = 1.3
#: Most conformers of one molecule: more only costs time.
MAX_CONFORMERS = 1000
#: Longer SMILES are refused: no molecule the model is meant for comes near.
MAX_SMILES = 5000


class SmilesError(ValueError):
    """A SMILES that cannot make a molecule of the model: one line saying why."""


def _rdkit() -> Tuple[Any, Any]:
    try:
        from rdkit import Chem, RDLogger
        from rdkit.Chem import AllChem
    except ImportError as e:
        raise ImportError(f"SMILES need RDKit (Debian: python3-rdkit): {e}") from None
    RDLogger.DisableLog("rdApp.*")  # its messages would repeat ours, on standard error
    return Chem, AllChem


def parse(smiles: str) -> Any:
    """The RDKit molecule of a SMILES (hydrogens implicit), or SmilesError
    when RDKit cannot parse it or it holds an element other than H, C, N, O."""
    Chem, _ = _rdkit()
    text = smiles.strip()
    if not text:
        raise SmilesError("an empty SMILES")
    if len(text) > MAX_SMILES:
        raise SmilesError(f"a SMILES of {len(text)} characters: at most {MAX_SMILES} are read")
    mol = Chem.MolFromSmiles(text)
    if mol is None:
        raise SmilesError(f"RDKit cannot parse the SMILES {text!r}")
    for atom in mol.GetAtoms():
        if atom.GetSymbol() not in ELEMENTS:
            raise SmilesError(f"{text}: element {atom.GetSymbol()} (atom {atom.GetIdx()}) is not "
                              "one of the model's elements H, C, N, O")
    return mol


def canonical(mol: Any) -> str:
    """RDKit's canonical SMILES, stereochemistry included, hydrogens implicit."""
    Chem, _ = _rdkit()
    return Chem.MolToSmiles(Chem.RemoveHs(mol))


def charge_and_unpaired(mol: Any) -> Tuple[int, int]:
    """The formal charge and the radical electrons of the SMILES."""
    Chem, _ = _rdkit()
    return Chem.GetFormalCharge(mol), sum(a.GetNumRadicalElectrons() for a in mol.GetAtoms())


@dataclass
class Embedded:
    """The conformers of a SMILES. mol: RDKit's molecule with hydrogens and
    one conformer per id; force_field: "MMFF94", "UFF" or "" (none had the
    parameters); force_field_energies: kcal/mol after the pre-clean, per
    conformer (None without a force field); seconds of each stage."""

    smiles: str
    mol: Any
    ids: List[int]
    charge: int
    unpaired: int
    force_field: str = ""
    force_field_energies: List[Optional[float]] = field(default_factory=list)
    embed_seconds: float = 0.0
    preclean_seconds: float = 0.0


def embed(smiles: str, conformers: int = 1, seed: int = SEED) -> Embedded:
    """Hydrogens added, `conformers` conformers embedded (ETKDGv3, conformer i
    from seed + i; random starting coordinates for one that fails) and
    pre-cleaned with MMFF94 (or UFF). SmilesError when none can be embedded."""
    Chem, AllChem = _rdkit()
    if not 1 <= conformers <= MAX_CONFORMERS:
        raise ValueError(f"conformers must be 1 to {MAX_CONFORMERS}, not {conformers}")
    mol = parse(smiles)
    charge, unpaired = charge_and_unpaired(mol)
    text = canonical(mol)
    mol = Chem.AddHs(mol)
    start = time.perf_counter()
    ids: List[int] = []
    for k in range(conformers):
        for random_coordinates in (False, True):
            params = AllChem.ETKDGv3()
            params.randomSeed = seed + k
            params.clearConfs = False
            params.useRandomCoords = random_coordinates
            got = list(AllChem.EmbedMultipleConfs(mol, 1, params))
            if got:
                ids += got
                break
    embedded = time.perf_counter()
    if not ids:
        raise SmilesError(f"{text}: RDKit cannot embed it in three dimensions")
    out = Embedded(text, mol, ids, charge, unpaired, embed_seconds=embedded - start)
    if AllChem.MMFFHasAllMoleculeParams(mol):
        out.force_field = "MMFF94"
        results = AllChem.MMFFOptimizeMoleculeConfs(mol, numThreads=1, maxIters=1000)
    elif AllChem.UFFHasAllMoleculeParams(mol):
        out.force_field = "UFF"
        results = AllChem.UFFOptimizeMoleculeConfs(mol, numThreads=1, maxIters=1000)
    else:
        results = [(0, None)] * len(ids)
    out.force_field_energies = [e for _, e in results]
    out.preclean_seconds = time.perf_counter() - embedded
    return out


def atoms_of(e: Embedded, conformer: int) -> Atoms:
    """One conformer as ase.Atoms, with the formal charges as initial
    charges, the radical electrons as initial magnetic moments and the
    charge in info (what tbrelax.ase.TBRelax reads)."""
    mol = e.mol
    atoms = Atoms(numbers=[a.GetAtomicNum() for a in mol.GetAtoms()],
                  positions=mol.GetConformer(e.ids[conformer]).GetPositions())
    formal = [a.GetFormalCharge() for a in mol.GetAtoms()]
    if any(formal):
        atoms.set_initial_charges(formal)
    radicals = [a.GetNumRadicalElectrons() for a in mol.GetAtoms()]
    if any(radicals):
        atoms.set_initial_magnetic_moments(radicals)
    atoms.info["charge"] = e.charge
    return atoms


def bonds_of(mol: Any) -> np.ndarray:
    """The bonds (k, 3): atom i, atom j (from 0) and the order of a Kekulé
    structure (1, 2 or 3), as SDF and MOL2 take them."""
    Chem, _ = _rdkit()
    kekule = Chem.Mol(mol)
    Chem.Kekulize(kekule, clearAromaticFlags=True)
    return np.array([(b.GetBeginAtomIdx(), b.GetEndAtomIdx(), int(b.GetBondTypeAsDouble()))
                     for b in kekule.GetBonds()], dtype=np.int64).reshape(-1, 3)


def connectivity(numbers: np.ndarray, positions: np.ndarray) -> set:
    """The pairs (i, j), i < j, of atoms closer than BONDED_WITHIN times the
    sum of their covalent radii."""
    r = np.array([RADII[int(z)] for z in numbers])
    d = np.linalg.norm(positions[:, None, :] - positions[None, :, :], axis=-1)
    near = d < BONDED_WITHIN * (r[:, None] + r[None, :])
    i, j = np.nonzero(np.triu(near, 1))
    return set(zip(i.tolist(), j.tolist()))


def inchikey(mol: Any) -> str:
    """The standard InChIKey by Open Babel, "" where it is not installed."""
    from .molfiles import openbabel

    pybel = openbabel()
    if pybel is None:
        return ""
    Chem, _ = _rdkit()
    try:
        return pybel.readstring("mol", Chem.MolToMolBlock(mol)).write("inchikey").strip()
    except Exception:  # Open Babel without InChI, or a molecule it refuses
        return ""


def _perceived_orders(numbers: np.ndarray, positions: np.ndarray, pairs: set,
                      charge: int) -> str:
    """Canonical SMILES of a geometry whose bonds are the pairs, with the
    bond orders Open Babel perceives; "" without Open Babel or a result."""
    from .molfiles import openbabel

    pybel = openbabel()
    if pybel is None:
        return ""
    ob = pybel.ob
    m = ob.OBMol()
    m.BeginModify()
    for z, p in zip(numbers, positions):
        a = m.NewAtom()
        a.SetAtomicNum(int(z))
        a.SetVector(*map(float, p))
    for i, j in sorted(pairs):
        m.AddBond(i + 1, j + 1, 1)
    m.EndModify()
    m.SetTotalCharge(charge)
    m.PerceiveBondOrders()
    block = pybel.Molecule(m).write("mol")
    Chem, _ = _rdkit()
    perceived = Chem.MolFromMolBlock(block, removeHs=False)
    if perceived is not None:
        Chem.AssignStereochemistryFrom3D(perceived)
        return canonical(perceived)
    return pybel.Molecule(m).write("can").split("\t")[0].strip()


def perceive(e: Embedded, positions: np.ndarray) -> Tuple[str, bool]:
    """(relaxed_smiles, connectivity_changed) of a relaxed geometry of the
    molecule: which atoms are bonded is perceived from the distances; where
    that is the SMILES' connectivity, the SMILES' bond orders and charges
    hold and the stereochemistry is taken from the relaxed geometry (an
    inverted centre, a turned double bond show); where it is not (a proton
    moved, a ring opened), Open Babel perceives the bond orders."""
    Chem, _ = _rdkit()
    mol = e.mol
    numbers = np.array([a.GetAtomicNum() for a in mol.GetAtoms()])
    pairs = connectivity(numbers, positions)
    given = {tuple(sorted((b.GetBeginAtomIdx(), b.GetEndAtomIdx()))) for b in mol.GetBonds()}
    if pairs != given:
        return _perceived_orders(numbers, positions, pairs, e.charge), True
    relaxed = Chem.Mol(mol)
    relaxed.RemoveAllConformers()
    conf = Chem.Conformer(len(numbers))
    for k, p in enumerate(positions):
        conf.SetAtomPosition(k, [float(x) for x in p])
    conf.Set3D(True)
    relaxed.AddConformer(conf, assignId=True)
    Chem.AssignStereochemistryFrom3D(relaxed)
    return canonical(relaxed), False
