"""Process lifetimes: the end of a process from its first Process Exit event when the process
table has none, its exit status and lifetime, typed in Log.processes and shown by `vantrel
processes`, `vantrel tree` and the report's tree."""

from __future__ import annotations

import json
import struct
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from click.testing import CliRunner

import vantrel
from vantrel.analysis.report import render_markdown
from vantrel.cli import main
from vantrel.columnar import StopWhen
from vantrel.synth import generator as synth
from vantrel.synth import writer as w
from vantrel.synth.detail import process as dp

START = datetime(2024, 3, 5, 10, 0, tzinfo=timezone.utc)
CLASS_PROCESS, PROCESS_EXIT, THREAD_EXIT = 1, 2, 4
LOGON = (0x1 << 32) | 0x3E7


def at(seconds: float) -> int:
    return w.filetime(START + timedelta(seconds=seconds))


def exit_event(index: int, seconds: float, detail: bytes) -> w.Event:
    return w.Event(
        process_index=index,
        event_class=CLASS_PROCESS,
        operation=PROCESS_EXIT,
        timestamp=at(seconds),
        detail=detail,
    )


# What each process of the crafted log is: its table end (None: 0), and the exit events written
# for it, so that its end, exit status and lifetime follow without the code under test.
#   0 ran.exe    no end in the table; exits at 2.5 s with status 3
#   1 twice.exe  exits at 4 s (status 0) and, later in the log, again (status 9): the first counts
#   2 kept.exe   the table says it ended at 6 s; its exit event at 7 s gives only the status
#   3 short.exe  an exit event whose detail is too short to hold a status
#   4 alive.exe  no end, no exit; a Thread Exit event does not end it
PROCESSES = [
    w.Process(0, pid=10, start_time=at(0), process_name="ran.exe", authentication_id=LOGON),
    w.Process(1, pid=11, start_time=at(1), process_name="twice.exe", virtualized=1),
    w.Process(2, pid=12, start_time=at(1.5), end_time=at(6), process_name="kept.exe"),
    w.Process(3, pid=13, start_time=at(2), process_name="short.exe", is_64bit=False),
    w.Process(4, pid=14, start_time=at(0.5), process_name="alive.exe"),
]
EVENTS = [
    w.Event(process_index=4, event_class=CLASS_PROCESS, operation=THREAD_EXIT, timestamp=at(1)),
    exit_event(0, 2.5, dp.process_exit_detail(3)),
    exit_event(1, 4, dp.process_exit_detail(0)),
    exit_event(3, 5, b"\x01\x00"),
    exit_event(2, 7, dp.process_exit_detail(0xC0000005)),
    exit_event(1, 8, dp.process_exit_detail(9)),
]
# process index: (end in seconds after START or None, exit status, lifetime in seconds)
EXPECTED = {
    0: (2.5, 3, 2.5),
    1: (4.0, 0, 3.0),
    2: (6.0, 0xC0000005, 4.5),
    3: (5.0, None, 3.0),
    4: (None, None, None),
}


