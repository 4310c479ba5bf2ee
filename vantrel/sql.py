"""SQL over a log with DuckDB (the `sql` extra): the events as the table `events`, streamed from
the core's columnar reader, with `processes` and `modules` beside it.

The connection cannot touch files, load extensions or reach the network: a query reads the log
and nothing else. Results leave through the caller (`vantrel sql ... -f csv > out.csv`).
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any

from vantrel import arrow, schema
from vantrel.api import Log, Where
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow

# DuckDB settings that keep a query inside the data it was given.
SAFE_CONFIG = {
    "enable_external_access": False,
    "autoinstall_known_extensions": False,
    "autoload_known_extensions": False,
}


def referenced_columns(query: str) -> list[str]:
    """The event columns a query names (every column for `*`), so that the core fills only
    those: a stream has no projection of its own."""
    if "*" in query:
        return [c.name for c in schema.columns() if c.name != "event_index"]
    words = {w.lower() for w in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", query)}
    names = [c.name for c in schema.columns() if c.name in words and c.name != "event_index"]
    return names or ["event_class"]


def process_tables(log: Log, tz: TzLike = None) -> tuple[pyarrow.Table, pyarrow.Table]:
    """The processes, and the modules of every process with its process_index."""
    pa = arrow.pyarrow()
    processes = log.processes(tz)
    modules = [
        {"process_index": p["process_index"], **m}
        for p in processes
        for m in log.modules(p["process_index"])
    ]
    module_table = (
        pa.Table.from_pylist(modules)
        if modules
        else pa.table(
            {"process_index": pa.array([], pa.int64()), "path": pa.array([], pa.string())}
        )
    )
    return pa.Table.from_pylist(processes), module_table


def connect(
    log: Log, query: str = "*", *, where: Where = None, tz: TzLike = None, num_threads: int = 0
) -> Any:
    """A DuckDB connection with the tables `events` (the columns `query` names, of the events
    that match `where`), `processes` and `modules`."""
    duckdb = arrow.require("duckdb", "sql")
    con = duckdb.connect(config=SAFE_CONFIG)
    events = log.stream(referenced_columns(query), where, tz=tz, num_threads=num_threads)
    con.register("events", events)
    processes, modules = process_tables(log, tz)
    con.register("processes", processes)
    con.register("modules", modules)
    return con


def query(
    log: Log, sql: str, *, where: Where = None, tz: TzLike = None, num_threads: int = 0
) -> pyarrow.Table:
    """The result of `sql` over the log, as a pyarrow Table. DuckDB's errors (syntax, unknown
    names) raise ValueError with its message."""
    con = connect(log, sql, where=where, tz=tz, num_threads=num_threads)
    duckdb = arrow.require("duckdb", "sql")
    try:
        result = con.sql(sql)
        if result is None:
            raise ValueError("the statement returns no rows")
        # Newer DuckDB names it to_arrow_table; older releases only fetch_arrow_table.
        fetch = getattr(result, "to_arrow_table", None) or result.fetch_arrow_table
        return fetch()
    except duckdb.Error as err:
        raise ValueError(str(err)) from err
    finally:
        con.close()
