"""Hostile logs of a few kilobytes: opening them stays cheap, and open/close cycles do not leak.

Each crafted log repeats or overlaps table entries so that a reader which trusts counts and
offsets would allocate far more than the file holds. Costs are measured in a child interpreter:
the growth of its peak resident memory and the CPU time of one open.
"""

from __future__ import annotations

import json
import struct
from pathlib import Path

import _pml_core
import pytest
from shared import PEAK_MEMORY, run_child

from vantrel.synth import generator as synth
from vantrel.synth import writer as w

HEADER = w.HEADER_SIZE
# A long text whose UTF-8 form is half as large again as its UTF-16 bytes.
LONG_UNITS = 2000
LONG_TEXT = struct.pack("<I", 2 * LONG_UNITS) + "\u4e00".encode("utf-16-le") * LONG_UNITS


def crafted(process_region: bytes, strings_region: bytes, hosts_region: bytes = b"") -> bytes:
    """Header, process table, strings table, an empty icon table and the host/port tables."""
    process_at = HEADER
    strings_at = process_at + len(process_region)
    icon_at = strings_at + len(strings_region)
    hosts_at = icon_at + len(w.ICON_TABLE_BYTES)
    tables = w.TablesLayout(
        process_table_offset=process_at,
        strings_table_offset=strings_at,
        icon_table_offset=icon_at,
        hosts_ports_offset=hosts_at,
        ports_offset=hosts_at,
        process_record_offsets=[],
        string_offsets=[],
        string_index={},
    )
    header = w.build_header(
        w.Log(), event_count=0, events_offset=HEADER, offsets_array_offset=HEADER, tables=tables
    )
    hosts = hosts_region or struct.pack("<II", 0, 0)
    return header + process_region + strings_region + w.ICON_TABLE_BYTES + hosts


def shared_long_strings(count: int) -> bytes:
    """A strings table whose `count` slots all point at the same long text."""
    text_at = 4 + 4 * count
    return struct.pack(f"<I{count}I", count, *([text_at] * count)) + LONG_TEXT


NO_PROCESSES = struct.pack("<II", 0, 0)


def huge_process_count() -> bytes:
    process_region = struct.pack("<I", 1_000_000) + bytes(8)
    return crafted(process_region, shared_long_strings(1))


def overlapping_processes(n: int = 300) -> bytes:
    """`n` process records 4 bytes apart: record k reads its index from word k and its eight
    text indices from words k + 14 to k + 21, all of which name the shared long text."""
    words = list(range(n + 64))
    slots_at = 4 + 4 * n
    records_at = slots_at + 4 * n
    head = struct.pack(f"<I{n}I{n}I", n, *range(n), *(records_at + 4 * k for k in range(n)))
    return crafted(head + struct.pack(f"<{len(words)}I", *words), shared_long_strings(n + 64))


def many_modules() -> bytes:
    """One process claiming 100000 modules whose few records all name the long text."""
    p = 8
    record = bytearray(0x60 + p)
    struct.pack_into("<I", record, 0, 1)
    modules = struct.pack("<I", 100_000) + struct.pack("<16xQIIIII28x", 0, 0, 0, 0, 0, 0) * 8
    head = struct.pack("<III", 1, 1, 12)
    return crafted(head + bytes(record) + modules, shared_long_strings(1))


def huge_host_and_port_counts() -> bytes:
    hosts = (
        struct.pack("<I", 1_000_000) + bytes(16) + struct.pack("<I", 4) + "ab".encode("utf-16-le")
    )
    ports = struct.pack("<IHHI", 1_000_000, 443, 1, 2) + "x".encode("utf-16-le")
    return crafted(NO_PROCESSES, shared_long_strings(1), hosts + ports)


HOSTILE = {
    "process count of a million in a 12-byte table": huge_process_count,
    "a thousand string slots sharing one long text": lambda: crafted(
        NO_PROCESSES, shared_long_strings(1000)
    ),
    "overlapping process records naming the long text": overlapping_processes,
    "module count beyond its records": many_modules,
    "host and port counts beyond their tables": huge_host_and_port_counts,
}

MEASURE = (
    PEAK_MEMORY
    + r"""
import json, sys, time, _pml_core
_pml_core.VantrelCore(sys.argv[1]).close()  # warms up the allocator and the name tables
reset_peak()
before = peak_kib()
start = time.process_time()
core = _pml_core.VantrelCore(sys.argv[2])
cpu = time.process_time() - start
processes = len(core.processes(0))
print(json.dumps({"growth_kib": peak_kib() - before, "cpu": cpu, "processes": processes}))
"""
)


