"""What a worker process of `vantrel convert` does: one log to its Parquet files.

A log's rows go to one file per partition, gathered into row groups of ROW_GROUP_ROWS rows
and written on a thread of their own while the core fills the next batches. Every file is
written under a temporary name and flushed to disk; the parent renames the files once the
manifest records them (vantrel.sets.convert), so that a log's rows appear together with its
entry. A worker dies with its parent: it would otherwise convert on for nobody.
"""

from __future__ import annotations

import contextlib
import ctypes
import hashlib
import os
import re
import secrets
import signal
import sys
import threading
import time
import warnings
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import quote

from vantrel import arrow
from vantrel.api import Log
from vantrel.errors import Cancelled, LogError, TimeoutError
from vantrel.recovery import RecoveredLogWarning
from vantrel.sets.origin import Origin, origin_of, with_origin

if TYPE_CHECKING:
    import pyarrow

ROW_GROUP_ROWS = 1 << 20
TEMP_SUFFIX = ".partial"
# The directory name Hive, Spark and pyarrow give a missing partition value.
NULL_PARTITION = "__HIVE_DEFAULT_PARTITION__"
# Test hook: a worker sleeps this many seconds once its first file has rows in it, so that a
# test can stop it mid-file.
PAUSE_ENV = "VANTREL_CONVERT_TEST_PAUSE"
SAFE_NAME = re.compile(r"[^A-Za-z0-9._-]")
# The longest name of a file or directory, in bytes, on the file systems we write to.
NAME_MAX_BYTES = 255
# What temporary_name adds to a name: a dot before it, then a dot, 8 hex digits and the suffix.
TEMPORARY_EXTRA_BYTES = 2 + 8 + len(TEMP_SUFFIX)
# Bytes of the hash that ends a shortened partition value.
SHORTENED_HASH_BYTES = 4
# prctl(2): the signal a process gets when the thread that started it ends.
PR_SET_PDEATHSIG = 1
# The exit status of a worker whose parent is gone.
PARENT_GONE = 3


@dataclass(frozen=True)
class Options:
    """What makes a dataset: logs converted with other options do not go into the same one."""

    columns: tuple[str, ...]
    where: Any  # the filter text or tree, as given (JSON-able)
    partition_by: tuple[str, ...]

    def as_json(self) -> dict[str, Any]:
        return {
            "columns": list(self.columns),
            "where": self.where,
            "partition_by": list(self.partition_by),
        }


@dataclass(frozen=True)
class Job:
    """One log for a worker to convert, named `log` in the dataset (see
    vantrel.sets.origin.log_names)."""

    number: int  # its slot in the shared progress array
    path: str
    log: str
    size: int
    out_dir: str
    options: Options
    threads: int
    timeout: float | None
    recover: bool = False  # read a capture that ended abruptly as far as it goes


@dataclass(frozen=True)
class Outcome:
    """What became of one log: its rows and files (relative to the dataset), or an error.
    A worker's outcome has its files still under the `temporaries` names, in the same order;
    the parent renames them."""

    path: str
    rows: int = 0
    files: tuple[str, ...] = ()
    error: str | None = None
    temporaries: tuple[str, ...] = ()
    warning: str | None = None  # what was lost of a capture that ended abruptly (recover)


# --- names ----------------------------------------------------------------------------------


def file_name(path: str) -> str:
    """The Parquet file name of a log: its name made safe (ASCII), then a hash of its full
    path, so that logs of the same name from different folders do not clash. Never starts
    with a dot or an underscore, which dataset readers skip; short enough that its temporary
    name fits too (a long name loses the end of its stem)."""
    digest = hashlib.blake2b(os.fsencode(path), digest_size=5).hexdigest()
    ending = f"-{digest}.parquet"
    room = NAME_MAX_BYTES - TEMPORARY_EXTRA_BYTES - len(ending)
    stem = SAFE_NAME.sub("_", Path(path).stem).lstrip("._")[:room] or "log"
    return stem + ending


