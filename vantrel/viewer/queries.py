"""The results of the viewer's queries, kept as the core's compact index buffers, and the
queries still running, so that a page's new query cancels its previous one."""

from __future__ import annotations

import dataclasses
import functools
import itertools
import threading
from collections import OrderedDict
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np

from vantrel.columnar import CancelToken, Selection
from vantrel.filtertext import Where

# Results kept per log; the least recently used one goes first.
RESULTS_PER_LOG = 32
# Of those, sorted ones (each holds its order, 8 bytes a row, and its inverse once used).
SORTED_PER_LOG = 4


def event_array(selection: Selection) -> np.ndarray:
    """The event indices of a selection as int64: a view of the core's buffer where it has one."""
    if selection.indices is None:
        return np.arange(selection.start, selection.start + selection.count, dtype=np.int64)
    kept = np.frombuffer(memoryview(selection.indices), dtype=np.int64)
    return kept[selection.start : selection.start + selection.count]


def events_at(selection: Selection, positions: np.ndarray) -> np.ndarray:
    """The event indices at `positions` of a selection, without making the whole of a range."""
    if selection.indices is None:
        shifted: np.ndarray = positions + selection.start
        return shifted
    picked: np.ndarray = event_array(selection)[positions]
    return picked


def positions_of(kept: np.ndarray, found: np.ndarray) -> np.ndarray:
    """The positions in `kept` (sorted event indices) of those events of `found` it holds."""
    at = np.searchsorted(kept, found)
    inside = at < len(kept)
    at = at[inside]
    shown: np.ndarray = at[kept[at] == found[inside]]
    return shown


@dataclass(frozen=True)
class Place:
    """A row of a result: its position (None: the result is empty) and event index, and
    whether that is the event asked for (rather than the next one the result holds)."""

    position: int | None
    event_index: int | None
    exact: bool


@dataclass(frozen=True)
class Sort:
    """The order of a result's rows: by the values of `column`, equal values in event order."""

    column: str
    descending: bool
    # For each row shown, the position of its event among the result's events (ascending).
    positions: np.ndarray = field(compare=False, repr=False)


@dataclass(frozen=True)
class Result:
    """The events of one log that match `filter` (a text, "" or None for every event, or with
    the rules of the filter dialog a filter tree), its times read
    `tz_offset` seconds east of UTC, its rows in event order or in that of `sort`."""

    handle: str
    log_id: int
    filter: Where
    selection: Selection
    tz_offset: int = 0
    sort: Sort | None = None

    @property
    def count(self) -> int:
        return self.selection.count

    def indices(self, offset: int, limit: int) -> Sequence[int]:
        """The event indices of the rows [offset, offset + limit) of the result. In event
        order, a view of the core's int64 buffer, of which only the slice asked for becomes
        Python ints."""
        if self.sort is None:
            return self.selection.narrowed(offset, limit).events()
        picked = self.sort.positions[offset : offset + limit]
        chosen: list[int] = events_at(self.selection, picked).tolist()
        return chosen

    def in_row_order(self) -> Selection:
        """The result's events in the order its rows show them (the core reads any order)."""
        if self.sort is None:
            return self.selection
        ordered = events_at(self.selection, self.sort.positions)
        return Selection(ordered, 0, len(ordered), len(ordered))

    @functools.cached_property
    def rows_of_events(self) -> np.ndarray | None:
        """For each of the result's events (ascending), the row it is shown at; None in event
        order, where the two are the same. Made on first use (a find or a jump)."""
        if self.sort is None:
            return None
        rows = np.empty(self.count, dtype=np.int64)
        rows[self.sort.positions] = np.arange(self.count, dtype=np.int64)
        return rows

    def row_of(self, position: int) -> int:
        """The row the result's `position`-th event (in event order) is shown at."""
        rows = self.rows_of_events
        return position if rows is None else int(rows[position])

    def event_position(self, row: int) -> int:
        """The position in event order of the event shown at `row`."""
        return row if self.sort is None else int(self.sort.positions[row])

    def position_of(self, event_index: int) -> Place:
        """The first row of the result at or after `event_index`; the last row when none is."""
        kept = event_array(self.selection)
        if not len(kept):
            return Place(None, None, False)
        at = min(int(np.searchsorted(kept, event_index)), len(kept) - 1)
        found = int(kept[at])
        return Place(self.row_of(at), found, found == event_index)

    def members(self, event_indices: Sequence[int]) -> list[bool]:
        """Whether each of `event_indices` is among the result's events: a binary search of
        the result's sorted indices, so a page costs the same whatever the result's size."""
        chosen = self.selection
        if chosen.indices is None:
            first = chosen.start
            return [first <= i < first + chosen.count for i in event_indices]
        kept = event_array(chosen)
        asked = np.asarray(event_indices, dtype=np.int64)
        at = np.minimum(np.searchsorted(kept, asked), max(len(kept) - 1, 0))
        return [bool(f) for f in (kept[at] == asked)] if len(kept) else [False] * len(asked)


