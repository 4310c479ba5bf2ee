"""The `summary` command: the events per file, registry key, network endpoint or process."""

from __future__ import annotations

import click

from vantrel import api
from vantrel.analysis.views import SUMMARY_KINDS
from vantrel.cli.common import (
    VIEW_FORMATS,
    format_option,
    print_view,
    recover_option,
    timeout_option,
    top_option,
    tz_option,
    user_errors,
    where_option,
)
from vantrel.filtertext import Where


@click.command()
@click.argument("log")
@click.argument("kind", type=click.Choice(SUMMARY_KINDS))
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
    where: Where,
    top: int | None,
    tz: str | None,
    fmt: str,
    timeout: float | None,
    recover: bool,
) -> None:
    """Summarize the events per file, folder, extension, registry key, network endpoint or
    process.

    \b
    file      per path: opens, reads, writes, bytes, duration, processes, first/last time
    folder    the same per folder
    extension the same per file extension (".txt"; in lower case)
    registry  per key: opens, reads, writes, deletes, processes, first/last time
    network   per remote endpoint and protocol: direction, local port, connects, accepts,
              sends, receives, bytes, processes
    process   per process: events of each class, distinct files/keys/endpoints, first/last time
    """
    with api.open(log, recover=recover) as opened:
        table = opened.summary(kind, where, top, tz=tz, timeout=timeout)
        offset = opened.tz_offset(tz)
    print_view(table, fmt, offset)
