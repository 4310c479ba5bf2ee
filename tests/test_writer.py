"""Byte layout of the logs made by vantrel.synth.writer, checked with struct alone."""

from __future__ import annotations

import struct
from datetime import datetime, timezone
from pathlib import Path

import pytest

from vantrel.synth import generator as synth
from vantrel.synth import writer as w


def u16(data: bytes, off: int) -> int:
    return struct.unpack_from("<H", data, off)[0]


def u32(data: bytes, off: int) -> int:
    return struct.unpack_from("<I", data, off)[0]


def u64(data: bytes, off: int) -> int:
    return struct.unpack_from("<Q", data, off)[0]


def table_text(data: bytes, off: int) -> tuple[int, bytes]:
    """Length word and text bytes of a strings/host/port table entry."""
    length = u32(data, off)
    return length, data[off + 4 : off + 4 + length]


def sample_log(is_64bit: bool) -> w.Log:
    mods = [
        w.Module(0x7FF6_0000_0000 if is_64bit else 0x7700_0000, 0x1000, "C:\\a.exe", "1.0", "Co"),
        w.Module(0x1234_5678, 0x2000, "C:\\b.dll", "2.0", "Co", "B lib", 0x5F00_0001),
    ]
    return w.Log(
        computer_name="HOST-0123456789A",  # exactly 16 code units: no terminator
        system_root="C:\\Windows",
        is_64bit=is_64bit,
        service_pack="SP1",
        processes=[
            w.Process(7, pid=1234, parent_pid=4, parent_process_index=3, authentication_id=0x3E7,
                      session=1, start_time=11, end_time=22, virtualized=1, is_64bit=is_64bit,
                      integrity="High", user="DOM\\u", process_name="a.exe", image_path="C:\\a.exe",
                      command_line="a.exe -x", company="Co", version="1.0", description="A app",
                      modules=mods),
            w.Process(9, process_name="b\udc00.exe"),  # lone surrogate kept as written
        ],
        events=[
            w.Event(process_index=7, tid=88, event_class=2, operation=5, duration=3,
                    timestamp=w.FILETIME_UNIX_EPOCH, result=0xC0000034, stack=[1, 2, 3],
                    detail=b"\x01\x02\x03\x04", extra_detail=b"xyz"),
            w.Event(process_index=9, event_class=3, detail=b"\xaa" * 9),
        ],
        hosts={bytes([10, 0, 0, 9]) + bytes(12): "server"},
        ports={(443, True): "https", (53, False): "domain"},
        extra_strings=["unused"],
    )  # fmt: skip


def test_filetime_matches_unix_epoch_arithmetic() -> None:
    assert w.filetime(datetime(1970, 1, 1, tzinfo=timezone.utc)) == w.FILETIME_UNIX_EPOCH
    dt = datetime(2024, 3, 5, 9, 30, 1, 250000, tzinfo=timezone.utc)
    assert w.filetime(dt) == w.FILETIME_UNIX_EPOCH + (int(dt.timestamp()) * 10**7) + 2_500_000
    assert w.filetime(datetime(1601, 1, 1)) == 0


@pytest.mark.parametrize("is_64bit", [True, False])
def test_header_fields_and_file_order(is_64bit: bool) -> None:
    data, lay = w.build_log(sample_log(is_64bit))
    assert data[0:4] == b"PML_"
    assert u32(data, 0x004) == 9
    assert u32(data, 0x008) == (1 if is_64bit else 0)
    assert data[0x00C : 0x00C + 32] == "HOST-0123456789A".encode("utf-16-le")
    assert data[0x02C : 0x02C + 22] == "C:\\Windows".encode("utf-16-le") + b"\0\0"
    assert u32(data, 0x234) == 2
    assert [u64(data, 0x240 + 8 * i) for i in range(5)] == [
        lay.events_offset,
        lay.offsets_array_offset,
        lay.process_table_offset,
        lay.strings_table_offset,
        lay.icon_table_offset,
    ]
    assert [u32(data, 0x274 + 4 * i) for i in range(4)] == [10, 0, 19045, 2965]
    assert data[0x284 : 0x284 + 8] == "SP1".encode("utf-16-le") + b"\0\0"
    assert u32(data, 0x38C) == 8
    assert u64(data, 0x390) == 17094000000
    assert u64(data, 0x398) == 936
    assert u64(data, 0x3A0) == lay.hosts_ports_offset
    # header | events | offsets array | processes | strings | icon | hosts | ports
    assert lay.events_offset == lay.event_offsets[0] == 936
    assert lay.offsets_array_offset == lay.event_offsets[1] + 52 + 9
    assert lay.process_table_offset == lay.offsets_array_offset + 5 * 2
    assert lay.process_table_offset < lay.strings_table_offset < lay.icon_table_offset
    assert data[lay.icon_table_offset : lay.hosts_ports_offset] == bytes(4)
    assert lay.file_size == len(data)


