"""Many logs as one Dask DataFrame (needs the `dask` extra).

Each partition is a piece of one log (an event range), read by the columnar reader on the
worker that runs it, with the filter applied in the core. The index numbers the events of the
set in the order open_many reads its logs (`position` = the events of the logs before +
event_index). Event counts are known when the logs are opened, so the divisions are known
without reading an event, and every log starts a partition of its own.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, cast

from vantrel import arrow
from vantrel.api import Log
from vantrel.filtertext import FilterTree, Where, resolve_where
from vantrel.schema import Columns, plan_columns
from vantrel.sets.origin import (
    ORIGIN_COLUMNS,
    Origin,
    log_names,
    origin_of,
    with_origin,
    with_origin_schema,
)
from vantrel.sets.paths import expand_paths

if TYPE_CHECKING:
    import dask.dataframe
    import pandas
    import pyarrow

# The name of the index: an event's position in the set of logs.
POSITION = "position"
DEFAULT_EVENTS_PER_PARTITION = 2_000_000
# Dask runs pieces side by side, each on one of the core's threads.
PIECE_THREADS = 1


@dataclass(frozen=True)
class Piece:
    """Events `start` to `stop` - 1 of the log at `path`, whose event 0 has position
    `offset` in the set; `columns` are the frame's columns."""

    path: str
    origin: Origin
    start: int
    stop: int
    offset: int
    columns: tuple[str, ...]
    origins: tuple[tuple[str, ...], ...]  # every log name, then every computer, of the set


def read_logs(
    paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    columns: Columns = None,
    where: Where = None,
    events_per_partition: int = DEFAULT_EVENTS_PER_PARTITION,
) -> dask.dataframe.DataFrame:
    """The events of the logs `paths` (files, glob patterns or directories, as
    vantrel.sets.paths.expand_paths takes them) as a Dask DataFrame: the
    columns asked for (default: vantrel.DEFAULT_COLUMNS) after event_index, then `log` and
    `computer`; indexed by position (see the module's text), partitions of at most
    `events_per_partition` events. The workers must see the files at the same paths.
    Columns and filter are checked here (ValueError, FilterError), before anything runs."""
    dd = arrow.require("dask.dataframe", "dask")
    if events_per_partition < 1:
        raise ValueError(f"events_per_partition must be at least 1, not {events_per_partition}")
    plan = plan_columns(columns)
    tree = resolve_where(where)
    names = ("event_index", *plan.names, *ORIGIN_COLUMNS)
    logs = [path.resolve() for path in expand_paths(paths)]
    pieces = split_pieces(plan_pieces(logs, names), events_per_partition)
    frame = dd.from_map(
        read_piece,
        pieces,
        meta=empty_frame(pieces[0]),
        divisions=divisions(pieces),
        label="read-logs",
        enforce_metadata=False,
        where=tree,
    )
    return cast("dask.dataframe.DataFrame", frame)


def plan_pieces(paths: list[Path], names: tuple[str, ...]) -> list[Piece]:
    """One piece per log, of all its events, placed one after another."""
    counts, origins = [], []
    for path, name in zip(paths, log_names(paths), strict=True):
        with Log(path) as log:
            counts.append(log.event_count)
            origins.append(origin_of(log, name))
    known = tuple(tuple(sorted({getattr(o, c) for o in origins})) for c in ORIGIN_COLUMNS)
    offsets = [sum(counts[:i]) for i in range(len(counts))]
    return [
        Piece(str(path), origin, 0, count, offset, names, known)
        for path, origin, count, offset in zip(paths, origins, counts, offsets, strict=True)
    ]


def split_pieces(pieces: list[Piece], events: int) -> list[Piece]:
    """Pieces of at most `events` events; a log without events has none, and a set without
    any has one empty piece (a frame needs a partition)."""
    split = [
        replace(p, start=start, stop=min(start + events, p.stop))
        for p in pieces
        for start in range(p.start, p.stop, events)
    ]
    return split or pieces[:1]


def divisions(pieces: list[Piece]) -> tuple[int, ...] | None:
    """The first position of each piece, then the last position of the last piece; unknown
    for a set without events."""
    last = pieces[-1]
    if last.stop == last.start:
        return None
    return (*(p.offset + p.start for p in pieces), last.offset + last.stop - 1)


def read_piece(piece: Piece, where: FilterTree | None, columns: list[str] | None = None) -> Any:
    """The matching events of one piece as a pandas DataFrame (runs on a worker). Dask passes
    `columns` when a computation needs only some of them."""
    wanted = list(piece.columns if columns is None else columns)
    core = [c for c in wanted if c not in ORIGIN_COLUMNS and c != "event_index"]
    with Log(piece.path) as log:
        table = log.to_arrow(
            core, where, within=range(piece.start, piece.stop), num_threads=PIECE_THREADS
        )
    frame = to_frame(with_origin_table(table, piece.origin), piece.offset)
    for name, values in zip(ORIGIN_COLUMNS, piece.origins, strict=True):
        if name in wanted:
            frame[name] = frame[name].cat.set_categories(values)
    return frame[wanted]


def with_origin_table(table: pyarrow.Table, origin: Origin) -> pyarrow.Table:
    pa = arrow.pyarrow()
    batches = [with_origin(batch, origin) for batch in table.to_batches()]
    return pa.Table.from_batches(batches, schema=with_origin_schema(table.schema))


def to_frame(table: pyarrow.Table, offset: int) -> pandas.DataFrame:
    """A table as the frame's partition: nullable integers and booleans (an unreadable event
    has nulls, and every partition must have the same dtypes), dictionaries as categoricals,
    indexed by position."""
    pd = arrow.require("pandas", "pandas")
    pc = arrow.require("pyarrow.compute", "arrow")
    frame = table.to_pandas(types_mapper=nullable_dtype)
    positions = pc.add(table.column("event_index"), offset).to_numpy()
    frame.index = pd.Index(positions, dtype="int64", name=POSITION)
    return frame


def nullable_dtype(arrow_type: pyarrow.DataType) -> Any:
    """The pandas dtype for an arrow type that may hold nulls: None keeps pandas' own."""
    pa = arrow.pyarrow()
    pd = arrow.require("pandas", "pandas")
    if pa.types.is_boolean(arrow_type):
        return pd.BooleanDtype()
    if pa.types.is_integer(arrow_type):
        return pd.api.types.pandas_dtype(str(arrow_type).capitalize().replace("Uint", "UInt"))
    return None


def empty_frame(piece: Piece) -> pandas.DataFrame:
    """The frame's metadata, from the schema of an empty read. The origin columns' categories
    are known (the set's logs and computers); the others' are not, since each partition has
    its own."""
    utils = arrow.require("dask.dataframe.utils", "dask")
    frame = read_piece(replace(piece, start=0, stop=0, offset=0), None)
    others = [n for n, t in frame.dtypes.items() if t == "category" and n not in ORIGIN_COLUMNS]
    return utils.clear_known_categories(frame, cols=others, index=False)
