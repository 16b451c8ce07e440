"""pip install . from a fresh clone of this tree (so that no build product
beside the sources can help) into a virtual environment that sees Debian's
packages: the installed package gives the build tree's results bit for bit
and its command line the same lines. Its build is CMake's of the module
alone; it takes a minute. Only what is committed is cloned."""

import os
import shutil
import subprocess
import sys

import pytest

import tbrelax
from helpers import EXAMPLES, PYTHONPATH, SOURCE

pytestmark = pytest.mark.skipif(
    not (shutil.which("git") and shutil.which("cmake") and (SOURCE / ".git").exists()),
    reason="needs git, cmake and a git checkout of the sources")

# Energy and forces as exact doubles, for the library's default options and the programs'.
BITS = """
import sys, tbrelax
m = tbrelax.read_xyz(sys.argv[1])
print(tbrelax.__file__)
for options in ({}, tbrelax.PROGRAMS_METHOD):
    r = tbrelax.Calculator(**options).evaluate(m.symbols, m.positions)
    print(r.energy.hex(), " ".join(x.hex() for x in r.forces.ravel()))
"""


def clean_env(**extra):
    """This environment without the build tree on the path, and pip kept offline."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", **extra)
    return env


def run(args, cwd, env, timeout=120):
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{' '.join(map(str, args))}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The python3 of a virtual environment with the package pip installed from a clone."""
    tmp = tmp_path_factory.mktemp("pip")
    env = clean_env(CMAKE_BUILD_PARALLEL_LEVEL="4")
    run(["git", "clone", "--quiet", SOURCE, tmp / "src"], tmp, env)
    assert not list((tmp / "src" / "python" / "tbrelax").glob("_core*.so"))
    run([sys.executable, "-m", "venv", "--system-site-packages", tmp / "venv"], tmp, env)
    python = tmp / "venv" / "bin" / "python3"
    # --no-index: Debian's numpy and ase satisfy the dependencies; nothing is fetched.
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
         tmp / "src"], tmp, env, timeout=900)
    shutil.rmtree(tmp / "src")  # the installed package must stand alone
    return python, tmp


def test_the_installed_package_gives_the_build_trees_bits(installed, tmp_path):
    python, where = installed
    water = EXAMPLES / "water.xyz"
    got = run([python, "-c", BITS, water], tmp_path, clean_env()).splitlines()
    want = run([sys.executable, "-c", BITS, water], tmp_path,
               dict(os.environ, PYTHONPATH=PYTHONPATH)).splitlines()
    assert got[0].startswith(str(where / "venv")), got[0]
    assert got[1:] == want[1:]


def test_the_installed_command_line_prints_the_build_trees_lines(installed, tmp_path):
    python, _ = installed
    shutil.copy(EXAMPLES / "water.xyz", tmp_path)
    got = run([python, "-m", "tbrelax", "energy", "water.xyz"], tmp_path, clean_env())
    want = run([sys.executable, "-m", "tbrelax", "energy", "water.xyz"], tmp_path,
               dict(os.environ, PYTHONPATH=PYTHONPATH))
    assert got == want and got.startswith("energy (eV): -")
    version = run([python, "-m", "tbrelax", "--version"], tmp_path, clean_env())
    assert version == f"python3 -m tbrelax {tbrelax.__version__}\n"
