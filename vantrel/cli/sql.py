"""The `sql` command: a SQL query (DuckDB) over logs, a set of logs or a Parquet dataset."""

from __future__ import annotations

import json
import sys

import click

from vantrel import export
from vantrel.cli.common import (
    format_option,
    print_table,
    recover_option,
    table_console,
    timeout_option,
    tz_option,
    user_errors,
    where_option,
)
from vantrel.filtertext import Where


@click.command("sql")
@click.argument("logs", nargs=-1, required=True)
@click.argument("query")
@where_option
@tz_option
@format_option(("table", "csv", "jsonl"), "table")
@timeout_option
@recover_option
@user_errors
def sql_command(
    logs: tuple[str, ...],
    query: str,
    where: Where,
    tz: str | None,
    fmt: str,
    timeout: float | None,
    recover: bool,
) -> None:
    """Run a SQL QUERY (DuckDB) over the tables events, processes and modules.

    LOGS is one log, several logs or globs (events then has the columns log and computer,
    processes and modules the column log), or a Parquet dataset directory (events only).
    QUERY is one statement that reads: SELECT, WITH, FROM, VALUES, DESCRIBE, SUMMARIZE, SHOW,
    PIVOT, UNPIVOT or EXPLAIN. Durations are seconds.

    Example: vantrel sql LOG "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC"
    """
    from vantrel.sets import sql as sql_module

    table = sql_module.query_paths(
        logs, query, where=where, tz=tz, timeout=timeout, recover=recover
    )
    rows = sql_module.shown_rows(table)
    names = table.column_names
    if fmt == "table":
        print_table(table_console(), [{n: r[n] for n in names} for r in rows], names)
    elif fmt == "csv":
        export.write_csv([rows], names, sys.stdout, header=names)
    else:
        sys.stdout.write(
            "".join(json.dumps(r, ensure_ascii=False, default=str) + "\n" for r in rows)
        )
