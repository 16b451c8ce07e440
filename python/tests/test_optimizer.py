"""The library's optimizer from Python: tbrelax.relax takes the C++ path bit
for bit, its callback sees every force call, may stop the run or raise out
of it and leaves the calculator usable; bad options are refused before any
evaluation; tbrelax.optimize.TBOptimizer relaxes ASE atoms as ASE's
optimizers do, with FixAtoms, the calculator's electrons, a trajectory and
results the calculator returns without evaluating again."""

import subprocess
import sys

import numpy as np
import pytest
from ase import Atoms
from ase.build import molecule
from ase.constraints import FixAtoms, FixBondLength
from ase.io import read

import tbrelax
from helpers import EXAMPLES, PYTHONPATH, RELAXHEX, SOURCE, assert_same_bits
from tbrelax.ase import TBRelax, TBRelaxInputError
from tbrelax.optimize import TBOptimizer

GLYCINE = EXAMPLES / "glycine.xyz"
DIMER = SOURCE / "tests" / "data" / "optimize" / "water_dimer.xyz"


def relax_hex(path, threads=1):
    """tb::relax on the file in C++ (tbrelaxhex): force calls, steps, energy, positions."""
    done = subprocess.run([str(RELAXHEX), str(path), str(threads)], capture_output=True,
                          text=True, timeout=300, check=True)
    values, positions = {}, []
    for line in done.stdout.splitlines():
        words = line.split()
        if words[0] == "atom":
            positions.append([float.fromhex(w) for w in words[2:5]])
        elif words[0] == "energy":
            values["energy"] = float.fromhex(words[1])
        else:
            values[words[0]] = int(words[1])
    return values, np.array(positions)


@pytest.mark.parametrize("path", [GLYCINE, DIMER], ids=["glycine", "water dimer"])
def test_the_python_path_is_the_cpp_path_bit_for_bit(path):
    want, positions = relax_hex(path)
    mol = tbrelax.read_xyz(str(path))
    for threads in (1, 8):  # and the thread count changes no bit of it
        r = tbrelax.relax(mol.symbols, mol.positions,
                          calculator=tbrelax.Calculator(threads=threads))
        assert r.converged and r.reason == "converged", r.message
        assert (r.force_calls, r.steps) == (want["force_calls"], want["steps"])
        assert_same_bits(r.energy, want["energy"], f"energy, {threads} threads")
        assert_same_bits(r.positions, positions, f"positions, {threads} threads")
    # What it returns is what the calculator says of the geometry returned.
    check = tbrelax.Calculator().evaluate(mol.symbols, r.positions)
    assert_same_bits(r.forces, check.forces, "forces")
    assert r.max_force == np.sqrt((r.forces**2).sum(axis=1)).max() < 0.005


def test_the_callback_sees_every_force_call_and_may_stop_the_run():
    mol = tbrelax.read_xyz(str(GLYCINE))
    full = tbrelax.relax(mol.symbols, mol.positions)
    seen = []
    r = tbrelax.relax(mol.symbols, mol.positions,
                      callback=lambda s: seen.append(s) or s.step == 3)
    assert (r.reason, r.converged, r.steps) == ("callback", False, 3)
    assert [s.force_calls for s in seen] == list(range(1, r.force_calls + 1))
    accepted = [s for s in seen if s.accepted]
    assert [s.step for s in accepted] == [0, 1, 2, 3]
    # The run stopped where it was told: the last geometry accepted, the same
    # bits as the full run's path there (the callback changes nothing).
    assert_same_bits(r.positions, accepted[-1].positions, "positions")
    assert_same_bits(r.energy, accepted[-1].energy, "energy")
    assert full.steps > 3 and r.energy > full.energy
    # Each step's figures are its own geometry's.
    check = tbrelax.Calculator().evaluate(mol.symbols, seen[2].positions)
    assert_same_bits(seen[2].forces, check.forces, "the forces a step reports")


class Boom(Exception):
    pass


def test_an_exception_in_the_callback_propagates_and_the_calculator_goes_on():
    """The run holds the calculator between callbacks: raising out of one,
    or evaluating with the same calculator inside one, must neither deadlock
    nor leave it unusable."""
    mol = tbrelax.read_xyz(str(GLYCINE))
    calc = tbrelax.Calculator()
    inner = []

    def callback(step):
        inner.append(calc.evaluate(mol.symbols, step.positions).energy)
        if step.step == 2:
            raise Boom("at step 2")

    with pytest.raises(Boom, match="at step 2"):
        tbrelax.relax(mol.symbols, mol.positions, calculator=calc, callback=callback)
    assert len(inner) >= 3
    again = tbrelax.relax(mol.symbols, mol.positions, calculator=calc)
    assert again.converged
    assert_same_bits(again.energy, tbrelax.relax(mol.symbols, mol.positions).energy, "energy")


