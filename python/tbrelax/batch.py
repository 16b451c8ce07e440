"""Batches of relaxations on Dask distributed: ``python3 -m tbrelax batch``.

>>> from tbrelax.batch import Batch, RelaxOptions, local_cluster
>>> from distributed import Client
>>> batch = Batch(["molecules/"], "results", RelaxOptions(fmax=0.01))
>>> batch.plan()                      # reads every molecule, and results.csv if there is one
>>> with local_cluster(4) as cluster, Client(cluster) as client:
...     summary = batch.run(client)   # summary.status: the command line's exit status

Every molecule (a file, or a frame of a multi-frame file) is one task; the
workers relax and return data, the client alone writes: each relaxed
geometry (DIR/relaxed/..., extended XYZ with energy and forces) and the
table DIR/results.csv, both replaced atomically. A rerun skips every
molecule whose row has the same input hash (elements, positions, the
options that change the result) and whose geometry is still there. One
batch at a time holds DIR: plan() takes its lock (FolderInUse when another
batch has it), run() or close() lets it go.

The statuses of the table and of Summary.status are tbrelax.app.status.Status.
The batch lives in tbrelax.app.batch; this module is its public face.
"""

from .app.batch.cluster import local_cluster, usable_processors
from .app.batch.inputs import UsageError
from .app.batch.lock import FolderInUse
from .app.batch.runner import Batch, Summary
from .app.batch.task import Outcome, RelaxOptions, relax_job
from .app.status import Status

__all__ = ["Batch", "FolderInUse", "Outcome", "RelaxOptions", "Status", "Summary", "UsageError",
           "local_cluster", "relax_job", "usable_processors"]
