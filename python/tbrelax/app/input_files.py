"""A molecule file checked before a reader parses it: a regular file (a
pipe or FIFO named on the command line is read once, bounded, into a
temporary copy), no larger than the memory its reading takes, and an XYZ
file whose atom counts its lines can hold, so that no small input makes a
reader hang, block or run the process out of memory."""

from __future__ import annotations

import errno
import os
import shutil
import stat
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Optional, Tuple

#: Bytes of memory a reader takes per byte of a molecule file, about: ASE's
#: extended XYZ reader takes some 6 (15 MB of XYZ, 90 MB); Open Babel less.
READ_FACTOR = 10
#: Files below this size are not checked against the memory: their reading
#: needs a few MB, and the check reads /proc and the cgroup files.
SMALL = 1 << 20
#: The most of a pipe or FIFO that is read (its content is held in memory).
MAX_STREAM = 1 << 30
_CHUNK = 1 << 20

_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


class NotAFile(ValueError):
    """A path that is no regular file to read molecules from."""


def kind(mode: int) -> str:
    """What a non-regular file is, in words (a FIFO, a character device, ...)."""
    return next((words for test, words in _KINDS if test(mode)), "not a regular file")


def check_memory(what: str, size: float) -> None:
    """MemoryError, naming what and the limit, when reading size bytes of a
    file would not fit the memory this process may have."""
    if size * READ_FACTOR > SMALL:
        from .. import _core

        _core.check_memory(what, size * READ_FACTOR)


def _xyz_format(path: str, fmt: Optional[str]) -> bool:
    name = (fmt or Path(path).suffix.lstrip(".")).lower()
    return name in ("xyz", "extxyz")


def check_xyz_counts(data: bytes) -> Tuple[int, Optional[str]]:
    """Where the frames of this XYZ text that their lines can hold end (a
    byte offset), and why the next one cannot be read: its count says it
    holds more atoms than lines follow it (None when every frame fits).
    ASE's reader would read that many lines first (a count of 10**18 in 30
    bytes reads for ever). Stops at the first line that is no count, which
    the reader reports itself."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    at, frame, offset = 0, 0, 0
    while at < len(lines):
        line = lines[at].strip()
        if not line:
            break
        try:
            count = int(line)
        except ValueError:
            break
        follow = max(len(lines) - at - 2, 0)  # after the count and the comment line
        if count > follow:
            return offset, (f"frame {frame} (line {at + 1}) says it holds {count} atoms, and "
                            f"{follow} line{' follows' if follow == 1 else 's follow'} its "
                            "comment line")
        end = at + max(count, 0) + 2
        while end < len(lines) and lines[end].startswith(b"VEC"):  # extended XYZ's cell
            end += 1
        offset += sum(map(len, lines[at:end])) + (end - at)
        at, frame = end, frame + 1
    return len(data), None


def _read_stream(path: str) -> bytes:
    """The whole content of a pipe or FIFO, read once: at most MAX_STREAM
    bytes, and no more than the memory allows its reading."""
    parts = []
    size = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            chunk = f.read(_CHUNK)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_STREAM:
                raise ValueError(f"it holds more than {MAX_STREAM} bytes (the most read from "
                                 "a pipe); save it to a file first")
            if size % (64 * _CHUNK) < len(chunk):
                check_memory(f"reading {path}", size)
            parts.append(chunk)
    return b"".join(parts)


@dataclass(frozen=True)
class Readable:
    """A regular file to parse (the file, or a copy of what can be read),
    and why the reading stops before its end (None: it does not)."""

    path: str
    problem: Optional[str] = None


@contextmanager
def regular_file(path: str, fmt: Optional[str] = None, streams: bool = True
                 ) -> Iterator[Readable]:
    """A regular file with path's content, to parse: path itself (a symbolic
    link followed); for a pipe or FIFO when streams is True, a temporary
    copy of the same name read once (the readers open a file more than
    once); for an XYZ file with a frame its lines cannot hold, a copy of the
    frames before it and the problem. Copies are removed after.

    Raises OSError where path cannot be read (missing, a folder, no
    permission), NotAFile (a ValueError) for a device, a socket, or a FIFO
    when streams is False (a FIFO in a folder would block until a writer
    came), and MemoryError where reading it would not fit the memory."""
    st = os.stat(path)
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if stat.S_ISREG(st.st_mode):
        check_memory(f"reading {path}", st.st_size)
        if not _xyz_format(path, fmt):
            yield Readable(path)
            return
        with open(path, "rb") as f:
            data = f.read()
    elif streams and stat.S_ISFIFO(st.st_mode):
        data = _read_stream(path)
    else:
        raise NotAFile(f"{kind(st.st_mode)}, not a regular file: give a file of molecules")
    problem = None
    if _xyz_format(path, fmt):
        end, problem = check_xyz_counts(data)
        data = data[:end]
        if problem is None and stat.S_ISREG(st.st_mode):
            yield Readable(path)
            return
    folder = tempfile.mkdtemp(prefix="tbrelax-")
    try:
        copy = os.path.join(folder, os.path.basename(path) or "input")
        with open(copy, "wb") as f:
            f.write(data)
        del data
        yield Readable(copy, problem)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def read_text(path: str, streams: bool = True) -> str:
    """A text file's content (UTF-8, a byte-order mark dropped, bad bytes
    replaced), read with the checks of regular_file."""
    with regular_file(path, None, streams) as real:
        with open(real.path, "rb") as f:
            return f.read().decode("utf-8-sig", errors="replace")
