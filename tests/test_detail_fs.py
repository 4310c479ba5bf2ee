"""Detail column of file-system events: handler choice, members, value forms, damage."""

from __future__ import annotations

import random
import struct
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, timedelta
from pathlib import Path

import _pml_core
import pytest

from vantrel.synth import writer as w
from vantrel.synth.detail import fs

WIDTHS = [pytest.param(True, id="64bit"), pytest.param(False, id="32bit")]


def wall_clock(dt: datetime) -> str:
    """The detail time text of a naive UTC datetime, written out independently."""
    hour12 = dt.hour % 12 or 12
    suffix = "AM" if dt.hour < 12 else "PM"
    return f"{dt.month}/{dt.day}/{dt.year} {hour12}:{dt.minute:02d}:{dt.second:02d} {suffix}"


T1 = datetime(2024, 3, 5, 14, 7, 9)
T2 = datetime(2023, 12, 31, 0, 0, 1)
T3 = datetime(2024, 7, 1, 12, 0, 0)
FT1, FT2, FT3 = (w.filetime(t) for t in (T1, T2, T3))
EPOCH_1601 = "1/1/1601 12:00:00 AM"


def read_details(
    tmp_path: Path,
    events: list[tuple[int, bytes, bytes | None]],
    is_64bit: bool = True,
    tz: int = 0,
) -> list[dict]:
    """Writes one file-system event per (operation, detail, extra) and reads their details."""
    log = w.Log(
        is_64bit=is_64bit,
        processes=[w.Process(process_index=1, pid=100, process_name="a.exe")],
        events=[
            w.Event(process_index=1, event_class=3, operation=op, detail=detail, extra_detail=extra)
            for op, detail, extra in events
        ],
    )
    path = tmp_path / "fs.pml"
    w.write_log(path, log)
    core = _pml_core.VantrelCore(str(path))
    rows = core.read_events_batch(list(range(len(events))), ["detail"], tz)
    return [row["detail"] for row in rows]


def read_detail(
    tmp_path: Path, op: int, detail: bytes, extra: bytes | None = None, is_64bit: bool = True
) -> dict:
    return read_details(tmp_path, [(op, detail, extra)], is_64bit)[0]


def same(got: dict, expected: dict) -> None:
    """Equal members in the same order."""
    assert list(got.items()) == list(expected.items())


@dataclass
class Case:
    id: str
    op: int
    detail: Callable[[bool], bytes]
    extra: bytes | None
    expected: dict


P = r"C:\dir\a.txt"

# ---------------------------------------------------------------- I/O operations

