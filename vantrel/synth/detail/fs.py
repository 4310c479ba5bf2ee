"""Encoders of file-system event detail bytes and of their extra detail blocks.

A file-system detail is: sub-operation byte, 3 unused bytes, the parameter block
(`5 * P + 20` bytes, P the pointer width), the path info word, 2 unused bytes,
the path characters and the operation's trailing fields. Functions named after an
operation build the detail bytes (`Event.detail`); functions ending in `_result`
build the output buffer that the log carries as the extra detail block
(`Event.extra_detail`).
"""

from __future__ import annotations

import struct

from vantrel.synth.detail.paths import pml_string
from vantrel.synth.writer import pvoid_size, utf16

# Operation numbers of file-system events.
OP_FASTIO_MDL_WRITE_COMPLETE = 2
OP_WRITE_FILE2 = 3
OP_FASTIO_MDL_READ_COMPLETE = 4
OP_READ_FILE2 = 5
OP_QUERY_OPEN = 6
OP_FASTIO_CHECK_IF_POSSIBLE = 7
OP_FASTIO_ACQUIRE_FOR_MOD_WRITE = 17
OP_CREATE_FILE_MAPPING = 19
OP_CREATE_FILE = 20
OP_IRP_MJ_CLOSE = 22
OP_READ_FILE = 23
OP_WRITE_FILE = 24
OP_QUERY_INFORMATION_FILE = 25
OP_SET_INFORMATION_FILE = 26
OP_FLUSH_BUFFERS_FILE = 29
OP_QUERY_VOLUME_INFORMATION = 30
OP_DIRECTORY_CONTROL = 32
OP_FILE_SYSTEM_CONTROL = 33
OP_DEVICE_IO_CONTROL = 34
OP_LOCK_UNLOCK_FILE = 37
OP_QUERY_SECURITY_FILE = 40
OP_SET_SECURITY_FILE = 41

# Sub-operations of QueryVolumeInformation.
SUB_QUERY_INFORMATION_VOLUME = 1
SUB_QUERY_LABEL_INFORMATION_VOLUME = 2
SUB_QUERY_SIZE_INFORMATION_VOLUME = 3
SUB_QUERY_DEVICE_INFORMATION_VOLUME = 4
SUB_QUERY_ATTRIBUTE_INFORMATION_VOLUME = 5
SUB_QUERY_FULL_SIZE_INFORMATION_VOLUME = 7
# Sub-operations of DirectoryControl.
SUB_QUERY_DIRECTORY = 1
SUB_NOTIFY_CHANGE_DIRECTORY = 2
# Sub-operations of QueryInformationFile.
SUB_QUERY_BASIC = 4
SUB_QUERY_STANDARD = 5
SUB_QUERY_INTERNAL = 6
SUB_QUERY_NAME = 9
SUB_QUERY_ALL = 18
SUB_QUERY_NETWORK_OPEN = 34
SUB_QUERY_ATTRIBUTE_TAG = 35
# Sub-operations of SetInformationFile.
SUB_SET_BASIC = 4
SUB_SET_RENAME = 10
SUB_SET_LINK = 11
SUB_SET_DISPOSITION = 13
SUB_SET_ALLOCATION = 19
SUB_SET_END_OF_FILE = 20
SUB_SET_DISPOSITION_EX = 64
SUB_SET_RENAME_EX = 65
SUB_SET_RENAME_EX_BYPASS = 66
# Sub-operations of LockUnlockFile.
SUB_LOCK_FILE = 1
SUB_UNLOCK_FILE_SINGLE = 2

# Directory information classes: name-length field and name start inside one entry.
DIRECTORY_ENTRY_LAYOUT: dict[int, tuple[int, int]] = {
    1: (60, 64),
    2: (60, 68),
    3: (60, 94),
    12: (8, 12),
    37: (60, 104),
    38: (60, 76),
}


def io_size(is_64bit: bool) -> int:
    return 5 * pvoid_size(is_64bit) + 20


def fs_detail(
    sub_op: int,
    path: str,
    io: bytes = b"",
    trailing: bytes = b"",
    is_64bit: bool = True,
    ascii: bool = False,
) -> bytes:
    """Detail bytes from the parameter block (zero-padded) and the fields after the path."""
    size = io_size(is_64bit)
    if len(io) > size:
        raise ValueError(f"parameter block longer than {size} bytes")
    info, raw = pml_string(path, ascii=ascii)
    head = bytes((sub_op, 0, 0, 0)) + io.ljust(size, b"\x00")
    return head + struct.pack("<H2x", info) + raw + trailing


