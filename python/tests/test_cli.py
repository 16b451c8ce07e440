"""python3 -m tbrelax end to end: files that ASE and viewers read, written
whole, the programs' numbers, one clear line and its status for every
failure, and Ctrl-C that leaves the trajectory readable."""

import json
import os
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest
from ase.io import read, write

import tbrelax
from helpers import (EXAMPLES, PYTHONPATH, SOURCE, TBFREQ, molecule_of_output, run_cli,
                     run_tbrelax)

WATER = EXAMPLES / "water.xyz"
GLYCINE = EXAMPLES / "glycine.xyz"
FMAX = 0.005


def progress(stdout):
    """(step, energy, fmax) of every progress line."""
    rows = []
    for line in stdout.splitlines():
        words = line.split()
        if len(words) == 3 and words[0].isdigit():
            rows.append((int(words[0]), float(words[1]), float(words[2])))
    return rows


def largest_force(forces):
    return np.sqrt((forces**2).sum(axis=1)).max()


def test_relax_writes_readable_whole_files(tmp_path):
    (tmp_path / "water.xyz").write_text(WATER.read_text())
    run = run_cli("relax", "water.xyz", "--output", "out.xyz", "--trajectory", "traj.xyz",
                  "--plot", "plot.png", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    rows = progress(run.stdout)
    assert [r[0] for r in rows] == list(range(len(rows))) and len(rows) > 2
    assert rows[-1][2] < FMAX <= rows[0][2]

    frames = read(tmp_path / "traj.xyz", ":")
    assert len(frames) == len(rows)
    for frame, (step, energy, fmax) in zip(frames, rows):
        assert frame.get_potential_energy() == pytest.approx(energy, abs=1e-9)
        assert largest_force(frame.get_forces()) == pytest.approx(fmax, abs=1e-7)  # 8 decimals
    out = read(tmp_path / "out.xyz")
    np.testing.assert_allclose(out.positions, frames[-1].positions, atol=1e-8)
    assert out.get_chemical_symbols() == ["O", "H", "H"]
    assert out.get_potential_energy() == pytest.approx(rows[-1][1], abs=1e-9)

    assert (tmp_path / "plot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Written atomically: no temporary left beside them, and plain permissions.
    assert sorted(os.listdir(tmp_path)) == ["out.xyz", "plot.png", "traj.xyz", "water.xyz"]
    assert (tmp_path / "out.xyz").stat().st_mode & 0o777 == 0o666 & ~current_umask()


@pytest.mark.skipif(shutil.which("obabel") is None, reason="Open Babel (obabel) not installed")
def test_open_babel_reads_every_frame_of_the_trajectory(tmp_path):
    run = run_cli("relax", WATER, "--trajectory", "t.xyz", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    frames = read(tmp_path / "t.xyz", ":")
    babel = subprocess.run(["obabel", "-ixyz", "t.xyz", "-oxyz"], cwd=tmp_path,
                           capture_output=True, text=True, timeout=60)
    assert f"{len(frames)} molecules converted" in babel.stderr, babel.stderr
    last = babel.stdout.splitlines()[-3:]
    got = np.array([[float(w) for w in line.split()[1:4]] for line in last])
    np.testing.assert_allclose(got, frames[-1].positions, atol=1e-5)  # 5 decimals


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("output, fmt, decimals", [
    (None, "extxyz", 8),  # water_relaxed.xyz, here
    ("out.xyz", "extxyz", 8),
    ("out.extxyz", "extxyz", 8),
    ("out.pdb", "proteindatabank", 3),
    ("out.traj", "traj", 8),  # binary, exact; the trajectory compared with has 8 decimals
])
def test_output_in_the_format_of_its_extension(tmp_path, output, fmt, decimals):
    args = ["relax", WATER, "--trajectory", "t.xyz"] + (["--output", output] if output else [])
    run = run_cli(*args, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    path = tmp_path / (output or "water_relaxed.xyz")
    got = read(path, format=fmt)
    np.testing.assert_allclose(got.positions, read(tmp_path / "t.xyz", -1).positions,
                               atol=0.6 * 10.0**-decimals)


@pytest.mark.parametrize("optimizer", ["TB", "LBFGS", "BFGS", "FIRE", "SD"])
def test_every_optimizer_converges(tmp_path, optimizer):
    run = run_cli("relax", WATER, "--optimizer", optimizer, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"# {optimizer} to fmax 0.005 eV/Angstrom")
    rows = progress(run.stdout)
    assert rows[-1][2] < FMAX
    assert rows[-1][1] == pytest.approx(-8.7483731, abs=1e-5)  # water's minimum


def test_json_reports_the_run_of_the_librarys_optimizer_by_default(tmp_path):
    """relax --json: one object, the run's figures beside each molecule's,
    and the default optimizer's path to the bit (tbrelax.relax on the atoms
    read); LBFGS asked for is LBFGS."""
    runs = {}
    for optimizer in (None, "LBFGS"):
        args = ["relax", GLYCINE, "--json", "--output", f"{optimizer}.xyz"]
        run = run_cli(*args, *(["--optimizer", optimizer] if optimizer else []), cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        runs[optimizer] = report = json.loads(run.stdout)
        assert set(report) >= {"energy", "max_force", "steps", "force_calls", "converged",
                               "output", "status", "molecules"}
        (molecule,) = report["molecules"]
        assert (report["energy"], report["max_force"], report["steps"], report["force_calls"],
                report["converged"]) == (molecule["energy_eV"], molecule["max_force_eV_per_A"],
                                         molecule["steps"], molecule["force_calls"], True)
        assert report["output"] == f"{optimizer}.xyz" and report["max_force"] < FMAX
        assert read(tmp_path / report["output"]).get_potential_energy() == report["energy"]
    atoms = read(GLYCINE)
    r = tbrelax.relax(atoms.get_chemical_symbols(), atoms.positions, max_steps=10000)
    assert (runs[None]["energy"], runs[None]["force_calls"], runs[None]["steps"]) == \
        (r.energy, r.force_calls, r.steps)
    assert runs["LBFGS"]["force_calls"] == runs["LBFGS"]["steps"] + 1 > r.force_calls


def key_values(stdout):
    """The "name: value" lines of a subcommand's output (its tables apart)."""
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


def formats(tmp_path):
    """The water molecule in the files other programs write."""
    atoms = read(WATER)
    files = {}
    files["empty-title.xyz"] = "3\n\n" + "".join(WATER.read_text().splitlines(True)[2:])
    (tmp_path / "empty-title.xyz").write_text(files["empty-title.xyz"])
    write(tmp_path / "extended.xyz", atoms, format="extxyz")
    write(tmp_path / "water.pdb", atoms, format="proteindatabank")
    (tmp_path / "crlf.xyz").write_text(WATER.read_text().replace("\n", "\r\n"))
    return ["empty-title.xyz", "extended.xyz", "water.pdb", "crlf.xyz"]


def test_energy_reads_what_other_programs_write(tmp_path):
    mol = tbrelax.read_xyz(str(WATER))
    want = tbrelax.Calculator().evaluate(mol.symbols, mol.positions)
    for name in formats(tmp_path):
        run = run_cli("energy", name, cwd=tmp_path)
        assert run.returncode == 0, (name, run.stderr)
        values = key_values(run.stdout)
        # PDB keeps 3 decimals of the positions.
        tol = 2e-3 if name.endswith(".pdb") else 1e-9
        assert float(values["energy (eV)"]) == pytest.approx(want.energy, abs=tol), name
        assert float(values["largest force (eV/Angstrom)"]) == pytest.approx(
            largest_force(want.forces), abs=10 * tol), name


def test_binding_energy_is_what_tbrelax_writes(tmp_path):
    output = run_tbrelax((EXAMPLES / "glycine.xyz").read_text(), tmp_path / "run")
    (tmp_path / "relaxed.xyz").write_text(molecule_of_output(output))
    run = run_cli("energy", "relaxed.xyz", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    values = key_values(run.stdout)
    tbrelax_line = output.read_text().splitlines()[-1]
    assert tbrelax_line == (f"Calculated binding energy is "
                            f"{float(values['binding energy per atom (eV)']):5.3f} eV per atom")


def test_freq_gives_tbfreqs_molden_file(tmp_path):
    output = run_tbrelax(WATER.read_text(), tmp_path / "run")
    freq = tmp_path / "freq"
    freq.mkdir()
    (freq / "input.xyz").write_text(molecule_of_output(output))
    done = subprocess.run([str(TBFREQ)], cwd=freq, input="\n" * 10, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout
    run = run_cli("freq", "input.xyz", "--molden", "ours.molden", "--method", "finite_difference",
                  "--solver", "householder_ql", "--threads", "1", "--masses", "whole", cwd=freq)
    assert run.returncode == 0, run.stderr
    assert (freq / "ours.molden").read_text() == (freq / "frequencies.molden").read_text()
    lines = run.stdout.splitlines()
    vib = [i for i, line in enumerate(lines) if line.startswith("vibrations (cm-1")][0]
    wavenumbers = [float(line.split()[1]) for line in lines[vib + 1: vib + 4]]
    tbfreq_lines = done.stdout.splitlines()
    k = [i for i, l in enumerate(tbfreq_lines) if l.startswith(" vibrations")][0]
    assert wavenumbers == [float(l.split()[1]) for l in tbfreq_lines[k + 1: k + 4]]
    assert lines[vib + 4].startswith("zero-point energy (eV): ")


def bad_files(tmp_path):
    (tmp_path / "folder.xyz").mkdir()
    (tmp_path / "words.xyz").write_text("this is\nnot a molecule\n")
    (tmp_path / "chlorine.xyz").write_text("3\nx\nO 0 0 0\nH 0 0 0.96\nCl 0.9 0 -0.3\n")
    (tmp_path / "none.xyz").write_text("0\n\n")
    (tmp_path / "twice.xyz").write_text("3\nx\nO 0 0 0\nH 0 0 0.96\nH 0 0 0.96\n")
    periodic = read(WATER)
    periodic.cell, periodic.pbc = [5, 5, 5], True
    write(tmp_path / "periodic.xyz", periodic, format="extxyz")


# file, what the one line on standard error says (its beginning after "tbrelax: ")
BAD_INPUT = [
    ("missing.xyz", "cannot read missing.xyz: No such file or directory"),
    ("folder.xyz", "cannot read folder.xyz: Is a directory"),
    ("words.xyz", "words.xyz: not a molecule file ASE can read"),
    ("chlorine.xyz",
     'chlorine.xyz: atom at index 2: element "Cl" is not one of the model\'s elements'),
    ("none.xyz", "none.xyz: the molecule has no atoms"),
    ("twice.xyz",
     "twice.xyz: atom at index 1 (H) and atom at index 2 (H) are at the same position"),
    ("periodic.xyz",
     "periodic.xyz: periodic boundary conditions (along x, y, z) are not supported"),
]


@pytest.mark.parametrize("command", ["relax", "energy", "freq"])
@pytest.mark.parametrize("name, message", BAD_INPUT, ids=[b[0] for b in BAD_INPUT])
def test_bad_input_is_one_line_and_status_4(tmp_path, command, name, message):
    bad_files(tmp_path)
    before = sorted(os.listdir(tmp_path))
    run = run_cli(command, name, cwd=tmp_path)
    assert run.returncode == 4
    assert run.stderr.count("\n") == 1 and run.stderr.startswith(f"tbrelax: {message}"), run.stderr
    assert sorted(os.listdir(tmp_path)) == before  # nothing written


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file without read permission")
def test_a_file_without_read_permission_is_status_4(tmp_path):
    path = tmp_path / "locked.xyz"
    path.write_text(WATER.read_text())
    path.chmod(0)
    run = run_cli("energy", path.name, cwd=tmp_path)
    assert run.returncode == 4
    assert run.stderr == "tbrelax: cannot read locked.xyz: Permission denied\n"


@pytest.mark.parametrize("args, status, message", [
    ([], 2, "the following arguments are required"),
    (["relax"], 2, "the following arguments are required: FILE"),
    (["relax", WATER, "--optimizer", "CG"], 2, "invalid choice: 'CG'"),
    (["relax", WATER, "--fmax", "0"], 2, "--fmax must be above 0"),
    (["relax", WATER, "--fmax", "nan"], 2, "--fmax must be above 0"),
    (["relax", WATER, "--steps", "0"], 2, "--steps must be 1 or more, not 0"),
    (["relax", WATER, "--maxstep", "inf"], 2, "--maxstep must be above 0 and finite, not inf"),
    (["relax", WATER, "--maxstep", "nan", "--json"], 2, "--maxstep must be above 0 and finite"),
    (["relax", WATER, "--output", "out.unknown"], 2, "ASE cannot write a molecule"),
    (["relax", WATER, "--trajectory", "t.pdb"], 2, "the trajectory is extended XYZ"),
    (["relax", WATER, "--plot", "p.unknown"], 2, "--plot p.unknown: name it .png"),
    (["energy", WATER, "--method", "exact"], 2, "invalid choice: 'exact'"),
    (["energy", WATER, "--threads", "-2"], 2, "threads must be 0 (as many as the molecule is worth) or more"),
    # A step at or below 0 would move the atoms up the gradient, or not at all.
    (["relax", WATER, "--maxstep", "-0.1"], 2, "--maxstep must be above 0"),
    (["relax", WATER, "--optimizer", "SD", "--maxstep", "0"], 2, "--maxstep must be above 0"),
    (["relax", WATER, "--optimizer", "LBFGS", "--maxstep", "5"], 2,
     "--maxstep 5: You are using a much too large value"),
    (["relax", WATER, "--output", "no/such/out.xyz"], 5, "cannot write no/such/out.xyz"),
    (["--version"], 0, ""),
])
def test_usage(tmp_path, args, status, message):
    run = run_cli(*args, cwd=tmp_path)
    assert run.returncode == status, run.stderr
    assert message in run.stderr
    assert os.listdir(tmp_path) == []


# command, the second atom's position, the one line on standard error
NOT_FINITE = [
    ("energy", "1e300 0 0", "tbrelax: far.xyz: the energy is nan, not a finite number\n"),
    ("relax", "1e300 0 0", "tbrelax: the energy or the forces are not finite at step 0\n"),
    ("freq", "1e300 0 0", "tbrelax: far.xyz: the energy is nan, not a finite number\n"),
    ("freq", "0 0 1e-12", "tbrelax: far.xyz: the energy is nan, not a finite number (overlap "
     "matrix eigenvalue 1 is 0: the basis is singular, so the energy is not finite)\n"),
]


@pytest.mark.parametrize("command, second, message", NOT_FINITE,
                         ids=["energy", "relax", "freq", "freq-1e-12-apart"])
def test_an_energy_that_is_not_finite_is_status_6_and_writes_nothing(tmp_path, command, second,
                                                                     message):
    """Atoms 1e300 Angstrom apart (the integrals give 0 * infinity), or
    1e-12 apart (the overlap is singular, though the displaced geometries of
    the Hessian are not): no result is printed, or written, as if it were one
    (energy printed nan with status 0, freq wrote a Molden file)."""
    (tmp_path / "far.xyz").write_text(f"2\n\nH 0 0 0\nH {second}\n")
    run = run_cli(command, "far.xyz", cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (6, "", message)
    assert os.listdir(tmp_path) == ["far.xyz"]


def test_main_runs_in_process_and_returns_the_status(tmp_path, capsys, monkeypatch):
    """tbrelax.cli.main, the entry that callers have used: the same lines and
    the status as an int of tbrelax.app.status.Status."""
    from tbrelax.app.status import Status
    from tbrelax.cli import main

    monkeypatch.chdir(tmp_path)
    assert main(["energy", str(WATER)]) == Status.OK == 0
    assert capsys.readouterr().out.startswith("energy (eV): -")
    assert main(["energy", "missing.xyz"]) == Status.INPUT == 4
    assert capsys.readouterr().err == (
        "tbrelax: cannot read missing.xyz: No such file or directory\n")


def test_steps_that_run_out_are_status_3_and_keep_the_result(tmp_path):
    run = run_cli("relax", EXAMPLES / "octane.xyz", "--steps", "3", "--output", "out.xyz",
                  cwd=tmp_path)
    assert run.returncode == 3
    assert run.stderr.count("\n") == 1
    assert run.stderr.startswith("tbrelax: not converged in 3 steps: the largest force is ")
    rows = progress(run.stdout)
    assert [r[0] for r in rows] == [0, 1, 2, 3]
    out = read(tmp_path / "out.xyz")
    assert out.get_potential_energy() == pytest.approx(rows[-1][1], abs=1e-9)


def test_a_closed_standard_output_loses_no_file(tmp_path):
    """Like `... | head -1`: the run goes on, its files are complete, and the
    status says that the progress was lost."""
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, MPLBACKEND="Agg")
    proc = subprocess.Popen([sys.executable, "-m", "tbrelax", "relax", str(WATER), "--output",
                             "out.xyz", "--trajectory", "t.xyz"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    proc.stdout.close()  # before the first line: every write fails
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == 5, err
    assert err == "tbrelax: standard output could not be written; the files are complete\n"
    frames = read(tmp_path / "t.xyz", ":")
    assert largest_force(frames[-1].get_forces()) < FMAX
    np.testing.assert_allclose(read(tmp_path / "out.xyz").positions, frames[-1].positions,
                               atol=1e-8)


@pytest.mark.skipif(sys.platform != "linux", reason="signals as on Linux")
@pytest.mark.parametrize("optimizer, start", [
    ("SD", EXAMPLES / "octane.xyz"),
    # TB's steps run in C++: Ctrl-C is felt at its next force call. A floppy
    # 103-atom chain, so that it is still running when the signal comes.
    ("TB", SOURCE / "bench" / "optimizer" / "starts" / "polyalanine.xyz"),
])
def test_ctrl_c_leaves_the_trajectory_readable(tmp_path, optimizer, start):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH, MPLBACKEND="Agg")
    proc = subprocess.Popen(
        [sys.executable, "-m", "tbrelax", "relax", str(start), "--optimizer",
         optimizer, "--fmax", "1e-9", "--steps", "1000000", "--trajectory", "t.xyz", "--output",
         "out.xyz", "--plot", "p.png"],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = 0
        while seen < 5:  # progress arrives as the run goes
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            seen += bool(progress(line))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert err.startswith("tbrelax: interrupted at step "), err
    rows = progress(out)
    frames = read(tmp_path / "t.xyz", ":")
    assert len(frames) >= 5 + len(rows)
    assert all(np.isfinite(f.get_potential_energy()) for f in frames)
    out = read(tmp_path / "out.xyz")
    assert out.positions == pytest.approx(frames[-1].positions, abs=1e-8)
    assert (out.info["converged"], out.info["interrupted"]) == (False, True)  # said in the file
    assert sorted(os.listdir(tmp_path)) == ["out.xyz", "p.png", "t.xyz"]
