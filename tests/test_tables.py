"""Strings, process, host-name and port tables; system details; process and module listing."""

from __future__ import annotations

import struct
from dataclasses import replace
from datetime import datetime
from pathlib import Path

import pytest
from _pml_core import VantrelCore
from shared import run_child, timestamp_text

from vantrel.synth.damage import (
    minimal_log,
    replace_hosts_and_ports,
    replace_region,
    replace_strings_table,
    strings_region,
)
from vantrel.synth.detail.paths import address_bytes, network_detail
from vantrel.synth.writer import (
    HDR_HOSTS_PORTS_OFFSET,
    HDR_ICON_TABLE_OFFSET,
    HDR_STRINGS_TABLE_OFFSET,
    Event,
    Log,
    Module,
    Process,
    filetime,
    patch,
    utf16,
)

TRIMMED = " \t\r\n"


def sample_processes(is_64bit: bool) -> list[Process]:
    base = 0x7FF6_1234_0000 if is_64bit else 0x7712_0000
    return [
        Process(
            process_index=5,
            pid=4242,
            parent_pid=600,
            parent_process_index=1,
            authentication_id=0xFFFF_FFFF_0000_03E7,
            session=1,
            start_time=filetime(datetime(2024, 2, 29, 23, 59, 59, 987654)) + 3,
            end_time=0,
            virtualized=1,
            is_64bit=is_64bit,
            integrity="High",
            user="NT AUTHORITY\\SYSTEM",
            process_name="svchost.exe",
            image_path="C:\\Windows\\System32\\svchost.exe",
            command_line="C:\\Windows\\system32\\svchost.exe -k netsvcs",
            company="Microsoft Corporation",
            version="10.0.19041.1",
            description="Host Process for Windows Services",
            modules=[
                Module(base, 0x9000, "C:\\Windows\\System32\\svchost.exe", "10.0", "MS", "Host", 1),
                Module(
                    base + 0x100000,
                    0x1F000,
                    "C:\\Windows\\System32\\ntdll.dll",
                    "",
                    "",
                    "",
                    0xFFFF_FFFF,
                ),
            ],
        ),
        Process(
            process_index=1,
            pid=4,
            process_name="System",
            virtualized=2,
            start_time=filetime(datetime(2024, 1, 1, 0, 30)),
            end_time=filetime(datetime(2024, 1, 1, 1, 0)),
        ),
        Process(
            process_index=3,
            pid=900,
            parent_pid=4,
            process_name="smss.exe",
            is_64bit=not is_64bit,
            user="Ünïcødé 用户",
        ),
    ]


def expected_process(proc: Process, tz: int) -> dict[str, object]:
    return {
        "process_index": proc.process_index,
        "pid": proc.pid,
        "parent_pid": proc.parent_pid,
        "parent_process_index": proc.parent_process_index,
        "authentication_id": proc.authentication_id,
        "session": proc.session,
        "start_time": timestamp_text(proc.start_time, tz),
        "end_time": timestamp_text(proc.end_time, tz),
        "virtualized": proc.virtualized,
        "is_64_bit": proc.is_64bit,
        "integrity": proc.integrity.rstrip(TRIMMED),
        "user": proc.user.rstrip(TRIMMED),
        "process_name": proc.process_name.rstrip(TRIMMED),
        "image_path": proc.image_path.rstrip(TRIMMED),
        "command_line": proc.command_line.strip(TRIMMED),
        "company": proc.company.rstrip(TRIMMED),
        "version": proc.version.rstrip(TRIMMED),
        "description": proc.description.rstrip(TRIMMED),
    }


def expected_module(mod: Module) -> dict[str, object]:
    return {
        "base_address": mod.base_address,
        "size": mod.size,
        "path": mod.path,
        "version": mod.version,
        "company": mod.company,
        "description": mod.description,
        "timestamp": mod.timestamp,
    }


def names(core: VantrelCore) -> dict[int, str]:
    return {p["process_index"]: p["process_name"] for p in core.processes(0)}


# --- process and module listing ---------------------------------------------------------


