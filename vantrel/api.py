"""Pythonic access to a Process Monitor log: `vantrel.open(path)` and the `Log` it returns.

A Log offers the reads of vantrel.reads (shared with vantrel.LogSet: a log reads as a set of
one) and the reads only a single log has: event indices (`matching`, `read_batches`), its
modules and stacks, its process tree and behaviour report. `scan`, `read_batches` and
`open_stream` are the pieces every read of a log, alone or in a set, is made of.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any, cast

import _pml_core

from vantrel import schema
from vantrel.columnar import (
    DEFAULT_BATCH_EVENTS,
    NEVER_STOP,
    CancelToken,
    EventStream,
    Selection,
    StopWhen,
    TextChunks,
    all_events,
    matched,
    read_all,
    read_stream,
)
from vantrel.errors import (
    CLOSED_MESSAGE,
    ErrorKind,
    LogError,
    core_errors,
    kind_of,
    package_error,
    warn_unreadable,
)
from vantrel.filtertext import FilterTree, Where
from vantrel.reads import DEFAULT_BATCH_SIZE, Reads, made_from
from vantrel.recovery import Recovery, recovery_of, warn_recovered
from vantrel.schema import DEFAULT_COLUMNS, ColumnPlan, Columns, Row, plan_columns
from vantrel.sets.parts import Part
from vantrel.times import NS_PER_SECOND, is_dated
from vantrel.timezones import TzLike, needs_instant, offset_seconds

if TYPE_CHECKING:
    from vantrel.analysis.report import Report
    from vantrel.analysis.stacks import Frame
    from vantrel.analysis.tree import ProcessNode

__all__ = [
    "DEFAULT_BATCH_SIZE",
    "DEFAULT_COLUMNS",
    "CancelToken",
    "ColumnPlan",
    "Columns",
    "Log",
    "Row",
    "Where",
    "open",
    "plan_columns",
    "read_all",
    "read_stream",
]
# Said after the message of a log whose structure is damaged or incomplete.
RECOVER_HINT = (
    "If its capture ended abruptly, open it with recover=True (--recover on the command line) "
    "to read the events it holds."
)


def _batched(indices: Sequence[int], size: int) -> Iterator[list[int]]:
    for start in range(0, len(indices), size):
        yield list(indices[start : start + size])


def opening_error(err: RuntimeError) -> BaseException:
    """The package's error for a log that cannot be opened; a damaged one suggests recover."""
    if kind_of(err) is not ErrorKind.DAMAGED:
        return package_error(err)
    damaged = LogError(f"{err} {RECOVER_HINT}")
    damaged.kind = ErrorKind.DAMAGED
    return damaged


