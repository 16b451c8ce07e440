"""python3 -m tbrelax batch INPUT... --out DIR: the molecules of the inputs
relaxed on Dask workers (tbrelax.app.batch), the table and the geometries in
DIR; stopped cleanly by SIGINT or SIGTERM."""

from __future__ import annotations

import argparse
import logging
import os
import sys
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Callable, Iterator

from ..console import say
from ..status import Failure, Stage, Status, failing
from . import options

if TYPE_CHECKING:
    from ..batch.runner import Batch, Summary

# The worker threads a local cluster may have per processor this process may
# use: more only slows the work down, and a typo must not start thousands.
MAX_OVERSUBSCRIPTION = 4


def add_parser(sub: Any) -> None:
    p = sub.add_parser(
        "batch", parents=[options.relaxing(), options.model(), options.smiles()],
        help="relax many molecules on Dask workers",
        description="Relax every molecule of the INPUT files and folders (each frame of a "
        "multi-frame file is one, each SMILES of a .smi or .csv file too), each as one task on "
        "Dask distributed: a local cluster of --workers processes, or the workers of "
        "--scheduler. Writes DIR/relaxed/NAME.xyz (extended XYZ with energy and forces; SDF "
        "and MOL2 for those inputs and SMILES), the table DIR/results.csv and a SMILES' "
        "conformers in DIR/conformers.csv as results arrive; a rerun skips the molecules the "
        "table has with the same input and options.",
        epilog="Exit status: 0 when every molecule converged, else the largest of 3 (some "
        "did not converge), 4 (some input bad), 5 (a file or the table not written), 6 (some "
        "relaxation failed, or no scheduler); 2 usage; 130/143 stopped by SIGINT/SIGTERM.")
    p.add_argument("input", nargs="+", metavar="INPUT",
                   help="molecule files or folders of them (any format ase.io or Open Babel "
                   "reads; .smi and .csv files of SMILES)")
    p.add_argument("--out", required=True, metavar="DIR", help="folder of the results")
    p.add_argument("--format", type=options.format_name,
                   help="ASE's name of the files' format (default: from each name)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="K",
                       help="local worker processes on 127.0.0.1 (default: the processors "
                       "this process may use, divided by --threads-per-worker)")
    where.add_argument("--scheduler", metavar="ADDRESS", type=scheduler_address,
                       help="a running Dask scheduler (tcp://host:8786, or tls://host:8786 "
                       "with the --tls options or Dask's TLS configuration) to send the tasks "
                       "to")
    tls = p.add_argument_group("TLS to a scheduler (Dask's distributed.Security)")
    tls.add_argument("--tls-ca-file", metavar="PEM",
                     help="the certificate authority the scheduler's certificate is signed by")
    tls.add_argument("--tls-cert", metavar="PEM", help="this client's certificate")
    tls.add_argument("--tls-key", metavar="PEM",
                     help="this client's private key (default: in --tls-cert)")
    p.add_argument("--threads-per-worker", type=int, default=1, metavar="T",
                   help="threads of each worker's evaluations (default: 1)")
    p.add_argument("--retries", type=int, default=2,
                   help="runs of a molecule again after its worker died (default: 2)")
    p.add_argument("--quiet", action="store_true",
                   help="no progress and no counts; only the errors on standard error")
    p.set_defaults(run=run)


def _no_message(line: str) -> None:
    pass


#: The protocols of a scheduler's address the batch can reach.
PROTOCOLS = ("tcp", "tls", "ws", "wss")
#: Seconds a scheduler's port may take to answer before the batch says so
#: (Dask itself tries for its connect timeout, 30 s, on a port that refuses).
PROBE_SECONDS = 10.0


