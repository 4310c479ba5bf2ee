"""Every relation of the filter text on a crafted log: the expected events come from what the
test wrote for each event (its process, path, operation, numbers), compared in plain Python."""

from __future__ import annotations

import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import _pml_core
import pytest

import vantrel
from vantrel.synth import writer as w
from vantrel.synth.detail import fs
from vantrel.synth.detail.process import thread_create_detail
from vantrel.synth.generator import network_detail, registry_detail

T0 = 133_500_000_000_000_000  # a FILETIME in 2024
SECOND = 10_000_000


@dataclass(frozen=True)
class Proc:
    index: int
    pid: int
    name: str
    user: str


SYSTEM = Proc(0, 4, "System", "NT AUTHORITY\\SYSTEM")
NOTEPAD = Proc(1, 1234, "Notepad.exe", "DESKTOP\\alice")
GREEK = Proc(2, 2000, "σίσυφος.exe", "DESKTOP\\Σίσυφος")
CMD = Proc(3, 5000, "cmd.exe", "DESKTOP\\bob")


@dataclass(frozen=True)
class Written:
    """One event as written: the texts and numbers rows show for it."""

    proc: Proc
    event_class: int
    operation: int
    operation_name: str
    path: str
    duration: int  # ticks
    transfer: int
    detail: bytes
    extra: bytes | None = None


def file_event(proc: Proc, op: int, name: str, path: str, duration: int = 0) -> Written:
    return Written(proc, 3, op, name, path, duration, 0, fs.fs_detail(0, path, b"", is_64bit=True))


def io_event(proc: Proc, op: int, name: str, path: str, length: int, moved: int | None) -> Written:
    detail = fs.read_write(path, 0, length, 0, 3, True)
    extra = None if moved is None else fs.transferred_length(moved)
    return Written(proc, 3, op, name, path, 0, length if moved is None else moved, detail, extra)


def registry_event(proc: Proc, op: int, name: str, path: str, duration: int = 0) -> Written:
    return Written(proc, 2, op, name, path, duration, 0, registry_detail(op, path))


EVENTS = [
    registry_event(SYSTEM, 0, "RegOpenKey", "HKLM\\Software\\Microsoft", 3),
    file_event(NOTEPAD, fs.OP_CREATE_FILE, "CreateFile", "C:\\Users\\alice\\notes.txt", SECOND),
    io_event(NOTEPAD, fs.OP_READ_FILE, "ReadFile", "C:\\Users\\alice\\notes.txt", 4096, 100),
    io_event(NOTEPAD, fs.OP_WRITE_FILE, "WriteFile", "C:\\Users\\alice\\Notes.TXT", 512, None),
    file_event(GREEK, fs.OP_CREATE_FILE, "CreateFile", "C:\\Windows\\System32\\kernel32.dll"),
    io_event(GREEK, fs.OP_READ_FILE, "ReadFile", "C:\\Users\\ÅSA\\straße.txt", 8192, 8192),
    registry_event(CMD, 5, "RegQueryValue", "HKCU\\Software\\Ünïcode\\Wert", 2 * SECOND),
    file_event(CMD, fs.OP_CREATE_FILE, "CreateFile", "C:\\Windows\\System32"),
    registry_event(SYSTEM, 2, "RegCloseKey", ""),
    Written(
        CMD,
        5,
        2,
        "TCP Send",
        "10.0.0.1:50000 -> 93.184.216.34:443",
        0,
        1500,
        network_detail(True, bytes([10, 0, 0, 1]), bytes([93, 184, 216, 34]), 50000, 443, 1500, []),
    ),
    Written(CMD, 1, 3, "Thread Create", "", 0, 0, thread_create_detail(77)),
]


