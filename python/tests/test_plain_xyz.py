"""Plain XYZ in and extended XYZ out without ase.io: the same atoms and info
as ase.io reads, the same bytes as it writes, ase.io for everything else,
and a relaxation of an XYZ file that never imports ase.io nor SciPy."""

import io
import json
import subprocess
import sys

import numpy as np
import pytest
from ase import Atoms
from ase.calculators.singlepoint import SinglePointCalculator
from ase.io import iread, write
from ase.io.formats import filetype, ioformats

from helpers import PYTHONPATH
from tbrelax.app import plain_xyz

WATER = "O 0 0 0\nH 0 0 0.9572\nH 0.92662721 0 -0.23998721\n"


def ase_text(images):
    text = io.StringIO()
    write(text, images, format="extxyz")
    return text.getvalue()


def relaxed(atoms, info, energy=-8.748372832645, forces=True):
    atoms = atoms.copy()
    f = np.linspace(-0.3, 0.3, 3 * len(atoms)).reshape(-1, 3) if forces else None
    if energy is not None:
        atoms.calc = SinglePointCalculator(atoms, energy=energy, free_energy=energy, forces=f)
    atoms.info.update(info)
    return atoms


MOLECULE = Atoms("OH2", positions=[[0.02394913, -1e-12, 0.0185], [-0.0447, 0, 0.99031],
                                   [1234.5, -0.0, -0.29163729]])
FRAME = {"name": "water.xyz", "converged": True, "steps": 4, "charge": 0}


@pytest.mark.parametrize("images", [
    [relaxed(MOLECULE, FRAME)],
    [relaxed(MOLECULE, {"water": True, "molecule": True, **FRAME, "unpaired": 2})],
    [relaxed(MOLECULE, {**FRAME, "name": "set.xyz@0"}),
     relaxed(MOLECULE[:2], {**FRAME, "name": "set.xyz@1", "charge": -1, "unpaired": 1,
                            "converged": False, "interrupted": True})],
    [relaxed(MOLECULE, {"name": "N[C@@H](C)C(=O)O", "smiles": "N[C@@H](C)C(=O)O",
                        "converged": True, "steps": 31, "conformer": 2, "charge": 1,
                        "unpaired": 0, "relaxed_smiles": "[NH3+]CC([O-])=O",
                        "connectivity_changed": False, "inchikey": "QNAYBMKLOCPYGJ-REOHCLBHSA-N",
                        "title": "alanine {L}"})],
    [relaxed(MOLECULE, {**FRAME, "name": "my 'odd' \"file\".xyz"})],
    [relaxed(MOLECULE, {**FRAME, "name": "a=b,c#d\tx.xyz", "energy_scale": np.float64(0.1),
                        "n": np.int64(-3), "flag": np.bool_(False)})],
    [relaxed(MOLECULE, {**FRAME, "name": ""}, energy=np.float64(-1e-20))],
    [relaxed(MOLECULE, FRAME, energy=None)],
    [relaxed(MOLECULE, FRAME, forces=False)],
], ids=["one", "words", "several", "smiles", "quotes", "odd", "empty", "no calc", "no forces"])
def test_the_text_written_is_the_one_ase_writes(images):
    assert plain_xyz.format_extxyz(images) == ase_text(images)


@pytest.mark.parametrize("change", [
    lambda a: a.set_cell([5, 5, 5]),
    lambda a: a.set_pbc(True),
    lambda a: a.set_initial_charges([1, 0, 0]),
    lambda a: a.info.update(lattice=np.eye(3)),
    lambda a: a.info.update(name="two\nlines"),
    lambda a: a.info.update(missing=None),
    lambda a: a.calc.results.update(stress=np.zeros(6)),
], ids=["cell", "pbc", "charges", "array", "newline", "none", "stress"])
def test_what_it_cannot_write_as_ase_does_is_left_to_ase(change):
    atoms = relaxed(MOLECULE, FRAME)
    change(atoms)
    assert plain_xyz.format_extxyz([relaxed(MOLECULE, FRAME), atoms]) is None


