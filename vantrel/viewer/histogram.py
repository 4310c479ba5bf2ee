"""Counts of a result's events over time for the page's timeline, with the filter texts that
pick each bucket's events."""

from __future__ import annotations

from typing import Any

from vantrel.api import Log
from vantrel.columnar import Selection
from vantrel.times import NS_PER_TICK, time_text


def histogram(
    log: Log, selection: Selection, buckets: int, timeout: float, tz_offset: int = 0
) -> dict[str, Any]:
    """`buckets` counts over equal spans from the first to the last time of the selection;
    the last time falls in the last bucket. Bucket i holds the events at or after
    start + i * width and before start + (i + 1) * width. Times are written `tz_offset`
    seconds east of UTC. Gives up after `timeout` seconds."""
    found = log.time_histogram(buckets, selected=selection, timeout=timeout)
    if found.low is None or found.high is None:
        empty: dict[str, Any] = {"start": None, "end": None, "bucket_seconds": 0.0, "spans": []}
        return {"counts": found.counts, **empty}
    return {
        "counts": found.counts,
        "start": time_text(found.low, tz_offset),
        "end": time_text(found.high, tz_offset),
        "bucket_seconds": found.width / 1e9,
        "spans": spans(found.low, found.high, found.width, buckets, tz_offset),
    }


def tick_ceiling(ns: int) -> int:
    """`ns` rounded up to the log's 100 ns ticks."""
    return -(-ns // NS_PER_TICK) * NS_PER_TICK


def spans(low: int, high: int, width: int, buckets: int, tz_offset: int = 0) -> list[list[str]]:
    """For each bucket, the first and last time (as the filter text writes them) that the
    rules "timestamp >= first and timestamp <= last" take for exactly its events: times are
    whole ticks, so the end of a bucket's span is the tick before the next one starts."""
    shown = []
    for i in range(buckets):
        first = tick_ceiling(low + i * width)
        last = high if i == buckets - 1 else tick_ceiling(low + (i + 1) * width) - NS_PER_TICK
        shown.append([time_text(first, tz_offset), time_text(last, tz_offset)])
    return shown