def fold(text: str) -> str:
    """Simple uppercase, character by character (a character whose uppercase is longer, like
    ß, stays itself), as Windows compares names."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in text)


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    processes = [
        w.Process(process_index=p.index, pid=p.pid, process_name=p.name, user=p.user, session=1)
        for p in (SYSTEM, NOTEPAD, GREEK, CMD)
    ]
    events = [
        w.Event(
            process_index=e.proc.index,
            tid=100 + i,
            event_class=e.event_class,
            operation=e.operation,
            duration=e.duration,
            timestamp=T0 + i * SECOND,
            detail=e.detail,
            extra_detail=e.extra,
        )
        for i, e in enumerate(EVENTS)
    ]
    path = tmp_path_factory.mktemp("relations") / "relations.pml"
    w.write_log(path, w.Log(processes=processes, events=events))
    return path


def where(pred: Callable[[Written], bool]) -> list[int]:
    return [i for i, e in enumerate(EVENTS) if pred(e)]


def is_text(value: str) -> Callable[[str], bool]:
    return lambda text: fold(text) == fold(value)


# (filter text, which events pass, from the written values)
RELATIONS: list[tuple[str, Callable[[Written], bool]]] = [
    # Whole texts, any letter case and any script.
    ("process_name == notepad.exe", lambda e: is_text("notepad.exe")(e.proc.name)),
    ("process_name is 'ΣΊΣΥΦΟΣ.EXE'", lambda e: e.proc is GREEK),
    ("process_name != notepad.exe", lambda e: fold(e.proc.name) != "NOTEPAD.EXE"),
    ("process_name IS NOT System", lambda e: e.proc is not SYSTEM),
    ("user == 'desktop\\alice'", lambda e: fold(e.proc.user) == "DESKTOP\\ALICE"),
    (
        "path == 'c:\\users\\alice\\notes.txt'",
        lambda e: is_text("C:\\USERS\\ALICE\\NOTES.TXT")(e.path),
    ),
    ("path is ''", lambda e: e.path == ""),
    ("path != 'C:\\Windows\\System32'", lambda e: fold(e.path) != "C:\\WINDOWS\\SYSTEM32"),
    ("operation == readfile", lambda e: e.operation_name == "ReadFile"),
    ("operation is not ReadFile", lambda e: e.operation_name != "ReadFile"),
    ("operation == 'TCP Send'", lambda e: e.operation_name == "TCP Send"),
    # A whole text is the text rows show: '_' does not stand for a blank.
    ("operation == TCP_Send", lambda e: False),
    ("operation == Thread_Create", lambda e: False),
    ("operation != Thread_Create", lambda e: True),
    ("operation is 'thread create'", lambda e: e.operation_name == "Thread Create"),
    ("result == success", lambda e: True),
    # Parts of texts.
    ("process_name contains PAD", lambda e: "PAD" in fold(e.proc.name)),
    ("process_name excludes .EXE", lambda e: ".EXE" not in fold(e.proc.name)),
    ("path contains 'C:\\Users\\alice'", lambda e: "C:\\USERS\\ALICE" in fold(e.path)),
    ("path contains STRAßE", lambda e: "STRAßE" in fold(e.path)),
    ("path contains strasse", lambda e: "STRASSE" in fold(e.path)),
    ("path contains 'åsa\\'", lambda e: "ÅSA\\" in fold(e.path)),
    ("path excludes system32", lambda e: "SYSTEM32" not in fold(e.path)),
    ("path excludes ''", lambda e: False),
    (
        "path begins with 'C:\\Windows\\System32\\'",
        lambda e: fold(e.path).startswith("C:\\WINDOWS\\SYSTEM32\\"),
    ),
    ("path starts with hklm", lambda e: fold(e.path).startswith("HKLM")),
    ("path Begins With 'c:\\users\\åsa'", lambda e: fold(e.path).startswith("C:\\USERS\\ÅSA")),
    ("path ends with .TXT", lambda e: fold(e.path).endswith(".TXT")),
    ("path ends with 'ÜNÏCODE\\wert'", lambda e: fold(e.path).endswith("ÜNÏCODE\\WERT")),
    ("path ends with 'Straße.txt'", lambda e: fold(e.path).endswith("STRAßE.TXT")),
    ("path ends with ':443'", lambda e: e.path.endswith(":443")),
    ("process_name begins with σΊσ", lambda e: e.proc is GREEK),
    ("process_name ends with Σ.EXE", lambda e: e.proc is GREEK),
    ("operation begins with Reg", lambda e: e.operation_name.startswith("Reg")),
    ("user ends with '\\bob'", lambda e: e.proc is CMD),
    # Lists of texts.
    ("process_name in (cmd.exe, 'NOTEPAD.EXE')", lambda e: e.proc in (CMD, NOTEPAD)),
    ("process_name not in (cmd.exe, System)", lambda e: e.proc in (NOTEPAD, GREEK)),
    (
        "path in ('hklm\\software\\microsoft', 'C:\\WINDOWS\\SYSTEM32',"
        " 'c:\\users\\åsa\\STRAßE.TXT')",
        lambda e: (
            fold(e.path)
            in {"HKLM\\SOFTWARE\\MICROSOFT", "C:\\WINDOWS\\SYSTEM32", "C:\\USERS\\ÅSA\\STRAßE.TXT"}
        ),
    ),
    (
        "path not in ('', 'C:\\Users\\alice\\notes.txt')",
        lambda e: fold(e.path) not in {"", "C:\\USERS\\ALICE\\NOTES.TXT"},
    ),
    (
        "operation in (ReadFile, writefile, 'TCP Send')",
        lambda e: e.operation_name in {"ReadFile", "WriteFile", "TCP Send"},
    ),
    ("operation not in (CreateFile)", lambda e: e.operation_name != "CreateFile"),
    # Regular expressions, as before.
    ("path ~ 'notes\\.txt$'", lambda e: fold(e.path).endswith("NOTES.TXT")),
    ("path !~ '^C:'", lambda e: not e.path.startswith("C:")),
    # Numbers.
    ("pid == 1234", lambda e: e.proc.pid == 1234),
    ("pid != 1234", lambda e: e.proc.pid != 1234),
    ("pid < 2000", lambda e: e.proc.pid < 2000),
    ("pid <= 2000", lambda e: e.proc.pid <= 2000),
    ("pid > 2000", lambda e: e.proc.pid > 2000),
    ("pid >= 2000", lambda e: e.proc.pid >= 2000),
    ("pid in (4, 5000, 77)", lambda e: e.proc.pid in (4, 5000)),
    ("pid not in (4, 5000)", lambda e: e.proc.pid not in (4, 5000)),
    ("tid in (101, 0x67)", lambda e: EVENTS.index(e) in (1, 3)),
    ("tid > 107", lambda e: EVENTS.index(e) > 7),
    ("event_index < 2", lambda e: EVENTS.index(e) < 2),
    ("event_index > 7", lambda e: EVENTS.index(e) > 7),
    ("event_index not in (0, 9)", lambda e: EVENTS.index(e) not in (0, 9)),
    ("duration > 1", lambda e: e.duration > SECOND),
    ("duration < 0.0000005", lambda e: e.duration < 5),
    ("duration in (1, 0.0000003)", lambda e: e.duration in (SECOND, 3)),
    ("transfer_length == 100", lambda e: e.transfer == 100),
    ("transfer_length > 1000", lambda e: e.transfer > 1000),
    ("transfer_length in (512, 1500)", lambda e: e.transfer in (512, 1500)),
    ("transfer_length not in (0)", lambda e: e.transfer != 0),
    ("event_class in (Registry, Network)", lambda e: e.event_class in (2, 5)),
    ("event_class not in ('File System')", lambda e: e.event_class != 3),
    ("session in (1)", lambda e: True),
    # Combined.
    (
        "not (process_name in (System, cmd.exe) or path ends with .dll) and transfer_length < 5000",
        lambda e: e.proc in (NOTEPAD, GREEK) and not e.path.endswith(".dll") and e.transfer < 5000,
    ),
]


@pytest.mark.parametrize(("text", "pred"), RELATIONS, ids=[t for t, _ in RELATIONS])
def test_relations_pick_the_written_events(
    log_path: Path, text: str, pred: Callable[[Written], bool]
) -> None:
    with vantrel.open(log_path) as log:
        assert list(log.matching(text)) == where(pred)


def test_the_log_shows_what_was_written(log_path: Path) -> None:
    """The table's expectations rest on these shown values."""
    with vantrel.open(log_path) as log:
        rows = list(log.events(["process_name", "pid", "operation", "path", "transfer_length"]))
    shown = [
        (r["process_name"], r["pid"], r["operation"], r["path"], r["transfer_length"]) for r in rows
    ]
    assert shown == [
        (e.proc.name, e.proc.pid, e.operation_name, e.path, e.transfer) for e in EVENTS
    ]


