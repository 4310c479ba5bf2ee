"""Writes the seed logs of the fuzz targets into fuzz/seeds/.

    .venv/bin/python fuzz/make_seeds.py   (the package needs the built extension)

Every seed is a small log made by the project's writer: for each event class and pointer width,
logs with the generator's usual operations and plausible details, and logs with every operation
number of the class over random detail bytes, a few events per log so that each run stays fast.
`filter_log.pml` is the valid log that the filter targets embed and scan. The seeds of the
recover target (`recover/`) are captures that ended abruptly: logs cut at each table and inside
records, and one whose header the writer never brought up to date. The output is
deterministic, so rerunning changes only the files whose writer changed.
"""

from __future__ import annotations

import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from vantrel.synth import generator as synth  # noqa: E402
from vantrel.synth import writer as w  # noqa: E402

SEEDS = Path(__file__).resolve().parent / "seeds"
# Highest operation number worth trying per class (a few past the known ones).
OPERATION_RANGE = {0: 2, 1: 12, 2: 24, 3: 56, 4: 4, 5: 10}
BASE_TIME = w.filetime(synth.CAPTURE_START)
EVENTS_PER_SEED = 4


def processes(is_64bit: bool) -> list[w.Process]:
    mods = [
        w.Module(0x7FFA_0000_0000 if is_64bit else 0x7700_0000, 0x1A_0000, "C:\\W\\ntdll.dll"),
        w.Module(0x10000, 0x2000, "C:\\app.exe", "1.0", "Acme", "App", 0x5F3C_8A21),
    ]
    return [
        w.Process(
            process_index=1,
            pid=4,
            is_64bit=is_64bit,
            process_name="System",
            integrity="System",
            user="NT AUTHORITY\\SYSTEM",
            start_time=BASE_TIME - 10_000_000,
        ),
        w.Process(
            process_index=2,
            pid=1234,
            parent_pid=4,
            parent_process_index=1,
            authentication_id=0x3E7,
            session=1,
            start_time=BASE_TIME,
            virtualized=1,
            is_64bit=is_64bit,
            integrity="Medium",
            user="HOST\\alice",
            process_name="app.exe",
            image_path="C:\\app.exe",
            command_line='  "C:\\app.exe" -x\r\n',
            company="Acme",
            version="1.0",
            description="App",
            modules=mods,
        ),
    ]


def event(cls: int, op: int, detail: bytes, i: int, rng: random.Random, p: int) -> w.Event:
    depth = rng.randrange(0, 3)
    return w.Event(
        process_index=rng.choice((1, 2, 7)),
        tid=4 * (i + 1),
        event_class=cls,
        operation=op,
        duration=rng.randrange(0, 100_000),
        timestamp=BASE_TIME + i * 1_000_000,
        result=rng.choice((0, 0, 0xC0000034, 0x80000005, 0x104)),
        stack=[rng.getrandbits(8 * p) for _ in range(depth)],
        detail=detail,
        extra_detail=synth.extra_detail_for(cls, op, rng),
    )


def make_log(events: list[w.Event], is_64bit: bool) -> w.Log:
    return w.Log(
        is_64bit=is_64bit,
        processes=processes(is_64bit),
        events=events,
        hosts={bytes((93, 184, 216, 34)).ljust(16, b"\x00"): "example.org"},
        ports={(443, True): "https", (53, False): "domain"},
    )


def usual_events(cls: int, is_64bit: bool, rng: random.Random) -> list[w.Event]:
    p = w.pvoid_size(is_64bit)
    ops = [op for op, _, _, _ in synth.OPERATION_MIX[cls]]
    return [
        event(cls, op, synth.detail_for(cls, op, rng, p), i, rng, p) for i, op in enumerate(ops)
    ]


def every_operation_events(cls: int, is_64bit: bool, rng: random.Random) -> list[w.Event]:
    p = w.pvoid_size(is_64bit)
    return [
        event(cls, op, rng.randbytes(rng.randrange(0, 48)), op, rng, p)
        for op in range(OPERATION_RANGE[cls] + 1)
    ]


def write_chunks(stem: str, events: list[w.Event], is_64bit: bool) -> None:
    for k in range(0, len(events), EVENTS_PER_SEED):
        chunk = events[k : k + EVENTS_PER_SEED]
        w.write_log(
            SEEDS / "open" / f"{stem}_{k // EVENTS_PER_SEED}.pml", make_log(chunk, is_64bit)
        )


