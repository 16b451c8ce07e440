"""python3 -m tbrelax batch against hostile inputs, damaged tables, a DIR
that cannot hold the table, two batches on one DIR and signals at seeded
moments: never a success on a failure, no hang, no row lost or trusted
that should not be; and everything the local cluster opens on loopback."""

import csv
import fcntl
import os
import random
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from ase.io import write

from helpers import EXAMPLES, PYTHONPATH, run_cli
from molecules import backbones, chain
from tbrelax.app.batch import runner
from tbrelax.app.batch.table import row_problem
from tbrelax.app.batch.task import relax_job
from tbrelax.app.escape import from_cell
from tbrelax.batch import Batch, RelaxOptions, local_cluster

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")
pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="files and signals as on Linux")

WATER = (EXAMPLES / "water.xyz").read_text()
ENV = dict(os.environ, PYTHONPATH=PYTHONPATH)


@pytest.fixture(scope="module")
def cluster():
    with local_cluster(2) as c, distributed.Client(c, set_as_default=False) as client:
        yield client


def table(out):
    with open(Path(out) / "results.csv", newline="", encoding="utf-8-sig") as f:
        return list(csv.DictReader(f))


def batch(*args, cwd, scheduler=None, **kw):
    where = ["--scheduler", scheduler.scheduler.address] if scheduler else ["--workers", "1"]
    return run_cli("batch", *args, *where, "--fmax", "0.05", cwd=cwd, **kw)


def hostile_folder(tmp_path):
    m = tmp_path / "m"
    m.mkdir()
    for name in ("ok.xyz", "a\rb.xyz", "x@y.xyz", os.fsdecode(b"\xff\xfe.xyz")):
        (m / name).write_text(WATER)
    (m / "huge.xyz").write_text("1000000000000000000\nx\nH 0 0 0\n")
    os.mkfifo(m / "fifo.xyz")  # no writer: reading it would block for ever
    os.symlink("/dev/zero", m / "zero.xyz")
    (m / "notes.txt").write_text("a stray note\n")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "linked.xyz").write_text(WATER)
    os.symlink("../elsewhere", m / "sub")
    os.symlink("../m", tmp_path / "elsewhere" / "loop")  # a loop of links
    (tmp_path / "=HYPERLINK(1).xyz").write_text(WATER)
    (tmp_path / "+1.xyz").write_text(WATER)
    return m


def test_hostile_inputs_cost_one_row_each_and_a_rerun_redoes_nothing(tmp_path, cluster):
    hostile_folder(tmp_path)
    args = ["m", "=HYPERLINK(1).xyz", "+1.xyz", "--out", "r"]
    run = batch(*args, cwd=tmp_path, scheduler=cluster, timeout=120)
    assert run.returncode == 4, run.stderr
    assert "Traceback" not in run.stderr
    want = {  # name: status, the beginning of its error
        "+1.xyz": ("0", ""),
        "=HYPERLINK(1).xyz": ("0", ""),
        "m/\\xff\\xfe.xyz": ("0", ""),
        "m/a\\rb.xyz": ("0", ""),
        "m/fifo.xyz": ("4", "a FIFO, not a regular file"),
        "m/huge.xyz": ("4", "frame 0 (line 1) says it holds 1000000000000000000 atoms"),
        "m/ok.xyz": ("0", ""),
        "m/sub/linked.xyz": ("0", ""),
        "m/x@y.xyz": ("0", ""),
        "m/zero.xyz": ("4", "a character device, not a regular file"),
    }
    rows = {from_cell(r["name"]): r for r in table(tmp_path / "r")}
    assert rows["+1.xyz"]["name"] == "'+1.xyz"  # shown as text, read back as the name
    assert {n: (r["status"], r["error"][:len(want[n][1])]) for n, r in rows.items()} == want
    assert "(1 other file left out, no molecule format: m/notes.txt)" in run.stderr
    assert "a loop of links" in run.stderr
    # No cell a spreadsheet would run, no line break that makes a ghost row.
    text = (tmp_path / "r" / "results.csv").read_text(encoding="utf-8")
    assert len(text.splitlines()) == 1 + len(want)
    cells = [c for row in csv.reader(text.splitlines()) for c in row]
    assert not [c for c in cells if c[:1] in ("=", "+", "@")]
    for r in rows.values():
        assert r["status"] != "0" or (tmp_path / "r" / r["geometry"]).is_file()

    again = batch(*args, cwd=tmp_path, scheduler=cluster, timeout=120)
    assert again.returncode == 4, again.stderr
    assert f"0 relaxed now, 7 done before; of {len(want)} molecules" in again.stderr


