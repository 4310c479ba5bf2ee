"""The `vantrel stack` command: an event's call stack, frame by frame, with modules."""

from __future__ import annotations

import json
import sys
from typing import Any

import click

from vantrel import api
from vantrel.analysis.stacks import Frame, stack
from vantrel.cli.common import (
    format_option,
    print_table,
    recover_option,
    table_console,
    user_errors,
)

STACK_TABLE_COLUMNS = ("depth", "address", "location", "path", "kernel")


def table_row(frame: Frame) -> dict[str, Any]:
    return {
        "depth": frame.depth,
        "address": f"0x{frame.address:x}",
        "location": frame.location,
        "path": frame.module_path or "",
        "kernel": "kernel" if frame.kernel else "",
    }


def json_row(frame: Frame) -> dict[str, Any]:
    """A frame as JSON. Addresses and offsets are hexadecimal texts: 64-bit values do not
    survive JSON readers that hold numbers as doubles."""
    return {
        "depth": frame.depth,
        "address": f"0x{frame.address:x}",
        "module": frame.module,
        "module_path": frame.module_path,
        "offset": None if frame.offset is None else f"0x{frame.offset:x}",
        "location": frame.location,
        "kernel": frame.kernel,
    }


@click.command("stack")
@click.argument("log")
@click.argument("index", type=int)
@format_option(("table", "jsonl"), "table")
@recover_option
@user_errors
def stack_command(log: str, index: int, fmt: str, recover: bool) -> None:
    """Show the call stack of the event with event index INDEX, each frame in its module."""
    with api.open(log, recover=recover) as opened:
        frames = stack(opened, index)
    if fmt == "table":
        print_table(table_console(), [table_row(f) for f in frames], STACK_TABLE_COLUMNS)
    else:
        lines = (json.dumps(json_row(f), ensure_ascii=False) + "\n" for f in frames)
        sys.stdout.write("".join(lines))
