"""The package's contracts around the core: one error taxonomy, closed logs, the column schema
checked on every log."""

from __future__ import annotations

import builtins
import os
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import _pml_core
import pytest
from click.testing import CliRunner
from test_api import write_small

import vantrel
from vantrel.cli import main
from vantrel.synth.damage import set_offset_entry
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import Event, Log, Process, build_log, write_log


@pytest.fixture
def log_path(tmp_path: Path) -> Path:
    return write_small(tmp_path / "small.pml")


@pytest.fixture
def empty_log(tmp_path: Path) -> Path:
    path = tmp_path / "empty.pml"
    write_log(path, Log(processes=[Process(process_index=0, process_name="System")]))
    return path


# --- closed logs ----------------------------------------------------------------------------

USES: dict[str, Callable[[vantrel.Log], Any]] = {
    "events": lambda log: list(log.events()),
    "count": lambda log: log.count(),
    "count-where": lambda log: log.count("pid == 4"),
    "matching": lambda log: log.matching(),
    "to_arrow": lambda log: log.to_arrow(),
    "processes": lambda log: log.processes(),
    "modules": lambda log: log.modules(0),
    "info": lambda log: log.info(),
}


@pytest.mark.parametrize("use", list(USES))
def test_use_after_close_raises_like_a_file(log_path: Path, use: str) -> None:
    log = vantrel.open(log_path)
    log.close()
    with pytest.raises(ValueError, match=r"^I/O operation on closed log$"):
        USES[use](log)
    assert log.event_count == 0 and repr(log).endswith(": closed>")


@pytest.mark.parametrize("elsewhere", [False, True])
def test_reading_on_after_close_raises(log_path: Path, elsewhere: bool) -> None:
    # Closed by this thread or by another one while rows are read: the next read raises
    # instead of ending the rows early.
    log = vantrel.open(log_path)
    rows = log.events(batch_size=2)
    assert next(rows)["event_index"] == 0
    if elsewhere:
        closer = threading.Thread(target=log.close)
        closer.start()
        closer.join()
    else:
        log.close()
    with pytest.raises(ValueError, match="closed log"):
        list(rows)


# --- columns are checked by name, on every log --------------------------------------------


@pytest.mark.parametrize("columns", [["no_such_column"], ["pid", "process nam"], "pid,,bogus"])
def test_unknown_columns_are_refused_on_an_empty_log(empty_log: Path, columns: Any) -> None:
    with vantrel.open(empty_log) as log, pytest.raises(ValueError, match=r"^Unknown field: "):
        log.events(columns)


def test_aliases_on_an_empty_log_name_the_canonical_columns(empty_log: Path) -> None:
    with vantrel.open(empty_log) as log:
        table = log.to_arrow(["Process Name", " PID ", "time of day", "Details"])
    assert table.num_rows == 0
    assert table.column_names == ["event_index", "process_name", "pid", "time_of_day", "detail"]


# Python types of row values by schema type; texts (times included) are str in rows.
ROW_TYPES = {"int": int, "bool": bool, "frames": list, "detail": dict}
# Columns an event may have no value of (None in rows): the ends of a network event.
ENDPOINTS = {"local_address", "local_port", "remote_address", "remote_port"}


def test_the_schema_lists_the_columns_rows_carry(log_path: Path) -> None:
    schema = _pml_core.column_schema()
    core = _pml_core.VantrelCore(str(log_path))
    names = [c["name"] for c in schema]
    row = core.read_events_batch([0], names, 0)[0]
    assert list(row) == names
    for c in schema:
        value = row[c["name"]]
        if value is None:
            assert c["name"] in ENDPOINTS, c
        else:
            assert isinstance(value, ROW_TYPES.get(c["type"], str)), c
    for c in schema:
        for alias in c["aliases"]:
            assert list(core.read_events_batch([0], [alias.upper()], 0)[0])[-1] == c["name"]
    core.close()