class _Io:
    """A zeroed parameter block with fields placed by offset."""

    def __init__(self, is_64bit: bool) -> None:
        self.is_64bit = is_64bit
        self.buf = bytearray(io_size(is_64bit))

    def put(self, fmt: str, offset: int, *values: int) -> _Io:
        struct.pack_into("<" + fmt, self.buf, offset, *values)
        return self

    def at(self, off32: int, off64: int) -> int:
        return off64 if self.is_64bit else off32

    def bytes(self) -> bytes:
        return bytes(self.buf)


def sid(
    revision: int, authority: int, sub_authorities: list[int], count: int | None = None
) -> bytes:
    """SID bytes: revision, count, 48-bit big-endian authority, u32 LE sub-authorities."""
    n = len(sub_authorities) if count is None else count
    head = bytes((revision, n)) + authority.to_bytes(6, "big")
    return head + b"".join(struct.pack("<I", s) for s in sub_authorities)


# ---------------------------------------------------------------- I/O operations


def create_file(
    path: str,
    desired_access: int = 0x120089,
    disposition: int = 1,
    options: int = 0x60,
    attributes: int = 0x80,
    share_mode: int = 0x3,
    allocation_size: int = 0,
    impersonating: bytes | None = None,
    is_64bit: bool = True,
) -> bytes:
    """CreateFile: create word, attributes, share mode and allocation in the parameter block;
    desired access and an optional impersonation SID after the path."""
    io = _Io(is_64bit)
    io.put("I", io.at(16, 20), (disposition << 24) | (options & 0xFFFFFF))
    io.put("HH", io.at(20, 28), attributes, share_mode)
    io.put("I", io.at(36, 52), allocation_size)
    sid_bytes = impersonating or b""
    trailing = struct.pack("<IB3x", desired_access, len(sid_bytes)) + sid_bytes
    return fs_detail(0, path, io.bytes(), trailing, is_64bit)


def open_result(result: int) -> bytes:
    """Extra block of CreateFile: the open result (0 Superseded ... 5 DoesNotExist)."""
    return struct.pack("<I", result)


def read_write(
    path: str,
    offset: int = 0,
    length: int = 4096,
    flags: int = 0,
    priority: int = 0,
    is_64bit: bool = True,
) -> bytes:
    """ReadFile/WriteFile: flags word (priority in bits 17-19), length and signed offset."""
    io = _Io(is_64bit)
    io.put("I", 4, flags | ((priority & 7) << 17))
    io.put("I", 12, length)
    io.put("q", io.at(20, 28), offset)
    return fs_detail(0, path, io.bytes(), is_64bit=is_64bit)


def transferred_length(length: int) -> bytes:
    """Extra block of a read or write: the number of bytes transferred."""
    return struct.pack("<I", length)


def create_file_mapping(
    path: str, sync_type: int = 1, page_protection: int = 0x2, is_64bit: bool = True
) -> bytes:
    io = _Io(is_64bit).put("I", 12, sync_type).put("I", 20, page_protection)
    return fs_detail(0, path, io.bytes(), is_64bit=is_64bit)


def mdl_complete(path: str, mdl: int, is_64bit: bool = True) -> bytes:
    io = _Io(is_64bit).put("Q" if is_64bit else "I", 12, mdl)
    return fs_detail(0, path, io.bytes(), is_64bit=is_64bit)


def check_if_possible(
    path: str, offset: int, length: int, operation: int = 1, is_64bit: bool = True
) -> bytes:
    """FASTIO_CHECK_IF_POSSIBLE; operation 1 is a read, anything else a write."""
    io = _Io(is_64bit).put("qq", 12, offset, length).put("I", 36, operation)
    return fs_detail(0, path, io.bytes(), is_64bit=is_64bit)


def acquire_for_mod_write(path: str, ending_offset: int, is_64bit: bool = True) -> bytes:
    return fs_detail(0, path, trailing=struct.pack("<I", ending_offset), is_64bit=is_64bit)


