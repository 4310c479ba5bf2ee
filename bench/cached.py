"""The synthetic logs the benchmarks run on, written once into bench/cache/ (git ignores it)."""

from __future__ import annotations

import time
from datetime import datetime, timezone
from pathlib import Path

from vantrel.synth.generator import write_synthetic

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