@dataclass
class ResultStore:
    """Results by handle, at most `per_log` for each log, least recently used dropped.
    Safe to use from the worker threads."""

    per_log: int = RESULTS_PER_LOG
    sorted_per_log: int = SORTED_PER_LOG
    by_log: dict[int, OrderedDict[str, Result]] = field(default_factory=dict)
    serial: itertools.count[int] = field(default_factory=lambda: itertools.count(1))
    lock: threading.Lock = field(default_factory=threading.Lock)

    def add(self, log_id: int, where: Where, selection: Selection, tz_offset: int = 0) -> Result:
        with self.lock:
            handle = f"r{next(self.serial)}"
            return self.keep(Result(handle, log_id, where, selection, tz_offset))

    def sorted(self, result: Result, sort: Sort) -> Result:
        """A new result of the events of `result`, its rows in the order of `sort`."""
        with self.lock:
            handle = f"r{next(self.serial)}"
            return self.keep(dataclasses.replace(result, handle=handle, sort=sort))

    def keep(self, result: Result) -> Result:
        """Stores `result`, dropping its log's least recently used one; the lock is held."""
        kept = self.by_log.setdefault(result.log_id, OrderedDict())
        kept[result.handle] = result
        while len(kept) > self.per_log:
            kept.popitem(last=False)
        ordered = [handle for handle, r in kept.items() if r.sort is not None]
        for handle in ordered[: max(0, len(ordered) - self.sorted_per_log)]:
            del kept[handle]
        return result

    def get(self, handle: str) -> Result | None:
        """The result of `handle`, now the most recently used of its log; None once dropped."""
        with self.lock:
            for kept in self.by_log.values():
                result = kept.get(handle)
                if result is not None:
                    kept.move_to_end(handle)
                    return result
            return None


@dataclass
class RunningQueries:
    """The cancel token of the query each page is running, and those of queries without a
    page, which only the server's stop cancels."""

    tokens: dict[str, CancelToken] = field(default_factory=dict)
    pageless: set[CancelToken] = field(default_factory=set)
    # Reentrant: cancel_all runs from the signal handler of Ctrl-C, on the thread that may
    # hold the lock at that moment.
    lock: threading.RLock = field(default_factory=threading.RLock)

    def start(self, page: str) -> CancelToken:
        """A token for a new query of `page`; the query it was running is cancelled. Queries
        without a page (scripts) never cancel one another."""
        token = CancelToken()
        with self.lock:
            if not page:
                self.pageless.add(token)
                return token
            previous = self.tokens.get(page)
            self.tokens[page] = token
        if previous is not None:
            previous.cancel()
        return token

    def cancel_all(self) -> None:
        """Cancels every running query: the server is stopping."""
        with self.lock:
            running = [*self.tokens.values(), *self.pageless]
        for token in running:
            token.cancel()

    def finish(self, page: str, token: CancelToken) -> None:
        with self.lock:
            self.pageless.discard(token)
            if self.tokens.get(page) is token:
                del self.tokens[page]