def control(
    path: str, code: int, write_length: int = 0, read_length: int = 0, is_64bit: bool = True
) -> bytes:
    """FileSystemControl / DeviceIoControl: the two buffer lengths and the control code."""
    io = _Io(is_64bit).put("II", 8, write_length, read_length)
    io.put("I", io.at(20, 28), code)
    return fs_detail(0, path, io.bytes(), is_64bit=is_64bit)


def lock_unlock(
    path: str,
    offset: int,
    length: int,
    sub_op: int = SUB_LOCK_FILE,
    exclusive: bool = False,
    fail_immediately: bool = False,
    is_64bit: bool = True,
) -> bytes:
    """LockUnlockFile: offset and the two flag bytes in the block, the length after the path."""
    io = _Io(is_64bit)
    p = pvoid_size(is_64bit)
    io.put("q", 3 * p + 4, offset)
    io.put("BB", 4 * p + 12, int(fail_immediately), int(exclusive))
    return fs_detail(sub_op, path, io.bytes(), struct.pack("<q", length), is_64bit)


def security(path: str, information: int, is_64bit: bool = True) -> bytes:
    """QuerySecurityFile / SetSecurityFile: the security-information bits."""
    io = _Io(is_64bit).put("I", 12, information)
    return fs_detail(0, path, io.bytes(), is_64bit=is_64bit)


def notify_change_directory(path: str, notify_filter: int, is_64bit: bool = True) -> bytes:
    io = _Io(is_64bit)
    io.put("I", io.at(16, 20), notify_filter)
    return fs_detail(SUB_NOTIFY_CHANGE_DIRECTORY, path, io.bytes(), is_64bit=is_64bit)


def query_open(path: str, is_64bit: bool = True) -> bytes:
    return fs_detail(0, path, is_64bit=is_64bit)


def query_open_result(
    creation: int = 0,
    last_access: int = 0,
    last_write: int = 0,
    change: int = 0,
    allocation_size: int = 0,
    end_of_file: int = 0,
    attributes: int = 0,
) -> bytes:
    """Extra block of QueryOpen: four times, two sizes and the attributes (52 bytes)."""
    return struct.pack(
        "<QQQQQQI",
        creation,
        last_access,
        last_write,
        change,
        allocation_size,
        end_of_file,
        attributes,
    )


# ---------------------------------------------------------------- information classes


def info_request(sub_op: int, path: str, is_64bit: bool = True) -> bytes:
    """Detail of a query whose answer travels in the extra block (query information,
    query volume information)."""
    return fs_detail(sub_op, path, is_64bit=is_64bit)


def basic_info(
    creation: int = 0,
    last_access: int = 0,
    last_write: int = 0,
    change: int = 0,
    attributes: int = 0,
) -> bytes:
    """FILE_BASIC_INFORMATION without its padding (36 bytes)."""
    return struct.pack("<QQQQI", creation, last_access, last_write, change, attributes)


def standard_info_result(
    allocation_size: int, end_of_file: int, links: int, delete_pending: bool, directory: bool
) -> bytes:
    return struct.pack(
        "<QQIBB2x", allocation_size, end_of_file, links, int(delete_pending), int(directory)
    )


def internal_info_result(index_number: int) -> bytes:
    return struct.pack("<Q", index_number)


def name_info_result(name: str) -> bytes:
    raw = utf16(name)
    return struct.pack("<I", len(raw)) + raw


def all_info_result(
    creation: int,
    last_access: int,
    last_write: int,
    change: int,
    attributes: int,
    allocation_size: int,
    end_of_file: int,
) -> bytes:
    return struct.pack(
        "<QQQQI4xQQ",
        creation,
        last_access,
        last_write,
        change,
        attributes,
        allocation_size,
        end_of_file,
    )


def network_open_info_result(
    creation: int,
    last_access: int,
    last_write: int,
    change: int,
    allocation_size: int,
    end_of_file: int,
    attributes: int,
) -> bytes:
    return struct.pack(
        "<QQQQQQI4x",
        creation,
        last_access,
        last_write,
        change,
        allocation_size,
        end_of_file,
        attributes,
    )


def attribute_tag_result(attributes: int, reparse_tag: int) -> bytes:
    return struct.pack("<II", attributes, reparse_tag)


def volume_info_result(creation: int, serial: int, label: str, supports_objects: bool) -> bytes:
    raw = utf16(label)
    return struct.pack("<QIIBx", creation, serial, len(raw), int(supports_objects)) + raw


