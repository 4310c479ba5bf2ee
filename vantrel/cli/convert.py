"""The `convert` command: many logs to one Parquet dataset, in parallel."""

from __future__ import annotations

import sys

import click
from rich.console import Console
from rich.progress import BarColumn, Progress, TaskProgressColumn, TextColumn, TimeRemainingColumn

from vantrel.cli.common import (
    chosen_columns,
    columns_option,
    recover_option,
    timeout_option,
    user_errors,
    where_option,
)
from vantrel.filtertext import Where
from vantrel.sets import convert
from vantrel.sets.convert_worker import Outcome
from vantrel.sets.origin import shown_path


def outcome_line(outcome: Outcome) -> str:
    """A log's line: what became of it, its path shown even when not UTF-8."""
    if outcome.error is not None:
        return shown_path(f"failed {outcome.path}: {outcome.error}")
    return shown_path(f"converted {outcome.path}: {outcome.rows} rows")


class LineWatcher(convert.Watcher):
    """One line per log on standard error, for logs and pipes: no bar to redraw."""

    def finished(self, outcome: Outcome) -> None:
        if outcome.warning is not None:
            click.echo(f"Warning: {outcome.warning}", err=True)
        click.echo(outcome_line(outcome), err=True)


class BarWatcher(convert.Watcher):
    """A bar across all logs on a terminal; failures are printed above it as they come."""

    def __init__(self, bar: Progress) -> None:
        self.bar = bar
        self.task = bar.add_task("Converting", total=None)
        self.logs = 0
        self.done = 0

    def started(self, logs: int, total_bytes: int) -> None:
        self.logs = logs
        self.bar.update(self.task, total=total_bytes, description=self.description())

    def progress(self, done_bytes: int) -> None:
        self.bar.update(self.task, completed=done_bytes)

    def finished(self, outcome: Outcome) -> None:
        self.done += 1
        self.bar.update(self.task, description=self.description())
        if outcome.warning is not None:
            self.bar.console.print(f"Warning: {outcome.warning}", markup=False)
        if outcome.error is not None:
            self.bar.console.print(outcome_line(outcome), markup=False)

    def description(self) -> str:
        return f"Converting {self.done}/{self.logs} logs"


@click.command("convert")
@click.argument("logs", nargs=-1, required=True)
@click.option(
    "--to",
    "out_dir",
    required=True,
    help="The dataset's directory (created if needed; a re-run adds new and changed logs).",
)
@click.option(
    "--partition-by",
    help="Hive partitions, comma separated: computer, date (the event's UTC date), log.",
)
@click.option(
    "--jobs",
    "-j",
    type=click.IntRange(min=1),
    help="Logs converted at once, each in its own process (default: one per core).",
)
@where_option
@columns_option
@timeout_option
@recover_option
@user_errors
def convert_command(
    logs: tuple[str, ...],
    out_dir: str,
    partition_by: str | None,
    jobs: int | None,
    where: Where,
    columns: tuple[str, ...],
    timeout: float | None,
    recover: bool,
) -> None:
    """Convert LOGS (files, glob patterns or directories) into a Parquet dataset for DuckDB,
    Spark, Trino or Dask: zstd, row groups of about a million rows, every row with its log
    and computer.

    Logs already converted (same size and modification time) are skipped; a log that cannot
    be read is reported and the others are converted (exit status 1)."""
    stderr = Console(stderr=True)
    args = (logs, out_dir, chosen_columns(columns), where, partition_by, jobs, timeout)
    if stderr.is_terminal:
        bar_columns = [TextColumn("{task.description}"), BarColumn(), TaskProgressColumn()]
        with Progress(*bar_columns, TimeRemainingColumn(), console=stderr) as bar:
            summary = convert.convert(*args, watcher=BarWatcher(bar), recover=recover)
    else:
        summary = convert.convert(*args, watcher=LineWatcher(), recover=recover)
    click.echo(summary_line(summary, out_dir))
    if summary.failed:
        sys.exit(1)


def summary_line(summary: convert.Summary, out_dir: str) -> str:
    return (
        f"{len(summary.converted)} converted ({summary.rows} rows), "
        f"{len(summary.skipped)} already converted, {len(summary.failed)} failed "
        f"in {summary.seconds:.1f} s: {shown_path(out_dir)}"
    )
