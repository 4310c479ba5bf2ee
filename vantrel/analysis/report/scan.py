"""Behaviour report: what chosen processes and all their descendants did during a capture.

`behaviour_report(log)` lists the processes started, files created, written, renamed and
deleted, registry keys and values created, set and deleted (autostart and service locations
flagged), network endpoints contacted and images loaded from user-writable folders, with a
timeline of those actions. Each action kind is a filter rule (vantrel.analysis.report.rules);
the core scans the log once with all of them, so Python only sees the chosen processes'
actions, and those are grouped batch by batch into distinct (process, action, target, detail)
with their first time and count: memory follows the number of distinct actions, not of events.

The usual background of Windows (the shipped noise list, or a list of one's own) is left out
by adding its filter texts to the scan as exclusions.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.analysis.report.model import Action, BusyProcess, Report, ReportProcess
from vantrel.analysis.report.rules import (
    ACTION_RULES,
    ACTIONS,
    RENAME_ARROW,
    ActionRule,
    NoiseList,
    autostart_of,
    flags_autostart,
    load_noise,
    scan_filter,
)
from vantrel.analysis.tree import process_tree, start_order
from vantrel.analysis.views import COUNT, protocols
from vantrel.processes import process_key, process_rows
from vantrel.schema import Row
from vantrel.times import NS_PER_SECOND, is_dated, time_text, zone_label
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import pyarrow

    from vantrel.api import Log

SCAN_COLUMNS = ("timestamp", "process_index", "operation", "path", "detail_text")
# Processes a report offers to choose from when it has none, and the suffix a name may omit.
BUSIEST_SHOWN = 5
EXE = ".exe"
GroupKey = tuple[int, str, str, str]  # process index, action, target, detail
# The first time (ns since 1970; None: none that nanoseconds hold) and count of an action.
Seen = tuple[int | None, int]


# ---------------------------------------------------------------- choosing processes


def _children(log: Log) -> dict[int | None, list[int]]:
    """The children of each process (None: the roots), in start order, as the process tree
    links them."""
    children: dict[int | None, list[int]] = {}
    for node in process_tree(log):
        if node.parent is None:
            children.setdefault(None, []).append(node.process_index)
        children[node.process_index] = list(node.children)
    return children


def _seeds(
    processes: list[Row], chosen: Sequence[str | int], capture_start: int | None
) -> set[int]:
    """Process indices asked for by name or PID; without any, those started during capture
    (after its first event)."""
    if not chosen:
        if capture_start is None:  # no dated event: nothing was seen starting
            return set()
        starts = {int(p["process_index"]): process_key(p).start for p in processes}
        return {
            index for index, start in starts.items() if is_dated(start) and start > capture_start
        }
    seeds: set[int] = set()
    for wanted in chosen:
        found = {int(p["process_index"]) for p in processes if _is(p, wanted)}
        if not found:
            kind = "PID" if isinstance(wanted, int) else "name"
            raise ValueError(f"no process with the {kind} {wanted!r} in the log")
        seeds |= found
    return seeds


def _is(proc: Row, wanted: str | int) -> bool:
    """Whether a process is the one asked for: by PID (an int, or a text of digits), or by name
    in any case, with or without ".exe"."""
    if isinstance(wanted, int) or wanted.strip().isdigit():
        if int(proc["pid"]) == int(wanted):
            return True
        if isinstance(wanted, int):
            return False
    name = str(proc["process_name"]).casefold().removesuffix(EXE)
    return name == wanted.strip().casefold().removesuffix(EXE)


def _busiest(log: Log, procs: dict[int, Row]) -> tuple[BusyProcess, ...]:
    """The processes with the most events, busiest first (BUSIEST_SHOWN at most)."""
    counted = log.count_by("process_index", top=BUSIEST_SHOWN)
    indices = counted["process_index"].to_pylist()
    counts = counted[COUNT].to_pylist()
    return tuple(
        BusyProcess(index, str(procs[index]["process_name"]), int(procs[index]["pid"]), count)
        for index, count in zip(indices, counts, strict=True)
        if index in procs
    )


def _trees(
    processes: list[Row], seeds: set[int], children: dict[int | None, list[int]]
) -> list[tuple[int, int]]:
    """(process index, depth) of the seeds and all their descendants, depth first; a process
    whose parent is in the set sits below it."""
    chosen: set[int] = set()
    pending = list(seeds)
    while pending:
        index = pending.pop()
        if index not in chosen:
            chosen.add(index)
            pending.extend(children.get(index, []))
    parent = {child: p for p, kids in children.items() for child in kids}
    order: list[tuple[int, int]] = []
    placed: set[int] = set()
    roots = [
        int(p["process_index"])
        for p in sorted(processes, key=lambda p: (start_order(p["start_time"]), p["process_index"]))
        if p["process_index"] in chosen and parent.get(p["process_index"]) not in chosen
    ]
    # Depth first without recursion: a chain of processes may be thousands long.
    stack = [(index, 0) for index in reversed(roots)]
    while stack:
        index, depth = stack.pop()
        if index in placed:
            continue
        placed.add(index)
        order.append((index, depth))
        kids = [c for c in children.get(index, []) if c in chosen and c not in placed]
        stack.extend((c, depth + 1) for c in reversed(kids))
    return order


# ---------------------------------------------------------------- scanning


def _targets(rule: ActionRule, rows: pyarrow.Table) -> tuple[Any, Any]:
    """The target and detail columns of the rows of one rule."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    note = pa.repeat("", rows.num_rows)
    if rule.note:
        found = pc.extract_regex(rows["detail_text"], pattern="(?s)" + rule.note)
        note = pc.fill_null(pc.struct_field(found, "note"), "")
    if rule.target == "remote":
        remote = pc.extract_regex(rows["path"], pattern=r" -> (?P<remote>.*)$")
        operation = rows["operation"].combine_chunks()
        if not pa.types.is_dictionary(operation.type):
            operation = pc.dictionary_encode(operation)
        return pc.struct_field(remote, "remote"), protocols(operation)
    if rule.target == "rename":
        arrow_text = pa.scalar(RENAME_ARROW, rows["path"].type)  # the column's string type
        renamed = pc.binary_join_element_wise(rows["path"], note, arrow_text)
        return renamed, pa.repeat("", rows.num_rows)
    return rows["path"], note


