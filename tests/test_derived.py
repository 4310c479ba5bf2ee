"""Derived columns of batch reading: path, network endpoints, category and the detail frame."""

from __future__ import annotations

import struct

import pytest

from vantrel.synth.damage import minimal_log, move_event_to_end
from vantrel.synth.detail import registry as dr
from vantrel.synth.detail.paths import (
    REGISTRY_SKIP,
    address_bytes,
    directory_query_detail,
    filesystem_detail,
    load_image_detail,
    network_detail,
    pml_string,
    process_create_detail,
    registry_detail,
)
from vantrel.synth.writer import EVT_DETAILS_SIZE, Event, patch

PTR = [pytest.param(8, id="64bit"), pytest.param(4, id="32bit")]


def column(open_log, events: list[Event], name: str, pvoid: int = 8, **log) -> list:
    core, _ = open_log(minimal_log(events=events, is_64bit=pvoid == 8, **log))
    return [row[name] for row in core.read_events_batch(list(range(len(events))), [name], 0)]


def path_of(open_log, event: Event, pvoid: int = 8, **log) -> str:
    return column(open_log, [event], "path", pvoid, **log)[0]


# --- file-system paths ------------------------------------------------------------------------


@pytest.mark.parametrize("pvoid", PTR)
@pytest.mark.parametrize("stack", [[], [1, 2, 3]])
def test_filesystem_path_at_pointer_width_offset(open_log, pvoid: int, stack: list[int]) -> None:
    detail = filesystem_detail("C:\\Users\\ä\\file.txt", pvoid)
    assert len(detail) - 4 - 2 * 19 == 5 * pvoid + 24
    event = Event(event_class=3, operation=23, stack=stack, detail=detail)
    assert path_of(open_log, event, pvoid) == "C:\\Users\\ä\\file.txt"


@pytest.mark.parametrize("pvoid", PTR)
@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"ascii": True}, "C:\\ascii.txt"),
        ({"trailing_nuls": 3}, "C:\\ascii.txt"),
        ({"ascii": True, "trailing_nuls": 2}, "C:\\ascii.txt"),
    ],
)
def test_filesystem_path_encodings(open_log, pvoid: int, kwargs: dict, expected: str) -> None:
    detail = filesystem_detail("C:\\ascii.txt", pvoid, **kwargs)
    assert path_of(open_log, Event(event_class=3, operation=20, detail=detail), pvoid) == expected


@pytest.mark.parametrize(
    "detail",
    [
        filesystem_detail("", 8, ascii=True, trailing_nuls=4),  # only NULs
        filesystem_detail("", 8),  # count 0
        filesystem_detail("C:\\x", 8)[:-1],  # text passes the end of the detail
        filesystem_detail("C:\\x", 8)[: 5 * 8 + 27],  # too short for the info word and gap
        b"",
    ],
    ids=["nuls", "count-0", "cut-text", "short", "no-detail"],
)
def test_filesystem_path_empty(open_log, detail: bytes) -> None:
    assert path_of(open_log, Event(event_class=3, operation=20, detail=detail)) == ""


@pytest.mark.parametrize("pvoid", PTR)
@pytest.mark.parametrize(
    ("directory", "pattern", "sub", "expected"),
    [
        ("C:\\Windows", "*.dll", 1, "C:\\Windows\\*.dll"),
        ("C:\\", "*", 1, "C:\\*"),
        ("C:\\Windows", "*.dll", 2, "C:\\Windows"),  # NotifyChangeDirectory
        ("C:\\Windows", "", 1, "C:\\Windows"),
        ("", "*.dll", 1, ""),
    ],
)
def test_directory_query_path(open_log, pvoid, directory, pattern, sub, expected) -> None:
    detail = directory_query_detail(directory, pattern, pvoid, sub_operation=sub)
    event = Event(event_class=3, operation=32, detail=detail)
    assert path_of(open_log, event, pvoid) == expected


def test_directory_query_pattern_after_stored_nuls_and_ascii(open_log) -> None:
    info, raw = pml_string("*.log", ascii=True, trailing_nuls=1)
    detail = filesystem_detail(
        "D:\\logs", 8, sub_operation=1, trailing_nuls=2, tail=struct.pack("<H", info) + raw
    )
    assert path_of(open_log, Event(event_class=3, operation=32, detail=detail)) == "D:\\logs\\*.log"


