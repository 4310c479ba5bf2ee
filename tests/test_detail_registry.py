"""Detail column of registry events: parameters from the detail bytes, outcome from the
extra detail block, value types and their data."""

from __future__ import annotations

import struct
from pathlib import Path

import _pml_core
import pytest
from detail_event import assert_sane_truncation, read_detail, read_details

from vantrel.synth import writer as w
from vantrel.synth.detail import registry as dr

KEY = "HKLM\\Software\\Vantrel"


def reg_event(operation: int, detail: bytes, extra: bytes | None = None) -> w.Event:
    return w.Event(
        process_index=1, event_class=2, operation=operation, detail=detail, extra_detail=extra
    )


def check(tmp_path: Path, event: w.Event, expected: dict) -> None:
    got = read_detail(tmp_path, event)
    assert list(got.items()) == list(expected.items())


OPEN_CREATE = [
    pytest.param(
        dr.REG_OPEN_KEY,
        0x20019,
        dr.open_create_extra(0x20019, 2),
        {"Desired Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"},
        id="read-opened",
    ),
    pytest.param(
        dr.REG_OPEN_KEY,
        0x2000000,
        dr.open_create_extra(0x20019, 2),
        {
            "Desired Access": "Maximum Allowed",
            "Granted Access": "Read",
            "Disposition": "REG_OPENED_EXISTING_KEY",
        },
        id="maximum-allowed-shows-granted",
    ),
    pytest.param(
        dr.REG_OPEN_KEY,
        0x2000000,
        dr.open_create_extra(0x2000000, 7),
        {"Desired Access": "Maximum Allowed"},
        id="granted-same-unknown-disposition",
    ),
    pytest.param(
        dr.REG_CREATE_KEY,
        0x20006,
        dr.open_create_extra(0xF003F, 1),
        {"Desired Access": "Write", "Disposition": "REG_CREATED_NEW_KEY"},
        id="granted-only-after-maximum-allowed",
    ),
    pytest.param(dr.REG_OPEN_KEY, 0x80000000, None, {"Desired Access": "Read"}, id="generic"),
    pytest.param(dr.REG_OPEN_KEY, 0, None, {"Desired Access": "None 0x0"}, id="none"),
    pytest.param(
        dr.REG_OPEN_KEY,
        0x10008,
        None,
        {"Desired Access": "Enumerate Sub Keys, Delete"},
        id="listed",
    ),
    pytest.param(
        dr.REG_CREATE_KEY,
        0xF003F,
        struct.pack("<IH", 1, 0),
        {"Desired Access": "All Access", "Disposition": "REG_CREATED_NEW_KEY"},
        id="six-byte-extra-is-disposition",
    ),
    pytest.param(
        dr.REG_CREATE_KEY, 0x20019, b"\x01\x00\x00", {"Desired Access": "Read"}, id="3-byte-extra"
    ),
]


@pytest.mark.parametrize(("operation", "access", "extra", "expected"), OPEN_CREATE)
def test_open_create(
    tmp_path: Path, operation: int, access: int, extra: bytes | None, expected: dict
) -> None:
    check(tmp_path, reg_event(operation, dr.reg_open_create_detail(KEY, access), extra), expected)


