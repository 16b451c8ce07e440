"""A batch's client: the molecules planned against the table, sent to the
workers as tasks, their outcomes taken as they arrive and written (each
relaxed geometry, and the table DIR/results.csv, both replaced atomically).
``python3 -m tbrelax batch`` runs it (tbrelax.app.cli.batch); tbrelax.batch
is its public face."""

from __future__ import annotations

import sys
import time
from concurrent.futures import CancelledError
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

import numpy as np

from ..status import Failure, Stage, Status, detail, status_of
from .inputs import CONFORMERS, TABLE, Found, Refusal, find_files, read_molecules
from .lock import FolderLock
from .table import ConformerTable, ResultsTable, conformer_rows, outcome_row, refusal_row
from .task import Job, Outcome, RelaxOptions, relax_job

if TYPE_CHECKING:
    from distributed import Client

MAX_MESSAGES = 20  # error lines on standard error; the table has every one
PROGRESS_INTERVAL = 10.0  # seconds between two progress lines without a terminal


def _no_message(line: str) -> None:
    pass


@dataclass
class Summary:
    """What a batch did. molecules: of its inputs (files that cannot be read
    count as one each); done_before: skipped, their result already in the
    table; relaxed: relaxations this run performed (tasks that returned, not
    those whose workers died or that were cancelled); counts: the inputs' rows
    by status (0 converged, 3 not converged, 4 bad input, 5 not written, 6
    failed); table_error: why the table could not be written, if so."""

    molecules: int = 0
    done_before: int = 0
    refused: int = 0
    relaxed: int = 0
    counts: Dict[int, int] = field(default_factory=dict)
    pending: int = 0  # molecules with no row yet (an interrupted run)
    table_error: Optional[str] = None
    force_calls: int = 0  # of the relaxations this run performed

    @property
    def failed(self) -> int:
        return sum(n for s, n in self.counts.items()
                   if s not in (Status.OK, Status.NOT_CONVERGED))

    @property
    def status(self) -> int:
        """The exit status: 0 when every molecule converged, else the largest
        of 3 (some did not converge), 4 (some input was bad), 5 (a file or
        the table could not be written), 6 (some relaxation failed)."""
        if self.molecules == 0:
            return Status.INPUT
        if self.pending:
            return Status.FAILED
        worst = max((s for s, n in self.counts.items() if n), default=Status.OK)
        if self.table_error is not None:
            worst = max(worst, Status.OUTPUT)
        try:
            return Status(worst)
        except ValueError:  # a row of a table that another program wrote
            return worst

    def line(self) -> str:
        names = {Status.OK: "converged", Status.NOT_CONVERGED: "not converged",
                 Status.INPUT: "bad input", Status.OUTPUT: "not written",
                 Status.FAILED: "failed"}
        parts = [f"{self.counts.get(s, 0)} {names[s]}" for s in names
                 if self.counts.get(s, 0) or s == Status.OK]
        if self.pending:
            parts.append(f"{self.pending} not relaxed yet")
        return (f"{self.relaxed} relaxed now, {self.done_before} done before; "
                f"of {self.molecules} molecules {', '.join(parts)}")


def _duration(seconds: float) -> str:
    seconds = int(round(seconds))
    if seconds < 120:
        return f"{seconds} s"
    if seconds < 7200:
        return f"{seconds // 60} min"
    return f"{seconds // 3600} h {seconds % 3600 // 60} min"


def _by_file_and_frame(name: str) -> Any:
    """Frames of a file in their order (x.xyz@2 before x.xyz@10)."""
    base, at, frame = name.rpartition("@")
    return (base, int(frame)) if at and frame.isdigit() else (name, -1)


def _task_error(e: BaseException, alone: bool = False) -> str:
    from distributed import KilledWorker

    if isinstance(e, KilledWorker):
        return (f"every worker that ran it{' alone' if alone else ''} died (KilledWorker): it "
                "may crash the process or exhaust its memory")
    if isinstance(e, CancelledError) or type(e).__name__ == "CancelledError":
        return "cancelled: the scheduler dropped it (lost, or restarted)"
    if isinstance(e, (ConnectionError, OSError)) or type(e).__name__ == "CommClosedError":
        return f"its result could not be fetched: {type(e).__name__}: {e}"
    return f"{type(e).__name__}: {e}"