@pytest.mark.parametrize("cut", [1, 10, 11], ids=["pattern-cut", "info-cut", "info-half"])
def test_directory_query_truncated_pattern_keeps_directory(open_log, cut: int) -> None:
    detail = directory_query_detail("C:\\Windows", "*.dll", 8)[:-cut]
    event = Event(event_class=3, operation=32, detail=detail)
    assert path_of(open_log, event) == "C:\\Windows"


def test_other_operation_ignores_second_string(open_log) -> None:
    detail = directory_query_detail("C:\\Windows", "*.dll", 8)
    assert path_of(open_log, Event(event_class=3, operation=25, detail=detail)) == "C:\\Windows"


# --- registry and process paths ---------------------------------------------------------------


@pytest.mark.parametrize("operation", range(23))
def test_registry_path_after_skip(open_log, operation: int) -> None:
    skip = REGISTRY_SKIP[operation] if operation < 21 else 0
    detail = registry_detail(operation, "HKLM\\Software\\Vantrel", filler=0x41)
    assert detail[2 + skip : 2 + skip + 2] == "H".encode("utf-16-le")
    assert path_of(open_log, Event(event_class=2, operation=operation, detail=detail)) == (
        "HKLM\\Software\\Vantrel"
    )


@pytest.mark.parametrize(
    "detail",
    [b"\x05", struct.pack("<H", 0) + b"\x41" * 20, registry_detail(4, "HKCU\\Key")[:-1]],
    ids=["one-byte", "count-0", "cut-text"],
)
def test_registry_path_empty(open_log, detail: bytes) -> None:
    assert path_of(open_log, Event(event_class=2, operation=4, detail=detail)) == ""


def test_registry_ascii_path(open_log) -> None:
    detail = registry_detail(5, "HKLM\\A", ascii=True, trailing_nuls=1)
    assert path_of(open_log, Event(event_class=2, operation=5, detail=detail)) == "HKLM\\A"


@pytest.mark.parametrize("operation", [0, 1])
@pytest.mark.parametrize(("a", "b"), [(0, 0), (3, 5), (255, 255)])
def test_process_create_path_after_skipped_data(open_log, operation: int, a: int, b: int) -> None:
    detail = process_create_detail("C:\\Windows\\notepad.exe", skip_a=a, skip_b=b)
    assert detail[52 + a + b : 54 + a + b] == b"C\x00"
    event = Event(event_class=1, operation=operation, detail=detail)
    assert path_of(open_log, event) == "C:\\Windows\\notepad.exe"


@pytest.mark.parametrize("pvoid", PTR)
def test_load_image_path(open_log, pvoid: int) -> None:
    detail = load_image_detail("C:\\Windows\\System32\\kernel32.dll", pvoid)
    event = Event(event_class=1, operation=5, detail=detail)
    assert path_of(open_log, event, pvoid) == "C:\\Windows\\System32\\kernel32.dll"


@pytest.mark.parametrize(
    "event",
    [
        Event(event_class=1, operation=1, detail=process_create_detail("C:\\a.exe")[:51]),
        Event(event_class=1, operation=5, detail=load_image_detail("C:\\a.dll", 8)[:15]),
        Event(event_class=1, operation=2, detail=process_create_detail("C:\\a.exe")),  # Exit
        Event(event_class=1, operation=3, detail=load_image_detail("C:\\a.dll", 8)),  # Thread
        Event(event_class=4, operation=0, detail=filesystem_detail("C:\\a", 8)),  # Profiling
        Event(event_class=0, operation=0, detail=filesystem_detail("C:\\a", 8)),
        Event(event_class=7, operation=0, detail=filesystem_detail("C:\\a", 8)),
    ],
    ids=["create-short", "image-short", "exit", "thread", "profiling", "class-0", "class-7"],
)
def test_events_without_path(open_log, event: Event) -> None:
    assert path_of(open_log, event) == ""


# --- detail bytes at the end of the file ------------------------------------------------------