def test_timestamps_compare_strictly(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        third = log.event_time(3)
        assert third is not None
        shown = next(log.events(["timestamp"], where="event_index == 3", tz="UTC"))["timestamp"]
        assert list(log.matching(f"timestamp > '{shown}'", tz="UTC")) == list(range(4, len(EVENTS)))
        assert list(log.matching(f"timestamp < '{shown}'", tz="UTC")) == [0, 1, 2]
        assert list(log.matching(f"timestamp in ('{shown}')", tz="UTC")) == [3]


BAD = [
    ("pid contains 4", "'contains' does not apply to pid, a number column"),
    ("path > 4", "'>' does not apply to path, a text column"),
    ("pid in (4, four)", "Invalid integer for 'pid': 'four'"),
    ("duration in (1, soon)", "Invalid duration: 'soon'"),
    ("event_class in (Registry, Kernel)", "Unknown event_class: 'Kernel'"),
    ("stacktrace contains x", "Field 'stacktrace' is not filterable"),
    ("nosuch == x", "Unknown field: 'nosuch'"),
]


@pytest.mark.parametrize(("text", "message"), BAD)
def test_bad_relations_are_filter_errors(log_path: Path, text: str, message: str) -> None:
    with vantrel.open(log_path) as log, pytest.raises(vantrel.FilterError, match=message):
        log.count(text)


def test_the_core_tree_takes_lists_and_strict_comparisons(log_path: Path) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    assert core.filter_events(["pid", "in", (4, "5000")], 0) == where(
        lambda e: e.proc in (SYSTEM, CMD)
    )
    assert core.filter_events(["pid", "more_than", 1234], 0) == where(lambda e: e.proc.pid > 1234)
    with pytest.raises(ValueError, match="^Operator 'in' takes a list of values$"):
        core.filter_events(["pid", "in", 4], 0)
    with pytest.raises(ValueError, match="^Operator 'contains' not supported for 'pid'$"):
        core.filter_events(["pid", "contains", "4"], 0)
    # A list for a relation of one value is a value of no supported type, as before.
    with pytest.raises(RuntimeError):
        core.filter_events(["path", "equals_text", ["x"]], 0)
    with pytest.raises(ValueError, match="^Text for 'path' is not valid UTF-8$"):
        core.filter_events(["path", "contains", b"C:\\\xff"], 0)


def test_nesting_up_to_the_limit_reaches_the_core(log_path: Path) -> None:
    pid4 = vantrel.compile_filter("pid == 4")
    # Parentheses alone add no level (400 of them crashed the parser once).
    assert vantrel.compile_filter("(" * 400 + "pid == 4" + ")" * 400) == pid4
    with vantrel.open(log_path) as log:
        assert list(log.matching("not " * _pml_core.MAX_FILTER_DEPTH + "pid == 4")) == where(
            lambda e: e.proc is SYSTEM
        )
        with pytest.raises(vantrel.FilterError, match="nested too deeply"):
            log.count("not " * (_pml_core.MAX_FILTER_DEPTH + 1) + "pid == 4")


@pytest.mark.parametrize(
    ("where_text", "pred"),
    [
        ("process_name == notepad.exe", lambda e: e.proc is NOTEPAD),
        ("path contains 'C:\\Users\\alice'", lambda e: "C:\\USERS\\ALICE" in fold(e.path)),
    ],
)
def test_the_command_line_takes_the_relations(
    log_path: Path, where_text: str, pred: Callable[[Written], bool]
) -> None:
    out = subprocess.run(
        [sys.executable, "-m", "vantrel", "count", str(log_path), "--where", where_text],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout.strip() == str(len(where(pred)))
