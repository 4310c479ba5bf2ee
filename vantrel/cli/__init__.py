"""The `vantrel` command: look into Process Monitor logs from a shell.

The command group is here; each group of commands lives in a module of its own, imported only
when one of its commands runs or completes (`vantrel --help` lists them all from LAZY_COMMANDS
without importing any): `capture` (info, processes, modules), `events` (events, count,
export), `summary`, `tree`, `stack`, `report`, `hunt`, `sql`, `convert`, `view` and `demo`.
"""

from __future__ import annotations

import importlib
import io
import platform
import sys
from typing import Any

import click

# Every command: name -> (module, attribute, the first sentence of its help, which `vantrel
# --help` lists without importing the module).
LAZY_COMMANDS = {
    "convert": (
        "vantrel.cli.convert",
        "convert_command",
        "Convert LOGS (files, glob patterns or directories) into a Parquet dataset for DuckDB, "
        "Spark, Trino or Dask: zstd, row groups of about a million rows, every row with its log "
        "and computer.",
    ),
    "count": (
        "vantrel.cli.events",
        "count",
        "Count the events, or those that match --where; with --by, per value of columns.",
    ),
    "demo": (
        "vantrel.cli.demo",
        "demo",
        "Write the built-in sample log and walk through what Vantrel reads (see demo --help).",
    ),
    "events": ("vantrel.cli.events", "events", "Show events, optionally filtered."),
    "export": (
        "vantrel.cli.events",
        "export_command",
        'Write events to OUT as CSV, JSON lines or Parquet (by extension; "-" for stdout).',
    ),
    "hunt": (
        "vantrel.cli.hunt",
        "hunt_command",
        "Find the events that detection rules (Sigma) describe in LOGS (a log, several, globs "
        "or folders of logs).",
    ),
    "info": (
        "vantrel.cli.capture",
        "info",
        "Describe the captured system and count processes and events.",
    ),
    "modules": (
        "vantrel.cli.capture",
        "modules",
        "List the modules of the process with process index INDEX.",
    ),
    "processes": ("vantrel.cli.capture", "processes", "List the processes of the capture."),
    "report": (
        "vantrel.cli.report",
        "report",
        "Report what processes did: processes started, files, registry (autostart locations "
        "flagged), network endpoints, images loaded from user-writable folders, and a timeline.",
    ),
    "sql": (
        "vantrel.cli.sql",
        "sql_command",
        "Run a SQL QUERY (DuckDB) over the tables events, processes and modules.",
    ),
    "stack": (
        "vantrel.cli.stack",
        "stack_command",
        "Show the call stack of the event with event index INDEX, each frame in its module.",
    ),
    "summary": (
        "vantrel.cli.summary",
        "summary",
        "Summarize the events per file, folder, extension, registry key, network endpoint or "
        "process.",
    ),
    "tree": (
        "vantrel.cli.tree",
        "tree_command",
        "Show the processes as a tree of parents and children.",
    ),
    "view": (
        "vantrel.cli.view",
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
    `vantrel --help` starts quickly."""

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
