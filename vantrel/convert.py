"""Many logs to one Hive-partitioned Parquet dataset, converted in worker processes.

Each log becomes one Parquet file per partition (zstd, row groups of about a million rows),
named after the log and a hash of its full path (see vantrel.convert_worker). Files are
written under a temporary name (leading dot, so dataset readers skip it) and renamed once the
whole log is written; a run removes the temporary files a stopped run left. The
manifest `_vantrel_manifest.json` (leading underscore, skipped by readers too) records each
converted log's size and modification time, so a re-run converts only new or changed logs.
"""

from __future__ import annotations

import contextlib
import json
import os
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field, replace
from multiprocessing import get_context
from pathlib import Path
from typing import Any

from vantrel.api import DEFAULT_COLUMNS, Columns, Where, plan_columns, resolve_where
from vantrel.columnar import StopWhen
from vantrel.convert_worker import (
    TEMP_SUFFIX,
    Job,
    Options,
    Outcome,
    convert_log,
    start_worker,
    temporary_name,
)
from vantrel.logset import expand_paths

# The columns a dataset can be partitioned by: the origin columns and the event's UTC date.
PARTITION_KEYS = ("log", "computer", "date")
MANIFEST_NAME = "_vantrel_manifest.json"
LOCK_NAME = "_vantrel.lock"
MANIFEST_VERSION = 1
# How often the parent looks at the workers' progress, in seconds.
POLL_SECONDS = 0.1
WORKER_STOPPED = "the worker process converting it stopped (killed or crashed); run again"


@dataclass
class Summary:
    """The logs of a run: converted, skipped (already converted) and failed."""

    converted: list[Outcome] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    failed: list[Outcome] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def rows(self) -> int:
        return sum(o.rows for o in self.converted)


class Watcher:
    """What a run reports as it goes; the default reports nothing."""

    def started(self, logs: int, total_bytes: int) -> None:
        """`logs` logs to convert, of `total_bytes` bytes together."""

    def progress(self, done_bytes: int) -> None:
        """How many bytes' worth of logs are converted so far."""

    def finished(self, outcome: Outcome) -> None:
        """One log converted or failed."""


# --- options and inputs -------------------------------------------------------------------


def split_partitioning(partition_by: Sequence[str] | str | None) -> tuple[str, ...]:
    """The partition columns from a list or a comma-separated text; ValueError for others."""
    if partition_by is None:
        return ()
    if isinstance(partition_by, str):
        partition_by = partition_by.split(",")
    keys = tuple(dict.fromkeys(k.strip().lower() for k in partition_by if k.strip()))
    unknown = [k for k in keys if k not in PARTITION_KEYS]
    if unknown:
        raise ValueError(
            f"cannot partition by {', '.join(unknown)}; choose from {', '.join(PARTITION_KEYS)}"
        )
    return keys


def make_options(
    columns: Columns, where: Where, partition_by: Sequence[str] | str | None
) -> Options:
    """Options checked before any worker starts: columns against the schema, the filter
    compiled (FilterError), the partition columns known."""
    plan = plan_columns(list(DEFAULT_COLUMNS) if columns is None else columns)
    resolve_where(where)
    return Options(tuple(plan.names), where, split_partitioning(partition_by))


def cpu_count() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


# --- the dataset's directory and manifest -------------------------------------------------


def is_temporary(path: Path) -> bool:
    return path.name.startswith(".") and path.name.endswith(TEMP_SUFFIX)


def remove_temporaries(out_dir: Path) -> int:
    """Removes the temporary files a stopped run left, then the partition directories left
    empty; returns how many files were removed."""
    removed = 0
    for path in out_dir.rglob(f".*{TEMP_SUFFIX}"):
        if path.is_file() and is_temporary(path):
            path.unlink(missing_ok=True)
            removed += 1
    for directory in sorted(out_dir.rglob("*=*"), key=lambda p: len(p.parts), reverse=True):
        if directory.is_dir() and not any(directory.iterdir()):
            directory.rmdir()
    return removed


def write_whole(target: Path, text: str) -> None:
    """`text` into `target`, which appears whole or not at all."""
    temporary = temporary_name(target)
    try:
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def fingerprint(path: Path) -> dict[str, int]:
    """What tells that a log changed since it was converted: its size and modification time."""
    stat = path.stat()
    return {"size": stat.st_size, "mtime_ns": stat.st_mtime_ns}


