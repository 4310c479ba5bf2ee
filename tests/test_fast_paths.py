"""Shortcuts of the hot paths give exactly the answers of the plain way.

A plain substring rule on the path is answered on the stored bytes without converting them;
its answers must equal a search in the converted text. The "detail" column is built as Python
objects without a JSON round trip; its dicts must equal json.loads of the detail text.
"""

from __future__ import annotations

import json
import pickle
import random
import struct
import subprocess
import sys
from collections.abc import Callable, Iterator
from datetime import datetime
from pathlib import Path
from typing import Any

import _pml_core
import pytest
from shared import timestamp_text

from vantrel.synth import writer as w
from vantrel.synth.generator import write_synthetic

# Built by scripts/test.sh beside the installed extension; never installed itself.
_pml_testing = pytest.importorskip("_pml_testing", reason="built by scripts/test.sh")

OP_CREATE_FILE = 20
OP_DIRECTORY_CONTROL = 32
SUB_QUERY_DIRECTORY = 1
CLASS_PROCESS, CLASS_REGISTRY, CLASS_FILE_SYSTEM = 1, 2, 3
OP_LOAD_IMAGE = 5
OP_REG_OPEN_KEY = 0
REG_OPEN_KEY_SKIP = 6


def utf16_string(text: str, count: int | None = None) -> tuple[int, bytes]:
    raw = text.encode("utf-16-le", errors="surrogatepass")
    return (len(raw) // 2 if count is None else count), raw


def ascii_string(raw: bytes, count: int | None = None) -> tuple[int, bytes]:
    return 0x8000 | (len(raw) if count is None else count), raw


def stored_text(info: int, raw: bytes) -> bytes:
    """The UTF-8 bytes the reader shows for a stored string: UTF-16 ends at a zero unit,
    one-byte characters are Latin-1, trailing zero bytes are dropped, a string longer than its
    bytes is empty."""
    count = info & 0x7FFF
    size = count if info & 0x8000 else 2 * count
    if count == 0 or size > len(raw):
        return b""
    if info & 0x8000:
        return raw[:count].rstrip(b"\x00").decode("latin-1").encode("utf-8")
    units = raw[:size].decode("utf-16-le", errors="surrogatepass").split("\x00")[0]
    return units.encode("utf-8", errors="surrogatepass")


def fs_event(
    info: int, raw: bytes, p: int, trailing: bytes = b"", listing: bool = False
) -> w.Event:
    head = bytes((SUB_QUERY_DIRECTORY if listing else 0,)) + bytes(5 * p + 23)
    detail = head + struct.pack("<H2x", info) + raw + trailing
    op = OP_DIRECTORY_CONTROL if listing else OP_CREATE_FILE
    return w.Event(process_index=1, event_class=CLASS_FILE_SYSTEM, operation=op, detail=detail)


def registry_event(info: int, raw: bytes) -> w.Event:
    detail = struct.pack("<H", info) + bytes(REG_OPEN_KEY_SKIP) + raw
    return w.Event(
        process_index=1, event_class=CLASS_REGISTRY, operation=OP_REG_OPEN_KEY, detail=detail
    )


def process_event(info: int, raw: bytes, p: int) -> w.Event:
    detail = bytes(p + 4) + struct.pack("<H2x", info) + raw
    return w.Event(
        process_index=1, event_class=CLASS_PROCESS, operation=OP_LOAD_IMAGE, detail=detail
    )


# Stored path strings: non-ASCII text, surrogates (paired, lone, cut off), zero units inside,
# ASCII-flagged bytes with zeros and bytes above 0x7F, counts that overrun the bytes.
STRINGS = [
    utf16_string("C:\\Users\\Été\\Chrome\\chrome.exe"),
    utf16_string("C:\\日本\\CHROME"),
    utf16_string("\udc80chrome\ud800"),
    utf16_string("x\U0001f600chROme"),
    utf16_string("chr\x00ome"),
    utf16_string("C:\\chrome\x00\x00"),
    utf16_string("chrome", count=9),
    utf16_string("chrome", count=0),
    utf16_string("ab\u00e9c\u0130hrome"),
    ascii_string(b"C:\\CHROME\x00\x00"),
    ascii_string(b"ch\x00rome"),
    ascii_string(b"\xe9chrome\xff"),
    ascii_string(b"chrome", count=8),
    ascii_string(b"\x00\x00"),
]

# Directory listings: the directory, then the searched name after a backslash.
LISTINGS = [
    (utf16_string("C:\\chr"), utf16_string("ome")),
    (utf16_string("C:\\dir\\"), utf16_string("chrome*")),
    (utf16_string("C:\\x"), utf16_string("")),
    (utf16_string(""), utf16_string("chrome")),
    (utf16_string("C:\\ch\x00"), utf16_string("rome")),
    (utf16_string("C:\\y"), utf16_string("\x00rome")),
    (ascii_string(b"C:\\CH"), ascii_string(b"ROME\x00")),
    (utf16_string("C:\\z"), utf16_string("name", count=40)),
]

NEEDLES = ["chrome", "CHROME", "rome", ":", "h\x00r", "ch", "é", "\u0130", "x", "c:", "Me"]


def listing_text(directory: tuple[int, bytes], name: tuple[int, bytes]) -> bytes:
    path = stored_text(*directory)
    shown = stored_text(*name)
    if not path or not shown:
        return path
    return path + (b"" if path.endswith(b"\\") else b"\\") + shown


def path_log(p: int) -> tuple[list[w.Event], list[bytes]]:
    events, texts = [], []
    for info, raw in STRINGS:
        for event in (
            fs_event(info, raw, p),
            registry_event(info, raw),
            process_event(info, raw, p),
        ):
            events.append(event)
            texts.append(stored_text(info, raw))
    for directory, name in LISTINGS:
        info, raw = directory
        events.append(fs_event(info, raw, p, struct.pack("<H", name[0]) + name[1], listing=True))
        texts.append(listing_text(directory, name))
    return events, texts


@pytest.mark.parametrize("is_64bit", [True, False])
def test_path_substring_agrees_with_converted_text(tmp_path: Path, is_64bit: bool) -> None:
    events, texts = path_log(w.pvoid_size(is_64bit))
    path = tmp_path / "paths.pml"
    procs = [w.Process(process_index=1, pid=100, process_name="a.exe", is_64bit=is_64bit)]
    w.write_log(path, w.Log(is_64bit=is_64bit, processes=procs, events=events))
    core = _pml_core.VantrelCore(str(path))
    for needle in NEEDLES:
        folded = needle.encode("utf-8", errors="surrogatepass").lower()
        want = [i for i, text in enumerate(texts) if folded in text.lower()]
        assert core.filter_events(["path", "regex", needle], 0, 1) == want, needle
        # The same rule behind a header rule, and with a second path rule on the same event.
        tree = {"AND": [["event_class", "!=", "Network"], ["path", "regex", needle]]}
        assert core.filter_events(tree, 0, 1) == want, needle
        tree = {"OR": [["path", "regex", "^$"], ["path", "regex", needle]]}
        empty = [i for i, text in enumerate(texts) if not text]
        assert core.filter_events(tree, 0, 1) == sorted(set(want) | set(empty)), needle
    # Rows show the same texts (those that are valid UTF-8).
    readable = [i for i, text in enumerate(texts) if decodes(text)]
    for i, row in zip(readable, core.read_events_batch(readable, ["path"], 0), strict=True):
        assert row["path"].encode("utf-8", errors="surrogatepass") == texts[i]
    core.close()


def decodes(text: bytes) -> bool:
    try:
        text.decode("utf-8", errors="surrogatepass")
    except UnicodeDecodeError:
        return False
    return True


# --- detail dicts ---------------------------------------------------------------------------


def typed(value: object) -> object:
    """The value with the type of every member and the member order made visible:
    {"a": 1} and {"a": True} or {"a": 1.0} compare equal as dicts, not here."""
    if isinstance(value, dict):
        return [(key, type(v).__name__, v) for key, v in value.items()]
    return (type(value).__name__, value)


def loads_or_text(text: bytes) -> object:
    """The detail column as built from the text through json.loads."""
    shown = text.decode("utf-8", errors="surrogatepass")
    if not (shown.startswith("{") and shown.endswith("}")):
        return shown
    try:
        return json.loads(shown)
    except ValueError:
        return shown


def assert_details_agree(path: Path, core: _pml_core.VantrelCore, indices: list[int]) -> int:
    """Compares every detail dict with json.loads of its text; returns how many were checked."""
    texts = _pml_testing.detail_texts(str(path), indices, 0)
    rows = core.read_events_batch(indices, ["detail"], 0)
    for index, text, row in zip(indices, texts, rows, strict=True):
        assert typed(row["detail"]) == typed(loads_or_text(text)), (index, text)
    return len(texts)


@pytest.mark.parametrize("is_64bit", [True, False])
def test_detail_dicts_of_synthetic_logs_equal_json_loads(tmp_path: Path, is_64bit: bool) -> None:
    path = tmp_path / "synthetic.pml"
    write_synthetic(path, 20_000, seed=5, is_64bit=is_64bit)
    core = _pml_core.VantrelCore(str(path))
    assert assert_details_agree(path, core, list(range(core.event_count))) == 20_000
    core.close()


# Runs the detail tests with the log builder wrapped, and keeps every log they build.
RECORD_LOGS = """
import pickle, sys
import pytest
from vantrel.synth import writer
logs = []
build = writer.build_log
def recording(log):
    logs.append(log)
    return build(log)
writer.build_log = recording
pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[2:]])
with open(sys.argv[1], "wb") as out:
    pickle.dump(logs, out)
"""


def test_detail_dicts_of_detail_test_logs_equal_json_loads(tmp_path: Path) -> None:
    tests = Path(__file__).parent
    files = sorted(str(f) for f in tests.glob("test_detail_*.py"))
    assert files
    record = tmp_path / "logs.pickle"
    subprocess.run(
        [sys.executable, "-c", RECORD_LOGS, str(record), *files],
        cwd=tests.parent,
        check=True,
        capture_output=True,
    )
    checked = 0
    for k, log in enumerate(pickle.loads(record.read_bytes())):
        path = tmp_path / f"log{k}.pml"
        w.write_log(path, log)
        try:
            core = _pml_core.VantrelCore(str(path))
        except RuntimeError:
            continue  # a log the reader refuses
        for index in range(core.event_count):
            try:
                checked += assert_details_agree(path, core, [index])
            except (IndexError, RuntimeError):
                continue  # an event the reader cannot place
        core.close()
    assert checked > 200


# --- column texts written without printf ---------------------------------------------------


def test_timestamp_and_duration_texts_follow_arithmetic(tmp_path: Path) -> None:
    rng = random.Random(3)
    last_ft = w.filetime(datetime(9999, 12, 30))
    stamps = [w.FILETIME_UNIX_EPOCH + 1, w.filetime(datetime(2000, 2, 29, 23, 59, 59)), last_ft]
    stamps += [rng.randrange(w.FILETIME_UNIX_EPOCH + 1, last_ft) for _ in range(400)]
    durations = [0, 1, 9_999_999, 10_000_000, 10**15 - 1, 10**15, 2**53, 2**63, 2**64 - 1]
    durations += [rng.randrange(0, 10 ** rng.randrange(1, 20)) for _ in range(len(stamps) - 9)]
    events = [
        w.Event(process_index=1, timestamp=ft, duration=d)
        for ft, d in zip(stamps, durations, strict=True)
    ]
    path = tmp_path / "times.pml"
    w.write_log(path, w.Log(processes=[w.Process(process_index=1, pid=1)], events=events))
    core = _pml_core.VantrelCore(str(path))
    for tz in (0, -5 * 3600, 14 * 3600, -86399):
        rows = core.read_events_batch(list(range(len(events))), ["timestamp", "duration"], tz)
        for row, ft, d in zip(rows, stamps, durations, strict=True):
            assert row["timestamp"] == timestamp_text(ft, tz)
            assert row["duration"] == f"{d / 1e7:.7f}"
    core.close()


# --- header rules merged into word compares -------------------------------------------------


@pytest.fixture(scope="module")
def synthetic_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("synthetic") / "synthetic.pml"
    write_synthetic(path, 30_000, seed=21)
    return path


@pytest.fixture(scope="module")
def synthetic(synthetic_path: Path) -> Iterator[_pml_core.VantrelCore]:
    core = _pml_core.VantrelCore(str(synthetic_path))
    yield core
    core.close()


def header_cases(tid: int) -> list[tuple[Any, Callable[[dict[str, Any]], bool]]]:
    fs, reg = "File System", "Registry"
    return [
        (
            {
                "AND": [
                    ["event_class", "==", fs],
                    ["operation", "regex", "^ReadFile$"],
                    ["process_name", "regex", "^chrome\\.exe$"],
                ]
            },
            lambda r: r["operation"] == "ReadFile" and r["process_name"].lower() == "chrome.exe",
        ),
        (
            {"AND": [["operation", "regex", "^ReadFile$"], ["operation", "regex", "^ReadFile$"]]},
            lambda r: r["operation"] == "ReadFile",
        ),
        ({"AND": [["event_class", "==", fs], ["event_class", "==", reg]]}, lambda r: False),
        (
            {
                "AND": [
                    ["operation", "regex", "^CreateFile$"],
                    ["operation", "regex", "^RegOpenKey$"],
                ]
            },
            lambda r: False,
        ),
        ({"AND": [["tid", "==", tid], ["tid", "!=", tid]]}, lambda r: False),
        ({"AND": [["tid", "==", tid], ["tid", ">=", tid]]}, lambda r: r["tid"] == tid),
        (
            {
                "AND": [
                    ["event_class", "==", reg],
                    {"AND": [["result", "regex", "^SUCCESS$"], ["tid", "<=", tid]]},
                    ["pid", ">=", 0],
                ]
            },
            lambda r: r["event_class"] == reg and r["result"] == "SUCCESS" and r["tid"] <= tid,
        ),
        (
            {
                "AND": [
                    ["event_class", "==", fs],
                    {"OR": [["tid", "==", tid], ["result", "regex", "^NAME NOT FOUND$"]]},
                ]
            },
            lambda r: (
                r["event_class"] == fs and (r["tid"] == tid or r["result"] == "NAME NOT FOUND")
            ),
        ),
    ]


def test_merged_header_rules_agree_with_rows(synthetic: _pml_core.VantrelCore) -> None:
    columns = ["event_class", "operation", "process_name", "tid", "result"]
    rows = synthetic.read_events_batch(list(range(synthetic.event_count)), columns, 0)
    tid = sorted(r["tid"] for r in rows)[len(rows) // 2]
    for tree, pred in header_cases(tid):
        want = [r["event_index"] for r in rows if pred(r)]
        for threads in (1, 2):
            assert synthetic.filter_events(tree, 0, threads) == want, tree


@pytest.mark.parametrize(
    "needle", ["desired", "DESIRED ACCESS", "0x", ": 0", "é", "zzzz-none", "r", "Generic Read", '"']
)
def test_detail_substring_agrees_with_detail_texts(
    synthetic: _pml_core.VantrelCore, synthetic_path: Path, needle: str
) -> None:
    indices = list(range(synthetic.event_count))
    folded = needle.encode().lower()
    want = [
        i
        for i, t in zip(
            indices, _pml_testing.detail_texts(str(synthetic_path), indices, 0), strict=True
        )
        if folded in t.lower()
    ]
    assert synthetic.filter_events(["detail", "regex", needle], 0, 1) == want
