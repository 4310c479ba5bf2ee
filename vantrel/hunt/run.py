"""The hunt: every usable rule over the events of a log or a set.

The core scans each log once for every log source the rules use (VantrelCore.filter_groups):
each source's events are picked by their header and detail, and every rule's tree
(vantrel.hunt.translate, kept by the rule set for its next logs where no log changes it) is
evaluated on them together. What the core cannot decide goes to the plain-Python evaluator
(vantrel.hunt.evaluate) on the events the core let through: each event is turned into the
fields of its log source (vantrel.hunt.derive) and the rule is evaluated on them.
`detections(..., reference=True)` evaluates every rule in Python on every event of its source:
the second path that checks the core's.
"""

from __future__ import annotations

import functools
import json
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.columnar import CancelToken, StopWhen, matched
from vantrel.errors import core_errors
from vantrel.hunt.derive import Happening, endpoints, field_value
from vantrel.hunt.evaluate import Check, Fields, holds, prepared
from vantrel.hunt.form import FieldRef, HuntRule, Match, matches
from vantrel.hunt.gate import Gates
from vantrel.hunt.mapping import Kind, LogSource, Mapping, mapping
from vantrel.hunt.narrow import Translated, filled, log_free, open_tree, translate
from vantrel.hunt.rules import PathLike, RuleSet, check_level, load_rules
from vantrel.hunt.translate import (
    ALWAYS,
    NEVER,
    Context,
    SourcePlan,
    Tree,
    Untranslatable,
    kind_candidates,
    source_plan,
)
from vantrel.processes import process_rows
from vantrel.schema import Row
from vantrel.vocabulary import Operation

if TYPE_CHECKING:
    import pyarrow

    from vantrel.api import Log
    from vantrel.reads import Reads
    from vantrel.sets.parts import Part

# What the scan reads of each event.
SCAN_COLUMNS = (
    "timestamp",
    "process_index",
    "process_name",
    "pid",
    "operation",
    "path",
    "detail",
    "local_address",
    "local_port",
    "remote_address",
    "remote_port",
)
# What an event's fields depend on besides the process tables: every column the scan reads
# but the event's time (its detail as the text it was read from).
EVENT_KEY_COLUMNS = tuple(c for c in SCAN_COLUMNS if c not in ("timestamp", "detail")) + (
    "detail_text",
)
# What tells whether a Process Create stands for a new process: its creator and the PID.
CREATION_COLUMNS = ("operation", "process_index", "detail")
# Events read at a time for that, between two looks at the time limit and the cancel token.
CREATION_BATCH = 4096
PROCESS_START = "Process Start"
# The events that show a process has its Process Start in the log.
STARTED: Tree = ["operation", "equals_text", PROCESS_START]
PROCESS_CREATION = "process_creation"
# Rows between two looks at the time limit and the cancel token.
CHECK_EVERY_ROWS = 256
# The columns of a hunt's table, `log` only for a set.
DETECTION_COLUMNS = (
    "rule_id",
    "rule_title",
    "level",
    "tags",
    "event_index",
    "log",
    "timestamp",
    "process_name",
    "pid",
    "operation",
    "path",
    "detail",
)


@dataclass(frozen=True)
class Detection:
    """A rule that an event matched: the event as the capture shows it (its detail as JSON
    text, its time in ns since 1970, UTC) and, in a set, the log it is in."""

    rule: HuntRule
    event_index: int
    log: str | None
    timestamp: int | None
    process_name: str | None
    pid: int | None
    operation: str | None
    path: str | None
    detail: str | None