IO_CASES = [
    Case(
        "create-open",
        fs.OP_CREATE_FILE,
        lambda b: fs.create_file(P, 0x120089, 1, 0x60, 0x80, 0x3, 777, is_64bit=b),
        fs.open_result(1),
        {
            "Desired Access": "Generic Read",
            "Disposition": "Open",
            "Options": "Synchronous IO Non-Alert, Non-Directory File",
            "Attributes": "N",
            "ShareMode": "Read, Write",
            "AllocationSize": "n/a",
            "OpenResult": "Opened",
        },
    ),
    Case(
        "create-new",
        fs.OP_CREATE_FILE,
        lambda b: fs.create_file(P, 0x13019F, 2, 0, 0x21, 0x7, 4096, is_64bit=b),
        None,
        {
            "Desired Access": "Generic Read/Write, Delete",
            "Disposition": "Create",
            "Options": "",
            "Attributes": "RA",
            "ShareMode": "Read, Write, Delete",
            "AllocationSize": 4096,
        },
    ),
    Case(
        "create-impersonating",
        fs.OP_CREATE_FILE,
        lambda b: fs.create_file(
            P, 0x100080, 5, 0x1, 0, 0, 0, impersonating=fs.sid(1, 5, [18]), is_64bit=b
        ),
        fs.open_result(2),
        {
            "Desired Access": "Read Attributes, Synchronize",
            "Disposition": "OverwriteIf",
            "Options": "Directory",
            "Attributes": "n/a",
            "ShareMode": "None",
            "AllocationSize": 0,
            "Impersonating": "NT AUTHORITY\\SYSTEM",
        },
    ),
    Case(
        "create-unknown-numbers",
        fs.OP_CREATE_FILE,
        lambda b: fs.create_file(P, 0x200, 6, 0x40000, 0x100, 0x8, 1, is_64bit=b),
        fs.open_result(9),
        {
            "Desired Access": "None 0x200",
            "Disposition": "6",
            "Options": "0x40000",
            "Attributes": "0x100",
            "ShareMode": "0x8",
            "AllocationSize": 1,
            "OpenResult": "<unknown>",
        },
    ),
    Case(
        "read-flags-priority",
        fs.OP_READ_FILE,
        lambda b: fs.read_write(P, -512, 4096, 0x43, 3, is_64bit=b),
        None,
        {
            "Offset": "-512",
            "Length": "4096",
            "I/O Flags": "Non-cached, Paging I/O, Synchronous Paging I/O",
            "Priority": "Normal",
        },
    ),
    Case(
        "write-length-from-extra",
        fs.OP_WRITE_FILE,
        lambda b: fs.read_write(P, 1 << 40, 4096, 0x400000, 7, is_64bit=b),
        fs.transferred_length(100),
        {
            "Offset": str(1 << 40),
            "Length": "100",
            "I/O Flags": "Write Through",
            "Priority": "0x7",
        },
    ),
    Case(
        "read2-unnamed-flags",
        fs.OP_READ_FILE2,
        lambda b: fs.read_write(P, 0, 512, 0x80, 0, is_64bit=b),
        None,
        {"Offset": "0", "Length": "512"},
    ),
    Case(
        "write2-priority-critical",
        fs.OP_WRITE_FILE2,
        lambda b: fs.read_write(P, 8, 16, 0, 5, is_64bit=b),
        None,
        {"Offset": "8", "Length": "16", "Priority": "Critical"},
    ),
    Case(
        "mapping",
        fs.OP_CREATE_FILE_MAPPING,
        lambda b: fs.create_file_mapping(P, 1, 0x204, is_64bit=b),
        None,
        {"SyncType": "SyncTypeCreateSection", "PageProtection": "PAGE_READWRITE|PAGE_NOCACHE"},
    ),
    Case(
        "mapping-unnamed",
        fs.OP_CREATE_FILE_MAPPING,
        lambda b: fs.create_file_mapping(P, 7, 0x400, is_64bit=b),
        None,
        {"SyncType": "SyncType7"},
    ),
    Case(
        "mapping-masked-protection",
        fs.OP_CREATE_FILE_MAPPING,
        lambda b: fs.create_file_mapping(P, 0, 0x403, is_64bit=b),
        None,
        {"SyncType": "SyncTypeOther", "PageProtection": "0x003"},
    ),
    Case(
        "query-open",
        fs.OP_QUERY_OPEN,
        lambda b: fs.query_open(P, is_64bit=b),
        fs.query_open_result(0, FT1, FT2, FT3, 8192, 5000, 0x20),
        {
            "CreationTime": "n/a",
            "LastAccessTime": wall_clock(T1),
            "LastWriteTime": wall_clock(T2),
            "ChangeTime": wall_clock(T3),
            "AllocationSize": "8192",
            "EndOfFile": "5000",
            "FileAttributes": "A",
        },
    ),
    Case(
        "query-open-short-extra",
        fs.OP_QUERY_OPEN,
        lambda b: fs.query_open(P, is_64bit=b),
        fs.query_open_result(FT1)[:51],
        {},
    ),
    Case(
        "mdl-read-complete",
        fs.OP_FASTIO_MDL_READ_COMPLETE,
        lambda b: fs.mdl_complete(P, 0x11223344 if not b else 0xFFFF800012345678, is_64bit=b),
        None,
        None,  # width dependent, see test_mdl_pointer_width
    ),
    Case(
        "check-if-possible-read",
        fs.OP_FASTIO_CHECK_IF_POSSIBLE,
        lambda b: fs.check_if_possible(P, 100, 4096, 1, is_64bit=b),
        None,
        {"Operation": "Read", "Offset": "100", "Length": "4096"},
    ),
    Case(
        "check-if-possible-write",
        fs.OP_FASTIO_CHECK_IF_POSSIBLE,
        lambda b: fs.check_if_possible(P, -1, 0, 2, is_64bit=b),
        None,
        {"Operation": "Write", "Offset": "-1", "Length": "0"},
    ),
    Case(
        "acquire-for-mod-write",
        fs.OP_FASTIO_ACQUIRE_FOR_MOD_WRITE,
        lambda b: fs.acquire_for_mod_write(P, 8192, is_64bit=b),
        None,
        {"EndingOffset": "8192"},
    ),
    Case(
        "ioctl-unnamed",
        fs.OP_DEVICE_IO_CONTROL,
        lambda b: fs.control(P, 0x00220003, 5, 6, is_64bit=b),
        None,
        {"Control": "0x220003 (Device:0x22 Function:0 Method: 3)"},
    ),
    Case(
        "fsctl-named",
        fs.OP_FILE_SYSTEM_CONTROL,
        lambda b: fs.control(P, 0x00090028, 5, 6, is_64bit=b),
        None,
        {"Control": "FSCTL_IS_VOLUME_MOUNTED"},
    ),
    Case(
        "fsctl-pipe-transceive",
        fs.OP_FILE_SYSTEM_CONTROL,
        lambda b: fs.control(P, 0x0011C017, 10, 20, is_64bit=b),
        None,
        {"Control": "FSCTL_PIPE_TRANSCEIVE", "WriteLength": "10", "ReadLength": "20"},
    ),
    Case(
        "ioctl-function-method",
        fs.OP_DEVICE_IO_CONTROL,
        lambda b: fs.control(P, 0x0007405C, is_64bit=b),
        None,
        {"Control": "0x7405c (Device:0x7 Function:23 Method: 0)"},
    ),
    Case(
        "lock",
        fs.OP_LOCK_UNLOCK_FILE,
        lambda b: fs.lock_unlock(P, 10, 20, fs.SUB_LOCK_FILE, True, False, is_64bit=b),
        None,
        {"Exclusive": "True", "Offset": "10", "Length": "20", "Fail Immediately": "False"},
    ),
    Case(
        "lock-fail-immediately",
        fs.OP_LOCK_UNLOCK_FILE,
        lambda b: fs.lock_unlock(P, -5, 1, fs.SUB_LOCK_FILE, False, True, is_64bit=b),
        None,
        {"Exclusive": "False", "Offset": "-5", "Length": "1", "Fail Immediately": "True"},
    ),
    Case(
        "unlock-single",
        fs.OP_LOCK_UNLOCK_FILE,
        lambda b: fs.lock_unlock(P, 4096, 512, fs.SUB_UNLOCK_FILE_SINGLE, True, True, is_64bit=b),
        None,
        {"Offset": "4096", "Length": "512"},
    ),
    Case(
        "query-security",
        fs.OP_QUERY_SECURITY_FILE,
        lambda b: fs.security(P, 0x5 | 0x10000 | 0x400, is_64bit=b),
        None,
        {"Information": "Owner, DACL, Unprotected DACL"},
    ),
    Case(
        "set-security-all-named",
        fs.OP_SET_SECURITY_FILE,
        lambda b: fs.security(P, 0x371FF, is_64bit=b),
        None,
        {
            "Information": "Owner, Group, DACL, SACL, Label, Attribute, Scope, "
            "Process Trust Label, Access Filter, Backup, Protected DACL, Protected SACL, "
            "Unprotected DACL, Unprotected SACL"
        },
    ),
    Case(
        "query-security-nothing",
        fs.OP_QUERY_SECURITY_FILE,
        lambda b: fs.security(P, 0, is_64bit=b),
        None,
        {},
    ),
    Case(
        "notify-zero",
        fs.OP_DIRECTORY_CONTROL,
        lambda b: fs.notify_change_directory(P, 0, is_64bit=b),
        None,
        {"Filter": "0x0"},
    ),
    Case(
        "notify-names",
        fs.OP_DIRECTORY_CONTROL,
        lambda b: fs.notify_change_directory(P, 0x3, is_64bit=b),
        None,
        {"Filter": "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME"},
    ),
    Case(
        "notify-unnamed-bits",
        fs.OP_DIRECTORY_CONTROL,
        lambda b: fs.notify_change_directory(P, 0x1080, is_64bit=b),
        None,
        {"Filter": "0x1080"},
    ),
    Case(
        "notify-mixed",
        fs.OP_DIRECTORY_CONTROL,
        lambda b: fs.notify_change_directory(P, 0x80 | 0x800 | 0x40, is_64bit=b),
        None,
        {"Filter": "FILE_NOTIFY_CHANGE_CREATION, FILE_NOTIFY_CHANGE_STREAM_WRITE"},
    ),
]

