#!/usr/bin/env python3
"""Runs side by side: K copies of one program at once, each with the
library's default threads and each on one thread, alternating; the wall
time of the slowest copy and the processor time of all of them.

    /usr/bin/python3 bench/side_by_side.py [--copies 8] [--rounds 3] [--build build]
        [--calls 400] [--molecule examples/octane.xyz] [--tbrelax]

Without --tbrelax each copy is tbtime_evaluate (CALLS evaluations by one
calculator, the library's default method); with it, the tbrelax program on
the molecule (the programs' method). The default must be no slower than one
thread per copy, and busy no more processors than it gains from.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Tuple

ROOT = Path(__file__).resolve().parent.parent


def run_copies(command: List[str], copies: int, env: Dict[str, str], folders: List[Path],
               stdin: bytes) -> Tuple[float, float]:
    """(wall seconds until the last copy ended, processor seconds of them all)."""
    start = time.perf_counter()
    procs = [subprocess.Popen(command, cwd=folders[k], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL) for k in range(copies)]
    for p in procs:
        p.stdin.write(stdin)
        p.stdin.close()
    cpu = 0.0
    for p in procs:
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit(f"{command[0]} failed with status {p.returncode}")
        cpu += usage.ru_utime + usage.ru_stime
    return time.perf_counter() - start, cpu


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--copies", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", type=Path, default=ROOT / "build")
    ap.add_argument("--calls", type=int, default=400)
    ap.add_argument("--molecule", type=Path, default=ROOT / "examples" / "octane.xyz")
    ap.add_argument("--tbrelax", action="store_true")
    a = ap.parse_args()
    a.build, a.molecule = a.build.resolve(), a.molecule.resolve()
    if not a.tbrelax:
        subprocess.run(["cmake", "--build", str(a.build), "--target", "tbtime_evaluate"],
                       check=True, stdout=subprocess.DEVNULL)
    work = Path(tempfile.mkdtemp(prefix="side-by-side-"))
    try:
        folders = []
        for k in range(a.copies):
            folders.append(work / str(k))
            folders[-1].mkdir()
            shutil.copy(a.molecule, folders[-1] / "input.xyz")
        results: Dict[str, List[Tuple[float, float]]] = {"default": [], "1 thread": []}
        for _ in range(a.rounds):
            for label in results:
                env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
                if a.tbrelax:
                    env.pop("OMP_NUM_THREADS", None)
                    if label == "1 thread":
                        env["OMP_NUM_THREADS"] = "1"
                    command = [str(a.build / "tbrelax")]
                    stdin = b"\n" * 100
                else:
                    threads = "0" if label == "default" else "1"
                    command = [str(a.build / "tbtime_evaluate"), "input.xyz", str(a.calls), "1",
                               "analytic", "lapack", threads]
                    stdin = b""
                results[label].append(run_copies(command, a.copies, env, folders, stdin))
        what = "tbrelax" if a.tbrelax else f"{a.calls} evaluations"
        print(f"{a.copies} copies of {what} on {a.molecule.name}, medians of {a.rounds} rounds "
              f"({os.cpu_count()} processors, load {os.getloadavg()[0]:.1f} at the end)")
        print(f"{'threads':>10} {'wall s':>8} {'processor s':>12}")
        for label, runs in results.items():
            print(f"{label:>10} {statistics.median(r[0] for r in runs):8.3f} "
                  f"{statistics.median(r[1] for r in runs):12.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
