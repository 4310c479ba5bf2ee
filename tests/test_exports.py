"""Exports, the events command and SQL, streamed from the columnar reader: each checked against
the rows of batch reading written the way the tool always wrote them."""

from __future__ import annotations

import csv
import io
import json
import re
from pathlib import Path

import _pml_core
import pytest
from click.testing import CliRunner

import vantrel
from vantrel import export
from vantrel.cli import main
from vantrel.synth.detail import fs
from vantrel.synth.detail.paths import filesystem_detail, registry_detail
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import Event, Log, Process, write_log

# Texts that CSV and JSON must quote or escape: separators, quotes, line breaks, control
# characters, a lone surrogate (kept by the reader as its three-byte form), non-ASCII.
AWKWARD_PATHS = [
    "C:\\plain.txt",
    "C:\\a,b.txt",
    'C:\\say "hi".txt',
    "C:\\two\nlines",
    "C:\\carriage\rreturn",
    "C:\\tab\tand\x01control\x1f",
    "C:\\lone\udc80surrogate",
    "C:\\\u00e9t\u00e9 \u4e2d\u6587 \U0001f600",
    "",
]
CSV_COLUMNS = ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail"]
ALL_COLUMNS = [c["name"] for c in _pml_core.column_schema() if c["name"] != "event_index"]


