"""Counts of a result's events over time, from the columnar reader, batch by batch: memory
follows the number of buckets, plus at most KEPT_TIMES timestamps kept between two reads."""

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
TICK_NS = 100
# Timestamps (8 bytes each) a histogram keeps from its first read instead of reading again.
KEPT_TIMES = 16_000_000
BATCH_EVENTS = 1 << 20


def timestamps(log: Log, selection: Selection) -> Iterator[np.ndarray[Any, Any]]:
    """The dated timestamps of the selection as int64 nanoseconds, one array per batch."""
    pc = arrow.require("pyarrow.compute", "arrow")
    pa = arrow.pyarrow()
    stream = log.stream(["timestamp"], selected=selection, batch_size=BATCH_EVENTS)
    for batch in read_stream(stream):
        stamps = batch.column("timestamp")
        if stamps.null_count:
            stamps = pc.drop_null(stamps)
        if len(stamps):
            # Without nulls the int64 view shares the batch's buffer: no copy.
            yield stamps.cast(pa.int64()).to_numpy(zero_copy_only=False)


def histogram(log: Log, selection: Selection, buckets: int) -> dict[str, Any]:
    """`buckets` counts over equal spans from the first to the last time of the selection;
    the last time falls in the last bucket. Bucket i holds the events at or after
    start + i * width and before start + (i + 1) * width.

    The first read finds the range and keeps the times it read (up to KEPT_TIMES of them),
    so that a result of up to that many events is read once; a larger one is read again."""
    kept: list[np.ndarray[Any, Any]] | None = []
    kept_count = 0
    low: int | None = None
    high: int | None = None
    for stamps in timestamps(log, selection):
        first, last = int(stamps.min()), int(stamps.max())
        low = first if low is None else min(low, first)
        high = last if high is None else max(high, last)
        kept_count += len(stamps)
        kept = kept if kept is not None and kept_count <= KEPT_TIMES else None
        if kept is not None:
            kept.append(stamps)
    counts = np.zeros(buckets, dtype=np.int64)
    if low is None or high is None:
        empty: dict[str, Any] = {"start": None, "end": None, "bucket_seconds": 0.0, "spans": []}
        return {"counts": counts.tolist(), **empty}
    width = max(1, -(-(high - low) // buckets))  # nanoseconds, rounded up
    origin = np.uint64(low % WRAP)
    for stamps in kept if kept is not None else timestamps(log, selection):
        slots = stamps.view(np.uint64) - origin  # one new array, then worked in place
        np.floor_divide(slots, np.uint64(width), out=slots)
        np.minimum(slots, np.uint64(buckets - 1), out=slots)
        counts += np.bincount(slots.view(np.int64), minlength=buckets)
    return {
        "counts": counts.tolist(),
        "start": time_text(low),
        "end": time_text(high),
        "bucket_seconds": width / 1e9,
        "spans": spans(low, high, width, buckets),
    }


def tick_ceiling(ns: int) -> int:
    """`ns` rounded up to the log's 100 ns ticks."""
    return -(-ns // TICK_NS) * TICK_NS


def spans(low: int, high: int, width: int, buckets: int) -> list[list[str]]:
    """For each bucket, the first and last time (as the filter text writes them) that the
    rules "timestamp >= first and timestamp <= last" take for exactly its events: times are
    whole ticks, so the end of a bucket's span is the tick before the next one starts."""
    shown = []
    for i in range(buckets):
        first = tick_ceiling(low + i * width)
        last = high if i == buckets - 1 else tick_ceiling(low + (i + 1) * width) - TICK_NS
        shown.append([time_text(first), time_text(last)])
    return shown
