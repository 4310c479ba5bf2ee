"""The parts a source of events is read in: one log each, with where its rows come from.

A lone log is one part whose rows carry nothing more. The parts of a set add the `log` and
`computer` columns (vantrel.sets.origin), and the parts of a rolled-over capture joined into one
log number their events on from one another. Parts are read one after the other, or several at
a time by threads that run a few batches ahead (`read_ahead`), and handed out in their order.
"""

from __future__ import annotations

import contextlib
import functools
import queue
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeVar

from vantrel import arrow
from vantrel.columnar import EventStream, Selection
from vantrel.schema import Row
from vantrel.sets.origin import Origin, with_origin, with_origin_schema

if TYPE_CHECKING:
    import pyarrow

    from vantrel.api import Log

T = TypeVar("T")
# Batches a part's reader may run ahead of the one being handed out.
READ_AHEAD_BATCHES = 4
# How often a waiting thread looks again for a stop (and the main thread for Ctrl-C).
WAIT_SECONDS = 0.05


@dataclass(frozen=True)
class Part:
    """One log of a source: where its rows come from (None: a lone log, whose rows carry no
    origin), the event index its first event has in its capture, the number of that capture
    in the set, the position of its first event in the set (the events of the parts before it)
    and the name of its capture (its first part's `log`, "" for a lone log)."""

    log: Log
    origin: Origin | None = None
    first_index: int = 0
    capture: int = 0
    position: int = 0
    capture_name: str = ""

    @property
    def joined(self) -> bool:
        """Whether this part continues a rolled-over capture (its indices are shifted)."""
        return self.first_index > 0

    def local(self, within: range | None) -> range | None:
        """The events of this part's log that `within` (positions in the set, step 1) covers."""
        if within is None:
            return None
        if within.step != 1:
            raise ValueError(f"within must be a range with step 1, not {within!r}")
        return range(within.start - self.position, within.stop - self.position)

    def rows(self, rows: list[Row]) -> list[Row]:
        """Rows of this part's log as rows of the source: indices of the capture, origin."""
        if self.origin is None and not self.first_index:
            return rows
        origin = {} if self.origin is None else {"log": self.origin.log}
        if self.origin is not None:
            origin["computer"] = self.origin.computer
        for row in rows:
            row["event_index"] += self.first_index
            row.update(origin)
        return rows

    def batch(self, batch: pyarrow.RecordBatch) -> pyarrow.RecordBatch:
        """A batch of this part's log as a batch of the source: indices of the capture, then
        the origin columns."""
        batch = shifted(batch, self.first_index)
        return batch if self.origin is None else with_origin(batch, self.origin)

    def schema(self, schema: pyarrow.Schema) -> pyarrow.Schema:
        """The schema of this part's batches as batches of the source."""
        return schema if self.origin is None else with_origin_schema(schema)

    def origin_row(self) -> Row:
        """What a row listing something of this part's log (a process) leads with."""
        return {} if self.origin is None else {"log": self.origin.log}


def shifted(batch: pyarrow.RecordBatch, first_index: int) -> pyarrow.RecordBatch:
    """`batch` with its event indices counted from the start of its capture."""
    if not first_index:
        return batch
    pc = arrow.require("pyarrow.compute", "arrow")
    column = batch.schema.get_field_index("event_index")
    moved = pc.add(batch.column(column), first_index)
    return batch.set_column(column, "event_index", moved)


@dataclass(frozen=True)
class Selections:
    """The events a read of a set covers: a selection of each of its logs, in their order."""

    parts: tuple[Selection, ...]

    @property
    def count(self) -> int:
        """How many events that is."""
        return sum(chosen.count for chosen in self.parts)


def across(chosen: Sequence[Selection], offset: int, limit: int | None) -> list[Selection]:
    """The events of the parts' selections from the `offset`-th of them all, at most `limit`."""
    out = []
    skip, left = offset, limit
    for selection in chosen:
        narrowed = selection.narrowed(skip, left)
        skip = max(0, skip - selection.count)
        left = None if left is None else left - narrowed.count
        out.append(narrowed)
    return out


