"""The programs' method through Python gives the programs' force call bit for
bit: against the regression data of the C++ tests, against the programs'
reader and force call (tbforcehex) on the reference inputs, and whatever
form the arrays come in."""

import os
import subprocess

import numpy as np
import pytest

import tbrelax
from helpers import FORCEHEX, MOLECULES, REFERENCE, SOURCE, assert_same_bits


def regression_data():
    """{molecule: (force_E, [fx fy fz per atom])} from tests/data/regression.txt."""
    data, name = {}, None
    for line in (SOURCE / "tests" / "data" / "regression.txt").read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "molecule":
            name = words[1]
            data[name] = [None, []]
        elif words[0] == "force_E":
            data[name][0] = float.fromhex(words[1])
        elif words[0] == "atom":  # atom i felx fely felz frepx frepy frepz fx fy fz x y z
            data[name][1].append([float.fromhex(w) for w in words[8:11]])
    return data


REGRESSION = regression_data()


def programs_calculator():
    return tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD)


@pytest.mark.parametrize("name", sorted(REGRESSION))
def test_regression_data(name):
    energy, forces = REGRESSION[name]
    mol = tbrelax.read_xyz(str(MOLECULES / f"{name}.xyz"))
    r = programs_calculator().evaluate(mol.symbols, mol.positions)
    assert_same_bits(r.energy, energy, f"{name} energy")
    assert_same_bits(r.forces, forces, f"{name} forces")
    assert r.hessian is None
    # O2 fills its degenerate level partly: the energy has no unique derivative.
    if name == "o2":
        assert len(r.warnings) == 1 and "degenerate" in r.warnings[0]
    else:
        assert r.warnings == []


def force_hex(path, hessian=False):
    """The programs' reader and force call on the file, from tbforcehex."""
    done = subprocess.run([str(FORCEHEX), str(path)] + (["--hessian"] if hessian else []),
                          capture_output=True, text=True, timeout=300, check=True)
    energy, forces, rows = None, [], []
    for line in done.stdout.splitlines():
        words = line.split()
        if words[0] == "energy":
            energy = float.fromhex(words[1])
        elif words[0] == "atom":
            forces.append([float.fromhex(w) for w in words[2:5]])
        else:
            rows.append([float.fromhex(w) for w in words[1:]])
    return energy, np.array(forces), np.array(rows) if rows else None


REFERENCE_INPUTS = sorted(REFERENCE.glob("*/input.xyz")) if REFERENCE.is_dir() else []
REFERENCE_REQUIRED = os.environ.get("TB_REQUIRE_REFERENCE", "") not in ("", "0", "OFF", "off")


def test_reference_inputs_are_there_where_required():
    """Without the folder the comparisons skip; CI (TB_REQUIRE_REFERENCE) needs it."""
    if not REFERENCE_REQUIRED:
        pytest.skip("TB_REQUIRE_REFERENCE is not set")
    assert REFERENCE_INPUTS, f"no reference inputs in {REFERENCE}; TB_REQUIRE_REFERENCE needs them"


@pytest.mark.skipif(not REFERENCE_INPUTS, reason=f"no reference inputs in {REFERENCE}")
@pytest.mark.parametrize("path", REFERENCE_INPUTS, ids=[p.parent.name for p in REFERENCE_INPUTS])
def test_reference_inputs_as_the_programs_read_and_evaluate_them(path):
    energy, forces, _ = force_hex(path)
    mol = tbrelax.read_xyz(str(path))
    r = programs_calculator().evaluate(mol.symbols, mol.positions)
    assert_same_bits(r.energy, energy, f"{path} energy")
    assert_same_bits(r.forces, forces, f"{path} forces")


@pytest.mark.parametrize("name", ["water", "hcn", "glycine"])
def test_hessian_is_the_programs(name):
    path = MOLECULES / f"{name}.xyz"
    energy, forces, hessian = force_hex(path, hessian=True)
    mol = tbrelax.read_xyz(str(path))
    r = programs_calculator().evaluate(mol.symbols, mol.positions, hessian=True)
    assert_same_bits(r.energy, energy, "energy")
    assert_same_bits(r.forces, forces, "forces")
    assert_same_bits(r.hessian, hessian, "hessian")


GLYCINE = tbrelax.read_xyz(str(MOLECULES / "glycine.xyz"))
NUMBERS = {"H": 1, "C": 6, "N": 7, "O": 8}


def strided(p):
    wide = np.zeros((len(p), 5))
    wide[:, 1:4] = p
    return wide[:, 1:4]  # a view with a row stride of 5 doubles


@pytest.mark.parametrize("elements, positions", [
    (lambda s: [NUMBERS[x] for x in s], lambda p: p),
    (lambda s: np.array([NUMBERS[x] for x in s], dtype=np.int32), lambda p: p),
    (lambda s: np.array([NUMBERS[x] for x in s], dtype=np.uint8), lambda p: p),
    (lambda s: np.array(s), lambda p: p),
    (lambda s: tuple(s), lambda p: p.tolist()),
    (lambda s: s, lambda p: np.asfortranarray(p)),
    (lambda s: s, strided),
    (lambda s: s, lambda p: p[::-1][::-1]),
    (lambda s: s, lambda p: p.astype(np.longdouble)),
], ids=["numbers", "int32", "uint8", "str-array", "tuple-lists", "fortran", "strided",
        "reversed-view", "longdouble"])
def test_every_form_of_the_input_gives_the_same_bits(elements, positions):
    calc = programs_calculator()
    want = calc.evaluate(GLYCINE.symbols, GLYCINE.positions)
    got = calc.evaluate(elements(GLYCINE.symbols), positions(GLYCINE.positions.copy()))
    assert_same_bits(got.energy, want.energy, "energy")
    assert_same_bits(got.forces, want.forces, "forces")


def test_integer_positions_are_converted():
    calc = programs_calculator()
    p = np.array([[0, 0, 0], [0, 0, 1], [1, 0, 0]])
    got = calc.evaluate(["O", "H", "H"], p)
    want = calc.evaluate(["O", "H", "H"], p.astype(float))
    assert_same_bits(got.forces, want.forces, "forces")


def test_results_are_arrays_of_their_own():
    """The result owns its arrays: changing the input or a later call leaves it be."""
    calc = programs_calculator()
    p = GLYCINE.positions.copy()
    r = calc.evaluate(GLYCINE.symbols, p)
    kept = r.forces.copy()
    p[0, 0] += 0.1
    calc.evaluate(GLYCINE.symbols, p)
    assert r.forces.shape == (10, 3) and r.forces.dtype == np.float64
    assert r.forces.flags.c_contiguous and r.forces.flags.writeable
    assert_same_bits(r.forces, kept, "forces after another call")
