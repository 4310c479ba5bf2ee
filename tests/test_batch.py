"""Batch reading: column texts, process columns, stack traces, column names and errors."""

from __future__ import annotations

import struct
from datetime import datetime

import pytest
from _pml_core import VantrelCore
from shared import SUB_OPERATION_NAMES, timestamp_text

from vantrel.synth.damage import minimal_log, set_offset_entry
from vantrel.synth.detail.paths import filesystem_detail, network_detail
from vantrel.synth.writer import (
    EVT_STACKTRACE_DEPTH,
    EVT_TID,
    FILETIME_UNIX_EPOCH,
    HDR_OFFSETS_ARRAY_OFFSET,
    Event,
    Process,
    filetime,
    patch,
)


def read_one(open_log, event: Event, fields: list[str], tz: int = 0, **log) -> dict:
    core, _ = open_log(minimal_log(events=[event], **log))
    (row,) = core.read_events_batch([0], fields, tz)
    return row


# --- header columns -------------------------------------------------------------------------

LATE = filetime(datetime(2023, 12, 31, 23, 59, 58)) + 1_234_567
EARLY = filetime(datetime(2024, 3, 1, 0, 0, 1))


@pytest.mark.parametrize(
    ("ft", "tz"),
    [
        (LATE, 0),
        (LATE, 3),  # across midnight into a new year
        (LATE, 14 * 3600),
        (EARLY, -2),  # back across midnight into February of a leap year
        (EARLY, -12 * 3600),
        (FILETIME_UNIX_EPOCH + 10_000_000, -3600),  # before 1970 after shifting
        (132000000000000000, 0),
        (132000000000000000, 3600),
    ],
)
def test_timestamp_text_follows_utc_arithmetic(open_log, ft: int, tz: int) -> None:
    row = read_one(open_log, Event(timestamp=ft), ["timestamp"], tz)
    assert row["timestamp"] == timestamp_text(ft, tz)


@pytest.mark.parametrize(
    ("ft", "text"),
    [
        (0, "0"),
        (FILETIME_UNIX_EPOCH, "116444736000000000"),
        (FILETIME_UNIX_EPOCH + 1, "1970-01-01T00:00:00.0000001"),
        (132000000000000000, "2019-04-17T18:40:00.0000000"),
        # From 2^63 up there is no date to show: the bare number, like times before 1970.
        (1 << 63, "9223372036854775808"),
        ((1 << 64) - 1, "18446744073709551615"),
    ],
)
def test_timestamp_fixed_texts(open_log, ft: int, text: str) -> None:
    assert read_one(open_log, Event(timestamp=ft), ["timestamp"], 0)["timestamp"] == text


@pytest.mark.parametrize(
    ("duration", "result", "duration_text", "result_text"),
    [
        (12345, 0, "0.0012345", "SUCCESS"),
        (0, 0, "0.0000000", "SUCCESS"),
        (10_000_000, 0xC0000022, "1.0000000", "ACCESS DENIED"),
        (987_654_321, 0xC0000034, "98.7654321", "NAME NOT FOUND"),
        (5, 0x103, "", ""),  # pending: no result name and no duration
        (7, 1, "0.0000007", "0x1"),
        (7, 0x12345678, "0.0000007", "0x12345678"),
        (7, 0xC0000999, "0.0000007", "0xC0000999"),
    ],
)
def test_duration_and_result(open_log, duration, result, duration_text, result_text) -> None:
    row = read_one(open_log, Event(duration=duration, result=result), ["duration", "result"])
    assert (row["duration"], row["result"]) == (duration_text, result_text)


@pytest.mark.parametrize(
    ("event_class", "name"),
    [
        (0, "Unknown"),
        (1, "Process"),
        (2, "Registry"),
        (3, "File System"),
        (4, "Profiling"),
        (5, "Network"),
        (6, "6"),
        (9, "9"),
        (0xFFFFFFFF, "4294967295"),
    ],
)
def test_event_class_names(open_log, event_class: int, name: str) -> None:
    assert (
        read_one(open_log, Event(event_class=event_class), ["event_class"])["event_class"] == name
    )


def fs(operation: int, sub: int | None) -> Event:
    return Event(
        event_class=3, operation=operation, detail=b"" if sub is None else bytes([sub, 0x11, 0x22])
    )


def net(operation: int, flags: int, size: int = 44) -> Event:
    return Event(
        event_class=5,
        operation=operation,
        detail=struct.pack("<H", flags).ljust(size, b"\x00")[:size],
    )


