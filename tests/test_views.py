"""Counts by column values and the file, registry, network and process summaries, on a crafted
log whose expected figures are worked out by hand."""

from __future__ import annotations

import csv
import io
import json
from collections import Counter
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pyarrow as pa
import pytest
from click.testing import CliRunner
from shared import timestamp_text

import vantrel
from vantrel.analysis import views
from vantrel.cli import main
from vantrel.synth.detail import fs
from vantrel.synth.detail import network as dn
from vantrel.synth.detail import process as dp
from vantrel.synth.detail import registry as dr
from vantrel.synth.writer import Event, Log, Process, filetime, write_log

FS, REG, PROC, PROFILING, NET = 3, 2, 1, 4, 5
END_OF_FILE = 0xC0000011
BEGIN = datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone.utc)
START = filetime(BEGIN)
WRITER, READER = 1, 2  # process indices
PROCESSES = {WRITER: (100, "writer.exe"), READER: (200, "reader.exe")}
FILE_A = "C:\\data\\a.txt"
FILE_B = "C:\\data\\b.txt"
KEY_1 = "HKLM\\Software\\Vantrel"
KEY_2 = "HKCU\\Software\\Fresh"
VALUE_1 = "HKLM\\Software\\Vantrel\\Mode"
REMOTE = "10.0.0.9"
CREATED_NEW_KEY, OPENED_EXISTING_KEY = 1, 2


def net(length: int, local_port: int = 50000, tcp: bool = True) -> bytes:
    return dn.network_detail(length, src="10.0.0.5", src_port=local_port, dst=REMOTE, tcp=tcp)


def opened_key(path: str, disposition: int) -> tuple[bytes, bytes]:
    return dr.reg_open_create_detail(path, 0x20019), dr.open_create_extra(0x20019, disposition)


# (process, class, operation, result, duration in 100 ns ticks, detail, extra detail); the
# events are one second apart, in this order.
EVENTS: list[tuple[int, int, int, int, int, bytes, bytes | None]] = [
    (WRITER, FS, fs.OP_CREATE_FILE, 0, 10, fs.create_file(FILE_A), fs.open_result(2)),  # 0
    (WRITER, FS, fs.OP_WRITE_FILE, 0, 20, fs.read_write(FILE_A, 0, 100), None),  # 1
    (READER, FS, fs.OP_READ_FILE, 0, 30, fs.read_write(FILE_A, 0, 40), None),  # 2
    (READER, FS, fs.OP_READ_FILE, END_OF_FILE, 40, fs.read_write(FILE_A, 40, 7), None),  # 3
    (READER, FS, fs.OP_CREATE_FILE, 0, 5, fs.create_file(FILE_B), fs.open_result(1)),  # 4
    (READER, FS, fs.OP_READ_FILE, 0, 5, fs.read_write(FILE_B, 0, 5), None),  # 5
    (WRITER, FS, 38, 0, 0, fs.fs_detail(0, FILE_A), None),  # 6 CloseFile
    (WRITER, REG, dr.REG_OPEN_KEY, 0, 0, *opened_key(KEY_1, OPENED_EXISTING_KEY)),  # 7
    (WRITER, REG, dr.REG_CREATE_KEY, 0, 0, *opened_key(KEY_1, OPENED_EXISTING_KEY)),  # 8
    (READER, REG, dr.REG_CREATE_KEY, 0, 0, *opened_key(KEY_2, CREATED_NEW_KEY)),  # 9
    (WRITER, REG, dr.REG_SET_VALUE, 0, 0, dr.reg_set_value_detail(VALUE_1, 4, b"\1\0\0\0"), None),
    (WRITER, REG, dr.REG_QUERY_VALUE, 0, 0, dr.reg_query_value_detail(VALUE_1, 2, 64), None),
    (READER, REG, 10, 0, 0, dr.reg_key_detail(VALUE_1), None),  # 12 RegDeleteValue
    (READER, REG, dr.REG_CLOSE_KEY, 0, 0, dr.reg_key_detail(KEY_1), None),  # 13
    (WRITER, NET, 5, 0, 0, net(0), None),  # 14 TCP Connect
    (WRITER, NET, 2, 0, 0, net(300), None),  # 15 TCP Send
    (WRITER, NET, 3, 0, 0, net(1000, local_port=50001), None),  # 16 TCP Receive
    (READER, NET, 2, 0, 0, net(50, local_port=50002), None),  # 17 TCP Send
    (READER, NET, 2, 0, 0, net(20, local_port=50003, tcp=False), None),  # 18 UDP Send
    (WRITER, NET, 6, 0, 0, net(0), None),  # 19 TCP Disconnect
    (READER, PROC, 3, 0, 0, dp.thread_create_detail(77), None),  # 20 Thread Create
    (WRITER, PROFILING, 0, 0, 0, dn.profiling_detail(1, 2, 3, 4), None),  # 21
]


