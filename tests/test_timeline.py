"""Counts of events over time, from the core's header pass, against the timestamp column read
through the columnar reader and binned here with integer arithmetic."""

from __future__ import annotations

import warnings
from pathlib import Path

import pytest

import vantrel
from vantrel.synth import writer as w
from vantrel.synth.damage import set_offset_entry
from vantrel.synth.generator import write_synthetic

N_EVENTS = 3000
# Events given times before the first and after the last, so that the log is out of order.
EARLY, LATE = 1700, 40
# Times no 64-bit nanosecond count holds: such events are not dated.
UNDATED = {10: 0, 11: (1 << 64) - 1}
UNREADABLE = 2500  # its offset points past the end of the file


def expected(log: vantrel.Log, buckets: int, where: str | None) -> tuple[list[int], int, int]:
    """Counts, first and last time of the matching dated events, binned as documented."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantrel.UnreadableEventsWarning)
        stamps = log.to_arrow(["timestamp"], where).column("timestamp")
    times = [t.value for t in stamps if t.is_valid]
    low, high = min(times), max(times)
    width = max(1, -(-(high - low) // buckets))
    counts = [0] * buckets
    for t in times:
        counts[min((t - low) // width, buckets - 1)] += 1
    return counts, low, high


@pytest.fixture(scope="module")
def logs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("timeline")
    ordered = folder / "ordered.pml"
    layout = write_synthetic(ordered, N_EVENTS, seed=3)
    data = bytearray(ordered.read_bytes())
    at = layout.event_offsets
    w.patch(data, at[EARLY] + w.EVT_TIMESTAMP, "Q", layout.first_timestamp - 10**9)
    w.patch(data, at[LATE] + w.EVT_TIMESTAMP, "Q", layout.last_timestamp + 10**9)
    for index, value in UNDATED.items():
        w.patch(data, at[index] + w.EVT_TIMESTAMP, "Q", value)
    set_offset_entry(data, layout, UNREADABLE, len(data) + 10, 0)
    damaged = folder / "damaged.pml"
    damaged.write_bytes(bytes(data))
    return {"ordered": ordered, "damaged": damaged}


@pytest.mark.parametrize("name", ["ordered", "damaged"])
@pytest.mark.parametrize(
    ("buckets", "where"),
    [(1, None), (7, None), (200, None), (13, "process_name ~ chrome"), (5, "event_index <= 50")],
)
def test_counts_match_the_timestamp_column(
    logs: dict[str, Path], name: str, buckets: int, where: str | None
) -> None:
    with vantrel.open(logs[name]) as log:
        counts, low, high = expected(log, buckets, where)
        found = log.time_histogram(buckets, where)
    assert (found.counts, found.low, found.high) == (counts, low, high)
    assert found.dated == sum(counts)
    assert found.width == max(1, -(-(high - low) // buckets))


def test_damaged_events_are_left_out(logs: dict[str, Path]) -> None:
    with vantrel.open(logs["damaged"]) as log:
        found = log.time_histogram(10)
    assert found.dated == N_EVENTS - len(UNDATED) - 1


@pytest.mark.parametrize("where", ["pid == 123456789", "event_index >= 10 and event_index <= 11"])
def test_no_dated_event_gives_empty_counts(logs: dict[str, Path], where: str) -> None:
    with vantrel.open(logs["damaged"]) as log:
        found = log.time_histogram(4, where)
    assert (found.counts, found.low, found.high, found.dated) == ([0, 0, 0, 0], None, None, 0)


def test_bad_arguments_and_stopping(logs: dict[str, Path]) -> None:
    with vantrel.open(logs["ordered"]) as log:
        for buckets in (0, (1 << 20) + 1):
            with pytest.raises(ValueError, match="between 1 and"):
                log.time_histogram(buckets)
        with pytest.raises(ValueError, match="between 1 and"):
            log.core.time_histogram(0)
        token = vantrel.CancelToken()
        token.cancel()
        with pytest.raises(vantrel.Cancelled):
            log.time_histogram(5, selected=log.selection(), cancel=token)
        with pytest.raises(vantrel.TimeoutError, match="^the histogram took longer"):
            log.time_histogram(5, selected=log.selection(), timeout=0)
