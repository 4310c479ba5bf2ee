"""Many logs as one dataset: `vantrel.open_many(paths_or_glob)` and the `LogSet` it returns.

Every row of a set carries the `log` (its file's name in the set, vantrel.origin.log_names)
and `computer` columns of vantrel.origin. The parts of a rolled-over capture (`name.PML`,
`name-1.PML`, ...) can be joined into one log whose event indices run on from file to file
(`as_one=True`).

Logs are read one after the other by default, each on all of the core's threads: on two cores
(bench/logset.py, four logs of 2M events) reading several at once (`logs_at_once=`) gained
nothing consistent, since one log already keeps the cores busy. Rows come in the set's order
either way, and a few batches per log at most are held ahead.

Joining parts is asked for (`as_one=True`), never guessed from names alone: a set of separate
captures may be named `sample.pml`, `sample-1.pml` too, and joining renumbers their events.
"""

from __future__ import annotations

import contextlib
import functools
import glob
import itertools
import os
import queue
import re
import threading
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, TypeVar

from vantrel import arrow, schema, views
from vantrel.api import (
    CancelToken,
    Columns,
    Log,
    Row,
    Where,
    read_all,
    resolve_where,
    split_columns,
)
from vantrel.columnar import DEFAULT_BATCH_EVENTS, NEVER_STOP, StopWhen
from vantrel.errors import ErrorKind, FilterError, LogError, UnreadableEventsWarning
from vantrel.filtertext import FilterTree
from vantrel.origin import (
    ORIGIN_COLUMNS,
    Origin,
    log_names,
    origin_of,
    with_origin,
    with_origin_schema,
)
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow

PathLike = str | os.PathLike[str]
T = TypeVar("T")
GLOB_CHARACTERS = frozenset("*?[")
LOG_SUFFIX = ".pml"
# The parts of a rolled-over capture: "name.PML", then "name-1.PML", "name-2.PML", ...
ROLLOVER_NAME = re.compile(r"^(?P<stem>.+?)(?:-(?P<part>[1-9][0-9]*))?(?P<ext>\.pml)$", re.I)
# Details of a log that are counts, not facts about the captured system.
COUNTED_DETAILS = ("Processes", "Events")
# Set-wide numbers of processes missing from their log's process table start here, one
# range per file, so that they never meet the numbers of known processes.
UNKNOWN_PROCESS_BASE = 1 << 40
# The number, within a file's range, standing for the process of its unreadable events
# (process indices are 32-bit, so no process has it).
UNREADABLE_PROCESS = UNKNOWN_PROCESS_BASE - 1


# --- finding the files ----------------------------------------------------------------------


def expand_paths(paths_or_glob: PathLike | Iterable[PathLike]) -> list[Path]:
    """The log files named by a path, a glob pattern ("captures/*.PML", "**" recurses), a
    directory (its .pml files) or a list of these, each file once, in order of directory and
    name (numbers in names by value; a rolled-over capture's parts in their order). LogError
    when a name matches no file; ValueError for an empty list."""
    items = [paths_or_glob] if isinstance(paths_or_glob, str | os.PathLike) else paths_or_glob
    found: dict[Path, Path] = {}
    named = False
    for item in items:
        named = True
        for path in matching_files(os.fspath(item)):
            found.setdefault(path.resolve(), path)
    if not named:
        raise ValueError("name at least one log")
    return sorted(found.values(), key=path_order)


def matching_files(text: str) -> list[Path]:
    """The files one path, pattern or directory names."""
    path = Path(text)
    if path.is_dir():
        logs = [p for p in path.iterdir() if p.suffix.lower() == LOG_SUFFIX and p.is_file()]
        if not logs:
            raise LogError(f"{text}: no {LOG_SUFFIX} files in this directory")
        return logs
    if path.exists() or not GLOB_CHARACTERS.intersection(text):
        if not path.is_file():
            raise LogError(f"{text}: no such file")
        return [path]
    matched = [Path(p) for p in glob.glob(text, recursive=True) if Path(p).is_file()]
    if not matched:
        raise LogError(f"no file matches {text!r}")
    return matched