@pytest.fixture(scope="module")
def crafted(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("lifetimes") / "exits.pml"
    w.write_log(path, w.Log(processes=PROCESSES, events=EVENTS))
    return path


def test_processes_are_typed_with_ends_from_exit_events(crafted: Path) -> None:
    zone = timezone(timedelta(hours=2))
    with vantrel.open(crafted) as log:
        rows = {p["process_index"]: p for p in log.processes("+02:00")}
        # The same logon id as the events' column shows it, by a second path.
        (event,) = log.events(["authentication_id"], "pid == 10")
    for index, (end, status, lifetime) in EXPECTED.items():
        row = rows[index]
        want_end = None if end is None else START + timedelta(seconds=end)
        assert row["end_time"] == want_end, index
        assert row["end_time"] is None or row["end_time"].utcoffset() == zone.utcoffset(None)
        assert row["exit_status"] == status, index
        assert row["lifetime"] == (None if lifetime is None else timedelta(seconds=lifetime))
    assert rows[0]["start_time"] == START and rows[0]["start_time"].tzinfo == zone
    assert rows[0]["authentication_id"] == "00000001:000003e7" == event["authentication_id"]
    assert (rows[1]["virtualized"], rows[0]["virtualized"]) == (True, False)
    assert (rows[3]["is_64_bit"], rows[0]["is_64_bit"]) == (False, True)
    assert all(type(r[k]) is bool for r in rows.values() for k in ("virtualized", "is_64_bit"))


def test_the_first_exit_of_each_process_agrees_with_a_filter_over_the_events(
    tmp_path: Path,
) -> None:
    # The generated log gives exit events to processes at random, several to some.
    path = tmp_path / "mixed.pml"
    synth.write_synthetic(path, 30_000, seed=11)
    with vantrel.open(path) as log:
        exits = log.process_exits()
        rows = log.events(
            ["event_index", "process_index", "detail"], "operation ~ '^Process Exit$'"
        )
        first: dict[int, dict] = {}
        for row in rows:
            first.setdefault(row["process_index"], row)
    assert len(exits) > 1
    assert [e["process_index"] for e in exits] == sorted(first)
    for found in exits:
        row = first[found["process_index"]]
        assert found["event_index"] == row["event_index"]
        assert found["exit_status"] == int(row["detail"]["Exit Status"])


def test_a_damaged_record_is_skipped_and_the_scan_stops_when_asked(
    tmp_path: Path, crafted: Path
) -> None:
    # The first exit of ran.exe claims a detail far past the end of the file: no status.
    events = [*EVENTS]
    events[1] = exit_event(0, 2.5, struct.pack("<I", 3))
    events[1].details_size = 1 << 30
    path = tmp_path / "damaged.pml"
    w.write_log(path, w.Log(processes=PROCESSES, events=events))
    with vantrel.open(path) as log:
        found = {e["process_index"]: e for e in log.process_exits()}
    assert found[0]["exit_status"] is None and found[1]["exit_status"] == 0
    cancel = vantrel.CancelToken()
    cancel.cancel()
    with vantrel.open(crafted) as log:
        with pytest.raises(vantrel.Cancelled):
            log.process_exits(StopWhen.starting_now(cancel=cancel))
        with pytest.raises(vantrel.TimeoutError, match="process exits"):
            log.process_exits(StopWhen.starting_now(0))
        assert len(log.process_exits()) == 4  # a stopped scan left nothing behind


def run(*args: object) -> str:
    result = CliRunner().invoke(main, [str(a) for a in args])
    assert result.exit_code == 0, result.output
    return result.output


def test_cli_processes_and_tree_show_ends_lifetimes_and_exit_status(crafted: Path) -> None:
    listed = {
        p["process_name"]: p
        for p in map(json.loads, run("processes", crafted, "-f", "jsonl").split("\n")[:-1])
    }
    assert listed["ran.exe"]["end_time"] == "2024-03-05T10:00:02.5000000"
    assert listed["ran.exe"]["lifetime"] == "2.5000000"
    assert listed["kept.exe"]["exit_status"] == 0xC0000005
    assert listed["alive.exe"]["end_time"] is None and listed["alive.exe"]["lifetime"] is None
    assert listed["ran.exe"]["authentication_id"] == "00000001:000003e7"
    table = run("processes", crafted, "--tz", "+01:00")
    assert "2024-03-05T11:00:04.0000000" in table  # twice.exe's end in the zone asked for
    text = run("tree", crafted)
    assert "ran.exe  pid 10  lifetime 2.500 s  exit 3" in text
    assert "alive.exe  pid 14\n" in text
    nodes = {
        n["process_name"]: n for n in flattened(json.loads(run("tree", crafted, "-f", "json")))
    }
    assert nodes["twice.exe"]["exit_status"] == 0 and nodes["twice.exe"]["lifetime"] == 3.0
    assert nodes["short.exe"]["end_time"] == "2024-03-05T10:00:05.0000000"
    assert nodes["alive.exe"]["end_time"] is None


def test_the_report_tree_tells_when_the_dropper_ended(tmp_path: Path) -> None:
    planted = synth_scenario(tmp_path)
    with vantrel.open(planted) as log:
        report = log.behaviour_report()
    lines = {p.process_name: p for p in report.processes}
    # invoice.exe starts 12 s into the capture and exits at 19.5 s; cmd.exe runs 19 s to 22.2 s.
    assert (lines["invoice.exe"].lifetime, lines["invoice.exe"].exit_status) == (7.5, 0)
    assert lines["cmd.exe"].end_time == "2024-05-14T13:00:22.2000000"
    assert lines["svch0st.exe"].end_time == "" and lines["svch0st.exe"].lifetime is None
    assert "ended 2024-05-14T13:00:19.5000000, lifetime 7.500 s, exit status 0" in (
        render_markdown(report)
    )


def flattened(nodes: list[dict]) -> list[dict]:
    pending, out = list(nodes), []
    while pending:
        node = pending.pop()
        out.append(node)
        pending.extend(node["children"])
    return out


def synth_scenario(tmp_path: Path) -> Path:
    from vantrel.synth.scenario import write_dropper_scenario

    path = tmp_path / "dropper.pml"
    write_dropper_scenario(path, noise_events=200)
    return path