class Log(Reads[Selection]):
    """One opened log. Use it as a context manager, or call close() when done.

    With `recover`, a capture that ended abruptly (its writer died) is read as far as it goes:
    the events whose records are whole, and the process, strings, host-name and port tables
    where they are whole. `recovery` then says what was read and lost (None without
    `recover`), and a RecoveredLogWarning says it once when anything was lost."""

    def __init__(self, path: str | os.PathLike[str], *, recover: bool = False) -> None:
        self.path = Path(path)
        try:
            # As bytes: a file name need not be valid UTF-8.
            self.core = _pml_core.VantrelCore(
                os.fsencode(self.path),  # type: ignore[arg-type]
                recover=recover,
            )
        except RuntimeError as err:
            raise opening_error(err) from err
        self.closed = False
        self._capture_start: datetime | None = None
        self._exits: list[Row] | None = None
        self.recovery: Recovery | None = recovery_of(self.core.recovery())
        if self.recovery is not None:
            warn_recovered(self.path, self.recovery)

    def __repr__(self) -> str:
        if self.closed:
            return f"<vantrel.Log {str(self.path)!r}: closed>"
        return f"<vantrel.Log {str(self.path)!r}: {self.event_count} events>"

    def close(self) -> None:
        """Release the file; afterwards reading raises ValueError. Closing twice is harmless."""
        self.closed = True
        self.core.close()

    def check_open(self) -> None:
        """ValueError("I/O operation on closed log") once the log is closed, as files do."""
        if self.closed:
            raise ValueError(CLOSED_MESSAGE)

    @property
    def event_count(self) -> int:
        """The number of events; 0 once the log is closed."""
        return int(self.core.event_count)

    @property
    def parts(self) -> tuple[Part]:
        """The log read as a set of one: one part, whose rows carry nothing more."""
        return (Part(self),)

    def _chosen(self, per_part: list[Selection]) -> Selection:
        return per_part[0]

    def _per_part(self, chosen: Selection) -> list[Selection]:
        return [chosen]

    # --- time zones -------------------------------------------------------------

    def event_time(self, event_index: int) -> int | None:
        """The time of one event in nanoseconds since 1970 (UTC), from its header; None when
        its record lies outside the file or its time is beyond what nanoseconds hold."""
        self.check_open()
        with core_errors():
            found = self.core.time_histogram(1, start=event_index, stop=event_index + 1)
        return int(found["low"]) if found["dated"] else None

    def capture_start(self) -> datetime | None:
        """UTC time of the first event (whole seconds), or None for a log without a dated
        first event."""
        if self._capture_start is None and self.event_count > 0:
            first = self.event_time(0)
            if first is None or not is_dated(first):
                return None  # the first event lies outside the file, or is not dated
            try:
                start = datetime.fromtimestamp(first // NS_PER_SECOND, timezone.utc)
            except (OverflowError, ValueError, OSError):
                return None  # beyond the calendar of datetime
            self._capture_start = start
        return self._capture_start

    def tz_offset(self, tz: TzLike) -> int:
        """Offset in seconds for `tz`; a zone with daylight saving uses the capture's start."""
        return offset_seconds(tz, self.capture_start() if needs_instant(tz) else None)

    # --- capture ----------------------------------------------------------------

    def process_exits(self, stop: StopWhen = NEVER_STOP) -> list[Row]:
        """The first Process Exit event of each process that has one, by ascending process
        index: its `process_index`, `event_index`, `time` (FILETIME ticks) and `exit_status`
        (None when its detail holds none). One scan of the event headers on all cores, done
        once per log; it stops on Ctrl-C and as `stop` says."""
        self.check_open()
        if self._exits is None:
            with core_errors():
                self._exits = cast(list[Row], self.core.process_exits(deadline=stop.deadline))
        return self._exits

    def modules(self, process_index: int) -> list[Row]:
        """The modules of one process; IndexError for an unknown process index."""
        self.check_open()
        if not 0 <= process_index <= 0xFFFFFFFF:  # process indices are 32-bit
            raise IndexError(f"process_index {process_index} not found")
        return cast(list[Row], self.core.process_modules(process_index))

    # --- analyst views of one log (each in a module of its own) ---------------------

    def process_tree(self, tz: TzLike = None) -> list[ProcessNode]:
        """Every process as a tree, read top to bottom (see vantrel.analysis.tree)."""
        from vantrel.analysis import tree

        return tree.process_tree(self, tz)

    def stack(self, event_index: int) -> list[Frame]:
        """The event's stack frames resolved against its process's modules (see
        vantrel.analysis.stacks)."""
        from vantrel.analysis import stacks

        return stacks.stack(self, event_index)

    def behaviour_report(
        self,
        processes: Sequence[str | int] | None = None,
        exclude_noise: bool = True,
        noise: Path | None = None,
        *,
        tz: TzLike = None,
    ) -> Report:
        """What the chosen processes and their descendants did (see vantrel.analysis.report)."""
        from vantrel.analysis import report

        return report.behaviour_report(self, processes, exclude_noise, noise, tz=tz)

    # --- the events of one log: by index, and the pieces of every read ---------------

    def plan_columns(self, columns: Columns) -> ColumnPlan:
        """Check the columns against the schema and work out how to read them."""
        return plan_columns(columns)

    @made_from(Reads.selection)
    def matching(self: Reads[Selection], chosen: Selection) -> Sequence[int]:
        """Indices of the events that match `where` (all events without it), from `offset`,
        at most `limit`, ascending: a range, or a read-only view of the core's int64 buffer
        (numpy.asarray takes it without a copy). Raises FilterError for a filter that cannot be
        used; stops as `selection` says."""
        return chosen.events()

    def scan(
        self,
        tree: FilterTree | None,
        tz: TzLike = None,
        *,
        within: range | None = None,
        stop: StopWhen = NEVER_STOP,
    ) -> Selection:
        """Every event of the log that matches the filter tree (all events without one),
        within the event indices `within` (step 1, clamped to the log). The core's scan runs
        on all cores and stops as `stop` says."""
        self.check_open()
        first, end = self.event_span(within)
        if tree is None:
            return all_events(first, end)
        tz_offset = self.tz_offset(tz)
        with core_errors():
            indices = self.core.filter_indices(
                tree, tz_offset, deadline=stop.deadline, start=first, stop=end
            )
        return matched(indices)

    def event_span(self, within: range | None) -> tuple[int, int]:
        """The first and one past the last event index of `within`, clamped to the log."""
        if within is None:
            return 0, self.event_count
        if within.step != 1:
            raise ValueError(f"within must be a range with step 1, not {within!r}")
        first = min(max(within.start, 0), self.event_count)
        return first, max(first, min(within.stop, self.event_count))

    def read_batches(
        self,
        indices: Sequence[int],
        columns: Columns = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        plan: ColumnPlan | None = None,
    ) -> Iterator[list[Row]]:
        """Rows of the given events, `batch_size` at a time, "event_index" first and then the
        columns in the order asked for. An event whose record lies outside the file gives a row
        of its index and None, and one UnreadableEventsWarning at the end counts them."""
        self.check_open()
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        plan = plan or self.plan_columns(columns)
        offset = self.tz_offset(tz)

        def generate() -> Iterator[list[Row]]:
            unreadable = 0
            for chunk in _batched(indices, batch_size):
                self.check_open()
                rows, missing = self._rows_around_unreadable(chunk, plan, offset)
                unreadable += missing
                yield rows
            warn_unreadable(unreadable)

        return generate()

    def _rows_around_unreadable(
        self, chunk: list[int], plan: ColumnPlan, offset: int
    ) -> tuple[list[Row], int]:
        """The rows of a batch: an event whose record lies outside the file gives its index
        and None for every column, and the read goes on after it. Also returns how many such
        events there were."""
        rows: list[Row] = []
        missing = 0
        rest = chunk
        with core_errors():
            while rest:
                try:
                    rows += self.core.read_events_batch(rest, plan.request, offset)
                    break
                except RuntimeError as err:
                    if kind_of(err) is not ErrorKind.UNREADABLE_EVENT:
                        raise
                    # The rows before it, its own, then on with the events after it.
                    at = rest.index(err.event_index)  # type: ignore[attr-defined]
                    rows += self.core.read_events_batch(rest[:at], plan.request, offset)
                    rows.append({"event_index": rest[at], **dict.fromkeys(plan.names)})
                    missing += 1
                    rest = rest[at + 1 :]
        return rows, missing

    def open_stream(
        self,
        plan: ColumnPlan,
        selected: Selection,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        shown: bool | list[str] = False,
        as_dictionary: Sequence[str] = (),
        stop: StopWhen = NEVER_STOP,
    ) -> EventStream:
        """The events `selected` as the core's re-readable Arrow stream (see Log.stream)."""
        tz_offset = self.tz_offset(tz)
        dictionary = [schema.column(name).name for name in as_dictionary]
        core = self.core
        watch = _pml_core.StreamWatch()

        def open_capsule() -> Any:
            self.check_open()
            with core_errors():
                return core.arrow_stream(
                    ["event_index", *plan.names],
                    tz_offset,
                    num_threads=num_threads,
                    batch_size=batch_size,
                    shown=shown,
                    watch=watch,
                    dictionary=dictionary,
                    **selected.core_args(),
                )

        return EventStream(open_capsule, watch, stop)

    def text_chunks(
        self,
        names: list[str],
        selected: Selection,
        *,
        fmt: str,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        stop: StopWhen = NEVER_STOP,
    ) -> TextChunks:
        """The rows of `selected` as chunks of text (bytes), filled in the core: "csv" (the
        cells of the columns `names` as rows show them, no header) or "jsonl" (one JSON object
        per row, with the keys `names`). The iterator's `rows` is the row count of the chunk
        last returned. The reading stops as `stop` says."""
        self.check_open()
        chunks = self.core.text_chunks(
            names,
            self.tz_offset(tz),
            num_threads=num_threads,
            batch_size=batch_size,
            format=fmt,
            **selected.core_args(),
        )
        return TextChunks(chunks, stop)


def open(  # noqa: A001 - mirrors the builtin on purpose
    path: str | os.PathLike[str], *, recover: bool = False
) -> Log:
    """Open a Process Monitor log; raises LogError (a RuntimeError) when it cannot be read.
    With `recover`, a capture that ended abruptly is read as far as it goes (see Log)."""
    return Log(path, recover=recover)
