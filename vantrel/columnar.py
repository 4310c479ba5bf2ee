"""Events as Arrow record batches, filled by the core's columnar reader on every core and handed
over through the Arrow C stream interface (the PyCapsule protocol), without copies."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from vantrel import arrow
from vantrel.errors import LogError

if TYPE_CHECKING:
    import pyarrow

# Events per record batch: large enough that per-batch costs vanish, small enough that a batch
# of every column stays a few tens of megabytes.
DEFAULT_BATCH_EVENTS = 65_536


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
    call starts a fresh one. pyarrow, polars and DuckDB take it as it is."""

    open_capsule: Callable[[], Any]

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        # The schema is the core's; a consumer asking for another one casts afterwards.
        return self.open_capsule()

    def reader(self) -> pyarrow.RecordBatchReader:
        """The events as a pyarrow RecordBatchReader (needs the `arrow` extra)."""
        return arrow.pyarrow().RecordBatchReader.from_stream(self)


class TextChunks:
    """Chunks of CSV or JSON-lines text (bytes) from the core; `rows` is the row count of the
    chunk last returned. A read that fails raises LogError."""

    def __init__(self, chunks: Any) -> None:
        self.chunks = chunks
        self.rows = 0

    def __iter__(self) -> TextChunks:
        return self

    def __next__(self) -> bytes:
        try:
            chunk: bytes = next(self.chunks)
        except RuntimeError as err:
            raise LogError(str(err)) from err
        self.rows = int(self.chunks.rows)
        return chunk
