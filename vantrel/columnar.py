"""Events as Arrow record batches, filled by the core's columnar reader on every core and handed
over through the Arrow C stream interface (the PyCapsule protocol), without copies."""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.errors import Cancelled, TimeoutError, core_errors, warn_unreadable

if TYPE_CHECKING:
    import pyarrow

# Events per record batch: large enough that per-batch costs vanish, small enough that a batch
# of every column stays a few tens of megabytes.
DEFAULT_BATCH_EVENTS = 65_536
# A read waits for its next batch in steps this long: Ctrl-C (KeyboardInterrupt), a time limit
# or a cancel take effect between two steps.
WAIT_STEP_SECONDS = 0.02


@dataclass(frozen=True)
class StopWhen:
    """When a read gives up: `timeout` seconds after it began (vantrel.TimeoutError), or once
    `cancel` (a CancelToken) is triggered from another thread (vantrel.Cancelled)."""

    timeout: float | None = None
    cancel: Any = None
    started: float = 0.0

    @classmethod
    def starting_now(cls, timeout: float | None = None, cancel: Any = None) -> StopWhen:
        if timeout is not None and not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds >= 0, not {timeout!r}")
        return cls(timeout, cancel, time.monotonic())

    def remaining(self) -> float | None:
        """Seconds left before the time limit (None: no limit)."""
        if self.timeout is None:
            return None
        return max(0.0, self.timeout - (time.monotonic() - self.started))

    def check(self) -> None:
        if self.cancel is not None and self.cancel.cancelled:
            raise Cancelled("the call was cancelled")
        if self.timeout is not None and time.monotonic() - self.started > self.timeout:
            raise TimeoutError(f"the read took longer than its time limit of {self.timeout:g} s")

    def wait(self, source: Any) -> None:
        """Waits until `source` (a StreamWatch or the core's TextChunks) has its next part
        ready, in short steps so that an interrupt, the time limit or a cancel ends it."""
        self.check()
        while not source.wait_ready(WAIT_STEP_SECONDS):
            self.check()


NEVER_STOP = StopWhen()


@dataclass(frozen=True)
class Selection:
    """Which events a read covers: positions `start` to `stop` (-1: the end) of the filter's
    `indices` (an IndexBuffer that stays in the core), or without them of the log."""

    indices: Any
    start: int
    stop: int
    count: int  # how many events that is

    def core_args(self) -> dict[str, Any]:
        return {"indices": self.indices, "start": self.start, "stop": self.stop}

    def shifted(self, first: int) -> Selection:
        """This selection of events counted from `first` rather than from the log's start
        (for a selection without indices)."""
        stop = first + self.start + self.count
        return Selection(self.indices, first + self.start, stop, self.count)


def selection(indices: Any, available: int, offset: int, limit: int | None) -> Selection:
    """`limit` events from position `offset` of `available` ones (all of them without a
    limit)."""
    if offset < 0 or (limit is not None and limit < 0):
        raise ValueError("offset and limit must not be negative")
    stop = -1 if limit is None else offset + limit
    end = available if limit is None else min(available, offset + limit)
    return Selection(indices, offset, stop, max(0, end - offset))


@dataclass(frozen=True)
class EventStream:
    """A stream of events that can be read any number of times: each `__arrow_c_stream__`
    call starts a fresh one. pyarrow, polars and DuckDB take it as it is. `watch` (the core's
    StreamWatch) tells when the next batch is ready and adds up, over every read, the events
    whose record lies outside the file; `stop` ends a read that waits too long."""

    open_capsule: Callable[[], Any]
    watch: Any = None
    stop: StopWhen = NEVER_STOP

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        # The schema is the core's; a consumer asking for another one casts afterwards.
        return self.open_capsule()

    def reader(self) -> pyarrow.RecordBatchReader:
        """The events as a pyarrow RecordBatchReader (needs the `arrow` extra)."""
        return arrow.pyarrow().RecordBatchReader.from_stream(self)


class TextChunks:
    """Chunks of CSV or JSON-lines text (bytes) from the core; `rows` is the row count of the
    chunk last returned. A read that fails raises LogError; at the end, one
    UnreadableEventsWarning counts the events whose record lies outside the file."""

    def __init__(self, chunks: Any, stop: StopWhen = NEVER_STOP) -> None:
        self.chunks = chunks
        self.stop = stop
        self.rows = 0
        self.finished = False

    def __iter__(self) -> TextChunks:
        return self

    def __next__(self) -> bytes:
        self.stop.wait(self.chunks)
        try:
            with core_errors():
                chunk: bytes = next(self.chunks)
        except StopIteration:
            if not self.finished:
                self.finished = True
                warn_unreadable(int(self.chunks.unreadable))
            raise
        self.rows = int(self.chunks.rows)
        return chunk