def scheduler_address(text: str) -> str:
    """argparse's type of --scheduler: PROTOCOL://HOST:PORT (tcp:// when no
    protocol is given), so that a typo is a usage error rather than a wait."""
    protocol, sep, rest = text.partition("://")
    if not sep:
        protocol, rest = "tcp", text
    host, colon, port = rest.rpartition(":")
    if protocol not in PROTOCOLS:
        raise argparse.ArgumentTypeError(f"{text!r}: the protocol is one of "
                                         f"{', '.join(PROTOCOLS)} (tcp://HOST:8786)")
    if not colon or not host.strip("[]") or not port.isascii() or not port.isdigit() \
            or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"{text!r} is no scheduler address: give "
                                         f"{protocol}://HOST:PORT (Dask's port: 8786)")
    return text if sep else f"tcp://{text}"


def _probe(address: str) -> None:
    """Fails at once when the scheduler's port refuses or does not answer
    within PROBE_SECONDS, rather than after Dask's retries."""
    import socket

    rest = address.partition("://")[2]
    host, _, port = rest.rpartition(":")
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=PROBE_SECONDS).close()
    except socket.timeout:
        raise Failure(Status.FAILED, f"cannot reach the scheduler {address}: no answer in "
                      f"{PROBE_SECONDS:g} s") from None
    except OSError as e:
        raise Failure(Status.FAILED, f"cannot reach the scheduler {address}: "
                      f"{e.strerror or e}") from None


def security(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Any:
    """The distributed.Security of the --tls options, or None: Dask's own
    configuration (distributed.comm.tls.*) then applies."""
    if not (args.tls_ca_file or args.tls_cert or args.tls_key):
        import dask

        if args.scheduler and args.scheduler.startswith(("tls://", "wss://")) \
                and not dask.config.get("distributed.comm.tls.ca-file", None):
            parser.error(f"--scheduler {args.scheduler} needs TLS: give --tls-ca-file and "
                         "--tls-cert (or set Dask's distributed.comm.tls configuration)")
        return None
    if not args.scheduler:
        parser.error("the --tls options are for a --scheduler (the local cluster is on "
                     "127.0.0.1)")
    if not (args.tls_ca_file and args.tls_cert):
        parser.error("TLS needs --tls-ca-file and --tls-cert (and --tls-key unless the "
                     "certificate holds it)")
    if not args.scheduler.startswith(("tls://", "wss://")):
        parser.error(f"--scheduler {args.scheduler}: a scheduler reached with TLS has an "
                     "address tls://HOST:PORT")
    for f in (args.tls_ca_file, args.tls_cert, args.tls_key):
        if f is not None and not os.path.isfile(f):
            parser.error(f"{f}: no such file")
    from distributed import Security

    return Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert,
                    tls_client_key=args.tls_key, require_encryption=True)


