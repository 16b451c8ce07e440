"""Bad input arrives as the stated Python exception with a message that names
what is wrong, and the interpreter, and the calculator, go on."""

import subprocess
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
from ase import Atoms
from ase.calculators.calculator import CalculationFailed, InputError
from ase.optimize import LBFGS

import tbrelax
from helpers import PYTHONPATH
from tbrelax.ase import (
    TBRelax,
    TBRelaxCalculationFailed,
    TBRelaxInputError,
    TBRelaxMemoryError,
    TBRelaxNotFinite,
)

WATER = (["O", "H", "H"], np.array([[0, 0, 0], [0, 0, 0.9572], [0.9266, 0, -0.24]]))

# name, elements, positions, pbc, message (a regular expression)
MOLECULES = [
    ("chlorine", ["O", "H", "Cl"], WATER[1], False,
     r'^atom at index 2: element "Cl" is not one of the model\'s elements H, C, N, O$'),
    ("nan", ["O", "H", "H"], [[0, 0, 0], [0, np.nan, 0.9572], [0.9266, 0, -0.24]], False,
     r"^atom at index 1 \(H\): its y coordinate is nan, not a finite number$"),
    ("infinite", ["O", "H", "H"], [[0, 0, 0], [0, 0, 0.9572], [0.9266, 0, -np.inf]], False,
     r"^atom at index 2 \(H\): its z coordinate is -inf, not a finite number$"),
    ("empty", [], np.zeros((0, 3)), False, r"^the molecule has no atoms$"),
    ("coincident", ["O", "H", "H", "C"], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0]], False,
     r"^atom at index 1 \(H\) and atom at index 3 \(C\) are at the same position"),
    ("pbc", ["O", "H", "H"], WATER[1], True, r"periodic boundary conditions \(along x, y, z\)"),
]


@pytest.mark.parametrize("name, elements, positions, pbc, message", MOLECULES,
                         ids=[m[0] for m in MOLECULES])
def test_ase_refuses_the_molecule_and_goes_on(name, elements, positions, pbc, message):
    calc = TBRelax(**tbrelax.PROGRAMS_METHOD)
    atoms = Atoms(elements, positions=positions, pbc=pbc, cell=[10, 10, 10] if pbc else None)
    atoms.calc = calc
    for get in (atoms.get_potential_energy, atoms.get_forces):  # refused every time, not cached
        # Python's type and ASE's: callers of either convention catch it.
        for kind in (ValueError, InputError):
            with pytest.raises(kind, match=message) as e:
                get()
            assert type(e.value) is TBRelaxInputError
    good = Atoms(WATER[0], positions=WATER[1])
    good.calc = calc
    assert good.get_potential_energy() < 0


@pytest.mark.parametrize("name, elements, positions, pbc, message",
                         [m for m in MOLECULES if not m[3]],
                         ids=[m[0] for m in MOLECULES if not m[3]])
def test_calculator_refuses_the_molecule_and_goes_on(name, elements, positions, pbc, message):
    calc = tbrelax.Calculator()
    with pytest.raises(ValueError, match=message):
        calc.evaluate(elements, positions)
    assert calc.evaluate(*WATER).energy < 0


# What evaluate says about arrays and element lists it cannot take.
BAD_ARGUMENTS = [
    ("one-string", "OHH", WATER[1], r"not one string"),
    ("mixed", ["O", 1, "H"], WATER[1], r"element at index 1: .* not a mixture of both"),
    ("float-number", [8, 1.0, 1], WATER[1], r"element at index 1 is 1.0"),
    ("none-element", ["O", None, "H"], WATER[1], r"element at index 1 is None"),
    ("bool-element", [8, True, 1], WATER[1], r"element at index 1 is True"),
    ("huge-number", [8, 1, 2**80], WATER[1],
     r"^atom at index 2: atomic number 1208925819614629174706176 is not"),
    ("uint64-number", np.array([8, 1, 2**63], dtype=np.uint64), WATER[1],
     r"^atom at index 2: atomic number 9223372036854775808 is not"),
    ("2-d-elements", np.array([[8, 1, 1]]), WATER[1], r"in one dimension, not of shape \(1, 3\)"),
    ("not-iterable", 8, WATER[1], r"not <class 'int'>"),
    ("n-by-2", WATER[0], np.zeros((3, 2)), r"shape \(3, 3\) in Angstrom, not of shape \(3, 2\)"),
    ("flat", WATER[0], WATER[1].ravel(), r"not of shape \(9,\)"),
    ("too-few-rows", WATER[0], WATER[1][:2], r"not of shape \(2, 3\)"),
    ("words", WATER[0], [["a", "b", "c"]] * 3, r"cannot be converted to float64"),
    ("ragged", WATER[0], [[0, 0, 0], [0, 0], [1, 0, 0]], r"cannot be converted to float64"),
    ("none-positions", WATER[0], None, r"not of shape \(\)"),
    ("complex", WATER[0], WATER[1].astype(complex), r"not of dtype complex128"),
    ("strings", WATER[0], WATER[1].astype(str), r"not of dtype <U"),
    ("objects", WATER[0], WATER[1].astype(object), r"not of dtype object"),
]


