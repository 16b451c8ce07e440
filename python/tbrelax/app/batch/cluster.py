"""The local Dask cluster of a batch: worker processes on 127.0.0.1 with one
task each, and the processors this process may use."""

from __future__ import annotations

import logging
import os
from contextlib import contextmanager
from typing import TYPE_CHECKING, Dict, Iterator, Union

if TYPE_CHECKING:
    from distributed import LocalCluster


@contextmanager
def _environ(values: Dict[str, str]) -> Iterator[None]:
    old = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def local_cluster(workers: int, threads_per_worker: int = 1, retries: int = 2,
                  memory_limit: Union[str, int] = "auto") -> "LocalCluster":
    """A distributed.LocalCluster of `workers` processes on 127.0.0.1, one
    task at a time each, no dashboard. Their OpenMP and OpenBLAS threads are
    threads_per_worker (workers x threads = the processors used). A task
    whose worker dies runs again on another, at most `retries` times; then
    it fails with KilledWorker. memory_limit: each worker's, as Dask takes it
    ("auto": the machine's memory shared out; a molecule that would not fit
    is a row of status 6 at once)."""
    import dask
    from distributed import LocalCluster

    env = {k: str(threads_per_worker) for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                                 "MKL_NUM_THREADS")}
    # The worker processes set up their logging when they start, from the
    # environment: only their errors, as silence_logs gives the rest.
    env["DASK_LOGGING__DISTRIBUTED"] = logging.getLevelName(logging.ERROR).lower()
    spawn = {**dask.config.get("distributed.nanny.pre-spawn-environ", {}), **env}
    config = {
        "distributed.scheduler.allowed-failures": retries,
        # A worker holds the one task it runs and no queue: a molecule that
        # crashes its process takes no other task with it (each death counts
        # against the retries of every task the worker had).
        "distributed.scheduler.worker-saturation": 1.0,
        "distributed.nanny.pre-spawn-environ": spawn,
    }
    # The nanny takes OS variables over its configuration: set both while it starts.
    with dask.config.set(config), _environ(env):
        # No dashboard; the HTTP routes (health, metrics) of the scheduler and
        # of each worker on free loopback ports: a worker's default is every
        # interface, and 8787 may be another cluster's.
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            host="127.0.0.1", dashboard_address=None, memory_limit=memory_limit,
                            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                            worker_dashboard_address="127.0.0.1:0",
                            silence_logs=logging.ERROR, env=env)


def usable_processors() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


