"""SQL over a log with DuckDB (the `sql` extra): the events as the table `events`, streamed from
the core's columnar reader, with `processes` and `modules` beside it.

Over a set of logs, `events` has the `log` and `computer` columns and `processes` and `modules`
a `log` column; over a Parquet dataset directory (as `vantrel convert` writes), `events` is
the dataset, scanned by DuckDB with its projections and filters pushed down.

The connection cannot touch files, load extensions or reach the network: a query reads the data
it was given and nothing else. Results leave through the caller (`vantrel sql ... -f csv`).
"""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantrel import arrow, schema
from vantrel.api import Log, Where
from vantrel.errors import LogError
from vantrel.logset import GLOB_CHARACTERS, LogSet, open_many
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow
    import pyarrow.dataset

# What a query runs over: one log, a set of logs, or a Parquet dataset directory.
Source = Log | LogSet | Path
# Data files of a dataset; names starting with these are not data (temporary files, manifests).
DATASET_SUFFIX = ".parquet"
HIDDEN_PREFIXES = (".", "_")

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


# The columns of the processes table, as Log.processes gives them, for a log without processes.
PROCESS_COLUMNS = {
    "process_index": "int64",
    "pid": "int64",
    "parent_pid": "int64",
    "parent_process_index": "int64",
    "authentication_id": "int64",
    "session": "int64",
    "start_time": "string",
    "end_time": "string",
    "virtualized": "int64",
    "is_64_bit": "bool",
    "integrity": "string",
    "user": "string",
    "process_name": "string",
    "image_path": "string",
    "command_line": "string",
    "company": "string",
    "version": "string",
    "description": "string",
}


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
    # A capture that ended abruptly may have lost its processes: the columns stay.
    process_table = (
        pa.Table.from_pylist(processes)
        if processes
        else pa.table({name: pa.array([], kind) for name, kind in PROCESS_COLUMNS.items()})
    )
    return process_table, module_table


def set_process_tables(logs: LogSet, tz: TzLike = None) -> tuple[pyarrow.Table, pyarrow.Table]:
    """The processes and modules of every log of a set, each row led by its `log`."""
    pa = arrow.pyarrow()
    processes, modules = [], []
    for part in logs.parts:
        own_processes, own_modules = process_tables(part.log, tz)
        processes.append(with_log_column(own_processes, part.origin.log))
        modules.append(with_log_column(own_modules, part.origin.log))
    return (
        pa.concat_tables(processes, promote_options="permissive"),
        pa.concat_tables(modules, promote_options="permissive"),
    )


def with_log_column(table: pyarrow.Table, log: str) -> pyarrow.Table:
    pa = arrow.pyarrow()
    return table.add_column(0, "log", pa.array([log] * table.num_rows, pa.string()))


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


def connect(
    source: Source,
    query: str = "*",
    *,
    where: Where = None,
    tz: TzLike = None,
    num_threads: int = 0,
) -> Any:
    """A DuckDB connection with the table `events` (the columns `query` names, of the events
    that match `where`) and, over logs, `processes` and `modules`."""
    duckdb = arrow.require("duckdb", "sql")
    con = duckdb.connect(config=SAFE_CONFIG)
    if isinstance(source, Path):
        if where is not None or tz is not None:
            raise ValueError("a filter and a time zone apply to logs, not to a Parquet dataset")
        con.register("events", events_dataset(source))
        return con
    columns = referenced_columns(query)
    if isinstance(source, Log):
        con.register("events", source.stream(columns, where, tz=tz, num_threads=num_threads))
        processes, modules = process_tables(source, tz)
    else:
        con.register("events", source.stream(columns, where, tz=tz))
        processes, modules = set_process_tables(source, tz)
    con.register("processes", processes)
    con.register("modules", modules)
    return con


def query_paths(
    paths: Sequence[str],
    sql: str,
    *,
    where: Where = None,
    tz: TzLike = None,
    recover: bool = False,
) -> pyarrow.Table:
    """The result of `sql` over the logs, globs or dataset directory named by `paths`: one
    directory is a Parquet dataset, one log file is read as a log, anything else as a set.
    `recover` reads captures that ended abruptly (see vantrel.Log)."""
    if len(paths) == 1:
        path = Path(paths[0])
        if path.is_dir():
            return query(path, sql, where=where, tz=tz)
        if path.exists() or not GLOB_CHARACTERS.intersection(paths[0]):
            with Log(path, recover=recover) as log:
                return query(log, sql, where=where, tz=tz)
    with open_many(paths, recover=recover) as logs:
        return query(logs, sql, where=where, tz=tz)


def query(
    source: Source, sql: str, *, where: Where = None, tz: TzLike = None, num_threads: int = 0
) -> pyarrow.Table:
    """The result of `sql` over a log, a set of logs or a Parquet dataset directory, as a
    pyarrow Table. DuckDB's errors (syntax, unknown names) raise ValueError with its
    message."""
    con = connect(source, sql, where=where, tz=tz, num_threads=num_threads)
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
