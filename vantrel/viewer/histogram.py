"""Counts of a result's events over time for the page's timeline, with the filter texts that
pick each bucket's events, split by event class or by process."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from vantrel import arrow
from vantrel.api import Log
from vantrel.columnar import Selection, StopWhen
from vantrel.schema import plan_columns
from vantrel.times import NS_PER_TICK, time_text

NS_PER_MS = 1_000_000
# Processes given a lane of their own (the busiest); the others are left out of the lanes.
MAX_LANES = 16


def histogram(
    log: Log, selection: Selection, buckets: int, timeout: float, tz_offset: int = 0
) -> dict[str, Any]:
    """`buckets` counts over equal spans from the first to the last time of the selection;
    the last time falls in the last bucket. Bucket i holds the events at or after
    start + i * width and before start + (i + 1) * width. Times are written `tz_offset`
    seconds east of UTC. Gives up after `timeout` seconds."""
    stop = StopWhen.starting_now(timeout)
    found = log.time_histogram(buckets, selected=selection, timeout=timeout)
    if found.low is None or found.high is None:
        empty: dict[str, Any] = {"start": None, "end": None, "bucket_seconds": 0.0, "spans": []}
        return {"counts": found.counts, **empty, "series": []}
    series = split_counts(log, selection, "event_class", found.low, found.width, buckets, stop)
    return {
        "counts": found.counts,
        "start": time_text(found.low, tz_offset),
        "end": time_text(found.high, tz_offset),
        # For the axis's ticks: the first time in milliseconds since 1970 (UTC), each bar's.
        "start_ms": found.low / NS_PER_MS,
        "bucket_ms": found.width / NS_PER_MS,
        "tz_offset": tz_offset,
        "bucket_seconds": found.width / 1e9,
        "spans": spans(found.low, found.high, found.width, buckets, tz_offset),
        "series": [{"name": str(name), "counts": counts} for name, counts in series],
    }


def lanes(
    log: Log,
    selection: Selection,
    counted: Mapping[str, Any],
    names: Mapping[int, str],
    timeout: float,
) -> list[dict[str, Any]]:
    """The counts of the busiest processes' events in the buckets of a histogram made by
    `histogram`, a lane each, labelled by `names` (process index -> name)."""
    if counted["start"] is None:
        return []
    buckets = len(counted["counts"])
    low, width = round(counted["start_ms"] * NS_PER_MS), round(counted["bucket_ms"] * NS_PER_MS)
    stop = StopWhen.starting_now(timeout)
    split = split_counts(log, selection, "process_index", low, width, buckets, stop)
    return [
        {"process_index": index, "name": names.get(index, str(index)), "counts": counts}
        for index, counts in split[:MAX_LANES]
    ]


def split_counts(
    log: Log, selection: Selection, key: str, low: int, width: int, buckets: int, stop: StopWhen
) -> list[tuple[Any, list[int]]]:
    """For each value of column `key` among the selected events, their counts in the buckets
    of `width` ns from `low` (the last bucket also holding later times), as the core's
    histogram places them; by total descending."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    stream = log.open_stream(plan_columns(["timestamp", key]), selection, stop=stop)
    last = pa.scalar(buckets - 1, pa.uint64())
    found: dict[Any, list[int]] = {}
    for batch in stream.read():
        dated = batch.filter(pc.is_valid(batch.column("timestamp")))
        ns = dated.column("timestamp").cast(pa.int64())
        distance = pc.subtract(ns, pa.scalar(low, pa.int64())).view(pa.uint64())
        slots = pc.min_element_wise(pc.divide(distance, pa.scalar(width, pa.uint64())), last)
        keys = dated.column(key)
        if pa.types.is_dictionary(keys.type):
            keys = keys.dictionary_decode()
        pairs = (
            pa.table({"key": keys, "slot": slots})
            .group_by(["key", "slot"])
            .aggregate([([], "count_all")])
        )
        columns = (pairs[c].to_pylist() for c in pairs.column_names)
        for value, slot, count in zip(*columns, strict=True):
            found.setdefault(value, [0] * buckets)[slot] += count
    return sorted(found.items(), key=lambda item: (-sum(item[1]), str(item[0])))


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