def size_volume_result(
    total: int, available: int, sectors_per_unit: int, bytes_per_sector: int
) -> bytes:
    return struct.pack("<QQII", total, available, sectors_per_unit, bytes_per_sector)


def full_size_volume_result(
    total: int,
    caller_available: int,
    actual_available: int,
    sectors_per_unit: int,
    bytes_per_sector: int,
) -> bytes:
    return struct.pack(
        "<QQQII", total, caller_available, actual_available, sectors_per_unit, bytes_per_sector
    )


def device_volume_result(device_type: int, characteristics: int) -> bytes:
    return struct.pack("<II", device_type, characteristics)


def attribute_volume_result(attributes: int, max_component_length: int, fs_name: str) -> bytes:
    raw = utf16(fs_name)
    return struct.pack("<IiI", attributes, max_component_length, len(raw)) + raw


# ---------------------------------------------------------------- set information


def set_basic_info(
    path: str,
    creation: int = 0,
    last_access: int = 0,
    last_write: int = 0,
    change: int = 0,
    attributes: int = 0,
    is_64bit: bool = True,
) -> bytes:
    values = basic_info(creation, last_access, last_write, change, attributes)
    return fs_detail(SUB_SET_BASIC, path, trailing=values, is_64bit=is_64bit)


def set_allocation(path: str, size: int, is_64bit: bool = True) -> bytes:
    return fs_detail(SUB_SET_ALLOCATION, path, trailing=struct.pack("<q", size), is_64bit=is_64bit)


def set_end_of_file(path: str, size: int, is_64bit: bool = True) -> bytes:
    return fs_detail(SUB_SET_END_OF_FILE, path, trailing=struct.pack("<q", size), is_64bit=is_64bit)


def set_disposition(path: str, delete: bool, is_64bit: bool = True) -> bytes:
    trailing = struct.pack("<B", int(delete))
    return fs_detail(SUB_SET_DISPOSITION, path, trailing=trailing, is_64bit=is_64bit)


def set_disposition_ex(path: str, flags: int, is_64bit: bool = True) -> bytes:
    trailing = struct.pack("<I", flags)
    return fs_detail(SUB_SET_DISPOSITION_EX, path, trailing=trailing, is_64bit=is_64bit)


def set_rename(
    path: str,
    target: str,
    replace_if_exists: bool = False,
    sub_op: int = SUB_SET_RENAME,
    is_64bit: bool = True,
) -> bytes:
    """Rename or link: flag byte padded to a pointer, root handle, name length, name."""
    p = pvoid_size(is_64bit)
    raw = utf16(target)
    head = bytes((int(replace_if_exists),)).ljust(2 * p, b"\x00")
    trailing = head + struct.pack("<I", len(raw)) + raw
    return fs_detail(sub_op, path, trailing=trailing, is_64bit=is_64bit)


# ---------------------------------------------------------------- directories


def query_directory(
    path: str,
    info_class: int = 3,
    pattern: str | None = None,
    is_64bit: bool = True,
    ascii_pattern: bool = False,
) -> bytes:
    """QueryDirectory: the information class in the block, the search pattern after the path."""
    io = _Io(is_64bit)
    io.put("I", io.at(20, 28), info_class)
    trailing = b""
    if pattern is not None:
        info, raw = pml_string(pattern, ascii=ascii_pattern)
        trailing = struct.pack("<H", info) + raw
    return fs_detail(SUB_QUERY_DIRECTORY, path, io.bytes(), trailing, is_64bit)


def directory_listing(info_class: int, names: list[str], last_next: int = 0) -> bytes:
    """Chained directory entries of one information class; `last_next` is the next-entry
    offset written into the last entry (0 ends the chain)."""
    len_at, name_at = DIRECTORY_ENTRY_LAYOUT[info_class]
    entries = []
    for name in names:
        raw = utf16(name)
        entry = bytearray(name_at + len(raw))
        struct.pack_into("<I", entry, len_at, len(raw))
        entry[name_at:] = raw
        entry.extend(b"\x00" * (-len(entry) % 8))
        entries.append(entry)
    for i, entry in enumerate(entries):
        nxt = len(entry) if i + 1 < len(entries) else last_next
        struct.pack_into("<I", entry, 0, nxt)
    return b"".join(bytes(e) for e in entries)