def stamp(i: int) -> datetime:
    """The time of event i."""
    return BEGIN + timedelta(seconds=i)


def crafted(events: list[tuple[int, int, int, int, int, bytes, bytes | None]]) -> Log:
    procs = [
        Process(process_index=i, pid=pid, process_name=name) for i, (pid, name) in PROCESSES.items()
    ]
    written = [
        Event(
            process_index=pidx,
            tid=1,
            event_class=cls,
            operation=op,
            duration=duration,
            timestamp=START + i * 10_000_000,
            result=result,
            detail=detail,
            extra_detail=extra,
        )
        for i, (pidx, cls, op, result, duration, detail, extra) in enumerate(events)
    ]
    return Log(processes=procs, events=written)


@pytest.fixture
def log_path(tmp_path: Path) -> Path:
    path = tmp_path / "views.pml"
    write_log(path, crafted(EVENTS))
    return path


@pytest.fixture
def log(log_path: Path) -> Any:
    with vantrel.open(log_path) as opened:
        yield opened


@pytest.fixture
def empty_log(tmp_path: Path) -> Any:
    path = tmp_path / "empty.pml"
    write_log(path, crafted([]))
    with vantrel.open(path) as opened:
        yield opened


def rows(table: pa.Table) -> list[dict[str, Any]]:
    return table.to_pylist()


