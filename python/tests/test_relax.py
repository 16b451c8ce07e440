"""Relaxations through ASE against the tbrelax program: LBFGS ends at least
as low as tbrelax from the same start, and the steepest descent of
tbrelax.optimize retraces tbrelax's own path."""

import subprocess

import numpy as np
import pytest
from ase import Atoms
from ase.optimize import LBFGS

import tbrelax
from helpers import EXAMPLES, TBRELAX, molecule_of_output, run_tbrelax
from tbrelax.ase import TBRelax
from tbrelax.optimize import SteepestDescent


def atoms_of(xyz_text):
    mol = tbrelax.parse_xyz(xyz_text)
    return Atoms(mol.symbols, positions=mol.positions)


def programs_energy(xyz_text):
    mol = tbrelax.parse_xyz(xyz_text)
    return tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD).evaluate(mol.symbols, mol.positions).energy


@pytest.mark.parametrize("name", ["glycine", "octane"])
def test_lbfgs_ends_no_higher_than_tbrelax(name, tmp_path):
    start = (EXAMPLES / f"{name}.xyz").read_text()
    tbrelax_energy = programs_energy(molecule_of_output(run_tbrelax(start, tmp_path)))
    atoms = atoms_of(start)
    atoms.calc = TBRelax()
    assert LBFGS(atoms, logfile=None).run(fmax=0.005, steps=2000)
    assert np.sqrt((atoms.get_forces() ** 2).sum(axis=1)).max() < 0.005
    assert atoms.get_potential_energy() <= tbrelax_energy + 1e-6 * len(atoms)


def test_steepest_descent_retraces_tbrelax(tmp_path):
    """tbrelax writes output.xyz at the start of each block of 20 steps and
    stops after the block that gains too little: its output holds the
    geometry after 20 (blocks - 1) steps, to 8 decimals. Not to the bit:
    tbrelax's force call leaves x as (x + h) - h, a rounding that its
    finite-difference forces feel (3e-8 Angstrom after some 1300 steps).
    A wrong step or sign would be off by 1e-3 and more."""
    start = (EXAMPLES / "glycine.xyz").read_text()
    tmp_path.mkdir(exist_ok=True)
    (tmp_path / "input.xyz").write_text(start)
    run = subprocess.run([str(TBRELAX)], cwd=tmp_path, input="\n" * 10, capture_output=True,
                         text=True, timeout=300, check=True)
    blocks = run.stdout.splitlines().count(" .")
    assert blocks > 2
    want = tbrelax.parse_xyz(molecule_of_output(tmp_path / "output.xyz")).positions

    atoms = atoms_of(start)
    atoms.calc = TBRelax(**tbrelax.PROGRAMS_METHOD)
    sd = SteepestDescent(atoms, maxstep=1e9, logfile=None)  # no cap: tbrelax has none
    assert not sd.run(fmax=1e-12, steps=20 * (blocks - 1))
    assert sd.nsteps == 20 * (blocks - 1)
    assert np.abs(atoms.positions - want).max() <= 1e-6


@pytest.mark.parametrize("maxstep, capped", [(0.05, True), (10.0, False)])
def test_steepest_descent_step_and_its_cap(maxstep, capped):
    """H2 at 0.3 Angstrom: forces of tens of eV/Angstrom. Uncapped, each atom
    moves 0.005 F; capped, the whole step shrinks to maxstep, in F's direction."""
    atoms = Atoms("H2", positions=[[0, 0, 0], [0.1, 0.2, 0.2]])
    atoms.calc = TBRelax(**tbrelax.PROGRAMS_METHOD)
    forces = atoms.get_forces()
    before = atoms.positions.copy()
    SteepestDescent(atoms, maxstep=maxstep, logfile=None).run(fmax=1e-12, steps=1)
    moved = atoms.positions - before
    longest = np.sqrt((moved**2).sum(axis=1)).max()
    if capped:
        assert longest == pytest.approx(maxstep, rel=1e-12)
        scale = maxstep / np.sqrt((forces**2).sum(axis=1)).max()
        np.testing.assert_allclose(moved, forces * scale, rtol=1e-12, atol=1e-15)
    else:
        np.testing.assert_allclose(moved, 0.005 * forces, rtol=1e-12, atol=1e-15)
        assert longest < maxstep


def test_steepest_descent_refuses_a_step_that_is_no_step():
    atoms = Atoms("H2", positions=[[0, 0, 0], [0, 0, 0.74]])
    with pytest.raises(ValueError, match="must be > 0"):
        SteepestDescent(atoms, step=0.0)