KEY_QUERY = [
    pytest.param(
        2, dr.key_full_info(3, 7), {"Query": "Full", "SubKeys": 3, "Values": 7}, id="full"
    ),
    pytest.param(
        2, dr.key_full_info(3, 7)[:30], {"Query": "Full", "SubKeys": 3, "Values": 0}, id="full-30"
    ),
    pytest.param(2, dr.key_full_info(3, 7)[:27], {"Query": "Full"}, id="full-27"),
    pytest.param(
        4, dr.key_cached_info(2, 5), {"Query": "Cached", "SubKeys": 2, "Values": 5}, id="cached"
    ),
    pytest.param(0, dr.key_basic_info("Vantrel"), {"Query": "Basic", "Name": "Vantrel"}, id="b"),
    pytest.param(1, dr.key_node_info("Node"), {"Query": "Node", "Name": "Node"}, id="node"),
    pytest.param(0, dr.key_basic_info("Vantrel")[:-2], {"Query": "Basic"}, id="name-cut"),
    pytest.param(5, dr.key_u32_info(0x1F), {"Query": "Flags", "UserFlags": "0x1f"}, id="flags"),
    pytest.param(
        7, dr.key_u32_info(3), {"Query": "HandleTags", "HandleTags": "0x3"}, id="handle-tags"
    ),
    pytest.param(3, dr.key_name_info("X"), {"Query": "Name"}, id="name-class"),
    pytest.param(0, None, {"Query": "Basic", "Length": "100"}, id="no-extra"),
    pytest.param(8, None, {"Query": "Trust"}, id="no-extra-no-length"),
    pytest.param(12, dr.key_full_info(3, 7), {}, id="unnamed-class"),
]


@pytest.mark.parametrize(("info_class", "extra", "expected"), KEY_QUERY)
def test_query_key(tmp_path: Path, info_class: int, extra: bytes | None, expected: dict) -> None:
    detail = dr.reg_query_key_detail(KEY, info_class, 100)
    check(tmp_path, reg_event(dr.REG_QUERY_KEY, detail, extra), expected)


KEY_ENUM = [
    pytest.param(3, dr.key_name_info("Sub"), {"Index": "4", "Name": "Sub"}, id="name"),
    pytest.param(0, dr.key_basic_info("Sub"), {"Index": "4", "Name": "Sub"}, id="basic"),
    pytest.param(1, dr.key_node_info("Sub"), {"Index": "4", "Name": "Sub"}, id="node"),
    pytest.param(2, dr.key_full_info(1, 1), {"Index": "4", "Length": "64"}, id="full"),
    pytest.param(3, None, {"Index": "4", "Length": "64"}, id="no-extra"),
    pytest.param(3, struct.pack("<I", 0), {"Index": "4"}, id="empty-name"),
]


@pytest.mark.parametrize(("info_class", "extra", "expected"), KEY_ENUM)
def test_enum_key(tmp_path: Path, info_class: int, extra: bytes | None, expected: dict) -> None:
    detail = dr.reg_enum_key_detail(KEY, 4, info_class, 64)
    check(tmp_path, reg_event(dr.REG_ENUM_KEY, detail, extra), expected)


