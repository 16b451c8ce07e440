"""cmake --install puts an importable package below the prefix: the same
results as the build tree, and the command line."""

import os
import shutil
import subprocess
import sys

import pytest

import tbrelax
from helpers import BINARY, EXAMPLES, assert_same_bits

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
