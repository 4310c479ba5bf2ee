"""open_many: a set of logs read as one, and rolled-over captures joined into one log."""

from __future__ import annotations

import inspect
import json
import os
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import pyarrow as pa
import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.sets.origin import log_names
from vantrel.sets.paths import expand_paths
from vantrel.synth.damage import set_offset_entry
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import FILETIME_UNIX_EPOCH

# (file name, events, seed, 64-bit, computer)
SINGLES = (
    ("alpha.pml", 3000, 1, True, "ALPHA"),
    ("bravo.pml", 2000, 2, False, "BRAVO"),
    ("charlie.pml", 2500, 3, True, "CHARLIE"),
)
ROLLED = (("cap.pml", 1500), ("cap-1.pml", 1000))
COLUMNS = ["timestamp", "process_name", "pid", "operation", "path", "result", "duration"]
WHERES = [None, "operation ~ '^ReadFile$'", "process_name ~ explorer and category ~ Write"]


def as_datetime(filetime: int) -> datetime:
    return datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(
        microseconds=(filetime - FILETIME_UNIX_EPOCH) // 10
    )


def write_rolled(
    directory: Path, *, second_computer: str = "DELTA", gap: float = 1.0, is_64bit: bool = True
) -> list[Path]:
    """A capture rolled over into two files: the second starts `gap` seconds after the first
    one's last event, with the same processes (same seed)."""
    first, second = (directory / name for name, _ in ROLLED)
    layout = write_synthetic(first, ROLLED[0][1], seed=4, computer_name="DELTA")
    start = as_datetime(layout.last_timestamp) + timedelta(seconds=gap)
    write_synthetic(
        second, ROLLED[1][1], seed=4, is_64bit=is_64bit, computer_name=second_computer, start=start
    )
    return [first, second]


@dataclass(frozen=True)
class Logs:
    singles: list[Path]
    rolled: list[Path]


@pytest.fixture(scope="module")
def logs(tmp_path_factory: pytest.TempPathFactory) -> Logs:
    directory = tmp_path_factory.mktemp("set")
    singles = []
    for name, events, seed, is_64bit, computer in SINGLES:
        write_synthetic(directory / name, events, seed, is_64bit, computer_name=computer)
        singles.append(directory / name)
    rolled_dir = directory / "rolled"
    rolled_dir.mkdir()
    return Logs(singles, write_rolled(rolled_dir))


def single_tables(paths: list[Path], columns: list[str], where: str | None) -> list[pa.Table]:
    tables = []
    for path in paths:
        with vantrel.open(path) as log:
            tables.append(log.to_arrow(columns, where))
    return tables


# --- a set of separate logs -------------------------------------------------------------------


@pytest.mark.parametrize("where", WHERES)
def test_counts_of_a_set_are_the_sums_over_its_logs(logs: Logs, where: str | None) -> None:
    paths = [*logs.singles, *logs.rolled]
    expected = 0
    for path in paths:
        with vantrel.open(path) as log:
            expected += log.count(where)
    with vantrel.open_many(paths) as many:
        assert many.count(where) == expected
        assert len(many.to_arrow(["pid"], where)) == expected
    with vantrel.open_many(paths, logs_at_once=3) as at_once:
        assert at_once.count(where) == expected


def test_events_count_from_the_first_log_on(logs: Logs) -> None:
    with vantrel.open_many(logs.singles) as many:
        assert len(many) == sum(events for _, events, *_ in SINGLES)
        assert [log.path for log in many.logs] == logs.singles
        per_log = [log.info() for log in many.logs]
        info = many.info()
    assert [d["Computer Name"] for d in per_log] == [s[4] for s in SINGLES]
    assert [d["System Type"] for d in per_log] == ["64-bit", "32-bit", "64-bit"]
    # The set's info has the shape of a log's: a detail its logs differ on lists each value once.
    assert list(info) == list(per_log[0])
    assert info["Computer Name"] == "ALPHA, BRAVO, CHARLIE"
    assert info["System Type"] == "64-bit, 32-bit"
    assert info["Events"] == str(sum(events for _, events, *_ in SINGLES))
    assert info["Processes"] == str(sum(int(d["Processes"]) for d in per_log))