def test_offset_entries_carry_bit_32_in_the_flag_byte() -> None:
    assert w.encode_offset_entry(0x1_0000_0010) == bytes([0x10, 0, 0, 0, 1])
    assert w.encode_offset_entry(0x10) == bytes([0x10, 0, 0, 0, 0])
    with pytest.raises(ValueError):
        w.encode_offset_entry(1 << 33)


@pytest.mark.parametrize("is_64bit", [True, False])
def test_event_records(is_64bit: bool) -> None:
    p = 8 if is_64bit else 4
    data, lay = w.build_log(sample_log(is_64bit))
    for i, off in enumerate(lay.event_offsets):
        entry = lay.offsets_array_offset + 5 * i
        assert u32(data, entry) + ((data[entry + 4] & 1) << 32) == off
    off = lay.event_offsets[0]
    assert struct.unpack_from("<IIIH", data, off) == (7, 88, 2, 5)
    assert u64(data, off + 20) == 3
    assert u64(data, off + 28) == w.FILETIME_UNIX_EPOCH
    assert u32(data, off + 36) == 0xC0000034
    assert u16(data, off + 40) == 3
    assert u32(data, off + 44) == 4
    assert lay.detail_offsets[0] == off + 52 + 3 * p  # 64 on 32-bit, 76 on 64-bit
    assert struct.unpack_from(f"<3{'Q' if is_64bit else 'I'}", data, off + 52) == (1, 2, 3)
    assert data[lay.detail_offsets[0] : lay.detail_offsets[0] + 4] == b"\x01\x02\x03\x04"
    extra_rel = u32(data, off + 48)
    assert off + extra_rel == lay.extra_offsets[0] == lay.detail_offsets[0] + 4
    assert u16(data, off + extra_rel) == 3
    assert data[off + extra_rel + 2 : off + extra_rel + 5] == b"xyz"
    # An event without extra detail has 0 in field 48 and its detail right after the header.
    second = lay.event_offsets[1]
    assert u32(data, second + 48) == 0 and lay.extra_offsets[1] is None
    assert lay.detail_offsets[1] == second + 52


@pytest.mark.parametrize("is_64bit", [True, False])
@pytest.mark.parametrize("zero_terminate", [True, False])
def test_strings_and_process_tables(is_64bit: bool, zero_terminate: bool) -> None:
    p = 8 if is_64bit else 4
    log = sample_log(is_64bit)
    log.zero_terminate_strings = zero_terminate
    data, lay = w.build_log(log)
    nul = b"\0\0" if zero_terminate else b""

    base = lay.strings_table_offset
    count = u32(data, base)
    assert count == len(lay.string_index) == len(set(lay.string_index))
    texts = []
    for i in range(count):
        rel = u32(data, base + 4 + 4 * i)
        assert base + rel == lay.string_offsets[i]
        length, raw = table_text(data, base + rel)
        assert raw.endswith(nul) and length == len(raw)
        texts.append(raw[: len(raw) - len(nul)].decode("utf-16-le", errors="surrogatepass"))
    assert texts[0] == ""
    assert "unused" in texts and "b\udc00.exe" in texts
    assert {t: i for i, t in enumerate(texts)} == lay.string_index

    pbase = lay.process_table_offset
    assert u32(data, pbase) == 2
    assert [u32(data, pbase + 4 + 4 * 2 + 4 * i) + pbase for i in range(2)] == (
        lay.process_record_offsets
    )
    q = lay.process_record_offsets[0]
    assert struct.unpack_from("<IIIIQI", data, q) == (7, 1234, 4, 3, 0x3E7, 1)
    assert struct.unpack_from("<QQII", data, q + 0x20) == (11, 22, 1, 1 if is_64bit else 0)
    names = [texts[u32(data, q + 0x38 + 4 * k)] for k in range(8)]
    assert names == ["High", "DOM\\u", "a.exe", "C:\\a.exe", "a.exe -x", "Co", "1.0", "A app"]
    assert u32(data, q + 0x60 + p) == 2
    size = 2 * p + 48
    assert lay.process_record_offsets[1] == q + 0x64 + p + 2 * size
    mod = q + 0x64 + p + size  # second module record
    ptr = "Q" if is_64bit else "I"
    assert struct.unpack_from(f"<{ptr}I", data, mod + p) == (0x1234_5678, 0x2000)
    mod_texts = [texts[u32(data, mod + 2 * p + 4 + 4 * k)] for k in range(4)]
    assert mod_texts == ["C:\\b.dll", "2.0", "Co", "B lib"]
    assert u32(data, mod + 2 * p + 20) == 0x5F00_0001