def natural(text: str) -> tuple[tuple[int, int | str], ...]:
    """A sort key that orders the numbers in a text by value ("host2" before "host10")."""
    pieces = re.split(r"([0-9]+)", text)
    return tuple((1, int(p)) if p.isdigit() else (0, p) for p in pieces)


def rollover_place(path: Path) -> tuple[str, int]:
    """The capture a file's name says it is a part of, and which part (0 for the first)."""
    match = ROLLOVER_NAME.match(path.name)
    if match is None:
        return path.name, 0
    return match["stem"] + match["ext"].lower(), int(match["part"] or 0)


def path_order(path: Path) -> tuple[Any, ...]:
    stem, part = rollover_place(path)
    return natural(str(path.parent)), natural(stem), part, path.name


def rollover_groups(paths: Sequence[Path]) -> list[list[Path]]:
    """The files grouped into rolled-over captures by their names, each group in the order of
    its parts. LogError when a part is missing between two that are given."""
    groups: dict[tuple[Path, str], list[Path]] = {}
    for path in sorted(paths, key=path_order):
        groups.setdefault((path.parent, rollover_place(path)[0]), []).append(path)
    for group in groups.values():
        numbers = [rollover_place(p)[1] for p in group]
        for before, after in itertools.pairwise(zip(numbers, group, strict=True)):
            if after[0] != before[0] + 1:
                raise LogError(
                    f"{after[1].name} does not follow {before[1].name}: "
                    f"the part between them is missing"
                )
    return list(groups.values())


# --- the parts of a set ---------------------------------------------------------------------


@dataclass(frozen=True)
class Part:
    """One file of a set: its log, where its rows come from, the event index its first event
    has in its capture, and the number of that capture in the set."""

    log: Log
    origin: Origin
    first_index: int
    capture: int

    @property
    def joined(self) -> bool:
        """Whether this file continues a rolled-over capture (its indices are shifted)."""
        return self.first_index > 0


# Failures whose messages name the file: it cannot be opened, or it changed while it was read.
NAMING_KINDS = (ErrorKind.CANNOT_OPEN, ErrorKind.FILE_CHANGED)


def open_log(path: Path, recover: bool = False) -> Log:
    """An opened log; the error of one that cannot be read names the file (the core's messages
    of files that cannot be opened name it already)."""
    try:
        return Log(path, recover=recover)
    except LogError as err:
        if err.kind in NAMING_KINDS:
            raise
        named = LogError(f"{path}: {err}")
        named.kind = err.kind
        raise named from err


def system_details(log: Log) -> dict[str, str]:
    """The facts about the captured system (not the counts of processes and events)."""
    return {k: v for k, v in log.info().items() if k not in COUNTED_DETAILS}


