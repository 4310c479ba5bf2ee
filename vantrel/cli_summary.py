"""The `summary` command, and the printing of view tables that `count --by` shares."""

from __future__ import annotations

from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any

import click

from vantrel import api, views
from vantrel.cli_common import (
    format_option,
    print_rows,
    recover_option,
    timeout_option,
    tz_option,
    user_errors,
    where_option,
)

if TYPE_CHECKING:
    import pyarrow

VIEW_FORMATS = ("table", "csv", "jsonl")
# Digits a table shows of a float column; CSV and JSON lines keep every digit.
TABLE_DIGITS = {views.SHARE: 4, "duration": 7}
TICKS_PER_SECOND = 10_000_000
UNIX_EPOCH = datetime(1970, 1, 1)


def top_option(func: Any) -> Any:
    return click.option(
        "--top", type=click.IntRange(min=0), help="Show only the first N rows (largest counts)."
    )(func)


@click.command()
@click.argument("log")
@click.argument("kind", type=click.Choice(views.SUMMARY_KINDS))
@where_option
@top_option
@tz_option
@format_option(VIEW_FORMATS, "table")
@timeout_option
@recover_option
@user_errors
def summary(
    log: str,
    kind: str,
    where: str | None,
    top: int | None,
    tz: str | None,
    fmt: str,
    timeout: float | None,
    recover: bool,
) -> None:
    """Summarize the events per file, registry key, network endpoint or process.

    \b
    file      per path: opens, reads, writes, bytes, duration, processes, first/last time
    registry  per key: opens, reads, writes, deletes, processes
    network   per remote endpoint and protocol: connects, sends, receives, bytes, processes
    process   per process: events of each class, distinct files/keys/endpoints, first/last time
    """
    with api.open(log, recover=recover) as opened:
        table = views.summary(opened, kind, where, top, tz=tz, timeout=timeout)
        offset = opened.tz_offset(tz)
    print_view(table, fmt, offset)


def print_view(table: pyarrow.Table, fmt: str, tz_offset: int = 0) -> None:
    """A view's rows as a table, CSV or JSON lines; times as rows show them, `tz_offset`
    seconds east of UTC."""
    names = table.column_names
    columns = {name: shown_column(table, name, tz_offset) for name in names}
    rows = [dict(zip(names, values, strict=True)) for values in zip(*columns.values(), strict=True)]
    if fmt == "table":
        rows = [{n: table_value(n, v) for n, v in row.items()} for row in rows]
    print_rows(rows, names, fmt)


def shown_column(table: pyarrow.Table, name: str, tz_offset: int) -> list[Any]:
    """The values of a column, with times and durations as the texts rows show."""
    import pyarrow as pa

    column = table[name]
    if pa.types.is_timestamp(column.type):
        return [time_text(v, tz_offset) for v in column.cast(pa.int64()).to_pylist()]
    if pa.types.is_duration(column.type):
        return [duration_text(v) for v in column.cast(pa.int64()).to_pylist()]
    return list(column.to_pylist())


def time_text(ns: int | None, tz_offset: int) -> str | None:
    """ "YYYY-MM-DDTHH:MM:SS.fffffff", as the timestamp column shows a time."""
    if ns is None:
        return None
    ticks = ns // 100 + tz_offset * TICKS_PER_SECOND
    secs, rest = divmod(ticks, TICKS_PER_SECOND)
    return f"{UNIX_EPOCH + timedelta(seconds=secs):%Y-%m-%dT%H:%M:%S}.{rest:07d}"


def duration_text(ns: int | None) -> str | None:
    if ns is None:
        return None
    secs, rest = divmod(ns // 100, TICKS_PER_SECOND)
    return f"{secs}.{rest:07d}"


def table_value(name: str, value: Any) -> Any:
    digits = TABLE_DIGITS.get(name)
    if digits is None or not isinstance(value, float):
        return value
    return f"{value:.{digits}f}"
