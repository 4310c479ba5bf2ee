"""The `vantrel` command: look into Process Monitor logs from a shell."""

from __future__ import annotations

import importlib
import io
import json
import platform
import sys
from collections.abc import Sequence
from typing import Any

import click
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

from vantrel import api, arrow, export
from vantrel.cli_common import (
    MODULE_TABLE_COLUMNS,
    PROCESS_TABLE_COLUMNS,
    TABLE_PAGE_ROWS,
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
from vantrel.columnar import DEFAULT_BATCH_EVENTS, Selection, StopWhen
from vantrel.printable import printable

# Longest cell of a table written to a file or pipe, in characters: a table is for reading;
# csv and jsonl keep whole values.
PLAIN_CELL_CHARACTERS = 8192

# Commands in modules of their own, imported only when one of them runs: name -> (module,
# attribute, the first sentence of its help, which `vantrel --help` lists without importing it).
LAZY_COMMANDS = {
    "convert": (
        "vantrel.cli_convert",
        "convert_command",
        "Convert LOGS (files, glob patterns or directories) into a Parquet dataset for DuckDB, "
        "Spark, Trino or Dask: zstd, row groups of about a million rows, every row with its log "
        "and computer.",
    ),
    "report": (
        "vantrel.cli_report",
        "report",
        "Report what processes did: processes started, files, registry (autostart locations "
        "flagged), network endpoints, images loaded from user-writable folders, and a timeline.",
    ),
    "stack": (
        "vantrel.cli_stack",
        "stack_command",
        "Show the call stack of the event with event index INDEX, each frame in its module.",
    ),
    "summary": (
        "vantrel.cli_summary",
        "summary",
        "Summarize the events per file, registry key, network endpoint or process.",
    ),
    "tree": (
        "vantrel.cli_tree",
        "tree_command",
        "Show the processes as a tree of parents and children.",
    ),
    "view": (
        "vantrel.cli_view",
        "view",
        "Browse LOGS in a web browser, served on this machine until Ctrl-C.",
    ),
}


class LazyCommand(click.Command):
    """Stands for a command of LAZY_COMMANDS in lists (help, completion) and imports the real
    one as soon as a context is made for it, that is when it runs or its arguments complete."""

    def __init__(self, name: str, module: str, attribute: str, summary: str) -> None:
        super().__init__(name, help=summary)
        self.module = module
        self.attribute = attribute

    def load(self) -> click.Command:
        command = getattr(importlib.import_module(self.module), self.attribute)
        assert isinstance(command, click.Command)
        return command

    def make_context(
        self,
        info_name: str | None,
        args: list[str],
        parent: click.Context | None = None,
        **extra: Any,
    ) -> click.Context:
        return self.load().make_context(info_name, args, parent, **extra)


class LazyGroup(click.Group):
    """The command group, with the commands of LAZY_COMMANDS imported on demand so that
    `vantrel --help` and commands defined here start quickly."""

    def list_commands(self, ctx: click.Context) -> list[str]:
        return sorted({*super().list_commands(ctx), *LAZY_COMMANDS})

    def get_command(self, ctx: click.Context, cmd_name: str) -> click.Command | None:
        command = super().get_command(ctx, cmd_name)
        if command is None and cmd_name in LAZY_COMMANDS:
            command = LazyCommand(cmd_name, *LAZY_COMMANDS[cmd_name])
        return command


def version_text() -> str:
    """The package's version and what its extension was built with."""
    from importlib.metadata import version

    import _pml_core

    core = _pml_core.build_info()
    pcre2 = [
        "static" if core["pcre2_static"] else "shared library",
        "JIT" if core["pcre2_jit"] else "no JIT",
    ]
    return (
        f"vantrel {version('vantrel')}\n"
        f"core: {core['compiler']}, PCRE2 {core['pcre2']} ({', '.join(pcre2)}), "
        f"SIMD {core['simd']}\n"
        f"Python {platform.python_version()} ({platform.python_implementation()}, "
        f"{platform.system()} {platform.machine()})"
    )


def print_version(ctx: click.Context, _param: click.Parameter, value: bool) -> None:
    if value and not ctx.resilient_parsing:
        click.echo(version_text())
        ctx.exit()


@click.group(cls=LazyGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.option(
    "--version",
    is_flag=True,
    expose_value=False,
    is_eager=True,
    callback=print_version,
    help="Show the version and build details, and exit.",
)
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
@timeout_option
@recover_option
@user_errors
def sql(
    logs: tuple[str, ...],
    query: str,
    where: str | None,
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
    from vantrel import sql as sql_module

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


@main.command(context_settings={"ignore_unknown_options": True}, add_help_option=False)
@click.argument("args", nargs=-1, type=click.UNPROCESSED)
def demo(args: tuple[str, ...]) -> None:
    """Write the built-in sample log and walk through what Vantrel reads (see demo --help)."""
    from vantrel import demo as walkthrough

    sys.exit(walkthrough.main(list(args)))


if __name__ == "__main__":
    main()