def partition_part(key: str, value: str | None) -> str:
    """One directory of a partition, "computer=HOST": the value URI-encoded as Hive and
    pyarrow decode it (so never holding a "/"), a missing or empty value as Hive's default
    partition. A value too long for a directory name keeps the start that fits, then "~"
    and a hash of the whole value, which still tells it apart from every other."""
    if not value:
        return f"{key}={NULL_PARTITION}"
    shown = quote(value, safe="")
    if len(key) + 1 + len(shown) <= NAME_MAX_BYTES:
        return f"{key}={shown}"
    digest = hashlib.blake2b(value.encode(), digest_size=SHORTENED_HASH_BYTES).hexdigest()
    room = NAME_MAX_BYTES - len(key) - 2 - len(digest)
    kept = ""
    for character in value:
        encoded = quote(character, safe="")
        if len(kept) + len(encoded) > room:
            break
        kept += encoded
    return f"{key}={kept}~{digest}"


def partition_dir(keys: tuple[str, ...], values: tuple[str | None, ...]) -> str:
    """The Hive directory of a partition, "computer=HOST/date=2024-03-05" (see
    partition_part)."""
    return "/".join(partition_part(k, v) for k, v in zip(keys, values, strict=True))


def temporary_name(target: Path) -> Path:
    """A hidden name beside `target` for its content while it is written."""
    return target.with_name(f".{target.name}.{secrets.token_hex(4)}{TEMP_SUFFIX}")


# --- the files of one log -------------------------------------------------------------------


class PartitionFiles:
    """The Parquet files of one log, one per partition, each under a temporary name until
    `finish` renames them all. One write runs at a time, on a thread of its own: a worker
    holds at most two row groups of rows besides the core's batches."""

    def __init__(self, out_dir: Path, name: str, keys: tuple[str, ...]) -> None:
        self.out_dir = out_dir
        self.name = name
        self.keys = keys
        self.files: dict[tuple[str | None, ...], OpenFile] = {}
        self.writing = ThreadPoolExecutor(1, thread_name_prefix="vantrel-parquet")
        self.last: Future[None] | None = None

    def add(self, values: tuple[str | None, ...], batch: pyarrow.RecordBatch) -> None:
        file = self.files.get(values)
        if file is None:
            relative = Path(partition_dir(self.keys, values), self.name)
            file = OpenFile.create(self.out_dir, relative, batch.schema)
            self.files[values] = file
        ready = file.gather(batch)
        if ready is not None:
            self.write(file, ready)

    def write(self, file: OpenFile, table: pyarrow.Table) -> None:
        self.wait()
        self.last = self.writing.submit(file.write, table)

    def wait(self) -> None:
        """Waits for the write under way; its failure is raised here."""
        if self.last is not None:
            last, self.last = self.last, None
            last.result()

    def finish(self) -> list[tuple[str, str]]:
        """Writes the rows gathered, closes every file and flushes it to disk; returns each
        file's temporary and final name, relative to the dataset's directory."""
        for file in self.files.values():
            rest = file.rest()
            if rest.num_rows:
                self.write(file, rest)
        self.wait()
        self.writing.shutdown()
        for file in self.files.values():
            file.writer.close()
            flush_to_disk(file.temporary)
        return [
            (file.temporary.relative_to(self.out_dir).as_posix(), file.relative.as_posix())
            for file in self.files.values()
        ]

    def abort(self) -> None:
        """Removes every file, once the write under way has ended."""
        with contextlib.suppress(Exception):
            self.wait()
        self.writing.shutdown()
        for file in self.files.values():
            file.discard()