def test_host_and_port_tables() -> None:
    data, lay = w.build_log(sample_log(True))
    pos = lay.hosts_ports_offset
    assert u32(data, pos) == 1
    assert data[pos + 4 : pos + 20] == bytes([10, 0, 0, 9]) + bytes(12)
    assert table_text(data, pos + 20) == (14, "server".encode("utf-16-le") + b"\0\0")
    pos += 20 + 4 + 14
    assert pos == lay.ports_offset and u32(data, pos) == 2
    assert struct.unpack_from("<HHI", data, pos + 4) == (443, 1, 12)
    pos += 4 + 8 + 12
    assert struct.unpack_from("<HHI", data, pos) == (53, 0, 14)
    assert pos + 8 + 14 == len(data)


def test_overrides_for_damaged_logs() -> None:
    log = sample_log(False)
    log.raw_event_count, log.raw_process_count, log.raw_string_count = 99, 1_000_001, 5
    log.processes[0].raw_module_count = 100_001
    log.events[1] = w.Event(detail=b"abc", details_size=0xFFFF, stacktrace_depth=7,
                            extra_details_offset=0x40)  # fmt: skip
    data, lay = w.build_log(log)
    assert u32(data, 0x234) == 99
    assert u32(data, lay.process_table_offset) == 1_000_001
    assert u32(data, lay.strings_table_offset) == 5
    assert u32(data, lay.process_record_offsets[0] + 0x64) == 100_001
    off = lay.event_offsets[1]
    assert (u16(data, off + 40), u32(data, off + 44), u32(data, off + 48)) == (7, 0xFFFF, 0x40)
    assert data[off + 52 : off + 55] == b"abc"  # the stack itself stays empty
    buf = bytearray(data)
    w.patch(buf, w.HDR_HEADER_SIZE, "Q", 937)
    w.patch(buf, off, ">HH", (1, 2))
    assert u64(buf, 0x398) == 937 and buf[off : off + 4] == b"\0\1\0\2"


@pytest.mark.parametrize("is_64bit", [True, False])
def test_synthetic_log_is_consistent(tmp_path: Path, is_64bit: bool) -> None:
    n = 3000
    path = tmp_path / "syn.pml"
    summary = synth.write_synthetic(path, n, seed=3, is_64bit=is_64bit)
    data = path.read_bytes()
    p = 8 if is_64bit else 4
    assert len(data) == summary.file_size
    assert u32(data, 0x234) == n and u32(data, 0x008) == (1 if is_64bit else 0)
    arr = u64(data, 0x248)
    assert arr == summary.offsets_array_offset
    offsets = [u32(data, arr + 5 * i) + ((data[arr + 4 + 5 * i] & 1) << 32) for i in range(n)]
    assert offsets == list(summary.event_offsets)
    assert offsets[0] == 936
    indices = {u32(data, summary.process_table_offset + 4 + 4 * i)
               for i in range(summary.process_count)}  # fmt: skip
    assert summary.process_count >= 45

    last_ts, classes = 0, {}
    for i, off in enumerate(offsets):
        assert u32(data, off) in indices
        cls = u32(data, off + 8)
        classes[cls] = classes.get(cls, 0) + 1
        ts = u64(data, off + 28)
        assert ts >= last_ts
        last_ts = ts
        depth, dsize, extra = u16(data, off + 40), u32(data, off + 44), u32(data, off + 48)
        assert depth <= 8
        end = off + 52 + depth * p + dsize
        if extra:
            assert extra == end - off
            end += 2 + u16(data, end)
        assert end == (offsets[i + 1] if i + 1 < n else arr)
    assert classes == summary.class_counts
    assert set(classes) == {1, 2, 3, 4, 5}
    assert classes[3] + classes[2] > 0.75 * n
    assert (summary.first_timestamp, summary.last_timestamp) == (u64(data, 936 + 28), last_ts)