@pytest.mark.parametrize(
    "event",
    [
        Event(event_class=3, operation=20, detail=filesystem_detail("C:\\end.txt", 8)),
        Event(event_class=2, operation=0, detail=registry_detail(0, "HKLM\\End")),
        Event(event_class=5, operation=2, detail=network_detail("1.2.3.4", 1, "5.6.7.8", 2)),
    ],
    ids=["filesystem", "registry", "network"],
)
def test_detail_ending_at_eof_read_one_past_refused(open_log, event: Event) -> None:
    def at_end(data: bytearray, lay) -> bytearray:
        return move_event_to_end(data, lay, 0)

    def one_past(data: bytearray, lay) -> bytearray:
        out = move_event_to_end(data, lay, 0)
        patch(out, lay.file_size + EVT_DETAILS_SIZE, "I", len(event.detail) + 1)
        return out

    fields = ["path", "detail", "category"]
    core, _ = open_log(minimal_log(events=[event]), at_end)
    (row,) = core.read_events_batch([0], fields, 0)
    assert row["path"] in ("C:\\end.txt", "HKLM\\End", "1.2.3.4:1 -> 5.6.7.8:2")
    core, _ = open_log(minimal_log(events=[event]), one_past)
    (row,) = core.read_events_batch([0], fields, 0)
    assert (row["path"], row["detail"]) == ("", {})


@pytest.mark.parametrize(
    "event",
    [
        Event(event_class=3, operation=20, detail=b""),
        Event(event_class=2, operation=0, detail=b""),
        Event(event_class=0, operation=0, detail=b"\x01" * 64),
        Event(event_class=6, operation=0, detail=b"\x01" * 64),
    ],
    ids=["fs-size-0", "reg-size-0", "class-0", "class-6"],
)
def test_detail_frame_gives_empty_object(open_log, event: Event) -> None:
    core, _ = open_log(minimal_log(events=[event]))
    assert core.read_events_batch([0], ["detail"], 0)[0]["detail"] == {}


# --- network endpoints ------------------------------------------------------------------------

V6_LOOP = "0000:0000:0000:0000:0000:0000:0000:0001"


@pytest.mark.parametrize(
    ("detail", "expected"),
    [
        (network_detail("127.0.0.1", 5000, "10.1.2.3", 80), "127.0.0.1:5000 -> 10.1.2.3:80"),
        (network_detail("::1", 80, "::1", 65535, tcp=False), f"{V6_LOOP}:80 -> {V6_LOOP}:65535"),
        (
            network_detail("192.168.0.1", 0, "fe80::1:abcd", 443),
            "192.168.0.1:0 -> fe80:0000:0000:0000:0000:0000:0001:abcd:443",
        ),
        (
            network_detail("2001:db8::ff00:42", 1, "255.255.255.255", 2),
            "2001:0db8:0000:0000:0000:0000:ff00:0042:1 -> 255.255.255.255:2",
        ),
        (network_detail("1.2.3.4", 1, "5.6.7.8", 2)[:43], ""),
        (network_detail("1.2.3.4", 1, "5.6.7.8", 2, tail=b"\xff" * 8), "1.2.3.4:1 -> 5.6.7.8:2"),
        (b"", ""),
    ],
    ids=["ipv4", "ipv6", "mixed", "mixed-reverse", "43-bytes", "longer", "empty"],
)
def test_network_path_numeric(open_log, detail: bytes, expected: str) -> None:
    assert path_of(open_log, Event(event_class=5, operation=2, detail=detail)) == expected


def test_network_path_names(open_log) -> None:
    events = [
        Event(event_class=5, operation=5, detail=network_detail("10.0.0.5", 49712, "10.0.0.9", 25)),
        Event(
            event_class=5,
            operation=5,
            detail=network_detail("10.0.0.5", 49712, "10.0.0.9", 25, tcp=False),
        ),
        Event(event_class=5, operation=2, detail=network_detail("::1", 53, "10.0.0.7", 7)),
    ]
    hosts = {
        address_bytes("10.0.0.9"): "mail.example",
        address_bytes("10.0.0.7"): "",  # an empty name shows the number
        address_bytes("::1"): "localhost6",
    }
    ports = {(25, True): "smtp", (7, True): "", (53, False): "domain"}
    assert column(open_log, events, "path", hosts=hosts, ports=ports) == [
        "10.0.0.5:49712 -> mail.example:smtp",
        "10.0.0.5:49712 -> mail.example:25",
        "localhost6:53 -> 10.0.0.7:",
    ]


