"""Processes as the package holds them: the rows of a log's process table with their times as
nanoseconds since 1970 (UTC), and what makes a process one process (ProcessKey).

PIDs are reused, so a PID alone names no process; the PID with the start time does. The parts
of a rolled-over capture each list the processes that ran across them, each part in its own
table: the same key in two parts of one capture is one process.

A capture's table often has no end for a process that ended while it ran (the end is 0); its
first Process Exit event then says when it ended, and with what exit status. A process's
`lifetime` runs from its start to its end, when both are dated.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.schema import Row
from vantrel.times import duration_text, is_dated, ns_of_filetime, time_text

if TYPE_CHECKING:
    import pyarrow

    from vantrel.api import Log
    from vantrel.sets.parts import Part

# The time columns of a process table.
TIME_FIELDS = ("start_time", "end_time")
# The columns that name a process in a process summary, and their Arrow types.
NAMING_FIELDS = (("process_index", "int64"), ("process_name", "string"), ("pid", "int64"))
# Numbers of processes missing from their part's process table start here, one range per
# part, so that they never meet the numbers of the processes listed.
UNLISTED_BASE = 1 << 40
# The number, within a part's range, standing for the process of its unreadable events (process
# indices are 32-bit, so no process has it).
UNREADABLE = UNLISTED_BASE - 1


@dataclass(frozen=True, order=True)
class ProcessKey:
    """One process: the capture it ran in (its log's name in a set, "" for a lone log; the first
    part's name for a rolled-over capture), its PID and its start (ns since 1970, UTC)."""

    log: str
    pid: int
    start: int


# What a process row adds to the process table: the exit status of its Process Exit event (None
# without one) and its lifetime in nanoseconds (None without a dated start and end).
EXIT_FIELDS = ("exit_status", "lifetime")
# The columns of a process as Log.processes gives them, in order, and their Arrow types.
PROCESS_COLUMNS = {
    "process_index": "int64",
    "pid": "int64",
    "parent_pid": "int64",
    "parent_process_index": "int64",
    "authentication_id": "string",
    "session": "int64",
    "start_time": "timestamp",
    "end_time": "timestamp",
    "exit_status": "int64",
    "lifetime": "duration",
    "virtualized": "bool_",
    "is_64_bit": "bool_",
    "integrity": "string",
    "user": "string",
    "process_name": "string",
    "image_path": "string",
    "command_line": "string",
    "company": "string",
    "version": "string",
    "description": "string",
}
UNIX_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def lifetime_ns(start: int, end: int) -> int | None:
    """Nanoseconds from start to end (ns since 1970); None without both dated times or for an
    end before the start (a damaged record)."""
    if not (is_dated(start) and is_dated(end)) or end < start:
        return None
    return end - start


def process_rows(log: Log) -> list[Row]:
    """The processes of a log by ascending process index, with `start_time` and `end_time` in
    nanoseconds since 1970 (UTC) and the `exit_status` and `lifetime` (ns) of EXIT_FIELDS. An
    end the table does not give is taken from the process's first Process Exit event."""
    log.check_open()
    rows: list[Row] = log.core.process_table()
    exits = {int(e["process_index"]): e for e in log.process_exits()}
    for row in rows:
        for name in TIME_FIELDS:
            row[name] = ns_of_filetime(int(row[name]))
        found = exits.get(int(row["process_index"]))
        if found is not None and not is_dated(row["end_time"]):
            row["end_time"] = ns_of_filetime(int(found["time"]))
        row["exit_status"] = None if found is None else found["exit_status"]
        row["lifetime"] = lifetime_ns(row["start_time"], row["end_time"])
    return rows


def logon_text(authentication_id: int) -> str:
    """A logon session (authentication) id as the events' column shows it: two halves of eight
    lower-case hexadecimal digits, the upper first."""
    return f"{authentication_id >> 32:08x}:{authentication_id & 0xFFFFFFFF:08x}"


def moment(ns: int, zone: timezone) -> datetime | None:
    """The time `ns` (since 1970, UTC) in `zone`; None for a time a row does not show as a date
    or that a datetime cannot hold."""
    if not is_dated(ns):
        return None
    try:
        return (UNIX_EPOCH + timedelta(microseconds=ns // 1000)).astimezone(zone)
    except OverflowError:
        return None


def typed_process(row: Row, tz_offset: int) -> Row:
    """A row of process_rows as Log.processes gives it: times as datetimes in the zone
    `tz_offset` seconds east of UTC (None for none), the lifetime a timedelta, the flags
    booleans and the logon id as the events show it."""
    zone = timezone(timedelta(seconds=tz_offset))
    lifetime = row["lifetime"]
    typed = {
        "authentication_id": logon_text(int(row["authentication_id"])),
        "start_time": moment(row["start_time"], zone),
        "end_time": moment(row["end_time"], zone),
        "lifetime": None if lifetime is None else timedelta(microseconds=lifetime // 1000),
        "virtualized": bool(row["virtualized"]),
        "is_64_bit": bool(row["is_64_bit"]),
    }
    return {name: typed.get(name, row.get(name)) for name in PROCESS_COLUMNS}


def shown_process(row: Row, tz_offset: int) -> Row:
    """A row of process_rows with its values as the command line and the viewer show them:
    times as the events' rows show them (None for none), the lifetime in seconds as the
    duration column shows it."""
    shown = typed_process(row, tz_offset)
    lifetime = row["lifetime"]
    for name in TIME_FIELDS:
        shown[name] = time_text(row[name], tz_offset) if is_dated(row[name]) else None
    shown["lifetime"] = None if lifetime is None else duration_text(lifetime)
    return shown


def process_key(row: Row, log: str = "") -> ProcessKey:
    """The key of a process row (of process_rows) listed in the capture named `log`."""
    return ProcessKey(log, int(row["pid"]), int(row["start_time"]))


@dataclass(frozen=True)
class ProcessNumbers:
    """A number for each process of a source's parts, the same for the same process: a process
    that a later part of its capture lists again (same key) keeps the number the earlier part
    gave it. A source of one part keeps its process indices as the numbers.

    `listed` names the process of each number by the part that lists it first: (part number,
    process row). A process that a part's events name but its table does not list, and the
    process of a part's unreadable events, get numbers of their own (UNLISTED_BASE, UNREADABLE).
    """

    parts: tuple[Part, ...]
    listed: dict[int, tuple[int, Row]]
    # Per part: its process indices and their numbers; None for a source of one part.
    numbers: tuple[tuple[list[int], list[int]], ...] | None = None

    @classmethod
    def of(cls, parts: Sequence[Part]) -> ProcessNumbers:
        if len(parts) == 1:
            rows = process_rows(parts[0].log)
            return cls(tuple(parts), {int(row["process_index"]): (0, row) for row in rows})
        known: dict[ProcessKey, int] = {}
        listed: dict[int, tuple[int, Row]] = {}
        numbers = []
        for number, part in enumerate(parts):
            earlier = dict(known) if part.joined else {}
            indices: list[int] = []
            mine: list[int] = []
            for row in process_rows(part.log):
                key = process_key(row, part.capture_name)
                found = earlier.get(key)
                if found is None:
                    found = known[key] = len(listed)
                    listed[found] = (number, row)
                indices.append(int(row["process_index"]))
                mine.append(found)
            numbers.append((indices, mine))
        return cls(tuple(parts), listed, tuple(numbers))

    def renumbered(self, part_number: int, process_index: Any) -> Any:
        """The numbers of a column of one part's process indices."""
        if self.numbers is None:
            return process_index
        pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
        indices, numbers = (pa.array(a, pa.int64()) for a in self.numbers[part_number])
        found = pc.take(numbers, pc.index_in(process_index, value_set=indices))
        base = UNLISTED_BASE * (part_number + 1)
        unlisted = pc.add(process_index, base)
        return pc.coalesce(found, unlisted, base + UNREADABLE)

    def describe(self, number: int | None) -> tuple[int, int | None, Row | None]:
        """The part, process index and row (None: not listed) of a process number."""
        found = self.listed.get(number) if number is not None else None
        if found is not None:
            part_number, row = found
            return part_number, int(row["process_index"]), row
        if self.numbers is None or number is None:
            return 0, number, None
        part_number, index = divmod(number, UNLISTED_BASE)
        return part_number - 1, None if index == UNREADABLE else index, None

    def named(self, table: pyarrow.Table) -> pyarrow.Table:
        """`table` of process numbers (its column process_index), led instead by the columns
        that name each process: in a set, the `log` and `computer` of the part listing it; then
        its process_index there, process_name and pid."""
        pa = arrow.pyarrow()
        described = [self.describe(n) for n in table["process_index"].to_pylist()]
        rows = [row or {} for _, _, row in described]
        values: dict[str, list[Any]] = {
            "process_index": [index for _, index, _ in described],
            "process_name": [row.get("process_name") for row in rows],
            "pid": [row.get("pid") for row in rows],
        }
        fields = [(name, getattr(pa, kind)()) for name, kind in NAMING_FIELDS]
        if self.parts[0].origin is not None:
            origins = [self.parts[part].origin for part, _, _ in described]
            values["log"] = [o.log if o else None for o in origins]
            values["computer"] = [o.computer if o else None for o in origins]
            fields = [("log", pa.string()), ("computer", pa.string()), *fields]
        out = table.drop_columns(["process_index"])
        for position, (name, data_type) in enumerate(fields):
            out = out.add_column(position, name, pa.array(values[name], data_type))
        return out