@pytest.mark.parametrize("options, message", [
    ({"fmax": 0}, "fmax must be a finite number above 0"),
    ({"fmax": -0.01}, "fmax must be a finite number above 0"),
    ({"fmax": float("nan")}, "fmax must be a finite number above 0"),
    ({"max_steps": 0}, "max_steps must be 1 or more, not 0"),
    ({"max_steps": 2**40}, "max_steps must be at most 2147483647"),
    ({"trust_radius": float("inf")}, "trust_radius must be a finite number above 0"),
    ({"trust_radius": float("nan")}, "trust_radius must be a finite number above 0"),
    ({"trust_radius": 0.5, "max_trust_radius": 0.2}, "max_trust_radius must be finite and at "
     "least trust_radius"),
    ({"energy_change": -1e-6}, "energy_change must be a finite number of eV"),
    ({"fixed": [3, 10]}, "fixed atom 10 is not an atom of the molecule (atoms 0 to 9)"),
    ({"fixed": np.array([True, False])}, "not a mask of booleans"),
])
def test_bad_options_are_refused_before_any_evaluation(options, message):
    mol = tbrelax.read_xyz(str(GLYCINE))
    calls = []
    with pytest.raises(ValueError) as e:
        tbrelax.relax(mol.symbols, mol.positions, callback=calls.append, **options)
    assert message in str(e.value)
    assert calls == []


def relaxed_with(atoms, **kwargs):
    """TBOptimizer's run on the atoms (their calculator a TBRelax)."""
    opt = TBOptimizer(atoms, logfile=None, **kwargs)
    return opt, opt.run(fmax=0.005, steps=1000)


def test_fixed_atoms_keep_their_bits_and_the_rest_relaxes():
    atoms = read(GLYCINE)
    atoms.calc = TBRelax()
    start = atoms.positions.copy()
    atoms.set_constraint(FixAtoms(indices=[0, 3]))
    opt, converged = relaxed_with(atoms)
    assert converged and opt.nsteps == opt.result.steps > 0
    assert_same_bits(atoms.positions[[0, 3]], start[[0, 3]], "the fixed atoms")
    assert np.abs(atoms.positions - start).max() > 0.01
    # The same path as tbrelax.relax with those atoms fixed.
    r = tbrelax.relax(atoms.get_chemical_symbols(), start, fixed=[0, 3])
    assert_same_bits(atoms.positions, r.positions, "positions")
    # ASE's view: the forces on the fixed atoms are zero, the rest below fmax.
    assert np.sqrt((atoms.get_forces() ** 2).sum(axis=1)).max() < 0.005
    assert not atoms.get_forces()[[0, 3]].any()


def test_other_constraints_and_calculators_are_refused_clearly():
    atoms = molecule("H2O")
    atoms.set_constraint(FixBondLength(0, 1))
    atoms.calc = TBRelax()
    with pytest.raises(TBRelaxInputError, match="honours ASE's FixAtoms only, not FixBondLength"):
        TBOptimizer(atoms, logfile=None).run()
    assert atoms.calc.evaluations == 0
    atoms = molecule("H2O")
    with pytest.raises(TypeError, match="atoms.calc must be a tbrelax.ase.TBRelax, and it is no "
                                        "calculator"):
        TBOptimizer(atoms, logfile=None).run()


def test_the_atoms_end_relaxed_with_results_and_a_trajectory(tmp_path):
    atoms = read(DIMER)
    atoms.calc = calc = TBRelax()
    steps = []
    opt = TBOptimizer(atoms, logfile=str(tmp_path / "log"), trajectory=str(tmp_path / "t.traj"))
    opt.attach(lambda: steps.append((opt.nsteps, atoms.get_potential_energy())))
    assert opt.run(fmax=0.005) is True
    r = opt.result
    assert calc.evaluations == r.force_calls
    # The results are there: asking for them evaluates nothing.
    energy, forces = atoms.get_potential_energy(), atoms.get_forces()
    assert calc.evaluations == r.force_calls
    assert_same_bits(energy, r.energy, "energy")
    assert_same_bits(forces, r.forces, "forces")
    assert_same_bits(energy, TBRelax().get_potential_energy(atoms), "energy evaluated again")
    # An observer call, a log line and a trajectory frame for each accepted step.
    assert [s for s, _ in steps] == list(range(r.steps + 1))
    frames = read(tmp_path / "t.traj", ":")
    assert [f.get_potential_energy() for f in frames] == [e for _, e in steps]
    assert_same_bits(frames[-1].positions, atoms.positions, "the last frame")
    log = (tmp_path / "log").read_text().splitlines()
    assert log[0].split() == ["Step", "Time", "Energy", "fmax"] and len(log) == r.steps + 2
    assert log[-1].startswith(f"TBOptimizer:  {r.steps:3d} ")
    # Asked again, it is converged at once: one force call more, no step.
    assert opt.run(fmax=0.005) is True and opt.nsteps == r.steps
    assert calc.evaluations == r.force_calls + 1