@pytest.mark.parametrize("logs_at_once", [1, 3])
def test_set_rows_are_the_rows_of_each_log_with_their_origin(logs: Logs, logs_at_once: int) -> None:
    where = WHERES[1]
    with vantrel.open_many(logs.singles, logs_at_once=logs_at_once) as many:
        table = many.to_arrow(COLUMNS, where, batch_size=500)
    assert table.column_names == ["event_index", *COLUMNS, "log", "computer"]
    assert pa.types.is_dictionary(table.schema.field("log").type)
    expected = []
    for (name, _, _, _, computer), single in zip(
        SINGLES, single_tables(logs.singles, COLUMNS, where), strict=True
    ):
        expected += [{**row, "log": name, "computer": computer} for row in single.to_pylist()]
    assert table.to_pylist() == expected


def test_rows_of_a_set_page_across_its_logs(logs: Logs) -> None:
    with vantrel.open_many(logs.singles) as many:
        everything = list(many.events(["pid", "operation"], WHERES[1]))
        # From the middle of the first log to the middle of the third.
        first = len(single_tables(logs.singles[:1], ["pid"], WHERES[1])[0])
        page = list(many.events(["pid", "operation"], WHERES[1], offset=first - 3, limit=400))
    assert page == everything[first - 3 : first + 397]
    assert {r["log"] for r in page} == {"alpha.pml", "bravo.pml", "charlie.pml"}
    assert [set(r) for r in page[:1]] == [{"event_index", "pid", "operation", "log", "computer"}]


@pytest.mark.parametrize("where", WHERES[:2])
def test_count_by_adds_the_counts_of_the_logs(logs: Logs, where: str | None) -> None:
    expected: Counter[str] = Counter()
    per_log: dict[str, int] = {}
    for path in logs.singles:
        with vantrel.open(path) as log:
            counted = log.count_by("operation", where).to_pylist()
            expected.update({r["operation"]: r["count"] for r in counted})
            per_log[log.info()["Computer Name"]] = log.count(where)
    with vantrel.open_many(logs.singles) as many:
        counted = many.count_by("operation", where).to_pylist()
        by_computer = many.count_by("computer", where).to_pylist()
        both = many.count_by(["computer", "operation"], where).to_pylist()
        top = many.count_by("operation", where, top=2).to_pylist()
    total = sum(expected.values())
    assert {r["operation"]: r["count"] for r in counted} == expected
    assert all(r["share"] == pytest.approx(r["count"] / total) for r in counted)
    assert top == counted[:2]
    assert {r["computer"]: r["count"] for r in by_computer} == per_log
    assert sum(r["count"] for r in both) == total
    for computer, count in per_log.items():
        assert sum(r["count"] for r in both if r["computer"] == computer) == count


@pytest.mark.parametrize(("kind", "key"), [("file", "path"), ("registry", "path")])
def test_summaries_of_separate_logs_add_up(logs: Logs, kind: str, key: str) -> None:
    """Processes of different logs are different processes: their counts add up."""
    expected: dict[str, Counter[str]] = {}
    for path in logs.singles:
        with vantrel.open(path) as log:
            for row in log.summary(kind).to_pylist():
                expected.setdefault(row[key], Counter()).update(
                    {k: v for k, v in row.items() if isinstance(v, int) and k != key}
                )
    with vantrel.open_many(logs.singles) as many:
        rows = many.summary(kind).to_pylist()
    assert {r[key] for r in rows} == set(expected)
    for row in rows:
        for column, value in expected[row[key]].items():
            assert row[column] == value, (row[key], column)


