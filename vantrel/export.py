"""Writing events to CSV, JSON lines or Parquet, streamed from the core's columnar reader."""

from __future__ import annotations

import json
import os
import secrets
import sys
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, Any

import _pml_core

from vantrel import arrow, schema
from vantrel.api import DEFAULT_COLUMNS, ColumnPlan, Columns, Log, Row, Where, read_stream
from vantrel.columnar import DEFAULT_BATCH_EVENTS, NEVER_STOP, Selection, StopWhen, TextChunks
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
    """A value as its CSV cell; nothing for a missing one (an unreadable event)."""
    if value is None:
        return ""
    convert = CSV_CONVERSIONS.get(name)
    return convert(value) if convert else str(value)


def write_csv(
    batches: Iterable[list[Row]], names: list[str], out: IO[str], header: list[str] | None = None
) -> None:
    """CSV of the columns `names`, headed by `header` or else by the columns' labels, written
    by the core's CSV writer, the one that writes exported events."""
    out.write(_pml_core.csv_text(header if header is not None else [csv_label(n) for n in names]))
    for rows in batches:
        out.write(_pml_core.csv_text(None, [[csv_cell(n, row[n]) for n in names] for row in rows]))


def json_line(row: Row) -> str:
    return json.dumps(row, ensure_ascii=False)


def write_jsonl(batches: Iterable[list[Row]], out: IO[str]) -> None:
    for rows in batches:
        out.write("".join(json_line(row) + "\n" for row in rows))


def write_chunks(chunks: TextChunks, out: IO[bytes], progress: Progress | None = None) -> None:
    """Writes text chunks of the core as they come; `progress` gets each chunk's row count."""
    for chunk in chunks:
        out.write(chunk)
        if progress:
            progress(chunks.rows)


def csv_header(names: list[str]) -> bytes:
    """The header line of a CSV export: the columns' labels."""
    return _pml_core.csv_text([csv_label(n) for n in names]).encode("utf-8")


def write_parquet(reader: Any, out: str | IO[bytes], progress: Progress | None = None) -> None:
    """Writes the record batches of `reader` as they come, compressed with zstd."""
    parquet = arrow.require("pyarrow.parquet", "arrow")
    with parquet.ParquetWriter(out, reader.schema, compression="zstd") as writer:
        for batch in reader:
            writer.write_batch(batch)
            if progress:
                progress(batch.num_rows)


def check_not_the_input(log: Log, out: str) -> None:
    """Refuses an output that is the log being read, by any path or link: writing it would
    destroy the capture under the reader."""
    if out == "-":
        return
    try:
        target = os.stat(out)
    except FileNotFoundError:
        return
    source = os.stat(log.path)
    if (target.st_dev, target.st_ino) == (source.st_dev, source.st_ino):
        raise ExportError(f"refusing to write the export onto the log it reads: {out}")


@contextmanager
def binary_output(out: str) -> Iterator[IO[bytes]]:
    """Standard output, or a file that appears whole or not at all: the data goes to a hidden
    temporary file beside the target, renamed over it on success and removed on any failure or
    interrupt."""
    if out == "-":
        sys.stdout.flush()
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    target = Path(out)
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.partial")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as handle:
            yield handle
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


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
    timeout: float | None = None,
) -> int:
    """Write the matching events to `out` ("-" for standard output); returns the row count.

    The core fills the rows on every core: typed record batches for Parquet, CSV and JSON-lines
    text for the others. `on_start` receives the number of rows about to be written,
    `progress` the size of each batch written. The filter and the writing stop on Ctrl-C and
    `timeout` seconds after the call (vantrel.TimeoutError), leaving no file.
    """
    fmt = format_for(out, fmt)
    if columns is None:
        columns = list(CSV_DEFAULT_COLUMNS if fmt == "csv" else DEFAULT_COLUMNS)
    plan = log.plan_columns(columns)
    if fmt == "parquet":
        arrow.require("pyarrow.parquet", "arrow")  # fail before the output file is created
    check_not_the_input(log, out)
    stop = StopWhen.starting_now(timeout)
    chosen = log.selection(where, tz, stop=stop)
    if on_start:
        on_start(chosen.count)
    with binary_output(out) as handle:
        write_selection(log, handle, plan, chosen, fmt, tz, batch_size, stop, progress)
    return chosen.count


def write_selection(
    log: Log,
    handle: IO[bytes],
    plan: ColumnPlan,
    chosen: Selection,
    fmt: str,
    tz: TzLike = None,
    batch_size: int = DEFAULT_BATCH_EVENTS,
    stop: StopWhen = NEVER_STOP,
    progress: Progress | None = None,
) -> None:
    """Writes the events `chosen`, the columns of `plan`, to `handle` in `fmt` (one of
    FORMATS), filled by the core: typed record batches for Parquet, text for the others."""
    if fmt == "parquet":
        stream = log.stream(plan.names, tz=tz, batch_size=batch_size, selected=chosen, stop=stop)
        write_parquet(read_stream(stream), handle, progress)
        return
    # CSV has the columns asked for (event_index too when asked); JSON lines always lead with it.
    names = plan.names if fmt == "csv" else ["event_index", *plan.names]
    if fmt == "csv" and plan.event_index:
        names = ["event_index", *plan.names]
    chunks = log.text_chunks(names, chosen, fmt=fmt, tz=tz, batch_size=batch_size, stop=stop)
    if fmt == "csv":
        handle.write(csv_header(names))
    write_chunks(chunks, handle, progress)