SET_VALUE = [
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_DWORD, dr.reg_dword(1)),
        None,
        {"Type": "REG_DWORD", "Length": "4", "Data": 1},
        id="dword",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, 99, dr.reg_dword(1)),
        None,
        {"Type": "<Unknown: 99>", "Length": "4"},
        id="unknown-type",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_SZ, dr.reg_sz('C:\\a "b"')),
        None,
        {"Type": "REG_SZ", "Length": "18", "Data": 'C:\\a "b"'},
        id="sz",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_EXPAND_SZ, dr.reg_sz("%TEMP%")),
        None,
        {"Type": "REG_EXPAND_SZ", "Length": "14", "Data": "%TEMP%"},
        id="expand-sz",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_MULTI_SZ, dr.reg_multi_sz(["a", "b"])),
        None,
        {"Type": "REG_MULTI_SZ", "Length": "10", "Data": "a, b"},
        id="multi-sz",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_MULTI_SZ, dr.reg_multi_sz(["a", "", "b"])),
        None,
        {"Type": "REG_MULTI_SZ", "Length": "12", "Data": "a, , b"},
        id="multi-sz-empty-string",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_MULTI_SZ, dr.reg_multi_sz(["", "a"])),
        None,
        {"Type": "REG_MULTI_SZ", "Length": "8", "Data": "a"},
        id="multi-sz-leading-empty",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_BINARY, b"\x0a\xff"),
        None,
        {"Type": "REG_BINARY", "Length": "2", "Data": "0aff"},
        id="binary",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_BINARY, b"\x0a\xff", length=4, data_length=4),
        None,
        {"Type": "REG_BINARY", "Length": "4", "Data": "0aff"},
        id="binary-partly-captured",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_QWORD, dr.reg_qword(5)),
        None,
        {"Type": "REG_QWORD", "Length": "8", "Data": ""},
        id="qword",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_NONE, b"\1\2\3\4"),
        None,
        {"Type": "REG_NONE", "Length": "4"},
        id="none",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_DWORD, dr.reg_dword(1), data_length=2),
        None,
        {"Type": "REG_DWORD", "Length": "4"},
        id="dword-two-bytes-captured",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_SZ, dr.reg_sz("abc"))[:-1],
        None,
        {"Type": "REG_SZ", "Length": "8"},
        id="sz-cut",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_DWORD, dr.reg_dword(1), include_data=False),
        None,
        {"Type": "REG_DWORD", "Length": "4", "Data": ""},
        id="data-not-captured",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_DWORD, dr.reg_dword(1), data_length=0),
        None,
        {"Type": "REG_DWORD", "Length": "4", "Data": ""},
        id="zero-data-length",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_DWORD, b"", length=0),
        None,
        {"Type": "REG_DWORD", "Length": "0"},
        id="empty-value",
    ),
    pytest.param(
        dr.reg_set_value_detail(KEY, dr.REG_DWORD, dr.reg_dword(1), include_data=False),
        dr.reg_dword(7),
        {"Type": "REG_DWORD", "Length": "4", "Data": 7},
        id="data-from-extra-block",
    ),
]


@pytest.mark.parametrize(("detail", "extra", "expected"), SET_VALUE)
def test_set_value(tmp_path: Path, detail: bytes, extra: bytes | None, expected: dict) -> None:
    check(tmp_path, reg_event(dr.REG_SET_VALUE, detail, extra), expected)


LONG_SZ = dr.reg_sz("x" * 149)  # 300 bytes
SHORT_SZ = dr.reg_sz("y" * 49)  # 100 bytes

QUERY_VALUE = [
    pytest.param(
        2,
        dr.value_partial_info(dr.REG_SZ, SHORT_SZ),
        {"Type": "REG_SZ", "Length": "100", "Data": "y" * 49},
        id="partial-sz",
    ),
    pytest.param(
        2,
        dr.value_partial_info(dr.REG_SZ, LONG_SZ + b"\0\0", length=300),
        {"Type": "REG_SZ", "Length": "300", "Data": ""},
        id="partial-long-sz-hidden",
    ),
    pytest.param(
        2,
        dr.value_partial_info(dr.REG_SZ, LONG_SZ),
        {"Type": "REG_SZ", "Length": "300", "Data": "x" * 149},
        id="partial-long-sz-ending-with-block",
    ),
    pytest.param(
        2,
        dr.value_partial_info(dr.REG_MULTI_SZ, dr.reg_multi_sz(["m" * 99, "n"]) + b"\0\0"),
        {"Type": "REG_MULTI_SZ", "Length": "208", "Data": "m" * 99 + ", n"},
        id="partial-long-multi-sz-shown",
    ),
    pytest.param(
        2,
        dr.value_partial_info(dr.REG_DWORD, dr.reg_dword(5)),
        {"Type": "REG_DWORD", "Length": "4", "Data": 5},
        id="partial-dword",
    ),
    pytest.param(
        2,
        dr.value_partial_info(dr.REG_SZ, dr.reg_sz("abc"), length=40),
        {"Type": "REG_SZ", "Length": "40"},
        id="partial-sz-not-all-captured",
    ),
    pytest.param(
        0,
        dr.value_partial_info(dr.REG_DWORD, dr.reg_dword(5)),
        {"Type": "REG_DWORD", "Length": "4", "Data": 5},
        id="basic-class-on-query",
    ),
    pytest.param(2, None, {"Length": "20"}, id="no-extra"),
    pytest.param(2, b"\0" * 11, {}, id="extra-too-short"),
    pytest.param(
        1,
        dr.value_full_info(dr.REG_SZ, "Val", dr.reg_sz("hi")),
        {"Type": "REG_SZ", "Length": "6", "Data": "hi"},
        id="full-exact",
    ),
    pytest.param(
        1,
        dr.value_full_info(dr.REG_QWORD, "Val", dr.reg_qword(1)),
        {"Type": "REG_QWORD", "Length": "8", "Data": ""},
        id="full-qword",
    ),
    pytest.param(
        1,
        dr.value_full_info(dr.REG_EXPAND_SZ, "Val", dr.reg_sz("%A%"), trailing=b"\xff\xff"),
        {"Type": "REG_EXPAND_SZ", "Length": "8", "Data": ""},
        id="full-expand-sz-ff-marker",
    ),
    pytest.param(
        1,
        dr.value_full_info(dr.REG_EXPAND_SZ, "Val", dr.reg_sz("%A%"), trailing=b"\0\0"),
        {"Type": "REG_EXPAND_SZ", "Length": "8", "Data": "%A%"},
        id="full-expand-sz-no-marker",
    ),
    pytest.param(
        1,
        dr.value_full_info(dr.REG_BINARY, "Val", bytes(200), trailing=b"\0\0"),
        {"Type": "REG_BINARY", "Length": "200", "Data": ""},
        id="full-large-not-ending-with-block",
    ),
    pytest.param(
        1,
        dr.value_full_info(dr.REG_BINARY, "Val", b"", data_length=0),
        {"Type": "REG_BINARY", "Length": "0", "Data": ""},
        id="full-zero-length",
    ),
    pytest.param(1, b"\0" * 19, {}, id="full-too-short"),
]


