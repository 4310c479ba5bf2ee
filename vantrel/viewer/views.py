"""What the viewer's views show, built from the logs for the routes of vantrel.viewer.app: an
event with its process, modules and stack, and the analyst views of a result (the process
tree, counts and summaries)."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from operator import attrgetter
from typing import Any

from vantrel import schema
from vantrel.analysis import stacks, views
from vantrel.analysis.tree import ProcessNode, process_tree
from vantrel.api import Log
from vantrel.columnar import CancelToken
from vantrel.errors import ErrorKind, LogError
from vantrel.filtertext import Where
from vantrel.processes import process_rows, shown_process
from vantrel.schema import Row
from vantrel.times import is_dated
from vantrel.viewer import limits
from vantrel.viewer.jsonable import frame_json, plain, row_json, table_json
from vantrel.viewer.limits import ApiError, int_param
from vantrel.viewer.queries import Result
from vantrel.viewer.rules import process_filter

EVERY_COLUMN = tuple(c.name for c in schema.columns())
# What the page's tree shows of a process node.
TREE_FIELDS = (
    "process_index",
    "pid",
    "parent",
    "depth",
    "process_name",
    "image_path",
    "command_line",
    "user",
    "integrity",
    "start_time",
    "end_time",
    "exit_status",
    "lifetime",
)
# What the tree view adds to them: the children shown, the events in the result, the lifetime
# bar and whether the process started during the capture.
TREE_ADDED = ("children", "events", "bar", "started")
# Process trees kept per log, one per time zone asked for.
TREES_KEPT = 4
# Seconds an analyst view may take before it gives up.
VIEW_TIMEOUT = 300.0


@dataclass
class OpenLog:
    """A log the viewer serves, with its processes as the page lists them; its process tree
    (per time zone) and its processes by pid are made on first use."""

    log: Log
    processes: list[Row]
    trees: dict[int, list[ProcessNode]] = field(default_factory=dict)
    rows: list[Row] | None = None
    by_pid: dict[int, list[Row]] | None = None

    def process(self, process_index: int | None) -> Row | None:
        return next((p for p in self.processes if p["process_index"] == process_index), None)

    def process_rows(self) -> list[Row]:
        if self.rows is None:
            self.rows = process_rows(self.log)
        return self.rows

    def tree(self, tz_offset: int) -> list[ProcessNode]:
        """The process tree with times in the zone `tz_offset` seconds east of UTC."""
        if tz_offset not in self.trees:
            while len(self.trees) >= TREES_KEPT:  # the oldest zone's goes first
                self.trees.pop(next(iter(self.trees)))
            self.trees[tz_offset] = process_tree(self.log, tz_offset, self.process_rows())
        return self.trees[tz_offset]

    def process_filter(self, process_index: int) -> str:
        """The filter text of one process's events; ApiError 404 for an unknown process."""
        if self.by_pid is None:
            by_pid: dict[int, list[Row]] = {}
            for row in self.process_rows():
                by_pid.setdefault(row["pid"], []).append(row)
            self.by_pid = by_pid
        rows = self.process_rows()
        found = next((r for r in rows if r["process_index"] == process_index), None)
        if found is None:
            raise ApiError(404, f"process {process_index} not found")
        return process_filter(found, self.by_pid[found["pid"]])


def event_details(opened: OpenLog, index: int, tz_offset: int = 0) -> dict[str, Any]:
    """Every column of one event (times `tz_offset` seconds east of UTC), its process with its
    modules, and its resolved stack."""
    log = opened.log
    row = next(log.read_batches([index], EVERY_COLUMN, tz=tz_offset))[0]
    process_index = row.get("process_index")
    modules = [] if process_index is None else stacks.process_modules(log, process_index)
    try:
        frames = stacks.stack(log, index)
    except LogError as err:
        if err.kind is not ErrorKind.UNREADABLE_EVENT:
            raise
        frames = []  # the event's record lies outside the file
    process = opened.process(process_index)
    if tz_offset and process is not None:  # its start and end in the zone too, as rows show
        listed = opened.process_rows()
        found = next((p for p in listed if p["process_index"] == process_index), None)
        process = process if found is None else shown_process(found, tz_offset)
    return {
        "event": row_json(row),
        "process": plain(process),
        "modules": plain(modules),
        "stack": [frame_json(f) for f in frames],
    }


