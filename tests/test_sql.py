"""`vantrel sql` and vantrel.sql.query (vantrel.sets.sql): what a query may do (no files, only
statements that read), how it stops (Ctrl-C, time limit, cancel), the columns it sees and
reads, durations."""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import threading
import time
from decimal import Decimal
from pathlib import Path
from typing import Any

import pytest
from click.testing import CliRunner
from shared import run_child

import vantrel
from vantrel import schema
from vantrel.cli import main
from vantrel.sets import sql, sql_guard, sql_tables
from vantrel.synth.generator import write_synthetic

duckdb = pytest.importorskip("duckdb")
pa = pytest.importorskip("pyarrow")

ALL = [c.name for c in schema.columns()]
# A query that would run for hours: three copies of the events joined with one another.
ENDLESS = "SELECT count(*) FROM events a, events b, events c WHERE a.pid + b.pid + c.pid = 7"
# A filter whose scan takes minutes on every path.
SLOW_FILTER = r"path ~ '(\w|\w){1,18}[#@]'"


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("sql") / "one.pml"
    write_synthetic(path, 3000, seed=11)
    return path


@pytest.fixture(scope="module")
def set_paths(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    directory = tmp_path_factory.mktemp("sqlset")
    paths = [directory / "a.pml", directory / "b.pml"]
    write_synthetic(paths[0], 700, seed=12, computer_name="A")
    write_synthetic(paths[1], 500, seed=13, is_64bit=False, computer_name="B")
    return paths


def cli(*args: object) -> Any:
    return CliRunner().invoke(main, ["sql", *map(str, args)])


def seconds_text(nanoseconds: int) -> str:
    """A duration as the other commands show it: seconds with the 7 digits of a tick."""
    return f"{nanoseconds // 10**9}.{nanoseconds % 10**9 // 100:07d}"


# --- no file access ----------------------------------------------------------------------------


def test_a_query_cannot_touch_the_working_folders_tmp(
    log_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # DuckDB's default spill folder, ./.tmp, is allowed even with external access off.
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".tmp").mkdir()
    secret = tmp_path / ".tmp" / "secret.txt"
    secret.write_text("secret")
    out = tmp_path / ".tmp" / "out.csv"
    for query in (
        f"COPY (SELECT 1) TO '{out}'",
        f"SELECT * FROM read_text('{secret}')",
        f"FROM '{secret}'",
        f"ATTACH '{tmp_path / '.tmp' / 'db.duckdb'}' AS db",
    ):
        result = cli(log_path, query)
        assert result.exit_code == 1, query
        assert result.output.startswith("Error: ") and result.output.count("\n") == 1
    assert sorted(p.name for p in (tmp_path / ".tmp").iterdir()) == ["secret.txt"]


def test_the_locked_connection_itself_allows_no_file_and_no_change(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The lockdown holds on its own, for statements the check would refuse before.
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".tmp").mkdir()
    with sql_guard.locked_connection() as con:
        settings = dict(
            con.execute(
                "SELECT name, value FROM duckdb_settings() WHERE name IN "
                "('allowed_paths', 'allowed_configs', 'temp_directory', 'lock_configuration')"
            ).fetchall()
        )
        spill = Path(settings["temp_directory"])
        assert spill.name.startswith(sql_guard.SPILL_PREFIX) and spill.is_dir()
        assert settings["allowed_paths"] == settings["allowed_configs"] == "[]"
        assert settings["lock_configuration"] == "true"
        for statement in (
            f"COPY (SELECT 1) TO '{tmp_path / '.tmp' / 'out.csv'}'",
            f"COPY (SELECT 1) TO '{tmp_path / 'out.csv'}'",
            "SET enable_external_access = true",
            f"SET allowed_directories = ['{tmp_path}']",
            "SET lock_configuration = false",
            "RESET lock_configuration",
            "SET autoload_known_extensions = true",
        ):
            with pytest.raises(duckdb.Error):
                con.execute(statement).fetchall()
    assert not spill.exists()
    assert sorted(tmp_path.rglob("*")) == [tmp_path / ".tmp"]


# --- only statements that read -----------------------------------------------------------------

REFUSED = [
    ("CALL enable_logging(storage_path='{dir}')", "a CALL statement cannot run here"),
    ("SELECT * FROM enable_logging(storage_path='{dir}')", "enable_logging cannot be used"),
    ("SELECT (SELECT count(*) FROM enable_logging())", "enable_logging cannot be used"),
    ("WITH x AS (FROM enable_profiling()) SELECT 1", "enable_profiling cannot be used"),
    ("SELECT * FROM query('CALL enable_logging()')", "query cannot be used"),
    ("EXPLAIN ANALYZE CALL enable_logging(storage_path='{dir}')", "a CALL statement"),
    ("SELECT 1; CALL enable_logging(storage_path='{dir}')", "give one statement, not 2"),
    ("SET enable_logging = true", "a SET statement"),
    ("PRAGMA enable_profiling", "a PRAGMA statement"),
    ("LOAD httpfs", "a LOAD statement"),
    ("CHECKPOINT", "a CALL statement"),
    ("CREATE TABLE t AS SELECT 1", "a CREATE statement"),
    ("PIVOT events ON operation USING count(*)", "a PIVOT without IN"),
    ("COPY (PIVOT events ON operation USING count(*)) TO '{dir}/p.csv'", "runs as several"),
    ("FROM '{dir}/file.csv'", "no table named"),
    ("", "give one statement, not 0"),
]

RUN_REFUSED = """
import json, sys
import vantrel
from vantrel.sets import sql
log = vantrel.open(sys.argv[1])
for query in json.loads(sys.argv[2]):
    try:
        sql.query(log, query)
        print("ran")
    except ValueError as err:
        print(str(err).replace("\\n", " "))
"""


def test_statements_that_configure_are_refused_before_duckdb(
    log_path: Path, tmp_path: Path
) -> None:
    # In a child interpreter: before, the first of these ended the process with SIGABRT.
    queries = [query.format(dir=tmp_path) for query, _ in REFUSED]
    lines = run_child(RUN_REFUSED, log_path, json.dumps(queries)).splitlines()
    assert len(lines) == len(REFUSED)
    for line, (query, expected) in zip(lines, REFUSED, strict=True):
        assert expected in line, query
    assert list(tmp_path.iterdir()) == []


def test_the_cli_refuses_a_call_in_one_line(log_path: Path, tmp_path: Path) -> None:
    query = f"CALL enable_logging(storage_path='{tmp_path}')"
    result = subprocess.run(
        [sys.executable, "-m", "vantrel.cli", "sql", str(log_path), query],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1
    assert result.stderr.startswith("Error: a CALL statement cannot run here")
    assert result.stderr.count("\n") == 1


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("SELECT nope FROM events", 'column "nope" not found in FROM clause! Candidate bindings'),
        ("SELECT count(*) FROM events GROUP", 'syntax error at or near "GROUP"'),
        # Below its first line, DuckDB lists every candidate function.
        ("SELECT timestamp - timestamp FROM events", "No function matches"),
    ],
)
def test_duckdb_errors_reach_the_cli_in_one_line(log_path: Path, query: str, expected: str) -> None:
    result = cli(log_path, query)
    assert result.exit_code == 1
    assert result.output.startswith("Error: ") and result.output.count("\n") == 1
    assert expected in result.output


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("-- the events\nSELECT count(*) AS n FROM events;", [{"n": 3000}]),
        ("FROM events SELECT count(*) AS n", [{"n": 3000}]),
        ("WITH e AS (FROM events WHERE event_index < 10) SELECT count(*) AS n FROM e", [{"n": 10}]),
        ("VALUES (1, 'a')", [{"col0": 1, "col1": "a"}]),
        ("SELECT * FROM range(2) r(i)", [{"i": 0}, {"i": 1}]),
        ("UNPIVOT (SELECT 1 AS a, 2 AS b) ON a, b INTO NAME k VALUE v", None),
        ("PIVOT (SELECT 'x' AS k, 2 AS v) ON k IN ('x') USING sum(v)", [{"x": 2}]),
        ("SUMMARIZE SELECT pid FROM events", None),
        ("SHOW TABLES", [{"name": "events"}, {"name": "modules"}, {"name": "processes"}]),
        ("EXPLAIN SELECT count(*) FROM events", None),
        ("EXPLAIN ANALYZE SELECT count(*) FROM events", None),
    ],
)
def test_statements_that_read_run(log_path: Path, query: str, expected: Any) -> None:
    with vantrel.open(log_path) as log:
        rows = sql.query(log, query).to_pylist()
    assert rows if expected is None else rows == expected