@pytest.mark.parametrize(("info_class", "extra", "expected"), QUERY_VALUE)
def test_query_value(tmp_path: Path, info_class: int, extra: bytes | None, expected: dict) -> None:
    detail = dr.reg_query_value_detail(KEY, info_class, 20)
    check(tmp_path, reg_event(dr.REG_QUERY_VALUE, detail, extra), expected)


EXPAND_100 = dr.reg_sz("%" * 49)  # 100 bytes

ENUM_VALUE = [
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_SZ, "Path", dr.reg_sz("C:\\bin")),
        {"Index": "5", "Name": "Path", "Type": "REG_SZ", "Length": "14", "Data": "C:\\bin"},
        id="full-sz",
    ),
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_DWORD, "Count", dr.reg_dword(9), trailing=b"\0\0\0\0"),
        {"Index": "5", "Name": "Count", "Type": "REG_DWORD", "Length": "4", "Data": 9},
        id="full-small-with-bytes-after",
    ),
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_BINARY, "Blob", bytes(200), trailing=b"\0\0"),
        {"Index": "5", "Name": "Blob", "Type": "REG_BINARY", "Length": "200", "Data": ""},
        id="full-200-not-ending-with-block",
    ),
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_MULTI_SZ, "v" * 100, dr.reg_multi_sz(["a"])),
        {"Index": "5", "Name": "", "Type": "REG_MULTI_SZ", "Length": "6", "Data": "a"},
        id="multi-sz-long-name",
    ),
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_MULTI_SZ, "M", dr.reg_multi_sz(["short", "e" * 49, "z"])),
        {
            "Index": "5",
            "Name": "M",
            "Type": "REG_MULTI_SZ",
            "Length": "118",
            "Data": "short, , z",
        },
        id="multi-sz-entry-over-48-left-empty",
    ),
    # REG_BINARY of 40 bytes: 200 - (41 + 10 + 1 + 2 + 3 * 40) leaves room for 26 bytes.
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_BINARY, "n" * 26, bytes(40)),
        {"Index": "5", "Name": "n" * 26, "Type": "REG_BINARY", "Length": "40", "Data": "00" * 40},
        id="name-just-fits",
    ),
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_BINARY, "n" * 27, bytes(40)),
        {"Index": "5", "Name": "", "Type": "REG_BINARY", "Length": "40", "Data": "00" * 40},
        id="name-too-long-for-line",
    ),
    pytest.param(
        "HKU\\.DEFAULT\\Environment",
        1,
        dr.value_full_info(dr.REG_EXPAND_SZ, "P", EXPAND_100, trailing=b"\0\0"),
        {"Index": "5", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "100", "Data": ""},
        id="expand-sz-default-user-threshold-80",
    ),
    pytest.param(
        "HKCU\\Environment",
        1,
        dr.value_full_info(dr.REG_EXPAND_SZ, "P", EXPAND_100, trailing=b"\0\0"),
        {"Index": "5", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "100", "Data": "%" * 49},
        id="expand-sz-threshold-128",
    ),
    pytest.param(
        KEY,
        1,
        dr.value_full_info(dr.REG_SZ, "", dr.reg_sz("d")),
        {"Index": "5", "Name": "", "Type": "REG_SZ", "Length": "4", "Data": "d"},
        id="default-value-no-name",
    ),
    pytest.param(
        KEY,
        2,
        dr.value_partial_info(dr.REG_DWORD, dr.reg_dword(3)),
        {"Index": "5", "Type": "REG_DWORD", "Length": "4", "Data": 3},
        id="partial",
    ),
    pytest.param(
        KEY,
        0,
        dr.value_partial_info(dr.REG_DWORD, dr.reg_dword(3)),
        {"Index": "5", "Type": "REG_DWORD"},
        id="basic",
    ),
    pytest.param(KEY, 1, None, {"Index": "5", "Length": "260"}, id="no-extra"),
]


