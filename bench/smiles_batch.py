#!/usr/bin/python3
"""Throughput of a batch of drug-like SMILES, and where its time goes.

Makes a set of drug-like molecules of H, C, N and O reproducibly from
RDKit's own bundled data (the first 5000 compounds of the NCI set,
/usr/share/RDKit/Data/NCI/first_5K.smi, Debian's rdkit-data): the first
--molecules in file order with one fragment, no charge, no radical, a molar
mass of 150 to 500 g/mol, at most 5 hydrogen-bond donors, 10 acceptors and
10 rotatable bonds. Relaxes them with python3 -m tbrelax batch on a local
cluster of --workers workers (each task: RDKit's ETKDG embedding, MMFF94
pre-clean, LBFGS on the model to --fmax) and reports the wall time,
molecules per second, and how the tasks' time splits between embedding,
pre-cleaning and the model (the table's embed_seconds, preclean_seconds
and seconds).

Usage: /usr/bin/python3 bench/smiles_batch.py [--build build] [--molecules 1000]
       [--workers 8] [--conformers 1] [--fmax 0.005] [--keep DIR]
Not a test: it times things. Needs the build and python3-rdkit, rdkit-data.
"""

import argparse
import csv
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NCI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")


def drug_like(count: int) -> list:
    from rdkit import Chem, RDLogger
    from rdkit.Chem import Descriptors, Lipinski, rdMolDescriptors

    RDLogger.DisableLog("rdApp.*")
    if not NCI.exists():
        sys.exit(f"{NCI} is missing: install Debian's rdkit-data")
    chosen = []
    for line in NCI.read_text().splitlines():
        words = line.split()
        if not words:
            continue
        mol = Chem.MolFromSmiles(words[0])
        if mol is None or "." in words[0]:
            continue
        if any(a.GetSymbol() not in "HCNO" or a.GetFormalCharge() or a.GetNumRadicalElectrons()
               for a in mol.GetAtoms()):
            continue
        if not (150 <= Descriptors.MolWt(mol) <= 500 and Lipinski.NumHDonors(mol) <= 5
                and Lipinski.NumHAcceptors(mol) <= 10
                and rdMolDescriptors.CalcNumRotatableBonds(mol) <= 10):
            continue
        chosen.append((words[0], f"NCI{words[1]}" if len(words) > 1 else ""))
        if len(chosen) == count:
            break
    return chosen


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--molecules", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--conformers", type=int, default=1)
    parser.add_argument("--fmax", type=float, default=0.005)
    parser.add_argument("--keep", help="a folder to keep the set and the results in")
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=str(Path(args.build) / "python"))
    with tempfile.TemporaryDirectory(prefix="tbrelax-smiles-") as tmp:
        folder = Path(args.keep or tmp)
        folder.mkdir(parents=True, exist_ok=True)
        molecules = drug_like(args.molecules)
        smi = folder / "drug_like.smi"
        smi.write_text("".join(f"{s} {name}\n" for s, name in molecules))
        out = folder / "out"
        load0 = os.getloadavg()[0]
        t0 = time.perf_counter()
        run = subprocess.run([sys.executable, "-m", "tbrelax", "batch", str(smi), "--out",
                              str(out), "--workers", str(args.workers), "--conformers",
                              str(args.conformers), "--fmax", str(args.fmax), "--quiet"],
                             env=env, capture_output=True, text=True)
        wall = time.perf_counter() - t0
        load1 = os.getloadavg()[0]
        with open(out / "results.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        done = [r for r in rows if r["status"] in ("0", "3")]
        embed = sum(float(r["embed_seconds"] or 0) for r in rows)
        preclean = sum(float(r["preclean_seconds"] or 0) for r in rows)
        total = sum(float(r["seconds"] or 0) for r in rows)
        model = total - embed - preclean
        atoms = [int(r["atoms"]) for r in done]
        print(f"{len(molecules)} drug-like SMILES from {NCI.name} ({min(atoms)} to {max(atoms)} "
              f"atoms, median {statistics.median(atoms):.0f}), {args.conformers} conformer(s), "
              f"LBFGS to fmax {args.fmax:g} eV/A, {args.workers} workers; exit status "
              f"{run.returncode}, {len(done)} relaxed, "
              f"{sum(r['status'] == '0' for r in rows)} converged")
        print(f"wall {wall:.1f} s (the command as a whole, start-up and cluster included): "
              f"{len(molecules) / wall:.1f} molecules/s; load average {load0:.1f} before, "
              f"{load1:.1f} after")
        print("| stage | task seconds, summed | share |")
        print("|---|---|---|")
        for name, seconds in (("embedding (ETKDG)", embed), ("pre-clean (MMFF94)", preclean),
                              ("the model (LBFGS, perception)", model)):
            print(f"| {name} | {seconds:.1f} | {seconds / total:.1%} |")
        print(f"| all | {total:.1f} | workers busy {total / (wall * args.workers):.0%} |")
        changed = sum(r["connectivity_changed"] == "true" for r in done)
        print(f"connectivity changed in {changed} of {len(done)}")
        if run.returncode not in (0, 3):
            print(run.stderr[-2000:], file=sys.stderr)


if __name__ == "__main__":
    main()