NO_HANDLER_CASES = [
    Case(
        "label-volume",
        fs.OP_QUERY_VOLUME_INFORMATION,
        lambda b: fs.info_request(2, P, b),
        b"x" * 64,
        {},
    ),
    Case("close", fs.OP_IRP_MJ_CLOSE, lambda b: fs.query_open(P, b), None, {}),
    Case("flush", fs.OP_FLUSH_BUFFERS_FILE, lambda b: fs.query_open(P, b), None, {}),
    Case(
        "query-info-unknown-class",
        fs.OP_QUERY_INFORMATION_FILE,
        lambda b: fs.info_request(99, P, b),
        b"x" * 64,
        {},
    ),
    Case(
        "set-info-unknown-class",
        fs.OP_SET_INFORMATION_FILE,
        lambda b: fs.info_request(99, P, b),
        None,
        {},
    ),
    Case(
        "directory-control-other",
        fs.OP_DIRECTORY_CONTROL,
        lambda b: fs.info_request(3, P, b),
        None,
        {},
    ),
]


def run_cases(tmp_path: Path, cases: list[Case], is_64bit: bool) -> None:
    cases = [c for c in cases if c.expected is not None]
    got = read_details(tmp_path, [(c.op, c.detail(is_64bit), c.extra) for c in cases], is_64bit)
    for case, detail in zip(cases, got, strict=True):
        assert list(detail.items()) == list(case.expected.items()), case.id


@pytest.mark.parametrize("is_64bit", WIDTHS)
def test_io_operations(tmp_path: Path, is_64bit: bool) -> None:
    run_cases(tmp_path, IO_CASES, is_64bit)


@pytest.mark.parametrize("is_64bit", WIDTHS)
def test_operations_without_handler_give_empty_object(tmp_path: Path, is_64bit: bool) -> None:
    run_cases(tmp_path, NO_HANDLER_CASES, is_64bit)


def test_mdl_pointer_width(tmp_path: Path) -> None:
    wide = fs.mdl_complete(P, 0xFFFF800012345678, is_64bit=True)
    narrow = fs.mdl_complete(P, 0x11223344, is_64bit=False)
    same(
        read_detail(tmp_path, fs.OP_FASTIO_MDL_WRITE_COMPLETE, wide), {"MDL": "0xffff800012345678"}
    )
    same(
        read_detail(tmp_path, fs.OP_FASTIO_MDL_READ_COMPLETE, narrow, is_64bit=False),
        {"MDL": "0x11223344"},
    )


def test_offsets_follow_pointer_width(tmp_path: Path) -> None:
    """A 64-bit read keeps its offset at io+28, a 32-bit one at io+20: reading a 32-bit detail
    as 64-bit must not find it."""
    narrow = fs.read_write(P, 777, 1, is_64bit=False)
    assert read_detail(tmp_path, fs.OP_READ_FILE, narrow, is_64bit=False)["Offset"] == "777"
    wide = fs.read_write(P, 777, 1, is_64bit=True)
    assert read_detail(tmp_path, fs.OP_READ_FILE, wide, is_64bit=True)["Offset"] == "777"
    # The same bytes in a log of the other width put the path elsewhere and the offset is lost.
    assert read_detail(tmp_path, fs.OP_READ_FILE, narrow, is_64bit=True)["Offset"] != "777"


def test_create_file_with_only_the_sub_operation_byte(tmp_path: Path) -> None:
    same(
        read_detail(tmp_path, fs.OP_CREATE_FILE, b"\x00"),
        {
            "Desired Access": "None 0x0",
            "Disposition": "Supersede",
            "Options": "",
            "Attributes": "n/a",
            "ShareMode": "None",
            "AllocationSize": 0,
        },
    )


def test_time_texts_follow_the_offset(tmp_path: Path) -> None:
    detail = fs.query_open(P)
    extra = fs.query_open_result(FT1, FT1, FT1, FT1, 0, 0, 0)
    for tz in (3600, -5 * 3600 - 1800):
        got = read_details(tmp_path, [(fs.OP_QUERY_OPEN, detail, extra)], tz=tz)[0]
        text = wall_clock(T1 + timedelta(seconds=tz))
        assert [got[k] for k in ("CreationTime", "ChangeTime")] == [text, text]
        assert got["FileAttributes"] == "n/a"


# ---------------------------------------------------------------- information classes

Q = fs.OP_QUERY_INFORMATION_FILE
V = fs.OP_QUERY_VOLUME_INFORMATION
S = fs.OP_SET_INFORMATION_FILE


def info(sub_op: int) -> Callable[[bool], bytes]:
    return lambda b: fs.info_request(sub_op, P, is_64bit=b)


