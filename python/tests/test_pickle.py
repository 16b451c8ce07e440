"""Calculators travel: pickled and deep-copied they keep their options (not
the library's work arrays) and give the same bits, so that ASE's NEB, a
multiprocessing pool and Dask can take Atoms with the calculator attached."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest
from ase import Atoms
from ase.io import read
from ase.optimize import BFGS, FIRE

import tbrelax
from helpers import EXAMPLES, assert_same_bits
from tbrelax.ase import TBRelax

try:
    from ase.mep import NEB
except ImportError:  # ASE before 3.23
    from ase.neb import NEB

OPTIONS = {"method": "finite_difference", "solver": "householder_ql", "threads": 2,
           "lapack_threads": 1, "charge": 1, "unpaired": 1}


def test_the_modules_calculator_keeps_its_options_and_its_bits():
    glycine = read(EXAMPLES / "glycine.xyz")
    symbols, positions = glycine.get_chemical_symbols(), glycine.positions
    calc = tbrelax.Calculator(**OPTIONS)
    want = calc.evaluate(symbols, positions)
    for twin in (pickle.loads(pickle.dumps(calc)), copy.deepcopy(calc), copy.copy(calc)):
        assert [getattr(twin, k) for k in OPTIONS] == list(OPTIONS.values())
        got = twin.evaluate(symbols, positions)
        assert_same_bits(got.energy, want.energy, "energy")
        assert_same_bits(got.forces, want.forces, "forces")


def test_the_ase_calculator_travels_with_its_atoms():
    c60 = read(EXAMPLES / "c60.xyz")
    c60.calc = TBRelax(threads=1, unpaired=0)
    energy = c60.get_potential_energy()
    blob = pickle.dumps(c60)
    # The options and the last results, not the work arrays: one 240 x 240
    # matrix of them alone would be 460 kB.
    assert len(blob) < 20_000
    twins = [pickle.loads(blob), copy.deepcopy(c60)]
    c60.positions[0, 0] += 0.01
    moved = c60.get_potential_energy()
    for twin in twins:
        assert twin.calc.parameters["unpaired"] == 0 and twin.calc.options["threads"] == 1
        assert_same_bits(twin.get_potential_energy(), energy, "kept result")
        assert twin.calc.evaluations == 1  # answered from the results
        twin.positions[0, 0] += 0.01
        assert_same_bits(twin.get_potential_energy(), moved, "new result")


def _energy_and_forces(atoms):
    return atoms.get_potential_energy(), atoms.get_forces()


def test_images_evaluated_in_other_processes_give_the_same_bits():
    images = []
    for k in range(4):
        a = read(EXAMPLES / "water.xyz")
        a.rattle(0.05, seed=k)
        a.calc = TBRelax(charge=1)
        images.append(a)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        remote = pool.map(_energy_and_forces, images)
    for a, (e, f) in zip(images, remote):
        assert_same_bits(e, a.get_potential_energy(), "energy")
        assert_same_bits(f, a.get_forces(), "forces")


def test_a_dask_task_holds_atoms_with_the_calculator():
    dask = pytest.importorskip("dask")
    atoms = read(EXAMPLES / "benzene.xyz")
    atoms.calc = TBRelax()
    task = dask.delayed(_energy_and_forces)(atoms)
    (e, f), = dask.compute(task, scheduler="processes", num_workers=1)
    assert_same_bits(e, atoms.get_potential_energy(), "energy")
    assert_same_bits(f, atoms.get_forces(), "forces")


def test_neb_finds_the_symmetric_saddle_of_h_plus_h2():
    # H + H2 -> H2 + H along the line: the saddle is linear, symmetric H3, the
    # lowest energy of the symmetric stretch (found here apart, by a golden
    # section), and the barrier is measured from the end points.
    h2 = Atoms("H2", [[0, 0, 0], [0.74, 0, 0]])
    h2.calc = TBRelax()
    BFGS(h2, logfile=None).run(fmax=1e-5)
    d, span = h2.get_distance(0, 1), 2.6
    ends = [Atoms("H3", [[0, 0, 0], [x, 0, 0], [span, 0, 0]]) for x in (d, span - d)]
    images = [ends[0]] + [ends[0].copy() for _ in range(5)] + [ends[1]]
    for image in images:
        image.calc = TBRelax()
    neb = NEB(images, climb=True, parallel=False)
    neb.interpolate()
    assert FIRE(neb, logfile=None).run(fmax=0.005, steps=400)
    top = max(images, key=lambda a: a.get_potential_energy())
    assert abs(top.get_distance(0, 1) - top.get_distance(1, 2)) < 1e-3

    def symmetric(r):
        a = Atoms("H3", [[0, 0, 0], [r, 0, 0], [2 * r, 0, 0]])
        a.calc = TBRelax()
        return a.get_potential_energy()

    lo, hi, g = 0.8, 1.1, (np.sqrt(5) - 1) / 2
    for _ in range(60):
        a, b = hi - g * (hi - lo), lo + g * (hi - lo)
        lo, hi = (lo, b) if symmetric(a) < symmetric(b) else (a, hi)
    assert top.get_distance(0, 1) == pytest.approx(lo, abs=2e-3)
    assert top.get_potential_energy() == pytest.approx(symmetric(lo), abs=1e-4)
    assert top.get_potential_energy() - images[0].get_potential_energy() > 0.05
