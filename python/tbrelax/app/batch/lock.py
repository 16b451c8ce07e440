"""One batch at a time in a folder: an exclusive flock on DIR/.lock, which
the kernel releases when the process ends however it ends (a killed batch
leaves no lock behind), held from the reading of the table to its last
rewrite. The file keeps the holder's pid, host and start for the message of
the batch that finds it taken."""

from __future__ import annotations

import errno
import fcntl
import os
import socket
import time
from pathlib import Path
from typing import Optional

LOCK = ".lock"


class FolderInUse(Exception):
    """Another batch holds the folder's lock."""


class FolderLock:
    """The lock of a batch's folder; acquire() takes it or raises
    FolderInUse at once (no wait), release() lets it go."""

    def __init__(self, folder: Path) -> None:
        self.path = Path(folder) / LOCK
        self._fd: Optional[int] = None

    @property
    def held(self) -> bool:
        return self._fd is not None

    def acquire(self) -> None:
        """Takes the lock. FolderInUse when another batch holds it; OSError
        when the file cannot be made (a read-only folder)."""
        if self._fd is not None:
            return
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            holder = _holder(fd)
            os.close(fd)
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise FolderInUse(f"{self.path.parent} is in use by another batch{holder}: "
                                  "wait for it to end, or give another --out") from None
            raise
        self._fd = fd
        try:  # who holds it, for the message of the next one
            os.ftruncate(fd, 0)
            os.pwrite(fd, (f"pid {os.getpid()} on {socket.gethostname()}, since "
                           f"{time.strftime('%Y-%m-%d %H:%M:%S')}\n").encode(), 0)
        except OSError:
            pass

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)  # closing the last descriptor releases the flock
            self._fd = None


def _holder(fd: int) -> str:
    try:
        text = os.pread(fd, 200, 0).decode(errors="replace").strip()
    except OSError:
        return ""
    return f" ({text})" if text else ""
