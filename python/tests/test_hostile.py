"""python3 -m tbrelax against hostile invocations: each ends with its
documented status and one clear line, writes no file it should not, never
overwrites an input, never hangs; and a relax stopped by SIGINT or SIGTERM
at any moment leaves OUT and the trajectory whole."""

import os
import random
import resource
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from ase.io import read

from helpers import EXAMPLES, PYTHONPATH

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="files and signals as on Linux")

WATER = EXAMPLES / "water.xyz"
ENV = dict(os.environ, PYTHONPATH=PYTHONPATH, MPLBACKEND="Agg")


def tbrelax(*args, cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=None,
            pass_fds=(), timeout=120):
    return subprocess.run([sys.executable, "-m", "tbrelax", *map(str, args)], cwd=cwd, env=ENV,
                          stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, text=True,
                          preexec_fn=preexec_fn, pass_fds=pass_fds, timeout=timeout)


def fixtures(folder: Path) -> None:
    (folder / "in.xyz").write_text(WATER.read_text())
    (folder / "huge.xyz").write_text("1000000000000000000\nclaims 10^18 atoms\nH 0 0 0\n")
    (folder / "fe.xyz").write_text("1\niron\nFe 0 0 0\n")
    (folder / "sub").mkdir()
    os.symlink("/dev/zero", folder / "zero.xyz")
    (folder / os.fsdecode(b"\xff\xfe.xyz")).write_text(WATER.read_text())


# args, status, a piece of the message on standard error, the files after
# (besides the fixtures); in.xyz stays as it was in every case.
CASES = [
    (["relax", "in.xyz", "--trajectory", "in.xyz"], 2, "is the input in.xyz", []),
    (["relax", "in.xyz", "--output", "in.xyz"], 2, "in.xyz", []),
    (["relax", "in.xyz", "--output", "o.xyz", "--trajectory", "o.xyz"], 2, "o.xyz", []),
    (["relax", "in.xyz", "--fmax", "nan"], 2, "--fmax must be above 0 and finite", []),
    (["relax", "in.xyz", "--fmax", "inf"], 2, "--fmax must be above 0 and finite", []),
    (["relax", "in.xyz", "--maxstep", "0"], 2, "--maxstep must be above 0", []),
    (["relax", "in.xyz", "--maxstep", "-1"], 2, "--maxstep must be above 0", []),
    (["relax", "in.xyz", "--optimizer", "SD", "--maxstep", "nan"], 2, "--maxstep must be", []),
    (["energy", "in.xyz", "--format", "nonsense"], 2, "is no format ASE or Open Babel reads", []),
    (["relax", "in.xyz", "--output", "sub"], 5, "sub: it is a folder; name a file in it", []),
    (["relax", "in.xyz", "--output", "o.xyz", "--trajectory", "sub"], 5, "it is a folder",
     []),
    (["energy", "/dev/zero", "--format", "xyz"], 4, "a character device, not a regular file",
     []),
    (["energy", "zero.xyz"], 4, "a character device, not a regular file", []),
    (["energy", "huge.xyz"], 4, "says it holds 1000000000000000000 atoms, and 1 line follows",
     []),
    (["energy", "\udcff\udcfe.xyz"], 0, "", []),
    (["energy", "missing\udcff.xyz"], 4, "missing\\xff.xyz", []),
    (["energy", "x@y.xyz"], 4, "cannot read x@y.xyz: No such file", []),
    (["energy", "in.xyz@1"], 4, "in.xyz", []),
    (["batch", "in.xyz", "--out", "r", "--scheduler", "nonsense"], 2,
     "'nonsense' is no scheduler address", []),
    (["batch", "in.xyz", "--out", "r", "--scheduler", "http://localhost:8786"], 2,
     "the protocol is one of tcp, tls", []),
    (["batch", "in.xyz", "--out", "r", "--tls-ca-file", "in.xyz"], 2,
     "the --tls options are for a --scheduler", []),
    (["batch", "in.xyz", "--out", "r", "--scheduler", "tcp://127.0.0.1:8786", "--tls-ca-file",
      "in.xyz", "--tls-cert", "in.xyz"], 2, "has an address tls://HOST:PORT", []),
]


