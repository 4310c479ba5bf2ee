"""Helpers shared by the command modules: options, one-line errors, and tables (of rows, and
of the views' Arrow tables, times as rows show them)."""

from __future__ import annotations

import functools
import sys
import warnings
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, ParamSpec, TypeVar

import click
from rich import box
from rich.console import Console
from rich.table import Table

from vantrel import export
from vantrel.analysis.views import SHARE
from vantrel.arrow import MissingExtraError
from vantrel.errors import FilterError, LogError, TimeoutError, UnreadableEventsWarning
from vantrel.filtertext import Where, compile_filter
from vantrel.printable import printable
from vantrel.recovery import RecoveredLogWarning
from vantrel.rulefiles import rules
from vantrel.times import column_texts

if TYPE_CHECKING:
    import pyarrow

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
    "end_time",
    "lifetime",
    "exit_status",
)
MODULE_TABLE_COLUMNS = ("base_address", "size", "path", "version", "company")
TABLE_PAGE_ROWS = 1000
# Long texts that wrap in a table; the other columns keep their full width.
WRAPPING_COLUMNS = frozenset({"path", "detail", "command_line", "image_path", "user", "stacktrace"})
# Errors that reach the user as one line: unreadable logs (LogError), bad columns and
# arguments (ValueError), unknown process indices (IndexError), files (OSError), extras.
USER_ERRORS = (LogError, ValueError, IndexError, OSError, MissingExtraError, TimeoutError)
# Warnings about damage a command read past, each shown as one line on standard error.
LOG_WARNINGS = (UnreadableEventsWarning, RecoveredLogWarning)
VIEW_FORMATS = ("table", "csv", "jsonl")
# Digits a table shows of a float column of a view; CSV and JSON lines keep every digit.
TABLE_DIGITS = {SHARE: 4, "duration": 7}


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
    """Runs `func`; the damage it read past (unreadable events, a capture that ended abruptly)
    is reported in one line each on standard error, other warnings as Python shows them."""
    caught: list[warnings.WarningMessage] = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            for category in LOG_WARNINGS:
                warnings.simplefilter("always", category)
            return func(*args, **kwargs)
    finally:
        for w in caught:
            if issubclass(w.category, LOG_WARNINGS):
                click.echo(f"Warning: {w.message}", err=True)
            else:
                warnings.showwarning(w.message, w.category, w.filename, w.lineno, w.file, w.line)


def recover_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--recover",
        is_flag=True,
        help="Read a capture that ended abruptly (its writer died) as far as it goes; a warning "
        "says what was lost.",
    )(func)


def columns_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--columns",
        "-c",
        multiple=True,
        help="Columns to show, comma separated or repeated (names or aliases).",
    )(func)


def where_option(func: Callable[..., R]) -> Callable[..., R]:
    """The options --where and --filter-file (a rule file), given to the command as one
    filter, `where`: both given are and-ed."""

    @functools.wraps(func)
    def with_rules(*args: Any, where: str | None, filter_file: Path | None, **kwargs: Any) -> R:
        return func(*args, where=where_of(where, filter_file), **kwargs)

    with_file = click.option(
        "--filter-file",
        type=click.Path(exists=True, dir_okay=False, path_type=Path),
        help="A rule file (JSON or TOML) of include and exclude rules, as a filter dialog "
        "keeps them; and-ed with --where.",
    )(with_rules)
    return click.option(
        "--where",
        "-w",
        help='Filter text, e.g. "process_name == notepad.exe and path contains Users".',
    )(with_file)


def where_of(where: str | None, filter_file: Path | None) -> Where:
    """The filter of --where and --filter-file; a bad one ends the command with one line."""
    if filter_file is None:
        return where
    try:
        from_file = rules(filter_file)
        if where is None or from_file is None:
            return from_file if where is None else where
        return from_file.joined(compile_filter(where))
    except FilterError as err:
        raise click.ClickException(f"bad filter: {err}") from err
    except OSError as err:
        raise click.ClickException(str(err)) from err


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


def top_option(func: Callable[P, R]) -> Callable[P, R]:
    return click.option(
        "--top", type=click.IntRange(min=0), help="Show only the first N rows (largest counts)."
    )(func)


def chosen_columns(columns: Sequence[str]) -> list[str] | None:
    names = [c.strip() for item in columns for c in item.split(",") if c.strip()]
    return names or None


def show_cell(name: str, value: object, limit: int | None = None) -> str:
    if name == "base_address" and isinstance(value, int):
        return f"0x{value:x}"
    return printable(export.csv_cell(name, value), limit)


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
    texts = column_texts(table[name], tz_offset)
    return list(table[name].to_pylist()) if texts is None else texts


def table_value(name: str, value: Any) -> Any:
    digits = TABLE_DIGITS.get(name)
    if digits is None or not isinstance(value, float):
        return value
    return f"{value:.{digits}f}"