def test_host_key_is_all_sixteen_bytes(open_log) -> None:
    detail = bytearray(network_detail("10.0.0.5", 1, "10.0.0.9", 2))
    detail[24 + 15] = 1  # bytes after an IPv4 address take part in the lookup
    hosts = {address_bytes("10.0.0.9"): "server"}
    event = Event(event_class=5, operation=2, detail=bytes(detail))
    assert path_of(open_log, event, hosts=hosts) == "10.0.0.5:1 -> 10.0.0.9:2"


# --- categories -------------------------------------------------------------------------------


def fs_event(operation: int, detail: bytes, extra: bytes | None = None) -> Event:
    return Event(event_class=3, operation=operation, detail=detail, extra_detail=extra)


def disposition_tail(flag: int, size: int = 1) -> bytes:
    return flag.to_bytes(size, "little")


def fs_sub(operation: int, sub: int, tail: bytes = b"", pvoid: int = 8) -> Event:
    return fs_event(operation, filesystem_detail("C:\\f", pvoid, sub_operation=sub, tail=tail))


def create(disposition: int, pvoid: int = 8, extra: bytes | None = None, cut: int = 0) -> Event:
    at = 24 if pvoid == 8 else 20
    detail = filesystem_detail("C:\\f", pvoid, head={at: struct.pack("<I", disposition << 24)})
    if cut:
        detail = detail[: at + 4 - cut]
    return fs_event(20, detail, extra)


def fsctl(code: int, pvoid: int = 8, size: int = 40) -> Event:
    at = 32 if pvoid == 8 else 24
    detail = bytearray(max(size, at + 4))
    struct.pack_into("<I", detail, at, code)
    return fs_event(33, bytes(detail[:size]))


def reg(operation: int, extra: bytes | None) -> Event:
    return Event(
        event_class=2,
        operation=operation,
        detail=registry_detail(operation, "HKLM\\K"),
        extra_detail=extra,
    )


