"""The `demo` command: the built-in sample log and a walk through what Vantrel reads from it."""

from __future__ import annotations

import sys

import click


@click.command(context_settings={"ignore_unknown_options": True}, add_help_option=False)
@click.argument("args", nargs=-1, type=click.UNPROCESSED)
def demo(args: tuple[str, ...]) -> None:
    """Write the built-in sample log and walk through what Vantrel reads (see demo --help)."""
    from vantrel import demo as walkthrough

    sys.exit(walkthrough.main(list(args)))
