"""Encoders of the detail bytes and extra detail blocks of registry events (event class 2)."""

import struct

from vantrel.synth.detail.paths import pml_string

REG_NONE = 0
REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_MULTI_SZ = 7
REG_QWORD = 11

# Operation numbers of the registry event class.
REG_OPEN_KEY = 0
REG_CREATE_KEY = 1
REG_CLOSE_KEY = 2
REG_QUERY_KEY = 3
REG_SET_VALUE = 4
REG_QUERY_VALUE = 5
REG_ENUM_VALUE = 6
REG_ENUM_KEY = 7
REG_SET_INFO_KEY = 8
REG_DELETE_KEY = 9
REG_LOAD_KEY = 12
REG_RENAME_KEY = 14


def _with_path(key_path: str, is_ascii: bool, fields: bytes, tail: bytes = b"") -> bytes:
    """Info word, two unused bytes, the operation's fixed fields, the key path, any tail."""
    info, path = pml_string(key_path, ascii=is_ascii)
    return struct.pack("<HH", info, 0) + fields + path + tail


def reg_key_detail(key_path: str, *, is_ascii: bool = False) -> bytes:
    """Operations without fixed fields (close, delete, flush, unload...): the path only."""
    info, path = pml_string(key_path, ascii=is_ascii)
    return struct.pack("<H", info) + path


def reg_open_create_detail(key_path: str, desired_access: int, *, is_ascii: bool = False) -> bytes:
    return _with_path(key_path, is_ascii, struct.pack("<I", desired_access))


def reg_query_key_detail(key_path: str, info_class: int, length: int) -> bytes:
    return _with_path(key_path, False, struct.pack("<II", length, info_class))


def reg_enum_key_detail(key_path: str, index: int, info_class: int, length: int) -> bytes:
    return _with_path(key_path, False, struct.pack("<III", length, index, info_class))


def reg_query_value_detail(
    key_path: str, info_class: int, length: int, *, is_ascii: bool = False
) -> bytes:
    return _with_path(key_path, is_ascii, struct.pack("<II", length, info_class))


def reg_enum_value_detail(
    key_path: str, index: int, info_class: int, length: int, *, is_ascii: bool = False
) -> bytes:
    return _with_path(key_path, is_ascii, struct.pack("<III", length, index, info_class))


def reg_set_value_detail(
    key_path: str,
    reg_type: int,
    data: bytes,
    *,
    length: int | None = None,
    data_length: int | None = None,
    include_data: bool = True,
) -> bytes:
    """RegSetValue: type, length, captured data length, path, then the data unless left out."""
    length = len(data) if length is None else length
    data_length = len(data) if data_length is None else data_length
    fields = struct.pack("<IIHH", reg_type, length, data_length, 0)
    return _with_path(key_path, False, fields, data if include_data else b"")


def reg_set_info_key_detail(
    key_path: str, info_class: int, length: int, info: bytes = b""
) -> bytes:
    return _with_path(key_path, False, struct.pack("<IHH4x", info_class, length, 0), info)


def reg_two_path_detail(key_path: str, second: str, *, is_ascii: bool = False) -> bytes:
    """RegLoadKey (hive file path) and RegRenameKey (new name): two strings after two words."""
    info, path = pml_string(key_path, ascii=is_ascii)
    info2, text = pml_string(second, ascii=is_ascii)
    return struct.pack("<HH", info, info2) + path + text


# Extra detail blocks: what the call returned.


def open_create_extra(granted_access: int, disposition: int) -> bytes:
    return struct.pack("<II", granted_access, disposition)


def key_basic_info(name: str) -> bytes:
    raw = name.encode("utf-16-le")
    return struct.pack("<QII", 0, 0, len(raw)) + raw


def key_node_info(name: str) -> bytes:
    raw = name.encode("utf-16-le")
    return struct.pack("<QIIII", 0, 0, 0, 0, len(raw)) + raw


def key_full_info(subkeys: int, values: int) -> bytes:
    return struct.pack("<QIIIIIIIII", 0, 0, 0, 0, subkeys, 0, 0, values, 0, 0)


def key_name_info(name: str) -> bytes:
    raw = name.encode("utf-16-le")
    return struct.pack("<I", len(raw)) + raw


def key_cached_info(subkeys: int, values: int) -> bytes:
    return struct.pack("<QIIIIIII", 0, 0, subkeys, 0, values, 0, 0, 0)


def key_u32_info(value: int) -> bytes:
    """Flags and handle-tags information: one 32-bit value."""
    return struct.pack("<I", value)


def value_partial_info(reg_type: int, data: bytes, *, length: int | None = None) -> bytes:
    """Partial (and basic) value information: title index, type, length, data."""
    length = len(data) if length is None else length
    return struct.pack("<III", 0, reg_type, length) + data


def value_full_info(
    reg_type: int,
    name: str,
    data: bytes,
    *,
    data_length: int | None = None,
    trailing: bytes = b"",
) -> bytes:
    """Full value information: header, UTF-16LE name, data at the next 8-byte boundary."""
    raw_name = name.encode("utf-16-le")
    data_offset = (20 + len(raw_name) + 7) & ~7
    data_length = len(data) if data_length is None else data_length
    head = struct.pack("<IIIII", 0, reg_type, data_offset, data_length, len(raw_name))
    body = (head + raw_name).ljust(data_offset, b"\0")
    return body + data + trailing


# Value data.


def reg_sz(text: str) -> bytes:
    return f"{text}\0".encode("utf-16-le")


def reg_multi_sz(items: list[str]) -> bytes:
    return "".join(f"{s}\0" for s in items).encode("utf-16-le") + b"\0\0"


def reg_dword(value: int) -> bytes:
    return struct.pack("<I", value)


def reg_qword(value: int) -> bytes:
    return struct.pack("<Q", value)
