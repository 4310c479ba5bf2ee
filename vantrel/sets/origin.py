"""Where a row of a set of logs comes from: the `log` and `computer` columns.

Both are dictionary-encoded strings (int32 indices): a batch carries each value once, so the
columns cost four bytes a row however long the names are, and pandas and polars see them as
categoricals."""

from __future__ import annotations

import hashlib
import os
from collections import Counter
from collections.abc import Sequence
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
    """The name of a log within its set (see log_names) and the name of the computer it was
    captured on."""

    log: str
    computer: str


def origin_of(log: Log, name: str) -> Origin:
    """The origin of `log`, named `name` in its set; its computer's name is "" when the
    capture does not say."""
    return Origin(log=name, computer=str(log.core.system_details().get(COMPUTER_KEY, "")))


def shown_path(text: str) -> str:
    """A path, or a text holding one, as text to show or store: bytes of a file system name
    that are not UTF-8 (held as surrogate escapes in Python) become U+FFFD, which Arrow,
    Parquet, JSON and a terminal can hold."""
    return os.fsencode(text).decode("utf-8", "replace")


def log_names(paths: Sequence[str | os.PathLike[str]]) -> list[str]:
    """The `log` value of each file of a set: the shortest ending of its absolute path, in
    whole components joined by "/", that no other file of the set ends with. A file name
    found once stays a bare name ("alpha.PML"); two "Logfile.PML" become "a/Logfile.PML"
    and "b/Logfile.PML". Paths that still look alike once their invalid UTF-8 is replaced
    are told apart by a hash of their bytes."""
    absolute = [os.path.abspath(os.fspath(path)) for path in paths]
    shown = [tuple(shown_path(part) for part in Path(path).parts) for path in absolute]
    names: list[str | None] = [None] * len(shown)
    for depth in range(1, max(map(len, shown), default=0) + 1):
        endings = Counter(parts[-depth:] for parts in shown)
        for number, parts in enumerate(shown):
            if names[number] is None and endings[parts[-depth:]] == 1:
                names[number] = Path(*parts[-depth:]).as_posix()
    return [
        name if name is not None else alike_name(shown[number], absolute[number])
        for number, name in enumerate(names)
    ]


def alike_name(shown: tuple[str, ...], path: str) -> str:
    """The name of a file whose whole shown path another file of the set shares."""
    digest = hashlib.blake2b(os.fsencode(path), digest_size=4).hexdigest()
    return f"{Path(*shown).as_posix()} #{digest}"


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