@dataclass
class OpenFile:
    """One Parquet file being written, and the rows gathered for its next row groups."""

    relative: Path
    temporary: Path
    schema: pyarrow.Schema
    writer: Any
    pending: list[pyarrow.RecordBatch] = field(default_factory=list)
    pending_rows: int = 0

    @classmethod
    def create(cls, out_dir: Path, relative: Path, schema: pyarrow.Schema) -> OpenFile:
        parquet = arrow.require("pyarrow.parquet", "arrow")
        target = out_dir / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = temporary_name(target)
        writer = parquet.ParquetWriter(temporary, schema, compression="zstd")
        return cls(relative, temporary, schema, writer)

    def gather(self, batch: pyarrow.RecordBatch) -> pyarrow.Table | None:
        """Adds `batch`; returns the rows of whole row groups once there are any."""
        self.pending.append(batch)
        self.pending_rows += batch.num_rows
        if self.pending_rows < ROW_GROUP_ROWS:
            return None
        table = self.rest()
        cut = table.num_rows - table.num_rows % ROW_GROUP_ROWS
        kept = table.slice(cut)
        self.pending, self.pending_rows = kept.to_batches(), kept.num_rows
        return table.slice(0, cut)

    def rest(self) -> pyarrow.Table:
        """Every row gathered and not yet handed out, which are then forgotten."""
        table = arrow.pyarrow().Table.from_batches(self.pending, self.schema)
        self.pending, self.pending_rows = [], 0
        return table

    def write(self, table: pyarrow.Table) -> None:
        self.writer.write_table(table, row_group_size=ROW_GROUP_ROWS)

    def discard(self) -> None:
        with contextlib.suppress(Exception):
            self.writer.close()
        self.temporary.unlink(missing_ok=True)


def flush_to_disk(path: Path) -> None:
    """Waits until the content of the file `path` is on the disk (opened for writing, as
    Windows needs to flush a file)."""
    descriptor = os.open(path, os.O_RDWR)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


# --- rows to partitions ---------------------------------------------------------------------


def split_by_date(batch: pyarrow.RecordBatch) -> list[tuple[str | None, pyarrow.RecordBatch]]:
    """The rows of `batch` grouped by the UTC date of their timestamp (None: no timestamp)."""
    pa = arrow.pyarrow()
    pc = arrow.require("pyarrow.compute", "arrow")
    days = batch.column("timestamp").cast(pa.date32())
    distinct = pc.unique(days).to_pylist()
    if len(distinct) == 1:
        day = distinct[0]
        return [(None if day is None else day.isoformat(), batch)]
    parts = []
    for day in distinct:
        mask = pc.is_null(days) if day is None else pc.equal(days, pa.scalar(day, pa.date32()))
        parts.append((None if day is None else day.isoformat(), batch.filter(mask)))
    return parts


def partitioned(
    batch: pyarrow.RecordBatch, keys: tuple[str, ...], origin: Origin
) -> list[tuple[tuple[str | None, ...], pyarrow.RecordBatch]]:
    """`batch` split into its partitions: each part with its partition values."""
    fixed = {"log": origin.log, "computer": origin.computer}
    parts = split_by_date(batch) if "date" in keys else [(None, batch)]
    return [(tuple(day if k == "date" else fixed[k] for k in keys), part) for day, part in parts]


def stored_batch(batch: pyarrow.RecordBatch, options: Options) -> pyarrow.RecordBatch:
    """The columns a file keeps: partition columns live in the directory names only, and a
    timestamp read only to find the date is dropped."""
    drop = set(options.partition_by)
    if "timestamp" not in options.columns:
        drop.add("timestamp")
    keep = [name for name in batch.schema.names if name not in drop]
    return batch.select(keep)


def core_columns(options: Options) -> list[str]:
    """The columns to read: those asked for, and the timestamp when it makes the date."""
    columns = list(options.columns)
    if "date" in options.partition_by and "timestamp" not in columns:
        columns.append("timestamp")
    return columns


# --- the worker -----------------------------------------------------------------------------


