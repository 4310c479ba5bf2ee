"""The synthetic logs the benchmarks run on, written once into bench/cache/ (git ignores it)."""

from __future__ import annotations

import time
from datetime import datetime, timezone
from pathlib import Path

from vantrel.synth.detail import fs
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import Event, Log, Process, filetime, write_log

# Each pid of the many-process log is held by this many processes in turn.
PID_REUSE = 5

CACHE_DIR = Path(__file__).resolve().parent / "cache"


def synthetic_log(n_events: int) -> Path:
    """The mixed log of `n_events` events (seed 11), written on first use."""
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    path = CACHE_DIR / f"synthetic_{n_events}.pml"
    if not path.exists():
        tmp = CACHE_DIR / f".{path.name}.tmp"
        started = time.perf_counter()
        write_synthetic(tmp, n_events, seed=11)
        tmp.rename(path)
        print(f"wrote {path.name} in {time.perf_counter() - started:.1f} s")
    return path


def log_set(n_events: int, count: int) -> list[Path]:
    """`count` logs of `n_events` events from different computers on consecutive days, the
    fourth of them 32-bit, written on first use."""
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    paths = []
    for i in range(count):
        path = CACHE_DIR / f"set_{n_events}_{i}.pml"
        if not path.exists():
            tmp = CACHE_DIR / f".{path.name}.tmp"
            start = datetime(2024, 3, 5 + i, 8, 0, tzinfo=timezone.utc)
            write_synthetic(tmp, n_events, 20 + i, i != 3, computer_name=f"HOST{i}", start=start)
            tmp.rename(path)
        paths.append(path)
    return paths


def many_processes_log(n_processes: int) -> Path:
    """A log of `n_processes` processes, each pid held by PID_REUSE of them in turn, each
    started by an earlier one (a random tree, seed 7) and with two events; written on first
    use."""
    import random

    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    path = CACHE_DIR / f"processes_{n_processes}.pml"
    if path.exists():
        return path
    rng = random.Random(7)
    start = filetime(datetime(2024, 3, 5, 8, 0, tzinfo=timezone.utc))
    pids = max(n_processes // PID_REUSE, 1)
    processes = []
    for index in range(n_processes):
        parent = rng.randrange(index) if index else 0
        processes.append(
            Process(
                index,
                pid=8 + 4 * (index % pids),
                parent_pid=8 + 4 * (parent % pids),
                parent_process_index=parent,
                start_time=start + index * 10_000,
                end_time=start + index * 10_000 + 5_000 if index % 3 else 0,
                process_name=f"p{index % 97}.exe",
                user="HOST\\user",
            )
        )
    events = [
        Event(process_index=i % n_processes, tid=1, operation=fs.OP_READ_FILE,
              timestamp=start + i * 5_000, detail=fs.read_write("C:\\x.txt", 0, 1))
        for i in range(2 * n_processes)
    ]  # fmt: skip
    tmp = CACHE_DIR / f".{path.name}.tmp"
    write_log(tmp, Log(processes=processes, events=events))
    tmp.rename(path)
    return path
