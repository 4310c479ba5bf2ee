"""Values of rows, frames and view tables as JSON a browser reads without loss."""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from vantrel import schema
from vantrel.analysis.stacks import Frame
from vantrel.schema import Row
from vantrel.times import column_texts

if TYPE_CHECKING:
    import pyarrow

# JavaScript numbers hold integers exactly up to 2**53 - 1; larger ones travel as texts.
SAFE_INTEGER = 2**53 - 1


def plain(value: Any) -> Any:
    """`value` with every integer a browser would round made a text, and NaN or infinite
    floats made null."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value if -SAFE_INTEGER <= value <= SAFE_INTEGER else str(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, Mapping):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list | tuple):
        return [plain(v) for v in value]
    return str(value)


@functools.cache
def frame_columns() -> frozenset[str]:
    """The names of the columns that hold stack frames (rows are keyed by canonical names)."""
    return frozenset(c.name for c in schema.columns() if c.type == "frames")


def address_text(address: int) -> str:
    return f"0x{address:x}"


def row_json(row: Row) -> dict[str, Any]:
    """A row of the core: stack frames as hexadecimal address texts, other values plain."""
    frames = frame_columns()
    out: dict[str, Any] = {}
    for name, value in row.items():
        kind = type(value)
        # Texts and small integers, nearly every value of a page, pass as they are.
        if kind is str or value is None:
            out[name] = value
        elif kind is int and -SAFE_INTEGER <= value <= SAFE_INTEGER:
            out[name] = value
        elif name in frames and kind is list:
            out[name] = [address_text(int(a)) for a in value]
        else:
            out[name] = plain(value)
    return out


def frame_json(frame: Frame) -> dict[str, Any]:
    return {
        "depth": frame.depth,
        "address": address_text(frame.address),
        "module": frame.module,
        "module_path": frame.module_path,
        "offset": None if frame.offset is None else address_text(frame.offset),
        "kernel": frame.kernel,
        "location": frame.location,
    }


def column_values(column: Any, tz_offset: int = 0) -> list[Any]:
    """The values of an Arrow column: times (`tz_offset` seconds east of UTC) and durations
    as the texts rows show."""
    texts = column_texts(column, tz_offset)
    return [plain(v) for v in column.to_pylist()] if texts is None else texts


def table_json(table: pyarrow.Table, tz_offset: int = 0) -> dict[str, Any]:
    """A view's table as {"columns": names, "rows": [{name: value}, ...]}."""
    names = list(table.column_names)
    values = [column_values(table[name], tz_offset) for name in names]
    rows = [dict(zip(names, cells, strict=True)) for cells in zip(*values, strict=True)]
    return {"columns": names, "rows": rows}
