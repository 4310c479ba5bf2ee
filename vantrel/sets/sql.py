"""SQL over a log with DuckDB (the `sql` extra): the events as the table `events`, streamed from
the core's columnar reader, with `processes` and `modules` beside it.

Over a set of logs, `events` has the `log` and `computer` columns and `processes` and `modules`
a `log` column; over a Parquet dataset directory (as `vantrel convert` writes), `events` is
the dataset, scanned by DuckDB with its projections and filters pushed down.

A query is one statement that reads, checked before it runs, on a connection that cannot touch
files, load extensions or change its settings (vantrel.sets.sql_guard): it reads the data it was
given and nothing else. DuckDB reads only the columns a query uses (vantrel.sets.sql_tables), with
durations as DECIMAL(18, 7) seconds. A query stops on Ctrl-C, at its time limit or when
cancelled, and so do the reads that feed it. Results leave through the caller
(`vantrel sql ... -f csv`).
"""

from __future__ import annotations

import contextlib
import os
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.api import Log
from vantrel.columnar import WAIT_STEP_SECONDS, CancelToken, StopWhen
from vantrel.errors import LogError, TimeoutError
from vantrel.filtertext import Where
from vantrel.processes import PROCESS_COLUMNS
from vantrel.sets import sql_guard
from vantrel.sets.logset import LogSet, open_many
from vantrel.sets.paths import GLOB_CHARACTERS
from vantrel.sets.sql_tables import EventsTable, events_table, register_dataset, register_events
from vantrel.times import NS_PER_SECOND
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow
    import pyarrow.dataset

# What a query runs over: one log, a set of logs, or a Parquet dataset directory.
Source = Log | LogSet | Path
# Data files of a dataset; names starting with these are not data (temporary files, manifests).
DATASET_SUFFIX = ".parquet"
HIDDEN_PREFIXES = (".", "_")
LOG_TABLES = ("events", "processes", "modules")
DATASET_TABLES = ("events",)
# Lines of DuckDB's messages worth keeping after the first.
DUCKDB_HINTS = ("Did you mean", "Candidate bindings")


# The columns of the modules table of a log without modules.
MODULE_COLUMNS = {"process_index": "int64", "path": "string"}


def process_tables(source: Log | LogSet, tz: TzLike = None) -> tuple[pyarrow.Table, pyarrow.Table]:
    """The processes, and the modules of every process with its process_index; over a set,
    each row led by its `log`."""
    processes = source.processes(tz)
    modules = [
        {**part.origin_row(), "process_index": p["process_index"], **m}
        for part in source.parts
        for p in part.log.processes()
        for m in part.log.modules(p["process_index"])
    ]
    leading = {"log": "string"} if source.origin_columns else {}
    return (
        # A capture that ended abruptly may have lost its processes: the columns stay.
        table_of(processes, {**leading, **PROCESS_COLUMNS}, typed=True),
        table_of(modules, {**leading, **MODULE_COLUMNS}),
    )


def arrow_type(kind: str) -> pyarrow.DataType:
    """The Arrow type of a column type of PROCESS_COLUMNS: times are instants in UTC."""
    pa = arrow.pyarrow()
    if kind == "timestamp":
        return pa.timestamp("us", tz="UTC")
    if kind == "duration":
        return pa.duration("us")
    return getattr(pa, kind)()


def table_of(
    rows: list[dict[str, Any]], columns: dict[str, str], *, typed: bool = False
) -> pyarrow.Table:
    """The rows as a table of the `columns` (name: type); without `typed`, the types are
    those of the values, and `columns` only serve a table without rows."""
    pa = arrow.pyarrow()
    if rows and not typed:
        return pa.Table.from_pylist(rows)
    schema = pa.schema([(name, arrow_type(kind)) for name, kind in columns.items()])
    return pa.Table.from_pylist(rows, schema=schema)


