#!/usr/bin/python3
"""Relaxing from Python against the tbrelax program, side by side.

For each molecule: the wall time of `python3 -m tbrelax relax --optimizer O
--fmax 0.005` for each optimizer O (TB, the default, and LBFGS; Python's
start-up included) and of `tbrelax` from the same start, their ratio, the
force calls of each, and whether Python's final energy is no higher than
tbrelax's (within 1e-6 eV per atom; tbrelax's final geometry evaluated with
the programs' method). Each Python run is repeated --repeat times (default
3) and the fastest kept: on a shared machine a run's start-up (imports) varies
by tens of milliseconds. Then the overhead of a
Python evaluate() call over the C++ call on octane (26 atoms).

The molecules are generated as bench/molecules.hpp does: zigzag alkane
chains C_m H_2m+2 (C20H42, 62 atoms: n-icosane; C33H68, 101; C83H168, 251).

Usage: /usr/bin/python3 bench/python_relax.py [--build build] [--method M]
       [--solver S] [--threads T] [--molecules C20H42 C33H68 C83H168]
       [--optimizers TB LBFGS] [--repeat 3] [--calls 300] [--rounds 5]
       [--no-relax] [--no-overhead]
Not a test: it times things. Needs the build (cmake --build build) and
builds the target tbtime_evaluate itself.
"""

import argparse
import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def alkane(m):
    """C_m H_2m+2 as bench/molecules.hpp's alkane(m): XYZ text with a title word."""
    atoms = []
    dx, dy, hy, hz = 1.257, 0.889, 0.629, 0.890
    for i in range(m):
        x, y, side = i * dx, dy if i % 2 else 0.0, 1.0 if i % 2 else -1.0
        atoms += [("C", x, y, 0.0), ("H", x, y + side * hy, hz), ("H", x, y + side * hy, -hz)]
    ye = dy if (m - 1) % 2 else 0.0
    atoms.append(("H", -1.03, 0.36, 0.0))
    atoms.append(("H", (m - 1) * dx + 1.03, ye + (-0.36 if (m - 1) % 2 else 0.36), 0.0))
    lines = [str(len(atoms)), f"C{m}H{2 * m + 2}"]
    lines += [f"{e} {x!r} {y!r} {z!r}" for e, x, y, z in atoms]
    return "\n".join(lines) + "\n"


def molecule_text(name):
    m = re.fullmatch(r"C(\d+)H(\d+)", name)
    if not m or int(m.group(2)) != 2 * int(m.group(1)) + 2:
        raise SystemExit(f"{name}: give alkanes as CmH(2m+2), e.g. C20H42")
    return alkane(int(m.group(1)))


def run_tbrelax(exe, folder, text, threads):
    folder.mkdir()
    (folder / "input.xyz").write_text(text)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    t0 = time.perf_counter()
    done = subprocess.run([str(exe)], cwd=folder, input="\n" * 100, capture_output=True,
                          text=True, env=env)
    wall = time.perf_counter() - t0
    if done.returncode != 0:
        raise SystemExit(f"tbrelax failed ({done.returncode}):\n{done.stdout[-2000:]}")
    blocks = done.stdout.splitlines().count(" .")
    lines = (folder / "output.xyz").read_text().splitlines()
    n = int(lines[0].split()[0])
    return wall, 1 + 20 * blocks, "\n".join(lines[: n + 2]) + "\n"


def run_python(build, folder, text, optimizer, options, repeat):
    folder.mkdir()
    (folder / "start.xyz").write_text(text)
    env = dict(os.environ, PYTHONPATH=str(build / "python"), MPLBACKEND="Agg")
    cmd = [sys.executable, "-m", "tbrelax", "relax", "start.xyz", "--optimizer", optimizer,
           "--fmax", "0.005", "--output", "relaxed.xyz"] + options
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        done = subprocess.run(cmd, cwd=folder, env=env, capture_output=True, text=True)
        best = min(best, time.perf_counter() - t0)
        if done.returncode != 0:
            raise SystemExit(f"python3 -m tbrelax failed ({done.returncode}): {done.stderr}")
    calls = int(re.search(r"\((\d+) force calls\)", done.stdout).group(1))
    return best, calls, folder / "relaxed.xyz"