@dataclass
class Manifest:
    """The dataset's record of its options and of each converted log (by full path): size,
    modification time, rows and files."""

    path: Path
    options: dict[str, Any]
    logs: dict[str, dict[str, Any]]

    def save(self) -> None:
        data = {"version": MANIFEST_VERSION, "options": self.options, "logs": self.logs}
        write_whole(self.path, json.dumps(data, indent=1, ensure_ascii=False) + "\n")

    def is_current(self, path: Path, stamp: dict[str, int]) -> bool:
        entry = self.logs.get(str(path))
        return entry is not None and all(entry.get(k) == v for k, v in stamp.items())

    def forget(self, path: Path) -> list[str]:
        """Drops a log's entry; returns its files, which the caller removes."""
        entry = self.logs.pop(str(path), None)
        return list(entry["files"]) if entry else []

    def record(self, outcome: Outcome, stamp: dict[str, int]) -> None:
        self.logs[outcome.path] = {**stamp, "rows": outcome.rows, "files": list(outcome.files)}


def open_dataset(out_dir: Path, options: Options) -> Manifest:
    """The manifest of the dataset in `out_dir`, created for a new or empty directory.
    ValueError for a directory that holds something else, or a dataset converted with other
    options (its files would not mix)."""
    path = out_dir / MANIFEST_NAME
    wanted = options.as_json()
    if not path.exists():
        others = [p.name for p in out_dir.iterdir() if p.name != LOCK_NAME]
        if others:
            raise ValueError(
                f"{out_dir} is not empty and holds no converted logs ({MANIFEST_NAME})"
            )
        manifest = Manifest(path, wanted, {})
        manifest.save()
        return manifest
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
        manifest = Manifest(path, dict(data["options"]), dict(data["logs"]))
    except (ValueError, KeyError, TypeError) as err:
        raise ValueError(f"{path} is damaged: {err}") from err
    if manifest.options != wanted:
        if manifest.logs:
            raise ValueError(options_conflict(out_dir, manifest.options, wanted))
        manifest.options = wanted
        manifest.save()
    return manifest


def options_conflict(out_dir: Path, stored: dict[str, Any], wanted: dict[str, Any]) -> str:
    differ = [
        f"{k} {stored.get(k)!r}, not {wanted[k]!r}" for k in wanted if stored.get(k) != wanted[k]
    ]
    return (
        f"{out_dir} holds logs converted with other options ({'; '.join(differ)}); "
        "convert into another directory"
    )


@contextlib.contextmanager
def locked(out_dir: Path) -> Iterator[None]:
    """Holds the dataset's lock: two conversions into one directory would remove each other's
    temporary files."""
    try:
        import fcntl
    except ImportError:  # no advisory locks here: one conversion at a time is up to the user
        yield
        return
    with (out_dir / LOCK_NAME).open("a") as handle:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ValueError(f"another conversion is writing into {out_dir}") from None
        yield


# --- running the workers (in the parent) ----------------------------------------------------


@dataclass
class Run:
    """A conversion under way: the logs waiting, the shared progress, where results go."""

    queue: deque[Job]
    workers: int
    shared: Any
    stop: StopWhen
    watcher: Watcher
    on_outcome: Callable[[Outcome], None]

    def progress(self) -> None:
        self.watcher.progress(sum(self.shared))

    def finish(self, job: Job, outcome: Outcome) -> None:
        self.shared[job.number] = job.size  # a failed log counts as done on the bar too
        self.on_outcome(outcome)

    def fail(self, job: Job, message: str) -> None:
        self.finish(job, Outcome(job.path, error=message))

    def out_of_time_message(self) -> str:
        return f"not converted: the time limit of {self.stop.timeout:g} s was reached"

    def out_of_time(self) -> bool:
        remaining = self.stop.remaining()
        return remaining is not None and remaining <= 0


def run_jobs(run: Run, out_dir: Path) -> None:
    """Converts every queued log in worker processes ("spawn": a worker never inherits the
    core's threads). A pool whose worker died is replaced for the logs not yet started."""
    context = get_context("spawn")
    while run.queue:
        executor = ProcessPoolExecutor(
            run.workers, mp_context=context, initializer=start_worker, initargs=(run.shared,)
        )
        try:
            run_pool(executor, run)
        except BaseException:
            terminate(executor)
            raise
        else:
            executor.shutdown(wait=True)
        finally:
            remove_temporaries(out_dir)


