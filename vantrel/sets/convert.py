"""Many logs to one Hive-partitioned Parquet dataset, converted in worker processes.

Each log becomes one Parquet file per partition (zstd, row groups of about a million rows),
named after the log and a hash of its full path (see vantrel.sets.convert_worker). Files are
written under a temporary name (leading dot, so dataset readers skip it) and renamed once the
manifest `_vantrel_manifest.json` (leading underscore, skipped by readers too) records them;
a run removes the temporary files a stopped run left. The manifest records each converted
log's size, modification time, name and files, so a re-run converts only new or changed
logs. It is checked whole when loaded: convert only ever removes files it names, and only
names convert writes inside the dataset.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import time
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from multiprocessing import get_context
from multiprocessing.connection import Connection, wait
from multiprocessing.process import BaseProcess
from pathlib import Path
from typing import Any

from vantrel.columnar import StopWhen
from vantrel.filtertext import Where, resolve_where
from vantrel.schema import DEFAULT_COLUMNS, Columns, plan_columns
from vantrel.sets.convert_worker import (
    NAME_MAX_BYTES,
    TEMP_SUFFIX,
    Job,
    Options,
    Outcome,
    file_name,
    partition_part,
    serve,
    temporary_name,
)
from vantrel.sets.origin import log_names, shown_path
from vantrel.sets.paths import expand_paths

# The columns a dataset can be partitioned by: the origin columns and the event's UTC date.
PARTITION_KEYS = ("log", "computer", "date")
MANIFEST_NAME = "_vantrel_manifest.json"
LOCK_NAME = "_vantrel.lock"
MANIFEST_VERSION = 2
# Manifests this version reads: version 1 did not record the log's name (its file name).
READABLE_VERSIONS = (1, 2)
MANIFEST_KEYS = ("version", "options", "logs")
OPTION_KEYS = ("columns", "where", "partition_by")
# An entry may also be marked "pending" (see commit).
ENTRY_KEYS = ("size", "mtime_ns", "log", "rows", "files")
# What a partition value is made of once URI-encoded (see partition_part).
PARTITION_VALUE = re.compile(r"[A-Za-z0-9_.~%-]+")
# How long workers told to end may take before they are stopped, in seconds.
STOP_SECONDS = 10.0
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


# --- the dataset's directory ----------------------------------------------------------------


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


def files_inside(out_dir: Path, relatives: Iterable[str]) -> list[Path]:
    """The files of the dataset named relative to it, as a manifest lists them (checked on
    load to be names convert writes). ValueError for one whose directory leads out of the
    dataset (a link planted in it): such a file is never removed."""
    root = out_dir.resolve()
    targets = [out_dir / relative for relative in relatives]
    for target in targets:
        if not target.parent.resolve().is_relative_to(root):
            raise ValueError(f"{target} lies outside the dataset {out_dir}: not removed")
    return targets


def remove_files(targets: Iterable[Path]) -> None:
    for target in targets:
        target.unlink(missing_ok=True)


def write_whole(target: Path, text: str) -> None:
    """`text` into `target`, which appears whole or not at all, and stays after a crash or a
    power cut once this returns."""
    temporary = temporary_name(target)
    try:
        with temporary.open("w", encoding="utf-8") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    flush_directory(target.parent)


def flush_directory(directory: Path) -> None:
    """Puts the names in `directory` on the disk (where directories can be opened)."""
    with contextlib.suppress(OSError):
        descriptor = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def fingerprint(path: Path) -> dict[str, int]:
    """What tells that a log changed since it was converted: its size and modification time."""
    stat = path.stat()
    return {"size": stat.st_size, "mtime_ns": stat.st_mtime_ns}


# --- the manifest ---------------------------------------------------------------------------


@dataclass
class Manifest:
    """The dataset's record of its options and of each converted log (by full path): size,
    modification time, name in the dataset, rows and files. An entry marked pending has
    files that may be visible but belong to no finished conversion (see commit)."""

    path: Path
    options: dict[str, Any]
    logs: dict[str, dict[str, Any]]

    def save(self) -> None:
        data = {"version": MANIFEST_VERSION, "options": self.options, "logs": self.logs}
        # ASCII: a path that is not UTF-8 is kept as escapes that load back the same.
        write_whole(self.path, json.dumps(data, indent=1) + "\n")

    def is_current(self, path: Path, stamp: dict[str, int], log: str) -> bool:
        entry = self.logs.get(str(path))
        return (
            entry is not None
            and not entry.get("pending", False)
            and entry["log"] == log
            and all(entry[k] == v for k, v in stamp.items())
        )

    def forget(self, path: str) -> list[str]:
        """Drops a log's entry; returns its files, which the caller removes."""
        entry = self.logs.pop(path, None)
        return list(entry["files"]) if entry else []

    def pending(self) -> list[str]:
        return [path for path, entry in self.logs.items() if entry.get("pending", False)]