@pytest.mark.parametrize("name, elements, positions, message", BAD_ARGUMENTS,
                         ids=[b[0] for b in BAD_ARGUMENTS])
def test_arguments_that_cannot_be_taken_are_value_errors(name, elements, positions, message):
    calc = tbrelax.Calculator()
    with pytest.raises(ValueError, match=message):
        calc.evaluate(elements, positions)
    assert calc.evaluate(*WATER).energy < 0


# call, exception, message: a file or a molecule is a ValueError, a Hessian
# that is not finite a NotFiniteError (a RuntimeError: the library's not_finite_error).
OTHER_CALLS = [
    ("method", lambda: tbrelax.Calculator(method="exact"), ValueError,
     r'^method must be "finite_difference" or "analytic", not "exact"$'),
    ("solver", lambda: tbrelax.Calculator(solver="eigen"), ValueError,
     r'^solver must be "householder_ql" or "lapack", not "eigen"$'),
    ("threads", lambda: tbrelax.Calculator(threads=-1), ValueError,
     r"^threads must be 0 \(as many as the molecule is worth\) or more, not -1$"),
    ("ase-method", lambda: TBRelax(method="exact"), ValueError, r'not "exact"'),
    ("ase-parameter", lambda: TBRelax(xc="PBE"), TypeError, r"TBRelax has no parameter xc"),
    ("hessian-shape", lambda: tbrelax.vibrations(*WATER, np.zeros((9, 8))), ValueError,
     r"hessian must be .* \(9, 9\) in eV/Angstrom\^2, not of shape \(9, 8\)"),
    ("hessian-nan", lambda: tbrelax.vibrations(*WATER, np.full((9, 9), np.nan)),
     tbrelax.NotFiniteError, r"^the Hessian holds a value that is not a finite number$"),
    ("no-atoms", lambda: tbrelax.binding_energy_per_atom(-1.0, 0), ValueError,
     r"^atoms must be 1 or more, not 0$"),
    ("count", lambda: tbrelax.parse_xyz("2\nx\nO 0 0 0\n", "two.xyz"), ValueError, r"two\.xyz"),
    ("missing-file", lambda: tbrelax.read_xyz("/nonexistent/input.xyz"), ValueError,
     r"/nonexistent/input\.xyz"),
    ("not-a-number", lambda: tbrelax.parse_xyz("1\nx\nO 0 zero 0\n", "word.xyz"), ValueError,
     r"word\.xyz.*zero"),
    ("another-element", lambda: tbrelax.parse_xyz("2\nx\nO 0 0 0\nCl 1 0 0\n", "cl.xyz"),
     ValueError, r'^cl\.xyz line 4: "Cl" is chlorine, not an element of the model \(H, C, N, O\)$'),
]


@pytest.mark.parametrize("name, call, kind, message", OTHER_CALLS, ids=[c[0] for c in OTHER_CALLS])
def test_options_and_other_calls(name, call, kind, message):
    with pytest.raises(Exception, match=message) as e:
        call()
    assert e.type is kind, e.value


def test_memory_that_cannot_be_obtained_is_a_memory_error():
    """In a child whose address space ends 512 MiB above what it uses: 3000
    carbon atoms need 12000 x 12000 doubles (1.15 GB) an array, five of them
    and more (some 6 GB) in all, which memory_needed says. The library
    refuses before it obtains any, naming the need and the limit; the next
    evaluation works."""
    script = r"""
import resource, numpy as np, tbrelax
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = size + (512 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
calc = tbrelax.Calculator()
print(calc.memory_needed(["C"] * 3000) > 5 * 12000**2 * 8)
try:
    calc.evaluate(["C"] * 3000, np.arange(9000.0).reshape(3000, 3) * 0.5)
except MemoryError as e:
    print("MemoryError:", e)
print(calc.evaluate(["H", "H"], [[0, 0, 0], [0, 0, 0.74]]).energy < 0)
"""
    done = subprocess.run([sys.executable, "-c", script], env={"PYTHONPATH": PYTHONPATH},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    need, first, second = done.stdout.splitlines()
    assert need == "True"
    assert first.startswith("MemoryError: out of memory: an evaluation of 3000 atoms (12000 "
                            "orbitals: arrays of 12000 x 12000 doubles) needs "), first
    assert first.endswith(" more (RLIMIT_AS)"), first
    assert second == "True"


def test_warnings_of_the_library_become_python_warnings():
    """Atoms 1e-4 Angstrom apart make the overlap matrix indefinite: the
    library says so and goes on; ASE's caller gets a TBRelaxWarning."""
    d = 1e-4
    atoms = Atoms(["C", "O", "C", "N"],
                  positions=[[0, 0, 0], [d, 0, 0], [0, d, 1e-4], [0.3, 0.2, d]])
    atoms.calc = TBRelax(**tbrelax.PROGRAMS_METHOD)
    with pytest.warns(tbrelax.TBRelaxWarning) as caught:
        atoms.get_potential_energy()
    core = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD).evaluate(
        atoms.get_chemical_symbols(), atoms.positions)
    assert core.warnings and [str(w.message) for w in caught] == core.warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        atoms.get_forces()  # the results of that evaluation: no second warning