def test_time_of_day_is_the_time_part_of_the_timestamp(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        for row in log.events(["timestamp", "time_of_day"], tz="+05:30"):
            assert row["time_of_day"] == row["timestamp"].split("T", 1)[1]


# --- one taxonomy ---------------------------------------------------------------------------


def test_logs_that_cannot_be_read_raise_log_error(tmp_path: Path) -> None:
    missing = tmp_path / "missing.pml"
    with pytest.raises(vantrel.LogError, match=f"^Cannot open file: {missing}: No such") as caught:
        vantrel.open(missing)
    assert isinstance(caught.value, RuntimeError)  # callers that caught RuntimeError still do
    junk = tmp_path / "junk.pml"
    junk.write_bytes(b"NOTPML" * 200)
    with pytest.raises(vantrel.LogError, match="signature missing"):
        vantrel.open(junk)


@pytest.mark.parametrize(
    ("where", "message"),
    [
        ("nosuch ~ x", r"^Unknown field: 'nosuch'$"),
        ("pid ~ 4", r"^'~' does not apply to pid, a number column: .* at column 5$"),
        (["pid", "regex", "4"], r"^Operator 'regex' not supported for 'pid'$"),
        ("path ~ '(unclosed'", r"^Invalid regular expression '\(unclosed' at offset 9"),
        ("stacktrace ~ x", r"^Field 'stacktrace' is not filterable$"),
        ("pid == ", r"^expected a value at column 8$"),
        ({"AND": [["pid", "==", 4]]}, r"^'AND' requires at least 2 children$"),
    ],
)
def test_bad_filters_raise_filter_error(log_path: Path, where: Any, message: str) -> None:
    with vantrel.open(log_path) as log, pytest.raises(vantrel.FilterError, match=message) as err:
        log.count(where)
    assert isinstance(err.value, ValueError)


# A rule whose matching takes long on every path: a scan that has to be stopped.
SLOW_RULE = ["path", "regex", r"(\w|\w){1,18}[#@]"]


@pytest.fixture(scope="module")
def slow_log(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("kinds") / "slow.pml"
    write_synthetic(path, 20_000, seed=3)
    return path


def cut_at_offsets(path: Path, tmp_path: Path) -> Path:
    data, layout = build_log(Log(processes=[Process(process_index=0)], events=[Event()] * 3))
    cut = tmp_path / "cut.pml"
    cut.write_bytes(data[: layout.offsets_array_offset + 1])
    return cut


def unreadable_second_event(path: Path, tmp_path: Path) -> _pml_core.VantrelCore:
    data, layout = build_log(Log(processes=[Process(process_index=0)], events=[Event()] * 3))
    damaged = bytearray(data)
    set_offset_entry(damaged, layout, 1, 0xFFFF_FF00, 0)
    out = tmp_path / "damaged.pml"
    out.write_bytes(bytes(damaged))
    return _pml_core.VantrelCore(str(out))


def grown(path: Path, tmp_path: Path) -> _pml_core.VantrelCore:
    copy = tmp_path / "grown.pml"
    copy.write_bytes(path.read_bytes())
    core = _pml_core.VantrelCore(str(copy))
    with copy.open("ab") as f:
        f.write(bytes(10))
    return core


def cancelled() -> _pml_core.CancelToken:
    token = _pml_core.CancelToken()
    token.cancel()
    return token


def opened(path: Path) -> _pml_core.VantrelCore:
    return _pml_core.VantrelCore(str(path))


def written(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


# How to make the core fail in each way, given the slow log and a scratch directory: the call,
# the exception type Python sees, and the name of the kind it carries.
KIND_CASES: dict[str, tuple[Callable[[Path, Path], Any], type[BaseException], str]] = {
    "missing file": (lambda p, t: opened(t / "missing.pml"), RuntimeError, "CANNOT_OPEN"),
    "directory": (lambda p, t: opened(t), RuntimeError, "CANNOT_OPEN"),
    "empty file": (lambda p, t: opened(written(t / "e.pml", b"")), RuntimeError, "CANNOT_OPEN"),
    "no signature": (
        lambda p, t: opened(written(t / "j.pml", b"x" * 2000)),
        RuntimeError,
        "NOT_A_LOG",
    ),
    "cut capture": (lambda p, t: opened(cut_at_offsets(p, t)), RuntimeError, "DAMAGED"),
    "unknown field": (
        lambda p, t: opened(p).filter_indices(["nosuch", "==", 1], 0),
        ValueError,
        "BAD_FILTER",
    ),
    "tree shape": (
        lambda p, t: opened(p).filter_indices({"OR": [["pid", "==", 1]]}, 0),
        ValueError,
        "BAD_FILTER",
    ),
    "rule value": (
        lambda p, t: opened(p).filter_indices(["pid", "==", object()], 0),
        RuntimeError,
        "BAD_FILTER",
    ),
    "pattern": (
        lambda p, t: opened(p).filter_indices(["path", "regex", "("], 0),
        RuntimeError,
        "PATTERN",
    ),
    "unreadable event": (
        lambda p, t: unreadable_second_event(p, t).read_events_batch([0, 1, 2], ["tid"], 0),
        RuntimeError,
        "UNREADABLE_EVENT",
    ),
    "file changed": (
        lambda p, t: grown(p, t).read_events_batch([0], ["tid"], 0),
        _pml_core.FileChanged,
        "FILE_CHANGED",
    ),
    "cancelled": (
        lambda p, t: opened(p).filter_indices(SLOW_RULE, 0, cancel=cancelled()),
        _pml_core.Cancelled,
        "STOPPED",
    ),
    "time limit": (
        lambda p, t: opened(p).filter_indices(SLOW_RULE, 0, timeout=0.05),
        builtins.TimeoutError,
        "TIMED_OUT",
    ),
}
# The package's exception for each kind; LogError for the others.
PACKAGE_TYPES: dict[str, type[BaseException]] = {
    "BAD_FILTER": vantrel.FilterError,
    "PATTERN": vantrel.FilterError,
    "TIMED_OUT": vantrel.TimeoutError,
    "STOPPED": vantrel.Cancelled,
}


@pytest.mark.parametrize("case", list(KIND_CASES))
def test_every_failure_of_the_core_carries_its_kind(
    slow_log: Path, tmp_path: Path, case: str
) -> None:
    call, error_type, kind = KIND_CASES[case]
    with pytest.raises(error_type) as caught:
        call(slow_log, tmp_path)
    error = caught.value
    assert type(error) is error_type  # the types callers catch are unchanged
    assert error.kind is vantrel.ErrorKind[kind]  # type: ignore[attr-defined]
    if case == "unreadable event":
        assert str(error) == "event 1 has invalid offset"
        assert (error.event_index, error.offset) == (1, 0xFFFF_FF00)  # type: ignore[attr-defined]
    # The package chooses its own exception by the kind alone, keeping message and kind.
    mapped = vantrel.errors.package_error(error)
    assert type(mapped) is PACKAGE_TYPES.get(kind, vantrel.LogError)
    assert (str(mapped), mapped.kind) == (str(error), error.kind)  # type: ignore[attr-defined]


@pytest.mark.parametrize(
    ("args", "status", "output"),
    [
        (["count", "{log}", "-w", "path ~ '(x'"], 1, "Error: bad filter: Invalid regular expr"),
        (["count", "{log}", "-w", "pid == 4 )"], 1, "Error: bad filter: unexpected ')'"),
        (["events", "{log}", "-c", "nosuch"], 1, "Error: Unknown field: 'nosuch'"),
        (["info", "{missing}"], 1, "Error: Cannot open file: "),
        (["modules", "{log}", "9999999999"], 1, "Error: process_index 9999999999 not found"),
        (["count", "{log}", "--bogus"], 2, "Usage: "),
    ],
)
def test_the_command_line_prints_one_line(
    log_path: Path, tmp_path: Path, args: list[str], status: int, output: str
) -> None:
    filled = [a.format(log=log_path, missing=tmp_path / "missing.pml") for a in args]
    result = CliRunner().invoke(main, filled)
    assert result.exit_code == status
    assert result.output.startswith(output)
    if status == 1:
        assert result.output.count("\n") == 1


def test_file_names_that_are_not_utf8(log_path: Path, tmp_path: Path) -> None:
    # Linux file names are bytes; one that is not UTF-8 still opens, and a message names it
    # with the odd byte escaped.
    odd = Path(os.fsdecode(bytes(tmp_path) + b"/caf\xe9.pml"))
    odd.write_bytes(log_path.read_bytes())
    with vantrel.open(odd) as log:
        assert log.count() == 6
    missing = Path(os.fsdecode(bytes(tmp_path) + b"/gone\xff.pml"))
    with pytest.raises(vantrel.LogError) as caught:
        vantrel.open(missing)
    assert (
        str(caught.value)
        == f"Cannot open file: {tmp_path}/gone\\xFF.pml: No such file or directory"
    )


def test_demo_reports_a_full_disk_in_one_line() -> None:
    result = CliRunner().invoke(main, ["demo", "--path", "/dev/full", "--force", "--events", "10"])
    assert result.exit_code == 1
    assert result.output == "Error: cannot write /dev/full: No space left on device\n"