def one_byte_path_events(rng: random.Random) -> list[w.Event]:
    """File-system events whose paths use the one-byte form, some with bytes above 0x7F."""
    paths = ("C:\\Windows\\win.ini", "C:\\caf\xe9\\\xff.txt", "\\Device\\x", "D:\\")
    return [
        event(3, op, synth.fs_detail(0, path, 8, ascii=True), i, rng, 8)
        for i, (op, path) in enumerate(zip((20, 23, 25, 32), paths, strict=True))
    ]


def mixed_log(is_64bit: bool, rng: random.Random) -> w.Log:
    p = w.pvoid_size(is_64bit)
    events: list[w.Event] = []
    for cls in synth.OPERATION_MIX:
        for op, _, _, _ in synth.OPERATION_MIX[cls]:
            for _ in range(2):
                detail = synth.detail_for(cls, op, rng, p)
                events.append(event(cls, op, detail, len(events), rng, p))
    rng.shuffle(events)
    for i, e in enumerate(events):
        e.timestamp = BASE_TIME + i * 1_000_000
    return make_log(events, is_64bit)


def cut_points(layout: w.Layout) -> dict[str, int]:
    """Where a dying writer may have stopped: inside the last event's header and its detail, at
    and inside each table."""
    last = layout.event_offsets[-1]
    return {
        "in_header": last + w.EVT_DETAILS_SIZE,
        "in_detail": last + w.EVENT_HEADER_SIZE + 1,
        "at_offsets": layout.offsets_array_offset,
        "in_offsets": layout.offsets_array_offset + w.OFFSET_ENTRY_SIZE + 2,
        "in_processes": layout.process_table_offset + 24,
        "in_strings": layout.strings_table_offset + 12,
        "in_hosts": layout.hosts_ports_offset + 10,
        "in_ports": layout.ports_offset + 6,
    }


def write_recover_seeds(rng: random.Random) -> None:
    out = SEEDS / "recover"
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.pml"):
        old.unlink()
    for is_64bit in (True, False):
        bits = 64 if is_64bit else 32
        p = w.pvoid_size(is_64bit)
        events = [
            event(cls, op, synth.detail_for(cls, op, rng, p), i, rng, p)
            for i, (cls, op) in enumerate(((3, 20), (2, 5), (5, 1), (1, 5)))
        ]
        data, layout = w.build_log(make_log(events, is_64bit))
        for name, at in cut_points(layout).items():
            (out / f"cut_{name}_{bits}.pml").write_bytes(data[:at])
        # The header as the capture began: no event count, no table offsets.
        began = bytearray(data[: layout.offsets_array_offset])
        w.patch(began, w.HDR_EVENT_COUNT, "I", 0)
        for field in (
            w.HDR_OFFSETS_ARRAY_OFFSET,
            w.HDR_PROCESS_TABLE_OFFSET,
            w.HDR_STRINGS_TABLE_OFFSET,
            w.HDR_ICON_TABLE_OFFSET,
            w.HDR_HOSTS_PORTS_OFFSET,
        ):
            w.patch(began, field, "Q", 0)
        (out / f"unfinished_header_{bits}.pml").write_bytes(bytes(began))


def main() -> None:
    rng = random.Random(20240305)
    open_dir = SEEDS / "open"
    open_dir.mkdir(parents=True, exist_ok=True)
    for old in open_dir.glob("*.pml"):
        old.unlink()
    for is_64bit in (True, False):
        bits = 64 if is_64bit else 32
        for cls in synth.OPERATION_MIX:
            write_chunks(f"class{cls}_{bits}", usual_events(cls, is_64bit, rng), is_64bit)
        for cls in OPERATION_RANGE:
            write_chunks(
                f"allops{cls}_{bits}", every_operation_events(cls, is_64bit, rng), is_64bit
            )
    w.write_log(open_dir / "empty_64.pml", make_log([], True))
    w.write_log(SEEDS / "filter_log.pml", mixed_log(True, rng))
    write_chunks("onebyte_64", one_byte_path_events(rng), True)
    write_recover_seeds(random.Random(20240306))


if __name__ == "__main__":
    main()
