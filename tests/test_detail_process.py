"""Detail column of process events: creation, exit, threads, image loads, process start."""

from __future__ import annotations

from pathlib import Path

import pytest
from detail_event import assert_sane_truncation, read_detail, read_details

from vantrel.synth import writer as w
from vantrel.synth.detail import process as dp

PROCESS_DEFINED, PROCESS_CREATE, PROCESS_EXIT, THREAD_CREATE, THREAD_EXIT = 0, 1, 2, 3, 4
LOAD_IMAGE, THREAD_PROFILE, PROCESS_START, PROCESS_STATISTICS, SYSTEM_STATISTICS = 5, 6, 7, 8, 9

EXIT_STATS = dp.process_exit_detail(
    exit_status=3,
    kernel_time=12345678,
    user_time=10000000,
    working_set=4096,
    peak_working_set=8192,
    private_bytes=1000,
    peak_private_bytes=2000,
)
EXIT_STATS_DICT = {
    "Exit Status": 3,
    "User Time": "1.0000000 seconds",
    "Kernel Time": "1.2345678 seconds",
    "Private Bytes": "1000",
    "Peak Private Bytes": "2000",
    "Working Set": "4096",
    "Peak Working Set": "8192",
}

ENV = dp.environment_block(["A=1", "B=2"])

# (operation, detail bytes, tid of the event header, expected detail) — the same in 32-bit
# and 64-bit logs.
CASES = [
    pytest.param(
        PROCESS_CREATE,
        dp.process_create_detail(1234, "C:\\a.exe", 'a.exe "x y"', size_a=12, size_b=28),
        0,
        {"PID": 1234, "Command line": 'a.exe "x y"'},
        id="create-utf16",
    ),
    pytest.param(
        PROCESS_DEFINED,
        dp.process_create_detail(8, "C:\\b.exe", "b.exe -k\0\0", is_ascii=True),
        0,
        {"PID": 8, "Command line": "b.exe -k"},
        id="defined-ascii-trailing-nul",
    ),
    pytest.param(
        PROCESS_CREATE,
        dp.process_create_detail(1234, "C:\\a.exe", "é ü"),
        0,
        {"PID": 1234, "Command line": "é ü"},
        id="create-non-ascii",
    ),
    pytest.param(
        PROCESS_CREATE,
        dp.process_create_detail(55, "C:\\a.exe", ""),
        0,
        {"PID": 55},
        id="create-no-command-line",
    ),
    pytest.param(
        PROCESS_CREATE,
        dp.process_create_detail(55, "C:\\a.exe", "abc")[:49],
        0,
        {"PID": 55},
        id="create-shorter-than-50",
    ),
    pytest.param(
        PROCESS_CREATE,
        dp.process_create_detail(55, "C:\\a.exe", "abc")[:-1],
        0,
        {"PID": 55},
        id="create-command-line-cut",
    ),
    pytest.param(PROCESS_EXIT, EXIT_STATS, 0, EXIT_STATS_DICT, id="exit"),
    pytest.param(PROCESS_STATISTICS, EXIT_STATS, 0, EXIT_STATS_DICT, id="statistics"),
    pytest.param(
        PROCESS_EXIT,
        EXIT_STATS[:4],
        0,
        {
            "Exit Status": 3,
            "User Time": "0.0000000 seconds",
            "Kernel Time": "0.0000000 seconds",
            "Private Bytes": "0",
            "Peak Private Bytes": "0",
            "Working Set": "0",
            "Peak Working Set": "0",
        },
        id="exit-status-only",
    ),
    pytest.param(THREAD_CREATE, dp.thread_create_detail(4242), 0, {"Thread ID": 4242}, id="tc"),
    pytest.param(
        THREAD_EXIT,
        dp.thread_exit_detail(kernel_time=5, user_time=123456789),
        77,
        {"Thread ID": 77, "User Time": "12.3456789", "Kernel Time": "0.0000005"},
        id="thread-exit",
    ),
    pytest.param(
        THREAD_EXIT,
        b"\0\0\0\0",
        78,
        {"Thread ID": 78, "User Time": "0.0000000", "Kernel Time": "0.0000000"},
        id="thread-exit-no-times",
    ),
    pytest.param(
        PROCESS_START,
        dp.process_start_detail(4, 'a.exe "q"', "C:\\Work\\", ENV),
        0,
        {
            "Parent PID": 4,
            "Command line": 'a.exe "q"',
            "Current directory": "C:\\Work\\",
            "Environment": "\n\n\tA=1\n\n\tB=2",
        },
        id="start",
    ),
    pytest.param(
        PROCESS_START,
        dp.process_start_detail(4, "a.exe", "C:\\", ENV, is_ascii=True),
        0,
        {
            "Parent PID": 4,
            "Command line": "a.exe",
            "Current directory": "C:\\",
            "Environment": "\n\n\tA=1\n\n\tB=2",
        },
        id="start-ascii",
    ),
    pytest.param(
        PROCESS_START,
        dp.process_start_detail(4, "", "C:\\", b""),
        0,
        {"Parent PID": 4, "Current directory": "C:\\"},
        id="start-no-command-line-no-environment",
    ),
    pytest.param(
        PROCESS_START,
        dp.process_start_detail(4, "a", "", "A=1\0BC".encode("utf-16-le")),
        0,
        {"Parent PID": 4, "Command line": "a", "Environment": "\n\n\tA=1\n\n\tBC"},
        id="start-unterminated-environment-keeps-last-entry",
    ),
    pytest.param(
        PROCESS_START,
        dp.process_start_detail(4, "a", "", "\0A=1\0\0".encode("utf-16-le")),
        0,
        {"Parent PID": 4, "Command line": "a"},
        id="start-environment-empty-first-entry",
    ),
    pytest.param(
        PROCESS_START,
        dp.process_start_detail(4, "a", "", ENV)[:-1],
        0,
        {"Parent PID": 4, "Command line": "a"},
        id="start-environment-cut",
    ),
    pytest.param(THREAD_PROFILE, EXIT_STATS, 0, {}, id="thread-profile"),
    pytest.param(SYSTEM_STATISTICS, EXIT_STATS, 0, {}, id="system-statistics"),
    pytest.param(10, EXIT_STATS, 0, {}, id="unknown-operation"),
]