def quoted(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


# ---------------------------------------------------------------- one log


class Processes:
    """A log's process table as the hunt needs it: rows by index, the parent of each, the
    processes that have a Process Start event (known once the log is scanned), and modules
    read on demand."""

    def __init__(self, log: Log) -> None:
        from vantrel.analysis.tree import process_tree

        self.log = log
        self.rows = {int(row["process_index"]): row for row in process_rows(log)}
        self.parent = {node.process_index: node.parent for node in process_tree(log)}
        self.started: set[int] = set()
        self.children: dict[tuple[int | None, int], list[int]] = {}
        for index, row in self.rows.items():
            self.children.setdefault((self.parent.get(index), int(row["pid"])), []).append(index)
        self.modules: dict[int, list[Row]] = {}

    def row(self, index: int | None) -> Row | None:
        return None if index is None else self.rows.get(index)

    def parent_of(self, index: int | None) -> Row | None:
        return None if index is None else self.row(self.parent.get(index))

    def modules_of(self, index: int | None) -> Callable[[], list[Row]]:
        def read() -> list[Row]:
            if index is None or index not in self.rows:
                return []
            if index not in self.modules:
                self.modules[index] = self.log.modules(index)
            return self.modules[index]

        return read

    def every_module(self) -> tuple[Row, ...]:
        """The modules of every process."""
        return tuple(m for index in self.rows for m in self.modules_of(index)())

    def child(self, creator: int | None, pid: int, time: int | None) -> int | None:
        """The process a Process Create of `creator` started: the child with that pid
        whose start is nearest the event's time."""
        found = self.children.get((creator, pid)) if creator is not None else None
        if not found:
            return None
        return min(found, key=lambda i: abs(int(self.rows[i]["start_time"]) - (time or 0)))


def _creation(row: Row) -> tuple[int, int] | None:
    """Of a Process Create event: its creator's process index and the new process's PID."""
    detail = row["detail"]
    pid = detail.get("PID") if isinstance(detail, dict) else None
    if row["operation"] != Operation.PROCESS_CREATE or not isinstance(pid, int):
        return None
    return int(row["process_index"]), pid


def _created(row: Row, source: LogSource, processes: Processes) -> int | None:
    """The process a Process Create standing for a new process started, when the process
    table has it."""
    creation = _creation(row) if source.category == PROCESS_CREATION else None
    return None if creation is None else processes.child(*creation, row["timestamp"])


def _new_process(row: Row, kind: Kind, processes: Processes, child: int | None) -> Happening:
    """A process creation from the parent's Process Create of `child` (a child without its
    own Process Start in the log, which would stand for it)."""
    detail = row["detail"]
    creator = row["process_index"]
    pid = detail.get("PID")
    process = processes.row(child)
    if process is None:  # not in the table: what the event says of it
        image = str(row.get("path") or "")
        process = {
            "pid": pid,
            "image_path": image,
            "process_name": image.rpartition("\\")[2],
            "command_line": detail.get("Command line"),
            "parent_pid": row.get("pid"),
        }
    return Happening(row, kind, process, processes.row(creator))


def _happening(
    row: Row, kind: Kind, source: LogSource, processes: Processes, child: int | None
) -> Happening:
    index = row["process_index"]
    if source.category == PROCESS_CREATION and row["operation"] == Operation.PROCESS_CREATE:
        return _new_process(row, kind, processes, child)
    return Happening(
        row, kind, processes.row(index), processes.parent_of(index), processes.modules_of(index)
    )


@dataclass(eq=False)
class Hunter:
    """The rules of each log source, and the mapping they are read with."""

    by_source: dict[str, list[HuntRule]]
    mapped: Mapping
    checks: dict[int, Check] = field(default_factory=dict)  # by id of the rule
    # The translations that serve every log (and whether they leave comparisons of the
    # processes' fields open), by id of the rule, and the gates of a source's rules, by their
    # ids (RuleSet.translations and RuleSet.gates).
    translations: dict[int, tuple[Translated, bool]] = field(default_factory=dict)
    # (Each entry holds its rules, so that no other rule takes one of their ids.)
    kept_gates: dict[tuple[int, ...], tuple[tuple[HuntRule, ...], Gates]] = field(
        default_factory=dict
    )

    def translated(self, rule: HuntRule, context: Context) -> Translated:
        """A rule's tree for the core in the context of a log: made once for all logs when it
        takes nothing of them, or once with its comparisons of the processes' fields left open
        when it takes only those, which each log then makes."""
        kept = self.translations.get(id(rule))
        if kept is None:
            source = context.plan.source
            if log_free(rule, source):
                kept = (translate(rule, context), False)
            elif log_free(rule, source, processes_aside=True):
                kept = (open_tree(rule, context), True)
            else:
                return translate(rule, context)
            self.translations[id(rule)] = kept
        done, left_open = kept
        if not left_open:
            return done
        try:
            return filled(done, context)
        except Untranslatable:
            return translate(rule, context)

    def check(self, rule: HuntRule) -> Check:
        """The rule's tree as the evaluator runs it on many events."""
        if id(rule) not in self.checks:
            self.checks[id(rule)] = prepared(rule.tree)
        return self.checks[id(rule)]

    def gates(self, category: str) -> Gates:
        """The gates of the rules of a source, for events on which all of them are evaluated."""
        rules = self.by_source[category]
        key = tuple(id(rule) for rule in rules)
        if key not in self.kept_gates:
            self.kept_gates[key] = (tuple(rules), Gates.of(rules))
        return self.kept_gates[key][1]

    @functools.cache  # noqa: B019 - a hunter lives for one hunt
    def named(self, category: str) -> tuple[str, ...]:
        """The fields the rules of a source name, in a fixed order."""
        names = set()
        for rule in self.by_source[category]:
            for match in matches(rule.tree):
                names.add(match.field)
                names.update(v.field for v in match.values if isinstance(v, FieldRef))
        return tuple(sorted(names))


def _computer(source: LogSource, happening: Happening, mapped: Mapping) -> Callable[[str], Any]:
    def compute(name: str) -> Any:
        return field_value(name, source.fields[name], happening, mapped.registry_roots)

    return compute


def _first_of_flow(row: Row, source: LogSource, flows: set[Any]) -> bool:
    """Whether an event is the first of its flow (process, protocol, endpoints) for a source."""
    flow = endpoints(row)
    protocol = str(row["operation"]).partition(" ")[0]
    key = (source.category, row["process_index"], protocol, flow)
    if key in flows:
        return False
    flows.add(key)
    return True


def _rows(log: Log, indices: list[int], stop: StopWhen) -> Iterator[Row]:
    """The rows of these events, timestamps as ns since 1970 and details as dicts."""
    pa = arrow.pyarrow()
    if not indices:
        return
    reader = log.stream(list(SCAN_COLUMNS), selected=matched(indices), stop=stop).read()
    for count, batch in enumerate(reader):
        if count:
            stop.check()
        batch = batch.set_column(
            batch.schema.get_field_index("timestamp"),
            "timestamp",
            batch.column("timestamp").cast(pa.int64()),
        )
        for number, row in enumerate(batch.to_pylist()):
            if number % CHECK_EVERY_ROWS == 0:
                stop.check()
            row["detail_text"] = row["detail"]
            row["detail"] = _detail(row["detail"])
            yield row


def _detail(text: str | None) -> dict[str, Any]:
    try:
        detail = json.loads(text) if text else {}
    except ValueError:
        return {}
    return detail if isinstance(detail, dict) else {}


def _started(log: Log, stop: StopWhen) -> set[int]:
    """The processes that have a Process Start event in the log."""
    where = f"operation ~ {quoted('^' + PROCESS_START + '$')}"
    reader = log.stream(["process_index"], where, stop=stop).read()
    return {index for batch in reader for index in batch.column("process_index").to_pylist()}


@dataclass(frozen=True)
class SourceScan:
    """One source's part of the hunt's scan: its rules, as the core runs them, and the
    positions of the scan's groups that hold its core kinds' and its Python kinds' events."""

    position: int
    source: LogSource
    rules: list[HuntRule]
    translated: list[Translated]
    core_groups: list[tuple[int, bool]]  # and whether its kind counts once per flow
    python_groups: list[int]


@dataclass
class Found:
    """What the core and the evaluator found in one log: per event, the rules it matched as
    (position of the source, position of the rule in it), and the rows read for Python."""

    rules: dict[int, set[tuple[int, int]]]
    rows: dict[int, Row]

    def add(self, index: int, at: tuple[int, int]) -> None:
        self.rules.setdefault(index, set()).add(at)


class LogHunt:
    """One log's hunt: the core scans once per log source, and the evaluator takes what the
    core cannot decide."""

    def __init__(
        self, log: Log, hunter: Hunter, stop: StopWhen, *, reference: bool = False
    ) -> None:
        self.log = log
        self.reference = reference
        self.hunter = hunter
        self.stop = stop
        self.found = Found({}, {})
        self.answers: dict[tuple[Any, ...], list[int]] = {}
        self._processes: Processes | None = None

    @property
    def processes(self) -> Processes:
        if self._processes is None:
            self._processes = Processes(self.log)
        return self._processes

    def context(self, plan: SourcePlan) -> Context:
        """What the translation of a source's rules knows of this log."""
        processes = self.processes
        return Context(
            plan,
            self.hunter.mapped,
            self.per_process(plan.source),
            tuple(processes.rows.values()),
            processes.every_module(),
        )

    def scan(self, trees: list[Any], candidate: Any) -> list[list[int]]:
        with core_errors():
            found: list[list[int]] = self.log.core.filter_many(
                trees, 0, candidate=candidate, deadline=self.stop.deadline
            )
        return found

    def rows(self, indices: Iterable[int]) -> Iterator[Row]:
        wanted = sorted(set(indices) - self.found.rows.keys())
        for row in _rows(self.log, wanted, self.stop):
            self.found.rows[int(row["event_index"])] = row
        for index in sorted(set(indices)):
            yield self.found.rows[index]

    def evaluate_row(
        self,
        position: int,
        source: LogSource,
        rules: list[tuple[int, HuntRule]],
        row: Row,
        flows: set[Any] | None,
        rules_key: Any,
    ) -> None:
        """The evaluator's answers for `rules` (with their positions, told apart by
        `rules_key`) on an event's row; `flows` are those seen so far of kinds that count once
        per flow."""
        kind = source.kind_of(row["operation"], row["detail"])
        if kind is None:
            return
        if kind.once_per_flow and not _first_of_flow(
            row, source, flows if flows is not None else set()
        ):
            return
        child = _created(row, source, self.processes)
        if child is not None and child in self.processes.started:
            return  # the new process's own Process Start stands for it
        # Events alike in all but their time (and, for a new process, of the same one) get
        # the same answers: computed once. The reference keys them by the values of every
        # field the rules name instead, which takes no knowledge of where fields come from.
        key = (position, rules_key, kind, child, *(row[c] for c in EVENT_KEY_COLUMNS))
        answers = None if self.reference else self.answers.get(key)
        if answers is None:
            happening = _happening(row, kind, source, self.processes, child)
            fields = Fields(_computer(source, happening, self.hunter.mapped))
            if self.reference:
                names = self.hunter.named(source.category)
                key = (position, rules_key, tuple(fields.value(n) for n in names))
                answers = self.answers.get(key)
            if answers is None:
                if self.reference:
                    answers = [at for at, rule in rules if holds(rule.tree, fields)]
                elif rules_key is None:  # every rule of the source, in order
                    gates = self.hunter.gates(source.category)
                    check = self.hunter.check
                    answers = [at for at in gates.candidates(fields) if check(rules[at][1])(fields)]
                else:
                    answers = [at for at, rule in rules if self.hunter.check(rule)(fields)]
                self.answers[key] = answers
        for at in answers:
            self.found.add(int(row["event_index"]), (position, at))

    def per_process(self, source: LogSource) -> Callable[[Match], Any]:
        """The core's test of a field that is the same for all events of a process: the PIDs
        of the processes it holds for, when no other process of the log has one of them."""
        processes = self.processes
        kind = source.kinds[0]
        by_pid: dict[int, set[int]] = {}
        for index, row in processes.rows.items():
            by_pid.setdefault(int(row["pid"]), set()).add(index)

        def fields_of(index: int) -> Fields:
            seen = Happening({}, kind, processes.rows[index], processes.parent_of(index))
            return Fields(_computer(source, seen, self.hunter.mapped))

        # Each process's fields, computed (and folded) once for all comparisons.
        every = {index: fields_of(index) for index in processes.rows}

        @functools.cache
        def alike(name: str) -> list[tuple[Fields, list[int]]]:
            """The processes by their value of a field (processes share their parents'), with
            the fields of one of them."""
            groups: dict[Any, tuple[Fields, list[int]]] = {}
            for i, fields in every.items():
                value = fields.value(name)
                plain = isinstance(value, str | int) or value is None
                key = (type(value), value) if plain else (object, i)
                groups.setdefault(key, (fields, []))[1].append(i)
            return list(groups.values())

        def test(match: Match) -> Any:
            check = prepared(match)
            if any(isinstance(v, FieldRef) for v in match.values):
                holding = {i for i, fields in every.items() if check(fields)}
            else:  # each value compared once
                holding = {
                    i for fields, indices in alike(match.field) if check(fields) for i in indices
                }
            pids = sorted({int(processes.rows[i]["pid"]) for i in holding})
            if any(not by_pid[pid] <= holding for pid in pids):
                raise Untranslatable("a PID that processes share")
            return ["pid", "in", pids] if pids else NEVER

        return functools.cache(test)

    def detections(self, part: Part) -> Iterator[Detection]:
        """One scan of the log for every source: per source, its rules' trees behind each of
        its core kinds and the events of its Python kinds (a group of the scan each), and
        the Process Start events; then what the core could not decide, in Python."""
        groups: list[tuple[Tree | None, list[Tree]]] = []

        def group(candidate: Tree, trees: list[Tree]) -> int:
            groups.append((candidate, trees))
            return len(groups) - 1

        scans = []
        for position, (category, rules) in enumerate(self.hunter.by_source.items()):
            plan = source_plan(self.hunter.mapped.sources[category])
            context = self.context(plan) if plan.core_kinds else None
            translated = [self.hunter.translated(r, context) for r in rules] if context else []
            trees = [t.tree for t in translated]
            scans.append(
                SourceScan(
                    position,
                    plan.source,
                    rules,
                    translated,
                    # A kind counted once per flow also finds all its events (the last tree).
                    [
                        (group(candidate, trees + [ALWAYS] * k.once_per_flow), k.once_per_flow)
                        for k in plan.core_kinds
                        for candidate in kind_candidates(k)
                    ],
                    [
                        group(candidate, [ALWAYS])
                        for k in plan.python_kinds
                        for candidate in kind_candidates(k, exact=False)
                    ],
                )
            )
        starts = group(STARTED, [ALWAYS]) if PROCESS_CREATION in self.hunter.by_source else None
        with core_errors():
            found: list[list[list[int]]] = self.log.core.filter_groups(
                groups, 0, deadline=self.stop.deadline
            )
        if starts is not None:
            self.processes.started = self.process_indices(found[starts][0])
        for scan in scans:
            self.take(scan, found)
        return self.reported(part)

    def process_indices(self, events: list[int]) -> set[int]:
        """The processes of these events."""
        if not events:
            return set()
        reader = self.log.stream(["process_index"], selected=matched(events), stop=self.stop)
        return {i for batch in reader.read() for i in batch.column("process_index").to_pylist()}

    def without_started(self, events: list[int]) -> list[int]:
        """These events but the Process Create events of which every process that the
        creator started with that PID has its own Process Start (which stands for it): found
        from three columns, before any row is read whole."""
        kept: list[int] = []
        for start in range(0, len(events), CREATION_BATCH):
            if start:
                self.stop.check()
            chunk = events[start : start + CREATION_BATCH]
            with core_errors():
                rows = self.log.core.read_events_batch(chunk, list(CREATION_COLUMNS), 0)
            kept += self._without_started(chunk, rows)
        return kept

    def _without_started(self, events: list[int], rows: list[Row]) -> list[int]:
        """without_started on the rows read of these events."""
        processes = self.processes
        kept = []
        for index, row in zip(events, rows, strict=True):
            creation = _creation(row)
            children = processes.children.get(creation) if creation else None
            if not children or not processes.started.issuperset(children):
                kept.append(index)
        return kept

    def first_of_flows(self, source: LogSource, events: list[int]) -> set[int]:
        """Of these events (of kinds counted once per flow), the first of each flow."""
        flows: set[Any] = set()
        return {
            int(row["event_index"])
            for row in self.rows(events)
            if _first_of_flow(row, source, flows)
        }

    def take(self, scan: SourceScan, found: list[list[list[int]]]) -> None:
        """A source's part of the scan: the core's answers where its trees are exact, the
        evaluator's on the events they let through where not, and on its Python kinds'. Of a
        kind counted once per flow only the first event of each flow counts, found when a
        tree holds on one of its events."""
        firsts: set[int] | None = None

        def counts(index: int, per_flow: bool) -> bool:
            nonlocal firsts
            if not per_flow:
                return True
            if firsts is None:
                every = [i for g, flow in scan.core_groups if flow for i in found[g][-1]]
                firsts = self.first_of_flows(scan.source, every)
            return index in firsts

        inexact: dict[int, list[tuple[int, HuntRule]]] = {}
        for at, done in enumerate(scan.translated):
            for g, per_flow in scan.core_groups:
                for index in found[g][at]:
                    if not counts(index, per_flow):
                        continue
                    if done.exact:
                        self.found.add(index, (scan.position, at))
                    else:
                        inexact.setdefault(index, []).append((at, done.rule))
        for row in self.rows(inexact):
            rules = inexact[int(row["event_index"])]
            key = tuple(at for at, _ in rules)
            self.evaluate_row(scan.position, scan.source, rules, row, None, key)
        events = [index for g in scan.python_groups for index in found[g][0]]
        if scan.source.category == PROCESS_CREATION:
            events = self.without_started(events)
        flows: set[Any] = set()
        numbered = list(enumerate(scan.rules))
        for row in self.rows(events):
            self.evaluate_row(scan.position, scan.source, numbered, row, flows, None)

    def reported(self, part: Part) -> Iterator[Detection]:
        """What was found, in event order and the rules' order for one event."""
        rules = list(self.hunter.by_source.values())
        name = part.origin.log if part.origin is not None else None
        indices = sorted(self.found.rules)
        rows = dict(zip(indices, self.rows(indices), strict=True))
        for index in indices:
            row = rows[index]
            for position, at in sorted(self.found.rules[index]):
                yield Detection(
                    rule=rules[position][at],
                    event_index=index + part.first_index,
                    log=name,
                    timestamp=row["timestamp"],
                    process_name=row["process_name"],
                    pid=row["pid"],
                    operation=row["operation"],
                    path=row["path"],
                    detail=row["detail_text"],
                )


def _part_detections(part: Part, hunter: Hunter, stop: StopWhen) -> Iterator[Detection]:
    part.log.check_open()
    yield from LogHunt(part.log, hunter, stop).detections(part)


def reference_detections(part: Part, hunter: Hunter, stop: StopWhen) -> Iterator[Detection]:
    """The same detections from the evaluator alone, on every event of the sources."""
    log = part.log
    log.check_open()
    hunt = LogHunt(log, hunter, stop, reference=True)
    if PROCESS_CREATION in hunter.by_source:
        hunt.processes.started = _started(log, stop)
    for position, (category, rules) in enumerate(hunter.by_source.items()):
        source = hunter.mapped.sources[category]
        plan = source_plan(source)
        (events,) = hunt.scan([plan.all_candidate], None)
        flows: set[Any] = set()
        numbered = list(enumerate(rules))
        for row in hunt.rows(events):
            hunt.evaluate_row(position, source, numbered, row, flows, None)
    yield from hunt.reported(part)


def detections(
    source: Reads[Any], rules: RuleSet, *, stop: StopWhen, reference: bool = False
) -> Iterator[Detection]:
    """Every detection of the rules in the source's logs, log by log, in event order (and the
    rules' order for one event); `reference` evaluates every rule in Python (the slow path
    that checks the core's)."""
    mapped = mapping()
    by_source: dict[str, list[HuntRule]] = {}
    for rule in rules.rules:
        by_source.setdefault(rule.source, []).append(rule)
    if not by_source:
        return
    hunter = Hunter(by_source, mapped, translations=rules.translations, kept_gates=rules.gates)
    for part in source.parts:
        yield from (reference_detections if reference else _part_detections)(part, hunter, stop)


# ---------------------------------------------------------------- the table


def detection_table(found: list[Detection], with_log: bool) -> pyarrow.Table:
    """Detections as an Arrow table of DETECTION_COLUMNS (`log` only `with_log`)."""
    pa = arrow.pyarrow()
    types = {
        "rule_id": pa.string(),
        "rule_title": pa.string(),
        "level": pa.string(),
        "tags": pa.list_(pa.string()),
        "event_index": pa.int64(),
        "log": pa.string(),
        "timestamp": pa.timestamp("ns", tz="UTC"),
        "process_name": pa.string(),
        "pid": pa.int64(),
        "operation": pa.string(),
        "path": pa.large_string(),
        "detail": pa.large_string(),
    }
    values: dict[str, list[Any]] = {
        "rule_id": [d.rule.id for d in found],
        "rule_title": [d.rule.title for d in found],
        "level": [d.rule.level for d in found],
        "tags": [list(d.rule.tags) for d in found],
        "event_index": [d.event_index for d in found],
        "log": [d.log for d in found],
        "timestamp": [d.timestamp for d in found],
        "process_name": [d.process_name for d in found],
        "pid": [d.pid for d in found],
        "operation": [d.operation for d in found],
        "path": [d.path for d in found],
        "detail": [d.detail for d in found],
    }
    names = [n for n in DETECTION_COLUMNS if with_log or n != "log"]
    columns = {}
    for n in names:
        if n == "timestamp":
            ticks = pa.array(values[n], pa.int64())
            columns[n] = ticks.cast(types[n])
        else:
            columns[n] = pa.array(values[n], types[n])
    return pa.table(columns)


def hunt(
    source: Reads[Any],
    rules: RuleSet | PathLike | Iterable[PathLike],
    *,
    level: str | None = None,
    tags: Iterable[str] = (),
    timeout: float | None = None,
    cancel: CancelToken | None = None,
) -> pyarrow.Table:
    """The detections of `rules` (a RuleSet, or rule files and folders to load) in a log or
    a set, as a pyarrow Table of DETECTION_COLUMNS; see Log.hunt."""
    arrow.require("pyarrow", "arrow")
    lowest = check_level(level)
    stop = StopWhen.starting_now(timeout, cancel, call="hunt")
    if not isinstance(rules, RuleSet):
        rules = load_rules(rules, stop=stop)
    chosen = rules.chosen(lowest, list(tags))
    found = list(detections(source, chosen, stop=stop))
    return detection_table(found, bool(source.origin_columns))