def load_manifest(path: Path) -> Manifest:
    """The manifest in the file `path`, checked whole; ValueError "... is damaged" for any
    that convert did not write as it is."""
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
        options, logs = checked_manifest(data)
    except (ValueError, RecursionError) as err:
        raise ValueError(f"{path} is damaged: {err}") from err
    return Manifest(path, options, logs)


def checked_manifest(data: Any) -> tuple[dict[str, Any], dict[str, dict[str, Any]]]:
    """The options and entries of a manifest's JSON; ValueError says what is wrong."""
    expect(isinstance(data, dict) and set(data) == set(MANIFEST_KEYS), "not a manifest")
    version = data["version"]
    expect(
        is_count(version) and version in READABLE_VERSIONS,
        f"version {version!r} is not one this vantrel reads",
    )
    options = checked_options(data["options"])
    logs = data["logs"]
    expect(isinstance(logs, dict), "logs is not an object")
    keys = tuple(options["partition_by"])
    return options, {path: checked_entry(path, e, keys, version) for path, e in logs.items()}


def checked_options(options: Any) -> dict[str, Any]:
    expect(isinstance(options, dict) and set(options) == set(OPTION_KEYS), "bad options")
    columns, keys, where = options["columns"], options["partition_by"], options["where"]
    expect(is_texts(columns), "bad columns")
    expect(
        is_texts(keys) and len(set(keys)) == len(keys) and set(keys) <= set(PARTITION_KEYS),
        "bad partition_by",
    )
    expect(where is None or isinstance(where, str | list | dict), "bad where")
    return dict(options)


def checked_entry(path: str, entry: Any, keys: tuple[str, ...], version: int) -> dict[str, Any]:
    """A log's entry, with the name of its log (which version 1 did not record: it was the
    file name). Its files must be the names convert writes for this log."""
    expect(os.path.isabs(path), f"{path!r} is not a full path")
    required = ENTRY_KEYS if version > 1 else tuple(k for k in ENTRY_KEYS if k != "log")
    expect(
        isinstance(entry, dict) and set(required) <= set(entry) <= {*required, "pending"},
        f"the entry of {path} is not a log's entry",
    )
    expect(
        all(is_count(entry[k]) for k in ("size", "rows")) and is_integer(entry["mtime_ns"]),
        f"bad numbers in the entry of {path}",
    )
    expect(isinstance(entry.get("pending", False), bool), f"bad pending in the entry of {path}")
    log = entry.get("log", shown_path(Path(path).name))
    expect(isinstance(log, str) and log != "", f"bad log name in the entry of {path}")
    files = entry["files"]
    expect(is_texts(files), f"bad files in the entry of {path}")
    for file in files:
        expect(is_file_of(file, path, log, keys), f"{file!r} is not a file convert writes")
    return {**entry, "log": log}


def is_file_of(relative: str, path: str, log: str, keys: tuple[str, ...]) -> bool:
    """Whether `relative` is a name convert gives a file of the log `path` (named `log`) in a
    dataset partitioned by `keys`: a directory per key, then the log's file name."""
    parts = relative.split("/")
    if len(parts) != len(keys) + 1 or parts[-1] != file_name(path):
        return False
    for key, part in zip(keys, parts, strict=False):
        name, _, value = part.partition("=")
        if name != key or not PARTITION_VALUE.fullmatch(value) or len(part) > NAME_MAX_BYTES:
            return False
        if key == "log" and part != partition_part(key, log):
            return False
    return True


def expect(condition: bool, reason: str) -> None:
    if not condition:
        raise ValueError(reason)