@pytest.mark.parametrize("is_64bit", [True, False], ids=["64bit", "32bit"])
@pytest.mark.parametrize("tz", [0, 3600, -5 * 3600])
def test_processes_listed_sorted_with_every_field(open_log, is_64bit: bool, tz: int) -> None:
    procs = sample_processes(is_64bit)
    core, _ = open_log(Log(is_64bit=is_64bit, processes=procs))
    listed = core.processes(tz)
    assert listed == [expected_process(p, tz) for p in sorted(procs, key=lambda p: p.process_index)]
    assert list(listed[0]) == list(expected_process(procs[0], tz))  # key order
    assert [type(p["virtualized"]) for p in listed] == [int] * 3
    assert [type(p["is_64_bit"]) for p in listed] == [bool] * 3
    assert core.process_modules(5) == [expected_module(m) for m in procs[0].modules]
    assert list(core.process_modules(5)[0]) == list(expected_module(procs[0].modules[0]))
    assert core.process_modules(1) == []


def test_time_offset_changes_only_times(open_log) -> None:
    core, _ = open_log(Log(processes=sample_processes(True)))
    plain, shifted = core.processes(0), core.processes(3600)
    for a, b in zip(plain, shifted, strict=True):
        changed = {k for k in a if a[k] != b[k]}
        assert changed <= {"start_time", "end_time"}
    assert shifted[2]["start_time"] == "2024-03-01T00:59:59.9876543"


def test_process_table_holds_the_raw_times(open_log) -> None:
    procs = sample_processes(True)
    core, _ = open_log(Log(processes=procs))
    raw, shown = core.process_table(), core.processes(0)
    by_index = {p.process_index: p for p in procs}
    for row, text in zip(raw, shown, strict=True):
        written = by_index[row["process_index"]]
        assert (row["start_time"], row["end_time"]) == (written.start_time, written.end_time)
        assert {k: v for k, v in row.items() if k not in ("start_time", "end_time")} == {
            k: v for k, v in text.items() if k not in ("start_time", "end_time")
        }
    core.close()
    assert core.process_table() == []


def test_process_modules_unknown_index_raises(open_log) -> None:
    core, _ = open_log(Log(processes=sample_processes(True)))
    with pytest.raises(IndexError, match=r"^process_index 7 not found$"):
        core.process_modules(7)
    with pytest.raises(IndexError, match=r"^process_index 4294967295 not found$"):
        core.process_modules(0xFFFF_FFFF)


def test_closed_reader_has_no_processes(open_log) -> None:
    core, _ = open_log(Log(processes=sample_processes(True)))
    core.close()
    assert core.processes(0) == []
    assert core.system_details() == {}
    with pytest.raises(IndexError, match="process_index 5 not found"):
        core.process_modules(5)


def test_texts_trimmed_command_line_at_both_ends_others_at_end(open_log) -> None:
    proc = Process(
        process_index=1,
        command_line="  cmd.exe /c dir\r\n",
        image_path="  C:\\x.exe \t",
        process_name="\tname \n",
        user=" user\r",
        company="\t",
    )
    core, _ = open_log(Log(processes=[proc]))
    (listed,) = core.processes(0)
    assert listed["command_line"] == "cmd.exe /c dir"
    assert listed["image_path"] == "  C:\\x.exe"
    assert listed["process_name"] == "\tname"
    assert listed["user"] == " user"
    assert listed["company"] == ""


def test_duplicate_process_index_keeps_later_record(open_log) -> None:
    procs = [
        Process(process_index=2, process_name="first"),
        Process(process_index=9, process_name="other"),
        Process(process_index=2, process_name="second"),
    ]
    core, _ = open_log(Log(processes=procs))
    assert names(core) == {2: "second", 9: "other"}


def test_lone_surrogates_reach_python_unchanged(open_log) -> None:
    proc = Process(
        process_index=1,
        process_name="bad\udc80name",
        command_line="run \ud800",
        modules=[Module(path="C:\\\ud83d.dll")],
    )
    log = Log(computer_name="PC\udfff", processes=[proc], events=[Event(process_index=1)])
    core, _ = open_log(log)
    (listed,) = core.processes(0)
    assert listed["process_name"] == "bad\udc80name"
    assert listed["command_line"] == "run \ud800"
    assert core.process_modules(1)[0]["path"] == "C:\\\ud83d.dll"
    assert core.system_details()["Computer Name"] == "PC\udfff"
    (row,) = core.read_events_batch([0], ["process_name"], 0)
    assert row["process_name"] == "bad\udc80name"