@pytest.mark.parametrize(("key", "info_class", "extra", "expected"), ENUM_VALUE)
def test_enum_value(
    tmp_path: Path, key: str, info_class: int, extra: bytes | None, expected: dict
) -> None:
    detail = dr.reg_enum_value_detail(key, 5, info_class, 260)
    check(tmp_path, reg_event(dr.REG_ENUM_VALUE, detail, extra), expected)


def test_enum_value_ascii_key_path_is_read_for_default_user(tmp_path: Path) -> None:
    detail = dr.reg_enum_value_detail("HKU\\.Default\\X", 0, 1, 260, is_ascii=True)
    extra = dr.value_full_info(dr.REG_EXPAND_SZ, "P", EXPAND_100, trailing=b"\0\0")
    got = read_detail(tmp_path, reg_event(dr.REG_ENUM_VALUE, detail, extra))
    assert got["Data"] == ""


FILETIME = 132000000000000000

SET_INFO = [
    pytest.param(
        1,
        4,
        struct.pack("<I", 1),
        None,
        {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 4, "Wow64Flags": 1},
        id="wow64",
    ),
    pytest.param(
        0,
        8,
        struct.pack("<Q", FILETIME),
        None,
        {
            "KeySetInformationClass": "KeyWriteTimeInformation",
            "Length": 8,
            "LastWriteTime": FILETIME,
        },
        id="write-time",
    ),
    pytest.param(
        5,
        4,
        b"",
        struct.pack("<I", 6),
        {"KeySetInformationClass": "KeySetHandleTagsInformation", "Length": 4, "HandleTags": 6},
        id="handle-tags-from-extra",
    ),
    pytest.param(
        0,
        8,
        b"\1\2",
        None,
        {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8, "LastWriteTime": 0},
        id="write-time-short",
    ),
    pytest.param(
        1,
        4,
        b"",
        None,
        {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 4},
        id="no-information-bytes",
    ),
    pytest.param(
        1,
        0,
        struct.pack("<I", 1),
        None,
        {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 0},
        id="zero-length",
    ),
    pytest.param(
        3,
        4,
        struct.pack("<I", 1),
        None,
        {"KeySetInformationClass": "<Unknown>", "Length": 4},
        id="unknown-class",
    ),
]


