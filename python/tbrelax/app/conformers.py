"""A SMILES relaxed as chemists screen it: K conformers embedded and
pre-cleaned by RDKit (tbrelax.app.smiles), each relaxed with the model, the
lowest kept, and the bonds of its relaxed geometry compared with the
SMILES'. The relax command and a batch's task both run it, each with its own
way of relaxing one conformer."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional

import numpy as np
from ase import Atoms

from .status import Status


@dataclass
class Conformer:
    """One conformer's relaxation: its index (0 for the first embedded),
    the force field's energy after the pre-clean (kcal/mol, None without
    one), and the model's outcome: status (OK converged, NOT_CONVERGED,
    FAILED), energy (eV), fmax (eV/Angstrom), steps, positions, forces."""

    index: int
    force_field_energy: Optional[float] = None
    status: Status = Status.FAILED
    error: str = ""
    energy: Optional[float] = None
    fmax: Optional[float] = None
    steps: Optional[int] = None
    converged: bool = False
    positions: Optional[np.ndarray] = None
    forces: Optional[np.ndarray] = None


@dataclass
class SmilesRun:
    """What a SMILES gave: its canonical SMILES and InChIKey, the charge and
    unpaired electrons it says, the atoms (numbers, bonds, formal charges,
    radicals of the SMILES), every conformer, the lowest (best, None when
    none has an energy), the SMILES perceived from the lowest relaxed
    geometry and whether its bonds differ from the SMILES', and the seconds
    spent embedding, pre-cleaning and relaxing with the model."""

    smiles: str
    inchikey: str
    charge: int
    unpaired: int
    numbers: np.ndarray
    bonds: np.ndarray
    formal_charges: np.ndarray
    radicals: np.ndarray
    force_field: str
    conformers: List[Conformer] = field(default_factory=list)
    best: Optional[int] = None
    relaxed_smiles: str = ""
    connectivity_changed: Optional[bool] = None
    embed_seconds: float = 0.0
    preclean_seconds: float = 0.0
    model_seconds: float = 0.0

    @property
    def lowest(self) -> Optional[Conformer]:
        return None if self.best is None else self.conformers[self.best]

    def atoms(self, conformer: Optional[Conformer] = None) -> Atoms:
        """A conformer's relaxed geometry (the lowest by default), with the
        SMILES' formal charges, radicals and charge."""
        c = conformer or self.lowest
        assert c is not None and c.positions is not None
        atoms = Atoms(numbers=self.numbers, positions=c.positions)
        if self.formal_charges.any():
            atoms.set_initial_charges(self.formal_charges)
        if self.radicals.any():
            atoms.set_initial_magnetic_moments(self.radicals)
        atoms.info["charge"] = self.charge
        return atoms


def relax_conformers(smiles: str, conformers: int, seed: int,
                     relax: Callable[[Atoms, Conformer], None]) -> SmilesRun:
    """Embeds and pre-cleans the SMILES' conformers, calls relax(atoms, c)
    on each (it fills c's outcome; atoms carry the SMILES' charge and
    radicals), and keeps the lowest energy. Raises SmilesError for a SMILES
    that cannot make a molecule, ImportError without RDKit."""
    from . import smiles as chem

    e = chem.embed(smiles, conformers, seed)
    mol = e.mol
    run = SmilesRun(
        smiles=e.smiles, inchikey=chem.inchikey(mol), charge=e.charge, unpaired=e.unpaired,
        numbers=np.array([a.GetAtomicNum() for a in mol.GetAtoms()], dtype=np.int64),
        bonds=chem.bonds_of(mol),
        formal_charges=np.array([a.GetFormalCharge() for a in mol.GetAtoms()], dtype=float),
        radicals=np.array([a.GetNumRadicalElectrons() for a in mol.GetAtoms()], dtype=float),
        force_field=e.force_field, embed_seconds=e.embed_seconds,
        preclean_seconds=e.preclean_seconds)
    start = time.perf_counter()
    try:
        for k in range(len(e.ids)):
            c = Conformer(k, e.force_field_energies[k])
            run.conformers.append(c)
            relax(chem.atoms_of(e, k), c)
    finally:
        run.model_seconds = time.perf_counter() - start
        done = [c for c in run.conformers if c.energy is not None and c.positions is not None]
        if done:
            run.best = min(done, key=lambda c: (c.energy, c.index)).index
    if run.lowest is not None:
        run.relaxed_smiles, run.connectivity_changed = chem.perceive(e, run.lowest.positions)
    return run
