#!/usr/bin/python3
"""Throughput of tbrelax.batch on local clusters of 1, 2, 4, 8, ... workers.

Relaxes the same generated molecules (python/tests/molecules.py: chains of
1 to 10 heavy atoms, H, C, N, O; to --fmax) with the batch as the command
line runs it (the client writing every geometry and the table), on one
warmed-up local cluster per worker count, with each optimizer of
--optimizers in turn on the same cluster (default: TB, the default, and
LBFGS, the old default), and reports molecules per second, the speed-up over
one worker and its fraction of linear, and each optimizer's throughput over
the last one's at that worker count. At one
worker it also compares the wall time per molecule seen by the client with
the relaxation's own time measured inside the task: the difference is what
Dask, the transfers and the client's writing cost per molecule, given
against the median task. The load average is printed before and after
each count: on a shared machine it says how much of the machine was free.

Usage: /usr/bin/python3 bench/batch_throughput.py [--build build]
       [--molecules 200] [--workers 1 2 4 8 15] [--fmax 0.005] [--rounds 1]
       [--optimizers TB LBFGS]
Not a test: it times things. Needs the build (cmake --build build).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--molecules", type=int, default=200)
    parser.add_argument("--workers", type=int, nargs="+")
    parser.add_argument("--fmax", type=float, default=0.005)
    parser.add_argument("--rounds", type=int, default=1,
                        help="runs per worker count; the fastest is reported")
    parser.add_argument("--optimizers", nargs="+", default=["TB", "LBFGS"],
                        help="the batch's --optimizer, each in turn (default: TB LBFGS)")
    args = parser.parse_args()
    sys.path[:0] = [str(Path(args.build) / "python"), str(ROOT / "python" / "tests")]
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(Path(args.build) / "python")] + os.environ.get("PYTHONPATH", "").split(os.pathsep))

    from ase.io import write
    from distributed import Client

    from molecules import backbones, chain
    from tbrelax.batch import Batch, RelaxOptions, local_cluster, usable_processors

    cores = usable_processors()
    counts = args.workers or sorted({k for k in (1, 2, 4, 8, cores) if k <= cores})
    with tempfile.TemporaryDirectory(prefix="tbrelax-bench-") as tmp:
        folder = Path(tmp) / "mols"
        folder.mkdir()
        for b in backbones(args.molecules):
            write(folder / f"{b}.xyz", chain(b), format="xyz")
        longest = max(map(len, backbones(args.molecules)))
        print(f"{args.molecules} molecules (chains of 1 to {longest} heavy atoms) to fmax "
              f"{args.fmax:g} eV/A, {cores} usable processors", flush=True)
        print("| workers | optimizer | wall s | molecules/s | speed-up | of linear | busy | "
              "median task s | force calls | over the last | load before | load after |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        base: dict = {}
        overhead = {}
        for k in counts:
            with local_cluster(k) as cluster, Client(cluster, set_as_default=False) as client:
                client.run(lambda: __import__("tbrelax.app.batch.task"))
                previous = None
                for optimizer in args.optimizers:
                    options = RelaxOptions(optimizer=optimizer, fmax=args.fmax)
                    # Warm the workers: imports and the first calculator are not throughput.
                    warm = Batch([str(folder / "C.xyz")], Path(tmp) / f"warm{k}{optimizer}",
                                 options)
                    warm.plan()
                    warm.run(client)
                    best = None
                    for r in range(args.rounds):
                        b = Batch([str(folder)], Path(tmp) / f"out{k}-{optimizer}-{r}", options)
                        b.plan()
                        load0 = os.getloadavg()[0]
                        t0 = time.perf_counter()
                        summary = b.run(client)
                        wall = time.perf_counter() - t0
                        load1 = os.getloadavg()[0]
                        assert summary.relaxed == args.molecules and summary.status == 0, \
                            summary
                        seconds = [float(row["seconds"]) for row in b.table.rows.values()]
                        if best is None or wall < best[0]:
                            best = (wall, seconds, load0, load1, summary.force_calls)
                    wall, seconds, load0, load1, calls = best
                    rate = args.molecules / wall
                    base.setdefault(optimizer, rate)
                    speedup = rate / base[optimizer]
                    busy = sum(seconds) / (wall * k)
                    over = "" if previous is None else f"{rate / previous:.2f}"
                    previous = rate
                    print(f"| {k} | {optimizer} | {wall:.2f} | {rate:.1f} | {speedup:.2f} | "
                          f"{speedup / k:.2f} | {busy:.2f} | {statistics.median(seconds):.4f} | "
                          f"{calls} | {over} | {load0:.1f} | {load1:.1f} |", flush=True)
                    if k == 1:
                        overhead[optimizer] = (wall / args.molecules, statistics.mean(seconds),
                                               statistics.median(seconds))
        for optimizer, (per_task, inside, median) in overhead.items():
            print(f"\n{optimizer} at one worker: {1e3 * per_task:.2f} ms per molecule seen by "
                  f"the client, {1e3 * inside:.2f} ms inside the task (mean); overhead "
                  f"{1e3 * (per_task - inside):.2f} ms = {100 * (per_task - inside) / median:.1f}% "
                  f"of the median task ({1e3 * median:.2f} ms)")


if __name__ == "__main__":
    main()
