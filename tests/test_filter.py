"""Filtering: tree shape, rule vocabulary, conversions, narrowing, threads and races."""

from __future__ import annotations

import re
import struct
import threading
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import _pml_core
import pytest

from vantrel.synth import writer as w
from vantrel.synth.generator import fs_detail, network_detail, registry_detail, write_synthetic

T0 = datetime(2024, 3, 1, 10, 0, 0, tzinfo=timezone.utc)

# File-system operations and results used by the crafted log.
OP_CREATE_FILE = 20
OP_READ_FILE = 23
OP_QUERY_INFORMATION_FILE = 25
NAME_NOT_FOUND = 0xC0000034
BAD_NETWORK_NAME = (0xC00000CC, 0xC00000D4)  # two codes share this name


def ft(seconds: float) -> int:
    return w.filetime(T0 + timedelta(seconds=seconds))


def create_detail(path: str, disposition: int) -> bytes:
    io = bytearray(5 * 8 + 20)
    struct.pack_into("<I", io, 20, disposition << 24)
    return fs_detail(0, path, 8, io=bytes(io))


PROCESSES = [
    w.Process(
        process_index=0,
        pid=4,
        parent_pid=0,
        process_name="System",
        authentication_id=0x3E7,
        session=0,
        is_64bit=True,
        user="NT AUTHORITY\\SYSTEM",
    ),
    w.Process(
        process_index=1,
        pid=1234,
        parent_pid=4,
        process_name="Notepad.exe",
        image_path="C:\\Windows\\notepad.exe",
        command_line='"C:\\Windows\\notepad.exe" a.txt',
        authentication_id=(1 << 32) | 0x10,
        session=1,
        virtualized=1,
        is_64bit=False,
        company="Microsoft Corporation",
        integrity="Medium",
    ),
    w.Process(
        process_index=3,
        pid=5000,
        parent_pid=1234,
        process_name="cmd.exe",
        session=1,
        command_line="cmd \u2013Enc x",
    ),
]


def crafted_events() -> list[w.Event]:
    """Ten events, one per second from T0, with known headers and texts."""
    e = [
        # 0: registry RegOpenKey by System
        w.Event(0, 10, 2, 0, 100, ft(0), 0, detail=registry_detail(0, "HKLM\\Software\\A")),
        # 1: Process Defined (class 1, operation 0, like RegOpenKey's number)
        w.Event(0, 11, 1, 0, 0, ft(1), 0),
        # 2: CreateFile that creates a file: shown as "Write"
        w.Event(
            1, 20, 3, OP_CREATE_FILE, 5_000_000, ft(2), 0, detail=create_detail("C:\\a.txt", 2)
        ),
        # 3: CreateFile that opens: table category only
        w.Event(
            1,
            20,
            3,
            OP_CREATE_FILE,
            2_500_000,
            ft(3),
            NAME_NOT_FOUND,
            detail=create_detail("C:\\Windows\\b.dll", 1),
        ),
        # 4: ReadFile
        w.Event(1, 21, 3, OP_READ_FILE, 0, ft(4), 0, detail=fs_detail(0, "C:\\a.txt", 8)),
        # 5: QueryInformationFile with sub-operation 5 (shown as QueryStandardInformationFile)
        w.Event(
            3,
            30,
            3,
            OP_QUERY_INFORMATION_FILE,
            1,
            ft(5),
            BAD_NETWORK_NAME[0],
            detail=fs_detail(5, "C:\\x", 8),
        ),
        # 6: network Send, endpoint named through the hosts table
        w.Event(
            3,
            31,
            5,
            2,
            7,
            ft(6),
            BAD_NETWORK_NAME[1],
            detail=network_detail(
                True, bytes([10, 0, 0, 1]), bytes([93, 184, 216, 34]), 50000, 443, 0, []
            ),
        ),
        # 7: unknown process index
        w.Event(9, 40, 2, 5, 0, ft(7), 0, detail=registry_detail(5, "HKCU\\X")),
        # 8, 9: plain registry events
        w.Event(0, 0xFFFFFFFF, 2, 2, 0, ft(8), 0, detail=registry_detail(2, "HKLM\\Z")),
        w.Event(1, 50, 2, 3, 0, ft(9), 0, detail=registry_detail(3, "HKLM\\Software\\B")),
    ]
    return e


