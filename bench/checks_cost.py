#!/usr/bin/python3
"""What the command line's and the batch's checks cost beside a relaxation
of a 20-atom molecule (hexane, C6H14, from a zigzag start).

Times, in this process: the relaxation as `relax` runs it (LBFGS to fmax
0.005 eV/A); the checks of its input (the file's kind, its size against the
memory, the XYZ atom counts), of its outputs (apart from the input), the
unbuffered trajectory writer against a buffered one for the same frames,
the escaping of names; and the batch's per-molecule checks (a row
validated, its cells escaped) and per-run ones (the lock taken and let go).
Prints each as a fraction of the relaxation.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/checks_cost.py [--rounds 5]
Not a test: it times things.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))  # the molecules the tests build


def best(f, rounds, repeat=1):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(repeat):
            f()
        times.append((time.perf_counter() - t) / repeat)
    return min(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    parser = p

    from ase.io import write
    from ase.optimize import LBFGS

    from molecules import chain
    from tbrelax.ase import TBRelax
    from tbrelax.app.batch.lock import FolderLock
    from tbrelax.app.cli.outputs import check_apart
    from tbrelax.app.batch.table import COLUMNS, _cells, row_problem
    from tbrelax.app.escape import printable
    from tbrelax.app.files import TrajectoryWriter
    from tbrelax.app.input_files import regular_file

    hexane = chain("CCCCCC")
    assert len(hexane) == 20
    folder = Path(tempfile.mkdtemp())
    src = folder / "hexane.xyz"
    write(src, hexane, format="xyz")

    frames = []

    def relax():
        atoms = hexane.copy()
        atoms.calc = TBRelax(threads=1)
        frames.clear()
        opt = LBFGS(atoms, logfile=None)
        opt.attach(lambda: frames.append(atoms.copy()))
        opt.run(fmax=0.005, steps=10000)
        for f in frames:  # as the trajectory has them: with the energy and forces
            f.calc = None
        return opt.nsteps

    steps = relax()
    t_relax = best(relax, a.rounds)

    def check_input():
        with regular_file(str(src), None, True) as r:
            assert r.problem is None

    def check_outputs():
        check_apart({"--output": folder / "o.xyz", "--trajectory": folder / "t.xyz",
                     "--plot": None}, [str(src)], parser)

    def unbuffered():
        with TrajectoryWriter(folder / "t.xyz") as w:
            for f in frames:
                w.write(f)

    def buffered():
        with open(folder / "b.xyz", "w") as out:
            for f in frames:
                write(out, f, format="extxyz")

    row = {c: "" for c in COLUMNS}
    row.update(name="mols/hexane.xyz", formula="C6H14", atoms="20", energy_eV="-80.123456789",
               status="0", converged="true", steps=str(steps), geometry="relaxed/mols/hexane.xyz",
               input_hash="0" * 64, seconds="0.3")

    def batch_row():
        assert row_problem(row) is None
        _cells(row, COLUMNS)
        printable(row["name"])

    def lock():
        lk = FolderLock(folder)
        lk.acquire()
        lk.release()

    t_in = best(check_input, a.rounds, 200)
    t_out = best(check_outputs, a.rounds, 200)
    t_unbuf = best(unbuffered, a.rounds)
    t_buf = best(buffered, a.rounds)
    t_row = best(batch_row, a.rounds, 2000)
    t_lock = best(lock, a.rounds, 200)
    print(f"relaxation of C6H14 (20 atoms, {steps} LBFGS steps, 1 thread): "
          f"{t_relax * 1e3:.1f} ms")
    for what, t in [("input checks (kind, size, XYZ counts)", t_in),
                    ("outputs apart from the input", t_out),
                    (f"trajectory unbuffered minus buffered ({len(frames)} frames)",
                     t_unbuf - t_buf),
                    ("batch: a row validated and escaped", t_row)]:
        print(f"{what}: {t * 1e6:.1f} us, {100 * t / t_relax:.3f}% of the relaxation")
    total = t_in + t_out + max(t_unbuf - t_buf, 0) + t_row
    print(f"all of them per molecule: {100 * total / t_relax:.3f}%")
    print(f"batch, once per run: the lock taken and let go: {t_lock * 1e6:.1f} us")


if __name__ == "__main__":
    main()