# Small batches and tiny merges make every value span several batches and merges.
@pytest.fixture(params=[2, views.DEFAULT_BATCH_EVENTS], ids=["batches-of-2", "one-batch"])
def batch_size(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> int:
    if request.param == 2:
        monkeypatch.setattr(views, "COMPACT_ROWS", 3)
    return int(request.param)


# --- count_by -------------------------------------------------------------------------------


def test_count_by_one_column_matches_rows_counted_in_python(log: Any, batch_size: int) -> None:
    table = views.count_by(log, "path", batch_size=batch_size)
    expected = Counter(r["path"] for r in log.events(["path"]))
    got = {r["path"]: r["count"] for r in rows(table)}
    assert got == expected and table.num_rows == len(expected)  # each value once
    counts = table["count"].to_pylist()
    assert counts == sorted(counts, reverse=True)
    assert table["share"].to_pylist() == [c / len(EVENTS) for c in counts]


def test_count_by_process_name(log: Any, batch_size: int) -> None:
    table = views.count_by(log, "process_name", batch_size=batch_size)
    assert rows(table) == [
        {"process_name": "writer.exe", "count": 12, "share": 12 / 22},
        {"process_name": "reader.exe", "count": 10, "share": 10 / 22},
    ]


def test_count_by_two_columns_with_filter_and_top(log: Any, batch_size: int) -> None:
    """Ties are ordered by the values; the share is of all matching events, not of the top."""
    table = views.count_by(
        log, "process name, operation", "event_class == 'File System'", top=3, batch_size=batch_size
    )
    assert table.column_names == ["process_name", "operation", "count", "share"]
    assert rows(table) == [
        {"process_name": "reader.exe", "operation": "ReadFile", "count": 3, "share": 3 / 7},
        {"process_name": "reader.exe", "operation": "CreateFile", "count": 1, "share": 1 / 7},
        {"process_name": "writer.exe", "operation": "CloseFile", "count": 1, "share": 1 / 7},
    ]


def test_count_by_typed_column_keeps_its_type(log: Any) -> None:
    """Durations group as durations: 5 ticks twice, then 10 to 40 ticks once each."""
    table = views.count_by(log, ["duration"], "duration >= 0.0000005")
    assert table.schema.field("duration").type == pa.duration("ns")
    assert table["duration"].cast(pa.int64()).to_pylist() == [500, 1000, 2000, 3000, 4000]
    assert table["count"].to_pylist() == [2, 1, 1, 1, 1]


@pytest.mark.parametrize("where", [None, "pid == 999"], ids=["no-events", "nothing-matches"])
def test_count_by_without_events_is_an_empty_table(
    log: Any, empty_log: Any, where: str | None
) -> None:
    source = empty_log if where is None else log
    table = views.count_by(source, "process_name,pid", where)
    assert table.num_rows == 0
    assert table.schema == pa.schema(
        [
            ("process_name", pa.string()),
            ("pid", pa.int64()),
            ("count", pa.int64()),
            ("share", pa.float64()),
        ]
    )


@pytest.mark.parametrize(
    ("columns", "top", "message"),
    [
        ("stacktrace", None, "cannot count by stacktrace"),
        ("", None, "at least one column"),
        ("nonsense", None, "Unknown field"),
        ("pid", -1, "top must be at least 0"),
    ],
)
def test_count_by_refuses(log: Any, columns: str, top: int | None, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        views.count_by(log, columns, top=top)


# --- summaries ------------------------------------------------------------------------------


def test_file_summary(log: Any, batch_size: int) -> None:
    """A failed read counts as a read but moves no bytes; CloseFile counts as an event only."""
    table = views.summary(log, "file", batch_size=batch_size)
    assert rows(table) == [
        {
            "path": FILE_A, "events": 5, "opens": 1, "reads": 2, "writes": 1,
            "bytes_read": 40, "bytes_written": 100, "duration": pytest.approx(100e-7),
            "processes": 2, "first_time": stamp(0), "last_time": stamp(6),
        },
        {
            "path": FILE_B, "events": 2, "opens": 1, "reads": 1, "writes": 0,
            "bytes_read": 5, "bytes_written": 0, "duration": pytest.approx(10e-7),
            "processes": 1, "first_time": stamp(4), "last_time": stamp(5),
        },
    ]  # fmt: skip


def test_registry_summary(log: Any, batch_size: int) -> None:
    """A RegCreateKey opens; it also writes only when it created the key."""
    table = views.summary(log, "registry", batch_size=batch_size)
    assert rows(table) == [
        {"path": KEY_1, "events": 3, "opens": 2, "reads": 0, "writes": 0, "deletes": 0,
         "processes": 2, "first_time": stamp(7), "last_time": stamp(13)},
        {"path": VALUE_1, "events": 3, "opens": 0, "reads": 1, "writes": 1, "deletes": 1,
         "processes": 2, "first_time": stamp(10), "last_time": stamp(12)},
        {"path": KEY_2, "events": 1, "opens": 1, "reads": 0, "writes": 1, "deletes": 0,
         "processes": 1, "first_time": stamp(9), "last_time": stamp(9)},
    ]  # fmt: skip


def test_network_summary(log: Any, batch_size: int) -> None:
    """Events to one remote endpoint from several local ports group together, per protocol,
    without a local port; a row of one local port names it."""
    table = views.summary(log, "network", batch_size=batch_size)
    endpoint = f"{REMOTE}:443"
    assert rows(table) == [
        {
            "endpoint": endpoint, "protocol": "TCP", "events": 5, "direction": "outgoing",
            "local_port": None, "connects": 1, "accepts": 0, "sends": 2, "receives": 1,
            "bytes_sent": 350, "bytes_received": 1000, "processes": 2,
        },
        {
            "endpoint": endpoint, "protocol": "UDP", "events": 1, "direction": "",
            "local_port": "50003", "connects": 0, "accepts": 0, "sends": 1, "receives": 0,
            "bytes_sent": 20, "bytes_received": 0, "processes": 1,
        },
    ]  # fmt: skip


def test_network_summary_tells_accepted_connections_from_connects(tmp_path: Path) -> None:
    """An accept is a connection in, on the local port it was accepted on; an endpoint both
    connected to and accepted from goes both ways."""
    accept, connect = 4, 5
    path = tmp_path / "accepts.pml"
    events = [
        (READER, NET, accept, 0, 0, net(0, local_port=8080), None),
        (READER, NET, 3, 0, 0, net(10, local_port=8080), None),
        (WRITER, NET, accept, 0, 0, net(0, local_port=445, tcp=True), None),
        (WRITER, NET, connect, 0, 0, net(0, local_port=50000), None),
    ]
    write_log(path, crafted(events))
    shown = ("events", "direction", "local_port", "connects", "accepts")
    with vantrel.open(path) as opened:
        (both,) = rows(views.summary(opened, "network"))
        (served,) = rows(views.summary(opened, "network", "process_name is reader.exe"))
    assert [both[k] for k in shown] == [4, "both", None, 1, 2]
    assert [served[k] for k in shown] == [2, "incoming", "8080", 0, 1]


@pytest.mark.parametrize(("kind", "key"), [("folder", "C:\\data"), ("extension", ".txt")])
def test_file_summary_by_folder_and_extension(
    log: Any, batch_size: int, kind: str, key: str
) -> None:
    """Both files lie in one folder and share an extension: one row adding up theirs."""
    files = rows(views.summary(log, "file"))
    (row,) = rows(views.summary(log, kind, batch_size=batch_size))
    assert row[kind] == key
    for name in ("events", "opens", "reads", "writes", "bytes_read", "bytes_written"):
        assert row[name] == sum(f[name] for f in files), name
    assert row["duration"] == pytest.approx(sum(f["duration"] for f in files))
    assert (row["processes"], row["first_time"], row["last_time"]) == (2, stamp(0), stamp(6))


def test_extensions_of_odd_paths() -> None:
    paths = pa.array(["C:\\a.b\\noext", "C:\\x\\Archive.TAR.GZ", "C:\\x\\.git", "", "C:\\end."])
    assert views.extensions(paths).to_pylist() == ["", ".gz", ".git", "", "."]
    assert views.folders(paths).to_pylist() == ["C:\\a.b", "C:\\x", "C:\\x", "", "C:"]


def test_process_summary(log: Any, batch_size: int) -> None:
    table = views.summary(log, "process", batch_size=batch_size)
    assert rows(table) == [
        {
            "process_index": WRITER, "process_name": "writer.exe", "pid": 100, "events": 12,
            "file_system": 3, "registry": 4, "network": 4, "process": 0, "profiling": 1,
            "files": 1, "keys": 2, "endpoints": 1, "first_time": stamp(0), "last_time": stamp(21),
        },
        {
            "process_index": READER, "process_name": "reader.exe", "pid": 200, "events": 10,
            "file_system": 4, "registry": 3, "network": 2, "process": 1, "profiling": 0,
            "files": 2, "keys": 3, "endpoints": 1, "first_time": stamp(2), "last_time": stamp(20),
        },
    ]  # fmt: skip


def test_summary_filter_and_top(log: Any) -> None:
    """The caller's filter narrows every pass, the byte pass too; top keeps the busiest rows."""
    table = views.summary(log, "file", "process_name ~ reader", top=1)
    assert [(r["path"], r["events"], r["reads"], r["bytes_read"]) for r in rows(table)] == [
        (FILE_A, 2, 2, 40)
    ]
    assert views.summary(log, "file", "process_name ~ reader", top=0).num_rows == 0


@pytest.mark.parametrize("kind", views.SUMMARY_KINDS)
@pytest.mark.parametrize("where", [None, "pid == 999"], ids=["no-events", "nothing-matches"])
def test_summary_without_events_is_an_empty_table(
    log: Any, empty_log: Any, kind: str, where: str | None
) -> None:
    source = empty_log if where is None else log
    table = views.summary(source, kind, where)
    assert table.num_rows == 0
    assert table.schema == views.summary(log, kind).schema


@pytest.mark.parametrize(("kind", "top"), [("disk", None), ("file", -2)])
def test_summary_refuses(log: Any, kind: str, top: int | None) -> None:
    with pytest.raises(ValueError):
        views.summary(log, kind, top=top)


# --- command line ---------------------------------------------------------------------------


def run(*args: object) -> Any:
    return CliRunner().invoke(main, [str(a) for a in args])


def ok(*args: object) -> str:
    result = run(*args)
    assert result.exit_code == 0, result.output
    return str(result.stdout)


def test_cli_count_by_csv_and_jsonl(log_path: Path) -> None:
    parsed = list(
        csv.DictReader(io.StringIO(ok("count", log_path, "--by", "process_name", "-f", "csv")))
    )
    assert [(r["process_name"], r["count"]) for r in parsed] == [
        ("writer.exe", "12"),
        ("reader.exe", "10"),
    ]
    assert float(parsed[0]["share"]) == pytest.approx(12 / 22)
    lines = ok(
        "count",
        log_path,
        "--by",
        "operation",
        "-w",
        "event_class == Network",
        "--top",
        "1",
        "-f",
        "jsonl",
    )
    assert [json.loads(line) for line in lines.splitlines()] == [
        {"operation": "TCP Send", "count": 2, "share": 2 / 6}
    ]


def test_cli_count_table_and_plain(log_path: Path) -> None:
    assert ok("count", log_path) == "22\n"
    table = ok("count", log_path, "--by", "event_class")
    lines = [line.split() for line in table.splitlines()]
    assert lines[0] == ["event_class", "count", "share"]
    assert ["Registry", "7", "0.3182"] in lines  # 7 / 22, four digits in a table


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--top", "2"], "--top and --format go with --by"),
        (["-f", "csv"], "--top and --format go with --by"),
        (["--by", "stacktrace"], "cannot count by stacktrace"),
        (["--by", "pid", "-w", "pid =="], "bad filter"),
    ],
)
def test_cli_count_errors(log_path: Path, args: list[str], message: str) -> None:
    result = run("count", log_path, *args)
    assert result.exit_code != 0 and message in result.output


