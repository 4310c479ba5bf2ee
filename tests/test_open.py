"""Opening a log: header and offsets checks, event count, closing."""

from __future__ import annotations

import os
import struct
from pathlib import Path

import _pml_core
import pytest

from vantrel.synth import writer as w


def small_log(n_events: int = 3) -> w.Log:
    procs = [w.Process(process_index=1, pid=100, process_name="a.exe")]
    events = [
        w.Event(process_index=1, timestamp=w.FILETIME_UNIX_EPOCH + i) for i in range(n_events)
    ]
    return w.Log(processes=procs, events=events)


def write_bytes(tmp_path: Path, data: bytes, name: str = "x.pml") -> Path:
    path = tmp_path / name
    path.write_bytes(data)
    return path


def patched(field_offset: int, fmt: str, value: int | bytes):
    def apply(data: bytearray, layout: w.Layout) -> bytearray:
        struct.pack_into(fmt, data, field_offset, value)
        return data

    return apply


def truncated(size: int):
    return lambda data, layout: data[:size]


HEADER_FAILURES = [
    (truncated(935), "File too small to contain a valid PML header."),
    (
        patched(w.HDR_SIGNATURE, "<4s", b"PMX_"),
        "Not a Process Monitor backing file (signature missing).",
    ),
    (patched(w.HDR_VERSION, "<I", 10), "PML version 10 is not supported (only v9)."),
    (
        patched(w.HDR_EVENTS_OFFSET, "<Q", 0),
        "PML was not closed cleanly during capture and is corrupt.",
    ),
    (
        patched(w.HDR_OFFSETS_ARRAY_OFFSET, "<Q", 0),
        "PML was not closed cleanly during capture and is corrupt.",
    ),
    (
        patched(w.HDR_PROCESS_TABLE_OFFSET, "<Q", 0),
        "PML was not closed cleanly during capture and is corrupt.",
    ),
    (
        patched(w.HDR_STRINGS_TABLE_OFFSET, "<Q", 0),
        "PML was not closed cleanly during capture and is corrupt.",
    ),
    (
        patched(w.HDR_ICON_TABLE_OFFSET, "<Q", 0),
        "PML was not closed cleanly during capture and is corrupt.",
    ),
    (patched(w.HDR_HOSTS_PORTS_OFFSET, "<Q", 0), "PML is corrupt and cannot be opened."),
    (patched(w.HDR_HEADER_SIZE, "<Q", 937), "PML is corrupt and cannot be opened."),
    (patched(w.HDR_EVENT_COUNT, "<I", 1_000_000), "Event offsets array extends beyond file."),
    (
        patched(w.HDR_OFFSETS_ARRAY_OFFSET, "<Q", 1 << 63),
        "Event offsets array extends beyond file.",
    ),
    (
        lambda d, lay: patched(w.HDR_ICON_TABLE_OFFSET, "<Q", lay.strings_table_offset + 4)(d, lay),
        "Invalid strings table region.",
    ),
    (
        lambda d, lay: patched(w.HDR_ICON_TABLE_OFFSET, "<Q", len(d) + 1)(d, lay),
        "Invalid strings table region.",
    ),
    (
        lambda d, lay: patched(w.HDR_STRINGS_TABLE_OFFSET, "<Q", lay.process_table_offset + 4)(
            d, lay
        ),
        "Invalid process table region.",
    ),
    (
        lambda d, lay: patched(lay.process_table_offset, "<I", 1_000_001)(d, lay),
        "Corrupt PML: process count too large",
    ),
]


@pytest.mark.parametrize(("damage", "message"), HEADER_FAILURES)
def test_open_failures_have_exact_messages(tmp_path: Path, damage, message: str) -> None:
    data, layout = w.build_log(small_log())
    path = write_bytes(tmp_path, bytes(damage(bytearray(data), layout)))
    with pytest.raises(RuntimeError) as info:
        _pml_core.VantrelCore(str(path))
    assert str(info.value) == message


