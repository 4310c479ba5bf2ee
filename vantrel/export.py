"""Writing events to CSV, JSON lines or Parquet, streamed from the core's columnar reader."""

from __future__ import annotations

import csv
import io
import json
import sys
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Any

from vantrel import arrow, schema
from vantrel.api import DEFAULT_COLUMNS, Columns, Log, Row, Where, read_stream
from vantrel.columnar import DEFAULT_BATCH_EVENTS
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


def write_chunks(chunks: Any, out: IO[bytes], progress: Progress | None = None) -> None:
    """Writes text chunks of the core as they come; `progress` gets each chunk's row count."""
    for chunk in chunks:
        out.write(chunk)
        if progress:
            progress(chunks.rows)


def csv_header(names: list[str]) -> bytes:
    """The header line of a CSV export: the columns' labels."""
    line = io.StringIO()
    csv.writer(line, lineterminator="\n").writerow([csv_label(n) for n in names])
    return line.getvalue().encode("utf-8")


def write_parquet(reader: Any, out: str | IO[bytes], progress: Progress | None = None) -> None:
    """Writes the record batches of `reader` as they come, compressed with zstd."""
    parquet = arrow.require("pyarrow.parquet", "arrow")
    with parquet.ParquetWriter(out, reader.schema, compression="zstd") as writer:
        for batch in reader:
            writer.write_batch(batch)
            if progress:
                progress(batch.num_rows)


@contextmanager
def _binary_output(out: str) -> Iterator[IO[bytes]]:
    if out == "-":
        sys.stdout.flush()
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    with Path(out).open("wb") as handle:
        yield handle


def export(
    log: Log,
    out: str,
    columns: Columns = None,
    where: Where = None,
    tz: TzLike = None,
    fmt: str | None = None,
    batch_size: int = DEFAULT_BATCH_EVENTS,
    on_start: Callable[[int], None] | None = None,
    progress: Progress | None = None,
) -> int:
    """Write the matching events to `out` ("-" for standard output); returns the row count.

    The core fills the rows on every core: typed record batches for Parquet, CSV and JSON-lines
    text for the others. `on_start` receives the number of rows about to be written,
    `progress` the size of each batch written.
    """
    fmt = format_for(out, fmt)
    if columns is None:
        columns = list(CSV_DEFAULT_COLUMNS if fmt == "csv" else DEFAULT_COLUMNS)
    plan = log.plan_columns(columns)
    if fmt == "parquet":
        arrow.require("pyarrow.parquet", "arrow")  # fail before the output file is created
    chosen = log.selection(where, tz)
    if on_start:
        on_start(chosen.count)
    if fmt == "parquet":
        stream = log.stream(plan.names, tz=tz, batch_size=batch_size, selected=chosen)
        write_parquet(read_stream(stream), sys.stdout.buffer if out == "-" else out, progress)
        return chosen.count
    names = plan.names if fmt == "csv" else ["event_index", *plan.names]
    chunks = log.text_chunks(names, chosen, fmt=fmt, tz=tz, batch_size=batch_size)
    with _binary_output(out) as handle:
        if fmt == "csv":
            handle.write(csv_header(names))
        write_chunks(chunks, handle, progress)
    return chosen.count
