"""The lines of the command line: messages on standard error, results on
standard output, both flushed as they come."""

from __future__ import annotations

import os
import sys
from typing import Any


def say(message: str) -> None:
    """One message line on standard error: tbrelax: MESSAGE."""
    print(f"tbrelax: {message}", file=sys.stderr, flush=True)


class _Stdout:
    lost = False  # standard output failed (a closed pipe, a full disk)


def emit(line: str) -> None:
    """One line to standard output, flushed. When it cannot be written the
    work goes on (its files are what counts) and main reports the loss."""
    if _Stdout.lost:
        return
    try:
        print(line, flush=True)
    except OSError:
        _Stdout.lost = True
        try:  # so that the interpreter's own flush at exit does not fail again
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass


def stdout_lost() -> bool:
    """Whether a line of standard output could not be written."""
    return _Stdout.lost


def show_warning(message: Any, category: Any, filename: str, lineno: int,
                 file: Any = None, line: Any = None) -> None:
    """warnings.showwarning for the command line: one message line, no source."""
    say(f"warning: {message}")
