"""The `events` table of a SQL query, as DuckDB reads it: every column declared, and only the
columns a query uses read, each time DuckDB scans the table.

DuckDB tells a source which columns it needs through a hook of its Arrow scan
(`_register_arrow_source` and `duckdb._sources`); a DuckDB without it gets every column.
Durations reach DuckDB as DECIMAL(18, 7) seconds: exact to the 100 ns tick a log records, and
shown as the other commands show them, where an INTERVAL would drop the last digit.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from vantrel import arrow, schema
from vantrel.columnar import Selection, StopWhen
from vantrel.schema import plan_columns
from vantrel.sets.origin import ORIGIN_COLUMNS
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow
    import pyarrow.dataset

    from vantrel.api import Log
    from vantrel.reads import Reads

    Source = Reads[Any]

DURATION = "duration"
NANOSECONDS_PER_TICK = 100
SECONDS_PRECISION, SECONDS_SCALE = 18, 7  # 17 digits hold any int64 nanoseconds / 100
INT64_DIGITS = 19
# Columns every read gives, whatever was asked: the core leads with the event index, a set
# ends with the origin of each row.
ALWAYS_READ = ("event_index", *ORIGIN_COLUMNS)
EVENT_COLUMNS = tuple(c.name for c in schema.columns() if c.name != "event_index")
NOTHING = Selection(None, 0, 0, 0)


def seconds_type() -> pyarrow.DataType:
    return arrow.pyarrow().decimal128(SECONDS_PRECISION, SECONDS_SCALE)


def in_seconds(durations: pyarrow.Array) -> pyarrow.Array:
    """duration[ns] values as decimal seconds: the whole ticks, read with 7 decimal places.
    pyarrow casts an int64 to 19 digits; a tick count has 17 at most, so the values are
    DECIMAL(18, 7) as they stand."""
    pa = arrow.pyarrow()
    pc = arrow.require("pyarrow.compute", "arrow")
    ticks = pc.divide(pc.cast(durations, pa.int64()), NANOSECONDS_PER_TICK)
    return pc.cast(ticks, pa.decimal128(INT64_DIGITS, 0)).view(seconds_type())


def duration_index(declared: pyarrow.Schema) -> int:
    """The position of the durations in nanoseconds in `declared`; -1 without them."""
    index = declared.get_field_index(DURATION)
    if index < 0 or declared.field(index).type != arrow.pyarrow().duration("ns"):
        return -1
    return int(index)


def sql_schema(declared: pyarrow.Schema) -> pyarrow.Schema:
    """`declared` with its durations as decimal seconds."""
    index = duration_index(declared)
    if index < 0:
        return declared
    return declared.set(index, declared.field(index).with_type(seconds_type()))


def sql_batch(batch: pyarrow.RecordBatch) -> pyarrow.RecordBatch:
    """`batch` with its durations as decimal seconds."""
    index = duration_index(batch.schema)
    if index < 0:
        return batch
    return batch.set_column(index, DURATION, in_seconds(batch.column(index)))


@dataclass
class EventsTable:
    """Events that DuckDB reads any number of times, each time only the columns it names.
    `read(names)` gives the event index, those event columns (and the origin of a set's
    rows); errors raised while DuckDB reads are kept in `failures` for the caller."""

    schema: pyarrow.Schema  # as DuckDB sees it: every column, durations in seconds
    read: Callable[[list[str]], pyarrow.RecordBatchReader]
    rows: int | None = None
    failures: list[BaseException] = field(default_factory=list)

    def reader(self, names: Sequence[str] | None = None) -> pyarrow.RecordBatchReader:
        """Exactly the columns `names` (every column when None), in that order."""
        pa = arrow.pyarrow()
        chosen = list(self.schema.names if names is None else names)
        shape = pa.schema([self.schema.field(n) for n in chosen])
        with self.keeping_failures():
            source = self.read([n for n in chosen if n not in ALWAYS_READ])
        return pa.RecordBatchReader.from_batches(shape, self.batches(source, chosen))

    def batches(
        self, source: pyarrow.RecordBatchReader, names: list[str]
    ) -> Iterator[pyarrow.RecordBatch]:
        with source, self.keeping_failures():
            for batch in source:
                yield sql_batch(batch.select(names))

    @contextmanager
    def keeping_failures(self) -> Iterator[None]:
        """Keeps an error of the reading for the caller: DuckDB reports it as its own."""
        try:
            yield
        except Exception as err:
            self.failures.append(err)
            raise

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        """Every column, for a DuckDB without the projection hook."""
        return self.reader().__arrow_c_stream__(requested_schema)


def events_table(
    source: Source, chosen: Any, *, tz: TzLike, num_threads: int, stop: StopWhen
) -> EventsTable:
    """The events `chosen` (what source.selection gave) of a log or a set of logs, with the
    origin of a set's rows; each read stops as `stop` says."""

    def read(names: list[str]) -> pyarrow.RecordBatchReader:
        stream = source.stream(names, selected=chosen, tz=tz, num_threads=num_threads, stop=stop)
        return stream.read()

    first = source.parts[0]
    declared = first.schema(event_schema(first.log))
    return EventsTable(sql_schema(declared), read, chosen.count)