def test_process_summary_of_a_set_keeps_each_log_s_processes(logs: Logs) -> None:
    expected = []
    for path, (name, *_rest, computer) in zip(logs.singles, SINGLES, strict=True):
        with vantrel.open(path) as log:
            rows = log.summary("process").to_pylist()
        expected += [{"log": name, "computer": computer, **row} for row in rows]
    with vantrel.open_many(logs.singles) as many:
        rows = many.summary("process").to_pylist()

    def key(r: dict[str, object]) -> tuple[object, object]:
        return r["log"], r["process_index"]

    assert sorted(rows, key=key) == sorted(expected, key=key)
    assert [r["events"] for r in rows] == sorted((r["events"] for r in rows), reverse=True)


# --- rolled-over captures ---------------------------------------------------------------------


def test_a_rolled_over_capture_is_one_log_with_continuous_indices(logs: Logs) -> None:
    with vantrel.open_many(logs.rolled, as_one=True) as joined:
        table = joined.to_arrow(["pid", "operation"])
        picked = joined.to_arrow(["pid"], WHERES[1])
    total = sum(events for _, events in ROLLED)
    assert table["event_index"].to_pylist() == list(range(total))
    assert table["log"].to_pylist() == ["cap.pml"] * ROLLED[0][1] + ["cap-1.pml"] * ROLLED[1][1]
    second = single_tables(logs.rolled[1:], ["pid", "operation"], None)[0]
    shifted = [{**r, "event_index": r["event_index"] + ROLLED[0][1]} for r in second.to_pylist()]
    assert table.drop_columns(["log", "computer"]).slice(ROLLED[0][1]).to_pylist() == shifted
    firsts, seconds = single_tables(logs.rolled, ["pid"], WHERES[1])
    expected_indices = firsts["event_index"].to_pylist() + [
        i + ROLLED[0][1] for i in seconds["event_index"].to_pylist()
    ]
    assert picked["event_index"].to_pylist() == expected_indices


def test_parts_are_found_by_their_numbering(logs: Logs) -> None:
    # Given in any order and among other logs: the parts join in their own order.
    paths = [logs.rolled[1], *logs.singles, logs.rolled[0]]
    with vantrel.open_many(paths, as_one=True) as many:
        starts = [(p.origin.log, p.first_index) for p in many.parts]
    singles = [(name, 0) for name, *_ in SINGLES]
    assert starts == [*singles, ("cap.pml", 0), ("cap-1.pml", ROLLED[0][1])]
    with vantrel.open_many(paths) as apart:
        assert all(p.first_index == 0 for p in apart.parts)


def test_a_process_in_both_parts_counts_once(logs: Logs) -> None:
    """The parts list the same processes (same PID and start time): a file's `processes`
    counts distinct PIDs over both parts, a process is one row for both parts."""
    with vantrel.open_many(logs.rolled, as_one=True) as joined:
        rows = joined.to_arrow(["path", "pid"], "event_class == 'File System'").to_pylist()
        files = joined.summary("file").to_pylist()
        processes = joined.summary("process").to_pylist()
        listed = joined.info()["Processes"]
        first_part = joined.logs[0].info()["Processes"]
    assert listed == first_part  # the second part lists the same processes again
    pids: dict[str, set[int]] = {}
    for row in rows:
        pids.setdefault(row["path"], set()).add(row["pid"])
    assert {r["path"]: r["processes"] for r in files} == {p: len(s) for p, s in pids.items()}
    assert sum(r["events"] for r in processes) == sum(events for _, events in ROLLED)
    assert len({r["pid"] for r in processes}) == len(processes)
    assert {r["log"] for r in processes} == {"cap.pml"}