INFO_CASES = [
    Case(
        "volume-info",
        V,
        info(fs.SUB_QUERY_INFORMATION_VOLUME),
        fs.volume_info_result(0, 0x1A2B3C4D, "DATA", True),
        {
            "VolumeCreationTime": EPOCH_1601,
            "VolumeSerialNumber": "1A2B-3C4D",
            "SupportsObjects": "True",
            "VolumeLabel": "DATA",
        },
    ),
    Case(
        "volume-info-no-label",
        V,
        info(fs.SUB_QUERY_INFORMATION_VOLUME),
        fs.volume_info_result(FT2, 0xABCD, "", False)[:17],
        {
            "VolumeCreationTime": wall_clock(T2),
            "VolumeSerialNumber": "0000-ABCD",
            "SupportsObjects": "False",
            "VolumeLabel": "",
        },
    ),
    Case(
        "volume-info-label-cut-to-data",
        V,
        info(fs.SUB_QUERY_INFORMATION_VOLUME),
        fs.volume_info_result(0, 1, "ABCDE", False)[:23],
        {
            "VolumeCreationTime": EPOCH_1601,
            "VolumeSerialNumber": "0000-0001",
            "SupportsObjects": "False",
            "VolumeLabel": "AB",
        },
    ),
    Case(
        "volume-size",
        V,
        info(fs.SUB_QUERY_SIZE_INFORMATION_VOLUME),
        fs.size_volume_result(1 << 40, 12345, 8, 512),
        {
            "TotalAllocationUnits": str(1 << 40),
            "AvailableAllocationUnits": "12345",
            "SectorsPerAllocationUnit": "8",
            "BytesPerSector": "512",
        },
    ),
    Case(
        "volume-full-size",
        V,
        info(fs.SUB_QUERY_FULL_SIZE_INFORMATION_VOLUME),
        fs.full_size_volume_result(1000, 200, 300, 8, 4096),
        {
            "TotalAllocationUnits": "1000",
            "CallerAvailableAllocationUnits": "200",
            "ActualAvailableAllocationUnits": "300",
            "SectorsPerAllocationUnit": "8",
            "BytesPerSector": "4096",
        },
    ),
    Case(
        "volume-device",
        V,
        info(fs.SUB_QUERY_DEVICE_INFORMATION_VOLUME),
        fs.device_volume_result(7, 0x21 | 0x100),
        {"DeviceType": "Disk", "Characteristics": "Removable, Mounted"},
    ),
    Case(
        "volume-device-unknown",
        V,
        info(fs.SUB_QUERY_DEVICE_INFORMATION_VOLUME),
        fs.device_volume_result(0x50, 0),
        {"DeviceType": "0x50"},
    ),
    Case(
        "volume-device-last",
        V,
        info(fs.SUB_QUERY_DEVICE_INFORMATION_VOLUME),
        fs.device_volume_result(45, 0x80),
        {"DeviceType": "ACPI", "Characteristics": "Secure Open"},
    ),
    Case(
        "volume-device-network-fs",
        V,
        info(fs.SUB_QUERY_DEVICE_INFORMATION_VOLUME),
        fs.device_volume_result(20, 0x10),
        {"DeviceType": "Network File System", "Characteristics": "Remote"},
    ),
    Case(
        "volume-attributes",
        V,
        info(fs.SUB_QUERY_ATTRIBUTE_INFORMATION_VOLUME),
        fs.attribute_volume_result(0x3 | 0x1000000, 255, "NTFS"),
        {
            "FileSystemAttributes": "Case Preserved, Case Sensitive, 0x1000000",
            "MaximumComponentNameLength": "255",
            "FileSystemName": "NTFS",
        },
    ),
    Case(
        "volume-attributes-none",
        V,
        info(fs.SUB_QUERY_ATTRIBUTE_INFORMATION_VOLUME),
        fs.attribute_volume_result(0, -1, ""),
        {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "-1"},
    ),
    Case(
        "volume-attributes-only-unnamed",
        V,
        info(fs.SUB_QUERY_ATTRIBUTE_INFORMATION_VOLUME),
        fs.attribute_volume_result(0x100, 12, "FAT32")[:18],
        {"FileSystemAttributes": "0x100", "MaximumComponentNameLength": "12"},
    ),
    Case(
        "query-basic",
        Q,
        info(fs.SUB_QUERY_BASIC),
        fs.basic_info(0, FT1, FT2, FT3, 0x20),
        {
            "CreationTime": "n/a",
            "LastAccessTime": wall_clock(T1),
            "LastWriteTime": wall_clock(T2),
            "ChangeTime": wall_clock(T3),
            "FileAttributes": "A",
        },
    ),
    Case(
        "query-standard",
        Q,
        info(fs.SUB_QUERY_STANDARD),
        fs.standard_info_result(4096, 10, 1, False, False)[:22],
        {
            "AllocationSize": "4096",
            "EndOfFile": "10",
            "NumberOfLinks": "1",
            "DeletePending": "False",
            "Directory": "False",
        },
    ),
    Case(
        "query-standard-flags",
        Q,
        info(fs.SUB_QUERY_STANDARD),
        fs.standard_info_result(0, 0, 3, True, True),
        {
            "AllocationSize": "0",
            "EndOfFile": "0",
            "NumberOfLinks": "3",
            "DeletePending": "True",
            "Directory": "True",
        },
    ),
    Case(
        "query-internal",
        Q,
        info(fs.SUB_QUERY_INTERNAL),
        fs.internal_info_result(0x1F00000000ABCD),
        {"IndexNumber": "0x1f00000000abcd"},
    ),
    Case(
        "query-name",
        Q,
        info(fs.SUB_QUERY_NAME),
        fs.name_info_result("\\dir\\a.txt"),
        {"Name": "\\dir\\a.txt"},
    ),
    Case(
        "query-name-longer-than-data",
        Q,
        info(fs.SUB_QUERY_NAME),
        fs.name_info_result("\\dir\\a.txt")[:10],
        {"Name": "\\di"},
    ),
    Case("query-name-empty", Q, info(fs.SUB_QUERY_NAME), fs.name_info_result(""), {}),
    Case(
        "query-all",
        Q,
        info(fs.SUB_QUERY_ALL),
        fs.all_info_result(FT1, FT2, FT3, 0, 0x2020, 4096, 10) + b"\x00" * 40,
        {
            "CreationTime": wall_clock(T1),
            "LastAccessTime": wall_clock(T2),
            "LastWriteTime": wall_clock(T3),
            "ChangeTime": "n/a",
            "FileAttributes": "ANCI",
            "AllocationSize": "4096",
            "EndOfFile": "10",
        },
    ),
    Case(
        "query-network-open",
        Q,
        info(fs.SUB_QUERY_NETWORK_OPEN),
        fs.network_open_info_result(FT1, FT1, FT2, FT3, 8192, 8000, 0x410),
        {
            "CreationTime": wall_clock(T1),
            "LastAccessTime": wall_clock(T1),
            "LastWriteTime": wall_clock(T2),
            "ChangeTime": wall_clock(T3),
            "AllocationSize": "8192",
            "EndOfFile": "8000",
            "FileAttributes": "DRP",
        },
    ),
    Case(
        "query-attribute-tag",
        Q,
        info(fs.SUB_QUERY_ATTRIBUTE_TAG),
        fs.attribute_tag_result(0, 0xA000000C),
        {"Attributes": "n/a", "ReparseTag": "0xa000000c"},
    ),
    Case(
        "set-basic",
        S,
        lambda b: fs.set_basic_info(P, 0, FT1, 0, 0, 0x1, is_64bit=b),
        None,
        {
            "CreationTime": EPOCH_1601,
            "LastAccessTime": wall_clock(T1),
            "LastWriteTime": EPOCH_1601,
            "ChangeTime": EPOCH_1601,
            "FileAttributes": "R",
        },
    ),
    Case(
        "set-allocation",
        S,
        lambda b: fs.set_allocation(P, -1, is_64bit=b),
        None,
        {"AllocationSize": "-1"},
    ),
    Case(
        "set-eof",
        S,
        lambda b: fs.set_end_of_file(P, 123456789012, is_64bit=b),
        None,
        {"EndOfFile": "123456789012"},
    ),
    Case(
        "set-disposition",
        S,
        lambda b: fs.set_disposition(P, True, is_64bit=b),
        None,
        {"Delete": "True"},
    ),
    Case(
        "set-disposition-absent",
        S,
        lambda b: fs.info_request(fs.SUB_SET_DISPOSITION, P, is_64bit=b),
        None,
        {"Delete": "False"},
    ),
    Case(
        "set-disposition-ex",
        S,
        lambda b: fs.set_disposition_ex(P, 0x3, is_64bit=b),
        None,
        {"Delete": "True"},
    ),
    Case(
        "set-disposition-ex-no-delete-bit",
        S,
        lambda b: fs.set_disposition_ex(P, 0x2, is_64bit=b),
        None,
        {"Delete": "False"},
    ),
    Case(
        "rename-relative",
        S,
        lambda b: fs.set_rename(P, "b.txt", True, is_64bit=b),
        None,
        {"ReplaceIfExists": "True", "FileName": "C:\\dir\\b.txt"},
    ),
    Case(
        "rename-absolute",
        S,
        lambda b: fs.set_rename(P, "\\??\\D:\\x.txt", False, fs.SUB_SET_RENAME_EX, is_64bit=b),
        None,
        {"ReplaceIfExists": "False", "FileName": "\\??\\D:\\x.txt"},
    ),
    Case(
        "link-on-path-without-backslash",
        S,
        lambda b: fs.set_rename("a.txt", "b.txt", False, fs.SUB_SET_LINK, is_64bit=b),
        None,
        {"ReplaceIfExists": "False", "FileName": "b.txt"},
    ),
    Case(
        "rename-ascii-path",
        S,
        lambda b: fs.fs_detail(
            fs.SUB_SET_RENAME_EX_BYPASS,
            "C:\\x\\y.dat",
            trailing=fs.set_rename("", "z.dat", is_64bit=b)[5 * (8 if b else 4) + 28 :],
            is_64bit=b,
            ascii=True,
        ),
        None,
        {"ReplaceIfExists": "False", "FileName": "C:\\x\\z.dat"},
    ),
    Case(
        "rename-empty-target",
        S,
        lambda b: fs.set_rename(P, "", True, is_64bit=b),
        None,
        {"ReplaceIfExists": "True"},
    ),
]


