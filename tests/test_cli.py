"""The `vantrel` command on a small log, and the export round trips."""

from __future__ import annotations

import csv
import io
import json
import subprocess
import sys
from pathlib import Path

import _pml_core
import pytest
from click.testing import CliRunner, Result
from test_api import SMALL_EVENTS, SMALL_PROCESSES, core_rows, write_small

import vantrel
from vantrel.cli import LAZY_COMMANDS, main
from vantrel.export import detail_text
from vantrel.synth import generator as synth

EXPORT_COLUMNS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]


@pytest.fixture
def log_path(tmp_path: Path) -> Path:
    return write_small(tmp_path / "small.pml")


def run(*args: str | Path) -> Result:
    return CliRunner().invoke(main, [str(a) for a in args])


def ok(*args: str | Path) -> str:
    result = run(*args)
    assert result.exit_code == 0, result.output
    return result.stdout


def time_of_day(secs: int, ticks: int) -> str:
    return f"09:30:{secs:02d}.{ticks:07d}"


def expected_csv(path: Path) -> str:
    """The default CSV export of the small log, from the values it was written with."""
    details = [detail_text(r["detail"]) for r in core_rows(path, ["detail"])]
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"])
    names = ["CreateFile", "ReadFile", "WriteFile", "RegOpenKey", "RegSetValue", "WriteFile"]
    for event, name, detail in zip(SMALL_EVENTS, names, details, strict=True):
        pidx, _, _, event_path, result, secs, ticks = event
        pid, process = SMALL_PROCESSES[pidx]
        result_name = "SUCCESS" if result == 0 else "NAME NOT FOUND"
        row = [time_of_day(secs, ticks), process, pid, name, event_path, result_name, detail]
        writer.writerow(row)
    return out.getvalue()


def test_info(log_path: Path) -> None:
    assert ok("info", log_path) == (
        "Computer Name       ANN-PC\n"
        "Operating System    Windows 10 (build 19045.2965)\n"
        "System Root         C:\\Windows\n"
        "Logical Processors  8\n"
        "Memory (RAM)        16 GB\n"
        "System Type         64-bit\n"
        "Processes           3\n"
        "Events              6\n"
    )


def test_processes(log_path: Path) -> None:
    table = ok("processes", log_path)
    assert "process_name" in table and "notepad.exe" in table
    lines = ok("processes", log_path, "--format", "jsonl", "--tz", "+01:00").splitlines()
    procs = [json.loads(line) for line in lines]
    assert [(p["pid"], p["process_name"]) for p in procs] == list(SMALL_PROCESSES.values())
    assert procs[0]["start_time"] == "2024-01-15T10:30:00.0000000"
    rows = list(csv.reader(io.StringIO(ok("processes", log_path, "-f", "csv"))))
    assert rows[0][:4] == ["process_index", "pid", "parent_pid", "parent_process_index"]
    assert [r[1] for r in rows[1:]] == ["4", "1200", "880"]


def test_modules(log_path: Path) -> None:
    assert ok("modules", log_path, "2", "--format", "csv") == (
        "base_address,size,path,version,company,description,timestamp\n"
        f"{0x7FF6_1000_0000},{0x3C000},C:\\Windows\\notepad.exe,,,,0\n"
        f"{0x7FFA_2000_0000},{0x1F8000},C:\\Windows\\ntdll.dll,,,,0\n"
    )
    table = ok("modules", log_path, "2")
    assert "0x7ff610000000" in table and "ntdll.dll" in table


def test_events_jsonl_csv_and_table(log_path: Path) -> None:
    lines = ok("events", log_path, "-f", "jsonl", "--offset", "1", "--limit", "2").splitlines()
    expected = core_rows(log_path, EXPORT_COLUMNS)[1:3]
    assert lines == [json.dumps(row, ensure_ascii=False) for row in expected]

    text = ok("events", log_path, "-f", "csv", "-c", "pid,Process Name", "-c", "tid", "-n", "2")
    assert text == "PID,Process Name,TID\n1200,notepad.exe,7000\n1200,notepad.exe,7001\n"

    table = ok("events", log_path, "-c", "operation,result", "--tz", "3600")
    assert "RegOpenKey" in table and "NAME NOT FOUND" in table
    stamps = ok("events", log_path, "-f", "csv", "-c", "timestamp", "--tz", "-3600", "-n", "1")
    assert stamps == "Date & Time\n2024-01-15T08:30:00.1234567\n"


def test_export_csv_default_columns(log_path: Path, tmp_path: Path) -> None:
    out = tmp_path / "events.csv"
    ok("export", log_path, out, "--batch-size", "4")
    assert out.read_text(encoding="utf-8") == expected_csv(log_path)


def test_export_to_stdout(log_path: Path) -> None:
    assert ok("export", log_path, "-") == expected_csv(log_path)
    lines = ok("export", log_path, "-", "--format", "jsonl", "-c", "pid").splitlines()
    assert [json.loads(line)["pid"] for line in lines] == [1200, 1200, 1200, 880, 880, 4]


def test_detail_cells_are_key_value_pairs() -> None:
    detail = {"Desired Access": "Generic Read", "Disposition": "Open", "Length": 4096}
    assert detail_text(detail) == "Desired Access: Generic Read, Disposition: Open, Length: 4096"
    assert detail_text({}) == ""
    assert detail_text("not a JSON object") == "not a JSON object"