def crafted_log(**changes: Any) -> w.Log:
    log = w.Log(
        processes=PROCESSES,
        events=crafted_events(),
        hosts={bytes([93, 184, 216, 34]).ljust(16, b"\x00"): "example.com"},
        ports={(443, True): "https"},
    )
    for k, v in changes.items():
        setattr(log, k, v)
    return log


@pytest.fixture(scope="module")
def core(tmp_path_factory: pytest.TempPathFactory) -> _pml_core.VantrelCore:
    path = tmp_path_factory.mktemp("filter") / "crafted.pml"
    w.write_log(path, crafted_log())
    return _pml_core.VantrelCore(str(path))


@pytest.fixture(scope="module")
def big_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("big") / "big.pml"
    write_synthetic(path, 450_000, seed=7)
    return path


@pytest.fixture(scope="module")
def big(big_path: Path) -> _pml_core.VantrelCore:
    return _pml_core.VantrelCore(str(big_path))


def run(core: _pml_core.VantrelCore, tree: Any, tz: int = 0) -> list[int]:
    return core.filter_events(tree, tz)


# ---------------------------------------------------------------- tree shape


SHAPE_ERRORS = [
    (None, "Unexpected None in filter tree node", True),
    ({"AND": [["pid", "==", 4], None]}, "Unexpected None in filter tree node", False),
    (
        {"AND": [1], "OR": [2]},
        "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'",
        False,
    ),
    ({}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'", False),
    ({"and": (["pid", "==", 4], ["pid", "==", 5])}, "'AND' value must be a list", False),
    ({"Or": [["pid", "==", 4]]}, "'OR' requires at least 2 children", False),
    ({"xor": [1, 2]}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'", False),
    (["pid", "=="], "Leaf rule must be [field, op, value] (3 elements), got 2", False),
    ({"pid", "==", 4}, "Filter element must be a dict, list, or tuple", False),
    ("pid == 4", "Filter element must be a dict, list, or tuple", False),
]


@pytest.mark.parametrize(("tree", "message", "wrap"), SHAPE_ERRORS)
def test_shape_errors(core: _pml_core.VantrelCore, tree: Any, message: str, wrap: bool) -> None:
    # A bare None means "no filter", so None is checked inside a NOT.
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        core.filter_events({"NOT": tree} if wrap else tree, 0)


def test_shape_accepts_case_and_tuples(core: _pml_core.VantrelCore) -> None:
    assert run(core, {"not": ("pid", "==", 4)}) == run(core, {"NOT": ["pid", "==", 4]})
    assert run(core, {"and": [["tid", "==", 10], ("tid", "==", 10)]}) == [0]


def test_shape_checked_on_closed_reader(tmp_path: Path) -> None:
    path = tmp_path / "c.pml"
    w.write_log(path, crafted_log())
    c = _pml_core.VantrelCore(str(path))
    c.close()
    assert c.filter_events(None, 0) == []
    assert c.filter_events(["no such field", "==", 1], 0) == []  # words not checked
    with pytest.raises(ValueError, match="exactly one key"):
        c.filter_events({}, 0)


def test_none_and_empty_log(core: _pml_core.VantrelCore, tmp_path: Path) -> None:
    assert core.filter_events(None, 0) == list(range(10))
    path = tmp_path / "empty.pml"
    w.write_log(path, w.Log(processes=PROCESSES))
    assert _pml_core.VantrelCore(str(path)).filter_events(["bad", "==", 1], 0) == []


@pytest.mark.parametrize(
    ("value", "exc"),
    [(["x"], RuntimeError), (None, RuntimeError), (1 << 64, RuntimeError)],
)
def test_value_types_refused(core: _pml_core.VantrelCore, value: Any, exc: type) -> None:
    with pytest.raises(exc):
        core.filter_events(["pid", "==", value], 0)
    with pytest.raises(RuntimeError):
        core.filter_events([5, "==", 4], 0)


def test_deep_nesting_is_refused(core: _pml_core.VantrelCore) -> None:
    tree: Any = ["pid", "==", 4]
    for _ in range(1001):
        tree = {"NOT": tree}
    with pytest.raises(ValueError, match="nested too deeply"):
        core.filter_events(tree, 0)
    assert core.filter_events(tree["NOT"], 0) == core.filter_events(["pid", "==", 4], 0)


# ---------------------------------------------------------------- vocabulary


VOCABULARY_ERRORS = [
    (["Process-Name", "regex", "x"], "Unknown field: 'Process-Name'"),
    (["", "regex", "x"], "Unknown field: ''"),
    ([" Stack Trace ", "regex", "x"], "Field ' Stack Trace ' is not filterable"),
    (["process_index", "==", 1], "Field 'process_index' is not filterable"),
    (["pid", "<", 4], "Unknown operator: '<'"),
    (["operation", "==", "RegOpenKey"], "Operator '==' not supported for 'operation'"),
    (["PID", "regex", "4"], "Operator 'regex' not supported for 'PID'"),
    (["event class", "==", "Kernel"], "Unknown event_class: 'Kernel'"),
    (["event_class", "==", -1], "Unknown event_class: '-1'"),
    (["duration", ">=", "soon"], "Invalid duration: 'soon'"),
    (["duration", ">=", -0.5], "Invalid duration: '-0.500000'"),
    (["time", ">=", "2024-02-30"], "Invalid timestamp: '2024-02-30'"),
    (["timestamp", ">=", 1700000000], "Invalid timestamp: '1700000000'"),
    (["pid", "==", "abc"], "Invalid integer for 'pid': 'abc'"),
    (["Thread ID", "==", "x1"], "Invalid integer for 'tid': 'x1'"),
    (["pid", "==", float("nan")], "Invalid integer for 'pid': 'nan'"),
    (["session", "==", True], "Invalid integer for 'session': 'True'"),
    (["architecture", "==", "yes"], "Invalid bool for 'is_64_bit': 'yes'"),
    (["virtualized", "==", "2"], "Invalid bool for 'virtualized': '2'"),
]


@pytest.mark.parametrize(("rule", "message"), VOCABULARY_ERRORS)
def test_vocabulary_errors(core: _pml_core.VantrelCore, rule: list[Any], message: str) -> None:
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        core.filter_events(rule, 0)


def test_first_bad_leaf_in_tree_order_is_reported(core: _pml_core.VantrelCore) -> None:
    tree = {"OR": [["pid", "==", 4], {"NOT": ["bad1", "==", 1]}, ["bad2", "==", 1]]}
    with pytest.raises(ValueError, match="bad1"):
        core.filter_events(tree, 0)


def test_invalid_regex_is_runtime_error(core: _pml_core.VantrelCore) -> None:
    with pytest.raises(RuntimeError, match="(?i)missing"):
        core.filter_events(["path", "regex", "a(b"], 0)
    with pytest.raises(RuntimeError):
        core.filter_events(["process_name", "regex", "[z-a]"], 0)


# ---------------------------------------------------------------- operators and values


OPERATOR_CASES = [
    (["tid", "==", 20], [2, 3]),
    (["tid", " IS ", 20], [2, 3]),
    (["tid", "equals", 20.9], [2, 3]),
    (["tid", "!=", 20], [0, 1, 4, 5, 6, 7, 8, 9]),
    (["tid", "is_not", "0x14"], [0, 1, 4, 5, 6, 7, 8, 9]),
    (["tid", "not_equals", " 20 "], [0, 1, 4, 5, 6, 7, 8, 9]),
    (["tid", "<=", "21"], [0, 1, 2, 3, 4]),
    (["tid", "le", 21], [0, 1, 2, 3, 4]),
    (["tid", "less_equal", "\t21 "], [0, 1, 2, 3, 4]),
    (["tid", ">=", 40], [7, 8, 9]),
    (["thread_id", "ge", 40], [7, 8, 9]),
    (["tid", "more_equal", "0x28"], [7, 8, 9]),
    (["tid", "==", "0xFFFFFFFF"], [8]),
    (["event_class", "==", "Registry"], [0, 7, 8, 9]),
    (["EventClass", "==", "file_system"], [2, 3, 4, 5]),
    (["event_class", "==", 5], [6]),
    (["event_class", ">=", "4"], [6]),
    (["duration", ">=", 0.5], [2]),
    (["duration", ">=", "0.25"], [2, 3]),
    (["duration", "==", "0.0000007"], [6]),
    (["duration", "<=", 0], [1, 4, 7, 8, 9]),
    (["event_index", "==", 5], [5]),
    (["event_index", ">=", -1], list(range(10))),
    (["event_index", "<=", -1], []),
    (["event_index", "<=", "0x2"], [0, 1, 2]),
]


@pytest.mark.parametrize(("rule", "expected"), OPERATOR_CASES)
def test_header_rules(core: _pml_core.VantrelCore, rule: list[Any], expected: list[int]) -> None:
    assert run(core, rule) == expected


TIMESTAMP_CASES = [
    (["timestamp", ">=", "2024-03-01T10:00:07"], 0, [7, 8, 9]),
    (["timestamp", ">=", "2024-03-01 10:00:07"], 0, [7, 8, 9]),
    (["Date and Time", "<=", "2024-03-01T10:00:01.9999999"], 0, [0, 1]),
    (["timestamp", "==", "2024-03-01T10:00:03.0000000"], 0, [3]),
    (["timestamp", "!=", "2024-03-01T10:00:03"], 0, [0, 1, 2, 4, 5, 6, 7, 8, 9]),
    # Local time one hour ahead of UTC.
    (["timestamp", "==", "2024-03-01T11:00:04"], 3600, [4]),
    (["timestamp", "<=", "2024-03-01T09:00:00"], 0, []),
    (["timestamp", ">=", "2024-03-01T10:00:09.5"], 0, []),
]


@pytest.mark.parametrize(("rule", "tz", "expected"), TIMESTAMP_CASES)
def test_timestamp_rules(
    core: _pml_core.VantrelCore, rule: list[Any], tz: int, expected: list[int]
) -> None:
    assert run(core, rule, tz) == expected


PROCESS_CASES = [
    (["Process Name", "regex", "notepad"], [2, 3, 4, 9]),
    (["process_name", "regex", "^cmd\\.EXE$"], [5, 6]),
    (["pid", ">=", 4.9], [0, 1, 2, 3, 4, 5, 6, 8, 9]),
    (["pid", ">=", 5], [2, 3, 4, 5, 6, 9]),
    (["pid", "==", "-1"], []),
    (["parent_pid", "==", 4], [2, 3, 4, 9]),
    (["session", "<=", 0], [0, 1, 8]),
    (["authentication_id", "==", "0:3e7"], [0, 1, 8]),
    (["authentication_id", "==", "1:10"], [2, 3, 4, 9]),
    (["authentication_id", "==", 999], [0, 1, 8]),
    (["is_64_bit", "==", True], [0, 1, 5, 6, 8]),
    (["is_process_64bit", "==", 0], [2, 3, 4, 9]),
    (["architecture", "!=", " TRUE "], [2, 3, 4, 9]),
    (["virtualized", "==", "false"], [0, 1, 5, 6, 8]),
    (["virtualized", "!=", 0.0], [2, 3, 4, 9]),
    (["company", "regex", "micro"], [2, 3, 4, 9]),
    (["user", "regex", "AUTHORITY\\\\"], [0, 1, 8]),
    (["command_line", "regex", "a\\.txt$"], [2, 3, 4, 9]),
    (["integrity", "regex", ""], [0, 1, 2, 3, 4, 5, 6, 8, 9]),
    # An event whose process is unknown satisfies no process rule, not even a negation.
    (["pid", "!=", 4], [2, 3, 4, 5, 6, 9]),
    # Texts are searched once through the distinct texts of all processes: a find across two
    # of them ("System" "Notepad.exe" "cmd.exe") counts for none, a shared text for all its
    # processes (System's and cmd.exe's empty image path).
    (["process_name", "contains", "temnot"], []),
    (["process_name", "contains", "execmd"], []),
    (["process_name", "contains", "EXE"], [2, 3, 4, 5, 6, 9]),
    (["process_name", "excludes", "exe"], [0, 1, 8]),
    (["command_line", "contains", "A.TXT"], [2, 3, 4, 9]),
    (["image_path", "excludes", "notepad"], [0, 1, 5, 6, 8]),
    # A text beyond ASCII (an en dash) is looked for where its ASCII run stands.
    (["command_line", "contains", "\u2013enc"], [5, 6]),
    (["command_line", "contains", "\u2014enc"], []),
    (["command_line", "contains", "\u2013x"], []),
    (["command_line", "contains", ""], [0, 1, 2, 3, 4, 5, 6, 8, 9]),
    (["process_name", "equals_text", "CMD.EXE"], [5, 6]),
]


@pytest.mark.parametrize(("rule", "expected"), PROCESS_CASES)
def test_process_rules(core: _pml_core.VantrelCore, rule: list[Any], expected: list[int]) -> None:
    assert run(core, rule) == expected


def test_process_rule_without_process_table(tmp_path: Path) -> None:
    path = tmp_path / "noproc.pml"
    # The writer keeps one record, but the table says it holds none.
    w.write_log(path, crafted_log(processes=PROCESSES[:1], raw_process_count=0))
    c = _pml_core.VantrelCore(str(path))
    assert c.filter_events(["process_name", "regex", "x"], 0) == []
    assert c.filter_events({"NOT": ["pid", "==", 4]}, 0) == list(range(10))


TEXT_CASES = [
    # Exact names become header comparisons that include the event class.
    (["operation", "regex", "^RegOpenKey$"], [0]),
    (["operation", "regex", "^regopenkey$"], [0]),
    (["operation", "regex", "^Process Defined$"], [1]),
    (["operation", "regex", "^Process_Defined$"], [1]),
    (["operation", "regex", "^Reg Open Key$"], []),
    (["operation", "regex", "RegOpen"], [0]),
    (["operation", "regex", "^Reg(Open|Close)Key"], [0, 8]),
    # Shown names: sub-operation and protocol, not the bare table name.
    (["operation", "regex", "^QueryInformationFile$"], []),
    (["operation", "regex", "^QueryStandardInformationFile$"], [5]),
    (["operation", "regex", "^Send$"], []),
    (["operation", "regex", "^TCP Send$"], [6]),
    (["result", "regex", "^NAME NOT FOUND$"], [3]),
    (["result", "regex", "^success$"], [0, 1, 2, 4, 7, 8, 9]),
    (["result", "regex", "^BAD NETWORK NAME$"], [5, 6]),
    (["result", "regex", "NOT FOUND"], [3]),
    (["path", "regex", "c:\\\\windows"], [3]),
    (["path", "regex", "a.txt"], [2, 4]),
    (["path", "regex", "HKLM\\\\Software\\\\"], [0, 9]),
    # Rules test the path the row shows: host and port names where the log has them.
    (["path", "regex", "93\\.184\\.216\\.34:443"], []),
    (["path", "regex", "example.com:https"], [6]),
    (["category", "regex", "^Write$"], [2]),
    (["category", "regex", "read"], [0, 4, 5, 7, 9]),
    (["detail", "regex", "^\\{"], list(range(10))),
]


@pytest.mark.parametrize(("rule", "expected"), TEXT_CASES)
def test_text_rules(core: _pml_core.VantrelCore, rule: list[Any], expected: list[int]) -> None:
    assert run(core, rule) == expected


def test_text_rules_agree_with_rows(core: _pml_core.VantrelCore) -> None:
    rows = core.read_events_batch(list(range(10)), ["operation", "result", "path", "category"], 0)
    assert [r["category"] for r in rows].count("Write") == 1
    assert rows[6]["path"].startswith("10.0.0.1:50000 -> example.com:https")
    assert rows[5]["operation"] == "QueryStandardInformationFile"


# ---------------------------------------------------------------- narrowing


NARROWING_CASES = [
    ({"NOT": ["event_index", "==", 5]}, [0, 1, 2, 3, 4, 6, 7, 8, 9]),
    ({"AND": [["event_index", ">=", 10], ["event_index", "<=", 5]]}, []),
    ({"AND": [["event_index", ">=", 3], ["tid", "==", 20]]}, [3]),
    ({"OR": [["event_index", "==", 1], ["tid", "==", 20]]}, [1, 2, 3]),
    (
        {"AND": [["timestamp", ">=", "2024-03-01T10:00:05"], {"NOT": ["event_index", "==", 6]}]},
        [5, 7, 8, 9],
    ),
    ({"OR": [["timestamp", ">=", "2024-03-01T10:00:08"], ["tid", "==", 10]]}, [0, 8, 9]),
    ({"NOT": ["timestamp", "<=", "2024-03-01T10:00:07"]}, [8, 9]),
    ({"AND": [["event_index", "==", 99], ["pid", "==", 4]]}, []),
    ({"AND": [["timestamp", "<=", "2024-03-01T10:00:02"], ["event_index", ">=", 2]]}, [2]),
]


@pytest.mark.parametrize(("tree", "expected"), NARROWING_CASES)
def test_narrowing(core: _pml_core.VantrelCore, tree: Any, expected: list[int]) -> None:
    assert run(core, tree) == expected


def test_unordered_timestamps_are_not_narrowed(tmp_path: Path) -> None:
    events = crafted_events()
    events[1].timestamp, events[8].timestamp = events[8].timestamp, events[1].timestamp
    path = tmp_path / "unordered.pml"
    w.write_log(path, crafted_log(events=events))
    c = _pml_core.VantrelCore(str(path))
    assert c.filter_events(["timestamp", ">=", "2024-03-01T10:00:08"], 0) == [1, 9]
    assert c.filter_events(["timestamp", "<=", "2024-03-01T10:00:01"], 0) == [0, 8]


def test_invalid_event_offsets_never_match(tmp_path: Path) -> None:
    path = tmp_path / "bad.pml"
    layout = w.write_log(path, crafted_log())
    data = bytearray(path.read_bytes())
    # Entry 4 points past the end of the file; 5-byte entries, offset in the low 33 bits.
    entry = layout.offsets_array_offset + 5 * 4
    data[entry : entry + 5] = w.encode_offset_entry(len(data) - 10)
    path.write_bytes(bytes(data))
    c = _pml_core.VantrelCore(str(path))
    assert 4 not in c.filter_events({"NOT": ["tid", "==", 12345]}, 0)
    assert c.filter_events(["timestamp", ">=", "2024-03-01T10:00:03"], 0) == [3, 5, 6, 7, 8, 9]


# ---------------------------------------------------------------- regex engine limits


def long_path_log(length: int) -> w.Log:
    path = "C:\\" + "a" * length
    events = [
        w.Event(0, 1, 3, OP_READ_FILE, 0, ft(i), 0, detail=fs_detail(0, path, 8)) for i in range(3)
    ]
    return w.Log(processes=PROCESSES[:1], events=events)


def test_long_texts_and_runaway_patterns(tmp_path: Path) -> None:
    path = tmp_path / "long.pml"
    w.write_log(path, long_path_log(20000))
    c = _pml_core.VantrelCore(str(path))
    assert c.filter_events(["path", "regex", "^C:\\\\(a|b)*$"], 0) == [0, 1, 2]
    assert c.filter_events(["path", "regex", "(a|aa)*c$"], 0) == []
    with pytest.raises(RuntimeError, match="limit"):
        c.filter_events(["path", "regex", "^C:\\\\(a|aa)*(?=b)\\1?$|(a+)+b"], 0)


# ---------------------------------------------------------------- threads


def test_threads_give_identical_ascending_results(big: _pml_core.VantrelCore) -> None:
    trees = [
        ["operation", "regex", "^RegQueryValue$"],
        {"OR": [["category", "regex", "Write"], ["path", "regex", "\\.dll$"]]},
        {"AND": [["process_name", "regex", "explorer"], {"NOT": ["result", "regex", "SUCCESS"]}]},
    ]
    for tree in trees:
        one = big.filter_events(tree, 0, 1)
        assert one, tree
        assert all(a < b for a, b in zip(one, one[1:], strict=False))
        assert big.filter_events(tree, 0, 2) == one
        assert big.filter_events(tree, 0) == one
        assert big.filter_events(tree, 0, num_threads=1000) == one
    assert big.filter_events(None, 0, 2) == list(range(big.event_count))


def test_worker_failure_is_raised_on_caller(big: _pml_core.VantrelCore) -> None:
    # Every worker hits the limit; all are joined and one error comes back.
    with pytest.raises(RuntimeError, match="limit"):
        big.filter_events(["path", "regex", "(.|.)*(#|@)"], 0, 2)
    assert big.filter_events(["event_index", "==", 3], 0, 2) == [3]


def test_close_while_filtering(big_path: Path) -> None:
    c = _pml_core.VantrelCore(str(big_path))
    results: list[list[int]] = []
    errors: list[BaseException] = []
    tree = ["path", "regex", "system32"]

    def scan() -> None:
        try:
            results.append(c.filter_events(tree, 0, 2))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=scan) for _ in range(3)]
    for t in threads:
        t.start()
    c.close()
    for t in threads:
        t.join()
    assert not errors
    expected = _pml_core.VantrelCore(str(big_path)).filter_events(tree, 0)
    # Each scan saw the whole log (it held the mapping) or none of it (it started after close).
    assert len(results) == 3 and all(r in ([], expected) for r in results)
    assert c.filter_events(tree, 0) == []