@pytest.mark.parametrize(
    "where",
    [
        "event_index >= 10",
        "not event_index >= 10",  # a rule alone under a NOT
        "pid == 4 or (not (event_index <= 3 and pid == 8))",
        {"NOT": ["event_index", "ge", "10"]},
    ],
)
def test_filters_on_event_index_are_refused_on_a_joined_capture(
    logs: Logs, where: vantrel.Where
) -> None:
    with vantrel.open_many(logs.rolled, as_one=True) as joined:
        with pytest.raises(vantrel.FilterError, match="event_index"):
            joined.count(where)
        with pytest.raises(vantrel.FilterError, match="event_index"):
            joined.stream(["pid"], where)
    with vantrel.open_many(logs.rolled) as apart:
        assert apart.count("event_index >= 10") == sum(events - 10 for _, events in ROLLED)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"second_computer": "ECHO"}, "Computer Name differ"),
        ({"is_64bit": False}, "System Type differ"),
        ({"gap": -60.0}, "starts at .* before the capture's last event"),
    ],
)
def test_parts_that_do_not_belong_together_are_refused(
    tmp_path: Path, change: dict[str, object], message: str
) -> None:
    paths = write_rolled(tmp_path, **change)  # type: ignore[arg-type]
    with pytest.raises(vantrel.LogError, match=f"cap-1.pml is not a part of .*cap.pml.*{message}"):
        vantrel.open_many(paths, as_one=True)
    with vantrel.open_many(paths) as apart:  # as separate logs they are fine
        assert len(apart.parts) == 2


def test_a_missing_part_is_refused(logs: Logs, tmp_path: Path) -> None:
    first, third = tmp_path / "cap.pml", tmp_path / "cap-2.pml"
    first.write_bytes(logs.rolled[0].read_bytes())
    third.write_bytes(logs.rolled[1].read_bytes())
    with pytest.raises(vantrel.LogError, match="cap-2.pml does not follow cap.pml"):
        vantrel.open_many([first, third], as_one=True)


# --- naming the files and errors --------------------------------------------------------------


def test_paths_are_ordered_by_directory_name_and_part(tmp_path: Path) -> None:
    names = ["h10.pml", "h2.pml", "cap-10.pml", "cap-2.pml", "cap.pml", "cap-1.pml", "x.txt"]
    for name in names:
        (tmp_path / name).write_bytes(b"")
    expected = ["cap.pml", "cap-1.pml", "cap-2.pml", "cap-10.pml", "h2.pml", "h10.pml"]
    assert [p.name for p in expand_paths(str(tmp_path / "*.pml"))] == expected
    assert [p.name for p in expand_paths(tmp_path)] == expected
    # A file named twice is one file.
    twice = expand_paths([tmp_path / "h2.pml", str(tmp_path / "h*.pml")])
    assert [p.name for p in twice] == ["h2.pml", "h10.pml"]


@pytest.mark.parametrize(
    ("named", "error", "message"),
    [
        ("nothing-*.pml", vantrel.LogError, "no file matches"),
        ("absent.pml", vantrel.LogError, "absent.pml: no such file"),
        ("empty-dir", vantrel.LogError, "no .pml files"),
        ([], ValueError, "at least one log"),
    ],
)
def test_names_that_match_no_log(
    tmp_path: Path, named: str | list[str], error: type[Exception], message: str
) -> None:
    (tmp_path / "empty-dir").mkdir()
    if isinstance(named, str):
        named = str(tmp_path / named)
    with pytest.raises(error, match=message):
        vantrel.open_many(named)


def test_a_damaged_log_is_named(logs: Logs, tmp_path: Path) -> None:
    damaged = tmp_path / "damaged.pml"
    damaged.write_bytes(logs.singles[0].read_bytes()[:5000])
    with pytest.raises(vantrel.LogError, match="damaged.pml"):
        vantrel.open_many([*logs.singles, damaged])


