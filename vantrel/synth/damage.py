"""Damaged variants of written logs, for tests that need bytes the writer does not produce."""

from __future__ import annotations

import struct

from vantrel.synth.writer import (
    HDR_HOSTS_PORTS_OFFSET,
    HDR_ICON_TABLE_OFFSET,
    HDR_PROCESS_TABLE_OFFSET,
    HDR_STRINGS_TABLE_OFFSET,
    OFFSET_ENTRY_SIZE,
    Layout,
    Log,
    Process,
)

# Header fields holding the offset of a table that lies after the event offsets array.
TABLE_OFFSET_FIELDS = (
    HDR_PROCESS_TABLE_OFFSET,
    HDR_STRINGS_TABLE_OFFSET,
    HDR_ICON_TABLE_OFFSET,
    HDR_HOSTS_PORTS_OFFSET,
)


def replace_region(data: bytes | bytearray, start: int, end: int, new: bytes) -> bytearray:
    """Bytes with [start, end) replaced by `new`; header table offsets at or after `end`
    move with the bytes that follow."""
    delta = len(new) - (end - start)
    out = bytearray(data[:start]) + new + bytearray(data[end:])
    for field in TABLE_OFFSET_FIELDS:
        (value,) = struct.unpack_from("<Q", out, field)
        if value >= end:
            struct.pack_into("<Q", out, field, value + delta)
    return out


def replace_strings_table(data: bytes | bytearray, layout: Layout, region: bytes) -> bytearray:
    return replace_region(data, layout.strings_table_offset, layout.icon_table_offset, region)


def replace_hosts_and_ports(data: bytes | bytearray, layout: Layout, region: bytes) -> bytearray:
    """Bytes with everything from the host-name table to the end of the file replaced."""
    return replace_region(data, layout.hosts_ports_offset, len(data), region)


def strings_region(count: int, offsets: list[int], payload: bytes = b"") -> bytes:
    """A raw strings table: count, the given offset slots, then `payload`."""
    return struct.pack(f"<I{len(offsets)}I", count, *offsets) + payload


def set_offset_entry(data: bytearray, layout: Layout, index: int, low: int, flag: int) -> None:
    """Overwrite entry `index` of the event offsets array with raw low bits and flag byte."""
    struct.pack_into(
        "<IB", data, layout.offsets_array_offset + OFFSET_ENTRY_SIZE * index, low, flag
    )


def minimal_log(**fields: object) -> Log:
    """A Log that opens: a process table holding only its count is refused, so one process
    (index 0) is added unless `processes` is given."""
    fields.setdefault("processes", [Process(process_index=0, process_name="proc0.exe")])
    return Log(**fields)  # type: ignore[arg-type]


def move_event_to_end(data: bytes | bytearray, layout: Layout, index: int) -> bytearray:
    """Bytes with a copy of event `index` appended at the end of the file and its offsets
    entry pointing at the copy, so that its detail ends exactly at the end of the file."""
    start = layout.event_offsets[index]
    following = layout.event_offsets[index + 1 :] + [layout.offsets_array_offset]
    out = bytearray(data) + bytes(data[start : following[0]])
    set_offset_entry(out, layout, index, len(data), 0)
    return out