def plain_log(path: Path) -> Path:
    w.write_log(path, w.Log(processes=[w.Process(process_index=1, process_name="a.exe")]))
    return path


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_open_cost_is_bounded_by_file_size(tmp_path: Path, make) -> None:
    data = make()
    assert len(data) < 16 * 1024
    hostile = tmp_path / "hostile.pml"
    hostile.write_bytes(data)
    cost = json.loads(run_child(MEASURE, plain_log(tmp_path / "plain.pml"), hostile, timeout=120))
    # A small multiple of the file, plus room for allocator and page granularity.
    assert cost["growth_kib"] * 1024 <= 64 * len(data) + 1024 * 1024, cost
    assert cost["cpu"] < 1.0, cost


LEAK = r"""
import sys, _pml_core
COLUMNS = ["operation", "path", "detail", "process_name", "stacktrace"]
def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4
def cycle(n):
    for _ in range(n):
        core = _pml_core.VantrelCore(sys.argv[1])
        core.read_events_batch(list(range(core.event_count)), COLUMNS, 0)
        core.processes(0)
        core.close()
cycle(1000)
before = rss_kib()
cycle(10000)
print(rss_kib() - before)
"""


def test_open_close_cycles_keep_memory_flat(tmp_path: Path) -> None:
    log = w.Log(
        processes=[w.Process(process_index=1, process_name="a.exe", command_line="a -x")],
        events=[w.Event(process_index=1, operation=i % 40, detail=bytes(60)) for i in range(8)],
    )
    path = tmp_path / "cycle.pml"
    w.write_log(path, log)
    growth_kib = int(run_child(LEAK, path, timeout=600))
    # A leak of even 100 bytes per cycle would add about a megabyte.
    assert growth_kib < 1024, growth_kib


FILTER_COST = (
    PEAK_MEMORY
    + r"""
import json, resource, sys, _pml_core
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))  # a runaway allocation fails fast
core = _pml_core.VantrelCore(sys.argv[1])
reset_peak()
before = peak_kib()
hits = core.filter_events(["process_name", "regex", "a.exe"], 0, 2)
misses = core.filter_events(["pid", "==", 7], 0, 2)
print(json.dumps({"hits": hits, "misses": misses, "growth_kib": peak_kib() - before}))
"""
)


def test_process_rules_on_sparse_process_numbers(tmp_path: Path) -> None:
    """Process rules over a log whose process numbers are near 2**32 match by number without a
    table as large as the numbers."""
    top = 0xFFFF_FFFF
    log = w.Log(
        processes=[
            w.Process(process_index=top, pid=7, process_name="a.exe"),
            w.Process(process_index=3, pid=8, process_name="b.exe"),
        ],
        events=[w.Event(process_index=i) for i in (top, 3, top, 12)],
    )
    path = tmp_path / "sparse.pml"
    w.write_log(path, log)
    cost = json.loads(run_child(FILTER_COST, path))
    assert cost["hits"] == [0, 2]
    assert cost["misses"] == [0, 2]
    # A table indexed by process number would span 2**32 entries: 512 MiB even as a bit mask,
    # all of it touched when zeroed. The filters over this four-event log need well under a
    # megabyte; 32 MiB leaves room for the worker threads and the compiled pattern.
    assert cost["growth_kib"] < 32 * 1024, cost


def test_one_byte_strings_above_ascii_read_as_latin1(tmp_path: Path) -> None:
    """A path stored in the one-byte form may hold bytes above 0x7F; they read as Latin-1 instead
    of making the whole batch fail to decode."""
    path = "C:\\caf\xe9\\\xff.txt"
    events = [
        w.Event(
            process_index=1,
            event_class=3,
            operation=20,
            detail=synth.fs_detail(0, path, 8, ascii=True),
        )
    ]
    log_path = tmp_path / "latin1.pml"
    w.write_log(log_path, w.Log(processes=[w.Process(process_index=1)], events=events))
    core = _pml_core.VantrelCore(str(log_path))
    (row,) = core.read_events_batch([0], ["path", "detail"], 0)
    assert row["path"] == path
    assert core.filter_events(["path", "regex", "caf\xe9"], 0, 1) == [0]