def test_surrogate_pair_is_one_character(open_log) -> None:
    core, _ = open_log(Log(processes=[Process(process_index=1, process_name="a\U0001f600b")]))
    assert core.processes(0)[0]["process_name"] == "a\U0001f600b"


# --- strings table ----------------------------------------------------------------------


def one_process_log() -> Log:
    return Log(processes=[Process(process_index=1, process_name="proc.exe", user="someone")])


@pytest.mark.parametrize(
    ("field", "value"),
    [
        (HDR_ICON_TABLE_OFFSET, lambda lay: lay.strings_table_offset + 4),  # exactly 4 bytes
        (HDR_ICON_TABLE_OFFSET, lambda lay: lay.strings_table_offset),
        (HDR_ICON_TABLE_OFFSET, lambda lay: lay.file_size + 1),  # ends past the file
        (HDR_STRINGS_TABLE_OFFSET, lambda lay: 1 << 63),  # negative start
    ],
    ids=["four-bytes", "empty", "past-eof", "negative"],
)
def test_invalid_strings_region_refused(tmp_log, field, value) -> None:
    path, _ = tmp_log(one_process_log(), lambda d, lay: patch(d, field, "Q", value(lay)))
    with pytest.raises(RuntimeError, match=r"^Invalid strings table region\.$"):
        VantrelCore(str(path))


def test_strings_region_ending_at_eof_accepted(tmp_log) -> None:
    def damage(data: bytearray, lay) -> bytearray:
        # The strings table becomes the last bytes of the file.
        data = data[: lay.icon_table_offset]
        patch(data, HDR_ICON_TABLE_OFFSET, "Q", len(data))
        patch(data, HDR_HOSTS_PORTS_OFFSET, "Q", len(data))
        return data

    path, _ = tmp_log(one_process_log(), damage)
    core = VantrelCore(str(path))
    assert names(core) == {1: "proc.exe"}
    core.close()


def process_with_indices(indices: dict[int, int], region: bytes):
    """Damage: point the text fields of the only process at raw string indices, then swap in
    the raw strings table `region`."""

    def damage(data: bytearray, lay) -> bytearray:
        for field_offset, index in indices.items():
            patch(data, lay.process_record_offsets[0] + field_offset, "I", index)
        return replace_strings_table(data, lay, region)

    return damage


INTEGRITY, USER, NAME, IMAGE = 0x38, 0x3C, 0x40, 0x44


def test_strings_count_above_offset_slots_reads_unread_slots_as_zero(open_log) -> None:
    # Count 3 in a 12-byte region: slots 0 and 1 are read, slot 2 stays 0. Offset 0 holds the
    # count 3 as a byte length: one code unit, the low half of slot 0 (0x41, "A").
    region = strings_region(3, [0x41, 0])
    core, _ = open_log(
        one_process_log(), process_with_indices({NAME: 0, USER: 1, INTEGRITY: 2, IMAGE: 3}, region)
    )
    (listed,) = core.processes(0)
    assert listed["process_name"] == ""  # offset 0x41 lies outside the region
    assert listed["user"] == "A"
    assert listed["integrity"] == "A"
    assert listed["image_path"] == ""  # index equal to the count


def test_string_lengths_zero_odd_and_past_region(open_log) -> None:
    payload = struct.pack("<I", 0) + struct.pack("<I", 7) + utf16("abc") + b"d"
    payload += struct.pack("<I", 100) + utf16("xy")  # runs past the region
    region = strings_region(4, [20, 24, 35, 0xFFFF_FFF0], payload)
    core, _ = open_log(
        one_process_log(),
        process_with_indices({NAME: 0, USER: 1, INTEGRITY: 2, IMAGE: 3}, region),
    )
    (listed,) = core.processes(0)
    assert (listed["process_name"], listed["user"]) == ("", "abc")
    assert (listed["integrity"], listed["image_path"]) == ("", "")