def write_geometry(path: Path, job: Job, out: Outcome) -> None:
    """The relaxed molecule with its energy (eV) and forces (eV/Angstrom),
    replaced atomically: extended XYZ, or SDF and MOL2 with the bonds and
    formal charges of the input (a SMILES' or the file's) by the name's
    extension."""
    from ase import Atoms

    from ..molfiles import EXTXYZ, Frame, OutputFormat, write_frames

    numbers = job.numbers if out.numbers is None else out.numbers
    atoms = Atoms(numbers=numbers, positions=out.positions)
    bonds = job.bonds if out.bonds is None else out.bonds
    formal = job.formal_charges if out.formal_charges is None else out.formal_charges
    radicals = job.radicals if out.radicals is None else out.radicals
    if formal is not None and np.any(formal):
        atoms.set_initial_charges(formal)
    if radicals is not None and np.any(radicals):
        atoms.set_initial_magnetic_moments(radicals)
    if out.charge is not None:
        atoms.info["charge"] = out.charge
    ext = path.suffix.lstrip(".")
    fmt = EXTXYZ if ext == "xyz" else OutputFormat("openbabel", ext, ext)
    meta = {"energy": out.energy, "forces": out.forces, "name": job.name,
            "converged": out.converged, "steps": out.steps, "charge": out.charge,
            "unpaired": out.unpaired, "title": job.title or None, "smiles": out.smiles or None,
            "inchikey": out.inchikey or None, "relaxed_smiles": out.relaxed_smiles or None,
            "connectivity_changed": out.connectivity_changed}
    path.parent.mkdir(parents=True, exist_ok=True)
    write_frames(path, [Frame(atoms, job.name, bonds, job.title)], [meta], fmt)