def test_concurrent_first_filters(big_path: Path, big: _pml_core.VantrelCore) -> None:
    c = _pml_core.VantrelCore(str(big_path))
    tree = {
        "AND": [["operation", "regex", "^RegOpenKey$"], ["timestamp", ">=", "2024-03-05T09:30:00"]]
    }
    out: list[list[int]] = []
    threads = [
        threading.Thread(target=lambda: out.append(c.filter_events(tree, 0, 1))) for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Four threads racing on a fresh reader give what one thread gets from another reader.
    expected = big.filter_events(tree, 0, 1)
    assert expected
    assert out == [expected] * 4


# ---------------------------------------------------------------- differential check


Row = dict[str, Any]


def text_rule(column: str, pattern: str) -> Callable[[Row], bool]:
    rx = re.compile(pattern, re.IGNORECASE | re.ASCII)
    return lambda row: rx.search(str(row[column])) is not None


def py_predicate(tree: Any) -> Callable[[Row], bool]:
    """The same filter, computed from the columns that rows show."""
    if isinstance(tree, dict):
        ((key, value),) = tree.items()
        if key == "AND":
            parts = [py_predicate(t) for t in value]
            return lambda row: all(p(row) for p in parts)
        if key == "OR":
            parts = [py_predicate(t) for t in value]
            return lambda row: any(p(row) for p in parts)
        inner = py_predicate(value)
        return lambda row: not inner(row)
    field, op, value = tree
    if op == "regex":
        return text_rule(field, value)
    cmp: dict[str, Callable[[Any, Any], bool]] = {
        "==": lambda a, b: a == b,
        "!=": lambda a, b: a != b,
        "<=": lambda a, b: a <= b,
        ">=": lambda a, b: a >= b,
    }
    if field == "duration":
        return lambda row: cmp[op](round(float(row["duration"]) * 1e7), round(value * 1e7))
    return lambda row: cmp[op](row[field], value)


COLUMNS = ["operation", "result", "path", "category", "process_name", "pid", "tid", "timestamp"]


@pytest.fixture(scope="module")
def mixed(tmp_path_factory: pytest.TempPathFactory) -> tuple[_pml_core.VantrelCore, list[Row]]:
    path = tmp_path_factory.mktemp("mixed") / "mixed.pml"
    write_synthetic(path, 30_000, seed=11)
    c = _pml_core.VantrelCore(str(path))
    rows = c.read_events_batch(list(range(c.event_count)), COLUMNS + ["duration"], 3600)
    return c, rows


def differential_trees(rows: list[Row]) -> list[Any]:
    mid = rows[len(rows) // 2]["timestamp"]
    late = rows[3 * len(rows) // 4]["timestamp"]
    return [
        ["operation", "regex", "^RegOpenKey$"],
        ["operation", "regex", "^CreateFile$"],
        ["operation", "regex", "^ReadFile$"],
        ["operation", "regex", "^Load Image$"],
        ["operation", "regex", "Query"],
        ["operation", "regex", "^(TCP|UDP) "],
        ["result", "regex", "^NAME NOT FOUND$"],
        ["result", "regex", "^SUCCESS$"],
        ["result", "regex", "BUFFER|NO MORE"],
        ["path", "regex", "\\\\System32\\\\"],
        ["path", "regex", "Google\\\\Chrome"],
        ["path", "regex", "\\.(dll|exe)$"],
        ["category", "regex", "^Write$"],
        ["category", "regex", "Metadata"],
        ["process_name", "regex", "^explorer\\.exe$"],
        ["pid", "<=", 1000],
        ["duration", ">=", 0.0008],
        {"AND": [["timestamp", ">=", mid], ["category", "regex", "Read"]]},
        {"OR": [["timestamp", "<=", mid], ["operation", "regex", "Reg"]]},
        {"AND": [["timestamp", ">=", mid], ["timestamp", "<=", late]]},
        {"NOT": {"OR": [["path", "regex", "Windows"], ["result", "regex", "SUCCESS"]]}},
        {"AND": [{"NOT": ["process_name", "regex", "svchost"]}, ["path", "regex", "HK"]]},
    ]


def test_filter_agrees_with_rows(mixed: tuple[_pml_core.VantrelCore, list[Row]]) -> None:
    c, rows = mixed
    for tree in differential_trees(rows):
        pred = py_predicate(tree)
        expected = [r["event_index"] for r in rows if pred(r)]
        got = c.filter_events(tree, 3600)
        assert got == expected, tree
        assert 0 < len(got) < len(rows), tree