@pytest.mark.parametrize("is_64bit", WIDTHS)
def test_information_classes(tmp_path: Path, is_64bit: bool) -> None:
    run_cases(tmp_path, INFO_CASES, is_64bit)


# Handlers that read the extra block and the smallest block they accept.
MIN_EXTRA = [
    (V, fs.SUB_QUERY_INFORMATION_VOLUME, 17),
    (V, fs.SUB_QUERY_SIZE_INFORMATION_VOLUME, 24),
    (V, fs.SUB_QUERY_DEVICE_INFORMATION_VOLUME, 8),
    (V, fs.SUB_QUERY_ATTRIBUTE_INFORMATION_VOLUME, 12),
    (V, fs.SUB_QUERY_FULL_SIZE_INFORMATION_VOLUME, 32),
    (Q, fs.SUB_QUERY_BASIC, 36),
    (Q, fs.SUB_QUERY_STANDARD, 18),
    (Q, fs.SUB_QUERY_INTERNAL, 8),
    (Q, fs.SUB_QUERY_ALL, 56),
    (Q, fs.SUB_QUERY_NETWORK_OPEN, 52),
    (Q, fs.SUB_QUERY_ATTRIBUTE_TAG, 8),
    (fs.OP_QUERY_OPEN, 0, 52),
]