def edge_time(log: Log, index: int) -> datetime | None:
    """The time of the event `index`, or None when it cannot be read."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnreadableEventsWarning)
        table = log.to_arrow(["timestamp"], within=range(index, index + 1))
    value = table["timestamp"][0].as_py() if table.num_rows else None
    return value if isinstance(value, datetime) else None


def check_continues(before: Log, after: Log, before_end: datetime | None) -> None:
    """LogError unless `after` can follow `before` in one capture: the same system, and its
    first event no earlier than the last event before it (`before_end`)."""
    ours, theirs = system_details(before), system_details(after)
    differing = [k for k in dict.fromkeys([*ours, *theirs]) if ours.get(k) != theirs.get(k)]
    if differing:
        raise LogError(
            f"{after.path.name} is not a part of the capture of {before.path.name}: "
            f"their {', '.join(differing)} differ"
        )
    start = edge_time(after, 0) if after.event_count else None
    if start is not None and before_end is not None and start < before_end:
        raise LogError(
            f"{after.path.name} is not a part of the capture of {before.path.name}: "
            f"it starts at {start.isoformat()}, before the capture's last event at "
            f"{before_end.isoformat()}"
        )


def capture_parts(logs: list[Log], names: list[str], capture: int) -> list[Part]:
    """The parts of one capture, named `names` in the set, checked to belong together, with
    their first indices."""
    parts: list[Part] = []
    end: datetime | None = None
    first_index = 0
    for number, log in enumerate(logs):
        if number:
            check_continues(logs[number - 1], log, end)
        if log.event_count:
            end = edge_time(log, log.event_count - 1) or end
        parts.append(Part(log, origin_of(log, names[number]), first_index, capture))
        first_index += log.event_count
    return parts


def open_parts(groups: list[list[Path]], recover: bool = False) -> list[Part]:
    """Every file opened and checked; on a failure the files opened so far are closed."""
    files = [path for group in groups for path in group]
    names = dict(zip(files, log_names(files), strict=True))
    opened: list[Log] = []
    parts: list[Part] = []
    try:
        for capture, group in enumerate(groups):
            logs = [open_log(path, recover) for path in group]
            opened += logs
            parts += capture_parts(logs, [names[path] for path in group], capture)
    except BaseException:
        for log in opened:
            log.close()
        raise
    return parts


def open_many(
    paths_or_glob: PathLike | Iterable[PathLike], *, as_one: bool = False, recover: bool = False
) -> LogSet:
    """Open the logs named by paths, glob patterns or directories (see expand_paths) as one
    set. With `as_one`, the parts of each rolled-over capture (`name.PML`, `name-1.PML`, ...)
    are joined into one log: they must come from the same system, each starting no earlier
    than the one before it ends, or LogError names them. Raises LogError for a file that
    cannot be read. With `recover`, captures that ended abruptly are read as far as they go
    (see vantrel.Log)."""
    paths = expand_paths(paths_or_glob)
    groups = rollover_groups(paths) if as_one else [[p] for p in paths]
    return LogSet(open_parts(groups, recover))


# --- filters on joined captures -------------------------------------------------------------


def names_event_index(tree: FilterTree) -> bool:
    """Whether a filter tree has a rule on event_index."""
    if isinstance(tree, dict):
        return any(names_event_index(node) for node in nodes_below(tree))
    field = schema.find(str(tree[0])) if tree else None
    return field is not None and field.name == "event_index"


def nodes_below(node: dict[str, Any]) -> list[FilterTree]:
    below: list[FilterTree] = []
    for value in node.values():
        below += value if isinstance(value, list) else [value]
    return below


# --- reading several logs at once ----------------------------------------------------------

# Batches a log's reader may run ahead of the one being handed out.
READ_AHEAD_BATCHES = 4
# How often a waiting thread looks again for a stop (and the main thread for Ctrl-C).
WAIT_SECONDS = 0.05


@dataclass(frozen=True)
class Failure:
    """An error raised by a reading thread, handed on to the thread that consumes it."""

    error: BaseException


END = object()


def concurrent_logs(count: int) -> int:
    """How many logs are read at the same time; ValueError below 1."""
    if count < 1:
        raise ValueError(f"logs_at_once must be at least 1, not {count}")
    return count


def read_ahead(sources: Sequence[Callable[[], Iterable[T]]], workers: int) -> Iterator[T]:
    """The items of every source in order, while up to `workers` threads read the sources
    ahead (each at most READ_AHEAD_BATCHES items ahead): logs are read at the same time and
    still handed out one after the other. Errors of a source are raised where its items
    would have been; leaving the iteration early stops the threads."""
    if workers <= 1 or len(sources) <= 1:
        yield from (item for source in sources for item in source())
        return
    stopped = threading.Event()
    queues: list[queue.Queue[Any]] = [queue.Queue(READ_AHEAD_BATCHES) for _ in sources]

    def put(number: int, item: Any) -> None:
        while not stopped.is_set():
            with contextlib.suppress(queue.Full):
                queues[number].put(item, timeout=WAIT_SECONDS)
                return

    def produce(number: int) -> None:
        try:
            for item in sources[number]():
                put(number, item)
                if stopped.is_set():
                    return
            put(number, END)
        except BaseException as err:  # handed to the consumer, which raises it
            put(number, Failure(err))

    with ThreadPoolExecutor(min(workers, len(sources))) as pool:
        for number in range(len(sources)):
            pool.submit(produce, number)
        try:
            for waiting in queues:
                while (item := taken(waiting)) is not END:
                    if isinstance(item, Failure):
                        raise item.error
                    yield item
        finally:
            stopped.set()


def taken(waiting: queue.Queue[Any]) -> Any:
    """The next item of a queue, waited for in short steps so that Ctrl-C gets through."""
    while True:
        with contextlib.suppress(queue.Empty):
            return waiting.get(timeout=WAIT_SECONDS)


# --- the set --------------------------------------------------------------------------------


class LogSet:
    """Several logs read as one: counts, rows, tables and views over all of them, each row
    with its `log` and `computer`. Use it as a context manager, or call close() when done."""

    def __init__(self, parts: list[Part]) -> None:
        self.parts = parts

    def __enter__(self) -> LogSet:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __len__(self) -> int:
        return self.event_count

    def __repr__(self) -> str:
        return f"<vantrel.LogSet of {len(self.parts)} files: {self.event_count} events>"

    def close(self) -> None:
        """Close every log of the set; closing twice is harmless."""
        for part in self.parts:
            part.log.close()

    @property
    def logs(self) -> list[Log]:
        """The opened log of each file, in the set's order."""
        return [part.log for part in self.parts]

    @property
    def event_count(self) -> int:
        """The number of events of all the logs."""
        return sum(part.log.event_count for part in self.parts)

    def info(self) -> dict[str, dict[str, str]]:
        """The system details and counts of each file (see Log.info), by its path."""
        return {str(part.log.path): part.log.info() for part in self.parts}

    def processes(self, tz: TzLike = None) -> list[Row]:
        """The processes of every file, each with the `log` it is listed in."""
        return [
            {"log": part.origin.log, **process}
            for part in self.parts
            for process in part.log.processes(tz)
        ]

    # --- events -------------------------------------------------------------------------

    def checked_where(self, where: Where) -> FilterTree | None:
        """The filter tree of `where`; FilterError for a rule on event_index when a capture
        is joined from several files (each file's scan knows only its own indices)."""
        tree = resolve_where(where)
        if tree is not None and names_event_index(tree) and any(p.joined for p in self.parts):
            raise FilterError(
                "event_index cannot be filtered on in a capture joined from several files"
            )
        return tree

    def count(
        self,
        where: Where = None,
        tz: TzLike = None,
        *,
        logs_at_once: int = 1,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> int:
        """The number of events of all the logs that match `where`; `logs_at_once` logs are
        scanned at the same time, each on all of the core's threads."""
        tree = self.checked_where(where)
        stop = StopWhen.starting_now(timeout, cancel)

        def counted(part: Part) -> list[int]:
            return [part.log.count(tree, tz, timeout=stop.remaining(), cancel=cancel)]

        sources = [functools.partial(counted, part) for part in self.parts]
        return sum(read_ahead(sources, concurrent_logs(logs_at_once)))

    def events(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = 10_000,
        offset: int = 0,
        limit: int | None = None,
        *,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Iterator[Row]:
        """One dict per matching event of the logs in turn: "event_index", the columns asked
        for, then "log" and "computer". `offset` and `limit` count over the whole set."""
        if offset < 0 or (limit is not None and limit < 0):
            raise ValueError("offset and limit must not be negative")
        tree = self.checked_where(where)
        plan = self.parts[0].log.plan_columns(columns)
        stop = StopWhen.starting_now(timeout, cancel)
        chosen = [
            p.log.matching(tree, tz, timeout=stop.remaining(), cancel=cancel) for p in self.parts
        ]

        def generate() -> Iterator[Row]:
            skip, left = offset, limit
            for part, indices in zip(self.parts, chosen, strict=True):
                end = None if left is None else skip + left
                picked = indices[skip:end]
                skip = max(0, skip - len(indices))
                left = None if left is None else left - len(picked)
                origin = {"log": part.origin.log, "computer": part.origin.computer}
                for batch in part.log.read_batches(picked, tz=tz, batch_size=batch_size, plan=plan):
                    for row in batch:
                        row["event_index"] += part.first_index
                        yield {**row, **origin}

        return generate()

    def record_batches(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        logs_at_once: int = 1,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.RecordBatchReader:
        """The matching events of the logs in turn as one RecordBatchReader, each batch ending
        with the `log` and `computer` columns. `logs_at_once` logs are read at the same
        time, each on `num_threads` of the core's threads (0: all), a few batches ahead of
        the one handed out: memory stays flat. Columns and filter
        are checked before the first batch; the reading stops as Log.record_batches says."""
        tree = self.checked_where(where)
        stop = StopWhen.starting_now(timeout, cancel)

        def read(part: Part) -> pyarrow.RecordBatchReader:
            return part.log.record_batches(
                columns,
                tree,
                tz=tz,
                num_threads=num_threads,
                batch_size=batch_size,
                timeout=stop.remaining(),
                cancel=cancel,
            )

        first = read(self.parts[0])
        sources = [functools.partial(origin_batches, self.parts[0], lambda: first)]
        sources += [
            functools.partial(origin_batches, part, functools.partial(read, part))
            for part in self.parts[1:]
        ]
        batches = read_ahead(sources, concurrent_logs(logs_at_once))
        event_schema = with_origin_schema(first.schema)
        return arrow.pyarrow().RecordBatchReader.from_batches(event_schema, batches)

    def to_arrow(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        logs_at_once: int = 1,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """The matching events of all the logs as one pyarrow Table, with `log` and
        `computer`; read as record_batches says."""
        reader = self.record_batches(
            columns,
            where,
            tz=tz,
            num_threads=num_threads,
            batch_size=batch_size,
            logs_at_once=logs_at_once,
            timeout=timeout,
            cancel=cancel,
        )
        return read_all(reader)

    def stream(
        self, columns: Columns = None, where: Where = None, *, tz: TzLike = None
    ) -> SetStream:
        """The matching events as a stream that can be read any number of times (DuckDB and
        polars take it as it is)."""
        self.checked_where(where)
        return SetStream(self, columns, where, tz)

    # --- views --------------------------------------------------------------------------

    def count_by(
        self,
        columns: str | list[str],
        where: Where = None,
        top: int | None = None,
        *,
        tz: TzLike = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """Matching events of all the logs counted by each distinct value of `columns` (event
        columns, `log` and `computer`), by count descending, with their `share` of all the
        matching events; at most `top` rows."""
        keys = set_count_keys(columns)
        views.check_top(top)
        event_keys = [k for k in keys if k not in ORIGIN_COLUMNS]
        reader = self.record_batches(event_keys, where, tz=tz, timeout=timeout, cancel=cancel)
        grouping = views.Grouping(tuple(keys), count=views.COUNT)
        partials = views.Partials(grouping.merged())
        for batch in reader:
            partials.add(views.batch_counts(batch.select(keys), keys, grouping))
        pa = arrow.pyarrow()
        fields = [(k, views.value_type(reader.schema.field(k).type)) for k in keys]
        counted = partials.result(pa.schema([*fields, (views.COUNT, pa.int64())]))
        pc = arrow.require("pyarrow.compute", "arrow")
        total = pc.sum(counted[views.COUNT]).as_py() or 0
        share = pc.divide(pc.cast(counted[views.COUNT], pa.float64()), max(total, 1))
        counted = counted.append_column(views.SHARE, share)
        return views.ranked(counted, views.COUNT, keys, top)

    def summary(
        self,
        kind: str,
        where: Where = None,
        top: int | None = None,
        *,
        tz: TzLike = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """A file, registry, network or process summary over all the logs (see
        vantrel.views). A file, key or endpoint is one row for the whole set, its `processes`
        the distinct processes that touched it; a process is one row, named by the `log`,
        `computer` and `process_index` of the file it first appears in. The same process in
        the parts of a joined capture (same PID and start time) is one process."""
        build = views.SUMMARIES.get(kind)
        if build is None:
            kinds = ", ".join(views.SUMMARY_KINDS)
            raise ValueError(f"unknown summary {kind!r}; choose one of {kinds}")
        views.check_top(top)
        processes = SetProcesses.of(self.parts)
        reading = SetReading(
            tuple(self.parts),
            processes,
            self.checked_where(where),
            tz,
            StopWhen.starting_now(timeout, cancel),
        )
        table, keys = build(reading)
        if kind == "process":
            table, keys = processes.named(table), ["log", "process_index"]
        return views.ranked(table, views.EVENTS, keys, top)


@dataclass(frozen=True)
class SetStream:
    """The events of a set as a re-readable Arrow stream: each read starts afresh."""

    logs: LogSet
    columns: Columns
    where: Where
    tz: TzLike

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        reader = self.logs.record_batches(self.columns, self.where, tz=self.tz)
        return reader.__arrow_c_stream__(requested_schema)


def origin_batches(
    part: Part, reader: Callable[[], pyarrow.RecordBatchReader]
) -> Iterator[pyarrow.RecordBatch]:
    """The batches of one file's reader, with indices of its capture and its origin."""
    for batch in reader():
        yield with_origin(shifted(batch, part.first_index), part.origin)


def shifted(batch: pyarrow.RecordBatch, first_index: int) -> pyarrow.RecordBatch:
    """`batch` with its event indices counted from the start of its capture."""
    if not first_index:
        return batch
    pc = arrow.require("pyarrow.compute", "arrow")
    column = batch.schema.get_field_index("event_index")
    moved = pc.add(batch.column(column), first_index)
    return batch.set_column(column, "event_index", moved)


def set_count_keys(columns: str | list[str]) -> list[str]:
    """The columns to count by: the origin columns, and event columns checked as
    Log.count_by checks them; in the order asked for."""
    names = split_columns(columns)
    event_names = [n for n in names if n not in ORIGIN_COLUMNS]
    canonical = iter(views.count_keys(event_names) if event_names else [])
    keys = [n if n in ORIGIN_COLUMNS else next(canonical, n) for n in names]
    if not keys:
        raise ValueError("name at least one column to count by")
    return list(dict.fromkeys(keys))


# --- processes across a set -----------------------------------------------------------------

# The columns that name a process in a set's process summary, and their types.
PROCESS_NAMING = ("log", "computer", "process_index", "process_name", "pid")
ProcessName = tuple[str, str, int | None, str | None, int | None]


@dataclass(frozen=True)
class SetProcesses:
    """A set-wide number for each process of a set. The parts of one capture list the same
    process each in its own table: it is one process when PID and start time agree. `rows`
    names each number's process by the file it first appears in (see PROCESS_NAMING)."""

    numbers: tuple[tuple[pyarrow.Array, pyarrow.Array], ...]  # per part: indices, numbers
    rows: tuple[ProcessName, ...]
    origins: tuple[Origin, ...]  # per part

    @classmethod
    def of(cls, parts: Sequence[Part]) -> SetProcesses:
        pa = arrow.pyarrow()
        known: dict[tuple[int, int, str], int] = {}
        rows: list[ProcessName] = []
        numbers = []
        for part in parts:
            indices, mine = [], []
            for process in part.log.processes():
                index, pid = int(process["process_index"]), int(process["pid"])
                key = (part.capture, pid, str(process["start_time"]))
                if key not in known:
                    known[key] = len(rows)
                    origin = part.origin
                    rows.append((origin.log, origin.computer, index, process["process_name"], pid))
                indices.append(index)
                mine.append(known[key])
            numbers.append((pa.array(indices, pa.int64()), pa.array(mine, pa.int64())))
        return cls(tuple(numbers), tuple(rows), tuple(p.origin for p in parts))

    def renumbered(self, part_number: int, process_index: Any) -> pyarrow.Array:
        """The set-wide numbers of a column of one part's process indices; a process missing
        from the part's table gets a number of its own in the part's range of unknown ones,
        and the unreadable events of the part (no process index) the last number of it."""
        pc = arrow.require("pyarrow.compute", "arrow")
        indices, numbers = self.numbers[part_number]
        found = pc.take(numbers, pc.index_in(process_index, value_set=indices))
        base = UNKNOWN_PROCESS_BASE * (part_number + 1)
        unknown = pc.add(process_index, base)
        return pc.coalesce(found, unknown, base + UNREADABLE_PROCESS)

    def describe(self, number: int) -> ProcessName:
        if number < len(self.rows):
            return self.rows[number]
        part_number, process_index = divmod(number, UNKNOWN_PROCESS_BASE)
        origin = self.origins[part_number - 1]
        shown = None if process_index == UNREADABLE_PROCESS else process_index
        return origin.log, origin.computer, shown, None, None

    def named(self, table: pyarrow.Table) -> pyarrow.Table:
        """A process summary by set-wide numbers, led by the columns that name each process
        instead."""
        pa = arrow.pyarrow()
        described = [self.describe(n) for n in table["process_index"].to_pylist()]
        types = (pa.string(), pa.string(), pa.int64(), pa.string(), pa.int64())
        out = table.drop_columns(list(PROCESS_NAMING[2:]))
        for position, (name, data_type) in enumerate(zip(PROCESS_NAMING, types, strict=True)):
            values = [row[position] for row in described]
            out = out.add_column(position, name, pa.array(values, data_type))
        return out


@dataclass(frozen=True)
class SetReading:
    """How a view reads a set (a views.Source): the batches of every log in turn, with
    process_index replaced by the set-wide process numbers (so that views count distinct
    processes across logs and across the parts of a joined capture)."""

    parts: tuple[Part, ...]
    processes: SetProcesses
    where: Where = None
    tz: TzLike = None
    stop: StopWhen = NEVER_STOP
    workers: int = 1

    @property
    def log(self) -> Log:
        return self.parts[0].log

    def batches(
        self, columns: Sequence[str], rule: str | None = None, keys: Sequence[str] = ()
    ) -> pyarrow.RecordBatchReader:
        def read(part: Part) -> pyarrow.RecordBatchReader:
            # Each file is read as a view reads one log.
            one = views.Reading(part.log, self.where, self.tz, stop=self.stop)
            return one.batches(columns, rule, keys)

        first = read(self.parts[0])
        sources = [functools.partial(self.numbered, 0, lambda: first)]
        sources += [
            functools.partial(self.numbered, number, functools.partial(read, part))
            for number, part in enumerate(self.parts[1:], start=1)
        ]
        batches = read_ahead(sources, self.workers)
        return arrow.pyarrow().RecordBatchReader.from_batches(first.schema, batches)

    def numbered(
        self, part_number: int, reader: Callable[[], pyarrow.RecordBatchReader]
    ) -> Iterator[pyarrow.RecordBatch]:
        """The batches of one file, with its capture's event indices and set-wide process
        numbers."""
        first_index = self.parts[part_number].first_index
        for batch in reader():
            yield self.renumbered(shifted(batch, first_index), part_number)

    def renumbered(self, batch: pyarrow.RecordBatch, part_number: int) -> pyarrow.RecordBatch:
        column = batch.schema.get_field_index("process_index")
        if column < 0:
            return batch
        numbers = self.processes.renumbered(part_number, batch.column(column))
        return batch.set_column(column, "process_index", numbers)
