"""Outputs that cannot hurt: data only where it was sent, never onto the input, whole or absent,
CSV that reads back as written."""

from __future__ import annotations

import csv
import io
import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import pyarrow.parquet as pq
import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.cli.events import PLAIN_CELL_CHARACTERS
from vantrel.synth.damage import set_offset_entry
from vantrel.synth.detail import process as process_detail
from vantrel.synth.detail.paths import filesystem_detail
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import Event, Log, Process, build_log, write_log

# Texts that a CSV reader must get back as they were written.
AWKWARD = [
    "bare\rcarriage return",
    "line\nfeed",
    "crlf\r\nend",
    'a "quoted" word',
    "comma, inside",
    "tab\there",
    "line\u2028separator",
    "\ufeffbyte order mark",
    "emoji \U0001f600",
    "",
]


@pytest.fixture
def awkward_log(tmp_path: Path) -> Path:
    path = tmp_path / "awkward.pml"
    events = [
        Event(event_class=3, operation=20, detail=filesystem_detail(text, 8), timestamp=k)
        for k, text in enumerate(AWKWARD)
    ]
    write_log(path, Log(processes=[Process(process_index=0, process_name="p.exe")], events=events))
    return path


def test_csv_reads_back_as_written(awkward_log: Path, tmp_path: Path) -> None:
    out = tmp_path / "out.csv"
    result = CliRunner().invoke(
        main, ["export", str(awkward_log), str(out), "-c", "event_index,path"]
    )
    assert result.exit_code == 0, result.output
    with out.open(encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["Event Index", "Path"]
    assert rows[1:] == [[str(k), text] for k, text in enumerate(AWKWARD)]


def test_export_to_standard_output_with_a_terminal_on_standard_error(tmp_path: Path) -> None:
    log = tmp_path / "small.pml"
    write_synthetic(log, 300, seed=2)
    primary, secondary = pty.openpty()
    with (tmp_path / "out.csv").open("wb") as out:
        subprocess.run(
            [sys.executable, "-m", "vantrel.cli", "export", str(log), "-", "-c", "pid"],
            stdout=out,
            stderr=secondary,
            check=True,
            timeout=60,
        )
    os.close(secondary)
    os.close(primary)
    lines = (tmp_path / "out.csv").read_text().splitlines()
    assert lines[0] == "PID" and len(lines) == 301


@pytest.mark.parametrize("how", ["same path", "other spelling", "symlink", "hard link"])
def test_an_export_onto_its_own_log_is_refused(tmp_path: Path, how: str) -> None:
    log = tmp_path / "self.pml"
    write_synthetic(log, 200, seed=3)
    before = log.read_bytes()
    out = {
        "same path": log,
        "other spelling": tmp_path / "." / "self.pml",
        "symlink": tmp_path / "link.csv",
        "hard link": tmp_path / "hard.csv",
    }[how]
    if how == "symlink":
        out.symlink_to(log)
    if how == "hard link":
        os.link(log, out)
    result = CliRunner().invoke(main, ["export", str(log), str(out), "-f", "csv"])
    assert result.exit_code == 1
    assert result.output.startswith("Error: refusing to write the export onto the log it reads")
    assert log.read_bytes() == before


@pytest.mark.parametrize("name", ["out.csv", "out.jsonl", "out.parquet"])
def test_an_export_goes_past_an_unreadable_event(tmp_path: Path, name: str) -> None:
    # An event offset past the end of the file: every row is written, that event's with its
    # index alone, and one line says so.
    raw, layout = build_log(
        Log(
            processes=[Process(process_index=0, process_name="p.exe")],
            events=[Event(event_class=3, operation=20, timestamp=k) for k in range(5000)],
        )
    )
    data = bytearray(raw)
    set_offset_entry(data, layout, 4000, 0xFFFFFFF0, 0)
    log = tmp_path / "damaged.pml"
    log.write_bytes(bytes(data))
    out = tmp_path / name
    args = ["export", str(log), str(out), "--batch-size", "500", "-c", "event_index,process_name"]
    result = CliRunner().invoke(main, args)
    assert result.exit_code == 0, result.output
    assert result.output.splitlines()[-1] == (
        "Warning: 1 event could not be read (the record lies outside the file); "
        "their rows hold only the event index"
    )
    if name.endswith(".parquet"):
        rows = pq.read_table(out).to_pylist()
    elif name.endswith(".csv"):
        with out.open(newline="", encoding="utf-8") as f:
            rows = [
                {"event_index": int(r["Event Index"] or -1), "process_name": r["Process Name"]}
                for r in csv.DictReader(f)
            ]
    else:
        rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert len(rows) == 5000
    assert rows[4000]["event_index"] == 4000
    assert rows[4000]["process_name"] in (None, "")
    assert {r["process_name"] for i, r in enumerate(rows) if i != 4000} == {"p.exe"}


def test_an_export_replaces_an_existing_file_whole(tmp_path: Path) -> None:
    log = tmp_path / "log.pml"
    write_synthetic(log, 100, seed=4)
    out = tmp_path / "out.csv"
    out.write_text("old content\n")
    with vantrel.open(log) as opened:
        assert vantrel.export.export(opened, str(out), ["pid"]) == 100
    assert out.read_text().splitlines()[0] == "PID"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.pml", "out.csv"]


def test_demo_keeps_a_file_it_did_not_write(tmp_path: Path) -> None:
    target = tmp_path / "mine.pml"
    target.write_bytes(b"precious")
    stderr = io.StringIO()
    result = CliRunner().invoke(main, ["demo", "--path", str(target), "--events", "50"])
    assert result.exit_code == 2, stderr.getvalue()
    assert target.read_bytes() == b"precious"
    result = CliRunner().invoke(main, ["demo", "--path", str(target), "--events", "50", "--force"])
    assert result.exit_code == 0
    assert vantrel.open(target).event_count == 50
    assert (
        CliRunner().invoke(main, ["demo", "--events", "-1", "--path", str(target)]).exit_code == 2
    )


def test_tables_never_send_control_characters_raw(awkward_log: Path) -> None:
    result = CliRunner().invoke(main, ["events", str(awkward_log), "-c", "path"])
    lines = result.stdout_bytes.decode("utf-8").splitlines()
    assert len(lines) == 1 + len(AWKWARD)  # a line feed in a path does not split its row
    text = "\n".join(lines)
    assert not any(ch in text for ch in "\r\x1b\t")
    assert "bare\\rcarriage return" in text and "line\\nfeed" in text and "tab\\there" in text


def test_terminal_cells_are_cut_to_the_width() -> None:
    from rich.console import Console

    from vantrel.cli.common import print_table

    console = Console(width=60, force_terminal=True, record=True)
    print_table(console, [{"path": "x" * 1_000_000 + "\x1b[2J"}], ["path"])
    shown = console.export_text()
    assert len(shown) < 2000 and "\x1b[2J" not in shown


# A name that the right-to-left override would show as "evilexe.png", and every other
# directional control.
DISGUISED = "evil\u202egnp.exe"
DIRECTIONAL = "\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"


@pytest.fixture
def disguised_log(tmp_path: Path) -> Path:
    path = tmp_path / "disguised.pml"
    procs = [Process(process_index=0, pid=667, process_name=DISGUISED, command_line=DIRECTIONAL)]
    events = [Event(event_class=3, operation=20, detail=filesystem_detail("C:\\a.txt", 8))]
    write_log(path, Log(processes=procs, events=events))
    return path


@pytest.mark.parametrize(
    "args",
    [
        ["events", "-c", "process_name,command_line"],
        ["processes"],
        ["tree", "--format", "text"],
        ["report", "-p", "667", "--format", "md"],
        ["report", "-p", "667", "--format", "html"],
    ],
)
def test_directional_controls_are_shown_escaped(disguised_log: Path, args: list[str]) -> None:
    result = CliRunner().invoke(main, [args[0], str(disguised_log), *args[1:]])
    assert result.exit_code == 0, result.output
    assert not any(ch in result.stdout for ch in DIRECTIONAL)
    assert "evil<U+202E>gnp.exe" in result.stdout.replace("&lt;", "<").replace("&gt;", ">")


def test_plain_table_cells_are_cut_before_they_are_escaped(tmp_path: Path) -> None:
    # Two million control characters in one environment block: escaped whole, the cell alone
    # would be eight million characters and take seconds and gigabytes to build.
    path = tmp_path / "controls.pml"
    environment = process_detail.environment_block(["V=" + "\x01" * 2_000_000])
    detail = process_detail.process_start_detail(4, "a.exe", "C:\\", environment)
    start = Event(event_class=1, operation=7, detail=detail)
    write_log(path, Log(processes=[Process(0, process_name="p.exe")], events=[start]))
    result = CliRunner().invoke(main, ["events", str(path), "-c", "detail"])
    assert result.exit_code == 0, result.output
    cell = result.stdout.splitlines()[1].split(maxsplit=1)[1]
    assert cell.endswith("\\x01…") and "\x01" not in cell
    assert len(cell) <= 4 * PLAIN_CELL_CHARACTERS
