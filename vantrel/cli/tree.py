"""The `vantrel tree` command: the processes of a capture as a tree."""

from __future__ import annotations

import json
import sys
from collections.abc import Iterable, Iterator
from dataclasses import asdict
from typing import IO, Any

import click
from rich.console import Console
from rich.text import Text
from rich.tree import Tree

from vantrel import api
from vantrel.analysis.tree import ProcessNode, process_tree
from vantrel.cli.common import (
    format_option,
    recover_option,
    table_console,
    tz_option,
    user_errors,
    where_option,
)
from vantrel.filtertext import Where
from vantrel.printable import printable

# Columns the guides take per level below the roots, and the fewest characters of a command
# line shown.
GUIDE_WIDTH = 4
MIN_COMMAND_LINE = 20
# Ends the line of a matching process where text carries no bold (output to a file or pipe).
PLAIN_MARK = "  *"


def processes_with_events(log: api.Log, where: Where, tz: str | None) -> set[int]:
    """Process indices of the events that match `where`, gathered batch by batch so that
    memory stays flat on any log."""
    found: set[int] = set()
    for batch in log.record_batches(["process_index"], where, tz=tz):
        found.update(batch.column("process_index").unique().to_pylist())
    return found


def with_ancestors(nodes: list[ProcessNode], matched: set[int]) -> list[ProcessNode]:
    """The nodes of the matching processes and of their ancestors, in tree order."""
    parent_of = {node.process_index: node.parent for node in nodes}
    kept: set[int] = set()
    for index in matched & parent_of.keys():
        node: int | None = index
        while node is not None and node not in kept:
            kept.add(node)
            node = parent_of[node]
    return [node for node in nodes if node.process_index in kept]


def lifetime_text(node: ProcessNode) -> str:
    """How long the process ran and how it ended, as far as the capture says."""
    ran = "" if node.lifetime is None else f"lifetime {node.lifetime:.3f} s"
    ended = "" if node.exit_status is None else f"exit {node.exit_status}"
    return "  ".join(part for part in (ran, ended) if part)


def label(node: ProcessNode, matched: bool, width: int | None, plain: bool) -> Text:
    """One process as the tree shows it; the command line is cut to fit `width`."""
    head = "  ".join(
        part
        for part in (printable(node.process_name), f"pid {node.pid}", lifetime_text(node))
        if part
    )
    text = Text()
    text.append(head, style="bold" if matched else "")
    if node.command_line:
        limit = None
        if width is not None:
            used = GUIDE_WIDTH * node.depth + len(head) + 2
            limit = max(width - used, MIN_COMMAND_LINE)
        text.append("  " + printable(node.command_line, limit), style="dim")
    if matched and plain:
        text.append(PLAIN_MARK)
    return text


def build_tree(nodes: list[ProcessNode], matched: set[int] | None, console: Console) -> Tree:
    """A rich Tree of the nodes (in tree order; a node's parent comes before it)."""
    top = Tree("", hide_root=True)
    branches: dict[int, Tree] = {}
    width = console.width if console.is_terminal else None
    plain = not console.is_terminal
    for node in nodes:
        hit = matched is not None and node.process_index in matched
        under = branches.get(node.parent, top) if node.parent is not None else top
        branches[node.process_index] = under.add(label(node, hit, width, plain))
    return top


def json_fields(node: ProcessNode, matched: set[int] | None) -> dict[str, Any]:
    fields = asdict(node)
    del fields["children"]
    if matched is not None:
        fields["matched"] = node.process_index in matched
    return fields


def json_text(nodes: list[ProcessNode], matched: set[int] | None) -> Iterator[str]:
    """The tree as one JSON array of nested objects, each with its "children" array, written
    piece by piece: no recursion, however deep the tree."""
    yield "["
    depth = -1  # of the node whose children array is open
    after_sibling = False
    for node in nodes:
        while depth >= node.depth:
            yield "]}"
            depth -= 1
            after_sibling = True
        opening = json.dumps(json_fields(node, matched), ensure_ascii=False)[:-1]
        yield ("," if after_sibling else "") + opening + ', "children": ['
        depth = node.depth
        after_sibling = False
    yield "]}" * (depth + 1) + "]\n"


def write_json(nodes: list[ProcessNode], matched: set[int] | None, out: IO[str]) -> None:
    out.write("".join(json_text(nodes, matched)))


def shown_nodes(nodes: list[ProcessNode], matched: set[int] | None) -> Iterable[ProcessNode]:
    return nodes if matched is None else with_ancestors(nodes, matched)


@click.command("tree")
@click.argument("log")
@where_option
@tz_option
@format_option(("text", "json"), "text")
@recover_option
@user_errors
def tree_command(log: str, where: Where, tz: str | None, fmt: str, recover: bool) -> None:
    """Show the processes as a tree of parents and children. With --where, only the processes
    with a matching event (in bold) and their ancestors."""
    with api.open(log, recover=recover) as opened:
        nodes = process_tree(opened, tz)
        matched = None if where is None else processes_with_events(opened, where, tz)
    shown = list(shown_nodes(nodes, matched))
    if fmt == "json":
        write_json(shown, matched, sys.stdout)
        return
    console = table_console()
    console.print(build_tree(shown, matched, console))