# --- stopping ----------------------------------------------------------------------------------


def run_sql(args: list[str], interrupt_after: float | None = None) -> tuple[Any, float]:
    """Runs `vantrel sql ARGS`, interrupted after some seconds if asked; the process and the
    seconds it took after the interrupt (or in all)."""
    child = subprocess.Popen(
        [sys.executable, "-m", "vantrel.cli", "sql", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        child.send_signal(signal.SIGINT)
    started = time.monotonic()
    try:
        child.wait(timeout=60)
    finally:
        if child.poll() is None:  # a query that did not stop must not outlive the test
            child.kill()
            child.wait()
    return child, time.monotonic() - started


def test_ctrl_c_stops_a_query(log_path: Path) -> None:
    child, waited = run_sql([str(log_path), ENDLESS], interrupt_after=2.0)
    stderr = child.stderr.read() if child.stderr else ""
    assert child.returncode == 130, stderr
    assert stderr == "Interrupted\n"
    assert waited < 1.5


@pytest.mark.parametrize("where", [[], ["-w", SLOW_FILTER]])
def test_a_query_stops_at_its_time_limit(log_path: Path, where: list[str]) -> None:
    # The limit covers the filter's scan as well as the query.
    query = "SELECT count(*) FROM events" if where else ENDLESS
    child, took = run_sql([str(log_path), query, "--timeout", "0.5", *where])
    stderr = child.stderr.read() if child.stderr else ""
    assert child.returncode == 1
    assert stderr == "Error: the query took longer than its time limit of 0.5 s\n"
    assert took < 3.0


@pytest.mark.parametrize("how", ["timeout", "cancel"])
def test_a_stopped_query_stops_the_reads_feeding_it(
    log_path: Path, how: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    stops: list[Any] = []
    stream = vantrel.Log.stream

    def recording(self: vantrel.Log, *args: Any, **kwargs: Any) -> Any:
        if kwargs.get("stop") is not None:
            stops.append(kwargs["stop"])
        return stream(self, *args, **kwargs)

    monkeypatch.setattr(vantrel.Log, "stream", recording)
    token = vantrel.CancelToken()
    options = {"timeout": 0.5} if how == "timeout" else {"cancel": token}
    if how == "cancel":
        threading.Timer(0.5, token.cancel).start()
    expected = vantrel.TimeoutError if how == "timeout" else vantrel.Cancelled
    started = time.monotonic()
    with vantrel.open(log_path) as log, pytest.raises(expected):
        sql.query(log, ENDLESS, **options)
    assert time.monotonic() - started < 1.5
    assert stops
    for stop in stops:  # each read was told to stop
        with pytest.raises(vantrel.Cancelled):
            stop.check()
    assert not [t for t in threading.enumerate() if t.name == "vantrel-sql"]


def test_a_log_that_fails_while_duckdb_reads_raises_its_error(
    log_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    def failing(names: list[str]) -> Any:
        def batches() -> Any:
            raise vantrel.LogError("the log broke")
            yield  # a generator

        return pa.RecordBatchReader.from_batches(pa.schema([]), batches())

    events = sql_tables.events_table
    monkeypatch.setattr(
        sql,
        "events_table",
        lambda *args, **kwargs: sql_tables.EventsTable(events(*args, **kwargs).schema, failing),
    )
    with vantrel.open(log_path) as log, pytest.raises(vantrel.LogError, match="the log broke"):
        sql.query(log, "SELECT count(*) FROM events")


# --- every column seen, only those used read ---------------------------------------------------


@pytest.fixture
def asked(monkeypatch: pytest.MonkeyPatch) -> list[list[str]]:
    """The event columns each read of the core is asked for."""
    columns: list[list[str]] = []
    open_stream = vantrel.Log.open_stream

    def recording(self: vantrel.Log, plan: Any, selected: Any, **kwargs: Any) -> Any:
        if selected is not sql_tables.NOTHING:
            columns.append(list(plan.names))
        return open_stream(self, plan, selected, **kwargs)

    monkeypatch.setattr(vantrel.Log, "open_stream", recording)
    return columns


PROJECTIONS = [
    ("SELECT count(*) FROM events", []),
    ("SELECT pid FROM events", ["pid"]),
    ("SELECT max(duration) FROM events WHERE operation = 'ReadFile'", ["operation", "duration"]),
    (
        "SELECT COLUMNS('^p') FROM events",
        ["process_index", "process_name", "pid", "parent_pid", "path"],
    ),
    ("FROM events LIMIT 1", ALL[1:]),
    ("SELECT e.* FROM events e", ALL[1:]),
]


@pytest.mark.parametrize(("query", "columns"), PROJECTIONS)
def test_the_core_reads_only_the_columns_a_query_uses(
    log_path: Path, asked: list[list[str]], query: str, columns: list[str]
) -> None:
    with vantrel.open(log_path) as log:
        sql.query(log, query)
    assert [sorted(a) for a in asked] == [sorted(columns)]


def test_a_set_reads_only_the_columns_a_query_uses(
    set_paths: list[Path], asked: list[list[str]]
) -> None:
    with vantrel.open_many(set_paths) as logs:
        asked.clear()  # opening a set reads the edge times of its logs
        rows = sql.query(logs, "SELECT computer, count(pid) AS n FROM events GROUP BY 1 ORDER BY 1")
    assert rows.to_pylist() == [{"computer": "A", "n": 700}, {"computer": "B", "n": 500}]
    assert asked == [["pid"], ["pid"]]


def same_events(result: Any, expected: Any) -> None:
    """`result` holds the columns and values of `expected`, durations as seconds."""
    assert result.column_names == expected.column_names
    for name in expected.column_names:
        if name == "duration":
            got = [None if d is None else int(d * 10**9) for d in result[name].to_pylist()]
            assert got == expected[name].cast(pa.int64()).to_pylist()
        else:
            assert result[name].to_pylist() == expected[name].to_pylist(), name


@pytest.mark.parametrize("hook", [True, False])
@pytest.mark.parametrize(
    "query",
    ["FROM events", "SELECT e.* FROM events e", "SELECT COLUMNS('.*') FROM events"],
)
def test_every_query_form_sees_every_column(
    log_path: Path, set_paths: list[Path], query: str, hook: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    if not hook:  # a DuckDB without the projection hook reads every column
        monkeypatch.setattr(sql_tables, "scan_sources", lambda: None)
    with vantrel.open(log_path) as log:
        same_events(sql.query(log, query), log.to_arrow(ALL))
        described = sql.query(log, "DESCRIBE events")["column_name"].to_pylist()
        assert described == ALL
    with vantrel.open_many(set_paths) as logs:
        same_events(sql.query(logs, query), logs.to_arrow(ALL))


# --- durations ---------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["table", "csv", "jsonl"])
def test_durations_show_as_seconds_in_every_format(log_path: Path, fmt: str) -> None:
    query = (
        "SELECT event_index, duration, max(duration) OVER () AS longest, "
        "INTERVAL 1 DAY + INTERVAL 90 MINUTE + INTERVAL 1500 MILLISECOND AS span "
        "FROM events ORDER BY event_index LIMIT 3"
    )
    result = cli(log_path, query, "-f", fmt)
    assert result.exit_code == 0, result.output
    with vantrel.open(log_path) as log:
        shown = [row["duration"] for row in log.events(["duration"], limit=3)]
        longest = max(log.to_arrow(["duration"])["duration"].cast(pa.int64()).to_pylist())
    expected = [[str(i), shown[i], seconds_text(longest), "1 day 01:30:01.5"] for i in range(3)]
    assert all("." in s and len(s.split(".")[1]) == 7 for s in shown)
    if fmt == "jsonl":
        rows = [list(json.loads(line).values()) for line in result.output.splitlines()]
        assert [[str(row[0]), *row[1:]] for row in rows] == expected
    elif fmt == "csv":
        lines = result.output.splitlines()
        assert lines[0] == "event_index,duration,longest,span"
        assert [line.split(",") for line in lines[1:]] == expected
    else:
        lines = result.output.splitlines()[2:]
        assert [re.split(r"\s{3,}", line.strip()) for line in lines] == expected


def test_durations_keep_their_last_tick(log_path: Path) -> None:
    # DuckDB's INTERVAL keeps microseconds: the seconds keep the 100 ns digit, and they compare
    # and add up as numbers.
    with vantrel.open(log_path) as log:
        durations = log.to_arrow(["duration"])["duration"].cast(pa.int64()).to_pylist()
        table = sql.query(
            log,
            "SELECT sum(duration) AS total, count(*) FILTER (WHERE duration > 0.001) AS long "
            "FROM events",
        )
    assert any(d % 1000 for d in durations if d is not None)
    total = sum(d for d in durations if d is not None)
    assert table.to_pylist() == [
        {
            "total": Decimal(seconds_text(total)),
            "long": sum(1 for d in durations if d is not None and d > 1_000_000),
        }
    ]
