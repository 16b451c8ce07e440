"""The table of a batch, DIR/results.csv: one row per molecule, rewritten
whole (temporary file and rename) as results arrive, so that whoever reads
it, or a rerun after a kill, finds a complete table."""

from __future__ import annotations

import csv
import io
import re
import time
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np

from ..escape import from_cell, to_cell
from ..files import write_atomically
from ..status import Status
from .inputs import GEOMETRY_FOLDER, Refusal
from .task import Job, Outcome

COLUMNS = [
    "name",  # the molecule: its file below the input given, @frame for one of several
    "formula",
    "atoms",
    "energy_eV",  # the binding energy from the separated atoms, every digit
    "binding_energy_per_atom_eV",  # -E/N - 0.05671, as output.xyz reports it
    "max_force_eV_per_A",  # the longest force on an atom
    "homo_lumo_gap_eV",  # of the last geometry
    "dipole_e_A",  # the length of its dipole moment, e Angstrom
    "steps",
    "converged",  # true or false; empty when there is no result
    "seconds",  # the relaxation's wall time in its worker
    "error",
    "status",  # 0 converged, 3 not converged, 4 bad input, 5 not written, 6 failed
    "warnings",  # what the model found and went on from
    "geometry",  # the relaxed molecule's file, relative to the table's folder
    "input_hash",  # of elements, positions and the options that change the result
    "title",  # the name the file gives the molecule (a .smi or .csv name column)
    "charge",  # elementary charges
    "unpaired",  # unpaired electrons; empty: the fewest (0 or 1)
    "smiles",  # canonical SMILES of the input (a SMILES' only)
    "inchikey",
    "relaxed_smiles",  # perceived from the relaxed geometry
    "connectivity_changed",  # true where the relaxation changed the bonds
    "embed_seconds",  # RDKit's embedding of the conformers, and its pre-clean
    "preclean_seconds",
]
#: The table of a SMILES' conformers, DIR/conformers.csv: one row per conformer.
CONFORMER_COLUMNS = [
    "name", "conformer", "force_field", "force_field_energy_kcal_per_mol", "energy_eV",
    "max_force_eV_per_A", "steps", "converged", "status", "error", "lowest",
]
# A rerun keeps these; a failure (not written, failed) may be the machine's and is tried again.
KEPT = {str(int(s)) for s in (Status.OK, Status.NOT_CONVERGED, Status.INPUT)}
#: The statuses a row may have.
ROW_STATUSES = KEPT | {str(int(s)) for s in (Status.OUTPUT, Status.FAILED)}
_NUMBERS = ("energy_eV", "binding_energy_per_atom_eV", "max_force_eV_per_A", "homo_lumo_gap_eV",
            "dipole_e_A", "seconds", "embed_seconds", "preclean_seconds")
_COUNTS = ("atoms", "steps", "unpaired")
_FLAGS = ("converged", "connectivity_changed")
_HASH = re.compile(r"[0-9a-f]{64}")
_INTEGER = re.compile(r"[+-]?[0-9]+")


def row_problem(row: Dict[str, str]) -> Optional[str]:
    """Why a row read from a table is not one this program wrote (a cell
    edited, a file damaged), or None: a row is trusted only whole."""
    def value(column: str) -> str:
        return row.get(column) or ""

    for column, cell in row.items():
        if "\x00" in (cell or ""):
            return f"its {column} holds a NUL byte"
    if not value("name"):
        return "it has no name"
    if value("status") not in ROW_STATUSES:
        return f"its status is {value('status')[:20]!r}"
    for column in _NUMBERS:
        if value(column):
            try:
                float(value(column))
            except ValueError:
                return f"its {column} is {value(column)[:20]!r}, not a number"
    for column in _COUNTS:
        if value(column) and not (value(column).isascii() and value(column).isdigit()):
            return f"its {column} is {value(column)[:20]!r}, not a count"
    if value("charge") and not _INTEGER.fullmatch(value("charge")):
        return f"its charge is {value('charge')[:20]!r}, not a whole number"
    for column in _FLAGS:
        if value(column) not in ("", "true", "false"):
            return f"its {column} is {value(column)[:20]!r}, not true or false"
    if value("input_hash") and not _HASH.fullmatch(value("input_hash")):
        return "its input_hash is no SHA-256"
    geometry = value("geometry")
    if geometry and (not geometry.startswith(f"{GEOMETRY_FOLDER}/") or ".." in geometry.split("/")):
        return f"its geometry {geometry[:40]!r} is not in {GEOMETRY_FOLDER}/"
    return None


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _cells(row: Dict[str, str], columns: List[str]) -> Dict[str, str]:
    """A row as written: each cell printable and shown by spreadsheets as text."""
    return {c: to_cell(row.get(c, "")) for c in columns}