@pytest.mark.parametrize(
    ("event", "name"),
    [
        # The names themselves are checked against the tables in test_name_tables; these rows
        # show which bytes of an event pick the name.
        (fs(25, 5), SUB_OPERATION_NAMES[25, 5]),
        (fs(25, 99), "<Unknown>"),
        (fs(25, 0), "QueryInformationFile"),
        (fs(25, None), "QueryInformationFile"),  # no detail: no sub-operation
        (fs(20, 5), "CreateFile"),  # no sub-operations: the byte is ignored
        (fs(23, 99), "ReadFile"),
        (fs(300, 1), "<Unknown: 300>"),
        (net(2, 4), "TCP Send"),
        (net(2, 0), "UDP Send"),
        (net(3, 7), "TCP Receive"),
        (net(2, 4, size=2), "TCP Send"),
        (net(2, 4, size=1), "Send"),
        (net(300, 0), "UDP <Unknown: 300>"),
        (Event(event_class=5, operation=5), "Connect"),
        (Event(event_class=9, operation=65535), "<Unknown: 65535>"),
    ],
)
def test_operation_names(open_log, event: Event, name: str) -> None:
    assert read_one(open_log, event, ["operation"])["operation"] == name


def test_operation_sub_operation_byte_past_eof_is_ignored(open_log) -> None:
    # A sub-operation byte outside the file is not read: the operation keeps its name.
    def damage(data: bytearray, lay) -> None:
        detail_at = lay.detail_offsets[0]
        patch(
            data,
            lay.event_offsets[0] + EVT_STACKTRACE_DEPTH,
            "H",
            (lay.file_size - detail_at) // 8 + 1,
        )

    core, _ = open_log(minimal_log(events=[fs(25, 5)]), damage)
    assert core.read_events_batch([0], ["operation"], 0)[0]["operation"] == "QueryInformationFile"


# --- process columns ------------------------------------------------------------------------

PROC = Process(
    process_index=7,
    pid=1234,
    parent_pid=56,
    authentication_id=0x1234_5678_0000_0ABC,
    session=2,
    virtualized=1,
    is_64bit=True,
    integrity="System",
    user="NT AUTHORITY\\SYSTEM",
    process_name="lsass.exe",
    image_path="C:\\Windows\\System32\\lsass.exe",
    command_line="  lsass.exe  ",
    company="Microsoft",
    version="10.0",
    description="LSA",
)
PROCESS_FIELDS = [
    "process_index",
    "process_name",
    "pid",
    "parent_pid",
    "image_path",
    "command_line",
    "user",
    "company",
    "version",
    "description",
    "integrity",
    "session",
    "authentication_id",
    "virtualized",
    "is_64_bit",
]


def test_process_columns(open_log) -> None:
    core, _ = open_log(minimal_log(processes=[PROC], events=[Event(process_index=7, tid=99)]))
    (row,) = core.read_events_batch([0], ["tid", *PROCESS_FIELDS], 0)
    assert row == {
        "event_index": 0,
        "tid": 99,
        "process_index": 7,
        "process_name": "lsass.exe",
        "pid": 1234,
        "parent_pid": 56,
        "image_path": "C:\\Windows\\System32\\lsass.exe",
        "command_line": "lsass.exe",
        "user": "NT AUTHORITY\\SYSTEM",
        "company": "Microsoft",
        "version": "10.0",
        "description": "LSA",
        "integrity": "System",
        "session": 2,
        "authentication_id": "12345678:00000abc",
        "virtualized": True,
        "is_64_bit": True,
    }
    assert list(row) == ["event_index", "tid", *PROCESS_FIELDS]


def test_process_columns_without_process_entry(open_log) -> None:
    core, _ = open_log(minimal_log(processes=[PROC], events=[Event(process_index=8)]))
    (row,) = core.read_events_batch([0], PROCESS_FIELDS, 0)
    assert row == {
        "event_index": 0,
        "process_index": 8,
        "process_name": "",
        "pid": 0,
        "parent_pid": 0,
        "image_path": "",
        "command_line": "",
        "user": "",
        "company": "",
        "version": "",
        "description": "",
        "integrity": "",
        "session": 0,
        "authentication_id": "00000000:00000000",
        "virtualized": False,
        "is_64_bit": False,
    }