def test_string_text_index_past_count_is_empty(open_log) -> None:
    log = one_process_log()
    core, lay = open_log(
        log,
        lambda d, lay: patch(d, lay.process_record_offsets[0] + NAME, "I", len(lay.string_index)),
    )
    assert core.processes(0)[0]["process_name"] == ""
    assert core.processes(0)[0]["user"] == "someone"


# --- process table ----------------------------------------------------------------------


def test_process_count_limit(tmp_log) -> None:
    log = one_process_log()
    path, _ = tmp_log(log, lambda d, lay: patch(d, lay.process_table_offset, "I", 1_000_001))
    with pytest.raises(RuntimeError, match=r"^Corrupt PML: process count too large$"):
        VantrelCore(str(path))
    # 1000000 is accepted: no offset slot fits, so every record offset is 0 and the one record
    # read there starts with the count itself as its process index.
    path, _ = tmp_log(log, lambda d, lay: patch(d, lay.process_table_offset, "I", 1_000_000))
    core = VantrelCore(str(path))
    assert [p["process_index"] for p in core.processes(0)] == [1_000_000]
    core.close()


@pytest.mark.parametrize("end", ["same", "past-eof"])
def test_invalid_process_region_refused(tmp_log, end) -> None:
    def damage(data: bytearray, lay) -> bytearray:
        if end == "same":  # the process table region becomes empty
            patch(data, HDR_STRINGS_TABLE_OFFSET - 8, "Q", lay.strings_table_offset)
        else:  # a process table starting after the strings table has a negative size
            patch(data, HDR_STRINGS_TABLE_OFFSET - 8, "Q", lay.icon_table_offset)
        return data

    path, _ = tmp_log(one_process_log(), damage)
    with pytest.raises(RuntimeError, match=r"^Invalid process table region\.$"):
        VantrelCore(str(path))


def test_record_offset_at_region_end_skipped(open_log) -> None:
    procs = [Process(process_index=1, process_name="a"), Process(process_index=2, process_name="b")]

    def damage(data: bytearray, lay) -> None:
        region_size = lay.strings_table_offset - lay.process_table_offset
        patch(data, lay.process_table_offset + 4 + 4 * 2 + 4 * 1, "I", region_size)  # slot 1

    core, _ = open_log(Log(processes=procs), damage)
    assert names(core) == {1: "a"}


def test_record_cut_by_region_end_reads_zero_fields(open_log) -> None:
    # The last record loses everything from its user index on: those fields read as 0, so the
    # texts are string 0 (empty) and there are no modules.
    procs = [
        Process(process_index=1, pid=77, process_name="p", user="u", modules=[Module(path="m.dll")])
    ]

    def damage(data: bytearray, lay) -> bytearray:
        cut = lay.process_record_offsets[0] + 0x3C
        return replace_region(data, cut, lay.strings_table_offset, b"")

    core, _ = open_log(Log(processes=procs), damage)
    (listed,) = core.processes(0)
    assert (listed["pid"], listed["process_name"], listed["user"]) == (77, "", "")
    assert core.process_modules(1) == []


def test_module_count_above_limit_gives_no_modules(open_log) -> None:
    procs = [
        Process(process_index=1, modules=[Module(path="a.dll")], raw_module_count=100_001),
        Process(process_index=2, modules=[Module(path="b.dll")]),
    ]
    core, _ = open_log(Log(processes=procs))
    assert core.process_modules(1) == []
    assert [m["path"] for m in core.process_modules(2)] == ["b.dll"]


# --- memory bounded by the file -----------------------------------------------------------

MEASURE = """
import resource, sys, time
from _pml_core import VantrelCore
start = time.perf_counter()
core = VantrelCore(sys.argv[1])
procs = core.processes(0)
first = core.process_modules(procs[0]["process_index"]) if procs else []
elapsed = time.perf_counter() - start
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, elapsed)
"""


def peak_kib_and_seconds(path: Path) -> tuple[int, float]:
    rss, elapsed = run_child(MEASURE, path).split()
    return int(rss), float(elapsed)


# Trusting the counts would take gigabytes (four bytes for each of 2**32 string slots, a record
# for each of 3000 * 100000 modules); the damaged logs peak within a few megabytes of the sound.
BOUND_KIB = 64 * 1024