def _from_cells(row: Dict[str, Optional[str]], columns: List[str]) -> Dict[str, str]:
    return {k: from_cell(v or "") for k, v in row.items() if k in columns}


def _cell(value: Any) -> str:
    """A table's cell: every digit of a float, true/false, empty for None."""
    if value is None:
        return ""
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return _one_line(str(value))


def refusal_row(r: Refusal) -> Dict[str, str]:
    return {"name": r.name, "formula": r.formula, "atoms": "" if r.atoms is None else str(r.atoms),
            "error": _one_line(r.error), "status": str(int(r.status)), "title": r.title}


def conformer_rows(name: str, out: Outcome) -> List[Dict[str, str]]:
    return [{"name": name, **{k: _cell(c.get(k)) for k in CONFORMER_COLUMNS if k != "name"}}
            for c in out.conformers]


def outcome_row(job: Job, out: Outcome, geometry: Optional[str]) -> Dict[str, str]:
    """The row of a worker's outcome; geometry: the file written, if any."""
    from ase.symbols import Symbols

    from ... import binding_energy_per_atom

    numbers = job.numbers if out.numbers is None else out.numbers
    n = len(numbers)
    row = {"name": job.name, "formula": Symbols(numbers).get_chemical_formula() if n else "",
           "atoms": str(n) if n else "", "seconds": f"{out.seconds:.4f}",
           "error": _one_line(out.error), "status": str(int(out.status)),
           "warnings": _one_line("; ".join(out.warnings)), "geometry": geometry or "",
           "input_hash": job.digest, "title": _one_line(job.title), "charge": _cell(out.charge),
           "unpaired": _cell(out.unpaired), "smiles": out.smiles, "inchikey": out.inchikey,
           "relaxed_smiles": out.relaxed_smiles,
           "connectivity_changed": _cell(out.connectivity_changed),
           "embed_seconds": "" if out.embed_seconds is None else f"{out.embed_seconds:.4f}",
           "preclean_seconds": "" if out.preclean_seconds is None
           else f"{out.preclean_seconds:.4f}"}
    if out.energy is not None:
        row.update(energy_eV=repr(out.energy),
                   binding_energy_per_atom_eV=repr(binding_energy_per_atom(out.energy, n)),
                   max_force_eV_per_A=repr(out.fmax), steps=str(out.steps),
                   converged="true" if out.converged else "false")
    if out.gap is not None:
        row.update(homo_lumo_gap_eV=repr(out.gap), dipole_e_A=repr(out.dipole))
    return row