@pytest.mark.parametrize(
    ("virtualized", "auth", "value", "auth_text"),
    [
        (0, 0x3E7, False, "00000000:000003e7"),
        (1, 0xFFFF_FFFF_FFFF_FFFF, True, "ffffffff:ffffffff"),
        (2, 1 << 32, "n/a", "00000001:00000000"),
        (0xFFFF_FFFF, 0, "n/a", "00000000:00000000"),
    ],
)
def test_virtualized_and_authentication_id(open_log, virtualized, auth, value, auth_text) -> None:
    proc = Process(process_index=1, virtualized=virtualized, authentication_id=auth)
    row = read_one(
        open_log, Event(process_index=1), ["virtualized", "authentication_id"], processes=[proc]
    )
    assert row["virtualized"] == value and type(row["virtualized"]) is type(value)
    assert row["authentication_id"] == auth_text


# --- stack traces ---------------------------------------------------------------------------


@pytest.mark.parametrize("is_64bit", [True, False])
def test_stacktrace_entries_by_pointer_width(open_log, is_64bit: bool) -> None:
    frames = [0xFFFF_F800_1234_5678, 1, 0] if is_64bit else [0x7712_3456, 0xFFFF_FFFF, 0]
    events = [Event(stack=frames, detail=b"\xaa" * 8), Event()]
    core, _ = open_log(minimal_log(is_64bit=is_64bit, events=events))
    rows = core.read_events_batch([0, 1], ["stacktrace"], 0)
    assert rows[0]["stacktrace"] == frames
    assert rows[1]["stacktrace"] == []


@pytest.mark.parametrize("is_64bit", [True, False])
@pytest.mark.parametrize("events", [1, 3])
def test_stack_frames_stop_at_the_end_of_the_record(tmp_log, is_64bit: bool, events: int) -> None:
    # A damaged depth claims far more frames than the record holds. Only the frames inside the
    # record are read: before the next record, or for the last event before the offsets array;
    # never bytes of other records or past the file.
    p = 8 if is_64bit else 4
    depth = 65535

    def damage(data: bytearray, lay) -> None:
        patch(data, lay.event_offsets[0] + EVT_STACKTRACE_DEPTH, "H", depth)

    log = minimal_log(is_64bit=is_64bit, events=[Event(stack=[5, 6])] * events)
    path, lay = tmp_log(log, damage)
    core = VantrelCore(str(path))
    (row,) = core.read_events_batch([0], ["stacktrace"], 0)
    core.close()
    start = lay.event_offsets[0] + 52
    end = lay.event_offsets[1] if events > 1 else lay.offsets_array_offset
    data = path.read_bytes()
    expected = [
        int.from_bytes(data[pos : pos + p], "little") for pos in range(start, end - p + 1, p)
    ]
    assert row["stacktrace"][:2] == [5, 6]
    assert row["stacktrace"] == expected
    assert len(expected) == (end - start) // p


# --- column names -----------------------------------------------------------------------------


def small_log():
    events = [Event(tid=10 + i, timestamp=EARLY + i) for i in range(5)]
    return minimal_log(events=events)


def test_aliases_any_case_and_duplicates(open_log) -> None:
    core, _ = open_log(small_log())
    (row,) = core.read_events_batch([2], ["PID", " pid ", "Thread ID", "Date and Time"], 0)
    assert row == {"event_index": 2, "pid": 0, "tid": 12, "timestamp": timestamp_text(EARLY + 2, 0)}
    assert list(row) == ["event_index", "pid", "tid", "timestamp"]


def test_event_index_column_adds_nothing(open_log) -> None:
    core, _ = open_log(small_log())
    assert core.read_events_batch([4, 0], ["event_index", "EVENT_INDEX"], 0) == [
        {"event_index": 4},
        {"event_index": 0},
    ]
    assert core.read_events_batch([1], [], 0) == [{"event_index": 1}]


def test_rows_follow_index_order_with_duplicates(open_log) -> None:
    core, _ = open_log(small_log())
    rows = core.read_events_batch([3, 3, 0, 4], ["tid"], 0)
    assert rows == [
        {"event_index": 3, "tid": 13},
        {"event_index": 3, "tid": 13},
        {"event_index": 0, "tid": 10},
        {"event_index": 4, "tid": 14},
    ]
    assert core.read_events_batch(indices=[1], select_fields=["tid"], tz_offset_seconds=0) == [
        {"event_index": 1, "tid": 11}
    ]


