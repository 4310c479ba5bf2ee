"""The behaviour report: on the dropper scenario it finds exactly what was planted, chooses
processes by name or PID with their descendants, leaves the usual background out, and renders
safe, self-contained pages."""

from __future__ import annotations

import re
from datetime import datetime, timedelta
from pathlib import Path

import pytest
from click.testing import CliRunner, Result

import vantrel
from vantrel.analysis.report import (
    Report,
    behaviour_report,
    render_html,
    render_json,
    render_markdown,
    report_from_json,
)
from vantrel.cli import main
from vantrel.synth import scenario
from vantrel.synth.detail import fs
from vantrel.synth.scenario import Planted, write_dropper_scenario
from vantrel.synth.writer import Event, Log, Process, filetime, write_log

Triple = tuple[str, str, str]
BACKGROUND_PROCESSES = ("svchost.exe", "MsMpEng.exe", "SearchIndexer.exe", "explorer.exe")


@pytest.fixture(scope="module")
def planted(tmp_path_factory: pytest.TempPathFactory) -> Planted:
    return write_dropper_scenario(tmp_path_factory.mktemp("scenario") / "dropper.pml")


def run(*args: str | Path) -> Result:
    return CliRunner().invoke(main, ["report", *map(str, args)])


def cli_report(*args: str | Path) -> Report:
    result = run(*args, "--format", "json")
    assert result.exit_code == 0, result.output
    return report_from_json(result.stdout)


def triples(report: Report) -> set[Triple]:
    return {(a.process_name, a.action, a.target) for a in report.actions}


def by(planted: Planted, *names: str) -> set[Triple]:
    return {t for t in planted.actions if t[0] in names}


def test_default_report_is_exactly_the_planted_tree(planted: Planted) -> None:
    with vantrel.open(planted.path) as log:
        report = behaviour_report(log)
    assert triples(report) == planted.actions
    tree = [(p.process_name, p.pid, p.depth) for p in report.processes]
    assert tree == [("invoice.exe", 7424, 0), ("svch0st.exe", 7660, 1), ("cmd.exe", 7592, 1)]
    assert [p.command_line for p in report.processes] == [p.command_line for p in planted.processes]
    flagged = {a.target: a.autostart for a in report.actions if a.autostart}
    service = scenario.SERVICE_KEY
    assert flagged == {
        scenario.RUN_VALUE: "Run key",
        service: "service",
        f"{service}\\ImagePath": "service",
        f"{service}\\Start": "service",
    }
    # Counts and first times as the scenario placed them: three writes of the implant, the
    # connect and three sends to the C2 address (a receive is no contact), the Run value at
    # 15 s into the capture.
    seen = {(a.action, a.target): a for a in report.actions}
    assert seen["file written", scenario.IMPLANT_IMAGE].count == 3
    assert seen["file written", scenario.STAGED_DLL].count == 2
    contact = seen["endpoint contacted", f"{scenario.C2_ADDRESS}:{scenario.C2_PORT}"]
    assert (contact.count, contact.detail) == (4, "TCP")
    run_value = seen["registry value set", scenario.RUN_VALUE]
    assert run_value.time == "2024-05-14T13:00:15.0000000"
    assert run_value.detail == f'"{scenario.IMPLANT_IMAGE}" -silent'


@pytest.mark.parametrize(
    ("tz", "offset", "zone"),
    [
        ("+02:00", timedelta(hours=2), "UTC+02:00"),
        ("-5400", timedelta(minutes=-90), "UTC-01:30"),
        ("UTC", timedelta(0), "UTC"),
    ],
)
def test_times_in_a_chosen_zone(planted: Planted, tz: str, offset: timedelta, zone: str) -> None:
    utc = cli_report(planted.path)
    shifted = cli_report(planted.path, "--tz", tz)
    assert shifted.zone == zone
    assert triples(shifted) == triples(utc)

    def moved(text: str) -> str:
        moment = datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S") + offset
        return f"{moment:%Y-%m-%dT%H:%M:%S}{text[19:]}"

    # Every time moves by the zone's offset, and nothing else changes.
    assert [a.time for a in shifted.actions] == [moved(a.time) for a in utc.actions]
    assert [p.start_time for p in shifted.processes] == [moved(p.start_time) for p in utc.processes]
    assert shifted.capture_start == moved(utc.capture_start)
    assert f"({zone})" in render_markdown(shifted)
    assert f"{shifted.capture_start} {zone}" in render_html(shifted)


@pytest.mark.parametrize(
    ("chosen", "expected_names"),
    [
        (["invoice.exe"], ("invoice.exe", "svch0st.exe", "cmd.exe")),
        (["CMD.EXE"], ("cmd.exe",)),  # names compare without letter case
        (["Invoice"], ("invoice.exe", "svch0st.exe", "cmd.exe")),  # ".exe" may be left out
        (["7660"], ("svch0st.exe",)),  # a PID, and no parent or sibling
        (["7592", "7660"], ("cmd.exe", "svch0st.exe")),
    ],
)
def test_process_by_name_or_pid_with_descendants(
    planted: Planted, chosen: list[str], expected_names: tuple[str, ...]
) -> None:
    args = [a for c in chosen for a in ("--process", c)]
    report = cli_report(planted.path, *args)
    assert triples(report) == by(planted, *expected_names)
    assert {p.process_name for p in report.processes} == set(expected_names)


