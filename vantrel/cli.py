"""The `vantrel` command: look into Process Monitor logs from a shell."""

from __future__ import annotations

import io
import json
import sys
from collections.abc import Sequence
from typing import Any

import click
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

from vantrel import api, export
from vantrel.cli_common import (
    MODULE_TABLE_COLUMNS,
    PROCESS_TABLE_COLUMNS,
    TABLE_PAGE_ROWS,
    cell_text,
    chosen_columns,
    columns_option,
    format_option,
    print_rows,
    print_table,
    recover_option,
    table_console,
    timeout_option,
    tz_option,
    user_errors,
    where_option,
)
from vantrel.cli_convert import convert_command
from vantrel.cli_report import report
from vantrel.cli_stack import stack_command
from vantrel.cli_summary import summary
from vantrel.cli_tree import tree_command
from vantrel.cli_view import view
from vantrel.columnar import DEFAULT_BATCH_EVENTS, Selection, StopWhen


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="vantrel")
def main() -> None:
    """Read, filter and export Process Monitor logs (PML)."""
    if sys.stdout is None:
        # Started with standard output closed: a command that writes there fails in one line
        # instead of printing nothing and reporting success.
        sys.stdout = ClosedOutput()


class ClosedOutput(io.TextIOBase):
    """Standard output when the process was started without one: every write fails."""

    def write(self, text: str) -> int:
        raise OSError("standard output is closed")

    @property
    def buffer(self) -> ClosedOutput:
        return self

    def writable(self) -> bool:
        return True


@main.command()
@click.argument("log")
@recover_option
@user_errors
def info(log: str, recover: bool) -> None:
    """Describe the captured system and count processes and events."""
    with api.open(log, recover=recover) as opened:
        details = opened.info()
    width = max(len(k) for k in details)
    for key, value in details.items():
        click.echo(f"{key:<{width}}  {value}")


@main.command()
@click.argument("log")
@tz_option
@format_option(("table", "csv", "jsonl"), "table")
@recover_option
@user_errors
def processes(log: str, tz: str | None, fmt: str, recover: bool) -> None:
    """List the processes of the capture."""
    with api.open(log, recover=recover) as opened:
        rows = opened.processes(tz)
    print_rows(rows, PROCESS_TABLE_COLUMNS, fmt)


@main.command()
@click.argument("log")
@click.argument("index", type=int)
@format_option(("table", "csv", "jsonl"), "table")
@recover_option
@user_errors
def modules(log: str, index: int, fmt: str, recover: bool) -> None:
    """List the modules of the process with process index INDEX."""
    with api.open(log, recover=recover) as opened:
        rows = opened.modules(index)
    print_rows(rows, MODULE_TABLE_COLUMNS, fmt)


@main.command()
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
    where: str | None,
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
        chosen = opened.selection(where, tz, offset, limit, timeout=stop.remaining())
        names = ["event_index", *plan.names]
        out = sys.stdout.buffer
        if fmt == "table" and table_console().is_terminal:
            # A terminal gets pages of rich tables, read a page at a time.
            indices = chosen_indices(opened, chosen)
            batches = opened.read_batches(indices, tz=tz, batch_size=TABLE_PAGE_ROWS, plan=plan)
            console = table_console()
            for rows in batches:
                print_table(console, rows, names)
            return
        sys.stdout.flush()
        if fmt == "table":
            stream = opened.stream(plan.names, tz=tz, shown=True, selected=chosen, stop=stop)
            write_plain_table(api.read_stream(stream), names, out)
        elif fmt == "csv":
            out.write(export.csv_header(plan.names))
            chunks = opened.text_chunks(plan.names, chosen, fmt="csv", tz=tz, stop=stop)
            export.write_chunks(chunks, out)
        else:
            chunks = opened.text_chunks(names, chosen, fmt="jsonl", tz=tz, stop=stop)
            export.write_chunks(chunks, out)
        out.flush()


def chosen_indices(log: api.Log, chosen: Selection) -> Sequence[int]:
    """The event indices of a selection, without copying a filter's indices."""
    base: Sequence[int] = (
        range(log.event_count) if chosen.indices is None else memoryview(chosen.indices)
    )
    end = None if chosen.stop < 0 else chosen.stop
    return base[chosen.start : end]


def write_plain_table(reader: Any, names: list[str], out: Any) -> None:
    """Rows as left-aligned text columns, written batch by batch as they come: the widths come
    from the header and the first batch, and longer values later simply run over."""
    widths: list[int] | None = None
    for batch in reader:
        columns = [[cell_text(v) for v in batch.column(n).to_pylist()] for n in names]
        if widths is None:
            widths = [max([len(n), *map(len, col)]) for n, col in zip(names, columns, strict=True)]
            out.write((plain_line(names, widths) + "\n").encode("utf-8"))
        lines = (plain_line(cells, widths) for cells in zip(*columns, strict=True))
        out.write("".join(line + "\n" for line in lines).encode("utf-8"))
    if widths is None:
        out.write((plain_line(names, [len(n) for n in names]) + "\n").encode("utf-8"))


def plain_line(cells: Sequence[str], widths: list[int]) -> str:
    return "   ".join(c.ljust(w) for c, w in zip(cells, widths, strict=True)).rstrip()


@main.command()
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
    where: str | None,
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
        from vantrel import views
        from vantrel.cli_summary import print_view

        table = views.count_by(opened, by, where, top, tz=tz, timeout=timeout)
        offset = opened.tz_offset(tz)
    print_view(table, fmt or "table", offset)


@main.command("export")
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
    where: str | None,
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


@main.command()
@click.argument("logs", nargs=-1, required=True)
@click.argument("query")
@where_option
@tz_option
@format_option(("table", "csv", "jsonl"), "table")
@recover_option
@user_errors
def sql(
    logs: tuple[str, ...], query: str, where: str | None, tz: str | None, fmt: str, recover: bool
) -> None:
    """Run a SQL QUERY (DuckDB) over the tables events, processes and modules.

    LOGS is one log, several logs or globs (events then has the columns log and computer,
    processes and modules the column log), or a Parquet dataset directory (events only).

    Example: vantrel sql LOG "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC"
    """
    from vantrel import sql as sql_module

    table = sql_module.query_paths(logs, query, where=where, tz=tz, recover=recover)
    rows = table.to_pylist()
    names = table.column_names
    if fmt == "table":
        print_table(table_console(), [{n: r[n] for n in names} for r in rows], names)
    elif fmt == "csv":
        export.write_csv([rows], names, sys.stdout, header=names)
    else:
        sys.stdout.write(
            "".join(json.dumps(r, ensure_ascii=False, default=str) + "\n" for r in rows)
        )


@main.command(context_settings={"ignore_unknown_options": True}, add_help_option=False)
@click.argument("args", nargs=-1, type=click.UNPROCESSED)
def demo(args: tuple[str, ...]) -> None:
    """Write the built-in sample log and walk through what Vantrel reads (see demo --help)."""
    from vantrel import demo as walkthrough

    sys.exit(walkthrough.main(list(args)))


# Commands defined in modules of their own.
main.add_command(tree_command)
main.add_command(stack_command)
main.add_command(summary)
main.add_command(report)
main.add_command(view)
main.add_command(convert_command)


if __name__ == "__main__":
    main()