def is_integer(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def is_count(value: Any) -> bool:
    return is_integer(value) and value >= 0


def is_texts(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def open_dataset(out_dir: Path, options: Options) -> Manifest:
    """The manifest of the dataset in `out_dir`, created for a new or empty directory; the
    files of entries a stopped run left pending are removed. ValueError for a directory
    that holds something else, a damaged manifest, or a dataset converted with other
    options (its files would not mix): the directory is then left as it is."""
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
    manifest = load_manifest(path)
    if manifest.options != wanted and manifest.logs:
        raise ValueError(options_conflict(out_dir, manifest.options, wanted))
    unfinished = manifest.pending()
    if manifest.options != wanted or unfinished:
        manifest.options = wanted
        stale = files_inside(out_dir, [f for log in unfinished for f in manifest.forget(log)])
        manifest.save()
        remove_files(stale)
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


# --- a converted log joins the dataset ------------------------------------------------------


def commit(manifest: Manifest, outcome: Outcome, entry: dict[str, Any]) -> None:
    """Makes the files of a converted log visible together with its manifest entry: the
    entry is saved as pending, the files renamed from their temporary names, then the entry
    saved as complete. On a failure no file of the log stays and the entry is dropped; a
    pending entry left on disk (its last save failed, or the run was killed) has its files
    removed by the next run."""
    out = manifest.path.parent
    manifest.logs[outcome.path] = {**entry, "pending": True}
    renamed: list[str] = []
    try:
        manifest.save()
        for temporary, final in zip(outcome.temporaries, outcome.files, strict=True):
            os.replace(out / temporary, out / final)
            renamed.append(final)
        manifest.logs[outcome.path] = entry
        manifest.save()
    except BaseException:
        manifest.logs.pop(outcome.path, None)
        remove_files(out / name for name in [*renamed, *outcome.temporaries])
        raise


def committed(manifest: Manifest, outcome: Outcome, entry: dict[str, Any]) -> Outcome:
    """The outcome of a converted log once committed, or its failure to be."""
    try:
        commit(manifest, outcome, entry)
    except OSError as err:
        return Outcome(outcome.path, error=f"not recorded in {MANIFEST_NAME}: {err}")
    return replace(outcome, temporaries=())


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


@dataclass
class Worker:
    """A worker process of this run, our end of its job pipe, and the job it converts."""

    process: BaseProcess
    connection: Connection
    job: Job | None = None


def run_jobs(run: Run, out_dir: Path) -> None:
    """Converts every queued log in worker processes of this run ("spawn": a worker never
    inherits the core's threads), which end when this process does (the worker holds the
    lifeline's reading end, this process the only writing end). A worker that dies fails
    its log and is replaced for the logs not yet started."""
    context = get_context("spawn")
    lifeline, keep_alive = context.Pipe(duplex=False)

    def start() -> Worker:
        ours, theirs = context.Pipe()
        process = context.Process(
            target=serve,
            args=(theirs, lifeline, run.shared, os.getpid()),
            name="vantrel-convert",
            daemon=True,
        )
        process.start()
        theirs.close()
        return Worker(process, ours)

    workers: list[Worker] = []
    try:
        for _ in range(run.workers):
            workers.append(start())
        drive(workers, run, start)
        stop_workers(workers)
    except BaseException:
        terminate(workers)
        raise
    finally:
        keep_alive.close()
        lifeline.close()
        remove_temporaries(out_dir)


def drive(workers: list[Worker], run: Run, start: Callable[[], Worker]) -> None:
    """Keeps every worker busy with one log until no log waits and every worker is done;
    a dead worker in `workers` is replaced by `start()` while logs wait."""
    while True:
        if run.out_of_time():
            while run.queue:
                run.fail(run.queue.popleft(), run.out_of_time_message())
        for number, worker in enumerate(workers):
            if worker.job is None and run.queue:
                if not worker.process.is_alive():  # killed between two logs
                    end_worker(worker)
                    worker = workers[number] = start()
                give(worker, run.queue.popleft(), run)
        busy = [w for w in workers if w.job is not None]
        if not busy:
            return
        ready = set(
            wait(
                [*(w.connection for w in busy), *(w.process.sentinel for w in busy)],
                timeout=POLL_SECONDS,
            )
        )
        run.progress()
        for number, worker in enumerate(workers):
            if worker.job is not None and ready & {worker.connection, worker.process.sentinel}:
                if not collect(worker, run) and run.queue:
                    end_worker(worker)
                    workers[number] = start()


def give(worker: Worker, job: Job, run: Run) -> None:
    """Hands `job` to `worker`, with the time left; a worker that died since its last log
    fails it."""
    try:
        worker.connection.send(replace(job, timeout=run.stop.remaining()))
    except OSError:
        run.fail(job, WORKER_STOPPED)
        return
    worker.job = job


def collect(worker: Worker, run: Run) -> bool:
    """Hands on the outcome of the job `worker` finished; False when the worker died
    instead, which fails its log."""
    job = worker.job
    assert job is not None
    worker.job = None
    try:
        if worker.connection.poll():
            run.finish(job, worker.connection.recv())
            return True
    except (EOFError, OSError):
        pass
    run.fail(job, WORKER_STOPPED)
    return False


def stop_workers(workers: list[Worker]) -> None:
    """Tells the workers that no log is left and waits for them to end."""
    for worker in workers:
        with contextlib.suppress(OSError):
            worker.connection.send(None)
    for worker in workers:
        worker.process.join(STOP_SECONDS)
    terminate(workers)


def terminate(workers: list[Worker]) -> None:
    """Stops the workers at once (Ctrl-C, or a failure of the parent): their temporary files
    stay behind for the caller to remove."""
    for worker in workers:
        if worker.process.is_alive():
            worker.process.terminate()
    for worker in workers:
        end_worker(worker)


def end_worker(worker: Worker) -> None:
    """Waits for a stopped or dead worker and frees what it held."""
    worker.process.join()
    worker.connection.close()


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
    vantrel.sets.paths.expand_paths takes them) into the Parquet dataset in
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


def dataset_names(manifest: Manifest, logs: list[Path]) -> dict[str, str]:
    """The `log` name of each log given and recorded, told apart from every other log of the
    dataset (see vantrel.sets.origin.log_names)."""
    paths = list(dict.fromkeys([*manifest.logs, *map(str, logs)]))
    return dict(zip(paths, log_names(paths), strict=True))


def pending_logs(
    logs: list[Path], manifest: Manifest, summary: Summary, watcher: Watcher
) -> list[LogToConvert]:
    """The logs to convert, with what their entries will record; the files of a log that
    changed since its conversion (or whose name in the dataset did) are removed first, so
    its old rows never mix with the new ones."""
    names = dataset_names(manifest, logs)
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
        log = names[str(path)]
        if manifest.is_current(path, stamp, log):
            summary.skipped.append(str(path))
            continue
        stale += manifest.forget(str(path))
        todo.append(LogToConvert(path, log, stamp))
    if stale:
        targets = files_inside(manifest.path.parent, stale)
        manifest.save()
        remove_files(targets)
    return todo


@dataclass(frozen=True)
class LogToConvert:
    """A log to convert: its path, its name in the dataset and its fingerprint."""

    path: Path
    log: str
    stamp: dict[str, int]

    def recorded(self, outcome: Outcome) -> dict[str, Any]:
        """The manifest entry of the log converted as `outcome` says."""
        return {**self.stamp, "log": self.log, "rows": outcome.rows, "files": list(outcome.files)}


def convert_logs(
    todo: list[LogToConvert],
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
    entries = {str(entry.path): entry for entry in todo}
    queue = deque(
        Job(n, str(e.path), e.log, e.stamp["size"], str(out), options, threads, None, recover)
        for n, e in enumerate(todo)
    )

    def on_outcome(outcome: Outcome) -> None:
        if outcome.error is None:
            outcome = committed(manifest, outcome, entries[outcome.path].recorded(outcome))
        if outcome.error is None:
            summary.converted.append(outcome)
        else:
            summary.failed.append(outcome)
        watcher.finished(outcome)

    shared = get_context("spawn").Array("q", len(queue), lock=False)
    run = Run(queue, workers, shared, stop, watcher, on_outcome)
    watcher.started(len(queue), sum(job.size for job in queue))
    run_jobs(run, out)
    run.progress()