def test_an_observer_that_raises_stops_the_run_with_the_atoms_where_it_was():
    atoms = read(GLYCINE)
    atoms.calc = calc = TBRelax()
    opt = TBOptimizer(atoms, logfile=None)

    def observer():
        if opt.nsteps == 2:
            raise Boom("stop here")

    opt.attach(observer)
    with pytest.raises(Boom):
        opt.run(fmax=0.005)
    assert opt.nsteps == 2
    # The calculator's results are those of the atoms as they are.
    assert_same_bits(atoms.get_potential_energy(),
                     TBRelax().get_potential_energy(atoms.copy()), "energy at step 2")
    assert calc.evaluations >= 3


def test_the_calculators_charge_and_options_are_used():
    """NH4+ from atoms.info, as TBRelax takes it: the same path as
    tbrelax.relax with charge 1 (a neutral NH4 relaxes elsewhere)."""
    atoms = molecule("CH4")
    atoms.numbers[0] = 7
    atoms.info["charge"] = 1
    atoms.calc = TBRelax(**tbrelax.PROGRAMS_METHOD)
    opt, converged = relaxed_with(atoms)
    assert converged and atoms.calc.electrons.charge == 1
    calc = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD)
    r = tbrelax.relax(["N", "H", "H", "H", "H"], molecule("CH4").positions, calculator=calc,
                      charge=1)
    assert_same_bits(atoms.get_potential_energy(), r.energy, "energy")
    neutral = tbrelax.relax(["N", "H", "H", "H", "H"], molecule("CH4").positions,
                            calculator=calc)
    assert neutral.energy != r.energy


@pytest.mark.parametrize("make, message", [
    (lambda a: TBOptimizer(a, maxstep=float("inf")), "maxstep must be a finite number"),
    (lambda a: TBOptimizer(a, trust_radius=float("nan")), "trust_radius must be a finite"),
    (lambda a: TBOptimizer(a, trust_radius=0.5, maxstep=0.2), "must be at most maxstep"),
    (lambda a: TBOptimizer(a, trajectory="t.traj").run(fmax=0), "fmax must be a finite number"),
    (lambda a: TBOptimizer(a, trajectory="t.traj").run(steps=0), "steps must be a whole number"),
])
def test_bad_options_of_the_ase_face_write_and_evaluate_nothing(tmp_path, monkeypatch, make,
                                                                message):
    monkeypatch.chdir(tmp_path)
    atoms = molecule("H2O")
    atoms.calc = TBRelax()
    with pytest.raises(ValueError, match=message):
        make(atoms)
    assert atoms.calc.evaluations == 0
    assert list(tmp_path.iterdir()) == []


def test_importing_the_optimizers_leaves_ases_and_scipy_alone():
    """The command line imports tbrelax.optimize to start: ASE's optimizers
    bring SciPy's optimizers along, a tenth of a second before any work."""
    code = ("import sys, tbrelax.optimize, tbrelax.app.cli.main; "
            "print(sorted(m for m in ('ase.optimize', 'scipy.optimize') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": PYTHONPATH}, timeout=60, check=True)
    assert done.stdout.strip() == "[]"
    from tbrelax.optimize import SteepestDescent  # still there, when asked for

    assert SteepestDescent.__name__ == "SteepestDescent"


def test_a_lone_atom_and_fixed_molecules_take_one_force_call():
    for atoms, fixed in ((Atoms("H", positions=[[0, 0, 0]]), None),
                         (molecule("H2O"), [0, 1, 2])):
        r = tbrelax.relax(atoms.get_chemical_symbols(), atoms.positions, fixed=fixed)
        assert (r.converged, r.force_calls, r.steps) == (True, 1, 0), r.message