@pytest.mark.parametrize("is_64bit", [True, False], ids=["64bit", "32bit"])
@pytest.mark.parametrize(("operation", "detail", "tid", "expected"), CASES)
def test_process_detail(
    tmp_path: Path, is_64bit: bool, operation: int, detail: bytes, tid: int, expected: dict
) -> None:
    event = w.Event(process_index=1, event_class=1, operation=operation, tid=tid, detail=detail)
    got = read_detail(tmp_path, event, is_64bit)
    assert list(got.items()) == list(expected.items())


@pytest.mark.parametrize(
    ("is_64bit", "base"), [(True, 0x7FF612340000), (False, 0x76540000)], ids=["64bit", "32bit"]
)
def test_load_image_base_follows_pointer_width(tmp_path: Path, is_64bit: bool, base: int) -> None:
    detail = dp.load_image_detail(base, 0x1B000, 8 if is_64bit else 4, "C:\\x.dll")
    event = w.Event(process_index=1, event_class=1, operation=LOAD_IMAGE, detail=detail)
    got = read_detail(tmp_path, event, is_64bit)
    assert list(got.items()) == [("Image Base", hex(base)), ("Image Size", "0x1b000")]


def test_load_image_short_detail_does_not_take_size_from_base(tmp_path: Path) -> None:
    # Four bytes of a 64-bit base: neither the base nor the size is present.
    event = w.Event(
        process_index=1, event_class=1, operation=LOAD_IMAGE, detail=b"\x11\x22\x33\x44"
    )
    assert read_detail(tmp_path, event) == {"Image Base": "0x0", "Image Size": "0x0"}


TRUNCATION_SOURCES = [
    (PROCESS_CREATE, dp.process_create_detail(1234, "C:\\a.exe", "a.exe x", size_a=3, size_b=5)),
    (PROCESS_EXIT, EXIT_STATS),
    (THREAD_EXIT, dp.thread_exit_detail(7, 8)),
    (LOAD_IMAGE, dp.load_image_detail(0x7FF612340000, 0x1B000, 8, "C:\\x.dll")),
    (PROCESS_START, dp.process_start_detail(4, "a.exe x", "C:\\Work", ENV)),
]


@pytest.mark.parametrize(("operation", "detail"), TRUNCATION_SOURCES)
def test_truncated_process_detail_stops_cleanly(
    tmp_path: Path, operation: int, detail: bytes
) -> None:
    events = [
        w.Event(process_index=1, event_class=1, operation=operation, tid=9, detail=detail[:n])
        for n in range(1, len(detail) + 1)
    ]
    got = read_details(tmp_path, events)
    full = got[-1]
    for cut in got:
        assert_sane_truncation(full, cut)
