"""Files written so that a reader never sees half of one."""

from __future__ import annotations

import io
import os
import tempfile
from pathlib import Path
from typing import Callable, Optional

from ase import Atoms


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_atomically(path: Path, write: Callable[[str], None]) -> None:
    """Calls write(name) with the name of a temporary file beside path (same
    suffix, so writers that look at it pick the format), flushes that file to
    disk and renames it over path: path is then the old file or the whole new
    one, never a part. The temporary file is removed when anything fails."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=path.suffix, dir=path.parent)
    os.close(fd)
    try:
        write(tmp)
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~_umask())  # as a plain open() would have made it
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class TrajectoryWriter:
    """Appends frames to an extended XYZ file as they come, each with its
    energy (eV) and forces (eV/Angstrom). Every frame is formatted whole
    first and written with unbuffered writes; a write that fails part way (a
    full disk) or is interrupted cuts the file back to the frames before,
    so the file read at any moment holds complete frames (ase.io.read(path,
    ":") reads it)."""

    def __init__(self, path: Path) -> None:
        self.path = Path(path)
        self.frames = 0
        self._size = 0
        self._fd: Optional[int] = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)

    def write(self, frame: Atoms) -> None:
        assert self._fd is not None
        text = io.StringIO()
        # ase.io.write with a file object: imported here to keep start-up short.
        from ase.io import write

        write(text, frame, format="extxyz")
        data = memoryview(text.getvalue().encode("utf-8"))
        size = len(data)
        try:
            while data:
                data = data[os.write(self._fd, data):]
        except BaseException:
            try:
                os.ftruncate(self._fd, self._size)
                os.lseek(self._fd, self._size, os.SEEK_SET)
            except OSError:
                pass
            raise
        self._size += size
        self.frames += 1

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> "TrajectoryWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
