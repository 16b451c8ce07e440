"""Text from outside (file names, titles, a reader's messages) as it is
written: one printable line, and a table's cell that a spreadsheet shows
rather than runs."""

from __future__ import annotations

import os
from typing import Union

_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
#: What starts a formula in a spreadsheet's cell (tab and CR, which some
#: also take, never reach a cell: printable escapes them).
_FORMULA = ("=", "+", "-", "@")


def printable(text: Union[str, "os.PathLike[str]"]) -> str:
    """text with every character that is not printable escaped: a byte of a
    name that is not UTF-8 (Python's surrogate escape) as \\xNN, a line break
    as \\n or \\r, any other control character as \\xNN or \\uNNNN. Names
    made of printable characters (any script) are unchanged. A path is
    taken as its name."""
    text = os.fspath(text)
    if text.isprintable():
        return text
    out = []
    for c in text:
        if c.isprintable():
            out.append(c)
        elif c in _NAMED:
            out.append(_NAMED[c])
        elif 0xDC80 <= ord(c) <= 0xDCFF:  # os.fsdecode's stand-in for a byte
            out.append(f"\\x{ord(c) - 0xDC00:02x}")
        elif ord(c) < 0x100:
            out.append(f"\\x{ord(c):02x}")
        else:
            out.append(f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}")
    return "".join(out)


def _number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def to_cell(text: str) -> str:
    """A table's text as its cell: printable, and a leading apostrophe where
    it would start a formula (=, +, -, @) or itself starts with one, so that
    a spreadsheet shows it as text; numbers stay as they are. from_cell
    gives the text back."""
    text = printable(text)
    if text.startswith("'") or (text.startswith(_FORMULA) and not _number(text)):
        return "'" + text
    return text


def from_cell(cell: str) -> str:
    """The text of a cell to_cell wrote."""
    return cell[1:] if cell.startswith("'") else cell
