"""How events spread over time: counts in equal spans from the first to the last event, from
the event headers alone, in the core."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

from vantrel.columnar import Selection, StopWhen
from vantrel.errors import core_errors

if TYPE_CHECKING:
    from vantrel.api import Log

# Each of the core's threads keeps a count per bucket.
MAX_BUCKETS = 1 << 20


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


def histogram(log: Log, selection: Selection, buckets: int, stop: StopWhen) -> Histogram:
    """The histogram of the selected events in `buckets` spans; stops as `stop` says."""
    log.check_open()
    if not 1 <= buckets <= MAX_BUCKETS:
        raise ValueError(f"buckets must be between 1 and {MAX_BUCKETS}, not {buckets}")
    with core_errors():
        found = log.core_.time_histogram(
            buckets,
            timeout=stop.remaining(),
            cancel=stop.cancel,
            **selection.core_args(),
        )
    dated = int(found["dated"])
    return Histogram(
        counts=[int(c) for c in found["counts"]],
        low=int(found["low"]) if dated else None,
        high=int(found["high"]) if dated else None,
        width=int(found["width"]),
        dated=dated,
    )