@pytest.mark.parametrize("args, status, message, after", CASES,
                         ids=[" ".join(c[0]).encode("ascii", "backslashreplace").decode()
                              for c in CASES])
def test_hostile_invocations(tmp_path, args, status, message, after):
    fixtures(tmp_path)
    before = sorted(os.listdir(tmp_path))
    # A name that is not UTF-8 reaches the program as the bytes it is.
    argv = [os.fsencode(a) for a in args]
    run = subprocess.run([sys.executable.encode(), b"-m", b"tbrelax", *argv], cwd=tmp_path,
                         env=ENV, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    err = run.stderr.decode("utf-8", "replace")
    assert run.returncode == status, err
    assert message in err
    assert "Traceback" not in err
    if status:
        lines = [line for line in err.splitlines() if not line.startswith(("usage:", " "))]
        assert len(lines) == 1, err  # one line, printable
        assert lines[0].isprintable()
    assert (tmp_path / "in.xyz").read_text() == WATER.read_text()
    assert sorted(os.listdir(tmp_path)) == sorted(before + after)


def test_an_unreachable_scheduler_is_said_at_once(tmp_path):
    fixtures(tmp_path)
    import socket

    with socket.socket() as s:  # a port of this machine that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    run = tbrelax("batch", "in.xyz", "--out", "r", "--scheduler", f"tcp://127.0.0.1:{port}",
                  cwd=tmp_path, timeout=20)  # Dask alone would try for 30 s
    assert run.returncode == 6, run.stderr
    assert run.stderr.splitlines()[-1] == \
        f"tbrelax: cannot reach the scheduler tcp://127.0.0.1:{port}: Connection refused"


@pytest.mark.parametrize("stream, how, status", [
    ("stdout", "closed", 5), ("stdout", "full", 5), ("stderr", "full", 5),
    ("stderr", "closed", 5)])
def test_a_lost_line_is_never_success(tmp_path, stream, how, status):
    """energy's result printed nowhere, or its error lost: status 5, not 0 or 4."""
    fixtures(tmp_path)
    target = "fe.xyz" if stream == "stderr" else "in.xyz"
    sink = subprocess.DEVNULL
    if how == "full":
        sink = open("/dev/full", "w")
    try:
        kw = {stream: sink}
        if how == "closed":
            kw = {stream: None}
            fd = 1 if stream == "stdout" else 2

            def close():
                os.close(fd)
            kw["preexec_fn"] = close
        run = tbrelax("energy", target, cwd=tmp_path, **kw)
    finally:
        if how == "full":
            sink.close()
    assert run.returncode == status


def test_pipes_and_fifos_are_read_once(tmp_path):
    """energy <(cat x) and a FIFO that a writer fills: read, not a hang."""
    fixtures(tmp_path)
    r, w = os.pipe()
    os.write(w, WATER.read_bytes())
    os.close(w)
    run = tbrelax("energy", f"/dev/fd/{r}", cwd=tmp_path, pass_fds=(r,))
    os.close(r)
    assert run.returncode == 0, run.stderr
    assert "energy (eV): -8.68" in run.stdout
    os.mkfifo(tmp_path / "fifo.xyz")
    writer = threading.Thread(target=lambda: (tmp_path / "fifo.xyz").write_bytes(
        WATER.read_bytes()))
    writer.start()
    run = tbrelax("energy", "fifo.xyz", cwd=tmp_path, timeout=60)
    writer.join(timeout=10)
    assert run.returncode == 0, run.stderr