def test_extra_block_below_minimum_writes_nothing(tmp_path: Path) -> None:
    filler = bytes(range(1, 200))
    events = []
    for op, sub_op, minimum in MIN_EXTRA:
        detail = fs.info_request(sub_op, P)
        events += [(op, detail, filler[: minimum - 1]), (op, detail, filler[:minimum])]
    got = read_details(tmp_path, events)
    for i, (op, sub_op, minimum) in enumerate(MIN_EXTRA):
        assert got[2 * i] == {}, (op, sub_op, minimum - 1)
        assert got[2 * i + 1] != {}, (op, sub_op, minimum)


def test_standard_information_short_blocks(tmp_path: Path) -> None:
    """Reads run in sequence and a field that does not fit leaves the position where it was,
    so a block cut inside the link count takes the two flags from where the count would be."""
    full = struct.pack("<QQIBB2x", 4096, 10, 0x0101, 1, 1)
    base = {"AllocationSize": "4096", "EndOfFile": "10"}
    cases = {
        18: {"NumberOfLinks": "0", "DeletePending": "True", "Directory": "True"},
        20: {"NumberOfLinks": str(0x0101), "DeletePending": "False", "Directory": "False"},
        21: {"NumberOfLinks": str(0x0101), "DeletePending": "True", "Directory": "False"},
    }
    detail = fs.info_request(fs.SUB_QUERY_STANDARD, P)
    got = read_details(tmp_path, [(Q, detail, full[:n]) for n in cases])
    for detail_dict, expected in zip(got, cases.values(), strict=True):
        same(detail_dict, base | expected)


def test_set_classes_need_their_values(tmp_path: Path) -> None:
    events = [
        (S, fs.set_basic_info(P, FT1)[:-1], None),
        (S, fs.set_allocation(P, 5)[:-1], None),
        (S, fs.set_end_of_file(P, 5)[:-1], None),
        (S, fs.info_request(fs.SUB_SET_RENAME, P), None),
        (S, fs.info_request(fs.SUB_SET_DISPOSITION_EX, P) + b"\x01\x00\x00", None),
    ]
    got = read_details(tmp_path, events)
    assert got == [{}, {}, {}, {}, {"Delete": "False"}]


def test_rename_target_not_fitting_stops_after_flag(tmp_path: Path) -> None:
    for is_64bit in (True, False):
        detail = fs.set_rename(P, "b.txt", True, is_64bit=is_64bit)
        got = read_detail(tmp_path, S, detail[:-1], is_64bit=is_64bit)
        same(got, {"ReplaceIfExists": "True"})


# ---------------------------------------------------------------- directories

NAMES = [f"file{i}.txt" for i in range(10)]
QDIR = fs.OP_DIRECTORY_CONTROL


@pytest.mark.parametrize("is_64bit", WIDTHS)
@pytest.mark.parametrize(
    ("info_class", "class_name"),
    [
        (1, "FileDirectoryInformation"),
        (2, "FileFullDirectoryInformation"),
        (3, "FileBothDirectoryInformation"),
        (12, "FileNamesInformation"),
        (37, "FileIdBothDirectoryInformation"),
        (38, "FileIdFullDirectoryInformation"),
    ],
)
def test_directory_listing_per_class(
    tmp_path: Path, is_64bit: bool, info_class: int, class_name: str
) -> None:
    events = [
        (
            QDIR,
            fs.query_directory(P, info_class, "*.txt", is_64bit),
            fs.directory_listing(info_class, NAMES[:3]),
        ),
        (
            QDIR,
            fs.query_directory(P, info_class, None, is_64bit),
            fs.directory_listing(info_class, NAMES),
        ),
    ]
    with_filter, without = read_details(tmp_path, events, is_64bit)
    same(
        with_filter,
        {
            "FileInformationClass": class_name,
            "Filter": "*.txt",
            "2": NAMES[0],
            "3": NAMES[1],
            "4": NAMES[2],
        },
    )
    same(
        without,
        {"FileInformationClass": class_name} | {str(i + 1): NAMES[i] for i in range(6)},
    )


def test_directory_listing_edges(tmp_path: Path) -> None:
    two = fs.directory_listing(3, ["a", "b"])
    first_len = struct.unpack_from("<I", two, 0)[0]
    stop_after_first = bytearray(two)
    struct.pack_into("<I", stop_after_first, 0, 0)
    empty_name_first = fs.directory_listing(3, ["", "x", "y"])
    events = [
        # An unknown class is a bare number and lists nothing.
        (QDIR, fs.query_directory(P, 5, "*"), fs.directory_listing(3, ["a"])),
        # Next-entry offset 0 ends the listing.
        (QDIR, fs.query_directory(P, 3), bytes(stop_after_first)),
        # An entry without a name still counts.
        (QDIR, fs.query_directory(P, 3), empty_name_first),
        # A next-entry offset past the data ends the listing.
        (QDIR, fs.query_directory(P, 3), fs.directory_listing(3, ["a"], last_next=0x7FFFFFF0)),
        # The second entry's name runs past the data: it is skipped.
        (QDIR, fs.query_directory(P, 3), two[: first_len + 95]),
        # An ASCII search pattern; an empty pattern writes no filter.
        (QDIR, fs.query_directory(P, 12, "*.DLL", ascii_pattern=True), None),
        (QDIR, fs.query_directory(P, 12, ""), fs.directory_listing(12, ["n"])),
        # A pattern that does not fit in the detail is dropped.
        (QDIR, fs.query_directory(P, 12, "abc")[:-1], None),
    ]
    got = read_details(tmp_path, events)
    assert got == [
        {"FileInformationClass": 5, "Filter": "*"},
        {"FileInformationClass": "FileBothDirectoryInformation", "1": "a"},
        {"FileInformationClass": "FileBothDirectoryInformation", "2": "x", "3": "y"},
        {"FileInformationClass": "FileBothDirectoryInformation", "1": "a"},
        {"FileInformationClass": "FileBothDirectoryInformation", "1": "a"},
        {"FileInformationClass": "FileNamesInformation", "Filter": "*.DLL"},
        {"FileInformationClass": "FileNamesInformation", "1": "n"},
        {"FileInformationClass": "FileNamesInformation"},
    ]