def test_cli_summary_jsonl_shows_times_as_rows_do(log_path: Path) -> None:
    out = ok("summary", log_path, "file", "-f", "jsonl", "--tz", "+01:00")
    first = json.loads(out.splitlines()[0])
    assert first["path"] == FILE_A and first["bytes_written"] == 100
    assert first["first_time"] == timestamp_text(START, 3600)
    assert first["last_time"] == timestamp_text(START + 6 * 10_000_000, 3600)


def test_cli_summary_table_and_top(log_path: Path) -> None:
    out = ok("summary", log_path, "network", "--top", "1")
    lines = out.splitlines()
    assert lines[0].split()[:3] == ["endpoint", "protocol", "events"]
    assert len([line for line in lines[2:] if line.strip()]) == 1
    assert f"{REMOTE}:443" in lines[2] and "TCP" in lines[2]


def test_cli_summary_unknown_kind(log_path: Path) -> None:
    result = run("summary", log_path, "disk")
    assert result.exit_code == 2 and "disk" in result.output


@pytest.mark.parametrize(
    "view",
    [
        lambda log, **stop: log.count_by("path", **stop),
        lambda log, **stop: log.count_by("pid", "pid >= 0", **stop),
        *(lambda log, k=kind, **stop: log.summary(k, **stop) for kind in views.SUMMARY_KINDS),
    ],
)
def test_views_stop_when_cancelled_or_out_of_time(log: Any, view: Any) -> None:
    token = vantrel.CancelToken()
    token.cancel()
    with pytest.raises(vantrel.Cancelled):
        view(log, cancel=token)
    with pytest.raises(vantrel.TimeoutError):
        view(log, timeout=0)