# --- names of the logs in a set ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("paths", "names"),
    [
        (["/in/a.pml", "/in/b.pml"], ["a.pml", "b.pml"]),
        (
            ["/in/a/Logfile.PML", "/in/b/Logfile.PML", "/in/c.pml"],
            ["a/Logfile.PML", "b/Logfile.PML", "c.pml"],
        ),
        # Only as deep as needed for each: x/y and z/y differ one level up, w/q/y two.
        (
            ["/r/x/y/L.pml", "/r/z/y/L.pml", "/w/q/y/L.pml", "/w/p/y/L.pml"],
            ["x/y/L.pml", "z/y/L.pml", "q/y/L.pml", "p/y/L.pml"],
        ),
        # One path is the whole ending of another: it is named from the root.
        (["/x/a.pml", "/y/x/a.pml"], ["/x/a.pml", "y/x/a.pml"]),
        (["/in/one.pml"], ["one.pml"]),
    ],
)
def test_a_log_is_named_by_the_shortest_path_ending_no_other_log_has(
    paths: list[str], names: list[str]
) -> None:
    assert log_names(paths) == names


def test_names_that_are_not_utf8_are_shown_replaced_and_still_apart() -> None:
    paths = [os.fsdecode(b"/in/caf\xe9.pml"), os.fsdecode(b"/in/caf\xe8.pml"), "/in/ok.pml"]
    first, second, ok = log_names(paths)
    assert first != second
    assert first.startswith("/in/caf\ufffd.pml #") and second.startswith("/in/caf\ufffd.pml #")
    assert ok == "ok.pml"
    assert log_names(paths[:1]) == ["caf\ufffd.pml"]


def test_logs_of_the_same_name_in_different_folders_stay_apart(tmp_path: Path) -> None:
    paths = [tmp_path / "in/a/Logfile.PML", tmp_path / "in/b/Logfile.PML", tmp_path / "c.pml"]
    for seed, (path, events) in enumerate(zip(paths, [300, 200, 100], strict=True)):
        path.parent.mkdir(parents=True, exist_ok=True)
        write_synthetic(path, events, seed)
    with vantrel.open_many(tmp_path / "**/*.*") as many:
        counts = many.count_by("log").select(["log", "count"]).to_pylist()
        processes = many.summary("process")
    assert sorted(counts, key=lambda r: r["log"]) == [
        {"log": "a/Logfile.PML", "count": 300},
        {"log": "b/Logfile.PML", "count": 200},
        {"log": "c.pml", "count": 100},
    ]
    assert set(processes["log"].to_pylist()) == {"a/Logfile.PML", "b/Logfile.PML", "c.pml"}


def test_a_name_that_is_not_utf8_does_not_break_the_set(logs: Logs, tmp_path: Path) -> None:
    bad = Path(os.fsdecode(bytes(tmp_path) + b"/caf\xe9.pml"))
    bad.write_bytes(logs.singles[1].read_bytes())
    good = tmp_path / "alpha.pml"
    good.write_bytes(logs.singles[0].read_bytes())
    with vantrel.open_many(tmp_path) as many:
        assert bad in [log.path for log in many.logs]  # the raw name opens the file
        counts = many.count_by("log").to_pylist()
        table = many.to_arrow(["pid"])
    expected = {"alpha.pml": SINGLES[0][1], "caf\ufffd.pml": SINGLES[1][1]}
    assert {r["log"]: r["count"] for r in counts} == expected
    assert dict(Counter(table["log"].to_pylist())) == expected
    query = "SELECT log, count(*) AS n FROM events GROUP BY log ORDER BY log"
    result = CliRunner().invoke(main, ["sql", str(tmp_path / "*.pml"), query, "-f", "jsonl"])
    assert result.exit_code == 0, result.output
    rows = [json.loads(line) for line in result.output.splitlines()]
    assert {r["log"]: r["n"] for r in rows} == expected


# --- unreadable events ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def damaged(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    """Two logs, the first with one event whose record lies outside the file."""
    directory = tmp_path_factory.mktemp("damaged")
    first, second = directory / "damaged.pml", directory / "whole.pml"
    layout = write_synthetic(first, 600, 11)
    write_synthetic(second, 400, 12)
    data = bytearray(first.read_bytes())
    set_offset_entry(data, layout, 250, 0xFFFFFFF0, 0)
    first.write_bytes(bytes(data))
    return [first, second]


