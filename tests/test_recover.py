"""Captures that ended abruptly: `vantrel.open(path, recover=True)` reads the events whose
records are whole and the tables that are whole, and says once what was lost.

Each log is cut where a dying writer may have stopped; the events and tables expected come from
the writer's layout (where each record and table starts), the rows from the same log whole."""

from __future__ import annotations

import json
import warnings
from collections.abc import Callable
from pathlib import Path

import _pml_core
import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.synth import writer as w
from vantrel.synth.detail.paths import network_detail, process_create_detail, registry_detail
from vantrel.synth.generator import fs_detail

P = 8  # pointer width of the crafted log
START = w.FILETIME_UNIX_EPOCH + 1_700_000_000 * 10_000_000
# Columns read from the event record alone, and the columns of its process.
RECORD_COLUMNS = ["timestamp", "tid", "operation", "result", "duration", "detail", "stacktrace"]
PROCESS_COLUMNS = ["process_name", "pid", "user", "is_64_bit"]


def crafted() -> w.Log:
    """Records of every shape: stacks, empty and long details, extra detail blocks; two
    processes, a host name and two port names."""
    events = [
        w.Event(
            1,
            10,
            3,
            20,
            stack=[0x7FF0_0000_1000, 0x7FF0_0000_2000],
            detail=fs_detail(0, "C:\\Windows\\win.ini", P),
        ),
        w.Event(
            2,
            11,
            2,
            5,
            detail=registry_detail(5, "HKLM\\Software\\Vantrel"),
            extra_detail=b"\x04\x00\x00\x00\x01\x00\x00\x00",
        ),
        w.Event(1, 12, 5, 1, detail=network_detail("10.0.0.5", 49712, "93.184.216.34", 443)),
        w.Event(2, 13, 1, 1, stack=[0x1000], detail=process_create_detail("C:\\x.exe")),
        w.Event(1, 14, 4, 0),
        w.Event(2, 15, 3, 23, detail=fs_detail(0, "D:\\data.bin", P), extra_detail=bytes(24)),
    ]
    for k, event in enumerate(events):
        event.timestamp = START + k * 10_000
        event.duration = 100 + k
    return w.Log(
        is_64bit=True,
        processes=[
            w.Process(1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM"),
            w.Process(
                2,
                pid=700,
                parent_pid=4,
                parent_process_index=1,
                process_name="x.exe",
                user="HOST\\alice",
                modules=[w.Module(0x1000, 0x2000, "C:\\x.exe")],
            ),
        ],
        events=events,
        hosts={bytes((93, 184, 216, 34)).ljust(16, b"\x00"): "example.org"},
        ports={(443, True): "https", (49712, True): "ephemeral"},
    )


# Where the file ends, by the writer's layout.
CUTS: dict[str, Callable[[w.Layout], int]] = {
    "after the header": lambda lay: w.HEADER_SIZE,
    "inside the first stack": lambda lay: lay.event_offsets[0] + w.EVENT_HEADER_SIZE + 3,
    "inside a detail": lambda lay: lay.detail_offsets[1] + 1,
    "inside an extra detail": lambda lay: lay.extra_offsets[1] + 3,  # type: ignore[operator]
    "inside a record header": lambda lay: lay.event_offsets[2] + 20,
    "between two records": lambda lay: lay.event_offsets[3],
    "inside the last extra detail": lambda lay: lay.offsets_array_offset - 1,
    "at the offsets array": lambda lay: lay.offsets_array_offset,
    "inside the offsets array": lambda lay: lay.offsets_array_offset + 7,
    "at the process table": lambda lay: lay.process_table_offset,
    "inside the process table": lambda lay: lay.process_record_offsets[1] + 8,
    "at the strings": lambda lay: lay.strings_table_offset,
    "inside the strings": lambda lay: lay.string_offsets[2] + 1,
    "at the icon table": lambda lay: lay.icon_table_offset,
    "at the host names": lambda lay: lay.hosts_ports_offset,
    "inside the host names": lambda lay: lay.hosts_ports_offset + 10,
    "at the ports": lambda lay: lay.ports_offset,
    "inside the ports": lambda lay: lay.ports_offset + 6,
    "nowhere": lambda lay: lay.file_size,
}


def expected_recovery(lay: w.Layout, cut: int) -> dict[str, object]:
    """What recovery must find in the log cut at `cut`, from the layout alone."""
    count = len(lay.event_offsets)
    ends = [
        *lay.event_offsets[1:],
        lay.offsets_array_offset,
    ]  # each record ends where the next starts
    walked = cut < lay.offsets_array_offset + w.OFFSET_ENTRY_SIZE * count
    events, unread = count, 0
    if walked:
        region_end = min(cut, lay.offsets_array_offset)
        events = sum(end <= region_end for end in ends)
        unread = region_end - (ends[events - 1] if events else w.HEADER_SIZE)
    processes_whole = cut >= lay.strings_table_offset
    strings_whole = cut >= lay.icon_table_offset
    missing = [
        name
        for name, lost in (
            ("event offsets", walked),
            ("processes", not (processes_whole and strings_whole)),
            ("strings", not strings_whole),
            ("host names", cut < lay.ports_offset),
            ("ports", cut < lay.file_size),
        )
        if lost
    ]
    return {
        "events": events,
        "header_events": count,
        "walked": walked,
        "unread_bytes": unread,
        "missing": missing,
    }


@pytest.fixture(scope="module")
def whole(tmp_path_factory: pytest.TempPathFactory) -> tuple[bytes, w.Layout, Path]:
    data, layout = w.build_log(crafted())
    path = tmp_path_factory.mktemp("whole") / "whole.pml"
    path.write_bytes(data)
    return data, layout, path


def rows_of(path: Path, columns: list[str], count: int, recover: bool = False) -> list[dict]:
    core = _pml_core.VantrelCore(str(path), recover=recover)
    try:
        return core.read_events_batch(list(range(count)), columns, 0)
    finally:
        core.close()


@pytest.mark.parametrize("where", list(CUTS))
def test_a_cut_capture_reads_what_is_whole(
    whole: tuple[bytes, w.Layout, Path], tmp_path: Path, where: str
) -> None:
    data, layout, whole_path = whole
    cut = CUTS[where](layout)
    path = tmp_path / "cut.pml"
    path.write_bytes(data[:cut])
    expected = expected_recovery(layout, cut)
    core = _pml_core.VantrelCore(str(path), recover=True)
    try:
        assert core.recovery() == expected
        assert core.event_count == expected["events"]
    finally:
        core.close()

    count = int(expected["events"])  # type: ignore[call-overload]
    columns = ["process_index", *RECORD_COLUMNS, *PROCESS_COLUMNS, "path"]
    got = rows_of(path, columns, count, recover=True)
    want = rows_of(whole_path, columns, count)
    lost = set(expected["missing"])  # type: ignore[call-overload]
    for row in want:
        if "processes" in lost:
            row.update(dict.fromkeys(PROCESS_COLUMNS))
        if lost & {"host names", "ports"} and row["operation"].startswith(("TCP", "UDP")):
            row.pop("path")
    assert [{k: r[k] for k in want_row} for r, want_row in zip(got, want, strict=True)] == want


def test_the_warning_says_what_was_lost(
    whole: tuple[bytes, w.Layout, Path], tmp_path: Path
) -> None:
    data, layout, _ = whole
    path = tmp_path / "cut.pml"
    path.write_bytes(data[: layout.event_offsets[2] + 20])
    with pytest.warns(vantrel.RecoveredLogWarning) as caught:
        log = vantrel.open(path, recover=True)
    with log:
        assert [str(w.message) for w in caught] == [
            "cut.pml ended abruptly: 2 events recovered (its header counts 6); 20 bytes of a "
            "record cut short left out; missing tables: event offsets, processes, strings, "
            "host names, ports (process columns are null)"
        ]
        assert log.recovery == vantrel.Recovery(
            events=2,
            header_events=6,
            walked=True,
            unread_bytes=20,
            missing=("event offsets", "processes", "strings", "host names", "ports"),
        )
        assert log.processes() == []
        table = log.to_arrow(["process_index", "pid", "process_name", "is_64_bit", "tid"])
        assert table.column("process_index").to_pylist() == [1, 2]
        assert table.column("tid").to_pylist() == [10, 11]
        for name in ("pid", "process_name", "is_64_bit"):
            assert table.column(name).null_count == 2
        lines = b"".join(log.text_chunks(["pid", "tid"], log.selection(), fmt="jsonl"))
        assert [json.loads(line) for line in lines.splitlines()] == [
            {"pid": None, "tid": 10},
            {"pid": None, "tid": 11},
        ]


def test_a_whole_log_opened_with_recover_is_read_as_usual(
    whole: tuple[bytes, w.Layout, Path],
) -> None:
    _, layout, path = whole
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with vantrel.open(path, recover=True) as log:
            assert log.recovery is not None and not log.recovery.lost
            assert log.event_count == len(layout.event_offsets)
            assert [p["process_name"] for p in log.processes()] == ["System", "x.exe"]
    with vantrel.open(path) as log:
        assert log.recovery is None


def unfinished_header(data: bytes | bytearray) -> bytearray:
    """The bytes with the header as a capture began it: no event count, no table offsets."""
    began = bytearray(data)
    w.patch(began, w.HDR_EVENT_COUNT, "I", 0)
    for field in (
        w.HDR_OFFSETS_ARRAY_OFFSET,
        w.HDR_PROCESS_TABLE_OFFSET,
        w.HDR_STRINGS_TABLE_OFFSET,
        w.HDR_ICON_TABLE_OFFSET,
        w.HDR_HOSTS_PORTS_OFFSET,
    ):
        w.patch(began, field, "Q", 0)
    return began


def died_in_a_record(data: bytes, lay: w.Layout) -> bytearray:
    """A capture that died while writing its fifth record, before it ever updated the header."""
    return unfinished_header(data[: lay.event_offsets[4] + 30])


def zeros_after_records(data: bytes, lay: w.Layout) -> bytearray:
    """Three records, then space the file system gave the file but the writer never filled."""
    return unfinished_header(data[: lay.event_offsets[3]]) + bytes(4096)


def unknown_class_after_records(data: bytes, lay: w.Layout) -> bytearray:
    """Records up to a cut offsets array, the fourth of them no record: a class past the known
    ones."""
    out = bytearray(data[: lay.offsets_array_offset + 1])
    w.patch(out, lay.event_offsets[3] + w.EVT_EVENT_CLASS, "I", 6)
    return out


def offsets_near_2_64(data: bytes, lay: w.Layout) -> bytearray:
    """Records up to the offsets array; every table offset of the header near 2^64, where
    adding the array's length wraps around."""
    out = bytearray(data[: lay.offsets_array_offset])
    for field in (
        w.HDR_OFFSETS_ARRAY_OFFSET,
        w.HDR_PROCESS_TABLE_OFFSET,
        w.HDR_STRINGS_TABLE_OFFSET,
        w.HDR_ICON_TABLE_OFFSET,
        w.HDR_HOSTS_PORTS_OFFSET,
    ):
        w.patch(out, field, "Q", (1 << 64) - 1)
    return out


def offsets_never_filled(data: bytes, lay: w.Layout) -> bytearray:
    """Every table whole, but the offsets array all zeros."""
    out = bytearray(data)
    size = w.OFFSET_ENTRY_SIZE * len(lay.event_offsets)
    out[lay.offsets_array_offset : lay.offsets_array_offset + size] = bytes(size)
    return out


@pytest.mark.parametrize(
    ("damage", "events", "unread"),
    [
        (died_in_a_record, 4, 30),
        (zeros_after_records, 3, 4096),
        (unknown_class_after_records, 3, "from the fourth record to the offsets array"),
        (offsets_never_filled, 6, 0),
        (offsets_near_2_64, 6, 0),
    ],
)
def test_the_walk_stops_where_records_stop(
    whole: tuple[bytes, w.Layout, Path], tmp_path: Path, damage, events: int, unread: int | str
) -> None:
    data, layout, _ = whole
    path = tmp_path / "cut.pml"
    path.write_bytes(bytes(damage(data, layout)))
    core = _pml_core.VantrelCore(str(path), recover=True)
    found = core.recovery()
    core.close()
    if isinstance(unread, str):
        unread = layout.offsets_array_offset - layout.event_offsets[3]
    assert (found["events"], found["walked"], found["unread_bytes"]) == (events, True, unread)
    assert found["missing"][0] == "event offsets"


def test_without_recover_the_error_suggests_it(
    whole: tuple[bytes, w.Layout, Path], tmp_path: Path
) -> None:
    data, layout, _ = whole
    path = tmp_path / "cut.pml"
    path.write_bytes(data[: layout.offsets_array_offset + 7])
    with pytest.raises(RuntimeError) as core_error:
        _pml_core.VantrelCore(str(path))
    assert str(core_error.value) == "Event offsets array extends beyond file."
    with pytest.raises(vantrel.LogError) as error:
        vantrel.open(path)
    assert error.value.kind is vantrel.ErrorKind.DAMAGED
    assert str(error.value) == (
        "Event offsets array extends beyond file. If its capture ended abruptly, open it with "
        "recover=True (--recover on the command line) to read the events it holds."
    )
    result = CliRunner().invoke(main, ["count", str(path)])
    assert result.exit_code == 1
    assert result.output.startswith("Error: Event offsets array extends beyond file.")
    assert "--recover" in result.output


# Every command that opens a log, with the arguments it needs besides the log.
COMMANDS: dict[str, list[str]] = {
    "info": [],
    "processes": [],
    "modules": ["1"],
    "events": [],
    "count": [],
    "tree": [],
    "stack": ["0"],
    "summary": ["file"],
    "report": [],
    "export": ["OUT"],
    "sql": ["SELECT count(*) AS n FROM events"],
    "convert": ["--to", "OUT"],
    "view": [],
}


def test_every_command_that_opens_a_log_takes_recover() -> None:
    for command in COMMANDS:
        result = CliRunner().invoke(main, [command, "--help"])
        assert "--recover" in result.output, command


@pytest.mark.parametrize(
    ("command", "output"),
    [
        ("info", "Events              2\n"),
        ("count", "2\n"),
        ("events", "PID,TID\n,10\n,11\n"),
        ("sql", "n\n2\n"),
    ],
)
def test_commands_read_a_cut_capture_with_recover(
    whole: tuple[bytes, w.Layout, Path], tmp_path: Path, command: str, output: str
) -> None:
    data, layout, _ = whole
    path = tmp_path / "cut.pml"
    path.write_bytes(data[: layout.event_offsets[2] + 20])
    args = {
        "events": ["-c", "pid,tid", "-f", "csv"],
        "sql": ["SELECT count(*) AS n FROM events", "-f", "csv"],
    }.get(command, [])
    result = CliRunner().invoke(main, [command, str(path), *args, "--recover"])
    assert result.exit_code == 0, result.output
    assert result.stdout.endswith(output) if command == "info" else result.stdout == output
    assert result.stderr == (
        "Warning: cut.pml ended abruptly: 2 events recovered (its header counts 6); 20 bytes of "
        "a record cut short left out; missing tables: event offsets, processes, strings, host "
        "names, ports (process columns are null)\n"
    )


def test_open_many_recovers_each_log(whole: tuple[bytes, w.Layout, Path], tmp_path: Path) -> None:
    data, layout, _ = whole
    (tmp_path / "a.pml").write_bytes(data)
    (tmp_path / "b.pml").write_bytes(data[: layout.process_table_offset])
    with pytest.raises(vantrel.LogError, match=r"b\.pml: Invalid strings table region\. If its"):
        vantrel.open_many(tmp_path)
    with pytest.warns(vantrel.RecoveredLogWarning, match=r"^b\.pml ended abruptly: 6 events"):
        logs = vantrel.open_many(tmp_path, recover=True)
    with logs:
        assert logs.count() == 12


def test_convert_reports_what_each_recovered_log_lost(
    whole: tuple[bytes, w.Layout, Path], tmp_path: Path
) -> None:
    data, layout, _ = whole
    path = tmp_path / "cut.pml"
    path.write_bytes(data[: layout.event_offsets[2] + 20])
    result = CliRunner().invoke(
        main, ["convert", str(path), "--to", str(tmp_path / "ds"), "-j", "1"]
    )
    assert result.exit_code == 1 and "failed" in result.stderr
    result = CliRunner().invoke(
        main, ["convert", str(path), "--to", str(tmp_path / "ds"), "-j", "1", "--recover"]
    )
    assert result.exit_code == 0, result.output
    assert result.stderr.splitlines() == [
        "Warning: cut.pml ended abruptly: 2 events recovered (its header counts 6); 20 bytes of "
        "a record cut short left out; missing tables: event offsets, processes, strings, host "
        "names, ports (process columns are null)",
        f"converted {path}: 2 rows",
    ]
