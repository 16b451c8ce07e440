"""The package's layers: the library face imports nothing of the application,
and what a batch worker imports holds no command line. The checker
(tools/check_python_layers.py) is run on this tree and on small packages
that each hold one fault it must find."""

import os
import subprocess
import sys
import textwrap

import pytest

from helpers import PYTHONPATH, SOURCE

CHECKER = SOURCE / "tools" / "check_python_layers.py"

# A package of the tree's shape whose imports are in order.
GOOD = {
    "tbrelax/__init__.py": "from . import _core\n",
    "tbrelax/_core.pyi": "",
    "tbrelax/ase.py": "from . import _core\n",
    "tbrelax/optimize.py": "",
    "tbrelax/app/__init__.py": "",
    "tbrelax/app/status.py": "",
    "tbrelax/app/relaxation.py": "from ..ase import x\nfrom .status import Status\n",
    "tbrelax/app/batch/__init__.py": "",
    "tbrelax/app/batch/task.py": "from ..relaxation import relax\n",
    "tbrelax/app/batch/runner.py": "from .task import relax_job\n",
    "tbrelax/app/cli/__init__.py": "",
    "tbrelax/app/cli/options.py": "import argparse\n",
    "tbrelax/app/cli/relax.py": "from . import options\nfrom ..relaxation import relax\n",
    "tbrelax/app/cli/main.py": "from . import relax\n",
    "tbrelax/__main__.py": "from .app.cli.main import main\n",
    "tbrelax/batch.py": "from .app.batch.runner import Batch\n",
}

# name, files changed from GOOD, what the checker says (a piece of its line)
FAULTS = [
    ("library imports the application",
     {"tbrelax/ase.py": "def f():\n    from .app.cli import main\n"},
     "tbrelax.ase (library face) imports tbrelax.app.cli.main (command line main, a higher"),
    ("a cycle inside a layer",
     {"tbrelax/app/batch/task.py": "from ..relaxation import relax\nfrom . import x\n",
      "tbrelax/app/batch/x.py": "from .task import relax_job\n",
      "tbrelax/app/batch/__init__.py": ""},
     "an import cycle: tbrelax.app.batch.task -> tbrelax.app.batch.x -> tbrelax.app.batch.task"),
    ("the task's package brings the command line along",
     {"tbrelax/app/batch/__init__.py": "from ..cli import main\n"},
     "the batch task reaches the command line: tbrelax.app.cli.main <- tbrelax.app.batch <- "
     "tbrelax.app.batch.task\n"),
    ("the task reaches argparse through a module below it",
     {"tbrelax/app/status.py": "import argparse\n"},
     "the batch task reaches argparse: tbrelax.app.status <- tbrelax.app.relaxation <- "
     "tbrelax.app.batch.task imports it"),
    ("a module outside every layer",
     {"tbrelax/helpers.py": ""}, "module tbrelax.helpers has no layer"),
    ("an import of a module that is not there",
     {"tbrelax/app/cli/main.py": "from .gone import x\n"},
     "tbrelax.app.cli.main imports tbrelax.app.cli.gone, which does not exist"),
]


def check(root):
    return subprocess.run([sys.executable, str(CHECKER), "--root", str(root), "--graph"],
                          capture_output=True, text=True, timeout=60)


def make_package(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def test_this_tree_is_in_order():
    done = subprocess.run([sys.executable, str(CHECKER), "--graph"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "entry points -> command line main" in done.stdout


def test_a_package_in_order_passes_and_type_checking_imports_do_not_count(tmp_path):
    files = dict(GOOD)
    # Never run: the task may name the command line's types for a checker.
    files["tbrelax/app/batch/task.py"] = (
        "from typing import TYPE_CHECKING\nfrom ..relaxation import relax\n"
        "if TYPE_CHECKING:\n    from ..cli.main import main\n")
    done = check(make_package(tmp_path, files))
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("name, change, message", FAULTS, ids=[f[0] for f in FAULTS])
def test_each_fault_is_found(tmp_path, name, change, message):
    done = check(make_package(tmp_path, {**GOOD, **change}))
    assert done.returncode == 1, done.stdout
    assert message in done.stderr, done.stderr


def test_a_worker_that_imports_the_task_loads_no_command_line():
    """What the layer table promises, seen in a fresh interpreter."""
    script = ("import sys, tbrelax.app.batch.task\n"
              "print(' '.join(sorted(m for m in sys.modules if m.startswith('tbrelax'))))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.split()
    assert "tbrelax.app.batch.task" in loaded
    assert not [m for m in loaded if m.startswith(("tbrelax.app.cli", "tbrelax.cli"))], loaded