def test_jsonl_export_equals_the_core_rows(tmp_path: Path) -> None:
    log_path = tmp_path / "synthetic.pml"
    synth.write_synthetic(log_path, 3000, seed=11)
    columns = [*EXPORT_COLUMNS, "tid", "duration", "category", "is_64_bit", "stacktrace"]
    out = tmp_path / "out.jsonl"
    ok("export", log_path, out, "-c", ",".join(columns), "--batch-size", "700")
    lines = out.read_text(encoding="utf-8").splitlines()
    assert lines == [json.dumps(row, ensure_ascii=False) for row in core_rows(log_path, columns)]


def test_parquet_export_equals_the_columnar_read(tmp_path: Path) -> None:
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    log_path = tmp_path / "synthetic.pml"
    synth.write_synthetic(log_path, 3000, seed=11)
    columns = [*EXPORT_COLUMNS, "tid", "duration", "category", "is_64_bit", "stacktrace"]
    out = tmp_path / "out.parquet"
    ok("export", log_path, out, "-c", ",".join(columns), "--batch-size", "700")
    table = pq.read_table(out)
    with vantrel.open(log_path) as log:
        expected = log.to_arrow(columns)
    assert table.schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")
    assert table.schema.field("duration").type == pa.duration("ns")
    assert table.to_pylist() == expected.to_pylist()
    assert pq.ParquetFile(out).metadata.row_group(0).column(0).compression == "ZSTD"


def test_count(log_path: Path) -> None:
    assert ok("count", log_path) == "6\n"
    assert ok("count", log_path, "-w", "operation ~ ^Reg or pid == 4") == "3\n"


def test_export_with_a_filter(log_path: Path) -> None:
    text = ok("export", log_path, "-", "-w", "process_name ~ svchost", "-c", "operation")
    assert text == "Operation\nRegOpenKey\nRegSetValue\n"
    lines = ok("events", log_path, "-f", "jsonl", "-w", "not pid == 1200", "-c", "pid")
    assert [json.loads(line)["event_index"] for line in lines.splitlines()] == [3, 4, 5]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["info", "{missing}"], "Error: Cannot open file: {missing}: No such file or directory\n"),
        (["events", "{log}", "-w", "pid =="], "Error: bad filter: expected a value at column 7\n"),
        (
            ["events", "{log}", "-w", "pid == 4)"],
            "Error: bad filter: unexpected ')' at column 9\n",
        ),
        (["events", "{log}", "-c", "nosuch"], "Error: Unknown field: 'nosuch'\n"),
        (["events", "{log}", "--tz", "Mars/Olympus"], "Error: unknown time zone: 'Mars/Olympus'\n"),
        (["modules", "{log}", "99"], "Error: process_index 99 not found\n"),
        (
            ["export", "{log}", "{tmp}/out.txt"],
            "Error: cannot tell the format of '{tmp}/out.txt': "
            "use an extension (.csv, .jsonl, .ndjson, .parquet)\n",
        ),
    ],
)
def test_errors_are_one_line_and_exit_1(
    log_path: Path, tmp_path: Path, args: list[str], message: str
) -> None:
    names = {"log": log_path, "missing": tmp_path / "missing.pml", "tmp": tmp_path}
    result = run(*(a.format(**names) for a in args))
    assert result.exit_code == 1
    assert result.stdout == ""
    assert result.stderr == message.format(**names)


def test_usage_errors_exit_2(log_path: Path) -> None:
    assert run("events", log_path, "--format", "xml").exit_code == 2
    assert run("events", log_path, "--limit", "-1").exit_code == 2
    assert run("nosuch").exit_code == 2


def test_demo_runs_the_walkthrough(tmp_path: Path) -> None:
    sample = tmp_path / "sample.pml"
    out = ok("demo", "--events", "500", "--path", sample)
    assert "Event count: 500" in out
    assert _pml_core.VantrelCore(str(sample)).event_count == 500


@pytest.mark.parametrize(
    ("args", "status", "stderr"),
    [
        (["count", "{log}"], 1, "Error: standard output is closed\n"),
        (["events", "{log}", "-f", "jsonl"], 1, "Error: standard output is closed\n"),
        (["export", "{log}", "-"], 1, "Error: standard output is closed\n"),
        (["export", "{log}", "{tmp}/out.csv"], 0, ""),  # needs no standard output
    ],
)
def test_a_closed_standard_output_fails_in_one_line(
    log_path: Path, tmp_path: Path, args: list[str], status: int, stderr: str
) -> None:
    names = {"log": log_path, "tmp": tmp_path}
    command = [sys.executable, "-m", "vantrel.cli", *(a.format(**names) for a in args)]
    # The shell starts the command with descriptor 1 closed.
    child = subprocess.run(["sh", "-c", '"$@" >&-', "sh", *command], capture_output=True, text=True)
    assert (child.returncode, child.stderr) == (status, stderr)


@pytest.mark.parametrize("module", sorted({module for module, _, _ in LAZY_COMMANDS.values()}))
def test_a_command_module_imports_on_its_own(module: str) -> None:
    # In a fresh interpreter, before any other command module: they must not depend on
    # import order.
    child = subprocess.run(
        [sys.executable, "-c", f"import {module}"], capture_output=True, text=True
    )
    assert child.returncode == 0, child.stderr
