"""The Python API: opening, capture description, lazy event rows, time zones, tables."""

from __future__ import annotations

import gc
import tracemalloc
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

import _pml_core
import pytest

import vantrel
from vantrel.synth import generator as synth
from vantrel.synth import writer as w
from vantrel.timezones import TimeZoneError, offset_seconds

CAPTURE = datetime(2024, 1, 15, 9, 30, 0, tzinfo=timezone.utc)
FS, REG = synth.CLASS_FILE_SYSTEM, synth.CLASS_REGISTRY
CREATE_FILE, READ_FILE, WRITE_FILE = 20, 23, 24
REG_OPEN_KEY, REG_SET_VALUE = 0, 4
NAME_NOT_FOUND = 0xC0000034
TODO = "C:\\Users\\ann\\todo.txt"

# (process index, class, operation, path, result, seconds after CAPTURE, extra ticks)
SMALL_EVENTS = [
    (2, FS, CREATE_FILE, TODO, 0, 0, 1234567),
    (2, FS, READ_FILE, TODO, 0, 1, 0),
    (2, FS, WRITE_FILE, TODO, 0, 2, 5),
    (3, REG, REG_OPEN_KEY, "HKLM\\Software\\Vantrel", NAME_NOT_FOUND, 3, 0),
    (3, REG, REG_SET_VALUE, "HKLM\\Software\\Vantrel\\Mode", 0, 4, 0),
    (1, FS, WRITE_FILE, "C:\\pagefile.sys", 0, 5, 0),
]
# Process index -> (pid, name) of the small log.
SMALL_PROCESSES = {1: (4, "System"), 2: (1200, "notepad.exe"), 3: (880, "svchost.exe")}


def small_log(start: datetime = CAPTURE) -> w.Log:
    """Three processes and six file and registry events, one second apart."""
    modules = [
        w.Module(base_address=0x7FF6_1000_0000, size=0x3C000, path="C:\\Windows\\notepad.exe"),
        w.Module(base_address=0x7FFA_2000_0000, size=0x1F8000, path="C:\\Windows\\ntdll.dll"),
    ]
    procs = [
        w.Process(process_index=i, pid=pid, process_name=name, start_time=w.filetime(start))
        for i, (pid, name) in SMALL_PROCESSES.items()
    ]
    procs[1].modules = modules
    procs[1].user = "PC\\ann"
    events = []
    for pidx, cls, op, path, result, secs, ticks in SMALL_EVENTS:
        if cls == FS:
            detail = synth.fs_detail(0, path, 8)
        else:
            detail = synth.registry_detail(op, path)
        stamp = w.filetime(start + timedelta(seconds=secs)) + ticks
        events.append(
            w.Event(
                process_index=pidx,
                tid=7000 + secs,
                event_class=cls,
                operation=op,
                timestamp=stamp,
                result=result,
                detail=detail,
            )
        )
    return w.Log(computer_name="ANN-PC", processes=procs, events=events)


def write_small(path: Path, start: datetime = CAPTURE) -> Path:
    w.write_log(path, small_log(start))
    return path


@pytest.fixture
def log_path(tmp_path: Path) -> Path:
    return write_small(tmp_path / "small.pml")


def core_rows(path: Path, columns: list[str], tz: int = 0) -> list[dict[str, object]]:
    core = _pml_core.VantrelCore(str(path))
    try:
        return core.read_events_batch(list(range(core.event_count)), columns, tz)
    finally:
        core.close()


