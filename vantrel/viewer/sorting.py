"""A result's rows in the order of one column's values: the column alone is read for the
result's events by the core's columnar reader, turned into one integer key per row in Arrow
and numpy, and sorted there (never row by row in Python). Rows of equal values stay in event
order, the tie-breaker; rows without a value come last."""

from __future__ import annotations

from typing import Any

import numpy as np

from vantrel import schema
from vantrel.api import Log
from vantrel.arrow import require
from vantrel.columnar import Selection, StopWhen, read_all, read_stream

# Columns sorted by the value they are shown from: a time of day by its full time.
SORTED_BY = {"time_of_day": "timestamp"}
# Kinds of columns without an order: stack frames and the structured detail.
UNSORTABLE = ("frames", "detail")
# Kinds of columns read as texts, each distinct text ranked once.
TEXT_KINDS = ("text", "name")
# Kinds of columns of times: whole 100 ns ticks, which keeps their keys small.
TICK_KINDS = ("timestamp", "duration")
NS_PER_TICK = 100
# Keys spanning fewer values than this sort as 16-bit integers: numpy's stable sort of those
# is a radix sort, linear in the number of rows.
RADIX_SPAN = 1 << 16
# Keys out of order at no more than this share of rows (times, in a log) sort by merging their
# ordered runs (numpy's stable sort), nearly linear too.
NEARLY_SORTED = 0.01


def sort_key(name: str) -> str:
    """The column whose values order the rows of column `name`; ValueError for an unknown
    column or one without an order."""
    column = schema.column(name)
    if column.type in UNSORTABLE:
        raise ValueError(f"rows cannot be sorted by {column.name}")
    return SORTED_BY.get(column.name, column.name)


def sort_positions(
    log: Log, selection: Selection, name: str, descending: bool, stop: StopWhen
) -> np.ndarray:
    """The positions of `selection`'s events (0 for its first event) ordered by column `name`,
    equal values in event order, missing ones last. Stops as `stop` says (the column's read)."""
    key = sort_key(name)
    if key == "event_index":  # the event order itself
        ascending = np.arange(selection.count, dtype=np.int64)
        return ascending[::-1].copy() if descending else ascending
    kind = schema.column(key).type
    texts = [key] if kind in TEXT_KINDS else []
    stream = log.stream([key], selected=selection, as_dictionary=texts, stop=stop)
    column = read_all(read_stream(stream))[key]
    values, valid = text_ranks(column) if texts else integer_values(column, kind)
    return stable_order(values, valid, descending)


def integer_values(column: Any, kind: str) -> tuple[np.ndarray, np.ndarray]:
    """The values of an Arrow column of numbers, times or booleans as int64 (times in ticks),
    and where there is a value."""
    pa = require("pyarrow", "arrow")
    pc = require("pyarrow.compute", "arrow")
    if kind == "bool":
        column = pc.cast(column, pa.int8())
    parts = [chunk.cast(pa.int64()) if kind == "bool" else chunk for chunk in column.chunks]
    values = np.concatenate(
        [np.asarray(part.view(pa.int64()) if kind in TICK_KINDS else part.cast(pa.int64()))
         .astype(np.int64, copy=False) for part in parts]
        or [np.empty(0, dtype=np.int64)]
    )  # fmt: skip
    valid = is_valid(column)
    if kind in TICK_KINDS:
        values //= NS_PER_TICK
    return values, valid


def text_ranks(column: Any) -> tuple[np.ndarray, np.ndarray]:
    """For each row of a dictionary-encoded text column, the rank of its text among the
    column's distinct texts (letter case ignored, as filters compare), and where there is a
    text."""
    pa = require("pyarrow", "arrow")
    pc = require("pyarrow.compute", "arrow")
    chunks = pa.chunked_array(column.chunks, type=column.type).unify_dictionaries().chunks
    if not chunks:
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=bool)
    texts = chunks[0].dictionary
    ranked = np.asarray(pc.sort_indices(pc.utf8_lower(texts)))
    # Few distinct texts (process names, operations) rank in 16 bits: a fifth of the memory.
    kind = np.uint16 if len(texts) + 1 < RADIX_SPAN else np.int64
    rank_of = np.empty(len(texts), dtype=kind)
    rank_of[ranked] = np.arange(len(texts), dtype=kind)
    codes = np.concatenate([np.asarray(c.indices.fill_null(0)) for c in chunks])
    return rank_of[codes], is_valid(column)


def is_valid(column: Any) -> np.ndarray:
    """Where an Arrow column holds a value."""
    if not column.null_count:
        return np.ones(len(column), dtype=bool)
    return np.concatenate([np.asarray(c.is_valid()) for c in column.chunks])


def stable_order(values: np.ndarray, valid: np.ndarray, descending: bool) -> np.ndarray:
    """The positions of `values` in ascending (or descending) order, equal values in their
    given order, positions without a value (`valid` false) last."""
    count = len(values)
    if not count:
        return np.empty(0, dtype=np.int64)
    every = bool(valid.all())
    present = values if every else values[valid]
    low = int(present.min()) if len(present) else 0
    high = int(present.max()) if len(present) else 0
    if high - low >= 1 << 62:  # too wide to shift in 64 bits: ranked first
        _, ranks = np.unique(np.where(valid, values, low), return_inverse=True)
        values, low, high = ranks.astype(np.int64).reshape(-1), 0, int(ranks.max())
    # A key from 0 up, larger for rows that come later; rows without a value after them all.
    keys = (high - values) if descending else (values - low)
    if not every:
        keys[~valid] = high - low + 1
    span = high - low + 2
    if span <= RADIX_SPAN:
        return np.argsort(keys.astype(np.uint16), kind="stable").astype(np.int64, copy=False)
    if np.count_nonzero(keys[1:] < keys[:-1]) <= count * NEARLY_SORTED:
        return np.argsort(keys, kind="stable").astype(np.int64, copy=False)
    index_bits = max(1, int(count - 1).bit_length())
    if int(span - 1).bit_length() + index_bits <= 63:
        # The position in the low bits makes every key distinct: any sort is then stable.
        packed = (keys << index_bits) | np.arange(count, dtype=np.int64)
        packed.sort()
        order: np.ndarray = packed & ((1 << index_bits) - 1)
        return order
    return np.argsort(keys, kind="stable").astype(np.int64, copy=False)
