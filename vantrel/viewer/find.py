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
from vantrel.viewer.queries import Result, event_array, positions_of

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
    """The row after (`forward`) or before position `current` of `result` that `tree` keeps,
    wrapping around the result's ends; `current` -1 starts before the first row."""
    kept = event_array(result.selection)
    if not len(kept):
        return Found(None, None, 0, 0)
    first, last = int(kept[0]), int(kept[-1]) + 1
    here = int(kept[current]) if 0 <= current < len(kept) else (first - 1 if forward else last)
    ahead, behind = (
        (range(here + 1, last), range(first, here + 1))
        if forward
        else (range(first, here), range(here, last))
    )

    def matches(span: range) -> np.ndarray:
        if not len(span):
            return np.empty(0, dtype=np.int64)
        return positions_of(kept, event_array(log.scan(tree, tz_offset, within=span, stop=stop)))

    near, far = matches(ahead), matches(behind)
    count = len(near) + len(far)
    if not count:
        return Found(None, None, 0, 0)
    if forward:
        position = int(near[0] if len(near) else far[0])
    else:
        position = int(near[-1] if len(near) else far[-1])
    rank = int(np.count_nonzero(near <= position) + np.count_nonzero(far <= position))
    return Found(position, int(kept[position]), rank, count)
