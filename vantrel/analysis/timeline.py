"""How events spread over time: counts in equal spans from the first to the last event.

Over one log the core counts from the event headers alone, in one pass when the events are in
time order. Over several logs the spans must be the same for all of them: the core finds each
log's first and last time, and the times of the chosen events are then counted into the spans
of the whole range from their Arrow `timestamp` column, by the same rule as the core's.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vantrel import arrow
from vantrel.columnar import Selection, StopWhen
from vantrel.errors import core_errors
from vantrel.schema import plan_columns

if TYPE_CHECKING:
    from vantrel.sets.parts import Part

# Each of the core's threads keeps a count per bucket.
MAX_BUCKETS = 1 << 20
# The widest span the core gives (an int64).
MAX_WIDTH = 2**63 - 1


@dataclass(frozen=True)
class Histogram:
    """`counts[i]` events lie at or after `low + i * width` and before the next span; the last
    span also holds `high`. Times are nanoseconds since 1970 (UTC). `dated` counts the events
    with a time (a damaged event may have none); without any, low and high are None."""

    counts: list[int]
    low: int | None
    high: int | None
    width: int  # nanoseconds, at least 1
    dated: int


def check_buckets(buckets: int) -> None:
    if not 1 <= buckets <= MAX_BUCKETS:
        raise ValueError(f"buckets must be between 1 and {MAX_BUCKETS}, not {buckets}")


def histogram(chosen: Sequence[tuple[Part, Selection]], buckets: int, stop: StopWhen) -> Histogram:
    """The histogram of the selected events of each part in `buckets` spans; stops as `stop`
    says."""
    check_buckets(buckets)
    counted = [(part, selection) for part, selection in chosen if selection.count]
    if len(counted) <= 1:
        part, selection = counted[0] if counted else chosen[0]
        return core_histogram(part, selection, buckets, stop)
    edges = [core_histogram(part, selection, 1, stop) for part, selection in counted]
    dated = [edge for edge in edges if edge.dated]
    if not dated:
        return Histogram([0] * buckets, None, None, 1, 0)
    low = min(edge.low for edge in dated if edge.low is not None)
    high = max(edge.high for edge in dated if edge.high is not None)
    width = span_width(low, high, buckets)
    counts = [0] * buckets
    for part, selection in counted:
        add_times(part, selection, low, width, counts, stop)
    return Histogram(counts, low, high, width, sum(edge.dated for edge in dated))


def core_histogram(part: Part, selection: Selection, buckets: int, stop: StopWhen) -> Histogram:
    """The core's histogram of one log's selected events."""
    part.log.check_open()
    with core_errors():
        found = part.log.core.time_histogram(
            buckets, deadline=stop.deadline, **selection.core_args()
        )
    dated = int(found["dated"])
    return Histogram(
        counts=[int(c) for c in found["counts"]],
        low=int(found["low"]) if dated else None,
        high=int(found["high"]) if dated else None,
        width=int(found["width"]),
        dated=dated,
    )


def span_width(low: int, high: int, buckets: int) -> int:
    """The width of each of `buckets` spans from `low` to `high`, as the core works it out:
    the span divided by the buckets, rounded up, at least 1."""
    return min(max(1, -(-(high - low) // buckets)), MAX_WIDTH)


def add_times(
    part: Part, selection: Selection, low: int, width: int, counts: list[int], stop: StopWhen
) -> None:
    """Adds the selected events of one log to `counts`: an event at `ns` in bucket
    (ns - low) // width, the last bucket also holding the times beyond it."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    stream = part.log.open_stream(plan_columns(["timestamp"]), selection, stop=stop)
    last = pa.scalar(len(counts) - 1, pa.uint64())
    for batch in stream.read():
        ns = batch.column("timestamp").cast(pa.int64()).drop_null()
        # The distance from `low` as an unsigned number: exact for any two int64 times.
        distance = pc.subtract(ns, pa.scalar(low, pa.int64())).view(pa.uint64())
        slots = pc.min_element_wise(pc.divide(distance, pa.scalar(width, pa.uint64())), last)
        for found in pc.value_counts(slots).to_pylist():
            counts[int(found["values"])] += int(found["counts"])