def serve(jobs: Connection, lifeline: Connection, shared: Any, parent: int) -> None:
    """A worker process: converts the jobs that come on `jobs` one after the other and sends
    back each Outcome, until it gets None or the parent closes its end. Ctrl-C is left to the
    parent, which stops its workers; `shared` is the progress array; the worker ends when
    the process `parent` does."""
    die_with_parent(lifeline, parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        try:
            job = jobs.recv()
        except EOFError:
            return
        if job is None:
            return
        jobs.send(run_job(job, shared))


def die_with_parent(lifeline: Connection, parent: int) -> None:
    """Ends this process as soon as its parent ends: on Linux the kernel kills it
    (PR_SET_PDEATHSIG); everywhere, a thread waits for the end of `lifeline`, a pipe whose
    other end only the parent holds and never writes to."""
    if sys.platform.startswith("linux"):
        with contextlib.suppress(OSError, AttributeError):
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signal.SIGKILL))
    watcher = threading.Thread(
        target=wait_for_parent, args=(lifeline,), name="vantrel-lifeline", daemon=True
    )
    watcher.start()
    if os.getppid() != parent:  # it ended before this process asked to die with it
        os._exit(PARENT_GONE)


def wait_for_parent(lifeline: Connection) -> None:
    """Returns only when the parent's end of `lifeline` is closed, then ends the process at
    once (its temporary files stay for the next run to remove)."""
    with contextlib.suppress(EOFError, OSError):
        while True:
            lifeline.recv_bytes()
    os._exit(PARENT_GONE)


def run_job(job: Job, shared: Any) -> Outcome:
    """The outcome of one job; a failure of the worker itself, not of the log, is one too."""
    try:
        return convert_log(job, shared)
    except Exception as err:
        return Outcome(job.path, error=f"{type(err).__name__}: {err}")


class Progress:
    """A worker's progress on its log, in bytes of the log, in the shared array (if any)."""

    def __init__(self, job: Job, event_count: int, shared: Any) -> None:
        self.job = job
        self.event_count = max(event_count, 1)
        self.shared = shared

    def reached(self, last_index: int) -> None:
        if self.shared is not None:
            self.shared[self.job.number] = self.job.size * (last_index + 1) // self.event_count

    def done(self) -> None:
        if self.shared is not None:
            self.shared[self.job.number] = self.job.size


def convert_log(job: Job, shared: Any = None) -> Outcome:
    """Converts one log into temporary files; a log that cannot be read is an Outcome with
    its error, and leaves no file."""
    arrow.pyarrow().set_cpu_count(job.threads)
    try:
        # The warning of a recovered capture goes back with the outcome, not to this
        # process's standard error.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RecoveredLogWarning)
            log = Log(job.path, recover=job.recover)
        with log:
            rows, files = write_log(log, job, shared)
    except (LogError, OSError, TimeoutError, Cancelled, ValueError) as err:
        return Outcome(job.path, error=str(err) or type(err).__name__)
    warning = next((str(w.message) for w in caught), None)
    temporaries = tuple(temporary for temporary, _ in files)
    finals = tuple(final for _, final in files)
    return Outcome(job.path, rows, finals, temporaries=temporaries, warning=warning)


def write_log(log: Log, job: Job, shared: Any) -> tuple[int, list[tuple[str, str]]]:
    options = job.options
    origin = origin_of(log, job.log)
    progress = Progress(job, log.event_count, shared)
    reader = log.record_batches(
        core_columns(options), options.where, num_threads=job.threads, timeout=job.timeout
    )
    files = PartitionFiles(Path(job.out_dir), file_name(job.path), options.partition_by)
    pause = float(os.environ.get(PAUSE_ENV, "0") or 0)
    rows = 0
    try:
        for batch in reader:
            if batch.num_rows == 0:
                continue
            for values, part in partitioned(with_origin(batch, origin), files.keys, origin):
                files.add(values, stored_batch(part, options))
            rows += batch.num_rows
            progress.reached(batch.column(0)[-1].as_py())
            if pause:
                time.sleep(pause)
                pause = 0
        names = files.finish()
    except BaseException:
        files.abort()
        raise
    progress.done()
    return rows, names