class Stopped(BaseException):
    """SIGINT or SIGTERM: raised where the client is, so that the table is
    written with what arrived and the cluster is shut down."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


@contextmanager
def _signals_stop() -> Iterator[None]:
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum: int, frame: Any) -> None:
        # Once: a second signal takes its default course (the table on disk is whole).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        raise Stopped(signum)

    old = {s: signal.signal(s, stop) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for s, h in old.items():
            signal.signal(s, h)


def _close(thing: Any, what: str) -> None:
    try:
        thing.close(timeout=20)
    except BaseException as e:  # shutting down: say so, go on
        say(f"closing the {what}: {type(e).__name__}: {e}")


def run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """python3 -m tbrelax batch: see --help. Returns the exit status."""
    from ..batch.cluster import usable_processors

    options.check_relaxing(args, parser)
    options.check_smiles(args, parser)
    if args.threads_per_worker < 1 or (args.workers is not None and args.workers < 1):
        parser.error("--workers and --threads-per-worker must be 1 or more")
    most = MAX_OVERSUBSCRIPTION * usable_processors()
    if not args.scheduler and (args.workers or 1) * args.threads_per_worker > most:
        parser.error(f"--workers times --threads-per-worker is at most {most} here "
                     f"({MAX_OVERSUBSCRIPTION} per processor this process may use)")
    if args.retries < 0:
        parser.error("--retries must be 0 or more")
    try:
        import distributed  # noqa: F401
    except ImportError as e:
        raise Failure(Status.FAILED, f"the batch needs Dask distributed (Debian: "
                      f"python3-distributed): {e}") from None
    tls = security(args, parser)
    from ..batch.lock import FolderInUse
    from ..batch.runner import TABLE, Batch
    from ..batch.task import RelaxOptions

    # Dask's own log lines (tracebacks of a lost connection, a worker restarted) would
    # repeat what the batch reports in its rows and lines. Dask's configuration
    # gives some of its loggers levels of their own, and it logs some errors of
    # its callbacks under the names of asyncio's and tornado's modules.
    for name in list(logging.root.manager.loggerDict) + ["distributed", "asyncio", "tornado"]:
        if name.split(".")[0] in ("distributed", "asyncio", "tornado"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    relaxation = RelaxOptions(optimizer=args.optimizer, fmax=args.fmax, steps=args.steps,
                              maxstep=args.maxstep, method=args.method, solver=args.solver,
                              lapack_threads=args.lapack_threads,
                              threads=args.threads_per_worker, charge=args.charge,
                              unpaired=args.unpaired, conformers=args.conformers,
                              seed=args.seed)
    info = _no_message if args.quiet else say
    batch = Batch(args.input, args.out, relaxation, fmt=args.format, retries=args.retries, say=say,
                  info=info, progress=not args.quiet and sys.stderr.isatty(),
                  progress_lines=not args.quiet and not sys.stderr.isatty())
    with _signals_stop():
        try:
            # A bad option or two inputs of one name are usage errors; a DIR
            # that cannot be made is an output error.
            try:
                with failing(Stage.OUTPUT, f"cannot make {args.out}: "), \
                        failing(Stage.OPTIONS):
                    batch.plan()
            except FolderInUse as e:
                raise Failure(Status.OUTPUT, str(e)) from None
            summary = batch.summary
            if batch.todo:
                summary = _run_on_cluster(batch, args, info, tls)
        except Stopped as stop:
            info(f"stopped by signal {stop.signum}: {batch.summary.line()}; "
                 f"the table is {batch.out / TABLE}")
            return Status.of_signal(stop.signum)
    if summary.molecules == 0:
        say(f"no molecule files in {', '.join(map(str, args.input))}")
    if summary.table_error is not None:
        say(summary.table_error)
    info(f"{summary.line()}: {batch.out / TABLE}")
    return summary.status


def _run_on_cluster(batch: "Batch", args: Any, info: Callable[[str], None],
                    tls: Any = None) -> "Summary":
    from distributed import Client

    from ..batch.cluster import local_cluster, usable_processors

    cluster = None
    client = None
    try:
        if args.scheduler:
            # The wait is Dask's distributed.comm.timeouts.connect (30 s).
            _probe(args.scheduler)
            with failing(Stage.CONNECT, f"cannot reach the scheduler {args.scheduler}: "):
                client = Client(args.scheduler, set_as_default=False,
                                **({"security": tls} if tls is not None else {}))
            workers = client.scheduler_info().get("workers", {})
            where = f"{len(workers)} workers of {args.scheduler}" if workers else \
                f"{args.scheduler}, which has no workers yet: the molecules wait for some"
        else:
            k = args.workers or max(1, usable_processors() // args.threads_per_worker)
            cluster = local_cluster(k, args.threads_per_worker, args.retries)
            client = Client(cluster, set_as_default=False)
            where = f"{k} local workers"
        info(f"relaxing {len(batch.todo)} on {where}, "
             f"{args.threads_per_worker} thread{'s' if args.threads_per_worker > 1 else ''} each")
        return batch.run(client)
    finally:
        if client is not None:
            _close(client, "client")
        if cluster is not None:
            _close(cluster, "cluster")
