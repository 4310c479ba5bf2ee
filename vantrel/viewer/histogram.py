"""Counts of a result's events over time, from the columnar reader, batch by batch: memory
follows the number of buckets, never the number of events."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np

from vantrel import arrow
from vantrel.api import Log, read_stream
from vantrel.columnar import Selection
from vantrel.report import time_text

# Timestamps are nanoseconds since 1970 (int64); their differences are taken modulo 2**64 as
# unsigned numbers, which is exact for any two int64 values.
WRAP = 1 << 64


def timestamps(log: Log, selection: Selection) -> Iterator[np.ndarray[Any, Any]]:
    """The dated timestamps of the selection as int64 nanoseconds, one array per batch."""
    pc = arrow.require("pyarrow.compute", "arrow")
    pa = arrow.pyarrow()
    for batch in read_stream(log.stream(["timestamp"], selected=selection)):
        stamps = pc.drop_null(batch.column("timestamp"))
        if len(stamps):
            yield np.asarray(stamps.cast(pa.int64()).to_numpy(zero_copy_only=False))


def time_range(log: Log, selection: Selection) -> tuple[int, int] | None:
    """The first and last time of the selection (None without a dated event)."""
    low: int | None = None
    high: int | None = None
    for stamps in timestamps(log, selection):
        first, last = int(stamps.min()), int(stamps.max())
        low = first if low is None else min(low, first)
        high = last if high is None else max(high, last)
    return None if low is None or high is None else (low, high)


def histogram(log: Log, selection: Selection, buckets: int) -> dict[str, Any]:
    """`buckets` counts over equal spans from the first to the last time of the selection;
    the last time falls in the last bucket. Bucket i holds the events at or after
    start + i * width and before start + (i + 1) * width."""
    bounds = time_range(log, selection)
    counts = np.zeros(buckets, dtype=np.int64)
    if bounds is None:
        return {"counts": counts.tolist(), "start": None, "end": None, "bucket_seconds": 0.0}
    low, high = bounds
    width = max(1, -(-(high - low) // buckets))  # nanoseconds, rounded up
    origin = np.uint64(low % WRAP)
    for stamps in timestamps(log, selection):
        offsets = stamps.view(np.uint64) - origin
        slots = np.minimum(offsets // np.uint64(width), np.uint64(buckets - 1))
        counts += np.bincount(slots.astype(np.intp), minlength=buckets)
    return {
        "counts": counts.tolist(),
        "start": time_text(low),
        "end": time_text(high),
        "bucket_seconds": width / 1e9,
    }
