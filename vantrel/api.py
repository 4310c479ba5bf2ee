"""Pythonic access to a Process Monitor log: `vantrel.open(path)` and the `Log` it returns."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, cast

import _pml_core

from vantrel.filtertext import FilterTree, compile_filter
from vantrel.timezones import TzLike, needs_instant, offset_seconds

if TYPE_CHECKING:
    import pandas
    import pyarrow

Row = dict[str, Any]
# A filter: the compact text of vantrel.filtertext, or the core's tree of dicts and rules.
Where = str | FilterTree | None
Columns = Sequence[str] | str | None

DEFAULT_COLUMNS = ("timestamp", "process_name", "pid", "operation", "path", "result", "detail")
DEFAULT_BATCH_SIZE = 10_000
# System details in the order people read them.
INFO_KEYS = (
    "Computer Name",
    "Operating System",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
    "System Type",
)


def time_of_day(timestamp: object) -> str:
    """The time part of a timestamp text ("09:30:00.0000615"); other texts stay as they are."""
    text = str(timestamp)
    return text[text.find("T") + 1 :]


# Columns computed here from a core column: name -> (source column, conversion).
DERIVED_COLUMNS: dict[str, tuple[str, Callable[[Any], Any]]] = {
    "time_of_day": ("timestamp", time_of_day),
}
DERIVED_ALIASES = {"time_of_day": "time_of_day", "time of day": "time_of_day"}


@dataclass
class ColumnPlan:
    """How the requested columns are read: what the core is asked for and how rows are shaped."""

    request: list[str]  # names handed to the core (aliases allowed)
    names: list[str]  # output column names after "event_index", in request order
    # Output name -> (core key, conversion); None when the rows of the core serve as they are.
    shape: list[tuple[str, str, Callable[[Any], Any] | None]] | None = field(default=None)

    def apply(self, rows: list[Row], ordered: bool = True) -> list[Row]:
        """Rows with the output columns, in order; or, unordered, the core's rows with the
        derived columns added in place (cheaper, for writers that pick columns by name)."""
        if self.shape is None:
            return rows
        if not ordered:
            derived = [(name, key, fn) for name, key, fn in self.shape if fn is not None]
            for row in rows:
                for name, key, fn in derived:
                    row[name] = fn(row[key])
            return rows
        shaped: list[Row] = []
        for row in rows:
            out: Row = {"event_index": row["event_index"]}
            for name, key, convert in self.shape:
                out[name] = convert(row[key]) if convert else row[key]
            shaped.append(out)
        return shaped


def split_columns(columns: Columns) -> list[str]:
    """Column names from a list or a comma-separated text; None gives the default set."""
    if columns is None:
        return list(DEFAULT_COLUMNS)
    if isinstance(columns, str):
        columns = columns.split(",")
    return [c.strip() for c in columns if c.strip()]


def resolve_where(where: Where) -> FilterTree | None:
    """The core's filter tree for `where`: texts are compiled, trees pass through."""
    if where is None or isinstance(where, dict | list | tuple):
        return where
    return compile_filter(where)


def _batched(indices: Sequence[int], size: int) -> Iterator[list[int]]:
    for start in range(0, len(indices), size):
        yield list(indices[start : start + size])


