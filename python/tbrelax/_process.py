"""What ``python3 -m tbrelax`` sets up before its first import of weight:
standard streams that a file cannot take the place of, SIGTERM handled as
SIGINT is, and a quiet end for either signal while the modules load."""

from __future__ import annotations

import os
import signal
import sys
from typing import Any, List, Optional, Set

#: The standard streams (1, 2) that were closed when the process started:
#: what is written to them is lost, and the exit status says so.
CLOSED: Set[int] = set()


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where SIGINT raises KeyboardInterrupt: the same
    clean stop, and the status 128 + signum."""

    def __init__(self, signum: int = signal.SIGTERM) -> None:
        super().__init__(signum)
        self.signum = signum


def signal_of(error: BaseException) -> int:
    """The signal a KeyboardInterrupt stands for (SIGINT unless Terminated)."""
    return getattr(error, "signum", signal.SIGINT)


#: The first SIGINT or SIGTERM these handlers met: a library that swallows
#: the exception (a bare except during an import) must not turn it into a
#: success; main ends with its status all the same.
_RECEIVED: List[int] = []


def received() -> Optional[int]:
    """The first signal the start-up handlers met, or None."""
    return _RECEIVED[0] if _RECEIVED else None


def _terminate(signum: int, frame: Any) -> None:
    _RECEIVED.append(signum)
    raise Terminated(signum)


def _interrupt(signum: int, frame: Any) -> None:
    _RECEIVED.append(signum)
    raise KeyboardInterrupt()


def _quiet_interrupt(kind: Any, value: BaseException, tb: Any) -> None:
    # A signal before main took over: no traceback. An extension module may
    # have turned the KeyboardInterrupt into its own error (NumPy's import
    # gives an ImportError), so a signal met counts whatever arrives here.
    signum = signal_of(value) if isinstance(value, KeyboardInterrupt) else received()
    if signum is not None:
        try:
            sys.stderr.write("tbrelax: terminated\n" if signum == signal.SIGTERM
                             else "tbrelax: interrupted\n")
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass
        os._exit(128 + signum)
    sys.__excepthook__(kind, value, tb)


def prepare() -> None:
    """Opens /dev/null on a closed standard stream, so that no file the
    program opens becomes its standard output (and takes its lines); makes
    SIGTERM raise Terminated; and ends a signal met during the imports with
    one line and 130 or 143 rather than a traceback."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            if fd:
                CLOSED.add(fd)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _terminate)
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:  # not ignored (nohup)
        signal.signal(signal.SIGINT, _interrupt)
    sys.excepthook = _quiet_interrupt