def test_dir_as_its_own_input_reads_no_result_as_a_molecule(tmp_path, cluster):
    (tmp_path / "same").mkdir()
    (tmp_path / "same" / "w.xyz").write_text(WATER)
    for k in range(3):
        run = batch("same", "--out", "same", cwd=tmp_path, scheduler=cluster)
        assert run.returncode == 0, run.stderr
        assert [r["name"] for r in table(tmp_path / "same")] == ["same/w.xyz"]
    assert sorted(p.name for p in (tmp_path / "same" / "relaxed").rglob("*.xyz")) == ["w.xyz"]


DAMAGE = [  # molecule, column, the damaged cell, why its row is not trusted
    ("C", "energy_eV", "-1\x00", "its energy_eV holds a NUL byte"),
    ("O", "status", "\u00b2", "its status is '\u00b2'"),
    ("N", "energy_eV", "lots", "its energy_eV is 'lots', not a number"),
    ("CC", "geometry", "../../../etc/passwd", "its geometry '../../../etc/passwd' is not in "
     "relaxed/"),
    ("CO", "input_hash", "0" * 10, "its input_hash is no SHA-256"),
    ("CN", "converged", "maybe", "its converged is 'maybe', not true or false"),
]


def test_damaged_rows_are_not_trusted(tmp_path, cluster):
    names = [f"{b}.xyz" for b, *_ in DAMAGE] + ["CCC.xyz"]  # the last one stays whole
    for name in names:
        write(tmp_path / name, chain(name[:-4]), format="xyz")
    assert batch(*names, "--out", "r", cwd=tmp_path, scheduler=cluster).returncode == 0
    path = tmp_path / "r" / "results.csv"
    rows = table(tmp_path / "r")
    for r in rows:
        for b, column, value, _ in DAMAGE:
            if r["name"] == f"{b}.xyz":
                r[column] = value
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
        w.writeheader()
        w.writerows(rows)
    damaged = path.read_bytes()
    want = {f"{b}.xyz": why for b, _, _, why in DAMAGE}
    with open(path, newline="", encoding="utf-8") as f:
        assert {r["name"]: row_problem(r) for r in csv.DictReader(f)} == {**want, "CCC.xyz": None}

    run = batch(*names, "--out", "r", cwd=tmp_path, scheduler=cluster)
    assert run.returncode == 0, run.stderr
    assert "6 relaxed now, 1 done before" in run.stderr
    assert "6 rows could not be trusted (line " in run.stderr
    copies = list((tmp_path / "r").glob("results.csv.invalid.*"))
    assert len(copies) == 1 and copies[0].read_bytes() == damaged  # kept as it was
    assert [r["status"] for r in table(tmp_path / "r")] == ["0"] * 7
    assert "\x00" not in path.read_text(encoding="utf-8")


def test_a_table_saved_with_a_byte_order_mark_is_kept(tmp_path, cluster):
    (tmp_path / "w.xyz").write_text(WATER)
    assert batch("w.xyz", "--out", "r", cwd=tmp_path, scheduler=cluster).returncode == 0
    path = tmp_path / "r" / "results.csv"
    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes().replace(b"\n", b"\r\n"))
    run = batch("w.xyz", "--out", "r", cwd=tmp_path, scheduler=cluster)
    assert run.returncode == 0 and "0 relaxed now, 1 done before" in run.stderr, run.stderr


