"""Pythonic access to a Process Monitor log: `vantrel.open(path)` and the `Log` it returns."""

from __future__ import annotations

import builtins
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, cast

import _pml_core

from vantrel import arrow, columnar, schema
from vantrel.columnar import (
    DEFAULT_BATCH_EVENTS,
    NEVER_STOP,
    EventStream,
    Selection,
    StopWhen,
    TextChunks,
)
from vantrel.errors import (
    CLOSED_MESSAGE,
    ErrorKind,
    LogError,
    core_errors,
    kind_of,
    package_error,
    warn_unreadable,
)
from vantrel.filtertext import FilterTree, compile_filter
from vantrel.recovery import Recovery, recovery_of, warn_recovered
from vantrel.timezones import TzLike, needs_instant, offset_seconds

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

    from vantrel.report import Report
    from vantrel.stacks import Frame
    from vantrel.timeline import Histogram
    from vantrel.tree import ProcessNode

Row = dict[str, Any]
# Stops the calls it is given to (cancel=...), from any thread: token.cancel().
CancelToken = _pml_core.CancelToken
# A filter: the compact text of vantrel.filtertext, or the core's tree of dicts and rules.
Where = str | FilterTree | None
Columns = Sequence[str] | str | None

DEFAULT_COLUMNS = ("timestamp", "process_name", "pid", "operation", "path", "result", "detail")
DEFAULT_BATCH_SIZE = 10_000
# System details in the order people read them.
INFO_KEYS = (
    "Computer Name",
    "Operating System",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
    "System Type",
)
# Said after the message of a log whose structure is damaged or incomplete.
RECOVER_HINT = (
    "If its capture ended abruptly, open it with recover=True (--recover on the command line) "
    "to read the events it holds."
)


@dataclass
class ColumnPlan:
    """The columns asked for, checked against the schema: the names handed to the core and
    the canonical names of the output columns after "event_index", in request order."""

    request: list[str]
    names: list[str]
    event_index: bool = False  # asked for by name (rows always lead with it)


def split_columns(columns: Columns) -> list[str]:
    """Column names from a list or a comma-separated text; None gives the default set."""
    if columns is None:
        return list(DEFAULT_COLUMNS)
    if isinstance(columns, str):
        columns = columns.split(",")
    return [c.strip() for c in columns if c.strip()]


def resolve_where(where: Where) -> FilterTree | None:
    """The core's filter tree for `where`: texts are compiled, trees pass through."""
    if where is None or isinstance(where, dict | list | tuple):
        return where
    return compile_filter(where)


def plan_columns(columns: Columns) -> ColumnPlan:
    """Check the columns against the schema (the same on every log, empty or not)."""
    request = split_columns(columns)
    canonical = [schema.column(name).name for name in request]
    names = [c for c in dict.fromkeys(canonical) if c != "event_index"]
    asked = "event_index" in canonical
    return ColumnPlan(request=request, names=names, event_index=asked)


def _batched(indices: Sequence[int], size: int) -> Iterator[list[int]]:
    for start in range(0, len(indices), size):
        yield list(indices[start : start + size])


def opening_error(err: RuntimeError) -> BaseException:
    """The package's error for a log that cannot be opened; a damaged one suggests recover."""
    if kind_of(err) is not ErrorKind.DAMAGED:
        return package_error(err)
    damaged = LogError(f"{err} {RECOVER_HINT}")
    damaged.kind = ErrorKind.DAMAGED
    return damaged


