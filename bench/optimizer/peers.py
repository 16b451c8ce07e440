#!/usr/bin/python3
"""Force calls of the peers on the optimizer benchmark's starts.

lbfgs: ASE's LBFGS with tbrelax.ase.TBRelax (the library's default method,
one thread), `LBFGS(atoms, logfile=None).run(fmax=0.005, steps=10000)`,
counting the calculator's evaluations; prints the calls and the final energy.
xtb: `xtb start.xyz --opt vtight` (GFN2-xTB on its own surface, for scale),
its optimization cycles read from its output.

Writes one JSON object per molecule to OUT (appending), so a long run can be
read while it goes. Usage:
  PYTHONPATH=build/python /usr/bin/python3 bench/optimizer/peers.py lbfgs OUT [NAMES...]
  /usr/bin/python3 bench/optimizer/peers.py xtb OUT [NAMES...]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
STARTS = HERE / "starts"


def lbfgs(path: Path) -> dict:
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
    t0 = time.perf_counter()
    ok = LBFGS(atoms, logfile=None).run(fmax=0.005, steps=10000)
    seconds = time.perf_counter() - t0
    f = atoms.get_forces()
    return {"calls": Counting.calls, "energy": float(atoms.get_potential_energy()),
            "fmax": float((f ** 2).sum(axis=1).max() ** 0.5), "converged": bool(ok),
            "seconds": seconds}


def xtb(path: Path) -> dict:
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, OMP_NUM_THREADS="1", OMP_STACKSIZE="500M")
        t0 = time.perf_counter()
        p = subprocess.run(["xtb", str(path), "--opt", "vtight"], cwd=d, env=env,
                           capture_output=True, text=True)
        seconds = time.perf_counter() - t0
    m = re.search(r"GEOMETRY OPTIMIZATION CONVERGED AFTER\s+(\d+)\s+ITERATIONS", p.stdout)
    return {"iterations": int(m.group(1)) if m else None, "status": p.returncode,
            "seconds": seconds}


def main() -> None:
    kind, out = sys.argv[1], Path(sys.argv[2])
    names = sys.argv[3:] or sorted(f.stem for f in STARTS.glob("*.xyz"))
    run = {"lbfgs": lbfgs, "xtb": xtb}[kind]
    for name in names:
        row = {"name": name, "kind": kind, **run(STARTS / f"{name}.xyz")}
        with out.open("a") as f:
            f.write(json.dumps(row) + "\n")
        print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