def test_background_processes_leave_only_the_launch(planted: Planted) -> None:
    """Every ordinary thing the background processes do is on the noise list: choosing them
    all reports the dropper tree below explorer.exe and explorer's start of it, nothing else."""
    args = [a for name in BACKGROUND_PROCESSES for a in ("-p", name)]
    report = cli_report(planted.path, *args)
    launch = (planted.launcher, "process started", scenario.INVOICE_IMAGE)
    assert triples(report) == planted.actions | {launch}
    depth = {p.process_name: p.depth for p in report.processes}
    assert (depth["explorer.exe"], depth["invoice.exe"], depth["cmd.exe"]) == (0, 1, 2)


def test_no_exclude_noise_brings_the_background_back(planted: Planted) -> None:
    report = cli_report(planted.path, "--no-exclude-noise")
    assert triples(report) == planted.actions | planted.background
    assert report.noise == ""
    explorer = cli_report(planted.path, "-p", "explorer.exe", "--no-exclude-noise")
    assert any(
        a.process_name == "explorer.exe" and a.action == "file written" for a in explorer.actions
    )


def test_custom_noise_file_replaces_the_shipped_list(planted: Planted, tmp_path: Path) -> None:
    noise = tmp_path / "noise.txt"
    noise.write_text("# image loads are expected here\n\noperation ~ '^Load Image$'\n")
    report = cli_report(planted.path, "--noise", noise)
    loads = {t for t in planted.actions if t[1] == "image loaded"}
    assert loads
    # The shipped list is not read: the WinINet background returns.
    assert triples(report) == (planted.actions - loads) | planted.background
    assert report.noise == str(noise)


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("path ~ 'unterminated", "line 3: unterminated quoted text"),
        ("colour ~ red", "line 3: Unknown field: 'colour'"),
    ],
)
def test_bad_noise_line_names_its_line(
    planted: Planted, tmp_path: Path, line: str, message: str
) -> None:
    noise = tmp_path / "noise.txt"
    noise.write_text(f"# comment\npath ~ x\n{line}\n")
    result = run(planted.path, "--noise", noise)
    assert result.exit_code == 1
    assert message in result.output


def test_unknown_process_is_an_error(planted: Planted) -> None:
    result = run(planted.path, "-p", "nosuch.exe")
    assert result.exit_code == 1
    assert "no process with the name 'nosuch.exe'" in result.output


def test_json_round_trips(planted: Planted) -> None:
    with vantrel.open(planted.path) as log:
        report = behaviour_report(log, ["explorer.exe"], exclude_noise=False)
    assert report_from_json(render_json(report)) == report


def test_html_is_self_contained(planted: Planted) -> None:
    with vantrel.open(planted.path) as log:
        page = render_html(behaviour_report(log))
    assert not re.search(r"https?://", page)
    assert not re.search(r"<script|<link|<img|<iframe|\ssrc=|@import|url\(", page, re.I)
    assert page.count("<svg") == 1
    # One marker per action; the four autostart actions ringed.
    assert page.count("<title>") == 1 + len(scenario.planted_actions())
    assert page.count('r="9"') == 4


# ---------------------------------------------------------------- crafted logs

START = scenario.CAPTURE_START


def crafted(path: Path, processes: list[Process], events: list[Event]) -> Path:
    write_log(path, Log(processes=processes, events=events))
    return path


def ticks(seconds: float) -> int:
    return filetime(START + timedelta(seconds=seconds))


def process(index: int, pid: int, name: str, started: float, command_line: str = "") -> Process:
    return Process(
        process_index=index,
        pid=pid,
        process_name=name,
        image_path=f"C:\\Users\\alice\\Downloads\\{name}",
        command_line=command_line,
        start_time=ticks(started),
    )


def created(index: int, at: float, path: str) -> Event:
    detail = fs.create_file(path, 0x120116, 5)
    return Event(index, 1, 3, fs.OP_CREATE_FILE, 0, ticks(at), 0, [], detail, fs.open_result(2))


def test_hostile_names_are_escaped(tmp_path: Path) -> None:
    name = "C:\\Users\\alice\\AppData\\Local\\Temp\\a`b<script>alert(1)</script>.txt"
    command = '"><img src=x onerror=alert(1)> & more'
    log_path = crafted(
        tmp_path / "hostile.pml",
        [process(0, 4, "System", -100), process(1, 900, "evil<b>.exe", 5, command)],
        [created(0, 0, "C:\\pagefile.sys"), created(1, 6, name)],
    )
    with vantrel.open(log_path) as log:
        report = behaviour_report(log)
    assert [a.target for a in report.actions] == [name]
    page = render_html(report)
    assert "<script" not in page and "<img" not in page and "evil<b>" not in page
    assert "a`b&lt;script&gt;alert(1)&lt;/script&gt;.txt" in page
    assert "evil&lt;b&gt;.exe" in page
    markdown = render_markdown(report)
    # In Markdown the name sits in a code span whose fence outgrows its backtick.
    assert f"``{name}``" in markdown