class Log:
    """One opened log. Use it as a context manager, or call close() when done."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self.core_ = _pml_core.VantrelCore(str(self.path))
        self.capture_start_: datetime | None = None

    def __enter__(self) -> Log:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __len__(self) -> int:
        return self.event_count

    def __repr__(self) -> str:
        return f"<vantrel.Log {str(self.path)!r}: {self.event_count} events>"

    def close(self) -> None:
        """Release the file; afterwards the log reads as empty. Closing twice is harmless."""
        self.core_.close()

    @property
    def event_count(self) -> int:
        return int(self.core_.event_count)

    # --- time zones -------------------------------------------------------------

    def capture_start(self) -> datetime | None:
        """UTC time of the first event, or None for a log without a dated first event."""
        if self.capture_start_ is None and self.event_count > 0:
            text = str(self.core_.read_events_batch([0], ["timestamp"], 0)[0]["timestamp"])
            try:
                start = datetime.fromisoformat(text[:19])
            except ValueError:
                return None
            self.capture_start_ = start.replace(tzinfo=timezone.utc)
        return self.capture_start_

    def tz_offset(self, tz: TzLike) -> int:
        """Offset in seconds for `tz`; a zone with daylight saving uses the capture's start."""
        return offset_seconds(tz, self.capture_start() if needs_instant(tz) else None)

    # --- capture ----------------------------------------------------------------

    def info(self) -> dict[str, str]:
        """The captured system's details, then the counts of processes and events."""
        details = {str(k): str(v) for k, v in self.core_.system_details().items()}
        ordered = {k: details.pop(k) for k in INFO_KEYS if k in details}
        ordered.update(details)
        ordered["Processes"] = str(len(self.core_.processes(0)))
        ordered["Events"] = str(self.event_count)
        return ordered

    def processes(self, tz: TzLike = None) -> list[Row]:
        """Every process of the capture, by ascending process index."""
        return cast(list[Row], self.core_.processes(self.tz_offset(tz)))

    def modules(self, process_index: int) -> list[Row]:
        """The modules of one process; IndexError for an unknown process index."""
        if process_index < 0:
            raise IndexError(f"process_index {process_index} not found")
        return cast(list[Row], self.core_.process_modules(process_index))

    # --- events -----------------------------------------------------------------

    def plan_columns(self, columns: Columns) -> ColumnPlan:
        """Check the columns against the core and work out how to read them."""
        wanted = split_columns(columns)
        request: list[str] = []
        for name in wanted:
            derived = DERIVED_ALIASES.get(name.strip().lower())
            request.append(DERIVED_COLUMNS[derived][0] if derived else name)
        canonical = self._canonical_names(request)
        names: list[str] = []
        shape: list[tuple[str, str, Callable[[Any], Any] | None]] = []
        for name, key in zip(wanted, canonical, strict=True):
            derived = DERIVED_ALIASES.get(name.strip().lower())
            out = derived or key
            if out in names or out == "event_index":
                continue
            names.append(out)
            shape.append((out, key, DERIVED_COLUMNS[derived][1] if derived else None))
        plain = all(c is None for _, _, c in shape) and len(names) == len(request)
        return ColumnPlan(request=request, names=names, shape=None if plain else shape)

    def _canonical_names(self, request: list[str]) -> list[str]:
        """The core's names for the requested columns (read from event 0 when there is one)."""
        if self.event_count == 0:
            return [name.strip().lower() for name in request]
        canonical: list[str] = []
        for name in request:
            keys = list(self.core_.read_events_batch([0], [name], 0)[0])
            canonical.append(str(keys[-1]))
        return canonical

    def matching(self, where: Where = None, tz: TzLike = None) -> Sequence[int]:
        """Indices of the events that match `where` (all events without it), ascending."""
        tree = resolve_where(where)
        if tree is None:
            return range(self.event_count)
        return cast(list[int], self.core_.filter_events(tree, self.tz_offset(tz)))

    def read_batches(
        self,
        indices: Sequence[int],
        columns: Columns = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        plan: ColumnPlan | None = None,
        ordered: bool = True,
    ) -> Iterator[list[Row]]:
        """Rows of the given events, `batch_size` at a time.

        Unordered rows hold the output columns among others, in no particular order.
        """
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        plan = plan or self.plan_columns(columns)
        offset = self.tz_offset(tz)

        def generate() -> Iterator[list[Row]]:
            for chunk in _batched(indices, batch_size):
                rows = self.core_.read_events_batch(chunk, plan.request, offset)
                if rows:  # a closed log reads no rows
                    yield plan.apply(rows, ordered)

        return generate()

    def batches(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        offset: int = 0,
        limit: int | None = None,
    ) -> Iterator[list[Row]]:
        """Lists of rows of the matching events, read `batch_size` events at a time."""
        plan = self.plan_columns(columns)
        chosen = self.matching(where, tz)
        if offset < 0 or (limit is not None and limit < 0):
            raise ValueError("offset and limit must not be negative")
        end = None if limit is None else offset + limit
        return self.read_batches(chosen[offset:end], tz=tz, batch_size=batch_size, plan=plan)

    def events(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        offset: int = 0,
        limit: int | None = None,
    ) -> Iterator[Row]:
        """One dict per matching event, "event_index" first, then the columns asked for.

        Rows are read lazily, `batch_size` events at a time, so a large log never sits in
        memory whole. Columns, filter and time zone are checked before the first row.
        """
        batches = self.batches(columns, where, tz, batch_size, offset, limit)
        return (row for batch in batches for row in batch)

    def count(self, where: Where = None, tz: TzLike = None) -> int:
        """The number of events that match `where` (all events without it)."""
        return len(self.matching(where, tz))

    # --- tables -----------------------------------------------------------------

    def record_batches(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ) -> tuple[pyarrow.Schema, Iterator[pyarrow.RecordBatch]]:
        """An Arrow schema and the matching events as record batches of that schema."""
        from vantrel import arrow

        plan = self.plan_columns(columns)
        schema = arrow.schema_for(plan.names)
        chosen = self.matching(where, tz)
        batches = self.read_batches(chosen, tz=tz, batch_size=batch_size, plan=plan, ordered=False)
        return schema, (arrow.record_batch(rows, schema) for rows in batches)

    def to_arrow(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ) -> pyarrow.Table:
        """The matching events as a pyarrow Table (needs the `arrow` extra)."""
        from vantrel import arrow

        schema, batches = self.record_batches(columns, where, tz, batch_size)
        return arrow.pyarrow().Table.from_batches(list(batches), schema=schema)

    def to_pandas(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
    ) -> pandas.DataFrame:
        """The matching events as a pandas DataFrame (needs the `pandas` extra)."""
        from vantrel import arrow

        arrow.require("pandas", "pandas")
        return self.to_arrow(columns, where, tz, batch_size).to_pandas()


def open(path: str | os.PathLike[str]) -> Log:  # noqa: A001 - mirrors the builtin on purpose
    """Open a Process Monitor log; raises RuntimeError when it cannot be read."""
    return Log(path)