def open_both_cheaply(sound: Path, damaged: Path) -> tuple[VantrelCore, VantrelCore]:
    """Checks that the damaged log opens in a child with little more peak memory than the sound
    one and within seconds; returns readers of both, sound first."""
    base_rss, _ = peak_kib_and_seconds(sound)
    rss, elapsed = peak_kib_and_seconds(damaged)
    assert rss - base_rss < BOUND_KIB, (base_rss, rss)
    assert elapsed < 5
    return VantrelCore(str(sound)), VantrelCore(str(damaged))


def test_huge_strings_count_opens_quickly_with_same_texts(tmp_log) -> None:
    log = Log(processes=sample_processes(True))
    sound, _ = tmp_log(log)
    damaged, _ = tmp_log(replace(log, raw_string_count=0xFFFF_FFF0))
    a, b = open_both_cheaply(sound, damaged)
    assert b.processes(0) == a.processes(0)
    assert b.process_modules(5) == a.process_modules(5)
    a.close()
    b.close()


def test_huge_module_counts_open_quickly_with_same_texts(tmp_log) -> None:
    many = [
        Process(
            process_index=i,
            pid=i,
            process_name=f"p{i}.exe",
            modules=[Module(base_address=i, path=f"m{i}.dll")] if i % 2 else [],
        )
        for i in range(3000)
    ]
    sound, _ = tmp_log(Log(processes=many))
    damaged, _ = tmp_log(Log(processes=[replace(p, raw_module_count=100_000) for p in many]))
    a, b = open_both_cheaply(sound, damaged)
    assert b.processes(0) == a.processes(0)
    for i in (1, 2, 1501, 2999):
        real = a.process_modules(i)
        assert b.process_modules(i)[: len(real)] == real
    # A record's modules end where the next process record starts.
    assert b.process_modules(2) == []
    assert len(b.process_modules(1)) == 1
    a.close()
    b.close()


# --- host-name and port tables (seen through the path of network events) -----------------

SRC, DST = "10.0.0.5", "10.0.0.9"


def network_log(**tables) -> Log:
    events = [
        Event(event_class=5, operation=2, detail=network_detail(SRC, 49712, DST, 443, tcp=True)),
        Event(event_class=5, operation=2, detail=network_detail(SRC, 53, DST, 443, tcp=False)),
    ]
    return minimal_log(events=events, **tables)


def paths(core: VantrelCore) -> list[str]:
    return [row["path"] for row in core.read_events_batch([0, 1], ["path"], 0)]


def test_host_and_port_names_replace_numbers(open_log) -> None:
    log = network_log(
        hosts={address_bytes(DST): "server.example"},
        ports={(443, True): "https", (53, False): "domain", (443, False): "udp443"},
    )
    core, _ = open_log(log)
    assert paths(core) == [
        f"{SRC}:49712 -> server.example:https",
        f"{SRC}:domain -> server.example:udp443",
    ]


def test_later_host_entry_wins(open_log) -> None:
    region = struct.pack("<I", 2)
    for name in ("old", "new"):
        raw = utf16(name)
        region += address_bytes(DST) + struct.pack("<I", len(raw)) + raw
    region += struct.pack("<I", 0)
    core, _ = open_log(network_log(), lambda d, lay: replace_hosts_and_ports(d, lay, region))
    assert paths(core)[0] == f"{SRC}:49712 -> new:443"


def test_host_name_past_eof_ends_hosts_and_ports_follow_length(open_log) -> None:
    good = utf16("server")
    region = struct.pack("<I", 3)
    region += address_bytes(DST) + struct.pack("<I", len(good)) + good
    region += address_bytes(SRC) + struct.pack("<I", 0xFFFF_FF00)  # name runs past the end
    https = utf16("https")
    region += struct.pack("<IHHI", 1, 443, 1, len(https)) + https
    core, _ = open_log(network_log(), lambda d, lay: replace_hosts_and_ports(d, lay, region))
    assert paths(core)[0] == f"{SRC}:49712 -> server:https"