def test_detail_column_is_parsed(open_log) -> None:
    core, _ = open_log(minimal_log(events=[Event(), Event(event_class=3, detail=b"\x00" * 8)]))
    rows = core.read_events_batch([0, 1], ["detail", "Details"], 0)
    assert rows == [{"event_index": 0, "detail": {}}, {"event_index": 1, "detail": {}}]


# --- errors ---------------------------------------------------------------------------------


def test_unknown_field(open_log) -> None:
    core, _ = open_log(small_log())
    with pytest.raises(ValueError, match=r"^Unknown field: 'nosuchfield'$"):
        core.read_events_batch([0], ["pid", "nosuchfield"], 0)
    with pytest.raises(ValueError, match=r"^Unknown field: ' Bogus '$"):
        core.read_events_batch([0], [" Bogus "], 0)
    assert core.read_events_batch([], ["nosuchfield"], 0) == []


@pytest.mark.parametrize("index", [-1, 5, 7, 1 << 40])
def test_index_out_of_range(open_log, index: int) -> None:
    core, _ = open_log(small_log())
    with pytest.raises(IndexError, match=rf"^event index {index} out of range \[0, 5\)$"):
        core.read_events_batch([0, index], ["tid"], 0)


def test_offset_flag_bit_makes_offset_invalid(open_log) -> None:
    def damage(data: bytearray, lay) -> None:
        set_offset_entry(data, lay, 1, lay.event_offsets[1], 0x01)  # 2^32 + n
        set_offset_entry(data, lay, 2, lay.event_offsets[2], 0xFE)  # other bits ignored

    core, _ = open_log(small_log(), damage)
    with pytest.raises(RuntimeError, match=r"^event 1 has invalid offset$"):
        core.read_events_batch([0, 1], ["tid"], 0)
    assert core.read_events_batch([2], ["tid"], 0) == [{"event_index": 2, "tid": 12}]


def test_header_past_eof_makes_offset_invalid(tmp_log) -> None:
    def damage(data: bytearray, lay) -> None:
        set_offset_entry(data, lay, 3, lay.file_size - 51, 0)
        set_offset_entry(data, lay, 4, lay.file_size - 52, 0)

    path, _ = tmp_log(small_log(), damage)
    core = VantrelCore(str(path))
    with pytest.raises(RuntimeError, match=r"^event 3 has invalid offset$"):
        core.read_events_batch([3], ["tid"], 0)
    # Event 4's header ends exactly at the end: its thread id is the word 4 bytes into it.
    (row,) = core.read_events_batch([4], ["tid"], 0)
    core.close()
    data = path.read_bytes()
    tid_at = len(data) - 52 + EVT_TID
    assert row["tid"] == int.from_bytes(data[tid_at : tid_at + 4], "little")


def test_argument_types(open_log) -> None:
    core, _ = open_log(small_log())
    with pytest.raises(TypeError):
        core.read_events_batch((0,), ["pid"], 0)
    with pytest.raises(TypeError):
        core.read_events_batch([0], ("pid",), 0)
    with pytest.raises(RuntimeError):
        core.read_events_batch(["0"], ["pid"], 0)


def test_closed_reader_reads_nothing(open_log) -> None:
    core, _ = open_log(small_log())
    core.close()
    assert core.read_events_batch([0, 99], ["nosuchfield"], 0) == []
    assert core.event_count == 0


def test_empty_offsets_array_reads_nothing(open_log) -> None:
    def damage(data: bytearray, lay) -> None:
        patch(data, 0x234, "I", 0)
        patch(data, HDR_OFFSETS_ARRAY_OFFSET, "Q", lay.file_size)

    core, _ = open_log(small_log(), damage)
    with pytest.raises(IndexError, match=r"^event index 0 out of range \[0, 0\)$"):
        core.read_events_batch([0], ["tid"], 0)


def test_network_and_filesystem_rows_together(open_log) -> None:
    events = [
        Event(event_class=3, operation=32, detail=filesystem_detail("C:\\dir", 8, sub_operation=1)),
        Event(event_class=5, operation=2, detail=network_detail("1.2.3.4", 1, "5.6.7.8", 2)),
    ]
    core, _ = open_log(minimal_log(events=events))
    rows = core.read_events_batch([0, 1], ["operation", "event_class"], 0)
    assert [r["operation"] for r in rows] == ["QueryDirectory", "TCP Send"]