# ---------------------------------------------------------------- names of numbers

ACCESS = [
    (0, "None 0x0"),
    (0x200, "None 0x200"),
    (0x100080, "Read Attributes, Synchronize"),
    (0x120089, "Generic Read"),
    (0x1F01FF, "All Access"),
    (0xC0000000, "Generic Read/Write"),
    (0x80120116, "Generic Read/Write"),
    (0x1200A9, "Generic Read/Execute"),
    (0x120116, "Generic Write"),
    (0x1200A0, "Generic Execute"),
    (0x10000000, "Generic All"),
    (0x120189, "Generic Read, Write Attributes"),
    (0x13019F, "Generic Read/Write, Delete"),
    (0x80100080, "Generic Read, Read Attributes, Synchronize"),
    (
        0x03000007,
        "Maximum Allowed, Access System Security, Read Data/List Directory, "
        "Write Data/Add File, Append Data/Add Subdirectory/Create Pipe Instance",
    ),
    (
        0x1F0000 | 0x78,
        "Read EA, Write EA, Execute/Traverse, Delete Child, Delete, Read Control, "
        "Write DAC, Write Owner, Synchronize",
    ),
    # Earlier composite rows consume bits first: 0x12019F is taken out of 0x1F01FF.
    (
        0x1F01FF | 0x2000000,
        "Generic Read/Write, Maximum Allowed, Execute/Traverse, Delete Child, Delete, "
        "Write DAC, Write Owner",
    ),
]
OPTIONS = [
    (0x60, "Synchronous IO Non-Alert, Non-Directory File"),
    (0x10001, "Directory, Open Requiring Oplock"),
    (
        0xF30000,
        "Reserve OpFilter, Open Reparse Point, Open No Recall, Open For Free Space Query, "
        "Open Requiring Oplock, Disallow Exclusive",
    ),
    (0x40000 | 0x400, "Open for Recovery"),
    (
        0x4000 | 0x8000 | 0x2000 | 0x1000,
        "Delete On Close, Open By ID, Open For Backup, No Compression",
    ),
    (0x80000, "0x80000"),
]
SHARE = [
    (0, "None"),
    (0x1, "Read"),
    (0x5, "Read, Delete"),
    (0x6, "Write, Delete"),
    (0xFF0, "0xff0"),
]
ATTRIBUTES = [
    (0, "n/a"),
    (0x80, "N"),
    (0x40, "T"),
    (0x100, "0x100"),
    (0x8, "0x8"),
    (0x2020, "ANCI"),
    (0x410, "DRP"),
    (0x7, "RHS"),
    (0x5800, "COE"),
    (0xFFFF, "RHSDATCOENNCISFRP"),
]
DISPOSITIONS = [(0, "Supersede"), (3, "OpenIf"), (4, "Overwrite"), (5, "OverwriteIf"), (200, "200")]
OPEN_RESULTS = [
    (0, "Superseded"),
    (3, "Overwritten"),
    (4, "Exists"),
    (5, "DoesNotExist"),
    (6, "<unknown>"),
]


def test_create_file_names(tmp_path: Path) -> None:
    events = []
    expected = []
    fields = [
        ("desired_access", "Desired Access", ACCESS),
        ("options", "Options", OPTIONS),
        ("share_mode", "ShareMode", SHARE),
        ("attributes", "Attributes", ATTRIBUTES),
        ("disposition", "Disposition", DISPOSITIONS),
    ]
    for argument, key, table in fields:
        for value, text in table:
            events.append((fs.OP_CREATE_FILE, fs.create_file(P, **{argument: value}), None))
            expected.append((key, text))
    for result, text in OPEN_RESULTS:
        events.append((fs.OP_CREATE_FILE, fs.create_file(P), fs.open_result(result)))
        expected.append(("OpenResult", text))
    got = read_details(tmp_path, events)
    assert [(key, detail[key]) for (key, _), detail in zip(expected, got, strict=True)] == expected


PAGE_PROTECTION = [
    (0x20, "PAGE_EXECUTE_READ"),
    (0x30, "PAGE_EXECUTE"),
    (0xC0, "PAGE_EXECUTE_READWRITE"),
    (0x80, "PAGE_EXECUTE_WRITECOPY"),
    (0x41, "PAGE_EXECUTE_READWRITE"),
    (0x1, "PAGE_NOACCESS"),
    (0x8, "PAGE_WRITECOPY"),
    (0x3, "0x003"),
    (0x202, "PAGE_READONLY|PAGE_NOCACHE"),
    (0x104, "PAGE_READWRITE"),
    (0x210, "PAGE_EXECUTE|PAGE_NOCACHE"),
    (0x200, "0x200"),
    (0x303, "0x303"),
]
IO_FLAGS = [
    (0x1, "Non-cached"),
    (0x43, "Non-cached, Paging I/O, Synchronous Paging I/O"),
    (0x400002, "Paging I/O, Write Through"),
    (0x800000 | 0x40, "Synchronous Paging I/O"),
    (0x80 | 0x200000, None),
]


def test_section_and_io_flag_names(tmp_path: Path) -> None:
    events = [
        (fs.OP_CREATE_FILE_MAPPING, fs.create_file_mapping(P, 0, prot), None)
        for prot, _ in PAGE_PROTECTION
    ]
    events += [(fs.OP_READ_FILE, fs.read_write(P, flags=flags), None) for flags, _ in IO_FLAGS]
    got = read_details(tmp_path, events)
    protections = [d.get("PageProtection") for d in got[: len(PAGE_PROTECTION)]]
    assert protections == [text for _, text in PAGE_PROTECTION]
    io_flags = [d.get("I/O Flags") for d in got[len(PAGE_PROTECTION) :]]
    assert io_flags == [text for _, text in IO_FLAGS]