# --- reading several parts at once ----------------------------------------------------------


@dataclass(frozen=True)
class Failure:
    """An error raised by a reading thread, handed on to the thread that consumes it."""

    error: BaseException


END = object()


def read_ahead(sources: Sequence[Callable[[], Iterable[T]]], workers: int) -> Iterator[T]:
    """The items of every source in order, while up to `workers` threads read the sources
    ahead (each at most READ_AHEAD_BATCHES items ahead): parts are read at the same time and
    still handed out one after the other. Errors of a source are raised where its items
    would have been; leaving the iteration early stops the threads."""
    if workers <= 1 or len(sources) <= 1:
        yield from (item for source in sources for item in source())
        return
    from concurrent.futures import ThreadPoolExecutor  # only where logs are read at once

    stopped = threading.Event()
    queues: list[queue.Queue[Any]] = [queue.Queue(READ_AHEAD_BATCHES) for _ in sources]

    def put(number: int, item: Any) -> None:
        while not stopped.is_set():
            with contextlib.suppress(queue.Full):
                queues[number].put(item, timeout=WAIT_SECONDS)
                return

    def produce(number: int) -> None:
        try:
            for item in sources[number]():
                put(number, item)
                if stopped.is_set():
                    return
            put(number, END)
        except BaseException as err:  # handed to the consumer, which raises it
            put(number, Failure(err))

    with ThreadPoolExecutor(min(workers, len(sources))) as pool:
        for number in range(len(sources)):
            pool.submit(produce, number)
        try:
            for waiting in queues:
                while (item := taken(waiting)) is not END:
                    if isinstance(item, Failure):
                        raise item.error
                    yield item
        finally:
            stopped.set()


def taken(waiting: queue.Queue[Any]) -> Any:
    """The next item of a queue, waited for in short steps so that Ctrl-C gets through."""
    while True:
        with contextlib.suppress(queue.Empty):
            return waiting.get(timeout=WAIT_SECONDS)


def concurrent_logs(count: int) -> int:
    """How many logs are read at the same time; ValueError below 1."""
    if count < 1:
        raise ValueError(f"logs_at_once must be at least 1, not {count}")
    return count


# --- the stream of several parts --------------------------------------------------------------


@dataclass(frozen=True)
class PartsStream:
    """The events of several parts as one re-readable Arrow stream: the first part's stream
    (opened, so its filter is checked, when this stream is made), then each other part's,
    opened as its turn comes on every read; each batch with the part's indices and origin."""

    parts: tuple[Part, ...]
    first: EventStream
    open_part: Callable[[Part], EventStream]
    workers: int = 1

    def read(self) -> pyarrow.RecordBatchReader:
        """The batches of every part in turn, failures as LogError; a few batches at most
        are read ahead of the one handed out, so memory stays flat."""
        first = self.first.read()
        sources = [functools.partial(part_batches, self.parts[0], lambda: first)]
        sources += [
            functools.partial(part_batches, part, functools.partial(self.read_part, part))
            for part in self.parts[1:]
        ]
        batches = read_ahead(sources, self.workers)
        shape = self.parts[0].schema(first.schema)
        return arrow.pyarrow().RecordBatchReader.from_batches(shape, batches)

    def read_part(self, part: Part) -> pyarrow.RecordBatchReader:
        return self.open_part(part).read()

    def reader(self) -> pyarrow.RecordBatchReader:
        return self.read()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        return self.read().__arrow_c_stream__(requested_schema)


def part_batches(
    part: Part, reader: Callable[[], pyarrow.RecordBatchReader]
) -> Iterator[pyarrow.RecordBatch]:
    """The batches of one part's reader (opened when the first is wanted) as batches of the
    source."""
    for batch in reader():
        yield part.batch(batch)
