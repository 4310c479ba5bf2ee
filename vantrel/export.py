"""Writing events to CSV, JSON lines or Parquet, in batches."""

from __future__ import annotations

import csv
import json
import sys
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Any

from vantrel import arrow, schema
from vantrel.api import DEFAULT_BATCH_SIZE, DEFAULT_COLUMNS, Columns, Log, Row, Where
from vantrel.timezones import TzLike

FORMATS = ("csv", "jsonl", "parquet")
EXTENSIONS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet"}
# The CSV export's columns, as analysts know them from Process Monitor's own export.
CSV_DEFAULT_COLUMNS = (
    "time_of_day",
    "process_name",
    "pid",
    "operation",
    "path",
    "result",
    "detail",
)


def csv_label(name: str) -> str:
    """Header text of a CSV column: its label in the schema, else its own name."""
    column = schema.find(name)
    return column.label if column is not None else name


Progress = Callable[[int], None]


class ExportError(ValueError):
    """An export that cannot be made as asked."""


def format_for(out: str, given: str | None = None) -> str:
    """The output format: the one given, else by the output's extension; "-" means CSV."""
    if given:
        if given not in FORMATS:
            raise ExportError(f"unknown format {given!r}; choose one of {', '.join(FORMATS)}")
        return given
    if out == "-":
        return "csv"
    fmt = EXTENSIONS.get(Path(out).suffix.lower())
    if fmt is None:
        known = ", ".join(EXTENSIONS)
        raise ExportError(f"cannot tell the format of {out!r}: use an extension ({known})")
    return fmt


def detail_text(detail: object) -> str:
    """A detail as its "Key: Value" pairs joined by ", "; a plain-text detail as it is."""
    if isinstance(detail, dict):
        return ", ".join(f"{key}: {value}" for key, value in detail.items())
    return str(detail)


def stack_text(frames: object) -> str:
    """Stack frames as hexadecimal addresses separated by blanks."""
    if isinstance(frames, list):
        return " ".join(f"0x{frame:x}" for frame in frames)
    return str(frames)


# Columns whose values need more than str() to become a CSV cell.
CSV_CONVERSIONS: dict[str, Callable[[object], str]] = {
    "detail": detail_text,
    "stacktrace": stack_text,
}


def csv_cell(name: str, value: object) -> str:
    convert = CSV_CONVERSIONS.get(name)
    return convert(value) if convert else str(value)


def write_csv(
    batches: Iterable[list[Row]], names: list[str], out: IO[str], header: list[str] | None = None
) -> None:
    """CSV of the columns `names`, headed by `header` or else by the columns' labels."""
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header if header is not None else [csv_label(n) for n in names])
    special = [(i, CSV_CONVERSIONS[n]) for i, n in enumerate(names) if n in CSV_CONVERSIONS]
    for rows in batches:
        # csv writes other values through str() itself.
        cells = [[row[n] for n in names] for row in rows]
        for line in cells if special else ():
            for i, convert in special:
                line[i] = convert(line[i])
        writer.writerows(cells)


def json_line(row: Row) -> str:
    return json.dumps(row, ensure_ascii=False)


def write_jsonl(batches: Iterable[list[Row]], out: IO[str]) -> None:
    for rows in batches:
        out.write("".join(json_line(row) + "\n" for row in rows))


def write_parquet(schema: Any, batches: Iterable[Any], out: str | IO[bytes]) -> None:
    parquet = arrow.require("pyarrow.parquet", "arrow")
    with parquet.ParquetWriter(out, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)


def _counted(batches: Iterable[list[Row]], progress: Progress | None) -> Iterator[list[Row]]:
    for rows in batches:
        yield rows
        if progress:
            progress(len(rows))


@contextmanager
def _text_output(out: str) -> Iterator[IO[str]]:
    if out == "-":
        yield sys.stdout
        sys.stdout.flush()
        return
    with Path(out).open("w", encoding="utf-8", newline="") as handle:
        yield handle


def export(
    log: Log,
    out: str,
    columns: Columns = None,
    where: Where = None,
    tz: TzLike = None,
    fmt: str | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    on_start: Callable[[int], None] | None = None,
    progress: Progress | None = None,
) -> int:
    """Write the matching events to `out` ("-" for standard output); returns the row count.

    `on_start` receives the number of rows about to be written, `progress` each batch's size.
    """
    fmt = format_for(out, fmt)
    if columns is None:
        columns = list(CSV_DEFAULT_COLUMNS if fmt == "csv" else DEFAULT_COLUMNS)
    plan = log.plan_columns(columns)
    if fmt == "parquet":
        arrow.pyarrow()  # fail before the output file is created
    chosen = log.matching(where, tz)
    if on_start:
        on_start(len(chosen))
    read = log.read_batches(chosen, tz=tz, batch_size=batch_size, plan=plan)
    batches = _counted(read, progress)
    if fmt == "parquet":
        arrow_schema = arrow.schema_for(plan.names)
        record_batches = (arrow.record_batch(rows, arrow_schema) for rows in batches)
        write_parquet(arrow_schema, record_batches, sys.stdout.buffer if out == "-" else out)
    else:
        with _text_output(out) as handle:
            if fmt == "csv":
                write_csv(batches, plan.names, handle)
            else:
                write_jsonl(batches, handle)
    return len(chosen)