def overhead(build, tb, calc_options, cli_options, calls, rounds):
    """Seconds per evaluate() call of octane: C++ (tbtime_evaluate) and Python."""
    subprocess.run(["cmake", "--build", str(build), "--target", "tbtime_evaluate"], check=True,
                   capture_output=True)
    octane = ROOT / "examples" / "octane.xyz"
    args = [str(build / "tbtime_evaluate"), str(octane), str(calls), str(rounds)] + cli_options
    cpp = float(subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()[0])

    mol = tb.read_xyz(str(octane))
    calc = tb.Calculator(**calc_options)
    symbols, positions = list(mol.symbols), mol.positions.copy()
    calc.evaluate(symbols, positions)
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(calls):
            calc.evaluate(symbols, positions)
        best = min(best, (time.perf_counter() - t0) / calls)

    # The ASE path, as an optimizer drives it: new positions, get_forces.
    from ase import Atoms

    from tbrelax.ase import TBRelax

    atoms = Atoms(symbols, positions=positions)
    atoms.calc = TBRelax(**calc_options)
    atoms.get_forces()
    ase_best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for k in range(calls):
            atoms.positions[0, 0] = positions[0, 0] + (1e-9 if k % 2 else 0.0)
            atoms.get_forces()
        ase_best = min(ase_best, (time.perf_counter() - t0) / calls)
    return cpp, best, ase_best


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=str(ROOT / "build"), help="the build folder (default: build)")
    p.add_argument("--method", choices=["finite_difference", "analytic"])
    p.add_argument("--solver", choices=["householder_ql", "lapack"])
    p.add_argument("--threads", type=int)
    p.add_argument("--tbrelax-threads", type=int, default=1,
                   help="threads of the tbrelax program (OMP_NUM_THREADS; default 1)")
    p.add_argument("--molecules", nargs="+", default=["C20H42", "C33H68", "C83H168"])
    p.add_argument("--optimizers", nargs="+", default=["TB", "LBFGS"],
                   help="python3 -m tbrelax relax --optimizer of each (default: TB LBFGS)")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of each Python relaxation; the fastest counts (default 3)")
    p.add_argument("--calls", type=int, default=300, help="evaluate() calls per round (overhead)")
    p.add_argument("--rounds", type=int, default=5, help="rounds; the fastest counts (overhead)")
    p.add_argument("--no-relax", action="store_true")
    p.add_argument("--no-overhead", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the scratch folder")
    a = p.parse_args()

    build = Path(a.build).resolve()
    sys.path.insert(0, str(build / "python"))
    tb = importlib.import_module("tbrelax")

    calc_options = {k: v for k, v in
                    (("method", a.method), ("solver", a.solver), ("threads", a.threads))
                    if v is not None}
    shown = {**tb.DEFAULT_OPTIONS, **calc_options}
    cli_options = sum(([f"--{k}", str(v)] for k, v in calc_options.items()), [])
    cpp_options = [shown["method"], shown["solver"], str(shown["threads"])]
    print(f"Python: {sys.executable}; options: {shown}; tbrelax: the programs' method, "
          f"{a.tbrelax_threads} thread(s)", flush=True)

    scratch = Path(tempfile.mkdtemp(prefix="tbrelax-bench-"))
    try:
        if not a.no_relax:
            programs = tb.Calculator(**tb.PROGRAMS_METHOD)
            print("\n| molecule | atoms | tbrelax s | tbrelax force calls | optimizer "
                  "| python3 -m tbrelax s | its force calls | time ratio | E tbrelax eV "
                  "| E python eV | no higher |")
            print("|---|---|---|---|---|---|---|---|---|---|---|")
            for name in a.molecules:
                text = molecule_text(name)
                n = int(text.split("\n", 1)[0])
                t_tb, c_tb, final = run_tbrelax(build / "tbrelax", scratch / f"{name}-tbrelax",
                                                text, a.tbrelax_threads)
                mol = tb.parse_xyz(final)
                e_tb = programs.evaluate(mol.symbols, mol.positions).energy
                from ase.io import read

                for optimizer in a.optimizers:
                    t_py, c_py, relaxed = run_python(build, scratch / f"{name}-{optimizer}",
                                                     text, optimizer, cli_options, a.repeat)
                    atoms = read(relaxed)
                    e_py = programs.evaluate(atoms.get_chemical_symbols(),
                                             atoms.positions).energy
                    ok = e_py <= e_tb + 1e-6 * n
                    print(f"| {name} | {n} | {t_tb:.2f} | {c_tb} | {optimizer} | {t_py:.3f} | "
                          f"{c_py} | 1/{t_tb / t_py:.1f} | {e_tb:.6f} | {e_py:.6f} | "
                          f"{'yes' if ok else 'NO'} |", flush=True)
        if not a.no_overhead:
            cpp, py, ase_call = overhead(build, tb, calc_options, cpp_options, a.calls, a.rounds)
            print(f"\nOctane (26 atoms), fastest of {a.rounds} rounds of {a.calls} calls:")
            print(f"  C++ calculator.evaluate   {cpp * 1e3:9.4f} ms per call")
            print(f"  Python Calculator.evaluate {py * 1e3:8.4f} ms per call, "
                  f"overhead {100 * (py / cpp - 1):+.1f}%")
            print(f"  ASE get_forces (new positions) {ase_call * 1e3:8.4f} ms per call, "
                  f"overhead {100 * (ase_call / cpp - 1):+.1f}%")
    finally:
        if a.keep:
            print(f"scratch: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