class Log:
    """One opened log. Use it as a context manager, or call close() when done.

    With `recover`, a capture that ended abruptly (its writer died) is read as far as it goes:
    the events whose records are whole, and the process, strings, host-name and port tables
    where they are whole. `recovery` then says what was read and lost (None without
    `recover`), and a RecoveredLogWarning says it once when anything was lost."""

    def __init__(self, path: str | os.PathLike[str], *, recover: bool = False) -> None:
        self.path = Path(path)
        try:
            # As bytes: a file name need not be valid UTF-8.
            self.core_ = _pml_core.VantrelCore(
                os.fsencode(self.path),  # type: ignore[arg-type]
                recover=recover,
            )
        except RuntimeError as err:
            raise opening_error(err) from err
        self.closed = False
        self.capture_start_: datetime | None = None
        self.recovery: Recovery | None = recovery_of(self.core_.recovery())
        if self.recovery is not None:
            warn_recovered(self.path, self.recovery)

    def __enter__(self) -> Log:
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
        if self.closed:
            return f"<vantrel.Log {str(self.path)!r}: closed>"
        return f"<vantrel.Log {str(self.path)!r}: {self.event_count} events>"

    def close(self) -> None:
        """Release the file; afterwards reading raises ValueError. Closing twice is harmless."""
        self.closed = True
        self.core_.close()

    def check_open(self) -> None:
        """ValueError("I/O operation on closed log") once the log is closed, as files do."""
        if self.closed:
            raise ValueError(CLOSED_MESSAGE)

    @property
    def event_count(self) -> int:
        """The number of events; 0 once the log is closed."""
        return int(self.core_.event_count)

    # --- time zones -------------------------------------------------------------

    def capture_start(self) -> datetime | None:
        """UTC time of the first event, or None for a log without a dated first event."""
        if self.capture_start_ is None and self.event_count > 0:
            try:
                rows = self.core_.read_events_batch([0], ["timestamp"], 0)
                start = datetime.fromisoformat(str(rows[0]["timestamp"])[:19])
            except (RuntimeError, ValueError):
                return None  # the first event lies outside the file, or is not dated
            self.capture_start_ = start.replace(tzinfo=timezone.utc)
        return self.capture_start_

    def tz_offset(self, tz: TzLike) -> int:
        """Offset in seconds for `tz`; a zone with daylight saving uses the capture's start."""
        return offset_seconds(tz, self.capture_start() if needs_instant(tz) else None)

    # --- capture ----------------------------------------------------------------

    def info(self) -> dict[str, str]:
        """The captured system's details, then the counts of processes and events."""
        self.check_open()
        details = {str(k): str(v) for k, v in self.core_.system_details().items()}
        ordered = {k: details.pop(k) for k in INFO_KEYS if k in details}
        ordered.update(details)
        ordered["Processes"] = str(len(self.core_.processes(0)))
        ordered["Events"] = str(self.event_count)
        return ordered

    def processes(self, tz: TzLike = None) -> list[Row]:
        """Every process of the capture, by ascending process index."""
        self.check_open()
        return cast(list[Row], self.core_.processes(self.tz_offset(tz)))

    def modules(self, process_index: int) -> list[Row]:
        """The modules of one process; IndexError for an unknown process index."""
        self.check_open()
        if not 0 <= process_index <= 0xFFFFFFFF:  # process indices are 32-bit
            raise IndexError(f"process_index {process_index} not found")
        return cast(list[Row], self.core_.process_modules(process_index))

    # --- analyst views (each in a module of its own) -------------------------------

    def process_tree(self, tz: TzLike = None) -> list[ProcessNode]:
        """Every process as a tree, read top to bottom (see vantrel.tree)."""
        from vantrel import tree

        return tree.process_tree(self, tz)

    def stack(self, event_index: int) -> list[Frame]:
        """The event's stack frames resolved against its process's modules (see
        vantrel.stacks)."""
        from vantrel import stacks

        return stacks.stack(self, event_index)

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
        """Matching events counted by each distinct value of `columns` (see vantrel.views)."""
        from vantrel import views

        return views.count_by(self, columns, where, top, tz=tz, timeout=timeout, cancel=cancel)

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
        """A file, registry, network or process summary (see vantrel.views)."""
        from vantrel import views

        return views.summary(self, kind, where, top, tz=tz, timeout=timeout, cancel=cancel)

    def behaviour_report(
        self,
        processes: Sequence[str | int] | None = None,
        exclude_noise: bool = True,
        noise: Path | None = None,
        *,
        tz: TzLike = None,
    ) -> Report:
        """What the chosen processes and their descendants did (see vantrel.report)."""
        from vantrel import report

        return report.behaviour_report(self, processes, exclude_noise, noise, tz=tz)

    def time_histogram(
        self,
        buckets: int = 100,
        where: Where = None,
        tz: TzLike = None,
        *,
        selected: Selection | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Histogram:
        """How the matching events (or `selected`) spread over time: counts in `buckets`
        equal spans from the first to the last (see vantrel.timeline). One pass over the
        event headers when the events are in time order; stops as `selection` says."""
        from vantrel import timeline

        stop = StopWhen.starting_now(timeout, cancel)
        chosen = selected or self.selection(where, tz, timeout=stop.remaining(), cancel=stop.cancel)
        return timeline.histogram(self, chosen, buckets, stop)

    # --- events -----------------------------------------------------------------

    def plan_columns(self, columns: Columns) -> ColumnPlan:
        """Check the columns against the schema and work out how to read them."""
        return plan_columns(columns)

    def matching(
        self,
        where: Where = None,
        tz: TzLike = None,
        *,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Sequence[int]:
        """Indices of the events that match `where` (all events without it), ascending: a
        range, or a read-only view of the core's int64 buffer (numpy.asarray takes it without
        a copy). Raises FilterError for a filter that cannot be used; stops as `selection`
        says."""
        chosen = self.selection(where, tz, within=within, timeout=timeout, cancel=cancel)
        if chosen.indices is None:
            return range(chosen.start, chosen.stop)
        return memoryview(chosen.indices)

    def read_batches(
        self,
        indices: Sequence[int],
        columns: Columns = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        plan: ColumnPlan | None = None,
    ) -> Iterator[list[Row]]:
        """Rows of the given events, `batch_size` at a time, "event_index" first and then the
        columns in the order asked for. An event whose record lies outside the file gives a row
        of its index and None, and one UnreadableEventsWarning at the end counts them."""
        self.check_open()
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        plan = plan or self.plan_columns(columns)
        offset = self.tz_offset(tz)

        def generate() -> Iterator[list[Row]]:
            unreadable = 0
            for chunk in _batched(indices, batch_size):
                self.check_open()
                rows, missing = self._rows_around_unreadable(chunk, plan, offset)
                unreadable += missing
                yield rows
            warn_unreadable(unreadable)

        return generate()

    def _rows_around_unreadable(
        self, chunk: list[int], plan: ColumnPlan, offset: int
    ) -> tuple[list[Row], int]:
        """The rows of a batch: an event whose record lies outside the file gives its index
        and None for every column, and the read goes on after it. Also returns how many such
        events there were."""
        rows: list[Row] = []
        missing = 0
        rest = chunk
        with core_errors():
            while rest:
                try:
                    rows += self.core_.read_events_batch(rest, plan.request, offset)
                    break
                except RuntimeError as err:
                    if kind_of(err) is not ErrorKind.UNREADABLE_EVENT:
                        raise
                    # The rows before it, its own, then on with the events after it.
                    at = rest.index(err.event_index)  # type: ignore[attr-defined]
                    rows += self.core_.read_events_batch(rest[:at], plan.request, offset)
                    rows.append({"event_index": rest[at], **dict.fromkeys(plan.names)})
                    missing += 1
                    rest = rest[at + 1 :]
        return rows, missing

    def batches(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        offset: int = 0,
        limit: int | None = None,
        *,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Iterator[list[Row]]:
        """Lists of rows of the matching events, read `batch_size` events at a time."""
        plan = self.plan_columns(columns)
        chosen = self.matching(where, tz, timeout=timeout, cancel=cancel)
        if offset < 0 or (limit is not None and limit < 0):
            raise ValueError("offset and limit must not be negative")
        end = None if limit is None else offset + limit
        return self.read_batches(chosen[offset:end], tz=tz, batch_size=batch_size, plan=plan)

    def events(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        offset: int = 0,
        limit: int | None = None,
        *,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Iterator[Row]:
        """One dict per matching event, "event_index" first, then the columns asked for.

        Rows are read lazily, `batch_size` events at a time, so a large log never sits in
        memory whole. Columns, filter and time zone are checked before the first row.
        """
        batches = self.batches(
            columns, where, tz, batch_size, offset, limit, timeout=timeout, cancel=cancel
        )
        return (row for batch in batches for row in batch)

    def count(
        self,
        where: Where = None,
        tz: TzLike = None,
        *,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> int:
        """The number of events that match `where` (all events without it)."""
        return len(self.matching(where, tz, within=within, timeout=timeout, cancel=cancel))

    # --- tables -----------------------------------------------------------------

    def selection(
        self,
        where: Where = None,
        tz: TzLike = None,
        offset: int = 0,
        limit: int | None = None,
        *,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Selection:
        """The matching events from `offset`, at most `limit`; a filter's indices stay in the
        core as a compact buffer. `within` (a range of event indices, step 1) limits the
        scan to those events, so that pieces of a log can be read apart. Raises FilterError
        for a filter that cannot be used.

        The scan stops on Ctrl-C (KeyboardInterrupt), after `timeout` seconds
        (vantrel.TimeoutError) or when `cancel` is triggered from another thread
        (vantrel.Cancelled), each within a few milliseconds.
        """
        self.check_open()
        tree = resolve_where(where)
        first, end = self.event_span(within)
        if tree is None:
            return columnar.selection(None, end - first, offset, limit).shifted(first)
        tz_offset = self.tz_offset(tz)
        with core_errors():
            indices = self.core_.filter_indices(
                tree, tz_offset, timeout=timeout, cancel=cancel, start=first, stop=end
            )
        return columnar.selection(indices, len(indices), offset, limit)

    def event_span(self, within: range | None) -> tuple[int, int]:
        """The first and one past the last event index of `within`, clamped to the log."""
        if within is None:
            return 0, self.event_count
        if within.step != 1:
            raise ValueError(f"within must be a range with step 1, not {within!r}")
        first = min(max(within.start, 0), self.event_count)
        return first, max(first, min(within.stop, self.event_count))

    def stream(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        offset: int = 0,
        limit: int | None = None,
        shown: bool | Sequence[str] = False,
        as_dictionary: Sequence[str] = (),
        selected: Selection | None = None,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
        stop: StopWhen | None = None,
    ) -> EventStream:
        """The matching events as a re-readable Arrow stream of record batches, filled by the
        core on `num_threads` threads (0: all cores). Typed columns (timestamp[ns, UTC],
        duration[ns], dictionaries for names); `shown` gives all (True) or the named columns
        as the texts rows show, in the time zone `tz`; the text columns named in
        `as_dictionary` come dictionary-encoded, each batch with the dictionary of its own
        distinct texts (grouping by them hashes each text once). `within` limits the events as
        `selection` says; `selected` replaces where, offset, limit and within.

        Read through read_stream (as to_arrow does), the filter and every read stop on Ctrl-C,
        `timeout` seconds after this call (vantrel.TimeoutError) or when `cancel` is triggered
        (vantrel.Cancelled); `stop` gives both at once."""
        stop = stop or StopWhen.starting_now(timeout, cancel)
        plan = self.plan_columns(columns)
        chosen = selected or self.selection(
            where, tz, offset, limit, within=within, timeout=stop.remaining(), cancel=stop.cancel
        )
        tz_offset = self.tz_offset(tz)
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        shown_arg: bool | list[str] = shown if isinstance(shown, bool) else list(shown)
        dictionary = [schema.column(name).name for name in as_dictionary]
        core = self.core_
        watch = _pml_core.StreamWatch()

        def open_capsule() -> Any:
            self.check_open()
            with core_errors():
                return core.arrow_stream(
                    ["event_index", *plan.names],
                    tz_offset,
                    num_threads=num_threads,
                    batch_size=batch_size,
                    shown=shown_arg,
                    watch=watch,
                    dictionary=dictionary,
                    **chosen.core_args(),
                )

        return EventStream(open_capsule, watch, stop)

    def text_chunks(
        self,
        names: list[str],
        selected: Selection,
        *,
        fmt: str,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        stop: StopWhen = NEVER_STOP,
    ) -> TextChunks:
        """The rows of `selected` as chunks of text (bytes), filled in the core: "csv" (the
        cells of the columns `names` as rows show them, no header) or "jsonl" (one JSON object
        per row, with the keys `names`). The iterator's `rows` is the row count of the chunk
        last returned. The reading stops as `stop` says."""
        self.check_open()
        chunks = self.core_.text_chunks(
            names,
            self.tz_offset(tz),
            num_threads=num_threads,
            batch_size=batch_size,
            format=fmt,
            **selected.core_args(),
        )
        return TextChunks(chunks, stop)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        """The default columns of every event, for polars.from_arrow(log) and DuckDB."""
        return self.stream().__arrow_c_stream__(requested_schema)

    def record_batches(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        within: range | None = None,
        as_dictionary: Sequence[str] = (),
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.RecordBatchReader:
        """The matching events as a pyarrow RecordBatchReader: memory stays flat on any log.
        The filter and the reading stop on Ctrl-C, `timeout` seconds after this call
        (vantrel.TimeoutError) or when `cancel` is triggered (vantrel.Cancelled)."""
        stream = self.stream(
            columns,
            where,
            tz=tz,
            num_threads=num_threads,
            batch_size=batch_size,
            timeout=timeout,
            cancel=cancel,
            within=within,
            as_dictionary=as_dictionary,
        )
        return read_stream(stream)

    def to_arrow(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        within: range | None = None,
        as_dictionary: Sequence[str] = (),
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """The matching events as a pyarrow Table (needs the `arrow` extra); stops as
        record_batches says."""
        reader = self.record_batches(
            columns,
            where,
            tz=tz,
            num_threads=num_threads,
            batch_size=batch_size,
            timeout=timeout,
            cancel=cancel,
            within=within,
            as_dictionary=as_dictionary,
        )
        return read_all(reader)

    def to_pandas(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pandas.DataFrame:
        """The matching events as a pandas DataFrame: datetime64[ns, UTC], timedelta64[ns] and
        categorical columns (needs the `pandas` extra); stops as record_batches says."""
        arrow.require("pandas", "pandas")
        table = self.to_arrow(
            columns, where, tz=tz, num_threads=num_threads, timeout=timeout, cancel=cancel
        )
        return table.to_pandas()

    def to_polars(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> polars.DataFrame:
        """The matching events as a polars DataFrame (needs the `polars` extra); stops as
        record_batches says."""
        pl = arrow.require("polars", "polars")
        stream = self.stream(
            columns, where, tz=tz, num_threads=num_threads, timeout=timeout, cancel=cancel
        )
        return cast("polars.DataFrame", pl.from_arrow(read_all(read_stream(stream))))


def stream_error(err: OSError, stream: EventStream) -> LogError:
    """The LogError of a stream that failed, as pyarrow reports it (an OSError with the
    core's message), with the kind the stream's watch learned."""
    error = LogError(str(err))
    error.kind = stream.watch.failure if stream.watch else None
    return error


def read_stream(stream: EventStream) -> pyarrow.RecordBatchReader:
    """A RecordBatchReader over a stream; the core's read errors become LogError."""
    try:
        reader = stream.reader()
    except OSError as err:  # pyarrow's form of a failed get_schema
        raise stream_error(err, stream) from err
    batches = _translated(reader, stream)
    return arrow.pyarrow().RecordBatchReader.from_batches(reader.schema, batches)


def _translated(
    reader: pyarrow.RecordBatchReader, stream: EventStream
) -> Iterator[pyarrow.RecordBatch]:
    """The batches of `reader`, each waited for as the stream's `stop` says; at the end, one
    warning for the unreadable events met."""
    watch = stream.watch
    start = watch.unreadable if watch else 0
    while True:
        if watch:
            stream.stop.wait(watch)
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            break
        except OSError as err:  # the core's get_next failure, as pyarrow reports it
            raise stream_error(err, stream) from err
        yield batch
    if watch:
        warn_unreadable(watch.unreadable - start)


def read_all(reader: pyarrow.RecordBatchReader) -> pyarrow.Table:
    """Every batch of `reader`; a log that fails mid-read raises LogError."""
    try:
        return reader.read_all()
    except builtins.TimeoutError:  # the read's own time limit (an OSError too)
        raise
    except OSError as err:  # the core's get_next failure, as pyarrow reports it
        raise LogError(str(err)) from err


def open(  # noqa: A001 - mirrors the builtin on purpose
    path: str | os.PathLike[str], *, recover: bool = False
) -> Log:
    """Open a Process Monitor log; raises LogError (a RuntimeError) when it cannot be read.
    With `recover`, a capture that ended abruptly is read as far as it goes (see Log)."""
    return Log(path, recover=recover)
