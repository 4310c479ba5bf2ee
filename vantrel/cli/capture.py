"""The commands that describe a capture: `info`, `processes` and `modules`."""

from __future__ import annotations

import click

from vantrel import api
from vantrel.cli.common import (
    MODULE_TABLE_COLUMNS,
    PROCESS_TABLE_COLUMNS,
    format_option,
    print_rows,
    recover_option,
    tz_option,
    user_errors,
)
from vantrel.processes import process_rows, shown_process


@click.command()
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


@click.command()
@click.argument("log")
@tz_option
@format_option(("table", "csv", "jsonl"), "table")
@recover_option
@user_errors
def processes(log: str, tz: str | None, fmt: str, recover: bool) -> None:
    """List the processes of the capture.

    Each with when it started and ended (an end the process table lacks comes from the
    process's Process Exit event), how long it ran and its exit status."""
    with api.open(log, recover=recover) as opened:
        offset = opened.tz_offset(tz)
        rows = [shown_process(row, offset) for row in process_rows(opened)]
    print_rows(rows, PROCESS_TABLE_COLUMNS, fmt)


@click.command()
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
