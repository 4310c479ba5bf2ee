"""What the viewer's views show, built from the logs for the routes of vantrel.viewer.app: an
event with its process, modules and stack, and the analyst views of a result (the process
tree, counts and summaries)."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import asdict, dataclass
from typing import Any

from vantrel import schema
from vantrel.analysis import stacks, views
from vantrel.analysis.tree import process_tree
from vantrel.api import Log
from vantrel.columnar import CancelToken
from vantrel.errors import ErrorKind, LogError
from vantrel.processes import process_rows, shown_process
from vantrel.schema import Row
from vantrel.viewer import limits
from vantrel.viewer.jsonable import frame_json, plain, row_json, table_json
from vantrel.viewer.limits import ApiError, int_param
from vantrel.viewer.queries import Result
from vantrel.viewer.rules import process_filter

EVERY_COLUMN = tuple(c.name for c in schema.columns())
# Seconds an analyst view may take before it gives up.
VIEW_TIMEOUT = 300.0


@dataclass
class OpenLog:
    """A log the viewer serves, with its processes as the page lists them."""

    log: Log
    processes: list[Row]

    def process(self, process_index: int | None) -> Row | None:
        return next((p for p in self.processes if p["process_index"] == process_index), None)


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
    if tz_offset and process is not None:  # its start and end in the zone too
        listed = (row for row in process_rows(log) if row["process_index"] == process_index)
        process = next((shown_process(row, tz_offset) for row in listed), process)
    return {
        "event": row_json(row),
        "process": plain(process),
        "modules": plain(modules),
        "stack": [frame_json(f) for f in frames],
    }


def where_of(result: Result) -> str | None:
    return result.filter if result.filter.strip() else None


def reading(result: Result, cancel: CancelToken) -> dict[str, Any]:
    """How a view reads the events of `result`: in its zone, within the views' time limit,
    stopped by `cancel`."""
    return {"tz": result.tz_offset, "timeout": VIEW_TIMEOUT, "cancel": cancel}


def top_of(params: Mapping[str, str]) -> int:
    return int_param(params, "top", limits.DEFAULT_TOP, 0, limits.MAX_TOP)


def tree_view(
    log: Log, result: Result, params: Mapping[str, str], cancel: CancelToken
) -> dict[str, Any]:
    """The processes with events in the result, with their ancestors for the tree's shape;
    each with its number of events in the result."""
    counted = views.count_by(log, "process_index", where_of(result), **reading(result, cancel))
    events = dict(
        zip(counted["process_index"].to_pylist(), counted[views.COUNT].to_pylist(), strict=True)
    )
    nodes = process_tree(log)
    rows = process_rows(log)
    by_index = {p["process_index"]: p for p in rows}
    parents = {n.process_index: n.parent for n in nodes}
    kept: set[int] = set()
    for index in events:
        at: int | None = index
        while at is not None and at in parents and at not in kept:
            kept.add(at)
            at = parents[at]
    shown = []
    for node in nodes:
        if node.process_index in kept:
            children = [c for c in node.children if c in kept]
            events_of = events.get(node.process_index, 0)
            picks = process_filter(by_index[node.process_index], rows)
            shown.append(
                {**asdict(node), "children": children, "events": events_of, "filter": picks}
            )
    return {"processes": plain(shown)}


def count_view(
    log: Log, result: Result, params: Mapping[str, str], cancel: CancelToken
) -> dict[str, Any]:
    names = limits.column_names(params.get("columns"))
    if names is None:
        raise ApiError(400, "name the columns to count by (columns=...)")
    table = views.count_by(log, names, where_of(result), top_of(params), **reading(result, cancel))
    return table_json(table, result.tz_offset)


def summary_view(
    log: Log, result: Result, params: Mapping[str, str], cancel: CancelToken
) -> dict[str, Any]:
    kind = params.get("kind", "")
    table = views.summary(log, kind, where_of(result), top_of(params), **reading(result, cancel))
    return table_json(table, result.tz_offset)


VIEWS: dict[str, Callable[[Log, Result, Mapping[str, str], CancelToken], dict[str, Any]]] = {
    "tree": tree_view,
    "count_by": count_view,
    "summary": summary_view,
}