class ResultsTable:
    """The rows by name. Rows of molecules that are not in this batch's
    inputs are kept, after the others."""

    def __init__(self, path: Path, interval: float = 1.0) -> None:
        self.path = Path(path)
        self.interval = interval  # seconds at least between two rewrites while results arrive
        self.rows: Dict[str, Dict[str, str]] = {}
        self.order: List[str] = []
        self.unreadable: Optional[str] = None
        #: (line, name, why) of the rows that could not be trusted, dropped
        self.invalid: List[Tuple[int, str, str]] = []
        #: where the table as it was is kept, when rows were dropped or it was unreadable
        self.kept_as: Optional[Path] = None
        self._written = float("-inf")
        self._dirty = False
        self._load()

    def _load(self) -> None:
        try:
            # utf-8-sig: a spreadsheet saves the table with a byte-order mark
            with open(self.path, newline="", encoding="utf-8-sig") as f:
                reader = csv.DictReader(f)
                if reader.fieldnames is None or "name" not in reader.fieldnames:
                    raise ValueError("no header with a name column")
                for row in reader:
                    problem = row_problem(row)
                    name = from_cell(row.get("name") or "")
                    if problem is not None:  # not as this program wrote it: done again
                        self.invalid.append((reader.line_num, name, problem))
                        continue
                    self.rows[name] = _from_cells(row, COLUMNS)
        except FileNotFoundError:
            return
        except (OSError, ValueError, csv.Error, UnicodeDecodeError) as e:
            self.unreadable = str(e)
            self.rows = {}
        if self.unreadable is not None or self.invalid:
            self._keep_copy()

    def _keep_copy(self) -> None:
        """Keeps the table as it was beside it (the rewrite would lose what
        was not trusted): results.csv.invalid.TIME."""
        stamp = time.strftime("%Y%m%dT%H%M%S")
        copy = self.path.with_name(f"{self.path.name}.invalid.{stamp}")
        try:
            data = self.path.read_bytes()
            write_atomically(copy, lambda tmp: Path(tmp).write_bytes(data))
            self.kept_as = copy
        except OSError:
            pass

    def is_done(self, job: Job, folder: Path) -> bool:
        """Whether the table has this job's result: the same input and
        options, a status a rerun keeps, and its geometry file still there."""
        row = self.rows.get(job.name)
        if row is None or row.get("input_hash") != job.digest or row.get("status") not in KEPT:
            return False
        return not row.get("geometry") or (folder / row["geometry"]).is_file()

    def forget_stale(self, jobs: Iterable[Job]) -> None:
        """Drops the rows whose molecule's input has changed: they are not its result."""
        for job in jobs:
            row = self.rows.get(job.name)
            if row is not None and row.get("input_hash") not in ("", job.digest):
                del self.rows[job.name]
                self._dirty = True

    def set(self, row: Dict[str, str]) -> None:
        self.rows[row["name"]] = row
        self._dirty = True

    def statuses(self, names: Iterable[str]) -> List[int]:
        return [int(self.rows[n]["status"]) for n in names if n in self.rows]

    def text(self) -> str:
        first = [n for n in self.order if n in self.rows]
        rest = sorted(set(self.rows) - set(first))
        buf = io.StringIO()
        w = csv.DictWriter(buf, fieldnames=COLUMNS, lineterminator="\n")
        w.writeheader()
        for name in first + rest:
            w.writerow(_cells(self.rows[name], COLUMNS))
        return buf.getvalue()

    def write(self) -> None:
        """Rewrites the table now (OSError when it cannot be written)."""
        text = self.text()
        write_atomically(self.path, lambda tmp: Path(tmp).write_text(text, encoding="utf-8"))
        self._written = time.monotonic()
        self._dirty = False

    def write_soon(self) -> bool:
        """Rewrites the table if the last rewrite is interval seconds old:
        rewriting thousands of rows for every result would cost more than the
        results. What a kill loses then is at most interval's worth of rows,
        which a rerun computes again. Whether it rewrote it."""
        if self._dirty and time.monotonic() - self._written >= self.interval:
            self.write()
            return True
        return False


class ConformerTable:
    """DIR/conformers.csv: the conformers of every SMILES of the batch, by
    molecule, rewritten whole with the results table. Rows of molecules done
    before are kept; a molecule relaxed again replaces its rows."""

    def __init__(self, path: Path) -> None:
        self.path = Path(path)
        self.rows: Dict[str, List[Dict[str, str]]] = {}
        try:
            with open(self.path, newline="", encoding="utf-8-sig") as f:
                for row in csv.DictReader(f):
                    if row.get("name") and "\x00" not in "".join(v or "" for v in row.values()):
                        row = _from_cells(row, CONFORMER_COLUMNS)
                        self.rows.setdefault(row["name"], []).append(row)
        except (OSError, ValueError, csv.Error, UnicodeDecodeError):
            pass  # none yet, or not ours: written anew

    def set(self, name: str, rows: List[Dict[str, str]]) -> None:
        if rows:
            self.rows[name] = rows
        else:
            self.rows.pop(name, None)

    def keep_only(self, names: Iterable[str]) -> None:
        keep = set(names)
        self.rows = {n: r for n, r in self.rows.items() if n in keep}

    def write(self, order: List[str]) -> None:
        """Rewrites the file (not at all while it would be empty); OSError
        when it cannot be written."""
        if not self.rows and not self.path.exists():
            return
        first = [n for n in order if n in self.rows]
        rest = sorted(set(self.rows) - set(first))
        buf = io.StringIO()
        w = csv.DictWriter(buf, fieldnames=CONFORMER_COLUMNS, lineterminator="\n")
        w.writeheader()
        for name in first + rest:
            for row in self.rows[name]:
                w.writerow(_cells(row, CONFORMER_COLUMNS))
        text = buf.getvalue()
        write_atomically(self.path, lambda tmp: Path(tmp).write_text(text, encoding="utf-8"))