@pytest.fixture(scope="module")
def awkward_log(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("awkward") / "awkward.pml"
    events = [
        Event(event_class=3, operation=20, detail=filesystem_detail(p, 8), timestamp=k)
        for k, p in enumerate(AWKWARD_PATHS)
    ]
    events.append(Event(event_class=2, operation=4, detail=registry_detail(4, 'HKLM\\k,"v"')))
    procs = [Process(process_index=0, pid=4, process_name='we,"ird"\nname.exe')]
    write_log(path, Log(processes=procs, events=events))
    return path


@pytest.fixture(scope="module")
def synthetic(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("exports") / "synthetic.pml"
    write_synthetic(path, 9_000, seed=17, is_64bit=False)
    return path


def csv_of_rows(path: Path, columns: list[str], where: str | None = None) -> str:
    """The CSV export as write_csv writes the rows of batch reading."""
    with vantrel.open(path) as log:
        plan = log.plan_columns(columns)
        indices = list(log.matching(where))
        rows = log.read_batches(indices, plan=plan, batch_size=1000)
        out = io.StringIO(newline="")
        export.write_csv(rows, plan.names, out)
    return out.getvalue()


def jsonl_of_rows(path: Path, columns: list[str], tz: int = 0) -> str:
    core = _pml_core.VantrelCore(str(path))
    rows = core.read_events_batch(list(range(core.event_count)), columns, tz)
    core.close()
    return "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows)


@pytest.mark.parametrize("columns", [CSV_COLUMNS, ALL_COLUMNS])
def test_csv_export_equals_the_csv_module_on_rows(
    awkward_log: Path, synthetic: Path, tmp_path: Path, columns: list[str]
) -> None:
    for path in (awkward_log, synthetic):
        out = tmp_path / "out.csv"
        CliRunner().invoke(main, ["export", str(path), str(out), "-c", ",".join(columns)])
        # The file is UTF-8: a lone surrogate of a name is written as U+FFFD.
        expected = re.sub("[\ud800-\udfff]", "\ufffd", csv_of_rows(path, columns))
        assert out.read_bytes() == expected.encode("utf-8")


@pytest.mark.parametrize(
    ("rows", "text"),
    [
        ([["plain", 1, None, True, 2.5]], "plain,1,,True,2.5\n"),
        ([["a,b", 'say "hi"', "x"]], '"a,b","say ""hi""",x\n'),
        ([["two\nlines", "cr\rhere", "tab\tand\x01"]], '"two\nlines","cr\rhere",tab\tand\x01\n'),
        ([[""], ["x"]], '""\nx\n'),  # a line of one empty cell is written as ""
        (
            [["\u00e9t\u00e9 \u4e2d\u6587 \U0001f600", ""]],
            "\u00e9t\u00e9 \u4e2d\u6587 \U0001f600,\n",
        ),
        ([], ""),
    ],
)
def test_the_core_writes_csv_cells_quoted_where_they_must_be(
    rows: list[list[object]], text: str
) -> None:
    assert _pml_core.csv_text(None, rows) == text
    written = _pml_core.csv_text(["Name", "Value, with comma"], rows)
    assert written == 'Name,"Value, with comma"\n' + text
    read_back = list(csv.reader(io.StringIO(written, newline="")))
    assert read_back[1:] == [["" if v is None else str(v) for v in row] for row in rows]


def test_tables_written_as_csv_replace_a_lone_surrogate() -> None:
    # The text is UTF-8, as the export of events.
    assert _pml_core.csv_text(["C:\\lone\udc80", "x,\ud800"]) == 'C:\\lone\ufffd,"x,\ufffd"\n'
    out = io.StringIO()
    export.write_csv([[{"path": "a\udc80b", "pid": 4}]], ["pid", "path"], out)
    assert out.getvalue() == "PID,Path\n4,a\ufffdb\n"


def test_csv_of_one_empty_column_writes_quoted_empty_cells(awkward_log: Path) -> None:
    result = CliRunner().invoke(main, ["export", str(awkward_log), "-", "-c", "company"])
    assert result.output == "Company\n" + '""\n' * (len(AWKWARD_PATHS) + 1)


def test_jsonl_export_is_json_dumps_of_the_rows(awkward_log: Path, synthetic: Path) -> None:
    for path in (awkward_log, synthetic):
        result = CliRunner().invoke(
            main, ["events", str(path), "-f", "jsonl", "-c", ",".join(ALL_COLUMNS), "--tz", "3600"]
        )
        lines = result.stdout_bytes.decode("utf-8")  # valid UTF-8, lone surrogates escaped
        expected = jsonl_of_rows(path, ["event_index", *ALL_COLUMNS], 3600)
        assert [json.loads(x) for x in lines.splitlines()] == [
            json.loads(x) for x in expected.splitlines()
        ]
        if path == synthetic:
            assert lines == expected  # byte for byte where no surrogate needs escaping


def test_jsonl_escapes_control_characters_of_details_as_json_dumps(tmp_path: Path) -> None:
    # A directory listing's search pattern and names are detail texts; \b and \f get the
    # short escapes json.dumps writes, inside the detail as everywhere else.
    path = tmp_path / "control.pml"
    listing = fs.query_directory("C:\\d", 3, "a\bb\fc\x01", True)
    names = fs.directory_listing(3, ["n\f1", "n\b2"])
    event = Event(event_class=3, operation=32, detail=listing, extra_detail=names)
    write_log(path, Log(processes=[Process(process_index=0)], events=[event]))
    result = CliRunner().invoke(main, ["events", str(path), "-f", "jsonl", "-c", "detail,path"])
    assert result.stdout == jsonl_of_rows(path, ["event_index", "detail", "path"])
    assert "a\\bb\\fc\\u0001" in result.stdout


def test_exports_of_a_filtered_selection_report_their_progress(
    synthetic: Path, tmp_path: Path
) -> None:
    where = "process_name ~ chrome and not operation ~ Reg"
    with vantrel.open(synthetic) as log:
        expected_count = log.count(where)
        started: list[int] = []
        done: list[int] = []
        out = io.BytesIO()
        chunks = log.text_chunks(
            ["pid"], log.selection(where), fmt="csv", batch_size=500, num_threads=2
        )
        export.write_chunks(chunks, out, done.append)
        total = export.export(log, str(tmp_path / "o.csv"), ["pid"], where, on_start=started.append)
    assert started == [expected_count] == [total]
    assert sum(done) == expected_count == out.getvalue().count(b"\n")


def test_events_table_off_a_terminal_is_plain_aligned_text(synthetic: Path) -> None:
    args = ["events", str(synthetic), "-c", "pid,operation,path", "-n", "5000", "--offset", "7"]
    lines = CliRunner().invoke(main, args).output.splitlines()
    assert lines[0].split() == ["event_index", "pid", "operation", "path"]
    with vantrel.open(synthetic) as log:
        rows = list(log.events(["pid", "operation", "path"], offset=7, limit=5000))
    assert len(lines) == 1 + len(rows)
    for line, row in zip(lines[1:], rows, strict=True):
        cells = line.split("   ")
        assert [c.strip() for c in cells if c.strip()][:3] == [
            str(row["event_index"]),
            str(row["pid"]),
            row["operation"],
        ]
        assert line.rstrip().endswith(row["path"].rstrip()) or not row["path"]


# --- SQL ------------------------------------------------------------------------------------


def sql(path: Path, query: str, *extra: str) -> list[dict[str, object]]:
    result = CliRunner().invoke(main, ["sql", str(path), query, "-f", "jsonl", *extra])
    assert result.exit_code == 0, result.output
    return [json.loads(line) for line in result.output.splitlines()]


def test_sql_counts_agree_with_the_filter(synthetic: Path) -> None:
    pytest.importorskip("duckdb")
    with vantrel.open(synthetic) as log:
        assert sql(synthetic, "SELECT count(*) AS n FROM events") == [{"n": log.count()}]
        chrome = log.count("process_name ~ '^chrome.exe$'")
        reads = log.count("process_name ~ '^chrome.exe$' and operation ~ '^ReadFile$'")
    got = sql(synthetic, "SELECT count(*) AS n FROM events WHERE process_name = 'chrome.exe'")
    assert got == [{"n": chrome}]
    got = sql(
        synthetic,
        "SELECT count(*) AS n FROM events WHERE operation = 'ReadFile'",
        "-w",
        "process_name ~ '^chrome.exe$'",
    )
    assert got == [{"n": reads}]


def test_sql_joins_events_with_processes_and_modules(synthetic: Path) -> None:
    pytest.importorskip("duckdb")
    rows = sql(
        synthetic,
        "SELECT e.pid = p.pid AS same, count(*) AS n FROM events e "
        "JOIN processes p USING (process_index) GROUP BY 1",
    )
    with vantrel.open(synthetic) as log:
        assert rows == [{"same": True, "n": log.count()}]
        modules = sum(len(log.modules(p["process_index"])) for p in log.processes())
    assert sql(synthetic, "SELECT count(*) AS n FROM modules") == [{"n": modules}]
    # A table read twice in one query is streamed twice.
    twice = sql(synthetic, "SELECT (SELECT count(*) FROM events) + (SELECT count(*) FROM events) n")
    assert twice == [{"n": 2 * rows[0]["n"]}]


@pytest.mark.parametrize(
    "query",
    [
        "SELECT * FROM read_csv('/etc/passwd')",
        "COPY (SELECT 1) TO '{out}'",
        "INSTALL httpfs",
    ],
)
def test_sql_cannot_reach_files_or_the_network(synthetic: Path, tmp_path: Path, query: str) -> None:
    pytest.importorskip("duckdb")
    out = tmp_path / "written.csv"
    result = CliRunner().invoke(main, ["sql", str(synthetic), query.format(out=out)])
    assert result.exit_code == 1
    assert result.output.startswith("Error: ")
    assert not out.exists()