CATEGORY_CASES = [
    # table categories
    ("read-file", fs_sub(23, 0), "Read"),
    ("write-file", fs_sub(24, 0), "Write"),
    ("query-info", fs_sub(25, 5), "Read Metadata"),
    ("set-security", fs_sub(41, 0), "Write Metadata"),
    ("close-file", fs_sub(38, 0), ""),
    ("reg-security", reg(17, None), "Read Metadata"),
    ("reg-set-info", reg(8, None), "Write Metadata"),
    ("reg-delete", reg(9, None), "Write"),
    (
        "network",
        Event(event_class=5, operation=2, detail=network_detail("1.1.1.1", 1, "::1", 2)),
        "",
    ),
    ("process", Event(event_class=1, operation=1, detail=process_create_detail("C:\\a")), ""),
    ("no-detail", fs_event(24, b""), "Write"),
    # disposition: delete flag after the path
    ("disp-set", fs_sub(26, 13, disposition_tail(1)), "Write"),
    ("disp-clear", fs_sub(26, 13, disposition_tail(0)), "Write Metadata"),
    ("disp-missing", fs_sub(26, 13), "Write Metadata"),
    ("disp-32bit", fs_sub(26, 13, disposition_tail(1), pvoid=4), "Write"),
    ("dispex-set", fs_sub(26, 64, disposition_tail(3, 4)), "Write"),
    ("dispex-clear", fs_sub(26, 64, disposition_tail(2, 4)), "Write Metadata"),
    ("dispex-cut", fs_sub(26, 64, disposition_tail(1, 3)), "Write Metadata"),
    ("disp-short", fs_event(26, bytes([13]) + b"\x01" * 10), "Write Metadata"),
    ("rename", fs_sub(26, 10), "Write"),
    ("link", fs_sub(26, 11), "Write"),
    ("rename-ex", fs_sub(26, 65), "Write"),
    ("rename-ex-bypass", fs_sub(26, 66), "Write"),
    ("set-basic", fs_sub(26, 4), "Write Metadata"),
    ("set-unknown-sub", fs_sub(26, 99), "Write Metadata"),
    ("query-dir", fs_sub(32, 1), "Read Metadata"),
    ("notify-dir", fs_sub(32, 2), "Read Metadata"),
    ("dir-control-0", fs_sub(32, 0), ""),
    ("lock", fs_sub(37, 1), ""),
    # create: the extra block's open result decides alone when present
    ("create-extra-superseded", create(1, extra=struct.pack("<I", 0)), "Write"),
    ("create-extra-created", create(1, extra=struct.pack("<I", 2)), "Write"),
    ("create-extra-overwritten", create(1, extra=struct.pack("<I", 3)), "Write"),
    ("create-extra-opened", create(5, extra=struct.pack("<I", 1)), ""),
    ("create-extra-exists", create(5, extra=struct.pack("<I", 4)), ""),
    ("create-extra-short", create(3, extra=b"\x01\x00\x00"), "Write"),
    ("create-extra-empty", create(3, extra=b""), "Write"),
    ("create-open", create(1), ""),
    ("create-openif", create(3), "Write"),
    ("create-supersede", create(0), "Write"),
    ("create-overwriteif", create(5), "Write"),
    ("create-above-5", create(6), ""),
    ("create-openif-32bit", create(3, pvoid=4), "Write"),
    ("create-open-32bit", create(1, pvoid=4), ""),
    ("create-short", create(3, cut=1), ""),
    ("create-short-32bit", create(3, pvoid=4, cut=1), ""),
    # file-system control codes
    ("fsctl-read", fsctl(0x900A8), "Read"),
    ("fsctl-read-meta", fsctl(0x900BB), "Read Metadata"),
    ("fsctl-alloc", fsctl(0x940CF), "Read Metadata"),
    ("fsctl-write-meta", fsctl(0x9C040), "Write Metadata"),
    ("fsctl-32bit", fsctl(0x900C4, pvoid=4), "Write Metadata"),
    ("fsctl-unlisted", fsctl(0x90000), ""),
    ("fsctl-39-bytes", fsctl(0x900A8, size=39), ""),
    # registry creation
    ("reg-created", reg(1, struct.pack("<II", 0, 1)), "Write"),
    ("reg-open-created", reg(0, struct.pack("<II", 0, 1)), "Write"),
    ("reg-opened-existing", reg(1, struct.pack("<II", 0, 2)), "Read"),
    ("reg-no-extra", reg(1, None), "Read"),
    ("reg-extra-short", reg(1, struct.pack("<IH", 0, 1)), "Read"),
    ("reg-query-created", reg(5, struct.pack("<II", 0, 1)), "Read"),
]


@pytest.mark.parametrize(
    ("event", "is_64bit", "expected"),
    [pytest.param(e, "32bit" not in i, x, id=i) for i, e, x in CATEGORY_CASES],
)
def test_category(open_log, event: Event, is_64bit: bool, expected: str) -> None:
    core, _ = open_log(minimal_log(events=[event], is_64bit=is_64bit))
    assert core.read_events_batch([0], ["category"], 0)[0]["category"] == expected


def test_category_extra_block_past_eof_ignored(open_log) -> None:
    # The open result says "Created", but its block runs past the end of the file, so the
    # detail's disposition "Open" decides.
    event = create(1, extra=struct.pack("<I", 2))

    def damage(data: bytearray, lay) -> bytearray:
        out = move_event_to_end(data, lay, 0)
        extra_at = lay.file_size + (lay.extra_offsets[0] - lay.event_offsets[0])
        patch(out, extra_at, "H", 5)
        return out

    core, _ = open_log(minimal_log(events=[event]), damage)
    assert core.read_events_batch([0], ["category"], 0)[0]["category"] == ""


# --- the detail column's JSON text ------------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        'say "hi"',
        "C:\\Windows\\System32",
        "line1\nline2\r\tend",
        "bell\x01esc\x1bdel\x7f/slash",
        "caf\u00e9 \u65e5\u672c \U0001f600",
    ],
)
def test_detail_text_survives_json_escaping(open_log, text: str) -> None:
    detail = dr.reg_set_value_detail("HKCU\\Software\\Test", dr.REG_SZ, dr.reg_sz(text))
    (data,) = column(open_log, [Event(event_class=2, operation=4, detail=detail)], "detail")
    assert isinstance(data, dict)
    assert data["Data"] == text
