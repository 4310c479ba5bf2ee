"""The `vantrel` command: look into Process Monitor logs from a shell."""

from __future__ import annotations

import functools
import io
import json
import re
import sys
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import Any, ParamSpec, TypeVar

import click
from rich import box
from rich.console import Console
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table

from vantrel import api, export
from vantrel.arrow import MissingExtraError
from vantrel.columnar import DEFAULT_BATCH_EVENTS, Selection, StopWhen
from vantrel.errors import FilterError, LogError, TimeoutError, UnreadableEventsWarning

P = ParamSpec("P")
R = TypeVar("R")

PROCESS_TABLE_COLUMNS = (
    "process_index",
    "pid",
    "parent_pid",
    "process_name",
    "integrity",
    "user",
    "start_time",
)
MODULE_TABLE_COLUMNS = ("base_address", "size", "path", "version", "company")
TABLE_PAGE_ROWS = 1000
# Long texts that wrap in a table; the other columns keep their full width.
WRAPPING_COLUMNS = frozenset({"path", "detail", "command_line", "image_path", "user", "stacktrace"})
# Errors that reach the user as one line: unreadable logs (LogError), bad columns and
# arguments (ValueError), unknown process indices (IndexError), files (OSError), extras.
USER_ERRORS = (LogError, ValueError, IndexError, OSError, MissingExtraError, TimeoutError)


def user_errors(func: Callable[P, R]) -> Callable[P, R]:
    """Turn expected failures into click's one-line "Error: ..." and exit status 1."""

    @functools.wraps(func)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return reporting_warnings(func, *args, **kwargs)
        except BrokenPipeError:
            raise  # click ends quietly when a reader such as `head` goes away
        except KeyboardInterrupt:
            # One line and the shell's status for an interrupt; an export's file is gone.
            click.echo("Interrupted", err=True)
            sys.exit(130)
        except FilterError as err:
            raise click.ClickException(f"bad filter: {err}") from err
        except USER_ERRORS as err:
            raise click.ClickException(str(err) or type(err).__name__) from err

    return wrapper


def reporting_warnings(func: Callable[P, R], *args: P.args, **kwargs: P.kwargs) -> R:
    """Runs `func`; the unreadable events it met are reported in one line on standard error,
    other warnings as Python shows them."""
    caught: list[warnings.WarningMessage] = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UnreadableEventsWarning)
            return func(*args, **kwargs)
    finally:
        for w in caught:
            if issubclass(w.category, UnreadableEventsWarning):
                click.echo(f"Warning: {w.message}", err=True)
            else:
                warnings.showwarning(w.message, w.category, w.filename, w.lineno, w.file, w.line)


def columns_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--columns",
        "-c",
        multiple=True,
        help="Columns to show, comma separated or repeated (names or aliases).",
    )(func)


def where_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--where", "-w", help='Filter text, e.g. "process_name ~ notepad and not pid == 4".'
    )(func)


def timeout_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--timeout",
        type=click.FloatRange(min=0),
        help="Give up after this many seconds (the filter's scan and the reading).",
    )(func)


def tz_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--tz",
        help='Time zone: seconds east of UTC, "+02:00", "UTC-5" or a name like Europe/Berlin.',
    )(func)


def chosen_columns(columns: Sequence[str]) -> list[str] | None:
    names = [c.strip() for item in columns for c in item.split(",") if c.strip()]
    return names or None


# Characters a table never sends raw: control characters (an escape sequence in a path would
# drive the terminal), line and paragraph separators, and lone surrogates, which no output
# encoding takes.
UNSHOWABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")


def shown_text(text: str, limit: int | None = None) -> str:
    """A cell's text as a table shows it: control characters escaped (\\x1b, \\n), lone
    surrogates as U+FFFD, and at most `limit` characters."""
    if limit is not None and len(text) > limit:
        text = text[: max(limit - 1, 0)] + "…"
    return UNSHOWABLE.sub(_escaped, text)


def cell_text(value: object) -> str:
    """A value of a plain table: its shown text; nothing for a missing one."""
    return "" if value is None else shown_text(str(value))


def _escaped(match: re.Match[str]) -> str:
    ch = match.group()
    return "\ufffd" if "\ud800" <= ch <= "\udfff" else repr(ch)[1:-1]


def show_cell(name: str, value: object, limit: int | None = None) -> str:
    if name == "base_address" and isinstance(value, int):
        return f"0x{value:x}"
    return shown_text(export.csv_cell(name, value), limit)