def test_a_dir_that_cannot_hold_the_table_relaxes_nothing(tmp_path):
    (tmp_path / "w.xyz").write_text(WATER)

    def no_room():  # as a full disk: every write of a byte fails
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

    run = subprocess.run([sys.executable, "-m", "tbrelax", "batch", "w.xyz", "--out", "r",
                          "--workers", "1"], cwd=tmp_path, env=ENV, capture_output=True,
                         text=True, timeout=120, preexec_fn=no_room)
    assert run.returncode == 5, run.stderr
    assert run.stderr.splitlines()[-1] == \
        "tbrelax: cannot write r/results.csv: File too large; nothing relaxed"
    assert not (tmp_path / "r" / "relaxed").exists()


def test_a_second_batch_on_one_dir_refuses_and_no_row_is_lost(tmp_path):
    write(tmp_path / "set.xyz", [chain(b) for b in backbones(120)[60:72]], format="extxyz")
    (tmp_path / "w.xyz").write_text(WATER)
    first = subprocess.Popen([sys.executable, "-m", "tbrelax", "batch", "set.xyz", "--out", "r",
                              "--workers", "2", "--fmax", "0.001"], cwd=tmp_path, env=ENV,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = ""
        while " to relax" not in line:  # it holds DIR from its plan on
            line = first.stderr.readline()
            assert line, first.wait()
        second = run_cli("batch", "w.xyz", "--out", "r", "--workers", "1", cwd=tmp_path)
        err = first.stderr.read()
        assert first.wait(timeout=240) == 0, err
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert second.returncode == 5, second.stderr
    assert second.stderr.splitlines()[-1].startswith(
        f"tbrelax: r is in use by another batch (pid {first.pid} on ")
    assert second.stderr.splitlines()[-1].endswith(": wait for it to end, or give another --out")
    assert [r["name"] for r in table(tmp_path / "r")] == [f"set.xyz@{k}" for k in range(12)]
    # Once it has ended (or been killed), the folder is free.
    after = run_cli("batch", "w.xyz", "--out", "r", "--workers", "1", cwd=tmp_path)
    assert after.returncode == 0, after.stderr
    assert len(table(tmp_path / "r")) == 13


def test_a_killed_holder_leaves_no_lock(tmp_path):
    (tmp_path / "r").mkdir()
    holder = subprocess.Popen([sys.executable, "-c", (
        "import fcntl, os, sys, time\n"
        "fd = os.open('r/.lock', os.O_RDWR | os.O_CREAT)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "print('held', flush=True)\n"
        "time.sleep(600)\n")], cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with open(tmp_path / "r" / ".lock") as f:
            with pytest.raises(BlockingIOError):
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
    finally:
        if holder.poll() is None:
            holder.kill()
    (tmp_path / "w.xyz").write_text(WATER)
    run = run_cli("batch", "w.xyz", "--out", "r", "--workers", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_at_a_seeded_moment_leaves_the_table_whole(tmp_path, cluster, signum):
    write(tmp_path / "set.xyz", [chain(b) for b in backbones(120)[60:76]], format="extxyz")
    args = [sys.executable, "-m", "tbrelax", "batch", "set.xyz", "--out", "r", "--scheduler",
            cluster.scheduler.address, "--fmax", "0.001"]
    rng = random.Random(19 + signum)
    for _ in range(2):
        proc = subprocess.Popen(args, cwd=tmp_path, env=ENV, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(rng.uniform(0.5, 4.0))  # from the imports to the middle of the work
            proc.send_signal(signum)
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if proc.returncode == 0:  # it was done before the signal came
            continue
        # -signum: the signal came while the interpreter shut down, its handlers
        # already reset (a shell sees 128 + signum all the same).
        assert proc.returncode in (128 + signum, -signum), err
        assert "Traceback" not in err
        if (tmp_path / "r" / "results.csv").exists():
            rows = table(tmp_path / "r")
            names = [r["name"] for r in rows]
            assert len(names) == len(set(names))
            for r in rows:
                assert r["status"] == "0" and (tmp_path / "r" / r["geometry"]).is_file()
        assert not (tmp_path / "r" / ".lock").exists() or _free(tmp_path / "r" / ".lock")
    run = subprocess.run(args, cwd=tmp_path, env=ENV, capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stderr
    assert [r["name"] for r in table(tmp_path / "r")] == [f"set.xyz@{k}" for k in range(16)]


def _free(lock):
    with open(lock) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


def test_the_local_cluster_listens_on_loopback_only():
    with local_cluster(2) as c, distributed.Client(c, set_as_default=False) as client:
        client.wait_for_workers(2, timeout=60)
        me = psutil.Process()
        listening = [(p.pid, conn.laddr) for p in [me, *me.children(recursive=True)]
                     for conn in p.connections(kind="inet") if conn.status == psutil.CONN_LISTEN]
    assert listening
    assert all(addr.ip == "127.0.0.1" for _, addr in listening), listening


def slow_relax(job, options):
    time.sleep(0.4)
    return relax_job(job, options)


def test_progress_lines_without_a_terminal(tmp_path, cluster, monkeypatch):
    monkeypatch.setattr(runner, "PROGRESS_INTERVAL", 0.5)
    write(tmp_path / "set.xyz", [chain(b) for b in ("C", "O", "N", "CC", "CO", "CN")],
          format="extxyz")
    lines = []
    b = Batch([tmp_path / "set.xyz"], tmp_path / "r", RelaxOptions(fmax=0.05), info=lines.append,
              progress_lines=True, relax=slow_relax)
    b.plan()
    assert b.run(cluster).status == 0
    progress = [line for line in lines if " molecules/s" in line]
    assert progress, lines
    for line in progress:
        done, total = map(int, line.split(" relaxed")[0].split(" of "))
        assert 0 <= done <= total == 6 and ", 0 failed, " in line


def test_a_closed_standard_error_loses_no_row(tmp_path):
    """batch ... 2>&1 | head -1: every molecule relaxed and in the table,
    and the status says the lines were lost."""
    write(tmp_path / "set.xyz", [chain(b) for b in ("C", "O", "CC")], format="extxyz")
    proc = subprocess.Popen([sys.executable, "-m", "tbrelax", "batch", "set.xyz", "--out", "r",
                             "--workers", "1", "--fmax", "0.05"], cwd=tmp_path, env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    proc.stderr.readline()
    proc.stderr.close()  # as head does after its line
    assert proc.wait(timeout=240) == 5
    assert [(r["name"], r["status"]) for r in table(tmp_path / "r")] == [
        ("set.xyz@0", "0"), ("set.xyz@1", "0"), ("set.xyz@2", "0")]


def test_tls_options_reach_a_scheduler_that_requires_tls(tmp_path):
    pytest.importorskip("cryptography")
    from distributed import LocalCluster, Security

    sec = Security.temporary()
    for name, pem in (("ca.pem", sec.tls_ca_file), ("cert.pem", sec.tls_client_cert),
                      ("key.pem", sec.tls_client_key)):
        (tmp_path / name).write_text(pem)
    (tmp_path / "w.xyz").write_text(WATER)
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, protocol="tls://",
                      host="127.0.0.1", dashboard_address=None, security=sec) as c:
        address = c.scheduler.address
        assert address.startswith("tls://127.0.0.1:")
        env = dict(ENV, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="3s")
        plain = subprocess.run([sys.executable, "-m", "tbrelax", "batch", "w.xyz", "--out", "a",
                                "--scheduler", address], cwd=tmp_path, env=env,
                               capture_output=True, text=True, timeout=120)
        assert plain.returncode == 2, plain.stderr  # no certificate: said, not tried
        assert f"--scheduler {address} needs TLS: give --tls-ca-file" in plain.stderr
        run = run_cli("batch", "w.xyz", "--out", "r", "--scheduler", address, "--tls-ca-file",
                      "ca.pem", "--tls-cert", "cert.pem", "--tls-key", "key.pem", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert [r["status"] for r in table(tmp_path / "r")] == ["0"]