def run_pool(executor: ProcessPoolExecutor, run: Run) -> None:
    """Keeps every worker busy with one log until the queue is empty or the pool breaks."""
    running: dict[Future[Outcome], Job] = {}
    while run.queue or running:
        while run.queue and len(running) < run.workers and not run.out_of_time():
            job = run.queue.popleft()
            timed = replace(job, timeout=run.stop.remaining())
            running[executor.submit(convert_log, timed)] = job
        if run.out_of_time():
            while run.queue:
                run.fail(run.queue.popleft(), run.out_of_time_message())
        done, _ = wait(running, timeout=POLL_SECONDS, return_when=FIRST_COMPLETED)
        run.progress()
        # Logs that finished come before the failures of a broken pool.
        for future in sorted(done, key=lambda f: f.exception() is not None):
            job = running.pop(future)
            try:
                outcome = future.result()
            except BrokenProcessPool:
                for lost in [job, *running.values()]:
                    run.fail(lost, WORKER_STOPPED)
                return
            except Exception as err:  # a failure of the worker itself, not of the log
                outcome = Outcome(job.path, error=f"{type(err).__name__}: {err}")
            run.finish(job, outcome)


def terminate(executor: ProcessPoolExecutor) -> None:
    """Stops the pool's workers at once (Ctrl-C, or a failure of the parent): their temporary
    files stay behind for the caller to remove."""
    processes = list((executor._processes or {}).values())
    for process in processes:
        if process.is_alive():
            process.terminate()
    executor.shutdown(wait=True, cancel_futures=True)
    for process in processes:
        process.join()


# --- the conversion -------------------------------------------------------------------------


def convert(
    paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    columns: Columns = None,
    where: Where = None,
    partition_by: Sequence[str] | str | None = None,
    jobs: int | None = None,
    timeout: float | None = None,
    watcher: Watcher | None = None,
    recover: bool = False,
) -> Summary:
    """Converts the logs `paths` (files, glob patterns or directories, as
    vantrel.logset.expand_paths takes them) into the Parquet dataset in
    `out_dir`, `jobs` logs at a time (default: one per core). Logs already converted with the
    same size and modification time are skipped; a log that cannot be read is reported in
    the summary and leaves no file. Stops on Ctrl-C, and gives up on the logs not converted
    `timeout` seconds after the call. `recover` reads captures that ended abruptly as far as
    they go (see vantrel.Log)."""
    started = time.monotonic()
    stop = StopWhen.starting_now(timeout)
    options = make_options(columns, where, partition_by)
    if jobs is not None and jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    logs = [path.resolve() for path in expand_paths(paths)]
    out = Path(out_dir)
    if out.exists() and not out.is_dir():
        raise ValueError(f"{out} is not a directory")
    out.mkdir(parents=True, exist_ok=True)
    summary = Summary()
    watcher = watcher or Watcher()
    with locked(out):
        manifest = open_dataset(out, options)
        remove_temporaries(out)
        todo = pending_logs(logs, manifest, summary, watcher)
        convert_logs(todo, out, manifest, options, jobs, stop, summary, watcher, recover)
    summary.seconds = time.monotonic() - started
    return summary


def pending_logs(
    logs: list[Path], manifest: Manifest, summary: Summary, watcher: Watcher
) -> list[tuple[Path, dict[str, int]]]:
    """The logs to convert, with their fingerprints; the files of a log that changed since
    its conversion are removed first, so its old rows never mix with the new ones."""
    todo = []
    stale: list[str] = []
    for path in logs:
        try:
            stamp = fingerprint(path)
        except OSError as err:
            outcome = Outcome(str(path), error=str(err))
            summary.failed.append(outcome)
            watcher.finished(outcome)
            continue
        if manifest.is_current(path, stamp):
            summary.skipped.append(str(path))
            continue
        stale += manifest.forget(path)
        todo.append((path, stamp))
    if stale:
        manifest.save()
        for relative in stale:
            (manifest.path.parent / relative).unlink(missing_ok=True)
    return todo


def convert_logs(
    todo: list[tuple[Path, dict[str, int]]],
    out: Path,
    manifest: Manifest,
    options: Options,
    jobs: int | None,
    stop: StopWhen,
    summary: Summary,
    watcher: Watcher,
    recover: bool = False,
) -> None:
    if not todo:
        return
    cores = cpu_count()
    workers = max(1, min(jobs or cores, len(todo)))
    threads = max(1, cores // workers)
    stamps = {str(path): stamp for path, stamp in todo}
    queue = deque(
        Job(n, str(path), stamp["size"], str(out), options, threads, None, recover)
        for n, (path, stamp) in enumerate(todo)
    )

    def on_outcome(outcome: Outcome) -> None:
        if outcome.error is None:
            manifest.record(outcome, stamps[outcome.path])
            manifest.save()
            summary.converted.append(outcome)
        else:
            summary.failed.append(outcome)
        watcher.finished(outcome)

    shared = get_context("spawn").Array("q", len(queue), lock=False)
    run = Run(queue, workers, shared, stop, watcher, on_outcome)
    watcher.started(len(queue), sum(job.size for job in queue))
    run_jobs(run, out)
    run.progress()