@pytest.mark.filterwarnings("ignore::vantrel.UnreadableEventsWarning")
@pytest.mark.parametrize("kind", ["file", "registry", "network", "process"])
def test_summaries_of_a_set_of_one_damaged_log_are_the_log_s(
    damaged: list[Path], kind: str
) -> None:
    with vantrel.open(damaged[0]) as log:
        single = log.summary(kind)
    with vantrel.open_many(damaged[:1]) as many:
        summary = many.summary(kind)
    if kind == "process":
        summary = summary.drop_columns(["log", "computer"])
    assert summary.to_pylist() == single.to_pylist()


@pytest.mark.filterwarnings("ignore::vantrel.UnreadableEventsWarning")
def test_the_process_summary_of_a_set_names_the_log_of_unreadable_events(
    damaged: list[Path],
) -> None:
    with vantrel.open_many(damaged) as many:
        table = many.summary("process")
    unknown = [row for row in table.to_pylist() if row["process_index"] is None]
    assert [(r["log"], r["process_name"], r["pid"], r["events"]) for r in unknown] == [
        ("damaged.pml", None, None, 1)
    ]
    with vantrel.open(damaged[1]) as log:
        whole = log.summary("process").num_rows
    with vantrel.open(damaged[0]) as log:
        assert table.num_rows == log.summary("process").num_rows + whole


# --- a log is a set of one ------------------------------------------------------------------

# The reads only a single log has: by event index, its modules, stacks, tree and report, and the
# pieces every read of a log is made of.
PER_LOG = {
    "behaviour_report",
    "capture_start",
    "check_open",
    "event_span",
    "event_time",
    "matching",
    "modules",
    "process_exits",
    "open_stream",
    "plan_columns",
    "process_tree",
    "read_batches",
    "scan",
    "stack",
    "text_chunks",
    "tz_offset",
}
READS = {
    "batches",
    "count",
    "count_by",
    "events",
    "info",
    "processes",
    "record_batches",
    "selection",
    "stream",
    "summary",
    "time_histogram",
    "to_arrow",
    "to_pandas",
    "to_polars",
}


def public_methods(cls: type) -> set[str]:
    return {n for n in dir(cls) if not n.startswith("_") and callable(getattr(cls, n))}


def test_a_set_offers_every_read_of_a_log_with_the_same_arguments() -> None:
    shared = public_methods(vantrel.Log) - PER_LOG
    assert READS <= shared <= public_methods(vantrel.LogSet)
    for name in sorted(shared | {"__len__", "__arrow_c_stream__"}):
        log_read, set_read = getattr(vantrel.Log, name), getattr(vantrel.LogSet, name)
        assert inspect.signature(set_read) == inspect.signature(log_read), name
    for name in READS:  # written once
        assert getattr(vantrel.LogSet, name) is getattr(vantrel.Log, name), name


def plain(value: Any) -> Any:
    """A read's result as plain values, without the origin a set's rows end with."""
    if isinstance(value, pa.Table):
        return plain(
            value.drop_columns(
                [c for c in ("log", "computer") if c in value.schema.names]
            ).to_pylist()
        )
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: v for k, v in value.items() if k not in ("log", "computer")}
    return value


