"""python3 -m tbrelax batch on Dask: the results of a serial run bit for bit,
nothing lost or doubled when a worker or the client is killed, reruns that
redo only what they must, and one row with its error per bad molecule."""

import csv
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import numpy as np
import pytest
from ase import Atoms
from ase.io import read, write

from helpers import PYTHONPATH, assert_same_bits, run_cli
from molecules import backbones, chain, g2_hcno
from tbrelax.ase import TBRelax
from tbrelax.optimize import TBOptimizer
from tbrelax.batch import Batch, RelaxOptions, local_cluster
from tbrelax.app.batch.task import relax_job

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")
pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="processes and signals as on Linux")

DONE = re.compile(r"(\d+) relaxed now, (\d+) done before; of (\d+) molecules")


@pytest.fixture(scope="module")
def cluster():
    """Three workers for the whole file, as the command line makes them."""
    with local_cluster(3) as c, distributed.Client(c, set_as_default=False) as client:
        yield client


def batch(*args, cwd, timeout=240):
    return run_cli("batch", *args, cwd=cwd, timeout=timeout)


def table(out):
    with open(Path(out) / "results.csv", newline="") as f:
        return list(csv.DictReader(f))


def counts(stderr):
    """(relaxed now, done before, molecules) of the summary line."""
    m = DONE.findall(stderr)
    assert m, stderr
    return tuple(int(v) for v in m[-1])


def largest_force(forces):
    return np.sqrt((forces**2).sum(axis=1).max())


def forty(folder):
    """40 molecules in the shapes a study brings: one multi-frame extended
    XYZ, a folder of plain XYZ files (with a subfolder), ASE's g2."""
    folder.mkdir()
    write(folder / "alkanes.xyz", [chain("C" * n) for n in range(1, 9)], format="extxyz")
    (folder / "alcohols").mkdir()
    (folder / "alcohols" / "amines").mkdir()
    for n in range(1, 7):
        write(folder / "alcohols" / f"C{n}OH.xyz", chain("C" * n + "O"), format="xyz")
        write(folder / "alcohols" / "amines" / f"C{n}NH2.xyz", chain("C" * n + "N"), format="xyz")
    others = [b for b in backbones(60) if set(b) != {"C"} and not re.fullmatch("C+[ON]", b)]
    write(folder / "others.xyz", [chain(b) for b in others[:8]], format="extxyz")
    for atoms in g2_hcno(12):
        write(folder / f"g2-{atoms.info['g2']}.xyz", atoms, format="extxyz")
    return folder


