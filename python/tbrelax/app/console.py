"""The lines of the command line: messages on standard error, results on
standard output, both flushed as they come, each one printable line. A
stream that cannot be written (a closed pipe, a full disk, closed at the
start) costs its lines, never the work: main's status says it."""

from __future__ import annotations

import os
import sys
from typing import Any, Dict, Optional, TextIO

from .._process import CLOSED
from .escape import printable


class _Streams:
    lost: Dict[int, bool] = {}  # fd: a line to it could not be written


def _write(fd: int, stream: Optional[TextIO], line: str) -> None:
    if _Streams.lost.get(fd):
        return
    if stream is None or fd in CLOSED:
        _Streams.lost[fd] = True
        return
    try:
        stream.write(line + "\n")
        stream.flush()
    except (OSError, ValueError):
        _Streams.lost[fd] = True
        try:  # so that the interpreter's own flush at exit does not fail again
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, fd)
            os.close(null)
        except OSError:
            pass


def say(message: str) -> None:
    """One message line on standard error: tbrelax: MESSAGE."""
    _write(2, sys.stderr, printable(f"tbrelax: {message}"))


def emit(line: str) -> None:
    """Lines to standard output (a JSON object may take several), flushed.
    When they cannot be written the work goes on (its files are what counts)
    and main reports the loss."""
    _write(1, sys.stdout, "\n".join(printable(part) for part in line.split("\n")))


def reset() -> None:
    """Forgets lost lines: for a new run in the same process."""
    _Streams.lost = {}


def stdout_lost() -> bool:
    """Whether a line of standard output could not be written."""
    return bool(_Streams.lost.get(1))


def stderr_lost() -> bool:
    """Whether a line of standard error could not be written."""
    return bool(_Streams.lost.get(2))


def show_warning(message: Any, category: Any, filename: str, lineno: int,
                 file: Any = None, line: Any = None) -> None:
    """warnings.showwarning for the command line: one message line, no source."""
    say(f"warning: {message}")