WHERE = WHERES[1]
SAME_READS: dict[str, Callable[[Any], Any]] = {
    "count": lambda s: s.count(WHERE, within=range(100, 2000)),
    "events": lambda s: list(s.events(["pid", "path"], WHERE, offset=10, limit=50)),
    "batches": lambda s: [len(b) for b in s.batches(["pid"], WHERE, batch_size=100)],
    "selection": lambda s: s.selection(WHERE, offset=3, limit=9).count,
    "to_arrow": lambda s: s.to_arrow(COLUMNS, WHERE, within=range(0, 1500)),
    "stream": lambda s: s.stream(COLUMNS, WHERE, shown=True, offset=5, limit=40).read().read_all(),
    "record_batches": lambda s: s.record_batches(["path"], as_dictionary=["path"]).read_all(),
    "to_pandas": lambda s: s.to_pandas(["pid", "duration"], WHERE).to_dict("records"),
    "to_polars": lambda s: s.to_polars(["pid", "timestamp"], WHERE).to_dicts(),
    "count_by": lambda s: s.count_by("operation", WHERE, top=5),
    "summary": lambda s: s.summary("process"),
    "time_histogram": lambda s: s.time_histogram(9, WHERE),
    "processes": lambda s: s.processes("+02:00"),
    "info": lambda s: s.info(),
}


@pytest.mark.parametrize("read", sorted(SAME_READS))
def test_a_set_of_one_log_reads_as_the_log(logs: Logs, read: str) -> None:
    with vantrel.open(logs.singles[0]) as log, vantrel.open_many(logs.singles[:1]) as one:
        assert plain(SAME_READS[read](one)) == plain(SAME_READS[read](log))


def test_reads_of_a_set_page_and_stop_across_its_logs(logs: Logs) -> None:
    first = SINGLES[0][1]
    with vantrel.open_many(logs.singles) as many:
        whole = many.to_arrow(["pid", "path"])
        paged = many.stream(["pid", "path"], offset=first - 100, limit=300).read().read_all()
        chosen = many.selection(offset=first - 100, limit=300)
        again = many.stream(["pid", "path"], selected=chosen).read().read_all()
        shown = many.stream(["timestamp"], tz="+01:00", shown=["timestamp"]).read().read_all()
        frame = many.to_pandas(["pid"], WHERE)
        polars_frame = many.to_polars(["pid"], WHERE)
        with pytest.raises(vantrel.TimeoutError, match="time limit of 0 s"):
            many.to_arrow(["pid"], timeout=0)
        token = vantrel.CancelToken()
        token.cancel()
        with pytest.raises(vantrel.Cancelled):
            many.count(WHERE, cancel=token)
    assert paged.to_pylist() == whole.slice(first - 100, 300).to_pylist() == again.to_pylist()
    assert chosen.count == 300 and [p.count for p in chosen.parts] == [100, 200, 0]
    assert paged["log"].to_pylist() == ["alpha.pml"] * 100 + ["bravo.pml"] * 200
    with vantrel.open(logs.singles[1]) as log:
        first_shown = next(log.events(["timestamp"], tz="+01:00", limit=1))["timestamp"]
    assert shown["timestamp"][first].as_py() == first_shown
    assert len(frame) == polars_frame.height == many_count(logs.singles, WHERE)
    assert str(frame["log"].dtype) == "category"
    assert polars_frame["computer"].unique().sort().to_list() == ["ALPHA", "BRAVO", "CHARLIE"]


def many_count(paths: list[Path], where: str | None) -> int:
    total = 0
    for path in paths:
        with vantrel.open(path) as log:
            total += log.count(where)
    return total


def test_the_time_histogram_of_a_set_spans_all_its_logs(logs: Logs) -> None:
    buckets = 11
    with vantrel.open_many(logs.singles) as many:
        found = many.time_histogram(buckets, WHERE)
        times = [t.value for t in many.to_arrow(["timestamp"], WHERE)["timestamp"] if t.is_valid]
    # The spans of the whole range, as the histogram of one log defines them.
    low, high = min(times), max(times)
    width = max(1, -(-(high - low) // buckets))
    expected = [0] * buckets
    for ns in times:
        expected[min((ns - low) // width, buckets - 1)] += 1
    assert (found.low, found.high, found.width, found.dated) == (low, high, width, len(times))
    assert found.counts == expected
