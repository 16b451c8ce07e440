"""Files of SMILES: .smi (a SMILES and an optional name per line, # for a
comment) and .csv (a header with a SMILES column and, where present, a name
column). Read without RDKit: each entry is only text until a task builds it."""

from __future__ import annotations

import csv
import io
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Tuple

from .input_files import read_text

#: Header names of the columns, compared without case.
SMILES_COLUMNS = ("smiles", "canonical_smiles", "isomeric_smiles", "smi")
NAME_COLUMNS = ("name", "title", "id", "molecule", "compound")


@dataclass(frozen=True)
class Entry:
    """One SMILES of a file: label FILE@k (k from 0 among its SMILES), the
    SMILES as written, and the name the file gives it ("" for none)."""

    label: str
    smiles: str
    title: str = ""


def _smi(path: str, text: str) -> List[Tuple[str, str]]:
    rows = []
    for k, line in enumerate(text.splitlines()):
        words = line.split(None, 1)
        if not words or words[0].startswith("#"):
            continue
        if not rows and k == 0 and words[0].lower() in SMILES_COLUMNS:
            continue  # a header line
        rows.append((words[0], words[1].strip() if len(words) > 1 else ""))
    return rows


def _csv(path: str, text: str) -> List[Tuple[str, str]]:
    try:
        dialect = csv.Sniffer().sniff(text[:4096], delimiters=",;\t")
    except csv.Error:
        dialect = csv.excel
    reader = csv.reader(io.StringIO(text), dialect)
    header = next(reader, None)
    if header is None:
        return []
    names = [h.strip().lower() for h in header]
    column = next((names.index(c) for c in SMILES_COLUMNS if c in names), None)
    if column is None:
        raise ValueError(f"no SMILES column: the header names {', '.join(header) or 'none'} "
                         f"(name one {' or '.join(SMILES_COLUMNS[:2])})")
    title = next((names.index(c) for c in NAME_COLUMNS if c in names), None)
    rows = []
    for row in reader:
        if not any(cell.strip() for cell in row):
            continue
        smiles = row[column].strip() if column < len(row) else ""
        name = row[title].strip() if title is not None and title < len(row) else ""
        rows.append((smiles, name))
    return rows


def read_smiles_file(path: str, streams: bool = True) -> Tuple[List[Entry], Optional[str]]:
    """The SMILES of a .smi or .csv file and what was wrong with the file,
    if anything (no SMILES column). OSError when it cannot be read,
    ValueError when it is no regular file (a pipe is read once when streams
    is True), MemoryError when its reading would not fit the memory."""
    text = read_text(path, streams)
    try:
        rows = _csv(path, text) if Path(path).suffix.lower() == ".csv" else _smi(path, text)
    except ValueError as e:
        return [], str(e)
    if not rows:
        return [], "the file holds no SMILES"
    several = len(rows) > 1
    return [Entry(f"{path}@{k}" if several else path, smiles, title)
            for k, (smiles, title) in enumerate(rows)], None
