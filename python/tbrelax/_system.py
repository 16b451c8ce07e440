"""What the system lets this process start: threads under a limit on
processes (RLIMIT_NPROC, as ``prlimit --nproc`` sets it) or a pids cgroup (a
container's pids limit), and the threads OpenBLAS starts when it is loaded."""

from __future__ import annotations

import os
import resource
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator, List, Optional

# OpenBLAS's own order of the variables that set its threads.
OPENBLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")
# Counting a user's threads reads every process's status: only under a small limit.
_COUNT_BELOW = 4096


def _read(path: Path) -> Optional[str]:
    try:
        return path.read_text().strip()
    except OSError:
        return None


def _pids_room() -> Optional[int]:
    """Tasks the pids cgroups of this process (and those above them) still
    allow; None where none limits them."""
    text = _read(Path("/proc/self/cgroup"))
    if text is None:
        return None
    rooms: List[int] = []
    for line in text.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        ident, controllers, where = parts
        if "pids" in controllers.split(","):
            base = Path("/sys/fs/cgroup/pids")
        elif ident == "0" and controllers == "":
            base = Path("/sys/fs/cgroup")
        else:
            continue
        folder = base / where.lstrip("/")
        while True:
            most, now = _read(folder / "pids.max"), _read(folder / "pids.current")
            if most is not None and most != "max" and now is not None:
                try:
                    rooms.append(int(most) - int(now))
                except ValueError:
                    pass
            if folder == base or base not in folder.parents:
                break
            folder = folder.parent
    return min(rooms) if rooms else None


def _user_threads(uid: int) -> int:
    """Tasks (processes and their threads) of the user, as RLIMIT_NPROC counts them."""
    count = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        status = _read(Path(entry.path) / "status")
        if status is None:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        try:
            if int(fields.get("Uid", "").split()[0]) == uid:
                count += int(fields.get("Threads", "1"))
        except (IndexError, ValueError):
            continue
    return count


def thread_room() -> Optional[int]:
    """Threads this process may still start where a limit binds it (the
    fewer of RLIMIT_NPROC less the user's tasks, and of its pids cgroups);
    None where no limit is near."""
    rooms: List[int] = []
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    # Root is not held to RLIMIT_NPROC.
    if soft != resource.RLIM_INFINITY and soft < _COUNT_BELOW and os.geteuid() != 0:
        rooms.append(soft - _user_threads(os.getuid()))
    pids = _pids_room()
    if pids is not None:
        rooms.append(pids)
    return max(0, min(rooms)) if rooms else None


def processors() -> int:
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


@contextmanager
def openblas_within_limits() -> Iterator[None]:
    """Around the first load of OpenBLAS (by NumPy or tbrelax._core). OpenBLAS
    starts a thread per processor as it loads, and where the system refuses
    one it raises SIGINT in the process (a KeyboardInterrupt in Python), so
    importing failed under a low limit. Where a limit leaves room for fewer
    than two threads a processor, and no variable sets OpenBLAS's threads,
    it is started on one; the variable is as it was afterwards. The library's
    LAPACK solver runs OpenBLAS on one thread anyway (lapack_threads)."""
    import sys

    if "numpy" in sys.modules or any(v in os.environ for v in OPENBLAS_VARIABLES):
        yield
        return
    room = thread_room()
    if room is None or room >= 2 * processors():
        yield
        return
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    try:
        yield
    finally:
        os.environ.pop("OPENBLAS_NUM_THREADS", None)
