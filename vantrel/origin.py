"""Where a row of a set of logs comes from: the `log` and `computer` columns.

Both are dictionary-encoded strings (int32 indices): a batch carries each value once, so the
columns cost four bytes a row however long the names are, and pandas and polars see them as
categoricals."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

from vantrel import arrow

if TYPE_CHECKING:
    import pyarrow

    from vantrel.api import Log

# The origin columns, in the order they follow the event columns.
ORIGIN_COLUMNS = ("log", "computer")
# The system detail that names the captured machine.
COMPUTER_KEY = "Computer Name"


@dataclass(frozen=True)
class Origin:
    """The file name of a log and the name of the computer it was captured on."""

    log: str
    computer: str


def origin_of(log: Log, path: str | Path | None = None) -> Origin:
    """The origin of `log`: its file name (of `path` when given) and its computer's name
    ("" when the capture does not say)."""
    name = Path(path if path is not None else log.path).name
    return Origin(log=name, computer=log.info().get(COMPUTER_KEY, ""))


def origin_type() -> pyarrow.DataType:
    """The arrow type of both origin columns."""
    pa = arrow.pyarrow()
    return pa.dictionary(pa.int32(), pa.string())


def origin_fields() -> list[pyarrow.Field]:
    """The schema fields of the origin columns, never null."""
    pa = arrow.pyarrow()
    return [pa.field(name, origin_type(), nullable=False) for name in ORIGIN_COLUMNS]


def constant_column(value: str, rows: int) -> pyarrow.DictionaryArray:
    """A dictionary column of `rows` copies of `value`: one dictionary entry, zero indices."""
    pa = arrow.pyarrow()
    indices = pa.nulls(rows, pa.int32()).fill_null(0) if rows else pa.array([], pa.int32())
    return pa.DictionaryArray.from_arrays(indices, pa.array([value], pa.string()))


def with_origin_schema(schema: pyarrow.Schema) -> pyarrow.Schema:
    """`schema` followed by the origin columns."""
    for field in origin_fields():
        schema = schema.append(field)
    return schema


def with_origin(batch: pyarrow.RecordBatch, origin: Origin) -> pyarrow.RecordBatch:
    """`batch` followed by the origin columns of `origin`."""
    pa = arrow.pyarrow()
    rows = batch.num_rows
    columns = [*batch.columns, constant_column(origin.log, rows)]
    columns.append(constant_column(origin.computer, rows))
    return pa.RecordBatch.from_arrays(columns, schema=with_origin_schema(batch.schema))
