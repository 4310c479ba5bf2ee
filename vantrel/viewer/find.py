"""Finding the next or previous row of a result that a find text matches, without narrowing
the result. The core's filter scans the events after the current row (before it, going back),
then the rest of the result's span, so that the search wraps around; the matches of each scan
are intersected with the result's events in numpy, never event by event in Python."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from vantrel import schema
from vantrel.api import Log
from vantrel.columnar import StopWhen
from vantrel.filtertext import FilterSyntaxError, FilterTree, compile_filter
from vantrel.viewer.limits import ApiError
from vantrel.viewer.queries import Result, event_array, events_at, positions_of

# Characters with a meaning in the core's patterns; a backslash makes each one literal.
PATTERN_SYNTAX = frozenset("$()*+.?[\\]^{|}")


def literal_pattern(text: str) -> str:
    """A pattern that finds `text` anywhere in a value (patterns ignore letter case)."""
    return "".join(f"\\{c}" if c in PATTERN_SYNTAX else c for c in text)


def find_tree(text: str, columns: Sequence[str]) -> tuple[FilterTree, bool]:
    """What a find text looks for, and whether it reads as a filter: a text that does is that
    filter; any other is plain text, found in the rows where one of `columns` (those of them
    a pattern tests) contains it."""
    try:
        return compile_filter(text), True
    except FilterSyntaxError:
        pass
    picked = (schema.find(name) for name in columns)
    # The detail is found in its text, the form the table shows.
    names = [
        ("detail_text" if c.name == "detail" else c.name)
        for c in picked
        if c is not None and c.filter == "regex"
    ]
    if not names:
        raise ApiError(400, "none of the columns shown holds text to find plain text in")
    pattern = literal_pattern(text)
    rules: list[FilterTree] = [[name, "regex", pattern] for name in dict.fromkeys(names)]
    return (rules[0] if len(rules) == 1 else {"OR": rules}), False


@dataclass(frozen=True)
class Found:
    """Where a find ended: the position in the result of the row found (None: no row of the
    result matches), its event index, which match it is (from 1), and how many there are."""

    position: int | None
    event_index: int | None
    rank: int
    count: int


def find(
    log: Log,
    result: Result,
    tree: FilterTree,
    current: int,
    forward: bool,
    tz_offset: int,
    stop: StopWhen,
) -> Found:
    """The row after (`forward`) or before row `current` of `result` that `tree` keeps,
    wrapping around the result's ends; `current` -1 starts before the first row."""
    selection = result.selection
    if not selection.count:
        return Found(None, None, 0, 0)

    def event_at(position: int) -> int:
        return int(events_at(selection, np.array([position], dtype=np.int64))[0])

    first, last = event_at(0), event_at(selection.count - 1) + 1
    # A result of consecutive events (every event, a time range) is never made into an array.
    kept = None if selection.indices is None else event_array(selection)

    def matches(span: range) -> np.ndarray:
        """The positions among the result's events of those in `span` that `tree` keeps."""
        if not len(span):
            return np.empty(0, dtype=np.int64)
        found = event_array(log.scan(tree, tz_offset, within=span, stop=stop))
        if kept is None:  # the span lies within the result's events
            return found - selection.start
        return positions_of(kept, found)

    shown_at = result.rows_of_events
    if shown_at is not None:  # rows out of event order: one scan of the result's span
        rows = np.sort(shown_at[matches(range(first, last))])
    else:  # the events after the current row first, then those before it
        inside = 0 <= current < selection.count
        here = event_at(current) if inside else (first - 1 if forward else last)
        spans = (range(here + 1, last), range(first, here + 1))
        if not forward:
            spans = (range(first, here), range(here, last))
        rows = np.sort(np.concatenate([matches(span) for span in spans]))
    if not len(rows):
        return Found(None, None, 0, 0)
    if forward:
        at = int(np.searchsorted(rows, current, side="right"))
        row = int(rows[at] if at < len(rows) else rows[0])
    else:
        at = int(np.searchsorted(rows, current, side="left")) - 1
        row = int(rows[at] if at >= 0 else rows[-1])
    rank = int(np.searchsorted(rows, row)) + 1
    return Found(row, event_at(result.event_position(row)), rank, len(rows))
