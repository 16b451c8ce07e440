"""The exit statuses of the command line, which are also the statuses of a
batch's molecules, and the one mapping of errors to them."""

from __future__ import annotations

import enum
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Union


class Status(enum.IntEnum):
    """Exit statuses of ``python3 -m tbrelax``; a batch's table gives each
    molecule one of OK, NOT_CONVERGED, INPUT, OUTPUT and FAILED."""

    OK = 0  # success (relax: converged)
    INTERNAL = 1  # a fault of this program (a Python traceback)
    USAGE = 2  # an option argparse or the library refuses
    NOT_CONVERGED = 3  # relax: the steps ran out first; the last geometry is written
    INPUT = 4  # a molecule file or a molecule the model cannot take
    OUTPUT = 5  # a file (or standard output) that could not be written
    FAILED = 6  # the calculation failed (memory, results not finite, no scheduler)
    INTERRUPTED = 130  # SIGINT (Ctrl-C)
    TERMINATED = 143  # SIGTERM

    @classmethod
    def of_signal(cls, signum: int) -> "Status":
        """The status of a run stopped by SIGINT or SIGTERM (128 + the signal)."""
        return cls(128 + signum)


class Stage(enum.Enum):
    """Where an error was met: the same error means another status elsewhere
    (a ValueError is a bad option, a bad molecule, or a geometry the
    optimizer reached that the model refuses)."""

    OPTIONS = "options"  # the calculator's options, a batch's plan
    READ = "read"  # ASE reading a molecule file
    INPUT = "input"  # the molecule read: its checks and first evaluation
    CALCULATION = "calculation"  # later steps, the vibrations
    OUTPUT = "output"  # writing a file
    CONNECT = "connect"  # reaching a Dask scheduler


_LIBRARY_FAILURE = (RuntimeError, MemoryError)
#: (exception types, status) by stage; the first match wins. ValueError comes
#: first: a refused molecule is also ASE's InputError, which is a RuntimeError.
RULES: Dict[Stage, Tuple[Tuple[Any, Status], ...]] = {
    Stage.OPTIONS: ((ValueError, Status.USAGE), (_LIBRARY_FAILURE, Status.FAILED)),
    # ASE's readers raise whatever their parsers meet: all of it is the file's fault.
    Stage.READ: ((Exception, Status.INPUT),),
    Stage.INPUT: ((ValueError, Status.INPUT), (OSError, Status.INPUT),
                  (_LIBRARY_FAILURE, Status.FAILED)),
    Stage.CALCULATION: ((ValueError, Status.FAILED), (_LIBRARY_FAILURE, Status.FAILED)),
    Stage.OUTPUT: ((OSError, Status.OUTPUT),),
    Stage.CONNECT: (((OSError, TimeoutError, ValueError), Status.FAILED),),
}


class Failure(Exception):
    """A failure with the one line to print and the exit status."""

    def __init__(self, status: Status, message: str) -> None:
        super().__init__(message)
        self.status = Status(status)


def status_of(error: BaseException, stage: Stage) -> Optional[Status]:
    """The status of an error met at a stage; None for one that is no user's
    fault (it is this program's: let it be a traceback, or a row that says so)."""
    if isinstance(error, Failure):
        return error.status
    for kinds, status in RULES[stage]:
        if isinstance(error, kinds):
            return status
    return None


def detail(error: BaseException) -> str:
    """The error's own words: an OSError's reason without its number, else its message."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


@contextmanager
def failing(stage: Stage, prefix: Union[str, Callable[[], str]] = "") -> Iterator[None]:
    """Turns an error of the stage into a Failure with its status and the
    message prefix + detail(error) (prefix may be a function, asked when the
    error comes); a Failure and any other error pass through unchanged."""
    try:
        yield
    except Failure:
        raise
    except Exception as e:
        status = status_of(e, stage)
        if status is None:
            raise
        text = prefix() if callable(prefix) else prefix
        raise Failure(status, f"{text}{detail(e)}") from None