@pytest.mark.parametrize(("info_class", "length", "info", "extra", "expected"), SET_INFO)
def test_set_info_key(
    tmp_path: Path, info_class: int, length: int, info: bytes, extra: bytes | None, expected: dict
) -> None:
    detail = dr.reg_set_info_key_detail(KEY, info_class, length, info)
    check(tmp_path, reg_event(dr.REG_SET_INFO_KEY, detail, extra), expected)


HIVE = "C:\\Users\\u\\NTUSER.DAT"

TWO_PATHS = [
    pytest.param(
        dr.REG_LOAD_KEY, dr.reg_two_path_detail(KEY, HIVE), {"Hive Path": HIVE}, id="load"
    ),
    pytest.param(
        dr.REG_LOAD_KEY,
        dr.reg_two_path_detail(KEY, HIVE, is_ascii=True),
        {"Hive Path": HIVE},
        id="load-ascii",
    ),
    pytest.param(
        dr.REG_RENAME_KEY, dr.reg_two_path_detail(KEY, "Renamed"), {"New Name": "Renamed"}, id="ren"
    ),
    pytest.param(
        dr.REG_RENAME_KEY, dr.reg_two_path_detail(KEY, "Renamed")[:-1], {}, id="rename-cut"
    ),
    pytest.param(dr.REG_RENAME_KEY, dr.reg_two_path_detail(KEY, ""), {}, id="rename-empty"),
    pytest.param(dr.REG_LOAD_KEY, dr.reg_two_path_detail(KEY, HIVE)[:3], {}, id="load-3-bytes"),
    pytest.param(dr.REG_DELETE_KEY, dr.reg_key_detail(KEY), {}, id="delete-key"),
    pytest.param(dr.REG_CLOSE_KEY, dr.reg_key_detail(KEY), {}, id="close-key"),
    pytest.param(15, dr.reg_key_detail(KEY), {}, id="operation-15"),
]


@pytest.mark.parametrize(("operation", "detail", "expected"), TWO_PATHS)
def test_load_rename_and_operations_without_detail(
    tmp_path: Path, operation: int, detail: bytes, expected: dict
) -> None:
    check(tmp_path, reg_event(operation, detail), expected)


def test_encoded_key_paths_are_where_path_extraction_reads_them(tmp_path: Path) -> None:
    details = [
        (dr.REG_OPEN_KEY, dr.reg_open_create_detail(KEY, 1)),
        (dr.REG_QUERY_KEY, dr.reg_query_key_detail(KEY, 2, 0)),
        (dr.REG_SET_VALUE, dr.reg_set_value_detail(KEY, dr.REG_DWORD, dr.reg_dword(1))),
        (dr.REG_QUERY_VALUE, dr.reg_query_value_detail(KEY, 2, 0)),
        (dr.REG_ENUM_VALUE, dr.reg_enum_value_detail(KEY, 0, 1, 0)),
        (dr.REG_ENUM_KEY, dr.reg_enum_key_detail(KEY, 0, 3, 0)),
        (dr.REG_SET_INFO_KEY, dr.reg_set_info_key_detail(KEY, 0, 8, struct.pack("<Q", 9))),
        (dr.REG_DELETE_KEY, dr.reg_key_detail(KEY)),
        (dr.REG_LOAD_KEY, dr.reg_two_path_detail(KEY, HIVE)),
        (dr.REG_RENAME_KEY, dr.reg_two_path_detail(KEY, "New")),
    ]
    path = tmp_path / "paths.pml"
    events = [reg_event(op, d) for op, d in details]
    w.write_log(path, w.Log(processes=[w.Process(process_index=1)], events=events))
    rows = _pml_core.VantrelCore(str(path)).read_events_batch(list(range(len(events))), ["path"], 0)
    assert [r["path"] for r in rows] == [KEY] * len(events)