def _rule_mask(rule: ActionRule, rows: pyarrow.Table) -> Any:
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    operation = pc.cast(rows["operation"], pa.string())
    mask = pc.is_in(operation, value_set=pa.array(rule.operations))
    for column, pattern in (("detail_text", rule.detail), ("path", rule.path)):
        if pattern:
            matched = pc.match_substring_regex(rows[column], pattern, ignore_case=True)
            mask = pc.and_(mask, matched)
    return mask


def _batch_groups(rows: pyarrow.Table) -> Iterator[tuple[GroupKey, Seen]]:
    """Distinct actions of one batch with their first time (ns since 1970) and count."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    for rule in ACTION_RULES:
        picked = rows.filter(_rule_mask(rule, rows))
        if picked.num_rows == 0:
            continue
        target, note = _targets(rule, picked)
        table = pa.table(
            {
                "process_index": picked["process_index"],
                "target": pc.fill_null(target, ""),
                "detail": note,
                "time": pc.cast(picked["timestamp"], pa.int64()),
            }
        )
        grouped = table.group_by(["process_index", "target", "detail"]).aggregate(
            [("time", "min"), ([], "count_all")]
        )
        for g in grouped.to_pylist():
            key = (g["process_index"], rule.action, g["target"], g["detail"])
            yield key, (g["time_min"], g["count_all"])


def scan_actions(
    log: Log, chosen: set[int], pids: set[int], noise: NoiseList | None
) -> dict[GroupKey, Seen]:
    """{(process index, action, target, detail): (first time in ns, count)} of the chosen
    processes, read batch by batch."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    found: dict[GroupKey, Seen] = {}
    wanted = pa.array(sorted(chosen), pa.int64())
    for batch in log.record_batches(list(SCAN_COLUMNS), scan_filter(pids, noise)):
        rows = pa.Table.from_batches([batch])
        # PIDs are reused: keep the chosen processes' rows, not every process of a PID.
        index = pc.cast(rows["process_index"], pa.int64())
        rows = rows.filter(pc.is_in(index, value_set=wanted))
        for key, seen in _batch_groups(rows):
            found[key] = merged(found.get(key, (None, 0)), seen)
    return found


