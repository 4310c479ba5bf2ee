"""Rows and filters agree: a rule on a shown text tests exactly the text the row shows."""

from __future__ import annotations

import re
from pathlib import Path

import _pml_core
import pytest

import vantrel
from vantrel.export import detail_text
from vantrel.synth.detail.paths import filesystem_detail, network_detail
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import Event, Log, Process, write_log

# File-system operations whose first detail byte is a sub-operation.
SUB_OPERATION_OPS = (25, 26, 30, 31, 32, 37, 47)
# Result codes: success, pending (shown empty), named ones, names shared by two codes, and
# codes without a name.
RESULTS = (0, 0x103, 0xC0000034, 0xC00000BE, 0xC00000C1, 0x80000006, 0x12345678, 0xDEADBEEF)
REGEX_SYNTAX = set("$()*+.?[\\]^{|}")


def every_name_log() -> Log:
    """Events of every class with operation numbers past the named ones, every sub-operation
    byte of the file-system operations that carry one, TCP and UDP network events, and a
    spread of result codes."""
    events: list[Event] = []

    def add(event_class: int, operation: int, detail: bytes) -> None:
        result = RESULTS[len(events) % len(RESULTS)]
        events.append(
            Event(
                event_class=event_class,
                operation=operation,
                detail=detail,
                result=result,
                timestamp=len(events),
            )
        )

    for event_class in (0, 1, 2, 4, 6):
        for operation in range(0, 60):
            add(event_class, operation, b"")
    for operation in range(0, 60):
        add(3, operation, filesystem_detail("C:\\f", 8))
    for operation in SUB_OPERATION_OPS:
        for sub in range(0, 64):
            add(3, operation, filesystem_detail("C:\\f", 8, sub_operation=sub))
    for operation in range(0, 14):
        for tcp in (True, False):
            add(5, operation, network_detail("10.0.0.1", 80, "10.0.0.2", 443, tcp=tcp))
    add(5, 3, b"\x04")  # too short for the protocol word: no prefix
    return Log(processes=[Process(process_index=0, process_name="x.exe")], events=events)


@pytest.fixture(scope="module", params=["every-name", "synthetic"])
def log_path(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("shown") / f"{request.param}.pml"
    if request.param == "every-name":
        write_log(path, every_name_log())
    else:
        write_synthetic(path, 20_000, seed=3)
    return path


def exact_pattern(text: str) -> str:
    """`^text$`, escaped only where the text holds regular-expression syntax."""
    inner = re.escape(text) if REGEX_SYNTAX & set(text) else text
    return f"^{inner}$"


@pytest.mark.parametrize("column", ["operation", "result"])
def test_each_shown_text_selects_exactly_its_events(log_path: Path, column: str) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    rows = core.read_events_batch(list(range(core.event_count)), [column], 0)
    shown: dict[str, list[int]] = {}
    for row in rows:
        shown.setdefault(str(row[column]).lower(), []).append(row["event_index"])
    assert len(shown) > 5
    for text, indices in shown.items():
        if not text:
            continue  # an empty name (pending result) has no exact pattern
        got = core.filter_events([column, "regex", exact_pattern(text)], 0)
        assert got == indices, text
    core.close()


@pytest.mark.parametrize(
    ("column", "pattern"),
    [
        ("operation", "PlugAndPlay"),
        ("operation", "StartDevice"),
        ("operation", "Unknown"),
        ("operation", "^TCP "),
        ("operation", "^UDP <Unknown"),
        ("operation", "Query.*File$"),
        ("result", "NAME NOT"),
        ("result", "^0x"),
        ("result", "BAD NETWORK"),
    ],
)
def test_patterns_test_the_shown_text(log_path: Path, column: str, pattern: str) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    rows = core.read_events_batch(list(range(core.event_count)), [column], 0)
    want = [r["event_index"] for r in rows if re.search(pattern, str(r[column]), re.I)]
    assert core.filter_events([column, "regex", pattern], 0) == want
    core.close()


def test_sub_operation_rows_are_not_found_by_their_parent_name(tmp_path: Path) -> None:
    path = tmp_path / "pnp.pml"
    write_log(path, every_name_log())
    with vantrel.open(path) as log:
        start_device = [
            r["event_index"] for r in log.events(["operation"]) if r["operation"] == "StartDevice"
        ]
        assert start_device
        assert log.count("operation ~ '^StartDevice$'") == len(start_device)
        assert not set(start_device) & set(log.matching("operation ~ PlugAndPlay"))
        assert log.count("operation ~ '^TCP <Unknown: 13>$'") == 1


# --- the detail as people read it --------------------------------------------------------


@pytest.fixture(scope="module")
def synthetic(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("detail") / "synthetic.pml"
    write_synthetic(path, 5_000, seed=9)
    return path


def test_detail_text_column_renders_the_detail_dict(synthetic: Path) -> None:
    with vantrel.open(synthetic) as log:
        rows = list(log.events(["detail", "detail_text"]))
    assert any(r["detail"] for r in rows)
    for row in rows:
        assert row["detail_text"] == detail_text(row["detail"]), row["event_index"]


@pytest.mark.parametrize("needle", ["Length: ", "Desired Access: Generic", ", Data: ", "Type: "])
def test_detail_rules_of_filter_texts_match_the_shown_detail(synthetic: Path, needle: str) -> None:
    with vantrel.open(synthetic) as log:
        shown = [
            r["event_index"]
            for r in log.events(["detail"])
            if needle.lower() in detail_text(r["detail"]).lower()
        ]
        assert shown
        assert list(log.matching(f"detail ~ '{needle}'")) == shown
        assert list(log.matching(["detail_text", "regex", needle])) == shown


def test_the_core_detail_field_keeps_its_json_meaning(synthetic: Path) -> None:
    with vantrel.open(synthetic) as log:
        json_hits = list(log.matching(["detail", "regex", 'Length": ']))
        assert json_hits
        assert log.count("detail ~ 'Length\": '") == 0