# Detail bytes cut at every length, with the extra block kept whole.
DETAIL_TRUNCATION = [
    (dr.REG_OPEN_KEY, dr.reg_open_create_detail(KEY, 0x2000000), dr.open_create_extra(0x20019, 2)),
    (dr.REG_SET_VALUE, dr.reg_set_value_detail(KEY, dr.REG_SZ, dr.reg_sz("text")), None),
    (dr.REG_SET_VALUE, dr.reg_set_value_detail(KEY, dr.REG_BINARY, b"\1\2\3\4\5"), None),
    (dr.REG_SET_VALUE, dr.reg_set_value_detail(KEY, dr.REG_MULTI_SZ, dr.reg_multi_sz(["a"])), None),
    (dr.REG_SET_INFO_KEY, dr.reg_set_info_key_detail(KEY, 0, 8, struct.pack("<Q", 9)), None),
    (dr.REG_LOAD_KEY, dr.reg_two_path_detail(KEY, HIVE), None),
    (
        dr.REG_ENUM_VALUE,
        dr.reg_enum_value_detail("HKU\\.DEFAULT", 3, 1, 64),
        dr.value_full_info(dr.REG_SZ, "Name", dr.reg_sz("v")),
    ),
    (dr.REG_ENUM_KEY, dr.reg_enum_key_detail(KEY, 3, 3, 64), dr.key_name_info("Sub")),
]

# Extra blocks cut at every length from one byte, with the detail bytes kept whole.
EXTRA_TRUNCATION = [
    (dr.REG_OPEN_KEY, dr.reg_open_create_detail(KEY, 0x2000000), dr.open_create_extra(0x20019, 2)),
    (dr.REG_QUERY_KEY, dr.reg_query_key_detail(KEY, 2, 44), dr.key_full_info(3, 7)),
    (dr.REG_QUERY_KEY, dr.reg_query_key_detail(KEY, 4, 36), dr.key_cached_info(3, 7)),
    (dr.REG_QUERY_KEY, dr.reg_query_key_detail(KEY, 1, 64), dr.key_node_info("Node")),
    (dr.REG_ENUM_KEY, dr.reg_enum_key_detail(KEY, 3, 0, 64), dr.key_basic_info("Sub")),
    (
        dr.REG_QUERY_VALUE,
        dr.reg_query_value_detail(KEY, 2, 64),
        dr.value_partial_info(dr.REG_MULTI_SZ, dr.reg_multi_sz(["ab", "cd"])),
    ),
    (
        dr.REG_ENUM_VALUE,
        dr.reg_enum_value_detail(KEY, 3, 2, 64),
        dr.value_partial_info(dr.REG_BINARY, b"\1\2\3\4\5\6"),
    ),
    (
        dr.REG_SET_VALUE,
        dr.reg_set_value_detail(KEY, dr.REG_SZ, dr.reg_sz("text"), include_data=False),
        dr.reg_sz("text"),
    ),
]


def assert_all_cuts_sane(tmp_path: Path, events: list[w.Event]) -> None:
    got = read_details(tmp_path, events)
    for cut in got:
        assert_sane_truncation(got[-1], cut)


@pytest.mark.parametrize(("operation", "detail", "extra"), DETAIL_TRUNCATION)
def test_truncated_registry_detail_stops_cleanly(
    tmp_path: Path, operation: int, detail: bytes, extra: bytes | None
) -> None:
    events = [reg_event(operation, detail[:n], extra) for n in range(1, len(detail) + 1)]
    assert_all_cuts_sane(tmp_path, events)


@pytest.mark.parametrize(("operation", "detail", "extra"), EXTRA_TRUNCATION)
def test_truncated_registry_extra_block_stops_cleanly(
    tmp_path: Path, operation: int, detail: bytes, extra: bytes
) -> None:
    events = [reg_event(operation, detail, extra[:n]) for n in range(1, len(extra) + 1)]
    assert_all_cuts_sane(tmp_path, events)
