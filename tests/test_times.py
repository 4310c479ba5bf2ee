"""Times as the package holds and shows them (vantrel.times): every rendering writes a time as
the core's rows show it, from the raw value, at any offset and at the edges of what a row shows
as a date; nothing reads a shown text back."""

from __future__ import annotations

from datetime import datetime, timezone
from pathlib import Path

import pytest

import vantrel
from vantrel.analysis.report import behaviour_report, render_html
from vantrel.synth.writer import Event, Log, Process, filetime, write_log
from vantrel.times import FILETIME_UNIX_EPOCH, ns_of_filetime, time_of_day_text, time_text

START = filetime(datetime(2024, 5, 14, 13, 0, tzinfo=timezone.utc))
# FILETIMEs at the edges of a shown date: before and at 1970, the last tick of year 9999 and the
# first of 10000, the last a row shows as a date, and beyond.
LAST_OF_9999 = filetime(datetime(9999, 12, 31, 23, 59, 59, tzinfo=timezone.utc)) + 9_999_999
EDGES = [
    0,
    1,
    FILETIME_UNIX_EPOCH - 1,
    FILETIME_UNIX_EPOCH,
    FILETIME_UNIX_EPOCH + 1,
    START,
    START + 12_345_678,
    LAST_OF_9999,
    LAST_OF_9999 + 1,
    2**63 - 1,
    2**63,
    2**64 - 1,
]


@pytest.mark.parametrize("tz", [0, 7200, -5400, 86_399, -86_399])
def test_a_time_shows_as_the_core_shows_it(open_log, tz: int) -> None:  # type: ignore[no-untyped-def]
    processes = [
        Process(i, pid=100 + i, start_time=ticks, end_time=EDGES[-1 - i])
        for i, ticks in enumerate(EDGES)
    ]
    events = [Event(timestamp=ticks) for ticks in EDGES]
    core, _ = open_log(Log(processes=processes, events=events))
    raw, shown = core.process_table(), core.processes(tz)
    for row, text in zip(raw, shown, strict=True):
        for name in ("start_time", "end_time"):
            assert time_text(ns_of_filetime(row[name]), tz) == text[name], (row[name], tz)
    rows = core.read_events_batch(list(range(len(EDGES))), ["timestamp", "time_of_day"], tz)
    for ticks, row in zip(EDGES, rows, strict=True):
        ns = ns_of_filetime(ticks)
        assert (time_text(ns, tz), time_of_day_text(ns, tz)) == (
            row["timestamp"],
            row["time_of_day"],
        ), (ticks, tz)


def write_edges(path: Path) -> None:
    """Processes starting processes: early.exe first at a time before 1970 (a row shows the
    bare number of ticks), then in 2024; System at the last time a row shows as a date, past
    what nanoseconds since 1970 hold (an Arrow timestamp is null there)."""
    processes = [
        Process(0, pid=4, process_name="System", start_time=START),
        Process(1, pid=200, process_name="early.exe", start_time=START),
    ]
    started = {"event_class": 1, "operation": 1}  # Process Create
    events = [
        Event(process_index=0, timestamp=2**63 - 1, **started),
        Event(process_index=1, timestamp=FILETIME_UNIX_EPOCH - 5, **started),
        Event(process_index=1, timestamp=START + 10**7, **started),
    ]
    write_log(path, Log(processes=processes, events=events))


def test_a_report_shows_its_times_as_rows_do(tmp_path: Path) -> None:
    path = tmp_path / "edges.pml"
    write_edges(path)
    with vantrel.open(path) as log:
        report = behaviour_report(log, ["System", "early.exe"], exclude_noise=False)
        first = {r["pid"]: r["timestamp"] for r in reversed(list(log.events(["pid", "timestamp"])))}
    page = render_html(report)
    assert first[200] == str(FILETIME_UNIX_EPOCH - 5)
    # An action at a time nanoseconds do not hold is kept, without a time, after the others.
    assert [(a.pid, a.time, a.count) for a in report.actions] == [(200, first[200], 2), (4, "", 1)]
    assert "<svg" in page and first[200] in page
