"""The documented ways in: cmake --install puts an importable package below
the prefix (the same results as the build tree, and the command line), the
Python examples of the README and docs/ run, and the package without its compiled module
says how to build it. (pip install: test_pip_install.py.)"""

import os
import shutil
import subprocess
import sys

import pytest

import tbrelax
from helpers import BINARY, EXAMPLES, PYTHONPATH, SOURCE, assert_same_bits

PACKAGES = os.environ.get("TB_PYTHON_INSTALL_DIR")


@pytest.mark.skipif(not PACKAGES or not shutil.which("cmake"), reason="run by CTest (needs cmake)")
def test_installed_package_imports_and_evaluates(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BINARY), "--component", "python", "--prefix",
                    str(prefix)], check=True, capture_output=True, timeout=120)
    site = prefix / PACKAGES
    assert (site / "tbrelax" / "__init__.py").is_file()
    script = """
import sys, tbrelax
m = tbrelax.read_xyz(sys.argv[1])
r = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD).evaluate(m.symbols, m.positions)
print(tbrelax.__file__)
print(r.energy.hex())
print(" ".join(x.hex() for x in r.forces.ravel()))
"""
    env = {"PYTHONPATH": str(site), "PATH": os.environ.get("PATH", "")}
    done = subprocess.run([sys.executable, "-c", script, str(EXAMPLES / "glycine.xyz")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    where, energy, forces = done.stdout.splitlines()
    assert where.startswith(str(site))
    m = tbrelax.read_xyz(str(EXAMPLES / "glycine.xyz"))
    want = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD).evaluate(m.symbols, m.positions)
    assert_same_bits(float.fromhex(energy), want.energy, "energy")
    assert_same_bits([float.fromhex(x) for x in forces.split()], want.forces.ravel(), "forces")
    cli = subprocess.run([sys.executable, "-m", "tbrelax", "--version"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert cli.returncode == 0 and cli.stdout.strip().endswith(tbrelax.__version__)


def readme_python_blocks():
    """Every ```python block of the README and of the pages in docs/, each
    with its page and index as its test id. The README's quick start and
    docs/python.md must show at least one: a changed fence that found
    nothing would otherwise test nothing."""
    blocks = []
    for page in ["README.md"] + sorted(f"docs/{p.name}" for p in (SOURCE / "docs").glob("*.md")):
        text = (SOURCE / page).read_text()
        found = [b.split("\n```", 1)[0] for b in text.split("\n```python\n")[1:]]
        if not found and page in ("README.md", "docs/python.md"):
            raise RuntimeError(f"{page} shows no python block")
        blocks += [pytest.param(b, id=f"{page}:{k}") for k, b in enumerate(found)]
    return blocks


@pytest.mark.parametrize("block", readme_python_blocks())
def test_readme_examples_run(block, tmp_path):
    done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env={"PYTHONPATH": PYTHONPATH})
    assert done.returncode == 0, done.stderr
    assert " eV" in done.stdout or "[" in done.stdout



@pytest.mark.skipif(not shutil.which("cmake"), reason="needs cmake")
def test_the_package_without_its_compiled_module_says_how_to_build_it(tmp_path):
    """The sources as they are, and a build tree that CMake has configured but
    not built (what `make run` left before it built the module): importing
    either is an ImportError that says what to do, not an empty namespace
    package whose first attribute is an AttributeError."""
    if list((SOURCE / "python" / "tbrelax").glob("_core*.so")):
        pytest.skip("a compiled module was built into the sources")
    subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tmp_path / "b"), "-DBUILD_TESTING=OFF"],
                   check=True, capture_output=True, timeout=300)
    for folder in (SOURCE / "python", tmp_path / "b" / "python"):
        for args in (["-c", "import tbrelax"], ["-m", "tbrelax", "energy", "water.xyz"]):
            done = subprocess.run([sys.executable, *args], cwd=tmp_path, capture_output=True,
                                  text=True, timeout=60, env={"PYTHONPATH": str(folder)})
            assert done.returncode == 1, done.stderr
            assert (f"ImportError: tbrelax's compiled module _core is missing from "
                    f"{folder / 'tbrelax'}. Build it with `make run` or `cmake --build build "
                    "--target tbrelax_python`") in done.stderr, done.stderr