def test_every_result_is_the_serial_runs_bit_for_bit(tmp_path, cluster):
    mols = forty(tmp_path / "mols")
    run = batch(mols, "--out", tmp_path / "out", "--scheduler", cluster.scheduler.address,
                "--fmax", "0.02", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "\r" not in run.stderr  # no progress bar when standard error is no terminal
    rows = {r["name"]: r for r in table(tmp_path / "out")}
    assert len(rows) == 40

    serial = {}
    for path in sorted(mols.rglob("*.xyz")):
        frames = read(path, ":")
        name = "mols/" + path.relative_to(mols).as_posix()
        for k, atoms in enumerate(frames):
            atoms.calc = TBRelax(threads=1)
            opt = TBOptimizer(atoms, logfile=None)
            converged = opt.run(fmax=0.02, steps=10000)
            serial[f"{name}@{k}" if len(frames) > 1 else name] = (atoms, opt.nsteps, converged)
    assert sorted(serial) == sorted(rows)
    for name, (atoms, steps, converged) in serial.items():
        row = rows[name]
        assert (row["status"], row["converged"], row["error"]) == ("0", "true", ""), name
        assert int(row["steps"]) == steps and converged, name
        energy = atoms.get_potential_energy()
        assert_same_bits(float(row["energy_eV"]), energy, f"{name}: energy")
        assert_same_bits(float(row["max_force_eV_per_A"]), largest_force(atoms.get_forces()),
                         f"{name}: largest force")
        relaxed = read(tmp_path / "out" / row["geometry"])
        assert_same_bits(relaxed.get_potential_energy(), energy, f"{name}: energy of the file")
        assert relaxed.get_chemical_symbols() == atoms.get_chemical_symbols()
        np.testing.assert_allclose(relaxed.positions, atoms.positions, rtol=0, atol=6e-9)
        np.testing.assert_allclose(relaxed.get_forces(), atoms.get_forces(), rtol=0, atol=6e-9)
    # One thread each, so that the workers do not oversubscribe the machine.
    assert set(cluster.run(lambda: os.environ["OMP_NUM_THREADS"]).values()) == {"1"}


def slow_molecules(path, count):
    """Molecules that take a good fraction of a second each at --fmax 0.001
    with LBFGS (--optimizer LBFGS: the default needs too few steps)."""
    write(path, [chain(b) for b in backbones(120)[60:60 + count]], format="extxyz")


def executing(dask_worker):
    return dask_worker.state.executing_count


def test_a_killed_worker_loses_no_molecule(tmp_path, cluster):
    slow_molecules(tmp_path / "set.xyz", 15)
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.Popen([sys.executable, "-m", "tbrelax", "batch", "set.xyz", "--out", "out",
                             "--scheduler", cluster.scheduler.address, "--fmax", "0.001",
                             "--optimizer", "LBFGS"],
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        pids = cluster.run(os.getpid)
        deadline = time.monotonic() + 120
        victim = None
        while victim is None:  # a worker in the middle of a relaxation
            assert time.monotonic() < deadline and proc.poll() is None, "no task ever ran"
            busy = [w for w, n in cluster.run(executing).items() if n]
            victim = busy[0] if busy else None
        os.kill(pids[victim], signal.SIGKILL)
        _, err = proc.communicate(timeout=240)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    rows = table(tmp_path / "out")
    names = [r["name"] for r in rows]
    assert sorted(names) == sorted(set(names)) and len(names) == 15
    assert all(r["status"] == "0" for r in rows)
    assert len(list((tmp_path / "out" / "relaxed").iterdir())) == 15
    assert counts(err) == (15, 0, 15)
    cluster.wait_for_workers(3, timeout=120)  # the nanny has started another
    assert pids[victim] not in cluster.run(os.getpid).values()


def kills_its_worker_on_water(job, options):
    """A relaxation that crashes its process whenever it gets the molecule H2O."""
    if sorted(job.numbers) == [1, 1, 8]:
        os.kill(os.getpid(), signal.SIGKILL)
    return relax_job(job, options)


def test_a_molecule_that_keeps_killing_workers_is_an_error_row(tmp_path):
    write(tmp_path / "set.xyz", [chain(b) for b in ("C", "O", "CC", "CO")], format="extxyz")
    lines = []
    b = Batch([tmp_path / "set.xyz"], tmp_path / "out", RelaxOptions(fmax=0.05), retries=1,
              say=lines.append, relax=kills_its_worker_on_water)
    b.plan()
    with local_cluster(2, retries=1) as c, distributed.Client(c, set_as_default=False) as client:
        summary = b.run(client)
    rows = {r["name"]: r for r in table(tmp_path / "out")}
    assert rows["set.xyz@1"]["status"] == "6"
    assert "every worker that ran it alone died" in rows["set.xyz@1"]["error"]
    assert rows["set.xyz@1"]["geometry"] == ""
    assert [rows[f"set.xyz@{k}"]["status"] for k in (0, 2, 3)] == ["0", "0", "0"], rows
    assert summary.status == 6 and summary.counts == {0: 3, 6: 1}
    died = [line for line in lines if line.startswith("worker ")]
    assert [line for line in lines if line not in died] == [f"{tmp_path / 'set.xyz'}@1: every worker that ran it alone "
                                 "died (KilledWorker): it may crash the process or exhaust its "
                                 "memory"]
    # Each death is named with what the worker held, the molecule that killed it among them.
    assert died and all(" died (or left) while relaxing " in line for line in died)
    # (a task Dask had handed to the same worker with it is named too)
    held = [line.split(" while relaxing ")[1].split(":")[0].split(", ") for line in died]
    assert all("set.xyz@1" in names for names in held), died
    assert all(line.endswith(" again while retries are left") for line in died), died


def test_a_molecule_beyond_the_workers_memory_is_a_row_at_once(tmp_path):
    """1000 carbon atoms need some 650 MB of work arrays, beyond a worker of
    400 MB (its nanny restarts it at 95%): a row of status 6 that says so,
    and no worker dies for it (which would cost every retry first)."""
    grid = Atoms("C1000", positions=[(1.6 * (i % 8), 1.6 * (i // 8 % 8), 1.6 * (i // 64))
                                     for i in range(1000)])
    write(tmp_path / "set.xyz", [chain("O"), grid, chain("CO")], format="extxyz")
    lines = []
    b = Batch([tmp_path / "set.xyz"], tmp_path / "out", RelaxOptions(fmax=0.05), retries=1,
              say=lines.append)
    b.plan()
    with local_cluster(1, retries=1, memory_limit="400MB") as c, \
            distributed.Client(c, set_as_default=False) as client:
        pid = next(iter(client.run(os.getpid).values()))
        summary = b.run(client)
        assert next(iter(client.run(os.getpid).values())) == pid, "the worker was restarted"
    rows = {r["name"]: r for r in table(tmp_path / "out")}
    assert rows["set.xyz@1"]["status"] == "6"
    assert rows["set.xyz@1"]["error"].startswith(
        "out of memory: the relaxation of 1000 atoms needs "), rows["set.xyz@1"]["error"]
    assert "Dask's memory limit" in rows["set.xyz@1"]["error"]
    assert [rows[f"set.xyz@{k}"]["status"] for k in (0, 2)] == ["0", "0"], rows
    assert summary.counts == {0: 2, 6: 1}


def test_a_batch_stopped_halfway_resumes_without_redoing_work(tmp_path):
    slow_molecules(tmp_path / "set.xyz", 40)  # seconds of work: the signal comes halfway
    args = ["batch", "set.xyz", "--out", "out", "--workers", "2", "--fmax", "0.001",
            "--optimizer", "LBFGS"]
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    proc = subprocess.Popen([sys.executable, "-m", "tbrelax", *args], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 180
        while not ((tmp_path / "out" / "results.csv").exists()
                   and len(table(tmp_path / "out")) >= 4):
            assert time.monotonic() < deadline and proc.poll() is None, proc.stderr.read()
            time.sleep(0.05)
        children = psutil.Process(proc.pid).children(recursive=True)
        assert children  # the local cluster's workers
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    _, alive = psutil.wait_procs(children, timeout=60)
    for p in alive:
        p.kill()
    assert not alive, "the batch left workers behind"
    assert proc.returncode == 128 + signal.SIGTERM, err
    first = table(tmp_path / "out")
    assert 4 <= len(first) < 40, err
    done = {r["name"]: (tmp_path / "out" / r["geometry"]).stat() for r in first}
    assert all(r["status"] == "0" for r in first)

    run = run_cli(*args, cwd=tmp_path, timeout=240)
    assert run.returncode == 0, run.stderr
    assert counts(run.stderr) == (40 - len(first), len(first), 40)
    rows = table(tmp_path / "out")
    names = [r["name"] for r in rows]
    assert names == [f"set.xyz@{k}" for k in range(40)]  # each once, in the file's order
    assert all(r["status"] == "0" for r in rows)
    for name, before in done.items():  # the first run's files are the same files
        after = (tmp_path / "out" / rows[names.index(name)]["geometry"]).stat()
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), name


def test_a_rerun_redoes_what_changed_and_what_failed(tmp_path, cluster):
    mols = tmp_path / "mols"
    mols.mkdir()
    for b in ("CC", "CO", "CN", "COC"):
        write(mols / f"{b}.xyz", chain(b), format="xyz")
    out = tmp_path / "out"
    base = ["mols", "--out", "out", "--scheduler", cluster.scheduler.address, "--fmax", "0.05"]

    def rerun(*extra, status=0):
        run = batch(*base, *extra, cwd=tmp_path)
        assert run.returncode == status, run.stderr
        return counts(run.stderr)[:2]

    assert rerun() == (4, 0)
    assert rerun() == (0, 4)
    assert rerun("--threads-per-worker", "2") == (0, 4)  # threads do not change a bit
    assert rerun("--method", "analytic") == (0, 4)  # the default, named

    moved = read(mols / "CO.xyz")
    moved.positions[0, 0] += 1e-3
    write(mols / "CO.xyz", moved, format="xyz")
    assert rerun() == (1, 3)

    (out / "relaxed" / "mols" / "CN.xyz").unlink()
    assert rerun() == (1, 3)

    # A geometry that cannot be written costs its molecule (status 5), which
    # the next run does again.
    (out / "relaxed" / "mols" / "CC.xyz").unlink()
    (out / "relaxed" / "mols" / "CC.xyz").mkdir()
    assert rerun(status=5) == (1, 3)
    row = {r["name"]: r for r in table(out)}["mols/CC.xyz"]
    assert row["status"] == "5" and row["error"].startswith("cannot write relaxed/mols/CC.xyz: ")
    assert row["energy_eV"] != ""  # the result itself is kept
    (out / "relaxed" / "mols" / "CC.xyz").rmdir()
    assert rerun() == (1, 3)

    assert rerun("--fmax", "0.04") == (4, 0)
    assert rerun("--fmax", "0.04", "--steps", "2", status=3) == (4, 0)
    rows = table(out)
    assert {r["status"] for r in rows} <= {"0", "3"} and "3" in {r["status"] for r in rows}
    for r in rows:  # not converged: the last geometry and its numbers all the same
        assert int(r["steps"]) <= 2
        assert r["converged"] == ("true" if r["status"] == "0" else "false")
        assert (out / r["geometry"]).is_file()
    assert len(rows) == 4


def test_bad_files_cost_one_molecule_each(tmp_path, cluster):
    mols = tmp_path / "mols"
    mols.mkdir()
    (mols / "broken.xyz").write_text("3\nwater\nO 0 0 0\nH 0 zero 0.96\nH 0 0.9 0\n")
    (mols / "chlorine.xyz").write_text("3\nx\nO 0 0 0\nH 0 0 0.96\nCl 0.9 0 -0.3\n")
    (mols / "empty.xyz").write_text("")
    write(mols / "good.xyz", chain("CO"), format="xyz")
    run = batch("mols", "--out", "out", "--scheduler", cluster.scheduler.address,
                "--fmax", "0.05", cwd=tmp_path)
    assert run.returncode == 4, run.stderr
    rows = {r["name"]: r for r in table(tmp_path / "out")}
    assert sorted(rows) == ["mols/broken.xyz", "mols/chlorine.xyz", "mols/empty.xyz",
                            "mols/good.xyz"]
    assert [rows[n]["status"] for n in sorted(rows)] == ["4", "4", "4", "0"]
    assert rows["mols/good.xyz"]["error"] == ""
    assert rows["mols/chlorine.xyz"]["error"].startswith('atom at index 2: element "Cl" is not')
    assert rows["mols/empty.xyz"]["error"] == "the file is empty"
    assert rows["mols/broken.xyz"]["error"].startswith("not a molecule file ASE can read: ")
    for name in ("broken", "chlorine", "empty"):  # one line each, naming the file
        assert sum(f"mols/{name}.xyz: " in line for line in run.stderr.splitlines()) == 1
    assert os.listdir(tmp_path / "out" / "relaxed" / "mols") == ["good.xyz"]


def test_every_kind_of_bad_input_is_a_row(tmp_path, cluster):
    mols = tmp_path / "mols"
    mols.mkdir()
    water = chain("O")
    write(mols / "frames.xyz", [water, chain("C")], format="extxyz")
    with open(mols / "frames.xyz", "a") as f:
        f.write("3\n\nO 0 0 0\nH 0 0\n")  # a third frame, cut short
    periodic = water.copy()
    periodic.cell, periodic.pbc = [6, 6, 6], True
    write(mols / "periodic.xyz", periodic, format="extxyz")
    (mols / "twice.xyz").write_text("3\nx\nO 0 0 0\nH 0 0 0.96\nH 0 0 0.96\n")
    (mols / "none.xyz").write_text("0\n\n")
    (mols / "notes.txt").write_text("not a molecule\n")  # left out of a folder
    (tmp_path / "notes.txt").write_text("not a molecule\n")  # an error when named
    (mols / ".hidden.xyz").write_text("garbage\n")  # left out, as editors' files are
    write(mols / "frames.1.xyz", water, format="xyz")  # its output is that of frames.xyz@1
    write(mols / "o2.xyz", Atoms("O2", positions=[[0, 0, 0], [0, 0, 1.25]]), format="xyz")
    run = batch("mols", tmp_path / "missing.xyz", "notes.txt", "--out", "out", "--scheduler",
                cluster.scheduler.address, "--fmax", "0.05", cwd=tmp_path)
    assert run.returncode == 4, run.stderr
    want = {  # name: status, the beginning of the error
        "missing.xyz": ("4", "cannot read it: No such file or directory"),
        "mols/frames.1.xyz": ("0", ""),
        "mols/frames.xyz@0": ("0", ""),
        "mols/frames.xyz@1": ("4", "its output relaxed/mols/frames.1.xyz is that of "
                                   "mols/frames.1.xyz too: rename one of the files"),
        "mols/frames.xyz@2": ("4", "frame 2 cannot be read (nor any after it): "),
        "mols/none.xyz": ("4", "the molecule has no atoms"),
        "notes.txt": ("4", "not a molecule file ASE can read: "),
        "mols/o2.xyz": ("0", ""),
        "mols/periodic.xyz": ("4", "periodic boundary conditions (along x, y, z) are not"),
        "mols/twice.xyz": ("4", "atom at index 1 (H) and atom at index 2 (H) are at the same"),
    }
    rows = {r["name"]: r for r in table(tmp_path / "out")}
    assert {n: (r["status"], r["error"][:len(want[n][1])]) for n, r in rows.items()} == want
    assert rows["mols/periodic.xyz"]["formula"] == "H2O"
    assert "(1 other file left out, no molecule format: mols/notes.txt)" in run.stderr
    # What the model warns about and goes on from is kept with the result.
    assert "the highest occupied level is degenerate" in rows["mols/o2.xyz"]["warnings"]
    assert rows["mols/frames.xyz@0"]["warnings"] == ""
    assert sorted(p.name for p in (tmp_path / "out" / "relaxed" / "mols").iterdir()) == [
        "frames.0.xyz", "frames.1.xyz", "o2.xyz"]
    assert read(tmp_path / "out" / "relaxed" / "mols" / "frames.1.xyz").info["name"] == \
        "mols/frames.1.xyz"


def test_results_inside_the_input_folder_are_not_read_as_inputs(tmp_path, cluster):
    mols = tmp_path / "mols"
    mols.mkdir()
    for b in ("CO", "CN"):
        write(mols / f"{b}.xyz", chain(b), format="xyz")
    for expected in [(2, 0, 2), (0, 2, 2)]:
        run = batch("mols", "--out", "mols/results", "--scheduler", cluster.scheduler.address,
                    "--fmax", "0.05", cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        assert counts(run.stderr) == expected


@pytest.mark.parametrize("args, message", [
    (["a/x.xyz", "b/x.xyz"], "two inputs are named x.xyz: a/x.xyz and b/x.xyz"),
    (["a", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with argument"),
    (["a", "--fmax", "0"], "--fmax must be above 0"),
    (["a", "--workers", "0"], "--workers and --threads-per-worker must be 1 or more"),
    (["a", "--workers", "100000"], "--workers times --threads-per-worker is at most"),
    (["a", "--maxstep", "0"], "--maxstep must be above 0"),
    (["a", "--retries", "-1"], "--retries must be 0 or more"),
    (["a", "--optimizer", "CG"], "invalid choice: 'CG'"),
    (["a", "--lapack-threads", "-3"], "lapack_threads"),
    (["a"], "the following arguments are required: --out"),
])
def test_usage_errors_write_nothing(tmp_path, args, message):
    for d in ("a", "b"):
        (tmp_path / d).mkdir()
        write(tmp_path / d / "x.xyz", chain("O"), format="xyz")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    run = batch(*args, *([] if "--out" in message else ["--out", "out"]), cwd=tmp_path)
    assert run.returncode == 2, run.stderr
    assert message in run.stderr
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def test_a_scheduler_that_cannot_be_reached_is_status_6(tmp_path):
    write(tmp_path / "w.xyz", chain("O"), format="xyz")
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    run = subprocess.run([sys.executable, "-m", "tbrelax", "batch", "w.xyz", "--out", "out",
                          "--scheduler", "tcp://127.0.0.1:9"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 6, run.stderr
    assert "cannot reach the scheduler tcp://127.0.0.1:9" in run.stderr
    assert table(tmp_path / "out") == []  # nothing relaxed, nothing pretended


def test_progress_on_a_terminal(tmp_path, cluster):
    write(tmp_path / "set.xyz", [chain(b) for b in ("C", "CC", "CO")], format="extxyz")
    (tmp_path / "bad.xyz").write_text("1\nx\nCl 0 0 0\n")
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, COLUMNS="100")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "tbrelax", "batch", "set.xyz", "bad.xyz",
                             "--out", "out", "--scheduler", cluster.scheduler.address,
                             "--fmax", "0.05"], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 120)
            assert ready, seen
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closed: the run is over
                break
            if not chunk:
                break
            seen += chunk
        assert proc.wait(timeout=120) == 4
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = seen.decode(errors="replace")
    assert re.search(r"relaxed: 100%.* 4/4 .*mol/s, failed 1\]", text), text
    assert "bad.xyz: atom at index 0: element \"Cl\"" in text
