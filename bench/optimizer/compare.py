#!/usr/bin/python3
"""The optimizer against its peers on bench/optimizer/starts, side by side.

For each start geometry: the force calls of tb::relax to fmax 0.005 eV/A
(tbbench_optimizer, the library's default method, one thread), of ASE's LBFGS
from the same start (`LBFGS(atoms, logfile=None).run(fmax=0.005,
steps=10000)` with tbrelax.ase.TBRelax, counting the calculator's
evaluations), and the iterations of `xtb start.xyz --opt vtight` (GFN2-xTB on
its own surface, for scale; left out without xtb or with --no-xtb), with both
final energies on this model's surface. Prints a Markdown table and the sums.
Then the optimizer's own time per step against one force call at 20 and 251
atoms (bench/optimizer/timing, each relaxation repeated, the fastest kept).

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/optimizer/compare.py
       [--build build-bench] [--no-xtb] [--no-timing] [--repeat 5] [NAMES...]
Builds the target tbbench_optimizer (-DTB_BENCH=ON) in the build folder. Not
a test: it takes about 15 minutes, xtb most of them.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def build(folder: Path) -> Path:
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release",
                    "-DTB_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "-j", "8", "--target", "tbbench_optimizer"],
                   check=True, stdout=subprocess.DEVNULL)
    return folder / "bench" / "tbbench_optimizer"


def ours(exe: Path, files, repeat: int = 1):
    """name -> row of tbbench_optimizer's table, as a dict."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([str(exe), "--repeat", str(repeat)] + [str(f) for f in files],
                         check=True, capture_output=True, text=True, env=env).stdout
    lines = out.splitlines()
    keys = lines[0].split()
    rows = {}
    for line, f in zip(lines[1:], files):
        rows[f.stem] = dict(zip(keys, line.split()))
    return rows


def lbfgs(path: Path):
    from ase.io import read
    from ase.optimize import LBFGS

    from tbrelax.ase import TBRelax

    class Counting(TBRelax):
        calls = 0

        def calculate(self, *args, **kwargs):
            Counting.calls += 1
            super().calculate(*args, **kwargs)

    atoms = read(str(path))
    atoms.calc = Counting(threads=1)
    LBFGS(atoms, logfile=None).run(fmax=0.005, steps=10000)
    return Counting.calls, float(atoms.get_potential_energy())


def xtb(path: Path):
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, OMP_NUM_THREADS="1", OMP_STACKSIZE="500M")
        p = subprocess.run(["xtb", str(path), "--opt", "vtight"], cwd=d, env=env,
                           capture_output=True, text=True)
    m = re.search(r"GEOMETRY OPTIMIZATION CONVERGED AFTER\s+(\d+)\s+ITERATIONS", p.stdout)
    return int(m.group(1)) if m else None


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("names", nargs="*")
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--no-xtb", action="store_true")
    ap.add_argument("--no-timing", action="store_true")
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    exe = build(ROOT / a.build)
    files = [HERE / "starts" / f"{n}.xyz" for n in a.names] if a.names else sorted(
        (HERE / "starts").glob("*.xyz"), key=lambda f: int(f.read_text().split()[0]))
    with_xtb = not a.no_xtb and shutil.which("xtb") is not None
    mine = ours(exe, files)
    print("| molecule | atoms | tb::relax calls | LBFGS calls | ratio | xtb iterations "
          "| tb::relax energy eV | LBFGS energy eV |")
    print("|---|---|---|---|---|---|---|---|")
    total = [0, 0, 0]
    for f in files:
        r = mine[f.stem]
        calls, energy = lbfgs(f)
        it = xtb(f) if with_xtb else None
        c = int(r["calls"])
        total[0] += c
        total[1] += calls
        total[2] += it or 0
        print(f"| {f.stem} | {r['atoms']} | {c} | {calls} | {c / calls:.2f} | "
              f"{it if it is not None else '–'} | {float(r['energy_eV']):.6f} | {energy:.6f} |",
              flush=True)
    print(f"| sum | | {total[0]} | {total[1]} | {total[0] / total[1]:.3f} | "
          f"{total[2] if with_xtb else '–'} | | |")
    if a.no_timing:
        return
    print("\n| molecule | atoms | steps | own ms per step | force call ms | own / force call |")
    print("|---|---|---|---|---|---|")
    timing = sorted((HERE / "timing").glob("*.xyz"), key=lambda f: int(f.read_text().split()[0]))
    for f in timing:
        r = ours(exe, [f], repeat=a.repeat if int(f.read_text().split()[0]) < 100 else 1)[f.stem]
        print(f"| {f.stem} | {r['atoms']} | {int(r['steps']) + int(r['rej'])} | {r['own_ms']} | "
              f"{r['force_ms']} | {float(r['own/call']):.3f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
