"""The process tree of a capture: who started whom, from the process table alone.

A process links to its parent by the parent process index when that names another process of
the table. Otherwise the parent pid decides: pids are reused, so the parent is the process with
that pid that started most recently before the child (at the same moment counts). A process
whose parent cannot be found is a root. A damaged table may link a process to itself or make
loops; each loop is cut at its earliest-started member, which becomes a root.
"""

from __future__ import annotations

import bisect
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.processes import process_rows
from vantrel.schema import Row
from vantrel.times import NS_PER_SECOND, is_dated, time_text
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow

    from vantrel.api import Log

# Sort key of a process without a dated start: before every dated one (dated ones are after
# 1970, so positive).
UNDATED = -1
# Greater than every process index (they are 32-bit).
ABOVE_EVERY_INDEX = 1 << 32


@dataclass(frozen=True)
class ProcessNode:
    """One process and its place in the tree. `parent_process_index` is the value the table
    holds; `parent` is the process index of the parent found (None for a root). Times are the
    texts the events' rows show; `end_time` is None when the capture says no end (neither the
    process table nor a Process Exit event), `exit_status` None without an exit event, and
    `lifetime` is in seconds, None when the process did not end or a time is undated."""

    process_index: int
    pid: int
    parent_pid: int
    parent_process_index: int
    parent: int | None
    depth: int
    process_name: str
    image_path: str
    command_line: str
    user: str
    integrity: str
    start_time: str
    end_time: str | None
    exit_status: int | None
    lifetime: float | None
    children: tuple[int, ...]


def start_order(start: int) -> int:
    """The sort key of a process started at `start` (ns since 1970)."""
    return start if is_dated(start) else UNDATED


class PidHistory:
    """The processes of each pid in start order, to find which one held a pid at a moment."""

    def __init__(self, rows: list[Row], starts: Mapping[int, int]) -> None:
        self.by_pid: dict[int, list[tuple[int, int]]] = {}
        for row in rows:
            index = row["process_index"]
            self.by_pid.setdefault(row["pid"], []).append((starts[index], index))
        for held in self.by_pid.values():
            held.sort()

    def holder(self, pid: int, moment: int, asking: int) -> int | None:
        """The process with `pid` that started last at or before `moment`, other than
        `asking` itself."""
        held = self.by_pid.get(pid, [])
        at = bisect.bisect_right(held, (moment, ABOVE_EVERY_INDEX))
        for _, index in reversed(held[max(at - 2, 0) : at]):
            if index != asking:
                return index
        return None


def find_parents(rows: list[Row], starts: Mapping[int, int]) -> dict[int, int | None]:
    """The parent of each process by index, before loops are cut."""
    history = PidHistory(rows, starts)
    parents: dict[int, int | None] = {}
    for row in rows:
        index, named = row["process_index"], row["parent_process_index"]
        if named != index and named in starts:
            parents[index] = named
        else:
            parents[index] = history.holder(row["parent_pid"], starts[index], index)
    return parents


def cut_loops(parents: dict[int, int | None], starts: Mapping[int, int]) -> None:
    """Cut every loop of parent links in place: its earliest-started member (then the lowest
    index) loses its parent. Each process is walked once."""
    settled: set[int] = set()
    for first in parents:
        path: list[int] = []
        on_path: set[int] = set()
        node: int | None = first
        while node is not None and node not in settled and node not in on_path:
            path.append(node)
            on_path.add(node)
            node = parents[node]
        if node is not None and node in on_path:
            loop = path[path.index(node) :]
            parents[min(loop, key=lambda n: (starts[n], n))] = None
        settled.update(path)


def children_of(
    parents: Mapping[int, int | None], starts: Mapping[int, int]
) -> dict[int, list[int]]:
    """Each process's children in start order."""
    children: dict[int, list[int]] = {index: [] for index in parents}
    for index in sorted(parents, key=lambda n: (starts[n], n)):
        parent = parents[index]
        if parent is not None:
            children[parent].append(index)
    return children


def preorder(roots: list[int], children: Mapping[int, list[int]]) -> Iterator[tuple[int, int]]:
    """(process index, depth) of every process, each parent before its children; without
    recursion, so that a long chain of processes cannot exhaust the stack."""
    pending = [(root, 0) for root in reversed(roots)]
    while pending:
        index, depth = pending.pop()
        yield index, depth
        below = depth + 1
        pending += [(child, below) for child in reversed(children[index])]


def make_node(
    row: Row, parent: int | None, depth: int, children: list[int], tz_offset: int
) -> ProcessNode:
    end, lifetime = row["end_time"], row["lifetime"]
    return ProcessNode(
        process_index=row["process_index"],
        pid=row["pid"],
        parent_pid=row["parent_pid"],
        parent_process_index=row["parent_process_index"],
        parent=parent,
        depth=depth,
        process_name=str(row["process_name"]),
        image_path=str(row["image_path"]),
        command_line=str(row["command_line"]),
        user=str(row["user"]),
        integrity=str(row["integrity"]),
        start_time=time_text(row["start_time"], tz_offset),
        end_time=time_text(end, tz_offset) if is_dated(end) else None,
        exit_status=row["exit_status"],
        lifetime=None if lifetime is None else lifetime / NS_PER_SECOND,
        children=tuple(children),
    )


def process_tree(log: Log, tz: TzLike = None, rows: list[Row] | None = None) -> list[ProcessNode]:
    """Every process of the capture as a tree, read top to bottom: roots in start order, each
    followed by its children (in start order) and their descendants. Times are shown in `tz`.
    `rows` are the log's process_rows when the caller has them already."""
    tz_offset = log.tz_offset(tz)
    rows = process_rows(log) if rows is None else rows
    by_index = {row["process_index"]: row for row in rows}
    starts = {index: start_order(row["start_time"]) for index, row in by_index.items()}
    parents = find_parents(rows, starts)
    cut_loops(parents, starts)
    children = children_of(parents, starts)
    roots = sorted((i for i, p in parents.items() if p is None), key=lambda n: (starts[n], n))
    return [
        make_node(by_index[index], parents[index], depth, children[index], tz_offset)
        for index, depth in preorder(roots, children)
    ]


# Columns of the tree table and their Arrow types, by name of a pyarrow type factory.
TABLE_COLUMNS = (
    ("process_index", "int64"),
    ("pid", "int64"),
    ("parent_pid", "int64"),
    ("parent_process_index", "int64"),
    ("parent", "int64"),
    ("depth", "int64"),
    ("process_name", "string"),
    ("image_path", "string"),
    ("command_line", "string"),
    ("user", "string"),
    ("integrity", "string"),
    ("start_time", "string"),
    ("end_time", "string"),
    ("exit_status", "int64"),
    ("lifetime", "float64"),
)


def tree_table(log: Log, tz: TzLike = None) -> pyarrow.Table:
    """The process tree as a pyarrow Table, one row per process in the order of
    `process_tree`: `parent` is the parent's process index (null for a root), `depth` the
    distance from the root (0 for a root)."""
    pa = arrow.pyarrow()
    nodes = process_tree(log, tz)
    fields = [pa.field(name, getattr(pa, kind)()) for name, kind in TABLE_COLUMNS]
    data: dict[str, Any] = {
        name: [getattr(node, name) for node in nodes] for name, _ in TABLE_COLUMNS
    }
    return pa.Table.from_pydict(data, schema=pa.schema(fields))