def merged(seen: Seen, more: Seen) -> Seen:
    """An action seen so far and seen again: the earlier time, the counts added."""
    times = [t for t in (seen[0], more[0]) if t is not None]
    return min(times, default=None), seen[1] + more[1]


# ---------------------------------------------------------------- building


def _action(key: GroupKey, seen: Seen, procs: dict[int, Row], tz_offset: int) -> Action:
    index, action, target, detail = key
    proc = procs[index]
    first, count = seen
    return Action(
        time="" if first is None else time_text(first, tz_offset),
        process_index=index,
        process_name=str(proc["process_name"]),
        pid=int(proc["pid"]),
        action=action,
        target=target,
        detail=detail,
        count=count,
        autostart=autostart_of(target) if flags_autostart(action) else "",
        time_ns=first,
    )


def behaviour_report(
    log: Log,
    processes: Sequence[str | int] | None = None,
    exclude_noise: bool = True,
    noise: Path | None = None,
    *,
    tz: TzLike = None,
) -> Report:
    """What the processes named (by PID, or by name in any case, with or without ".exe") and
    all their descendants did; without names, the processes started during the capture and
    theirs, and when none started, the busiest processes to choose from (`Report.busiest`).
    Actions that match the noise list (the shipped one, or the file `noise`) are left out
    unless `exclude_noise` is off. Times are in the time zone `tz` (UTC without it)."""
    chosen_names = tuple(processes or ())
    noise_list = load_noise(noise) if exclude_noise else None
    tz_offset = log.tz_offset(tz)
    table = process_rows(log)
    capture_start = log.event_time(0) if log.event_count else None
    seeds = _seeds(table, chosen_names, capture_start)
    order = _trees(table, seeds, _children(log))
    procs = {int(p["process_index"]): p for p in table}
    found: dict[GroupKey, Seen] = {}
    if order:
        chosen = {index for index, _ in order}
        pids = {int(procs[i]["pid"]) for i in chosen}
        found = scan_actions(log, chosen, pids, noise_list)
    busiest = _busiest(log, procs) if not order and not chosen_names else ()
    actions = [_action(key, seen, procs, tz_offset) for key, seen in found.items()]
    actions.sort(key=action_order)
    return Report(
        log=str(log.path),
        capture_start="" if capture_start is None else time_text(capture_start, tz_offset),
        chosen=chosen_names,
        noise=noise_list.source if noise_list else "",
        processes=tuple(_report_process(procs[i], depth, tz_offset) for i, depth in order),
        actions=tuple(actions),
        zone=zone_label(tz_offset),
        tz_offset=tz_offset,
        busiest=busiest,
    )


def action_order(action: Action) -> tuple[Any, ...]:
    """Actions by time (those without one last), then process, kind and target."""
    untimed = action.time_ns is None
    kind = ACTIONS.index(action.action)
    return untimed, action.time_ns or 0, action.process_index, kind, action.target


def _report_process(proc: Row, depth: int, tz_offset: int) -> ReportProcess:
    end = int(proc["end_time"])
    return ReportProcess(
        process_index=int(proc["process_index"]),
        pid=int(proc["pid"]),
        parent_pid=int(proc["parent_pid"]),
        process_name=str(proc["process_name"]),
        image_path=str(proc["image_path"]),
        command_line=str(proc["command_line"]),
        start_time=time_text(int(proc["start_time"]), tz_offset),
        depth=depth,
        end_time=time_text(end, tz_offset) if is_dated(end) else "",
        exit_status=proc["exit_status"],
        lifetime=None if proc["lifetime"] is None else proc["lifetime"] / NS_PER_SECOND,
    )