def dataset_files(directory: Path) -> list[str]:
    """The Parquet files of a dataset directory, without those a dataset reader skips (a
    name starting with "." or "_" anywhere below the directory). LogError when there are
    none."""
    files = [
        path
        for path in directory.rglob(f"*{DATASET_SUFFIX}")
        if path.is_file()
        and not any(p.startswith(HIDDEN_PREFIXES) for p in path.relative_to(directory).parts)
    ]
    if not files:
        raise LogError(f"{directory}: no {DATASET_SUFFIX} files in this dataset directory")
    return sorted(str(path) for path in files)


def events_dataset(directory: str | os.PathLike[str]) -> pyarrow.dataset.Dataset:
    """A Parquet dataset directory as a pyarrow dataset, with the values of its Hive
    partitions (`computer=NAME/date=...`) as columns."""
    ds = arrow.require("pyarrow.dataset", "arrow")
    base = Path(directory)
    partitioning = ds.HivePartitioning.discover(infer_dictionary=True)
    return ds.dataset(
        dataset_files(base),
        format="parquet",
        partitioning=partitioning,
        partition_base_dir=str(base),
    )


def register_tables(
    con: Any,
    source: Source,
    *,
    where: Where,
    tz: TzLike,
    num_threads: int,
    stop: StopWhen,
    halt: CancelToken,
) -> EventsTable | None:
    """The table `events` and, over logs, `processes` and `modules` on `con`: the events that
    match `where`, each read by DuckDB stopping when `halt` is triggered. The filter is
    scanned here, once, stopping as `stop` says."""
    if isinstance(source, Path):
        if where is not None or tz is not None:
            raise ValueError("a filter and a time zone apply to logs, not to a Parquet dataset")
        register_dataset(con, "events", events_dataset(source))
        return None
    chosen = source.selection(where, tz, stop=stop)
    reading = StopWhen.starting_now(None, halt)
    events = events_table(source, chosen, tz=tz, num_threads=num_threads, stop=reading)
    processes, modules = process_tables(source, tz)
    register_events(con, "events", events)
    con.register("processes", processes)
    con.register("modules", modules)
    return events


def query_paths(
    paths: Sequence[str],
    sql: str,
    *,
    where: Where = None,
    tz: TzLike = None,
    timeout: float | None = None,
    cancel: CancelToken | None = None,
    recover: bool = False,
) -> pyarrow.Table:
    """The result of `sql` over the logs, globs or dataset directory named by `paths`: one
    directory is a Parquet dataset, one log file is read as a log, anything else as a set.
    `recover` reads captures that ended abruptly (see vantrel.Log)."""

    def over(source: Source) -> pyarrow.Table:
        return query(source, sql, where=where, tz=tz, timeout=timeout, cancel=cancel)

    if len(paths) == 1:
        path = Path(paths[0])
        if path.is_dir():
            return over(path)
        if path.exists() or not GLOB_CHARACTERS.intersection(paths[0]):
            with Log(path, recover=recover) as log:
                return over(log)
    with open_many(paths, recover=recover) as logs:
        return over(logs)


def query(
    source: Source,
    sql: str,
    *,
    where: Where = None,
    tz: TzLike = None,
    num_threads: int = 0,
    timeout: float | None = None,
    cancel: CancelToken | None = None,
) -> pyarrow.Table:
    """The result of `sql` over a log, a set of logs or a Parquet dataset directory, as a
    pyarrow Table. A statement that does not only read, or that DuckDB rejects (syntax,
    unknown names), raises ValueError with the reason.

    The query and the filter's scan stop on Ctrl-C (KeyboardInterrupt), `timeout` seconds
    after this call (vantrel.TimeoutError) or when `cancel` is triggered from another thread
    (vantrel.Cancelled)."""
    duckdb = arrow.require("duckdb", "sql")
    stop = StopWhen.starting_now(timeout, cancel, call="query")
    halt = CancelToken()
    tables = DATASET_TABLES if isinstance(source, Path) else LOG_TABLES
    try:
        with sql_guard.locked_connection() as con:
            sql_guard.check_query(con, sql, tables)
            events = register_tables(
                con, source, where=where, tz=tz, num_threads=num_threads, stop=stop, halt=halt
            )
            return run(con, sql, stop, halt, events.failures if events else [])
    except TimeoutError:
        stop.check()  # whichever part ran out of time (the filter, a read), the query did
        raise
    except duckdb.Error as err:
        raise ValueError(one_line(str(err))) from err


