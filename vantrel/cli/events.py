"""The commands that read events: `events`, `count` (with --by, per value of columns) and
`export`."""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any

import click
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

from vantrel import api, arrow, export
from vantrel.cli.common import (
    TABLE_PAGE_ROWS,
    chosen_columns,
    columns_option,
    format_option,
    print_table,
    print_view,
    recover_option,
    table_console,
    timeout_option,
    tz_option,
    user_errors,
    where_option,
)
from vantrel.columnar import DEFAULT_BATCH_EVENTS, StopWhen
from vantrel.filtertext import Where
from vantrel.printable import printable

# Longest cell of a table written to a file or pipe, in characters: a table is for reading;
# csv and jsonl keep whole values.
PLAIN_CELL_CHARACTERS = 8192


@click.command()
@click.argument("log")
@where_option
@columns_option
@tz_option
@click.option("--limit", "-n", type=click.IntRange(min=0), help="Show at most N events.")
@click.option("--offset", type=click.IntRange(min=0), default=0, help="Skip the first N matches.")
@format_option(("table", "csv", "jsonl"), "table")
@timeout_option
@recover_option
@user_errors
def events(
    log: str,
    where: Where,
    columns: tuple[str, ...],
    tz: str | None,
    limit: int | None,
    offset: int,
    fmt: str,
    timeout: float | None,
    recover: bool,
) -> None:
    """Show events, optionally filtered."""
    with api.open(log, recover=recover) as opened:
        plan = opened.plan_columns(chosen_columns(columns))
        stop = StopWhen.starting_now(timeout)
        chosen = opened.selection(where, tz, offset, limit, stop=stop)
        names = ["event_index", *plan.names]
        out = sys.stdout.buffer
        if fmt == "table" and table_console().is_terminal:
            # A terminal gets pages of rich tables, read a page at a time.
            events = chosen.events()
            batches = opened.read_batches(events, tz=tz, batch_size=TABLE_PAGE_ROWS, plan=plan)
            console = table_console()
            for rows in batches:
                print_table(console, rows, names)
            return
        sys.stdout.flush()
        if fmt == "table":
            stream = opened.stream(plan.names, tz=tz, shown=True, selected=chosen, stop=stop)
            write_plain_table(stream.read(), names, out)
        elif fmt == "csv":
            out.write(export.csv_header(plan.names))
            chunks = opened.text_chunks(plan.names, chosen, fmt="csv", tz=tz, stop=stop)
            export.write_chunks(chunks, out)
        else:
            chunks = opened.text_chunks(names, chosen, fmt="jsonl", tz=tz, stop=stop)
            export.write_chunks(chunks, out)
        out.flush()


def write_plain_table(reader: Any, names: list[str], out: Any) -> None:
    """Rows as left-aligned text columns, written batch by batch as they come: the widths come
    from the header and the first batch, and longer values later simply run over. Cells are
    cut to PLAIN_CELL_CHARACTERS in Arrow, before any of them becomes a Python text."""
    widths: list[int] | None = None
    for batch in reader:
        columns = [plain_cells(batch.column(n)) for n in names]
        if widths is None:
            widths = [max([len(n), *map(len, col)]) for n, col in zip(names, columns, strict=True)]
            out.write((plain_line(names, widths) + "\n").encode("utf-8"))
        lines = (plain_line(cells, widths) for cells in zip(*columns, strict=True))
        out.write("".join(line + "\n" for line in lines).encode("utf-8"))
    if widths is None:
        out.write((plain_line(names, [len(n) for n in names]) + "\n").encode("utf-8"))


def plain_cells(column: Any) -> list[str]:
    """The cells of one column of a batch, each at most PLAIN_CELL_CHARACTERS long."""
    pa = arrow.pyarrow()
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        # One more character than shown, so that printable() marks the cut.
        column = arrow.require("pyarrow.compute", "arrow").utf8_slice_codeunits(
            column, 0, PLAIN_CELL_CHARACTERS + 1
        )
    return [
        "" if v is None else printable(str(v), PLAIN_CELL_CHARACTERS) for v in column.to_pylist()
    ]


def plain_line(cells: Sequence[str], widths: list[int]) -> str:
    return "   ".join(c.ljust(w) for c, w in zip(cells, widths, strict=True)).rstrip()


@click.command()
@click.argument("log")
@where_option
@click.option(
    "--by",
    help="Count the events of each value of these columns (comma separated), largest first.",
)
@click.option("--top", type=click.IntRange(min=0), help="With --by: only the N largest counts.")
@tz_option
@format_option(("table", "csv", "jsonl"), None)
@timeout_option
@recover_option
@user_errors
def count(
    log: str,
    where: Where,
    by: str | None,
    top: int | None,
    tz: str | None,
    fmt: str | None,
    timeout: float | None,
    recover: bool,
) -> None:
    """Count the events, or those that match --where; with --by, per value of columns."""
    if by is None and (top is not None or fmt is not None):
        raise click.UsageError("--top and --format go with --by")
    with api.open(log, recover=recover) as opened:
        if by is None:
            click.echo(opened.count(where, tz, timeout=timeout))
            return
        table = opened.count_by(by, where, top, tz=tz, timeout=timeout)
        offset = opened.tz_offset(tz)
    print_view(table, fmt or "table", offset)


@click.command("export")
@click.argument("log")
@click.argument("out")
@where_option
@columns_option
@tz_option
@format_option(export.FORMATS, None)
@click.option("--batch-size", type=click.IntRange(min=1), default=DEFAULT_BATCH_EVENTS)
@timeout_option
@recover_option
@user_errors
def export_command(
    log: str,
    out: str,
    where: Where,
    columns: tuple[str, ...],
    tz: str | None,
    fmt: str | None,
    batch_size: int,
    timeout: float | None,
    recover: bool,
) -> None:
    """Write events to OUT as CSV, JSON lines or Parquet (by extension; "-" for stdout)."""
    stderr = Console(stderr=True)
    with api.open(log, recover=recover) as opened:
        if not stderr.is_terminal:
            export.export(
                opened, out, chosen_columns(columns), where, tz, fmt, batch_size, timeout=timeout
            )
            return
        columns_shown = [TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn()]
        # The bar draws on standard error only: standard output may be the export itself.
        bar_columns = [*columns_shown, TimeRemainingColumn()]
        with Progress(
            *bar_columns, console=stderr, redirect_stdout=False, redirect_stderr=False
        ) as bar:
            task = bar.add_task("Exporting", total=None)
            export.export(
                opened,
                out,
                chosen_columns(columns),
                where,
                tz,
                fmt,
                batch_size,
                on_start=lambda total: bar.update(task, total=total),
                progress=lambda done: bar.advance(task, done),
                timeout=timeout,
            )
