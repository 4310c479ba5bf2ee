"""Damaged logs: every mutation either opens and reads, or raises RuntimeError."""

from __future__ import annotations

import random
import struct
from pathlib import Path

from shared import READ_WHOLE_LOG, run_child

from vantrel.synth import writer as w

CHILD = (
    READ_WHOLE_LOG
    + r"""
opened = 0
for path in sys.argv[1:]:
    try:
        core = _pml_core.VantrelCore(path)
    except RuntimeError:
        continue
    opened += 1
    read_whole_log(core)
    core.close()
print(opened)
"""
)


def mutate(data: bytes, layout: w.Layout, rng: random.Random) -> bytes:
    out = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0:
        for _ in range(rng.randint(1, 16)):
            out[rng.randrange(len(out))] ^= 1 << rng.randrange(8)
    elif kind == 1:
        out = out[: rng.randrange(1, len(out))]
    elif kind == 2 and layout.event_offsets:
        i = rng.randrange(len(layout.event_offsets))
        entry = layout.offsets_array_offset + 5 * i
        struct.pack_into("<IB", out, entry, rng.getrandbits(32), rng.getrandbits(8))
    else:
        # Large counts and offsets in the tables and event headers.
        targets = [
            layout.process_table_offset,
            layout.strings_table_offset,
            layout.hosts_ports_offset,
        ]
        targets += [off + rng.choice([40, 44, 48]) for off in layout.event_offsets]
        pos = rng.choice(targets)
        if pos + 4 <= len(out):
            struct.pack_into(
                "<I", out, pos, rng.choice([0xFFFFFFFF, 0x7FFFFFFF, 1 << 20, rng.getrandbits(32)])
            )
    return bytes(out)


def sample_log() -> w.Log:
    procs = [
        w.Process(
            process_index=i,
            pid=1000 + i,
            process_name=f"p{i}.exe",
            command_line=f"  p{i}.exe --x ",
            modules=[
                w.Module(base_address=0x10000 * (j + 1), size=4096, path=f"C:\\m{j}.dll")
                for j in range(3)
            ],
        )
        for i in range(4)
    ]
    events = []
    for i in range(40):
        events.append(
            w.Event(
                process_index=i % 5,
                tid=i,
                event_class=i % 7,
                operation=i % 50,
                timestamp=w.FILETIME_UNIX_EPOCH + i * 1000,
                stack=[0x1000 + i] * (i % 4),
                detail=bytes(random.Random(i).getrandbits(8) for _ in range(i * 3)),
                extra_detail=bytes(range(i % 12)) if i % 3 == 0 else None,
            )
        )
    return w.Log(
        processes=procs,
        events=events,
        hosts={bytes(range(16)): "host"},
        ports={(443, True): "https"},
    )


def test_mutated_logs_never_crash(tmp_path: Path) -> None:
    data, layout = w.build_log(sample_log())
    rng = random.Random(1234)
    paths = []
    for k in range(300):
        p = tmp_path / f"m{k}.pml"
        p.write_bytes(mutate(data, layout, rng))
        paths.append(str(p))
    assert int(run_child(CHILD, *paths, timeout=600)) > 0