def test_pid_reused_keeps_processes_apart(tmp_path: Path) -> None:
    """Two processes of one PID: choosing one reports its own events only."""
    log_path = crafted(
        tmp_path / "reuse.pml",
        [
            process(0, 4, "System", -100),
            process(1, 600, "old.exe", 1),
            process(2, 600, "new.exe", 3),
        ],
        [
            created(0, 0, "C:\\pagefile.sys"),
            created(1, 2, "C:\\old.txt"),
            created(2, 4, "C:\\new.txt"),
        ],
    )
    assert triples(cli_report(log_path, "-p", "new.exe")) == {
        ("new.exe", "file created", "C:\\new.txt")
    }
    both = cli_report(log_path, "-p", "600")
    assert {p.process_name for p in both.processes} == {"old.exe", "new.exe"}
    assert len(both.actions) == 2


@pytest.mark.parametrize("fmt", ["md", "html", "json"])
def test_zero_events(tmp_path: Path, fmt: str) -> None:
    log_path = crafted(tmp_path / "empty.pml", [process(0, 700, "idle.exe", 1)], [])
    result = run(log_path, "--format", fmt)
    assert result.exit_code == 0, result.output
    assert "idle.exe" not in result.stdout  # nothing started after a capture that never began
    named = run(log_path, "-p", "idle.exe", "--format", fmt)
    assert named.exit_code == 0, named.output
    assert "idle.exe" in named.stdout
    if fmt == "json":
        report = report_from_json(named.stdout)
        assert (len(report.processes), report.actions, report.capture_start) == (1, (), "")


def test_a_capture_where_nothing_started_offers_its_busiest_processes(tmp_path: Path) -> None:
    # Every process ran before the capture: 3 events of b.exe, 2 of a.exe, 1 of System.
    procs = [process(0, 4, "System", -100), process(1, 500, "a.exe", -50)]
    procs.append(process(2, 600, "b.exe", -40))
    events = [created(i, at, f"C:\\f{at}") for at, i in enumerate((2, 1, 2, 0, 1, 2))]
    log_path = crafted(tmp_path / "quiet.pml", procs, events)
    report = cli_report(log_path)
    assert report.processes == () and report.actions == ()
    busiest = [(b.process_name, b.pid, b.events) for b in report.busiest]
    assert busiest == [("b.exe", 600, 3), ("a.exe", 500, 2), ("System", 4, 1)]
    text = run(log_path).stdout
    assert "No process started during the capture." in text
    assert "- `b.exe (PID 600): 3 events`" in text
    assert "vantrel report LOG -p b " in text  # the busiest one as the example
    assert "b.exe (PID 600): 3 events" in run(log_path, "-f", "html").stdout
    # Asked for by name without ".exe": the report is of it, with no list.
    chosen = cli_report(log_path, "-p", "B")
    assert [p.pid for p in chosen.processes] == [600] and chosen.busiest == ()


def test_output_file_is_whole_or_absent(planted: Planted, tmp_path: Path) -> None:
    out = tmp_path / "report.html"
    assert run(planted.path, "-f", "html", "-o", out).exit_code == 0
    assert out.read_text("utf-8") == run(planted.path, "-f", "html").stdout
    before = planted.path.read_bytes()
    refused = run(planted.path, "-o", planted.path)
    assert refused.exit_code == 1 and "refusing" in refused.output
    assert planted.path.read_bytes() == before
    missing = tmp_path / "no such folder" / "report.md"
    assert run(planted.path, "-o", missing).exit_code == 1
    assert not missing.parent.exists()
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]


def test_markdown_escapes_a_bar_only_inside_tables(tmp_path: Path) -> None:
    log_path = crafted(
        tmp_path / "bars.pml",
        [process(0, 4, "System", -100), process(1, 900, "a.exe", 5, "cmd /c dir | more")],
        [created(0, 0, "C:\\pagefile.sys"), created(1, 6, "C:\\odd|name.txt")],
    )
    markdown = run(log_path, "-p", "900", "--format", "md").stdout
    tree_line = next(line for line in markdown.splitlines() if "a.exe" in line)
    assert tree_line.endswith(": `cmd /c dir | more`")
    row = next(line for line in markdown.splitlines() if "odd" in line)
    assert "`C:\\odd\\|name.txt`" in row
    # Time, process, PID, target, detail, count: the escaped bar does not split the row.
    assert len(re.split(r"(?<!\\)\|", row.strip("|"))) == 6