def table_console() -> Console:
    """A console for tables: the terminal's width, or unbounded when output is redirected."""
    console = Console()
    return console if console.is_terminal else Console(width=1_000_000)


def print_table(console: Console, rows: Sequence[dict[str, Any]], names: Sequence[str]) -> None:
    table = Table(box=box.SIMPLE_HEAD, pad_edge=False, show_edge=False)
    for name in names:
        wraps = name in WRAPPING_COLUMNS
        table.add_column(name, overflow="fold", ratio=1 if wraps else None)
    # Cells are cut to the console's width first: a megabyte of text in one cell must not be
    # laid out whole.
    limit = console.width if console.is_terminal else None
    for row in rows:
        table.add_row(*(show_cell(n, row.get(n, ""), limit) for n in names))
    console.print(table)


def print_rows(rows: Sequence[dict[str, Any]], names: Sequence[str], fmt: str) -> None:
    """Rows of a listing (processes, modules) as a table, CSV or JSON lines."""
    if fmt == "table":
        print_table(table_console(), rows, names)
    elif fmt == "csv":
        keys = list(rows[0]) if rows else list(names)
        export.write_csv([list(rows)], keys, sys.stdout, header=keys)
    else:
        export.write_jsonl([list(rows)], sys.stdout)


def format_option(
    choices: Iterable[str], default: str | None
) -> Callable[[Callable[P, R]], Callable[P, R]]:
    return click.option(
        "--format",
        "-f",
        "fmt",
        type=click.Choice(list(choices)),
        default=default,
        show_default=default is not None,
        help="Output format.",
    )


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
@user_errors
def info(log: str) -> None:
    """Describe the captured system and count processes and events."""
    with api.open(log) as opened:
        details = opened.info()
    width = max(len(k) for k in details)
    for key, value in details.items():
        click.echo(f"{key:<{width}}  {value}")


@main.command()
@click.argument("log")
@tz_option
@format_option(("table", "csv", "jsonl"), "table")
@user_errors
def processes(log: str, tz: str | None, fmt: str) -> None:
    """List the processes of the capture."""
    with api.open(log) as opened:
        rows = opened.processes(tz)
    print_rows(rows, PROCESS_TABLE_COLUMNS, fmt)


@main.command()
@click.argument("log")
@click.argument("index", type=int)
@format_option(("table", "csv", "jsonl"), "table")
@user_errors
def modules(log: str, index: int, fmt: str) -> None:
    """List the modules of the process with process index INDEX."""
    with api.open(log) as opened:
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
) -> None:
    """Show events, optionally filtered."""
    with api.open(log) as opened:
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
@user_errors
def count(
    log: str,
    where: str | None,
    by: str | None,
    top: int | None,
    tz: str | None,
    fmt: str | None,
    timeout: float | None,
) -> None:
    """Count the events, or those that match --where; with --by, per value of columns."""
    if by is None and (top is not None or fmt is not None):
        raise click.UsageError("--top and --format go with --by")
    with api.open(log) as opened:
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
) -> None:
    """Write events to OUT as CSV, JSON lines or Parquet (by extension; "-" for stdout)."""
    stderr = Console(stderr=True)
    with api.open(log) as opened:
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
@click.argument("log")
@click.argument("query")
@where_option
@tz_option
@format_option(("table", "csv", "jsonl"), "table")
@user_errors
def sql(log: str, query: str, where: str | None, tz: str | None, fmt: str) -> None:
    """Run a SQL QUERY (DuckDB) over the tables events, processes and modules.

    Example: vantrel sql LOG "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC"
    """
    from vantrel import sql as sql_module

    with api.open(log) as opened:
        table = sql_module.query(opened, query, where=where, tz=tz)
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


if __name__ == "__main__":
    # Run as a script (python -m vantrel.cli): the commands are registered on the importable
    # module, whose last lines import the command modules (they import helpers from it).
    from vantrel.cli import main as registered

    registered()

# Commands defined in modules of their own. New ones are added here, below the script entry.
from vantrel.cli_tree import tree_command  # noqa: E402

main.add_command(tree_command)
from vantrel.cli_stack import stack_command  # noqa: E402

main.add_command(stack_command)

from vantrel.cli_summary import summary  # noqa: E402

main.add_command(summary)

from vantrel.cli_report import report  # noqa: E402

main.add_command(report)

from vantrel.cli_view import view  # noqa: E402

main.add_command(view)