class FailingEngine:
    """Stands in for the library's calculator: raises what the library raises."""

    def __init__(self, error):
        self.error = error

    def evaluate(self, elements, positions, **electrons):
        raise self.error


@pytest.mark.parametrize("error, kinds", [
    (RuntimeError("the eigensolver did not converge"),
     (RuntimeError, CalculationFailed, TBRelaxCalculationFailed)),
    (MemoryError("out of memory: cannot allocate array H"),
     (MemoryError, CalculationFailed, TBRelaxMemoryError)),
], ids=["runtime", "memory"])
def test_a_failed_evaluation_is_also_ases_calculation_failed(error, kinds):
    atoms = Atoms(*WATER)
    atoms.calc = TBRelax()
    good = atoms.calc._engine
    atoms.calc._engine = FailingEngine(error)
    for kind in kinds:
        with pytest.raises(kind, match=f"^{error}$"):
            atoms.get_forces()
    atoms.calc._engine = good  # nothing of the failure was kept
    assert atoms.get_potential_energy() < 0 and atoms.calc.evaluations == 1


@pytest.mark.parametrize("positions, hessian, message", [
    ([[0, 0, 0], [1e300, 0, 0]], False, r"^the energy is nan, not a finite number$"),
    ([[0, 0, 0], [1e160, 0, 0]], True, r"^the energy is nan, not a finite number$"),
    ([[0, 0, 0], [0, 0, 1e-12]], True,
     r"^the energy is nan, not a finite number \(overlap matrix eigenvalue 1 is 0: "),
], ids=["1e300 apart", "1e160 apart, Hessian", "1e-12 apart, Hessian"])
def test_the_library_gives_no_result_that_is_not_finite(positions, hessian, message):
    """Atoms astronomically far apart (0 * infinity in the integrals) or so
    close that the overlap is singular: the library raises rather than
    return NaN, and the calculator goes on afterwards."""
    calc = tbrelax.Calculator()
    with pytest.raises(tbrelax.NotFiniteError, match=message) as e:
        calc.evaluate(["H", "H"], positions, hessian=hessian)
    assert isinstance(e.value, RuntimeError)
    assert calc.evaluate(*WATER).energy < 0


def test_an_energy_that_is_not_finite_is_a_failed_calculation():
    """Atoms 1e300 Angstrom apart give 0 * infinity in the integrals: an
    optimizer given the NaN would go on with it; the calculator stops."""
    atoms = Atoms("H2", positions=[[0, 0, 0], [1e300, 0, 0]])
    atoms.calc = TBRelax()
    for kind in (RuntimeError, CalculationFailed, TBRelaxNotFinite):
        with pytest.raises(kind, match=r"^the energy is nan, not a finite number$"):
            atoms.get_forces()
    with pytest.raises(TBRelaxNotFinite):
        LBFGS(atoms, logfile=None).run(fmax=0.01, steps=5)


def test_a_force_that_is_not_finite_names_its_atom():
    class NaNForce:
        def evaluate(self, elements, positions, **electrons):
            forces = np.zeros((3, 3))
            forces[2, 1] = np.inf
            return SimpleNamespace(energy=-8.0, forces=forces, warnings=[])

    atoms = Atoms(*WATER)
    atoms.calc = TBRelax()
    atoms.calc._engine = NaNForce()
    with pytest.raises(TBRelaxNotFinite,
                       match=r"^the force on atom at index 2 \(H\) is \[0\.0, inf, 0\.0\], "
                       r"not finite$"):
        atoms.get_potential_energy()


# What the command line and the batch make of an error, by where it came.
# A refused molecule is a ValueError and (through ASE's InputError) a
# RuntimeError too: its ValueError side must decide.
STATUSES = [
    (TBRelaxInputError("x"), "INPUT", "INPUT"),
    (TBRelaxInputError("x"), "CALCULATION", "FAILED"),
    (TBRelaxMemoryError("x"), "INPUT", "FAILED"),
    (TBRelaxNotFinite("x"), "INPUT", "FAILED"),
    (ValueError("x"), "OPTIONS", "USAGE"),
    (FileNotFoundError(2, "No such file or directory"), "INPUT", "INPUT"),
    (PermissionError(13, "Permission denied"), "OUTPUT", "OUTPUT"),
    (KeyError("x"), "CALCULATION", None),  # a fault of the program: a traceback
]


@pytest.mark.parametrize("error, stage, status", STATUSES,
                         ids=[f"{type(e).__name__}-{s}" for e, s, _ in STATUSES])
def test_one_mapping_of_errors_to_statuses(error, stage, status):
    from tbrelax.app.status import Failure, Stage, Status, failing, status_of

    want = None if status is None else Status[status]
    assert status_of(error, Stage[stage]) == want
    with pytest.raises(Failure if want is not None else type(error)) as e:
        with failing(Stage[stage], "where: "):
            raise error
    if want is not None:  # an OSError says its reason without its number
        words = error.strerror if isinstance(error, OSError) else "x"
        assert (e.value.status, str(e.value)) == (want, f"where: {words}")
