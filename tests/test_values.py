"""Rule values must be exactly one value of their field: blanks around it are allowed,
anything else is refused with the field's error."""

from __future__ import annotations

from datetime import datetime, timezone
from pathlib import Path

import _pml_core
import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.synth.writer import Event, Log, Process, filetime, write_log

START = datetime(2024, 2, 29, 23, 59, 59, tzinfo=timezone.utc)


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Four events of pid 4, 0.5 s each, the first at 2024-02-29 23:59:59 UTC, one second apart."""
    path = tmp_path_factory.mktemp("values") / "values.pml"
    procs = [Process(process_index=0, pid=4, process_name="System")]
    events = [
        Event(
            event_class=3, operation=20, duration=5_000_000, timestamp=filetime(START) + k * 10**7
        )
        for k in range(4)
    ]
    write_log(path, Log(processes=procs, events=events))
    return path


@pytest.mark.parametrize(
    ("field", "op", "value", "message"),
    [
        ("pid", "==", "4abc", "Invalid integer for 'pid': '4abc'"),
        ("pid", "==", "4 4", "Invalid integer for 'pid': '4 4'"),
        ("pid", "==", "4.0", "Invalid integer for 'pid': '4.0'"),
        ("tid", "<=", "0x1g", "Invalid integer for 'tid': '0x1g'"),
        ("event_index", ">=", "", "Invalid integer for 'event_index': ''"),
        ("timestamp", ">=", "2024-13-45T99:99:99", "Invalid timestamp: '2024-13-45T99:99:99'"),
        ("timestamp", ">=", "2023-02-29T00:00:00", "Invalid timestamp: '2023-02-29T00:00:00'"),
        ("timestamp", ">=", "2024-04-31 00:00:00", "Invalid timestamp: '2024-04-31 00:00:00'"),
        ("timestamp", ">=", "2024-03-05T24:00:00", "Invalid timestamp: '2024-03-05T24:00:00'"),
        ("timestamp", ">=", "2024-03-05T10:60:00", "Invalid timestamp: '2024-03-05T10:60:00'"),
        ("timestamp", ">=", "2024-03-05T10:30:00+24:00", "Invalid timestamp"),
        ("timestamp", ">=", "2024-03--05T10:30:00", "Invalid timestamp: '2024-03--05T10:30:00'"),
        ("duration", ">=", "0.5h", "Invalid duration: '0.5h'"),
        ("duration", ">=", "1e", "Invalid duration: '1e'"),
        ("virtualized", "==", "yes", "Invalid bool for 'virtualized': 'yes'"),
        ("is_64_bit", "==", "true!", "Invalid bool for 'is_64_bit': 'true!'"),
        ("event_class", "==", "3x", "Unknown event_class: '3x'"),
        ("event_class", "==", "3.5", "Unknown event_class: '3.5'"),
        ("authentication_id", "==", "0:3e7x", "Invalid integer for 'authentication_id'"),
    ],
)
def test_values_that_do_not_parse_are_refused(
    log_path: Path, field: str, op: str, value: str, message: str
) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    with pytest.raises(ValueError, match=f"^{message}"):
        core.filter_events([field, op, value], 0)
    core.close()


@pytest.mark.parametrize(
    ("rule", "expected"),
    [
        (["pid", "==", " 4 "], [0, 1, 2, 3]),
        (["pid", "==", "\t0x4\n"], [0, 1, 2, 3]),
        (["pid", "==", 4.9], [0, 1, 2, 3]),  # a Python number is truncated, as before
        (["event_index", ">=", " +2"], [2, 3]),
        (["event_class", "==", " 3 "], [0, 1, 2, 3]),
        (["event_class", "==", 3.0], [0, 1, 2, 3]),
        (["event_class", "==", "file system"], [0, 1, 2, 3]),
        (["duration", ">=", " 0.5 "], [0, 1, 2, 3]),
        (["duration", ">=", "5e-1"], [0, 1, 2, 3]),
        (["duration", ">=", "0.5000001"], []),
        (["is_64_bit", "==", " TRUE "], [0, 1, 2, 3]),
        (["virtualized", "==", "0 "], [0, 1, 2, 3]),
        # The leap day exists in 2024; the first event lies on its last second.
        (["timestamp", "==", "2024-02-29T23:59:59"], [0]),
        (["timestamp", ">=", " 2024-03-01 00:00:00.0000001 "], [2, 3]),
        (["timestamp", ">=", "2024-03-01T00:00:00.00000009"], [1, 2, 3]),  # below a tick
        (["timestamp", "<=", "2024-03-01T01:00:00"], [0, 1, 2, 3]),
    ],
)
def test_values_with_blanks_around_them_are_taken(
    log_path: Path, rule: list[object], expected: list[int]
) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    assert core.filter_events(rule, 0) == expected
    core.close()


def test_filter_texts_refuse_them_as_filter_errors(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        with pytest.raises(vantrel.FilterError, match=r"^Invalid integer for 'pid': '4abc'$"):
            log.count("pid == 4abc")
        assert log.count("pid == ' 4 '") == 4
    result = CliRunner().invoke(main, ["count", str(log_path), "-w", "duration >= 0.5h"])
    assert result.exit_code == 1
    assert result.output == "Error: bad filter: Invalid duration: '0.5h'\n"
