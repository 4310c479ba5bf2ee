"""Events as Arrow record batches, filled by the core's columnar reader on every core and handed
over through the Arrow C stream interface (the PyCapsule protocol), without copies."""

from __future__ import annotations

import builtins
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol

import _pml_core

from vantrel import arrow
from vantrel.errors import LogError, core_errors, warn_unreadable

if TYPE_CHECKING:
    import pyarrow

# Stops the calls it is given to (cancel=...), from any thread: token.cancel().
CancelToken = _pml_core.CancelToken
# Events per record batch: large enough that per-batch costs vanish, small enough that a batch
# of every column stays a few tens of megabytes.
DEFAULT_BATCH_EVENTS = 65_536
# A read waits for its next batch in steps this long, the core's own polling interval: Ctrl-C
# (KeyboardInterrupt), a time limit or a cancel take effect between two steps.
WAIT_STEP_SECONDS: float = _pml_core.POLL_SECONDS


@dataclass(frozen=True)
class StopWhen:
    """When a call gives up: `timeout` seconds after it began (vantrel.TimeoutError, "the
    <call> took longer than its time limit of N s"), or once `cancel` (a CancelToken) is
    triggered from another thread (vantrel.Cancelled, "the call was cancelled").

    It is the core's Deadline: the core's scans and streams are given it (`deadline=`), and
    the package's own waits check it, so that every part of one call stops at the same moment,
    with the same messages, each naming the part that ran out ("filter", "read", ...)."""

    deadline: Any = field(default_factory=_pml_core.Deadline)

    @classmethod
    def starting_now(
        cls, timeout: float | None = None, cancel: Any = None, *, call: str = "read"
    ) -> StopWhen:
        """A deadline `timeout` seconds from now; `call` names what the package's own waits
        say took longer."""
        if timeout is not None and not timeout >= 0:
            raise ValueError(f"timeout must be a number of seconds >= 0, not {timeout!r}")
        return cls(_pml_core.Deadline(timeout, cancel, call=call))

    @property
    def timeout(self) -> float | None:
        """The time limit in seconds, or None."""
        limit: float | None = self.deadline.timeout
        return limit

    def remaining(self) -> float | None:
        """Seconds left before the time limit (None: no limit)."""
        left: float | None = self.deadline.remaining()
        return left

    def check(self) -> None:
        with core_errors():
            self.deadline.check()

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

    def narrowed(self, offset: int, limit: int | None) -> Selection:
        """The events of this selection from its `offset`-th on, at most `limit` of them."""
        skipped = min(offset, self.count)
        count = self.count - skipped if limit is None else min(self.count - skipped, limit)
        start = self.start + skipped
        return Selection(self.indices, start, start + count, count)

    def events(self) -> Sequence[int]:
        """The event indices of the selection, ascending: a range, or a read-only view of the
        core's int64 buffer (no copy)."""
        if self.indices is None:
            return range(self.start, self.start + self.count)
        return memoryview(self.indices)[self.start : self.start + self.count]


def check_window(offset: int, limit: int | None) -> None:
    """ValueError for a negative offset or limit."""
    if offset < 0 or (limit is not None and limit < 0):
        raise ValueError("offset and limit must not be negative")


def all_events(first: int, end: int) -> Selection:
    """The events `first` to `end` - 1 of a log, without a filter."""
    return Selection(None, first, end, end - first)


def matched(indices: Any) -> Selection:
    """Every event of a filter's `indices` (the core's IndexBuffer)."""
    return Selection(indices, 0, len(indices), len(indices))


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

    def read(self) -> pyarrow.RecordBatchReader:
        """The events as a RecordBatchReader whose failures are LogError, waiting for each
        batch as `stop` says; at the end, one warning counts the unreadable events met."""
        try:
            reader = self.reader()
        except OSError as err:  # pyarrow's form of a failed get_schema
            raise stream_error(err, self) from err
        batches = _translated(reader, self)
        return arrow.pyarrow().RecordBatchReader.from_batches(reader.schema, batches)


class Stream(Protocol):
    """Events as a re-readable Arrow stream: an EventStream of one log, or the stream of a set
    of logs. pyarrow, polars and DuckDB take it as it is."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any: ...

    def reader(self) -> pyarrow.RecordBatchReader: ...

    def read(self) -> pyarrow.RecordBatchReader: ...


def stream_error(err: OSError, stream: EventStream) -> LogError:
    """The LogError of a stream that failed, as pyarrow reports it (an OSError with the
    core's message), with the kind the stream's watch learned."""
    error = LogError(str(err))
    error.kind = stream.watch.failure if stream.watch else None
    return error


def read_stream(stream: Stream) -> pyarrow.RecordBatchReader:
    """A RecordBatchReader over a stream; the core's read errors become LogError."""
    return stream.read()


def _translated(
    reader: pyarrow.RecordBatchReader, stream: EventStream
) -> Iterator[pyarrow.RecordBatch]:
    """The batches of `reader`, each waited for as the stream's `stop` says; at the end, one
    warning for the unreadable events met."""
    watch = stream.watch
    start = watch.unreadable if watch else 0
    while True:
        if watch:
            stream.stop.wait(watch)
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            break
        except OSError as err:  # the core's get_next failure, as pyarrow reports it
            raise stream_error(err, stream) from err
        yield batch
    if watch:
        warn_unreadable(watch.unreadable - start)


def read_all(reader: pyarrow.RecordBatchReader) -> pyarrow.Table:
    """Every batch of `reader`; a log that fails mid-read raises LogError."""
    try:
        return reader.read_all()
    except builtins.TimeoutError:  # the read's own time limit (an OSError too)
        raise
    except OSError as err:  # the core's get_next failure, as pyarrow reports it
        raise LogError(str(err)) from err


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
