"""Python threads: the evaluation runs without the GIL, and calculators in
threads give the serial results bit for bit, whether each thread has its own
or they share one (which then takes them in turn); the command line under a
limit on processes or threads finishes on the threads it gets."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

import tbrelax
from helpers import EXAMPLES, MOLECULES, PYTHONPATH, assert_same_bits

NAMES = ["glycine", "benzene", "n2o", "water", "tridecane"]
INPUTS = [tbrelax.read_xyz(str(MOLECULES / f"{n}.xyz")) for n in NAMES]


def serial():
    calc = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD)
    return [calc.evaluate(m.symbols, m.positions) for m in INPUTS]


def in_threads(calculators, rounds=4):
    """Thread t evaluates the molecules `rounds` times, starting at molecule
    t; returns {(t, index): result}."""
    got, errors = {}, []
    start = threading.Barrier(len(calculators))

    def work(t, calc):
        try:
            start.wait()
            for r in range(rounds):
                for k in range(len(INPUTS)):
                    i = (k + t) % len(INPUTS)
                    res = calc.evaluate(INPUTS[i].symbols, INPUTS[i].positions)
                    got[(t, r, i)] = res
        except Exception as e:  # reported by the test, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t, c)) for t, c in enumerate(calculators)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors
    return got


@pytest.mark.parametrize("shared", [False, True], ids=["own", "shared"])
def test_threads_give_the_serial_results(shared):
    want = serial()
    calcs = [tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD) for _ in range(2)]
    if shared:
        calcs[1] = calcs[0]
    got = in_threads(calcs)
    assert len(got) == 2 * 4 * len(INPUTS)
    for (t, r, i), res in got.items():
        assert_same_bits(res.energy, want[i].energy, f"thread {t} round {r} {NAMES[i]} energy")
        assert_same_bits(res.forces, want[i].forces, f"thread {t} round {r} {NAMES[i]} forces")


def test_evaluation_releases_the_gil():
    """With a switch interval longer than the test, a thread holds the GIL
    until it blocks or lets it go. The main thread, woken by the worker just
    before its call, can run only when evaluate lets the GIL go, and then
    finds the call still under way; were the GIL held, it would always find
    it done. (A loaded machine may not schedule the main thread before the
    call ends and the worker takes the GIL back: hence some tries.)"""
    import sys

    mol = INPUTS[NAMES.index("tridecane")]
    calc = tbrelax.Calculator(**tbrelax.PROGRAMS_METHOD)

    def attempt():
        started, done = threading.Event(), []

        def work():
            started.set()
            calc.evaluate(mol.symbols, mol.positions)
            done.append(True)

        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        during = not done
        worker.join()
        assert done == [True]
        return during

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        seen = [attempt() for _ in range(20)]
    finally:
        sys.setswitchinterval(old)
    assert any(seen)


class PidsCgroup:
    """A pids cgroup of its own for a child to join (pids.max = tasks), or
    none where this machine has no pids controller one may write to."""

    def __init__(self, tasks: int):
        self.folder = None
        for base in (Path("/sys/fs/cgroup/pids"), Path("/sys/fs/cgroup")):
            if not (base / "cgroup.procs").exists():
                continue
            folder = base / f"tbtest-py-{os.getpid()}"
            try:
                folder.mkdir()
                (folder / "pids.max").write_text(f"{tasks}\n")
            except OSError:
                if folder.exists():
                    folder.rmdir()
                continue
            self.folder = folder
            return

    def join(self) -> None:
        (self.folder / "cgroup.procs").write_text(f"{os.getpid()}\n")

    def remove(self) -> None:
        if self.folder is not None:
            self.folder.rmdir()


def _no_thread_to_spare() -> None:
    """In the child: no thread beyond the process (RLIMIT_NPROC of 1, as
    prlimit --nproc=1 sets it), as a user of its own where the tests run as
    root, whom the limit does not bind."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


# name, how the child is held, its arguments, and whether it says threads were missing
HELD = [
    ("a hundred thousand threads", None, ["--threads", "100000"], False),
    ("no thread to spare", "nproc", [], None),
    ("no thread to spare, eight asked for", "nproc", ["--threads", "8"], True),
    ("a pids cgroup of four, eight asked for", "cgroup", ["--threads", "8"], True),
]


@pytest.mark.parametrize("name, held, extra, short", HELD, ids=[h[0] for h in HELD])
def test_threads_the_system_refuses_leave_the_command_on_those_it_has(name, held, extra, short):
    """Under a limit on processes or in a pids cgroup the command line used
    to stop at its import (OpenBLAS raises SIGINT when it cannot start its
    threads), and 100000 threads exhausted the machine's process table: each
    now finishes with the results of one thread, within its timeout."""
    cgroup = PidsCgroup(4) if held == "cgroup" else None
    if cgroup is not None and cgroup.folder is None:
        pytest.skip("no pids cgroup can be made here")
    folder = Path(tempfile.mkdtemp(prefix="tbtest-held-"))
    try:
        folder.chmod(0o777)  # the child may be nobody
        shutil.copy(EXAMPLES / "octane.xyz", folder / "octane.xyz")
        env = {"PYTHONPATH": PYTHONPATH, "HOME": str(folder), "PATH": os.environ["PATH"]}
        for command in (["energy", "octane.xyz"], ["freq", "octane.xyz", "--molden", "m.molden"]):
            want = subprocess.run([sys.executable, "-m", "tbrelax", *command, "--threads", "1"],
                                  cwd=folder, env=env, capture_output=True, text=True,
                                  timeout=120)
            assert want.returncode == 0, want.stderr
            preexec = {"nproc": _no_thread_to_spare, "cgroup": cgroup and cgroup.join,
                       None: None}[held]
            got = subprocess.run([sys.executable, "-m", "tbrelax", *command, *extra], cwd=folder,
                                 env=env, capture_output=True, text=True, timeout=120,
                                 preexec_fn=preexec)
            assert got.returncode == 0, got.stderr
            assert got.stdout == want.stdout
            said = "of the 8 threads asked for could be started" in got.stderr
            assert short is None or said == short, got.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if cgroup is not None:
            cgroup.remove()