@pytest.mark.parametrize(
    ("damage", "expected"),
    [
        (lambda d, lay: patch(d, HDR_HOSTS_PORTS_OFFSET, "Q", lay.file_size), f"{DST}:443"),
        (lambda d, lay: patch(d, HDR_HOSTS_PORTS_OFFSET, "Q", lay.file_size + 9), f"{DST}:443"),
        (lambda d, lay: patch(d, HDR_HOSTS_PORTS_OFFSET, "Q", 1 << 63), f"{DST}:443"),
        (lambda d, lay: patch(d, lay.hosts_ports_offset, "I", 1_000_001), f"{DST}:443"),
        (lambda d, lay: patch(d, lay.ports_offset, "I", 0), "server:443"),
        (lambda d, lay: patch(d, lay.ports_offset, "I", 1_000_001), "server:443"),
        (lambda d, lay: patch(d, lay.ports_offset, "I", 2), "server:https"),
    ],
    ids=[
        "at-eof",
        "past-eof",
        "negative",
        "host-count",
        "port-count-0",
        "port-count-big",
        "port-count-past-entries",
    ],
)
def test_host_port_table_damage(open_log, damage, expected) -> None:
    log = network_log(hosts={address_bytes(DST): "server"}, ports={(443, True): "https"})
    core, _ = open_log(log, damage)
    assert paths(core)[0] == f"{SRC}:49712 -> {expected}"


# --- system details -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("major", "minor", "build", "after", "sp", "text"),
    [
        (10, 0, 19045, 2965, "", "Windows 10 (build 19045.2965)"),
        (10, 0, 21999, 1, "", "Windows 10 (build 21999.1)"),
        (10, 0, 22000, 0, "", "Windows 11 (build 22000.0)"),
        (10, 1, 22631, 7, "", "Windows 10.1 (build 22631.7)"),
        (6, 0, 6002, 0, "Service Pack 2", "Windows Vista, Service Pack 2 (build 6002.0)"),
        (6, 1, 7601, 0, "Service Pack 1", "Windows 7, Service Pack 1 (build 7601.0)"),
        (6, 2, 9200, 0, "", "Windows 8 (build 9200.0)"),
        (6, 3, 9600, 0, "", "Windows 8.1 (build 9600.0)"),
        (5, 2, 3790, 0, "", "Windows 5.2 (build 3790.0)"),
        (4294967295, 0, 4294967295, 1, "", "Windows 4294967295.0 (build 4294967295.1)"),
    ],
)
def test_operating_system_text(open_log, major, minor, build, after, sp, text) -> None:
    log = minimal_log(
        windows_major=major,
        windows_minor=minor,
        windows_build=build,
        windows_build_after_decimal=after,
        service_pack=sp,
    )
    core, _ = open_log(log)
    assert core.system_details()["Operating System"] == text


GIB = 1 << 30


@pytest.mark.parametrize(
    ("ram", "text"),
    [
        (137438953472, "128 GB"),
        (100 * GIB, "100 GB"),
        (GIB * 9999 // 100 + 1, "100 GB"),  # 99.99 would be "1e+02" with two digits
        (17094000000, "16 GB"),  # 15.92 GiB
        (int(1.2 * GIB) + 1, "1.2 GB"),
        (GIB // 2, "0.5 GB"),
        (GIB * 299 // 100 + 5, "3 GB"),  # 2.99 truncated then two digits
        (0, "0 GB"),
        (GIB * 995 // 10, "100 GB"),
        (GIB * 9949 // 100 + 1, "99 GB"),
        ((1 << 64) - 1, "17179869184 GB"),
    ],
)
def test_memory_text(open_log, ram, text) -> None:
    core, _ = open_log(minimal_log(ram_bytes=ram))
    assert core.system_details()["Memory (RAM)"] == text


@pytest.mark.parametrize("is_64bit", [True, False])
def test_system_details_entries(open_log, is_64bit) -> None:
    log = minimal_log(
        computer_name="ABCDEFGHIJKLMNOP",  # all 16 code units, no terminator
        system_root="D:\\WINNT",
        is_64bit=is_64bit,
        logical_processors=12,
    )
    core, _ = open_log(log)
    assert core.system_details() == {
        "Computer Name": "ABCDEFGHIJKLMNOP",
        "Operating System": "Windows 10 (build 19045.2965)",
        "System Root": "D:\\WINNT",
        "Logical Processors": "12",
        "Memory (RAM)": "16 GB",
        "System Type": "64-bit" if is_64bit else "32-bit",
    }