def test_context_manager_closes_the_core(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        assert len(log) == log.event_count == 6
    assert log.event_count == 0
    log.close()  # closing again is harmless


def test_open_missing_file_raises_the_core_message(tmp_path: Path) -> None:
    missing = tmp_path / "missing.pml"
    with pytest.raises(RuntimeError, match=f"^Cannot open file: {missing}: No such file"):
        vantrel.open(missing)


def test_info_lists_system_details_in_reading_order_then_counts(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        info = log.info()
    assert list(info) == [
        "Computer Name",
        "Operating System",
        "System Root",
        "Logical Processors",
        "Memory (RAM)",
        "System Type",
        "Processes",
        "Events",
    ]
    assert info["Computer Name"] == "ANN-PC"
    assert (info["Processes"], info["Events"]) == ("3", "6")


def test_processes_and_modules(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        procs = log.processes()
        assert [(p["pid"], p["process_name"]) for p in procs] == list(SMALL_PROCESSES.values())
        assert procs[0]["start_time"] == datetime(2024, 1, 15, 9, 30, tzinfo=timezone.utc)
        mods = log.modules(2)
        assert [m["path"] for m in mods] == ["C:\\Windows\\notepad.exe", "C:\\Windows\\ntdll.dll"]
        assert log.modules(1) == []
        for bad in (99, -1):
            with pytest.raises(IndexError, match=f"process_index {bad} not found"):
                log.modules(bad)


@pytest.mark.parametrize(
    "tz",
    [3600, "3600", "+01:00", "UTC+1", "GMT+01:00", timezone(timedelta(hours=1))],
)
def test_fixed_time_zones_shift_process_times(log_path: Path, tz: vantrel.TzLike) -> None:
    with vantrel.open(log_path) as log:
        start = log.processes(tz)[0]["start_time"]
        # The same instant, told in the zone asked for.
        assert start == datetime(2024, 1, 15, 9, 30, tzinfo=timezone.utc)
        assert start.isoformat() == "2024-01-15T10:30:00+01:00"


@pytest.mark.parametrize(
    ("start", "expected"),
    [
        (datetime(2024, 1, 15, 9, 30, tzinfo=timezone.utc), "10:30:00"),  # winter: +01:00
        (datetime(2024, 7, 15, 9, 30, tzinfo=timezone.utc), "11:30:00"),  # summer: +02:00
    ],
)
def test_zone_names_use_the_offset_at_the_capture_start(
    tmp_path: Path, start: datetime, expected: str
) -> None:
    try:
        zone = ZoneInfo("Europe/Berlin")
    except ZoneInfoNotFoundError:
        pytest.skip("no time zone database")
    path = write_small(tmp_path / "zoned.pml", start)
    with vantrel.open(path) as log:
        for tz in ("Europe/Berlin", zone):
            row = next(log.events(["timestamp"], tz=tz))
            assert row["timestamp"][11:19] == expected


@pytest.mark.parametrize("tz", ["Mars/Olympus", "+5x", 86400, "-90000", True])
def test_bad_time_zones_are_refused(tz: vantrel.TzLike) -> None:
    with pytest.raises(TimeZoneError):
        offset_seconds(tz)


def test_events_equal_the_core_rows_in_any_batch_size(log_path: Path) -> None:
    expected = core_rows(log_path, list(vantrel.DEFAULT_COLUMNS))
    with vantrel.open(log_path) as log:
        for size in (1, 4, 6, 100):
            assert list(log.events(batch_size=size)) == expected
    assert [r["operation"] for r in expected] == [
        "CreateFile",
        "ReadFile",
        "WriteFile",
        "RegOpenKey",
        "RegSetValue",
        "WriteFile",
    ]
    assert [r["path"] for r in expected] == [e[3] for e in SMALL_EVENTS]
    assert expected[3]["result"] == "NAME NOT FOUND"


def test_events_offset_limit_and_batches(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        rows = list(log.events(["pid"], offset=2, limit=3, batch_size=2))
        assert [r["event_index"] for r in rows] == [2, 3, 4]
        assert [len(b) for b in log.batches(["pid"], batch_size=4)] == [4, 2]
        assert list(log.events(["pid"], offset=10)) == []


def test_columns_aliases_derived_and_repeated(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        row = next(log.events(["Process Name", "time of day", "event_index", "pid", "PID"]))
        assert row == {
            "event_index": 0,
            "process_name": "notepad.exe",
            "time_of_day": "09:30:00.1234567",
            "pid": 1200,
        }
        assert next(log.events("tid, thread_id")) == {"event_index": 0, "tid": 7000}


def test_bad_arguments_fail_before_the_first_row(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        with pytest.raises(ValueError, match="Unknown field: 'nosuch'"):
            log.events(["pid", "nosuch"])
        with pytest.raises(ValueError, match="batch_size"):
            log.events(batch_size=0)
        with pytest.raises(vantrel.FilterSyntaxError, match="column 7"):
            log.events(where="pid ==")


def test_count_without_filter(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        assert log.count() == 6


@pytest.mark.parametrize(
    ("where", "expected"),
    [
        ("process_name ~ notepad", [0, 1, 2]),
        ('process_name ~ notepad and operation ~ "^WriteFile$"', [2]),
        ("not pid == 1200 and (result ~ 'NOT FOUND' or path ~ pagefile)", [3, 5]),
        ({"OR": [["pid", "==", 4], ["pid", "==", 880]]}, [3, 4, 5]),
        (["operation", "regex", "^Reg"], [3, 4]),
    ],
)
def test_where_text_and_tree(log_path: Path, where: vantrel.Where, expected: list[int]) -> None:
    with vantrel.open(log_path) as log:
        assert log.count(where) == len(expected)
        assert [r["event_index"] for r in log.events(["pid"], where=where)] == expected


@pytest.mark.parametrize("where", [None, "process_name ~ notepad", "event_index >= 2"])
@pytest.mark.parametrize("within", [range(1, 4), range(0, 0), range(-3, 2), range(4, 99)])
def test_within_limits_every_read_to_a_piece_of_the_log(
    log_path: Path, where: str | None, within: range
) -> None:
    with vantrel.open(log_path) as log:
        whole = [r["event_index"] for r in log.events(["pid"], where=where)]
        expected = [i for i in whole if within.start <= i < within.stop]
        assert list(log.matching(where, within=within)) == expected
        assert log.count(where, within=within) == len(expected)
        table = log.to_arrow(["pid"], where, within=within, batch_size=2)
        assert table.column("event_index").to_pylist() == expected


def test_within_needs_a_plain_range(log_path: Path) -> None:
    with vantrel.open(log_path) as log, pytest.raises(ValueError, match="step 1"):
        log.count(within=range(0, 6, 2))


@pytest.mark.parametrize(
    ("tz", "expected"),
    [(None, []), ("+01:00", [3, 4, 5]), (3600, [3, 4, 5]), (7200, [0, 1, 2, 3, 4, 5])],
)
def test_where_times_are_local_to_the_time_zone(
    log_path: Path, tz: vantrel.TzLike, expected: list[int]
) -> None:
    # The small log runs from 09:30:00 to 09:30:05 UTC.
    with vantrel.open(log_path) as log:
        rows = log.events(["pid"], where="timestamp >= '2024-01-15T10:30:03'", tz=tz)
        assert [r["event_index"] for r in rows] == expected


def test_to_arrow_and_pandas(log_path: Path) -> None:
    pa = pytest.importorskip("pyarrow")
    columns = ["pid", "operation", "is_64_bit", "stacktrace", "detail", "time_of_day"]
    with vantrel.open(log_path) as log:
        table = log.to_arrow(columns, batch_size=4)
        assert table.schema.names == ["event_index", *columns]
        assert table.schema.field("pid").type == pa.int64()
        assert table.schema.field("is_64_bit").type == pa.bool_()
        assert table.schema.field("stacktrace").type == pa.list_(pa.uint64())
        assert table.column("operation").to_pylist()[:2] == ["CreateFile", "ReadFile"]
        assert table.num_rows == 6
        pytest.importorskip("pandas")
        frame = log.to_pandas(["pid", "path"])
        assert list(frame.columns) == ["event_index", "pid", "path"]
        assert frame["pid"].tolist() == [1200, 1200, 1200, 880, 880, 4]


def test_to_arrow_of_a_log_without_events_keeps_the_schema(tmp_path: Path) -> None:
    pytest.importorskip("pyarrow")
    path = tmp_path / "empty.pml"
    w.write_log(path, w.Log(processes=small_log().processes))
    with vantrel.open(path) as log:
        table = log.to_arrow(["pid", "Path"])
    assert (table.schema.names, table.num_rows) == (["event_index", "pid", "path"], 0)


def _peak_while_iterating(path: Path) -> tuple[int, int]:
    gc.collect()
    tracemalloc.start()
    try:
        with vantrel.open(path) as log:
            seen = sum(1 for _ in log.events(batch_size=2000))
        return seen, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_iteration_memory_stays_flat_as_the_log_grows(tmp_path: Path) -> None:
    small, large = tmp_path / "small.pml", tmp_path / "large.pml"
    synth.write_synthetic(small, 10_000, seed=3)
    synth.write_synthetic(large, 100_000, seed=3)
    seen_small, peak_small = _peak_while_iterating(small)
    seen_large, peak_large = _peak_while_iterating(large)
    assert (seen_small, seen_large) == (10_000, 100_000)
    # Ten times the events, about the same peak: only one batch of rows is alive at a time.
    assert peak_large < peak_small * 1.5 + 1_000_000, (peak_small, peak_large)


def test_missing_extra_names_the_extra_to_install() -> None:
    from vantrel.arrow import MissingExtraError, require

    with pytest.raises(MissingExtraError, match=r"pip install 'vantrel\[arrow\]'"):
        require("vantrel_no_such_module", "arrow")


def test_analyst_views_are_log_methods(tmp_path: Path) -> None:
    # The methods hand over to the view modules: the same answers as the functions.
    from vantrel.analysis import stacks, tree, views

    with vantrel.open(write_small(tmp_path / "small.pml")) as log:
        assert log.process_tree() == tree.process_tree(log)
        assert log.stack(0) == stacks.stack(log, 0)
        assert log.count_by("operation", top=2).equals(views.count_by(log, "operation", top=2))
        assert log.summary("process").equals(views.summary(log, "process"))
        from vantrel.analysis import report

        assert log.behaviour_report(["notepad.exe"]) == report.behaviour_report(
            log, ["notepad.exe"]
        )