class Batch:
    """The molecules of `inputs` (files and folders), relaxed into `out`.

    plan() reads them and the table; run(client) relaxes what the table does
    not have yet on the client's cluster. say: where the error lines go (one
    per molecule that fails, without an ending), info: the counts;
    progress: a progress bar on standard error; progress_lines: a line
    through info about every PROGRESS_INTERVAL seconds instead (for a log);
    relax: the function a worker runs on each Job (with options=), returning
    an Outcome.
    """

    def __init__(self, inputs: Sequence[str], out: Union[str, Path], options: RelaxOptions, *,
                 fmt: Optional[str] = None, retries: int = 2,
                 say: Callable[[str], None] = _no_message,
                 info: Callable[[str], None] = _no_message, progress: bool = False,
                 progress_lines: bool = False,
                 relax: Callable[..., Outcome] = relax_job) -> None:
        self.inputs = list(inputs)
        self.out = Path(out)
        self.options = options
        self.fmt = fmt
        self.retries = retries
        self.say = say
        self.info = info
        self.progress = progress
        self.relax = relax
        self.summary = Summary()
        self.table: Optional[ResultsTable] = None
        self.conformer_table: Optional[ConformerTable] = None
        self.jobs: List[Job] = []
        self.refusals: List[Refusal] = []
        self.todo: List[Job] = []
        self._messages = 0
        self._failed = 0
        self._bar: Any = None
        self._lock = FolderLock(self.out)
        self.progress_lines = progress_lines
        self._taken = 0
        self._key_jobs: Dict[str, Job] = {}
        self._events_seen = float("-inf")
        self._started = self._next_line = self._next_look = 0.0

    # --- planning ------------------------------------------------------------

    def plan(self) -> None:
        """Takes DIR's lock, reads the inputs and the table, and writes the
        table with the refusals: nothing is relaxed into a DIR that cannot
        hold the table. Raises ValueError for options the library refuses,
        UsageError for inputs of one name, FolderInUse when another batch
        holds DIR, OSError when DIR cannot be made, Failure (OUTPUT) when
        nothing can be written in it. The lock is held until run() ends or
        close()."""
        identity = self.options.identity()
        found = find_files(self.inputs, self.out, self.fmt)
        self.out.mkdir(parents=True, exist_ok=True)
        try:
            self._lock.acquire()
        except OSError as e:  # a folder no file can be made in cannot hold the table
            raise Failure(Status.OUTPUT, f"cannot write in {self.out}: {detail(e)}; "
                          "nothing relaxed") from None
        try:
            self._plan(identity, found)
        except BaseException:
            self.close()
            raise

    def _plan(self, identity: Dict[str, Any], found: Found) -> None:
        files = found.files
        for note in found.notes:
            self._message(note, info=True)
        self.jobs, self.refusals = read_molecules(files, self.fmt, identity, self.options,
                                                  found.given)
        table = self.table = ResultsTable(self.out / TABLE)
        self.conformer_table = ConformerTable(self.out / CONFORMERS)
        kept = f"; the table as it was is kept in {table.kept_as}" if table.kept_as else ""
        if table.unreadable is not None:
            self._message(f"cannot read {table.path} ({table.unreadable}): it is written "
                          f"anew{kept}")
        if table.invalid:
            line, name, why = table.invalid[0]
            more = len(table.invalid) - 1
            self._message(f"{table.path}: {len(table.invalid)} row{'s' if more else ''} could "
                          f"not be trusted (line {line}, {name}: {why}"
                          f"{f'; and {more} more' if more else ''}): their molecules are "
                          f"relaxed again{kept}")
        table.order = sorted([j.name for j in self.jobs] + [r.name for r in self.refusals],
                             key=_by_file_and_frame)
        for r in self.refusals:
            table.set(refusal_row(r))
            self._message(f"{r.source}: {r.error}")
        table.forget_stale(self.jobs)
        self.todo = [j for j in self.jobs if not table.is_done(j, self.out)]
        # Conformers of the molecules whose rows the table keeps; the others' go.
        self.conformer_table.keep_only(
            set(table.rows) - {j.name for j in self.todo})
        s = self.summary
        s.molecules = len(table.order)
        s.refused = len(self.refusals)
        s.done_before = len(self.jobs) - len(self.todo)
        left = found.left_out
        others = (f" ({len(left)} other file{'s' if len(left) > 1 else ''} left out, no "
                  f"molecule format: {', '.join(left[:3])}{', ...' if len(left) > 3 else ''})"
                  if left else "")
        self.info(f"{s.molecules} molecules in {len(files)} files{others}: {s.done_before} done "
                  f"before, {s.refused} refused, {len(self.todo)} to relax")
        # Before any relaxation: a DIR that cannot hold the table stops the batch here.
        try:
            table.write()
            if self.conformer_table is not None:
                self.conformer_table.write(table.order)
        except OSError as e:
            raise Failure(Status.OUTPUT, f"cannot write {table.path}: {detail(e)}; "
                          "nothing relaxed") from None
        self._count()

    def close(self) -> None:
        """Lets DIR's lock go (run() does at its end)."""
        self._lock.release()

    def __enter__(self) -> "Batch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- running -------------------------------------------------------------

    def run(self, client: "Client") -> Summary:
        """Relaxes the planned molecules on the client's cluster and returns
        the summary. On any exception (Ctrl-C included) the table is written
        with what has arrived, and the tasks not done are cancelled. DIR's
        lock is let go at the end."""
        if self.table is None:
            self.plan()
        try:
            return self._run(client)
        finally:
            self.close()

    def _run(self, client: "Client") -> Summary:
        if not self.todo:
            return self._finish()
        from distributed import as_completed

        self._started = time.monotonic()
        self._next_line = self._started + PROGRESS_INTERVAL

        futures: Dict[str, Any] = {}  # submitted, not yet taken
        try:
            # Largest first (Dask starts tasks in the order given): the long
            # ones do not end up alone on one worker while the others wait.
            todo = sorted(self.todo, key=lambda j: -len(j.numbers))
            keys = [f"relax-{j.name}-{j.digest[:12]}" for j in todo]
            jobs = dict(zip(keys, todo))
            self._key_jobs.update(jobs)
            submitted = client.map(self.relax, todo, key=keys, options=self.options,
                                   retries=self.retries, pure=False)
            futures.update((f.key, f) for f in submitted)
            suspects: List[Job] = []
            with self._progress_bar():
                self._gather(client, as_completed(submitted, loop=client.loop), futures, jobs,
                             suspects)
                if suspects:
                    self._message(f"{len(suspects)} molecule{'s' if len(suspects) > 1 else ''} "
                              "lost every worker they ran on; each runs again alone, so that "
                              "only one that crashes its worker itself fails", info=True)
                for job in suspects:
                    key = f"relax-alone-{job.name}-{job.digest[:12]}"
                    self._key_jobs[key] = job
                    f = client.submit(self.relax, job, key=key, options=self.options,
                                      retries=self.retries, pure=False)
                    futures[key] = f
                    self._gather(client, as_completed([f], loop=client.loop), futures,
                                 {key: job}, None)
        finally:
            self._look_at_workers(client)  # a death since the last look
            if futures:  # left behind: do not keep a shared cluster busy with them
                try:
                    client.cancel(list(futures.values()), force=True)
                except Exception:
                    pass
            self._finish()
        return self.summary

    def _gather(self, client: Any, done: Any, futures: Dict[str, Any], jobs: Dict[str, Job],
                suspects: Optional[List[Job]]) -> None:
        """Takes the futures as they end, fetching the results of finished
        ones in batches. Dask's as_completed(with_results=True) is not used:
        a connection lost while it fetches a result drops that future from
        it, and the loop would wait for ever.

        A task whose workers all died (KilledWorker) goes to suspects when
        that is a list: every task a worker held when it died is blamed,
        and Dask hands a small batch out to the workers at once, so the
        task beside a crashing one may be innocent. Run alone, it is not
        blamed for another's crash."""
        from distributed import KilledWorker

        left = set(jobs)
        while left:
            self._tick(client)
            batch = done.next_batch(block=False)
            if not batch:
                if client.status in ("closing", "closed"):  # the scheduler is gone for good
                    for key in sorted(left):
                        futures.pop(key, None)
                        self._accept(jobs[key], ConnectionError(
                            "the connection to the scheduler was lost"))
                    return
                time.sleep(0.02)
                continue
            finished = [f for f in batch if f.status == "finished"]
            results: Dict[str, Any] = {}
            if finished:
                try:
                    values = client.gather(finished, errors="raise")
                    results = {f.key: v for f, v in zip(finished, values)}
                except Exception as e:  # the connection, most likely: these fail, the rest go on
                    results = {f.key: e for f in finished}
            for f in batch:
                if f.status not in ("finished", "error", "cancelled"):
                    # Lost with its worker since it ended: Dask computes it again.
                    done.add(f)
                    continue
                futures.pop(f.key, None)
                left.discard(f.key)
                if f.status == "error":
                    result = f.exception()
                elif f.key in results:
                    result = results[f.key]
                else:
                    result = CancelledError(f.key)
                if suspects is not None and isinstance(result, KilledWorker):
                    suspects.append(jobs[f.key])
                    continue
                self._accept(jobs[f.key], result, alone=suspects is None)

    def _tick(self, client: Any) -> None:
        """About every second, the workers lost since the last look, each
        named with the molecules it held; about every PROGRESS_INTERVAL
        seconds a progress line, where there is no bar."""
        now = time.monotonic()
        if now >= self._next_look:
            self._next_look = now + 1.0
            self._look_at_workers(client)
        if self.progress_lines and now >= self._next_line:
            self._next_line = now + PROGRESS_INTERVAL
            total, taken = len(self.todo), self._taken
            rate = taken / max(now - self._started, 1e-9)
            eta = f", about {_duration((total - taken) / rate)} left" if taken else ""
            self._write(self.info, f"{taken} of {total} relaxed, {self._failed} failed, "
                                   f"{rate:.3g} molecules/s{eta}")

    def _look_at_workers(self, client: Any) -> None:
        # The scheduler's own record of each worker it removed, with the
        # tasks it was running then: exact, where a look at who holds what
        # every second would miss a task taken and lost in between.
        try:
            events = client.get_events("all")
        except Exception:  # the scheduler is busy or gone: the next look, or _gather, says
            return
        for stamp, event in events:
            if stamp <= self._events_seen or not isinstance(event, dict) \
                    or event.get("action") != "remove-worker":
                continue
            self._events_seen = stamp
            keys = event.get("processing-tasks") or ()
            names = sorted({self._key_jobs[k].name for k in keys if k in self._key_jobs},
                           key=_by_file_and_frame)
            if names:
                self._write(self.say, f"worker {event.get('worker', '?')} died (or left) "
                                      f"while relaxing {', '.join(names)}: "
                                      f"{'it runs' if len(names) == 1 else 'they run'} again "
                                      "while retries are left")

    @contextmanager
    def _progress_bar(self) -> Iterator[None]:
        try:
            from tqdm import tqdm
        except ImportError:  # python3-tqdm: the bar is a comfort, not a need
            tqdm = None
        if not self.progress or tqdm is None:
            yield
            return

        with tqdm(total=len(self.todo), desc="relaxed", unit="mol", file=sys.stderr,
                  dynamic_ncols=True, mininterval=0.5, smoothing=0.05) as bar:
            bar.set_postfix_str("failed 0", refresh=False)
            self._bar = bar
            try:
                yield
            finally:
                self._bar = None

    def _accept(self, job: Job, result: Any, alone: bool = False) -> None:
        self._taken += 1
        if isinstance(result, BaseException):  # the task never returned
            result = Outcome(name=job.name, status=Status.FAILED,
                             error=_task_error(result, alone))
        else:
            self.summary.relaxed += 1
            self.summary.force_calls += result.evaluations
        geometry = None
        if result.positions is not None:
            try:
                write_geometry(self.out / job.geometry, job, result)
                geometry = job.geometry
            except Exception as e:
                status = status_of(e, Stage.OUTPUT)
                if status is None:
                    raise
                result.status = status
                result.error = f"cannot write {job.geometry}: {detail(e)}"
        assert self.table is not None
        self.table.set(outcome_row(job, result, geometry))
        if job.smiles is not None:
            self.conformer_table.set(job.name, conformer_rows(job.name, result))
        if result.status not in (Status.OK, Status.NOT_CONVERGED):
            self._failed += 1
            self._message(f"{job.source}: {result.error}")
            if self._bar is not None:
                self._bar.set_postfix_str(f"failed {self._failed}", refresh=False)
        if self._bar is not None:
            self._bar.update(1)
        self._write_table(final=False)

    def _write_table(self, final: bool) -> None:
        assert self.table is not None
        try:
            if final:
                self.table.write()
            wrote = final or self.table.write_soon()
            if wrote and self.conformer_table is not None:
                self.conformer_table.write(self.table.order)
            self.summary.table_error = None
        except OSError as e:
            reason = f"cannot write {self.table.path}: {detail(e)}"
            if self.summary.table_error != reason:
                self._message(f"{reason}; tried again as results arrive")
            self.summary.table_error = reason

    def _finish(self) -> Summary:
        self._write_table(final=True)
        self._count()
        return self.summary

    def _count(self) -> None:
        assert self.table is not None
        counts: Dict[int, int] = {}
        for s in self.table.statuses(self.table.order):
            counts[s] = counts.get(s, 0) + 1
        self.summary.counts = counts
        self.summary.pending = self.summary.molecules - sum(counts.values())

    def _message(self, line: str, info: bool = False) -> None:
        if info:
            self._write(self.info, line)
            return
        self._messages += 1
        if self._messages > MAX_MESSAGES:
            if self._messages == MAX_MESSAGES + 1:
                line = f"more errors are in {self.out / TABLE} only"
            else:
                return
        self._write(self.say, line)

    def _write(self, where: Callable[[str], None], line: str) -> None:
        with self._bar.external_write_mode(file=sys.stderr) if self._bar else nullcontext():
            where(line)