def _file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past it is then EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_a_trajectory_on_a_full_disk_keeps_its_whole_frames_and_out(tmp_path):
    """The disk is full for the trajectory's 5th frame: status 5, OUT written,
    the trajectory its whole frames only, the relaxation carried to its end."""
    fixtures(tmp_path)
    frame = 26 * 94 + 400  # about the size of one octane frame
    run = tbrelax("relax", EXAMPLES / "octane.xyz", "--output", "o.xyz", "--trajectory", "t.xyz",
                  cwd=tmp_path, preexec_fn=_file_size_limit(5 * frame))
    assert run.returncode == 5, run.stderr
    assert "cannot write t.xyz: File too large; it holds the first" in run.stderr
    frames = read(tmp_path / "t.xyz", ":")
    assert 1 <= len(frames) < 10
    out = read(tmp_path / "o.xyz")
    assert out.info["converged"] is True
    assert np.abs(out.get_forces()).max() < 0.005
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def _relax_and_kill(folder, rng, signum, imports=False):
    """Relaxes octane with many short steps, sends signum after a seeded
    random number of progress lines and returns (status, stderr, lines)."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "tbrelax", "relax", str(EXAMPLES / "octane.xyz"), "--optimizer",
         "SD", "--fmax", "1e-9", "--steps", "1000000", "--trajectory", "t.xyz", "--output",
         "out.xyz"], cwd=folder, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        wait = rng.randrange(0, 40) if imports is False else 0
        if wait < 8:  # during the imports, before the first line
            time.sleep(rng.uniform(0.05, 0.6))
            wait = 0
        seen = 0
        while seen < wait:
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            seen += line.split()[:1] != [] and line.split()[0].isdigit()
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, err, wait


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_at_any_moment_leaves_out_and_the_trajectory_whole(tmp_path, signum):
    rng = random.Random(2412 + signum)
    for k in range(4):  # seeded moments, from the imports (0 lines) to mid-run
        folder = tmp_path / str(k)
        folder.mkdir()
        status, err, wait = _relax_and_kill(folder, rng, signum, imports=k == 0)
        if status == -signum:  # before the interpreter took its signals: nothing began
            assert wait == 0 and os.listdir(folder) == [], err
            continue
        assert status == 128 + signum, err
        assert "Traceback" not in err
        # One line of ours, the last; SciPy's vendored decorator prints the code
        # it was compiling when a signal comes during its import.
        word = "interrupted" if signum == signal.SIGINT else "terminated"
        last = err.splitlines()[-1]
        assert last == f"tbrelax: {word}" or last.startswith(f"tbrelax: {word} at step "), err
        assert len(err.splitlines()) == 1 or "Error in generated code:" in err, err
        left = sorted(os.listdir(folder))
        assert not [n for n in left if n.startswith(".")], left  # no temporary file
        if "out.xyz" in left:  # the relaxation had begun: OUT holds where it got
            out = read(folder / "out.xyz")
            assert (out.info["converged"], out.info["interrupted"]) == (False, True)
            frames = read(folder / "t.xyz", ":")
            assert all(np.isfinite(f.get_potential_energy()) for f in frames)
            np.testing.assert_allclose(out.positions, frames[-1].positions, atol=1e-8)
        else:
            assert wait == 0 and left in ([], ["t.xyz"]), (wait, left)


def test_a_signal_a_library_swallowed_is_no_success(monkeypatch, capsys):
    """A bare except in a module being imported can eat the exception of a
    SIGTERM: the run is then no success all the same."""
    import tbrelax._process
    from tbrelax.app.cli.main import main

    monkeypatch.setattr(tbrelax._process, "_RECEIVED", [signal.SIGTERM])
    assert main(["energy", str(WATER)]) == 143
    assert capsys.readouterr().err.splitlines()[-1] == "tbrelax: terminated"


@pytest.mark.parametrize("signum, word", [(signal.SIGINT, "interrupted"),
                                          (signal.SIGTERM, "terminated")])
def test_a_signal_a_library_turned_into_its_error_is_no_traceback(monkeypatch, capsys, signum,
                                                                  word):
    """NumPy's import turns a KeyboardInterrupt met in its C extension into an
    ImportError, which ends the imports: the signal's line and status still."""
    import tbrelax._process

    def exit_(status):
        raise SystemExit(status)

    monkeypatch.setattr(tbrelax._process, "_RECEIVED", [signum])
    monkeypatch.setattr(tbrelax._process.os, "_exit", exit_)
    with pytest.raises(SystemExit) as ended:
        tbrelax._process._quiet_interrupt(ImportError, ImportError("numpy"), None)
    assert ended.value.code == 128 + signum
    assert capsys.readouterr().err == f"tbrelax: {word}\n"
    monkeypatch.setattr(tbrelax._process, "_RECEIVED", [])
    with pytest.raises(SystemExit) as ended:  # no signal: the error is the error, not a stop
        monkeypatch.setattr(sys, "__excepthook__", lambda *a: exit_(1))
        tbrelax._process._quiet_interrupt(ImportError, ImportError("numpy"), None)
    assert ended.value.code == 1