def same_atoms(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.get_chemical_symbols() == w.get_chemical_symbols()
        assert g.positions.tobytes() == w.positions.tobytes()
        assert g.info == w.info and set(g.arrays) == set(w.arrays)
        assert not g.pbc.any() and not w.pbc.any() and w.calc is None


@pytest.mark.parametrize("text", [
    "3\nwater\n" + WATER,
    "3\n\n" + WATER + "\n \n\t\n",
    " 3 \nn-icosane C20H42 1.5 # T F T\n" + WATER.replace("H ", "h ") + "3\nagain\n" + WATER,
    "3\nextra columns\nO 0 0 0 1 2\nH 1e-3 0 0.9 x\nH 0.9 0 -1E2\n",
    "3\nno newline at the end\n" + WATER.rstrip("\n"),
])
def test_a_plain_file_is_read_as_ase_reads_it(tmp_path, text):
    path = tmp_path / "m.xyz"
    path.write_text(text)
    same_atoms(plain_xyz.read(str(path)), list(iread(str(path), index=":", format="extxyz")))


@pytest.mark.parametrize("name, text", [
    ("m.xyz", "3\nwater\n" + WATER + "\n" + "3\nlost by ase.io after the blank line\n" + WATER),
    ("m.xyz", '3\nname="a b"\n' + WATER),
    ("m.xyz", "3\ncharge=1\n" + WATER),
    ("m.xyz", "3\nunpaired\n" + WATER),
    ("m.xyz", "3\npbc\n" + WATER),
    ("m.xyz", "3\nGAMESS geometry\n" + WATER),
    ("m.xyz", "3\nw\n" + WATER + "VEC1 5 0 0\n"),
    ("m.xyz", "3\nw\r\n" + WATER),
    ("m.xyz", "3\nw\u00e9\n" + WATER),
    ("m.xyz", "4\nw\n" + WATER),
    ("m.xyz", "0\nw\n"),
    ("m.xyz", "3.0\nw\n" + WATER),
    ("m.xyz", "3\nw\nO 0 0\nH 0 0 1\nH 1 0 0\n"),
    ("m.xyz", "3\nw\nQ 0 0 0\nH 0 0 1\nH 1 0 0\n"),
    ("m.xyz", "3\nw\nO 0 0 zero\nH 0 0 1\nH 1 0 0\n"),
    ("POSCAR.xyz", "3\nw\n" + WATER),
    ("m.pdb", "3\nw\n" + WATER),
    ("m.xyz.gz", "3\nw\n" + WATER),
])
def test_anything_else_is_left_to_ase(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    assert plain_xyz.read(str(path)) is None


def test_the_formats_ase_guesses_before_the_extension_are_the_ones_known():
    # ASE looks at these before an .xyz name's extension: a new one must be added here.
    magic = {m for f in ioformats.values() for m in (f.magic or [])}
    regexes = {f.magic_regex for f in ioformats.values() if f.magic_regex}
    assert magic == set(plain_xyz._OTHER_MAGIC)
    assert regexes == {plain_xyz._OTHER_MAGIC_RE.pattern}
    for name in ["a.xyz", "A.XYZ", "b.extxyz", "a b.xyz", "x@1.xyz", "POSCAR.xyz",
                 "my_CONFIG.xyz", "OUTCAR.extxyz", "XDATCAR.xyz", "postgres.xyz", "a.xyz.gz",
                 "a.xyzz"]:
        ase_says = filetype(name, read=False) == "extxyz" and not name.endswith(".gz")
        assert plain_xyz.named_extxyz(name) == ase_says, name


SET = "3\nwater first\n" + WATER + "2\nhydroxyl\nO 0 0 0\nH 0 0 0.97\n"
RUN = """
import json, sys
from tbrelax.app import plain_xyz
if sys.argv[1] == "ase":
    plain_xyz.read = lambda *a: None
    plain_xyz.format_extxyz = lambda *a: None
    plain_xyz.content_extxyz = lambda *a: False
    plain_xyz.named_extxyz = lambda *a: False
from tbrelax.app.cli.main import main
status = main(sys.argv[2:])
print(json.dumps([status, "ase.io" in sys.modules, "scipy" in sys.modules]))
"""


@pytest.mark.parametrize("args", [["relax", "my set.xyz", "--output", "o.xyz", "--steps", "3"],
                                  ["relax", "my set.xyz", "--steps", "3", "--unpaired", "1"]])
def test_relaxing_an_xyz_file_imports_neither_ase_io_nor_scipy_and_writes_the_same(
        tmp_path, args):
    runs = {}
    for how in ("ours", "ase"):
        folder = tmp_path / how
        folder.mkdir()
        (folder / "my set.xyz").write_text(SET)
        done = subprocess.run([sys.executable, "-c", RUN, how, *args], cwd=folder,
                              capture_output=True, text=True, timeout=120,
                              env={"PYTHONPATH": PYTHONPATH, "PATH": "/usr/bin:/bin"})
        *lines, last = done.stdout.splitlines()
        out = folder / ("o.xyz" if "o.xyz" in args else "my set_relaxed.xyz")
        runs[how] = (lines, done.stderr, json.loads(last)[0], out.read_bytes())
        # ase.io's own path, to compare with, imports it.
        assert json.loads(last)[1:] == ([False, False] if how == "ours" else [True, True])
    assert runs["ours"] == runs["ase"]
    assert b"name=\"my set.xyz@1\"" in runs["ours"][3]