def where_of(result: Result) -> Where:
    """The filter of `result` for a view's own reading; None for every event."""
    where = result.filter
    return where if not isinstance(where, str) or where.strip() else None


def reading(result: Result, cancel: CancelToken) -> dict[str, Any]:
    """How a view reads the events of `result`: in its zone, within the views' time limit,
    stopped by `cancel`."""
    return {"tz": result.tz_offset, "timeout": VIEW_TIMEOUT, "cancel": cancel}


def top_of(params: Mapping[str, str]) -> int:
    return int_param(params, "top", limits.DEFAULT_TOP, 0, limits.MAX_TOP)


def capture_span(log: Log) -> tuple[int, int] | None:
    """The times of the first and last event (ns since 1970), or None without both dated."""
    if not log.event_count:
        return None
    first, last = log.event_time(0), log.event_time(log.event_count - 1)
    if first is None or last is None or not (is_dated(first) and is_dated(last)):
        return None
    return min(first, last), max(first, last)


def lifetime_bar(row: Row, span: tuple[int, int] | None) -> list[float] | None:
    """Where a process's life lies in the capture's span, as fractions of it [from, to]: from
    0 when it started before the capture, to 1 when it did not end in it."""
    if span is None:
        return None
    low, high = span
    width = max(high - low, 1)
    start, end = row["start_time"], row["end_time"]
    begins = (start - low) / width if is_dated(start) else 0.0
    ends = (end - low) / width if is_dated(end) else 1.0
    return [min(max(begins, 0.0), 1.0), min(max(ends, begins, 0.0), 1.0)]


def tree_view(
    opened: OpenLog, result: Result, params: Mapping[str, str], cancel: CancelToken
) -> dict[str, Any]:
    """The processes with events in the result, with their ancestors for the tree's shape;
    each with its number of events in the result, its lifetime as a bar over the capture's
    span and whether it started during the capture. Built in one pass over the tree (made once
    per zone); the filter of a process's events is asked for when it is clicked (/filter)."""
    log = opened.log
    counted = views.count_by(log, "process_index", where_of(result), **reading(result, cancel))
    events = dict(
        zip(counted["process_index"].to_pylist(), counted[views.COUNT].to_pylist(), strict=True)
    )
    nodes = opened.tree(result.tz_offset)
    rows = opened.process_rows()
    parents = {n.process_index: n.parent for n in nodes}
    kept: set[int] = set()
    for index in events:
        at: int | None = index
        while at is not None and at in parents and at not in kept:
            kept.add(at)
            at = parents[at]
    span = capture_span(log)
    by_index = {row["process_index"]: row for row in rows}
    fields_of = attrgetter(*TREE_FIELDS)
    shown = []
    for node in nodes:
        if node.process_index not in kept:
            continue
        row = by_index[node.process_index]
        start = row["start_time"]
        shown.append(
            [
                *fields_of(node),
                [c for c in node.children if c in kept],
                events.get(node.process_index, 0),
                lifetime_bar(row, span),
                span is not None and is_dated(start) and start >= span[0],
            ]
        )
    # A list per node under the names of "fields": 20,000 processes make a few megabytes less
    # than objects would. Values are already plain: numbers, texts, None.
    return {"fields": [*TREE_FIELDS, *TREE_ADDED], "processes": shown}


def count_view(
    opened: OpenLog, result: Result, params: Mapping[str, str], cancel: CancelToken
) -> dict[str, Any]:
    names = limits.column_names(params.get("columns"))
    if names is None:
        raise ApiError(400, "name the columns to count by (columns=...)")
    table = views.count_by(
        opened.log, names, where_of(result), top_of(params), **reading(result, cancel)
    )
    return table_json(table, result.tz_offset)


def summary_view(
    opened: OpenLog, result: Result, params: Mapping[str, str], cancel: CancelToken
) -> dict[str, Any]:
    kind = params.get("kind", "")
    table = views.summary(
        opened.log, kind, where_of(result), top_of(params), **reading(result, cancel)
    )
    return table_json(table, result.tz_offset)


VIEWS: dict[str, Callable[[OpenLog, Result, Mapping[str, str], CancelToken], dict[str, Any]]] = {
    "tree": tree_view,
    "count_by": count_view,
    "summary": summary_view,
}
