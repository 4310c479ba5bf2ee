"""The `vantrel report` command: a behaviour report of chosen processes, as Markdown, HTML or
JSON."""

from __future__ import annotations

import sys
from dataclasses import replace
from pathlib import Path

import click

from vantrel import api, export
from vantrel.analysis.report import RENDERINGS, Report, behaviour_report
from vantrel.analysis.report.detections import fired_rules
from vantrel.cli.common import format_option, recover_option, tz_option, user_errors


def process_choice(text: str) -> str | int:
    """A --process value: digits are a PID, anything else a process name."""
    return int(text) if text.strip().isdigit() else text


def write_output(text: str, out: str) -> None:
    """Standard output for "-"; otherwise a file that appears whole or not at all."""
    data = text.encode("utf-8", errors="replace")  # a lone surrogate becomes "?"
    if out == "-":
        sys.stdout.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    with export.binary_output(out) as handle:
        handle.write(data)


@click.command("report")
@click.argument("log")
@click.option(
    "--process",
    "-p",
    "chosen",
    multiple=True,
    metavar="NAME|PID",
    help="A process to report on, with its descendants (repeatable). "
    "Default: the processes started during the capture.",
)
@click.option(
    "--exclude-noise/--no-exclude-noise",
    default=True,
    show_default=True,
    help="Leave out the usual Windows background.",
)
@click.option(
    "--noise",
    type=click.Path(exists=True, dir_okay=False, path_type=Path),
    help="A noise list (filter texts, one a line) instead of the shipped one.",
)
@click.option(
    "--rules",
    "rules",
    multiple=True,
    type=click.Path(exists=True, path_type=Path),
    help="Detection rule files or folders (repeatable): adds a Detections section of the "
    "rules that fired on the report's processes.",
)
@format_option(tuple(RENDERINGS), "md")
@tz_option
@click.option("--output", "-o", "out", default="-", help='Output file ("-": standard output).')
@recover_option
@user_errors
def report(
    log: str,
    chosen: tuple[str, ...],
    exclude_noise: bool,
    noise: Path | None,
    rules: tuple[Path, ...],
    fmt: str,
    tz: str | None,
    out: str,
    recover: bool,
) -> None:
    """Report what processes did: processes started, files, registry (autostart locations
    flagged), network endpoints, images loaded from user-writable folders, and a timeline."""
    with api.open(log, recover=recover) as opened:
        export.check_not_the_input(opened, out)
        made: Report = behaviour_report(
            opened, [process_choice(c) for c in chosen], exclude_noise, noise, tz=tz
        )
        if rules:
            pids = {p.pid for p in made.processes} if made.processes else None
            made = replace(made, hunted=True, detections=fired_rules(opened, rules, pids))
    write_output(RENDERINGS[fmt](made), out)