SIDS = [
    (fs.sid(1, 5, [18]), "NT AUTHORITY\\SYSTEM"),
    (fs.sid(1, 5, [2]), "NT AUTHORITY\\NETWORK"),
    (fs.sid(1, 5, [11]), "NT AUTHORITY\\Authenticated Users"),
    (fs.sid(1, 5, [20]), "NT AUTHORITY\\NETWORK SERVICE"),
    (fs.sid(1, 5, [32, 544]), "BUILTIN\\Administrators"),
    (fs.sid(1, 5, [32, 554]), "BUILTIN\\Pre-Windows 2000 Compatible Access"),
    (fs.sid(1, 5, [32, 556]), "BUILTIN\\Network Configuration Operators"),
    (fs.sid(1, 16, [0x2000]), "Mandatory Label\\Medium Mandatory Level"),
    (fs.sid(1, 16, [0]), "Mandatory Label\\Untrusted Mandatory Level"),
    (fs.sid(1, 16, [0x5000]), "Mandatory Label\\Protected Process Mandatory Level"),
    (fs.sid(1, 5, [10]), "S-1-5-10"),
    (fs.sid(1, 5, [32, 553]), "S-1-5-32-553"),
    (fs.sid(1, 5, [33, 544]), "S-1-5-33-544"),
    (fs.sid(1, 5, [18, 0]), "S-1-5-18-0"),
    (fs.sid(1, 16, [0x2100]), "S-1-16-8448"),
    (fs.sid(1, 5, [21, 100, 200, 300, 1001]), "S-1-5-21-100-200-300-1001"),
    (fs.sid(1, 5, []), "S-1-5"),
    (fs.sid(2, 0x0102_0304_0506, [0xFFFFFFFF]), "S-2-1108152157446-4294967295"),
    (fs.sid(1, 5, list(range(1, 11))), "S-1-5-1-2-3-4-5-6-7-8-9-10"),
    # Too short for the declared sub-authorities, or for the fixed part: no member.
    (fs.sid(1, 5, [21, 100, 200, 300], count=5), None),
    (fs.sid(1, 5, [])[:7], None),
]


@pytest.mark.parametrize("is_64bit", WIDTHS)
def test_impersonation_sids(tmp_path: Path, is_64bit: bool) -> None:
    events = [
        (
            fs.OP_CREATE_FILE,
            fs.create_file(P, impersonating=sid, is_64bit=is_64bit),
            fs.open_result(1),
        )
        for sid, _ in SIDS
    ]
    got = read_details(tmp_path, events, is_64bit)
    assert [d.get("Impersonating") for d in got] == [text for _, text in SIDS]
    # A SID of any kind suppresses the open result.
    assert all("OpenResult" not in d for d in got)


def test_sid_cut_by_end_of_detail(tmp_path: Path) -> None:
    detail = fs.create_file(P, impersonating=fs.sid(1, 5, [18]))
    got = read_detail(tmp_path, fs.OP_CREATE_FILE, detail[:-1], fs.open_result(1))
    assert "Impersonating" not in got and "OpenResult" not in got


# ---------------------------------------------------------------- damaged details


def all_cases(is_64bit: bool) -> list[tuple[str, int, bytes, bytes | None, dict]]:
    out = []
    for case in IO_CASES + INFO_CASES:
        expected = case.expected
        if expected is None:
            expected = {"MDL": ""}
        if case.id == "create-impersonating":
            # Cut before the SID length byte, the event reads as one without a SID.
            expected = expected | {"OpenResult": ""}
        out.append((case.id, case.op, case.detail(is_64bit), case.extra, expected))
    listing = fs.directory_listing(3, NAMES[:4])
    out.append(
        (
            "dir",
            QDIR,
            fs.query_directory(P, 3, "*", is_64bit),
            listing,
            {"FileInformationClass": 0, "Filter": 0, "1": 0, "2": 0, "3": 0, "4": 0, "5": 0},
        )
    )
    return out


@pytest.mark.parametrize("is_64bit", WIDTHS)
def test_truncated_detail_stops_cleanly(tmp_path: Path, is_64bit: bool) -> None:
    """Every prefix of every detail (and of every extra block) decodes to a subset of the
    members of the whole event, never to other keys."""
    events = []
    allowed = []
    for _, op, detail, extra, expected in all_cases(is_64bit):
        keys = set(expected)
        for n in range(len(detail)):
            events.append((op, detail[:n], extra))
            allowed.append(keys)
        for n in range(1, len(extra or b"")):
            events.append((op, detail, extra[:n]))
            allowed.append(keys)
    got = read_details(tmp_path, events, is_64bit)
    for (op, detail, extra), keys, result in zip(events, allowed, got, strict=True):
        assert set(result) <= keys, (op, detail, extra, result)


def test_random_bytes_never_break_the_column(tmp_path: Path) -> None:
    rng = random.Random(1234)
    ops = [2, 3, 4, 5, 6, 7, 17, 19, 20, 23, 24, 25, 26, 30, 32, 33, 34, 37, 40, 41]
    subs = [0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 13, 18, 19, 20, 34, 35, 64, 65, 66]
    for is_64bit in (True, False):
        events = []
        for _ in range(600):
            detail = bytes([rng.choice(subs)]) + bytes(
                rng.choice((0, 0xFF, rng.randrange(256))) for _ in range(rng.randrange(120))
            )
            extra = rng.randbytes(rng.randrange(1, 200)) if rng.random() < 0.6 else None
            events.append((rng.choice(ops), detail, extra))
        # The same events again in reverse order: a detail depends on its own event's bytes
        # only, not on the rows decoded before it.
        got = read_details(tmp_path, events + events[::-1], is_64bit)
        assert len(got) == 2 * len(events)
        assert all(isinstance(d, dict) for d in got)
        assert got[: len(events)] == got[len(events) :][::-1]
