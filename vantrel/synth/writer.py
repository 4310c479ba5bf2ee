"""Writer of Process Monitor logs (PML version 9), the source of every test log.

The writer lays a log out as: header (936 bytes), event records, event offsets
array, process table, strings table, icon table (only a terminator of the strings
region), host-name table and port table. `build_log` returns the bytes together
with a `Layout` saying where every part landed, so that tests can damage chosen
bytes on purpose; `patch` and the `raw_*` count overrides help with that.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from vantrel.times import FILETIME_UNIX_EPOCH, TICKS_PER_SECOND

PML_SIGNATURE = b"PML_"
PML_VERSION = 9
HEADER_SIZE = 936
EVENT_HEADER_SIZE = 52
OFFSET_ENTRY_SIZE = 5
ICON_TABLE_BYTES = b"\x00\x00\x00\x00"

_UNIX_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)

# Header field positions.
HDR_SIGNATURE = 0x000
HDR_VERSION = 0x004
HDR_BITNESS = 0x008
HDR_COMPUTER_NAME = 0x00C
HDR_SYSTEM_ROOT = 0x02C
HDR_EVENT_COUNT = 0x234
HDR_EVENTS_OFFSET = 0x240
HDR_OFFSETS_ARRAY_OFFSET = 0x248
HDR_PROCESS_TABLE_OFFSET = 0x250
HDR_STRINGS_TABLE_OFFSET = 0x258
HDR_ICON_TABLE_OFFSET = 0x260
HDR_WINDOWS_MAJOR = 0x274
HDR_WINDOWS_MINOR = 0x278
HDR_WINDOWS_BUILD = 0x27C
HDR_WINDOWS_BUILD_AFTER_DECIMAL = 0x280
HDR_SERVICE_PACK = 0x284
HDR_LOGICAL_PROCESSORS = 0x38C
HDR_RAM_BYTES = 0x390
HDR_HEADER_SIZE = 0x398
HDR_HOSTS_PORTS_OFFSET = 0x3A0

# Fixed-size text fields of the header: (offset, size in bytes).
COMPUTER_NAME_FIELD = (HDR_COMPUTER_NAME, 32)
SYSTEM_ROOT_FIELD = (HDR_SYSTEM_ROOT, 520)
SERVICE_PACK_FIELD = (HDR_SERVICE_PACK, 50)

# Event record header: process index, tid, class, operation, 6 reserved, duration,
# timestamp, result, stack depth, 2 reserved, details size, extra details offset.
EVENT_HEADER = struct.Struct("<IIIH6xQQIH2xII")
assert EVENT_HEADER.size == EVENT_HEADER_SIZE

# Event header field positions, for tests that damage single fields.
EVT_PROCESS_INDEX = 0
EVT_TID = 4
EVT_EVENT_CLASS = 8
EVT_OPERATION = 12
EVT_DURATION = 20
EVT_TIMESTAMP = 28
EVT_RESULT = 36
EVT_STACKTRACE_DEPTH = 40
EVT_DETAILS_SIZE = 44
EVT_EXTRA_DETAILS_OFFSET = 48

MAX_OFFSET = 1 << 33  # event offsets are stored as 33-bit values


@dataclass
class Module:
    base_address: int = 0
    size: int = 0
    path: str = ""
    version: str = ""
    company: str = ""
    description: str = ""
    timestamp: int = 0


@dataclass
class Process:
    process_index: int
    pid: int = 0
    parent_pid: int = 0
    parent_process_index: int = 0
    authentication_id: int = 0
    session: int = 0
    start_time: int = 0
    end_time: int = 0
    virtualized: int = 0
    is_64bit: bool = True
    integrity: str = ""
    user: str = ""
    process_name: str = ""
    image_path: str = ""
    command_line: str = ""
    company: str = ""
    version: str = ""
    description: str = ""
    modules: list[Module] = field(default_factory=list)
    raw_module_count: int | None = None  # written instead of len(modules)


@dataclass
class Event:
    process_index: int = 0
    tid: int = 0
    event_class: int = 3
    operation: int = 0
    duration: int = 0
    timestamp: int = 0
    result: int = 0
    stack: list[int] = field(default_factory=list)
    detail: bytes = b""
    # Written after the detail as a 16-bit size and the bytes; header field 48
    # points at the size word.
    extra_detail: bytes | None = None
    details_size: int | None = None  # header field 44, default len(detail)
    stacktrace_depth: int | None = None  # header field 40, default len(stack)
    extra_details_offset: int | None = None  # header field 48


@dataclass
class Log:
    computer_name: str = "WORKSTATION"
    system_root: str = "C:\\Windows"
    is_64bit: bool = True
    windows_major: int = 10
    windows_minor: int = 0
    windows_build: int = 19045
    windows_build_after_decimal: int = 2965
    service_pack: str = ""
    logical_processors: int = 8
    ram_bytes: int = 17094000000
    processes: list[Process] = field(default_factory=list)
    events: list[Event] = field(default_factory=list)
    hosts: dict[bytes, str] = field(default_factory=dict)  # 16 raw address bytes -> name
    ports: dict[tuple[int, bool], str] = field(default_factory=dict)  # (port, is_tcp) -> name
    extra_strings: list[str] = field(default_factory=list)  # interned beyond those used
    # Texts of the strings, host and port tables end with a NUL counted in their length.
    zero_terminate_strings: bool = True
    # Counts written instead of the true ones, for damaged logs.
    raw_event_count: int | None = None
    raw_process_count: int | None = None
    raw_string_count: int | None = None
    raw_host_count: int | None = None
    raw_port_count: int | None = None


@dataclass
class Layout:
    """Absolute file offsets of every part of a written log."""

    header_offset: int = 0
    events_offset: int = 0
    event_offsets: list[int] = field(default_factory=list)
    offsets_array_offset: int = 0
    process_table_offset: int = 0
    strings_table_offset: int = 0
    icon_table_offset: int = 0
    hosts_ports_offset: int = 0
    ports_offset: int = 0
    file_size: int = 0
    detail_offsets: list[int] = field(default_factory=list)
    extra_offsets: list[int | None] = field(default_factory=list)
    process_record_offsets: list[int] = field(default_factory=list)
    string_offsets: list[int] = field(default_factory=list)
    string_index: dict[str, int] = field(default_factory=dict)


@dataclass
class TablesLayout:
    """Where the tables after the offsets array landed (absolute offsets)."""

    process_table_offset: int
    strings_table_offset: int
    icon_table_offset: int
    hosts_ports_offset: int
    ports_offset: int
    process_record_offsets: list[int]
    string_offsets: list[int]
    string_index: dict[str, int]


def filetime(dt: datetime) -> int:
    """FILETIME ticks of `dt`; a naive datetime is taken as UTC."""
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=timezone.utc)
    delta = dt - _UNIX_EPOCH
    seconds = delta.days * 86400 + delta.seconds
    return FILETIME_UNIX_EPOCH + seconds * TICKS_PER_SECOND + delta.microseconds * 10


def patch(data: bytearray, offset: int, fmt: str, value: object) -> None:
    """Overwrite bytes at `offset` with struct format `fmt` (little-endian unless given)."""
    if fmt[:1] not in ("<", ">", "=", "!", "@"):
        fmt = "<" + fmt
    values = value if isinstance(value, tuple) else (value,)
    struct.pack_into(fmt, data, offset, *values)


def utf16(text: str) -> bytes:
    """UTF-16LE bytes of `text`; lone surrogates are kept as they are."""
    return text.encode("utf-16-le", errors="surrogatepass")


def pvoid_size(is_64bit: bool) -> int:
    return 8 if is_64bit else 4


def encode_offset_entry(offset: int) -> bytes:
    """5-byte offsets array entry: low 32 bits, then bit 32 in bit 0 of the flag byte."""
    if not 0 <= offset < MAX_OFFSET:
        raise ValueError(f"event offset {offset} does not fit in 33 bits")
    return struct.pack("<IB", offset & 0xFFFFFFFF, offset >> 32)


def encode_offsets_array(offsets: list[int]) -> bytes:
    return b"".join(encode_offset_entry(off) for off in offsets)


def _fixed_text(text: str, size: int, what: str) -> bytes:
    raw = utf16(text)
    if len(raw) > size:
        raise ValueError(f"{what} is longer than {size // 2} code units")
    return raw.ljust(size, b"\x00")


def _sized_text(text: str, zero_terminate: bool) -> bytes:
    """Length word and UTF-16LE text, as stored in the strings, host and port tables."""
    raw = utf16(text) + (b"\x00\x00" if zero_terminate else b"")
    return struct.pack("<I", len(raw)) + raw


def build_header(
    log: Log,
    *,
    event_count: int,
    events_offset: int,
    offsets_array_offset: int,
    tables: TablesLayout,
) -> bytes:
    """The 936-byte file header."""
    hdr = bytearray(HEADER_SIZE)
    hdr[0:4] = PML_SIGNATURE
    struct.pack_into("<II", hdr, HDR_VERSION, PML_VERSION, 1 if log.is_64bit else 0)
    for (offset, size), text, what in (
        (COMPUTER_NAME_FIELD, log.computer_name, "computer name"),
        (SYSTEM_ROOT_FIELD, log.system_root, "system root"),
        (SERVICE_PACK_FIELD, log.service_pack, "service pack"),
    ):
        hdr[offset : offset + size] = _fixed_text(text, size, what)
    struct.pack_into("<I", hdr, HDR_EVENT_COUNT, event_count)
    struct.pack_into(
        "<QQQQQ",
        hdr,
        HDR_EVENTS_OFFSET,
        events_offset,
        offsets_array_offset,
        tables.process_table_offset,
        tables.strings_table_offset,
        tables.icon_table_offset,
    )
    struct.pack_into(
        "<IIII",
        hdr,
        HDR_WINDOWS_MAJOR,
        log.windows_major,
        log.windows_minor,
        log.windows_build,
        log.windows_build_after_decimal,
    )
    struct.pack_into(
        "<IQQQ",
        hdr,
        HDR_LOGICAL_PROCESSORS,
        log.logical_processors,
        log.ram_bytes,
        HEADER_SIZE,
        tables.hosts_ports_offset,
    )
    return bytes(hdr)


def intern_strings(log: Log) -> list[str]:
    """Distinct texts of the strings table in index order; index 0 is the empty text."""
    texts: dict[str, None] = {"": None}
    for proc in log.processes:
        for text in (
            proc.integrity,
            proc.user,
            proc.process_name,
            proc.image_path,
            proc.command_line,
            proc.company,
            proc.version,
            proc.description,
        ):
            texts.setdefault(text)
        for mod in proc.modules:
            for text in (mod.path, mod.version, mod.company, mod.description):
                texts.setdefault(text)
    for text in log.extra_strings:
        texts.setdefault(text)
    return list(texts)


def build_strings_table(
    texts: list[str], zero_terminate: bool, raw_count: int | None
) -> tuple[bytes, list[int]]:
    """Strings table and each entry's offset relative to the table's start."""
    count = len(texts)
    entries = [_sized_text(text, zero_terminate) for text in texts]
    pos = 4 + 4 * count
    rel_offsets = []
    for entry in entries:
        rel_offsets.append(pos)
        pos += len(entry)
    head = struct.pack(f"<I{count}I", count if raw_count is None else raw_count, *rel_offsets)
    return head + b"".join(entries), rel_offsets


def build_module_record(mod: Module, index: dict[str, int], p: int) -> bytes:
    ptr = "Q" if p == 8 else "I"
    return struct.pack(
        f"<{p}x{ptr}IIIIII24x",
        mod.base_address,
        mod.size,
        index[mod.path],
        index[mod.version],
        index[mod.company],
        index[mod.description],
        mod.timestamp,
    )


def build_process_record(proc: Process, index: dict[str, int], p: int) -> bytes:
    fixed = struct.pack(
        "<IIIIQI4xQQII8I8x",
        proc.process_index,
        proc.pid,
        proc.parent_pid,
        proc.parent_process_index,
        proc.authentication_id,
        proc.session,
        proc.start_time,
        proc.end_time,
        proc.virtualized,
        1 if proc.is_64bit else 0,
        index[proc.integrity],
        index[proc.user],
        index[proc.process_name],
        index[proc.image_path],
        index[proc.command_line],
        index[proc.company],
        index[proc.version],
        index[proc.description],
    )
    module_count = len(proc.modules) if proc.raw_module_count is None else proc.raw_module_count
    modules = b"".join(build_module_record(mod, index, p) for mod in proc.modules)
    return fixed + bytes(p) + struct.pack("<I", module_count) + modules


def build_process_table(
    processes: list[Process], index: dict[str, int], p: int, raw_count: int | None
) -> tuple[bytes, list[int]]:
    """Process table and each record's offset relative to the table's start."""
    count = len(processes)
    records = [build_process_record(proc, index, p) for proc in processes]
    pos = 4 + 8 * count
    rel_offsets = []
    for record in records:
        rel_offsets.append(pos)
        pos += len(record)
    head = struct.pack(
        f"<I{count}I{count}I",
        count if raw_count is None else raw_count,
        *(proc.process_index for proc in processes),
        *rel_offsets,
    )
    return head + b"".join(records), rel_offsets


def build_hosts_table(log: Log) -> bytes:
    parts = [
        struct.pack("<I", len(log.hosts) if log.raw_host_count is None else log.raw_host_count)
    ]
    for address, name in log.hosts.items():
        if len(address) != 16:
            raise ValueError("host address keys must be 16 bytes")
        parts.append(address + _sized_text(name, log.zero_terminate_strings))
    return b"".join(parts)


def build_ports_table(log: Log) -> bytes:
    parts = [
        struct.pack("<I", len(log.ports) if log.raw_port_count is None else log.raw_port_count)
    ]
    for (port, is_tcp), name in log.ports.items():
        parts.append(struct.pack("<HH", port, 1 if is_tcp else 0))
        parts.append(_sized_text(name, log.zero_terminate_strings))
    return b"".join(parts)


def build_tables(log: Log, start: int) -> tuple[bytes, TablesLayout]:
    """Process, strings, icon, host-name and port tables, placed from absolute `start`."""
    p = pvoid_size(log.is_64bit)
    texts = intern_strings(log)
    index = {text: i for i, text in enumerate(texts)}
    proc_table, proc_rel = build_process_table(log.processes, index, p, log.raw_process_count)
    strings_table, string_rel = build_strings_table(
        texts, log.zero_terminate_strings, log.raw_string_count
    )
    hosts = build_hosts_table(log)
    ports = build_ports_table(log)

    strings_at = start + len(proc_table)
    icon_at = strings_at + len(strings_table)
    hosts_at = icon_at + len(ICON_TABLE_BYTES)
    layout = TablesLayout(
        process_table_offset=start,
        strings_table_offset=strings_at,
        icon_table_offset=icon_at,
        hosts_ports_offset=hosts_at,
        ports_offset=hosts_at + len(hosts),
        process_record_offsets=[start + rel for rel in proc_rel],
        string_offsets=[strings_at + rel for rel in string_rel],
        string_index=index,
    )
    return proc_table + strings_table + ICON_TABLE_BYTES + hosts + ports, layout


def build_event(evt: Event, p: int) -> tuple[bytes, int, int | None]:
    """One event record, with its detail's and extra block's offsets inside the record."""
    ptr = "Q" if p == 8 else "I"
    stack = struct.pack(f"<{len(evt.stack)}{ptr}", *evt.stack)
    detail_at = EVENT_HEADER_SIZE + len(stack)
    extra = b""
    extra_at: int | None = None
    if evt.extra_detail is not None:
        if len(evt.extra_detail) > 0xFFFF:
            raise ValueError("extra detail longer than 65535 bytes")
        extra_at = detail_at + len(evt.detail)
        extra = struct.pack("<H", len(evt.extra_detail)) + evt.extra_detail
    extra_field = evt.extra_details_offset
    if extra_field is None:
        extra_field = extra_at or 0
    header = EVENT_HEADER.pack(
        evt.process_index,
        evt.tid,
        evt.event_class,
        evt.operation,
        evt.duration,
        evt.timestamp,
        evt.result,
        len(evt.stack) if evt.stacktrace_depth is None else evt.stacktrace_depth,
        len(evt.detail) if evt.details_size is None else evt.details_size,
        extra_field,
    )
    return header + stack + evt.detail + extra, detail_at, extra_at


def build_log(log: Log) -> tuple[bytes, Layout]:
    """The bytes of `log` as a PML file and where each part landed."""
    p = pvoid_size(log.is_64bit)
    layout = Layout(events_offset=HEADER_SIZE)
    records = []
    pos = HEADER_SIZE
    for evt in log.events:
        record, detail_rel, extra_rel = build_event(evt, p)
        layout.event_offsets.append(pos)
        layout.detail_offsets.append(pos + detail_rel)
        layout.extra_offsets.append(None if extra_rel is None else pos + extra_rel)
        records.append(record)
        pos += len(record)
    offsets_array = encode_offsets_array(layout.event_offsets)
    layout.offsets_array_offset = pos
    tables, tl = build_tables(log, pos + len(offsets_array))

    count = len(log.events) if log.raw_event_count is None else log.raw_event_count
    header = build_header(
        log,
        event_count=count,
        events_offset=HEADER_SIZE,
        offsets_array_offset=layout.offsets_array_offset,
        tables=tl,
    )
    data = b"".join([header, *records, offsets_array, tables])

    layout.process_table_offset = tl.process_table_offset
    layout.strings_table_offset = tl.strings_table_offset
    layout.icon_table_offset = tl.icon_table_offset
    layout.hosts_ports_offset = tl.hosts_ports_offset
    layout.ports_offset = tl.ports_offset
    layout.process_record_offsets = tl.process_record_offsets
    layout.string_offsets = tl.string_offsets
    layout.string_index = tl.string_index
    layout.file_size = len(data)
    return data, layout


def write_log(path: Path, log: Log) -> Layout:
    data, layout = build_log(log)
    Path(path).write_bytes(data)
    return layout