def test_file_access_failures(tmp_path: Path) -> None:
    # Each message says why after the path.
    missing = tmp_path / "missing.pml"
    with pytest.raises(RuntimeError) as info:
        _pml_core.VantrelCore(str(missing))
    assert str(info.value) == f"Cannot open file: {missing}: No such file or directory"
    empty = write_bytes(tmp_path, b"", "empty.pml")
    with pytest.raises(RuntimeError) as info:
        _pml_core.VantrelCore(str(empty))
    assert str(info.value) == f"File is empty: {empty}"
    with pytest.raises(RuntimeError) as info:
        _pml_core.VantrelCore(str(tmp_path))
    assert str(info.value) == f"Cannot open file: {tmp_path}: Is a directory"
    if os.geteuid() != 0:  # root reads every file
        locked = write_bytes(tmp_path, b"x", "locked.pml")
        locked.chmod(0)
        with pytest.raises(RuntimeError) as info:
            _pml_core.VantrelCore(str(locked))
        assert str(info.value) == f"Cannot open file: {locked}: Permission denied"


def test_what_is_not_a_regular_file_is_refused_without_waiting(tmp_path: Path) -> None:
    fifo = tmp_path / "fifo.pml"
    os.mkfifo(fifo)  # opening it for reading would block until a writer came
    with pytest.raises(RuntimeError) as info:
        _pml_core.VantrelCore(str(fifo))
    assert str(info.value) == f"Cannot open file: {fifo}: Not a regular file"
    with pytest.raises(RuntimeError) as info:
        _pml_core.VantrelCore(str(tmp_path / "x.pml") + "\0junk")
    assert str(info.value).endswith(": the path holds a NUL byte")


def test_minimal_header_passes_header_checks_then_tables_fail(tmp_path: Path) -> None:
    # A bare 936-byte header whose offsets point past the end: the header is accepted and
    # the first table step reports its own error.
    data = bytearray(w.HEADER_SIZE)
    data[0:4] = b"PML_"
    for off, fmt, val in [
        (w.HDR_VERSION, "<I", 9),
        (w.HDR_EVENTS_OFFSET, "<Q", 5000),
        (w.HDR_OFFSETS_ARRAY_OFFSET, "<Q", 936),
        (w.HDR_PROCESS_TABLE_OFFSET, "<Q", 6000),
        (w.HDR_STRINGS_TABLE_OFFSET, "<Q", 7000),
        (w.HDR_ICON_TABLE_OFFSET, "<Q", 8000),
        (w.HDR_HEADER_SIZE, "<Q", 936),
        (w.HDR_HOSTS_PORTS_OFFSET, "<Q", 9000),
    ]:
        struct.pack_into(fmt, data, off, val)
    with pytest.raises(RuntimeError, match=r"^Invalid strings table region\.$"):
        _pml_core.VantrelCore(str(write_bytes(tmp_path, bytes(data))))


def test_event_count_close_and_closed_state(tmp_path: Path) -> None:
    path = tmp_path / "ok.pml"
    w.write_log(path, small_log(5))
    core = _pml_core.VantrelCore(str(path))
    assert core.event_count == 5
    with pytest.raises(AttributeError):
        core.event_count = 3  # type: ignore[misc]
    core.close()
    assert core.event_count == 0
    core.close()
    assert core.system_details() == {}
    assert core.processes(0) == []
    assert core.read_events_batch([0], ["pid"], 0) == []
    with pytest.raises(IndexError, match="^process_index 1 not found$"):
        core.process_modules(1)


def test_zero_events_with_offsets_array_at_end_of_file(tmp_path: Path) -> None:
    data, layout = w.build_log(small_log(0))
    data = bytearray(data)
    struct.pack_into("<Q", data, w.HDR_OFFSETS_ARRAY_OFFSET, len(data))
    core = _pml_core.VantrelCore(str(write_bytes(tmp_path, bytes(data))))
    assert core.event_count == 0


def test_module_docstring_has_two_lines() -> None:
    lines = _pml_core.__doc__.split("\n")
    assert len(lines) == 3 and lines[2] == ""
    assert "Vantrel" in lines[0] and "pybind11" in lines[0]
    assert lines[1] == "Provides PML file reading, filtering, and formatted event output."