def event_schema(log: Log) -> pyarrow.Schema:
    """The event index and every event column as the core reads them, read from no event."""
    stream = log.open_stream(plan_columns(EVENT_COLUMNS), NOTHING)
    with stream.reader() as empty:
        declared: pyarrow.Schema = empty.schema
        return declared


def register_events(con: Any, name: str, table: EventsTable) -> None:
    """`table` as the view `name`, each scan reading the columns its query uses; a DuckDB
    without the source hook reads every column."""
    register(con, name, table, lambda sources: sources.projecting(table))


def register_dataset(con: Any, name: str, dataset: pyarrow.dataset.Dataset) -> None:
    """A Parquet dataset as the view `name`, scanned by DuckDB's own dataset source (columns
    and filters pushed down) with durations in seconds; a DuckDB without the source hook reads
    the durations as an INTERVAL, to the microsecond."""
    register(con, name, dataset, lambda sources: sources.seconds(dataset))


@dataclass(frozen=True)
class ScanSources:
    """Sources of DuckDB's Arrow scan of our own."""

    projecting: Callable[[EventsTable], Any]  # reads an EventsTable by the columns asked for
    seconds: Callable[[Any], Any]  # DuckDB's source of a dataset, its durations in seconds


def register(con: Any, name: str, plain: Any, source: Callable[[ScanSources], Any]) -> None:
    """The view `name` on `con`, read from `source(...)` through the source hook of DuckDB's
    Arrow scan (private to DuckDB 2: `_register_arrow_source`, `duckdb._sources`); `plain` as
    DuckDB reads any Arrow object where the hook is missing."""
    sources = scan_sources()
    hook = getattr(con, "_register_arrow_source", None)
    if sources is None or hook is None:
        con.register(name, plain)
    else:
        hook(name, source(sources))


@functools.cache
def scan_sources() -> ScanSources | None:
    """Our sources, built on DuckDB's base class of a source; None without it."""
    try:
        from duckdb._sources import adapt
        from duckdb._sources.arrow import ArrowScanSource
    except ImportError:
        return None

    class ProjectingSource(ArrowScanSource):
        """An EventsTable, read by the columns a scan asks for."""

        schema_is_stable = True

        def __arrow_c_schema__(self) -> object:
            return self.obj.schema.__arrow_c_schema__()

        def rows(self) -> int | None:
            rows: int | None = self.obj.rows
            return rows

        def stream(self, columns: Sequence[int] | None, filters: Sequence[Any]) -> tuple[Any, bool]:
            names = None if columns is None else [self.obj.schema.names[i] for i in columns]
            return self.obj.reader(names).__arrow_c_stream__(), columns is not None

    class SecondsSource(ArrowScanSource):
        """DuckDB's own source of a pyarrow dataset, with durations in seconds."""

        schema_is_stable = True

        def __init__(self, dataset: Any) -> None:
            super().__init__(adapt(dataset))

        def __arrow_c_schema__(self) -> object:
            inner = arrow.pyarrow().Schema._import_from_c_capsule(self.obj.__arrow_c_schema__())
            return sql_schema(inner).__arrow_c_schema__()

        def rows(self) -> int | None:
            rows: int | None = self.obj.rows()
            return rows

        def accepts(self, predicate: Any) -> bool:
            # A filter on the durations compares seconds, which the dataset's own source
            # finds no match for in its types, so it leaves that filter to DuckDB.
            accepted: bool = self.obj.accepts(predicate)
            return accepted

        def stream(self, columns: Sequence[int] | None, filters: Sequence[Any]) -> tuple[Any, bool]:
            pa = arrow.pyarrow()
            capsule, exact = self.obj.stream(columns, filters)
            inner = pa.RecordBatchReader._import_from_c_capsule(capsule)
            batches = (sql_batch(batch) for batch in inner)
            shape = sql_schema(inner.schema)
            return pa.RecordBatchReader.from_batches(shape, batches).__arrow_c_stream__(), exact

    return ScanSources(ProjectingSource, SecondsSource)