def one_line(message: str) -> str:
    """DuckDB's message in one line: its first, with the names it suggests, without the
    query text it quotes or the candidate functions it lists."""
    lines = [line.strip() for line in message.splitlines() if line.strip()]
    hints = [line for line in lines[1:] if line.startswith(DUCKDB_HINTS)]
    return " ".join(lines[:1] + hints)


def run(
    con: Any, sql: str, stop: StopWhen, halt: CancelToken, failures: list[BaseException]
) -> pyarrow.Table:
    """The result of `sql`, run on a thread of its own while this one waits in short steps:
    Ctrl-C, the time limit or a cancel interrupt DuckDB and trigger `halt`, which ends the
    reads feeding it. A read that failed is raised as itself (from `failures`)."""
    outcome: list[Any] = []
    # Waited for rather than joined: a join that Ctrl-C interrupts can take the thread for
    # ended while it still runs (Python 3.11).
    done = threading.Event()

    def work() -> None:
        try:
            result = con.sql(sql)
            # Newer DuckDB names it to_arrow_table; older releases only fetch_arrow_table.
            fetch = getattr(result, "to_arrow_table", None) or result.fetch_arrow_table
            outcome.append(fetch())
        except BaseException as err:  # handed to the waiting thread, which raises it
            outcome.append(err)
        finally:
            done.set()

    threading.Thread(target=work, name="vantrel-sql", daemon=True).start()
    try:
        while not done.wait(WAIT_STEP_SECONDS):
            stop.check()
    except BaseException:
        halt.cancel()
        finish(con, done)
        raise
    result = outcome[0]
    if isinstance(result, BaseException):
        raise failures[0] if failures else result
    return result


def finish(con: Any, done: threading.Event) -> None:
    """Interrupts the statement `con` runs until its thread says it is `done`; DuckDB may not
    have started it yet. Another Ctrl-C meanwhile changes nothing: the connection must be free
    before it is closed."""
    duckdb = arrow.require("duckdb", "sql")
    while not done.is_set():
        with contextlib.suppress(duckdb.Error, KeyboardInterrupt):
            con.interrupt()
            done.wait(WAIT_STEP_SECONDS)


def interval_text(value: Any) -> str:
    """An interval (months, days, nanoseconds) as DuckDB writes one: "2 days 03:04:05.5"."""
    months, days, nanoseconds = value
    parts = [
        f"{n} {unit}{'' if abs(n) == 1 else 's'}"
        for n, unit in ((months, "month"), (days, "day"))
        if n
    ]
    if nanoseconds or not parts:
        sign = "-" if nanoseconds < 0 else ""
        seconds, fraction = divmod(abs(nanoseconds), NS_PER_SECOND)
        minutes, second = divmod(seconds, 60)
        hours, minute = divmod(minutes, 60)
        clock = f"{sign}{hours:02d}:{minute:02d}:{second:02d}"
        parts.append(clock + (f".{fraction:09d}".rstrip("0") if fraction else ""))
    return " ".join(parts)


def shown_rows(table: pyarrow.Table) -> list[dict[str, Any]]:
    """The rows of a result, with intervals as text: every output format shows them so."""
    pa = arrow.pyarrow()
    for index, column in enumerate(table.schema):
        if pa.types.is_interval(column.type):
            texts = [
                None if v is None else interval_text(v) for v in table.column(index).to_pylist()
            ]
            table = table.set_column(index, column.name, pa.array(texts, pa.string()))
    rows: list[dict[str, Any]] = table.to_pylist()
    return rows
