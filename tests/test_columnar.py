"""Columnar reading: Arrow tables checked event by event against the row reader.

Every value of the typed and the shown form is compared with what `read_events_batch` gives
for the same event: texts as they are, timestamps and durations against their row texts read
back as numbers, the detail JSON against the row's dict. Logs come in both pointer widths,
whole, filtered, sliced and damaged, read on one and on several threads with batch boundaries
inside the log and at its end.
"""

from __future__ import annotations

import json
import re
import struct
import warnings
from collections import Counter
from datetime import datetime
from pathlib import Path
from typing import Any

import _pml_core
import duckdb
import numpy
import pandas
import polars
import pyarrow as pa
import pytest

import vantrel
from vantrel.columnar import EventStream
from vantrel.filtertext import compile_filter
from vantrel.synth import writer as w
from vantrel.synth.damage import minimal_log, set_offset_entry
from vantrel.synth.detail.paths import directory_query_detail, filesystem_detail
from vantrel.synth.generator import write_synthetic

EPOCH = w.FILETIME_UNIX_EPOCH
INT64_MAX = (1 << 63) - 1
INT64_MIN = -(1 << 63)
N_EVENTS = 20_000
PENDING = 0x103

# --- the Arrow types of the typed form, column by column ----------------------------------------

NAME = pa.dictionary(pa.int32(), pa.string())
TYPED: dict[str, pa.DataType] = {
    "event_index": pa.int64(),
    "event_class": NAME,
    "operation": NAME,
    "duration": pa.duration("ns"),
    "timestamp": pa.timestamp("ns", tz="UTC"),
    "time_of_day": pa.large_string(),
    "result": NAME,
    "tid": pa.int64(),
    "process_index": pa.int64(),
    "process_name": NAME,
    "pid": pa.int64(),
    "parent_pid": pa.int64(),
    "image_path": NAME,
    "command_line": NAME,
    "user": NAME,
    "company": NAME,
    "version": NAME,
    "description": NAME,
    "integrity": NAME,
    "session": pa.int64(),
    "authentication_id": NAME,
    "virtualized": pa.bool_(),
    "is_64_bit": pa.bool_(),
    "path": pa.large_string(),
    "category": NAME,
    "detail": pa.large_string(),
    "detail_text": pa.large_string(),
    "transfer_length": pa.int64(),
    "local_address": pa.large_string(),
    "local_port": pa.int64(),
    "remote_address": pa.large_string(),
    "remote_port": pa.int64(),
    "stacktrace": pa.list_(pa.uint64()),
    "stack_modules": pa.large_string(),
}
ALL = list(TYPED)
COLUMNS = ALL[1:]  # everything after event_index, which every read puts first
INTS = [c for c, t in TYPED.items() if t == pa.int64()]
NAMES = [c for c, t in TYPED.items() if t == NAME]
# The shown form: integers and names keep their types, every other column is its row text.
SHOWN = {c: t if c in INTS or c in NAMES else pa.large_string() for c, t in TYPED.items()}


def test_typed_table_names_every_column() -> None:
    assert [c["name"] for c in _pml_core.column_schema()] == ALL


# --- reading ------------------------------------------------------------------------------------


def core_table(core: Any, columns: list[str], tz: int = 0, **options: Any) -> pa.Table:
    """A table straight from the core's stream (columns as given, tz in seconds)."""
    stream = EventStream(lambda: core.arrow_stream(columns, tz, **options))
    return stream.reader().read_all()


def rows_of(core: Any, indices: list[int], tz: int = 0) -> list[dict[str, Any]]:
    return core.read_events_batch(list(indices), COLUMNS, tz)


# --- expected values from row values --------------------------------------------------------------

TIMESTAMP_TEXT = re.compile(r"^(\d{4,})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{7})$")


def in_int64(value: int) -> int | None:
    return value if INT64_MIN <= value <= INT64_MAX else None


def timestamp_ns(text: str, tz: int) -> int | None:
    """Nanoseconds since 1970 (UTC) that a row's timestamp text, shown `tz` seconds east,
    stands for; None where they do not fit 64 bits."""
    if text.isdigit():  # a bare FILETIME: at or before 1970, or 2^63 and above
        return in_int64((int(text) - EPOCH) * 100)
    match = TIMESTAMP_TEXT.match(text)
    assert match, text
    year, month, day, hour, minute, second, ticks = map(int, match.groups())
    if year > 2262:  # past the last nanosecond an int64 holds (2262-04-11)
        return None
    local = datetime(year, month, day, hour, minute, second) - datetime(1970, 1, 1)
    seconds = local.days * 86400 + local.seconds - tz
    return in_int64(seconds * 1_000_000_000 + ticks * 100)


def duration_ns(text: str) -> int | None:
    """Nanoseconds of a row's duration text: seconds with seven decimals, "" while pending."""
    if text == "":
        return None
    whole, fraction = text.split(".")
    assert len(fraction) == 7, text
    return in_int64((int(whole) * 10_000_000 + int(fraction)) * 100)


def typed_expected(column: str, rows: list[dict[str, Any]], tz: int) -> list[Any]:
    """The column's typed values worked out from the row values."""
    values = [row[column] for row in rows]
    if column == "timestamp":
        return [timestamp_ns(v, tz) for v in values]
    if column == "duration":
        return [duration_ns(v) for v in values]
    if column == "virtualized":
        return [None if v == "n/a" else v for v in values]
    if column == "detail":
        return [list(v.items()) for v in values]  # members in order
    return values


def typed_actual(table: pa.Table, column: str) -> list[Any]:
    values = table.column(column)
    if column in ("timestamp", "duration"):
        return values.cast(pa.int64()).to_pylist()
    if column == "detail":
        return [list(json.loads(text).items()) for text in values.to_pylist()]
    return values.to_pylist()


def shown_expected(column: str, rows: list[dict[str, Any]]) -> list[Any]:
    """The column's texts as rows show them (integers and names: the row values)."""
    if column == "detail":
        return [row["detail_text"] for row in rows]
    values = [row[column] for row in rows]
    if column in ("virtualized", "is_64_bit"):
        return [str(v) for v in values]  # True / False / n/a
    if column == "stacktrace":
        return [" ".join(hex(frame) for frame in v) for v in values]
    return values


def assert_column(table: pa.Table, column: str, actual: list[Any], expected: list[Any]) -> None:
    if actual == expected:
        return
    assert len(actual) == len(expected), column
    k = next(k for k, (a, e) in enumerate(zip(actual, expected, strict=True)) if a != e)
    event = table.column("event_index")[k].as_py()
    pytest.fail(f"{column} of event {event}: table has {actual[k]!r}, expected {expected[k]!r}")


def assert_typed_rows(
    table: pa.Table, rows: list[dict[str, Any]], tz: int = 0, skip: tuple[str, ...] = ()
) -> None:
    """Every column of `table` holds the typed form of the row values, row for row."""
    table.validate(full=True)
    table = table.combine_chunks()  # one chunk per column: quicker to turn into Python
    assert table.num_rows == len(rows)
    for column in table.column_names:
        assert table.schema.field(column).type == TYPED[column], column
        if column not in skip:
            expected = typed_expected(column, rows, tz)
            assert_column(table, column, typed_actual(table, column), expected)


def assert_shown_rows(table: pa.Table, rows: list[dict[str, Any]]) -> None:
    """Every column of `table` holds the row's text (integers and names their row value)."""
    table.validate(full=True)
    table = table.combine_chunks()
    assert table.num_rows == len(rows)
    for column in table.column_names:
        assert table.schema.field(column).type == SHOWN[column], column
        actual = table.column(column).to_pylist()
        assert_column(table, column, actual, shown_expected(column, rows))


# --- a synthetic log in each pointer width -----------------------------------------------------


class Synthetic:
    def __init__(self, path: Path, is_64bit: bool) -> None:
        self.path = path
        self.layout = write_synthetic(path, N_EVENTS, seed=11, is_64bit=is_64bit)
        self.log = vantrel.open(path)
        self.core = self.log.core
        self.rows = rows_of(self.core, list(range(N_EVENTS)))


@pytest.fixture(scope="module", params=[True, False], ids=["64bit", "32bit"])
def synthetic(request, tmp_path_factory) -> Synthetic:
    is_64bit = request.param
    log = Synthetic(tmp_path_factory.mktemp("columnar") / f"s{int(is_64bit)}.pml", is_64bit)
    yield log
    log.log.close()


# (num_threads, batch_size, tz): one thread with a batch size that divides the log, so the
# last boundary falls on its end; two threads with boundaries every 7 events, the last batch
# holding one event.
READS = [(1, 5000, -3600), (2, 7, 5 * 3600 + 1800)]


@pytest.mark.parametrize(("threads", "batch_size", "tz"), READS)
def test_whole_log_equals_rows(synthetic: Synthetic, threads, batch_size, tz) -> None:
    table = synthetic.log.to_arrow(ALL, tz=tz, num_threads=threads, batch_size=batch_size)
    rows = rows_of(synthetic.core, list(range(N_EVENTS)), tz)
    assert table.column("event_index").to_pylist() == list(range(N_EVENTS))
    # Timestamps are UTC instants whatever the zone: the expected values subtract `tz` from
    # the shifted texts, while time_of_day and the detail follow the zone like the rows.
    assert_typed_rows(table, rows, tz)
    assert {b.num_rows for b in table.to_batches()[:-1]} == {batch_size}


WHERE = [
    "pid == 4 and path ~ chrome",
    "operation ~ ^Reg and result !~ SUCCESS",
    "event_class == Network or category ~ Write",
    "event_index >= 19990",
]


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize(("threads", "batch_size"), [(1, 65536), (2, 7)])
def test_filtered_selection_equals_rows(synthetic: Synthetic, where, threads, batch_size) -> None:
    chosen = synthetic.core.filter_events(compile_filter(where), 0)
    assert 0 < len(chosen) < N_EVENTS
    table = synthetic.log.to_arrow(ALL, where, num_threads=threads, batch_size=batch_size)
    assert table.column("event_index").to_pylist() == chosen
    assert_typed_rows(table, [synthetic.rows[i] for i in chosen])


def test_listed_indices_keep_order_and_repeats(synthetic: Synthetic) -> None:
    picked = [19999, 5, 5, 0, 12345, 4096, 4095]
    table = core_table(synthetic.core, ALL, indices=picked, num_threads=2, batch_size=2)
    assert table.column("event_index").to_pylist() == picked
    assert_typed_rows(table, [synthetic.rows[i] for i in picked])


def test_shown_columns_by_name_or_alias(synthetic: Synthetic) -> None:
    stream = synthetic.log.stream(
        ["timestamp", "duration", "virtualized", "detail", "pid", "operation"],
        "event_index >= 19000",
        shown=["Date and Time", "virtualized", "details"],
    )
    table = stream.reader().read_all()
    assert [f.type for f in table.schema] == [
        pa.int64(),
        pa.large_string(),
        pa.duration("ns"),
        pa.large_string(),
        pa.large_string(),
        pa.int64(),
        NAME,
    ]
    rows = synthetic.rows[19000:]
    assert table.column("timestamp").to_pylist() == [r["timestamp"] for r in rows]
    assert table.column("virtualized").to_pylist() == [str(r["virtualized"]) for r in rows]
    assert table.column("detail").to_pylist() == [r["detail_text"] for r in rows]
    assert_typed_rows(table.select(["event_index", "duration", "pid", "operation"]), rows)


# --- batches ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("start", "stop", "threads", "batch_size", "lengths"),
    [
        (0, -1, 1, 4096, [4096] * 4 + [3616]),
        (0, -1, 2, 7, [7] * 2857 + [1]),
        (0, -1, 2, 5000, [5000] * 4),
        # One batch per thread in a round; a selection too small for that is split between
        # the threads, but never into batches under 4096 events.
        (0, -1, 2, 65536, [10000, 10000]),
        (0, -1, 8, 65536, [4096] * 4 + [3616]),
        (0, 6000, 4, 65536, [4096, 1904]),
        (100, 200, 8, 65536, [100]),
        (19999, -1, 2, 65536, [1]),
    ],
)
def test_batch_lengths(synthetic: Synthetic, start, stop, threads, batch_size, lengths) -> None:
    options = {"start": start, "stop": stop, "num_threads": threads, "batch_size": batch_size}
    batches = list(
        EventStream(lambda: synthetic.core.arrow_stream(["event_index"], 0, **options)).reader()
    )
    assert [b.num_rows for b in batches] == lengths
    indices = [i for b in batches for i in b.column("event_index").to_pylist()]
    assert indices == list(range(start, start + sum(lengths)))


# --- selections: offset and limit, index buffers ------------------------------------------------


@pytest.mark.parametrize("where", [None, "process_name ~ chrome"])
@pytest.mark.parametrize(
    ("offset", "limit"),
    [(0, None), (0, 1), (4090, 10), (7, 0), ("last3", 10), ("end", None), ("end+5", 3)],
)
def test_offset_and_limit(synthetic: Synthetic, where, offset, limit) -> None:
    chosen = list(synthetic.log.matching(where))
    offset = {"last3": len(chosen) - 3, "end": len(chosen), "end+5": len(chosen) + 5}.get(
        offset, offset
    )
    end = None if limit is None else offset + limit
    stream = synthetic.log.stream(["tid", "path"], where, offset=offset, limit=limit)
    table = stream.reader().read_all()
    assert table.column("event_index").to_pylist() == chosen[offset:end]
    assert_typed_rows(table, [synthetic.rows[i] for i in chosen[offset:end]])


def test_negative_offset_or_limit(synthetic: Synthetic) -> None:
    for options in ({"offset": -1}, {"limit": -1}):
        with pytest.raises(ValueError, match="must not be negative"):
            synthetic.log.stream(["tid"], **options)


@pytest.mark.parametrize(
    "where",
    [None, "pid == 4 and path ~ chrome", "not process_name ~ svchost", "pid == 999999"],
)
@pytest.mark.parametrize("threads", [1, 4])
def test_index_buffer_equals_filter_events(synthetic: Synthetic, where, threads) -> None:
    tree = None if where is None else compile_filter(where)
    expected = synthetic.core.filter_events(tree, 0, threads)
    buffer = synthetic.core.filter_indices(tree, 0, threads)
    view = memoryview(buffer)
    assert (view.format, view.itemsize, view.readonly, view.ndim) == ("q", 8, True, 1)
    assert len(buffer) == len(expected)
    assert view.tolist() == expected
    assert numpy.frombuffer(buffer, dtype="int64").tolist() == expected
    # The buffer selects events for a stream without a copy; start/stop are its positions.
    stop = len(expected) - 1 if expected else -1
    table = core_table(synthetic.core, ["event_index"], indices=buffer, start=1, stop=stop)
    assert table.column("event_index").to_pylist() == expected[1:stop]


# --- empty tables ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("case", "where", "window"),
    [
        ("no events", None, {}),
        ("no match", "pid == 999999", {}),
        ("offset past end", None, {"offset": N_EVENTS}),
        ("limit 0", "process_name ~ chrome", {"limit": 0}),
    ],
)
@pytest.mark.parametrize("shown", [False, True])
def test_empty_selection_has_full_schema(
    synthetic: Synthetic, tmp_log, case, where, window, shown
) -> None:
    log = synthetic.log
    if case == "no events":
        log = vantrel.open(tmp_log(minimal_log(events=[]))[0])
        assert log.event_count == 0
    table = log.stream(ALL, where, shown=shown, num_threads=2, **window).reader().read_all()
    table.validate(full=True)
    assert table.num_rows == 0
    assert table.schema == pa.schema(SHOWN if shown else TYPED)
    if not shown and not window:
        assert log.to_arrow(ALL, where).schema == pa.schema(TYPED)
        assert list(log.to_pandas(ALL, where).columns) == ALL
        assert log.to_polars(ALL, where).shape == (0, len(ALL))
        stream = log.stream(ALL, where)
        assert len(polars.from_arrow(stream)) == 0
        assert duckdb.sql("select count(*) from stream").fetchall() == [(0,)]
    if case == "no events":
        log.close()


# --- counts through other consumers -----------------------------------------------------------


@pytest.mark.parametrize("where", [None, *WHERE[:2]])
def test_consumers_count_like_log_count(synthetic: Synthetic, where) -> None:
    log = synthetic.log
    expected = log.count(where)
    con = duckdb.connect()
    con.register("events", log.stream(["operation", "pid"], where))
    assert con.sql("select count(*) from events").fetchall() == [(expected,)]
    assert len(log.to_pandas(["pid"], where)) == expected
    assert log.to_polars(["pid"], where).height == expected
    # Dictionary-encoded names group across batches like the row texts do.
    chosen = log.matching(where)
    by_operation = Counter(synthetic.rows[i]["operation"] for i in chosen)
    grouped = con.sql("select operation, count(*) from events group by operation").fetchall()
    assert dict(grouped) == by_operation


def test_log_itself_is_a_stream_of_default_columns(synthetic: Synthetic) -> None:
    log = synthetic.log
    assert len(polars.from_arrow(log)) == log.count() == N_EVENTS
    assert polars.DataFrame(log).columns == [
        "event_index",
        "timestamp",
        "process_name",
        "pid",
        "operation",
        "path",
        "result",
        "detail",
    ]
    assert duckdb.sql("select count(*) from log").fetchall() == [(N_EVENTS,)]
    frame = log.to_pandas(["timestamp", "duration", "operation", "pid"])
    assert [str(t) for t in frame.dtypes] == [
        "int64",
        "datetime64[ns, UTC]",
        "timedelta64[ns]",
        "category",
        "int64",
    ]
    # Each batch has its own dictionary; categories come out right across them.
    operations = [r["operation"] for r in synthetic.rows]
    frame2 = log.to_pandas(["operation"], num_threads=2)
    assert frame2["operation"].astype(str).tolist() == operations
    assert log.to_polars(["operation"], num_threads=2)["operation"].cast(str).to_list() == (
        operations
    )
    first = synthetic.rows[0]
    assert frame["timestamp"][0] == pandas.Timestamp(timestamp_ns(first["timestamp"], 0), tz="UTC")
    assert frame["duration"][0] == pandas.Timedelta(duration_ns(first["duration"]), unit="ns")


# --- streams and closing --------------------------------------------------------------------------


def test_stream_outlives_close(tmp_path: Path) -> None:
    path = tmp_path / "s.pml"
    write_synthetic(path, 10_000, seed=3)
    log = vantrel.open(path)
    stream = log.stream(["tid", "path", "detail"], num_threads=1, batch_size=4096)
    first, second = stream.reader().read_all(), stream.reader().read_all()
    assert first.equals(second)  # every read starts a fresh stream
    reader = stream.reader()
    head = reader.read_next_batch()
    capsule = log.core.arrow_stream(["event_index", "tid", "path", "detail"], 0, num_threads=2)
    log.close()
    rest = reader.read_all()
    assert head.num_rows + rest.num_rows == 10_000
    assert pa.concat_tables([pa.Table.from_batches([head]), rest]).equals(first)
    assert EventStream(lambda: capsule).reader().read_all().equals(first)
    with pytest.raises(ValueError, match="closed log"):
        stream.reader()
    with pytest.raises(ValueError, match="closed log"):
        log.stream(["tid"])


# --- errors ---------------------------------------------------------------------------------------


TEXT_COLUMNS = ["path", "detail", "detail_text", "stack_modules", "time_of_day"]


@pytest.mark.parametrize(("threads", "batch_size"), [(1, 20_000), (3, 777)])
def test_dictionary_encoded_texts_equal_the_plain_columns(
    synthetic: Synthetic, threads: int, batch_size: int
) -> None:
    log = synthetic.log
    where = "event_index >= 100 and event_index <= 15000"
    plain = log.to_arrow(TEXT_COLUMNS, where, num_threads=threads, batch_size=batch_size)
    encoded = log.to_arrow(
        TEXT_COLUMNS,
        where,
        num_threads=threads,
        batch_size=batch_size,
        as_dictionary=[*TEXT_COLUMNS, "operation"],  # a name column is one already
    )
    encoded.validate(full=True)
    for name in TEXT_COLUMNS:
        column = encoded.column(name)
        assert column.type == pa.dictionary(pa.int32(), pa.string())
        # Each batch's dictionary holds each of its texts once.
        for chunk in column.chunks:
            assert len(set(chunk.dictionary.to_pylist())) == len(chunk.dictionary)
        assert column.cast(pa.large_string()).equals(plain.column(name)), name


def test_dictionary_encoding_is_for_text_columns(synthetic: Synthetic) -> None:
    with pytest.raises(ValueError, match="pid is not text"):
        synthetic.log.to_arrow(["pid"], as_dictionary=["pid"])
    with pytest.raises(ValueError, match="Unknown field"):
        synthetic.log.to_arrow(["path"], as_dictionary=["nope"])


def test_unknown_column_like_the_row_reader(synthetic: Synthetic) -> None:
    with pytest.raises(ValueError) as rows_error:
        synthetic.core.read_events_batch([0], ["pid", "nosuchfield"], 0)
    with pytest.raises(ValueError) as core_error:
        synthetic.core.arrow_stream(["pid", "nosuchfield"], 0)
    assert str(core_error.value) == str(rows_error.value) == "Unknown field: 'nosuchfield'"
    with pytest.raises(ValueError, match=r"^Unknown field: 'nosuchfield'$"):
        synthetic.core.arrow_stream(["pid"], 0, shown=["nosuchfield"])
    with pytest.raises(ValueError, match=r"^Unknown field: 'nosuchfield'$"):
        synthetic.log.to_arrow(["pid", "nosuchfield"])


@pytest.mark.parametrize("index", [-1, N_EVENTS, 1 << 40])
def test_index_out_of_range_like_the_row_reader(synthetic: Synthetic, index) -> None:
    with pytest.raises(IndexError) as rows_error:
        synthetic.core.read_events_batch([0, index], ["tid"], 0)
    with pytest.raises(IndexError) as core_error:
        synthetic.core.arrow_stream(["tid"], 0, indices=[0, index])
    expected = f"event index {index} out of range [0, {N_EVENTS})"
    assert str(core_error.value) == str(rows_error.value) == expected


# --- crafted events for the null cases ------------------------------------------------------------

LAST_TICKS = INT64_MAX // 100  # the largest tick count whose nanoseconds fit an int64
# FILETIME -> nanoseconds since 1970, or None where they do not fit 64 bits.
TIMESTAMPS = [
    (0, None),
    (EPOCH, 0),
    (EPOCH - 1, -100),
    (EPOCH + 1, 100),
    (EPOCH + LAST_TICKS, LAST_TICKS * 100),  # 2262-04-11
    (EPOCH + LAST_TICKS + 1, None),
    (w.filetime(datetime(3000, 1, 1)), None),
    (3 * 10**18, None),  # a five-digit year
    (1 << 63, None),
    ((1 << 64) - 1, None),
    (EPOCH - LAST_TICKS, -LAST_TICKS * 100),
    (EPOCH - LAST_TICKS - 1, None),
    (w.filetime(datetime(2024, 2, 29, 23, 59, 59)) + 9_999_999, 1709251199_999_999_900),
]
# (duration ticks, result) -> nanoseconds, or None while pending or past 64 bits.
DURATIONS = [
    (12_345, 0, 1_234_500),
    (5, PENDING, None),
    (0, PENDING, None),
    (0, 0xC0000034, 0),
    (5 * 10**16, 0, 5 * 10**18),  # past 10^15 ticks: the row text is printed from a double
    (LAST_TICKS, 0xC0000022, LAST_TICKS * 100),
    (LAST_TICKS + 1, 0, None),
    ((1 << 64) - 1, 1, None),
]
# process index -> (virtualized flag written, typed value, pid)
PROCESSES = {1: (2, None, 11), 2: (1, True, 22), 3: (0, False, 33), 4: (0xFFFFFFFF, None, 44)}
MISSING_PROCESS = 9
ODD_TEXT = 'q"b\\c\td\x01e\x7f\U0001f600\u00e9'


def crafted_log(is_64bit: bool) -> w.Log:
    p = 8 if is_64bit else 4
    processes = [
        w.Process(
            process_index=i,
            pid=pid,
            parent_pid=pid + 1,
            session=i,
            virtualized=flag,
            is_64bit=i % 2 == 0,
            process_name=f"p{i}.exe",
            user=f"PC\\u{i}",
            authentication_id=0x3E7 + i,
        )
        for i, (flag, _, pid) in PROCESSES.items()
    ]
    top = (1 << (8 * p)) - 1
    events = []
    for k in range(max(len(TIMESTAMPS), len(DURATIONS), 2 * len(PROCESSES) + 2)):
        ticks, result, _ = DURATIONS[k % len(DURATIONS)]
        process_index = [*PROCESSES, MISSING_PROCESS][k % (len(PROCESSES) + 1)]
        if k % 3 == 0:
            detail = directory_query_detail("C:\\" + ODD_TEXT, "*" + ODD_TEXT, p)
            event_class, operation = 3, 32
        else:
            detail = filesystem_detail(f"C:\\f{k}.txt", p)
            event_class, operation = 3, 20
        events.append(
            w.Event(
                process_index=process_index,
                tid=k,
                event_class=event_class,
                operation=operation,
                duration=ticks,
                timestamp=TIMESTAMPS[k % len(TIMESTAMPS)][0],
                result=result,
                stack=[top, 0, k + 1][: k % 4],
                detail=detail,
            )
        )
    return w.Log(is_64bit=is_64bit, processes=processes, events=events)


@pytest.mark.parametrize("is_64bit", [True, False])
def test_crafted_null_cases(tmp_log, is_64bit: bool) -> None:
    crafted = crafted_log(is_64bit)
    log = vantrel.open(tmp_log(crafted)[0])
    n = len(crafted.events)
    rows = rows_of(log.core, list(range(n)))
    table = log.to_arrow(ALL, num_threads=2, batch_size=3)

    assert table.column("timestamp").cast(pa.int64()).to_pylist() == [
        TIMESTAMPS[k % len(TIMESTAMPS)][1] for k in range(n)
    ]
    assert table.column("duration").cast(pa.int64()).to_pylist() == [
        DURATIONS[k % len(DURATIONS)][2] for k in range(n)
    ]
    assert [r["duration"] == "" for r in rows] == [
        DURATIONS[k % len(DURATIONS)][1] == PENDING for k in range(n)
    ]
    for k, event in enumerate(crafted.events):
        got = {c: table.column(c)[k].as_py() for c in ("virtualized", "pid", "process_name")}
        if event.process_index == MISSING_PROCESS:
            assert got == {"virtualized": False, "pid": 0, "process_name": ""}
            assert rows[k]["authentication_id"] == "00000000:00000000"
        else:
            _, virtualized, pid = PROCESSES[event.process_index]
            name = f"p{event.process_index}.exe"
            assert got == {"virtualized": virtualized, "pid": pid, "process_name": name}
    assert table.column("stacktrace").to_pylist() == [e.stack for e in crafted.events]
    # Durations past 10^15 ticks have rounded row texts; the table above checks them exactly.
    assert_typed_rows(table, rows, skip=("duration",))
    # Bare-number timestamps stay whole in time_of_day too, whatever the zone.
    shown = log.stream(ALL, tz=-7200, shown=True, batch_size=4, num_threads=3)
    assert_shown_rows(shown.reader().read_all(), rows_of(log.core, list(range(n)), -7200))
    log.close()


def test_lone_surrogates_give_valid_utf8(tmp_log) -> None:
    # Windows names may hold unpaired surrogates; the row reader hands them over as they are,
    # but Arrow strings must be UTF-8: plain texts show U+FFFD in their place, and the detail's
    # JSON escapes them ("\ud800"), so that it still loads to the row's dict.
    crafted = w.Log(
        processes=[w.Process(process_index=0, process_name="x\ud800.exe")],
        events=[
            w.Event(
                event_class=3,
                operation=32,
                detail=directory_query_detail("C:\\d\udc00", "*\ud83d", 8),
            )
        ],
    )
    log = vantrel.open(tmp_log(crafted)[0])
    (row,) = rows_of(log.core, [0])
    table = log.to_arrow(["process_name", "path", "detail", "detail_text"])
    encoded = log.to_arrow(["path", "detail_text"], as_dictionary=["path", "detail_text"])
    try:
        table.validate(full=True)
        encoded.validate(full=True)
        for name in ("path", "detail_text"):
            assert encoded.column(name).cast(pa.large_string()).equals(table.column(name))
        assert json.loads(table.column("detail")[0].as_py()) == row["detail"]
        assert table.column("process_name")[0].as_py() == "x\ufffd.exe"
        assert table.column("path")[0].as_py() == row["path"].replace("\udc00", "\ufffd").replace(
            "\ud83d", "\ufffd"
        )
    finally:
        log.close()


# --- damaged logs ---------------------------------------------------------------------------------

N_DAMAGED = 10_000
INVALID = (1500, 9000)  # offsets entries pointing past the end of the file
AT_END = 7000  # offsets entry of a header that ends exactly at the end of the file
VALID = [i for i in range(N_DAMAGED) if i not in INVALID]
# Timestamps of events 400 to 405: rows show the first five as bare numbers and the last with
# a five-digit year; only EPOCH - 1 and EPOCH have a typed value.
DAMAGED_TIMESTAMPS = (0, 1 << 63, (1 << 64) - 1, EPOCH - 1, EPOCH, 3 * 10**18)
# Operation numbers to draw from, by event class: mostly ones that have a detail layout.
OPERATIONS = {1: 10, 2: 21, 3: 52, 4: 4, 5: 10}


def damage_synthetic(path: Path, layout: Any, is_64bit: bool) -> None:
    """Damage chosen events of a synthetic log in place, the way broken captures look."""
    p = 8 if is_64bit else 4
    data = bytearray(path.read_bytes())
    size = len(data)
    at = layout.event_offsets

    def header(index: int, field: int, fmt: str, value: int) -> None:
        w.patch(data, at[index] + field, fmt, value)

    header(100, w.EVT_STACKTRACE_DEPTH, "H", 3000)  # claims frames that run into the next events
    header(N_DAMAGED - 1, w.EVT_STACKTRACE_DEPTH, "H", 65535)  # and past the offsets array
    for k in range(200, 210):
        header(k, w.EVT_PROCESS_INDEX, "I", 0xDEAD)  # no such process
    for k in range(300, 306):
        header(k, w.EVT_RESULT, "I", PENDING)
    for k, ft in enumerate(DAMAGED_TIMESTAMPS, start=400):
        header(k, w.EVT_TIMESTAMP, "Q", ft)
    header(500, w.EVT_DETAILS_SIZE, "I", 0xFFFFFFFF)
    header(501, w.EVT_EXTRA_DETAILS_OFFSET, "I", 0xFFFFFFF0)
    # Headers and details of garbage: bytes below 0x80, so that no UTF-16 text holds a
    # surrogate (test_lone_surrogates_give_valid_utf8 covers those).
    rng = numpy.random.default_rng(5)
    for k in range(800, 900):
        body = at[k] + w.EVENT_HEADER_SIZE
        end = at[k + 1]
        data[body:end] = rng.integers(0, 0x80, end - body, dtype=numpy.uint8).tobytes()
        header(k, w.EVT_PROCESS_INDEX, "I", int(rng.integers(0, 40)))
        event_class = int(rng.integers(0, 7))
        header(k, w.EVT_EVENT_CLASS, "I", event_class)
        header(k, w.EVT_OPERATION, "H", int(rng.integers(0, OPERATIONS.get(event_class, 60))))
        header(k, w.EVT_RESULT, "I", int(rng.choice([0, PENDING, 0xC0000034, 0xDEADBEEF])))
        header(k, w.EVT_STACKTRACE_DEPTH, "H", int(rng.integers(0, 300)))
        header(k, w.EVT_DETAILS_SIZE, "I", int(rng.integers(0, 2 * (end - body) + p)))
    for index in INVALID:
        set_offset_entry(data, layout, index, size + 10, 0)
    set_offset_entry(data, layout, AT_END, size - w.EVENT_HEADER_SIZE, 0)
    path.write_bytes(bytes(data))


class Damaged:
    def __init__(self, path: Path, is_64bit: bool) -> None:
        layout = write_synthetic(path, N_DAMAGED, seed=5, is_64bit=is_64bit)
        damage_synthetic(path, layout, is_64bit)
        self.log = vantrel.open(path)
        self.core = self.log.core
        self.rows = rows_of(self.core, VALID)  # the events the row reader can read


@pytest.fixture(scope="module", params=[True, False], ids=["64bit", "32bit"])
def damaged(request, tmp_path_factory) -> Damaged:
    is_64bit = request.param
    log = Damaged(tmp_path_factory.mktemp("damaged") / f"d{int(is_64bit)}.pml", is_64bit)
    yield log
    log.log.close()


def test_damaged_log_equals_rows(damaged: Damaged) -> None:
    rows = damaged.rows
    # Only the frames inside each record are read.
    assert 0 < len(rows[100]["stacktrace"]) < 3000
    assert 0 < len(rows[-1]["stacktrace"]) < 65535
    assert {r["process_name"] for r in rows[200:210]} == {""}
    table = core_table(damaged.core, ALL, indices=VALID, num_threads=2, batch_size=4096)
    assert_typed_rows(table, rows)


def test_shown_form_equals_row_texts(damaged: Damaged) -> None:
    # Most events of the damaged log are whole; the texts follow the zone like the rows.
    tz = -(9 * 3600 + 1800)
    shown = core_table(damaged.core, ALL, tz, indices=VALID, num_threads=3, shown=True)
    assert_shown_rows(shown, rows_of(damaged.core, VALID, tz))


def test_damaged_log_filtered_equals_rows(damaged: Damaged) -> None:
    # A filter passes over events it cannot read, so the table holds every other one.
    table = damaged.log.to_arrow(ALL, "tid >= 0", num_threads=2, batch_size=4096)
    assert table.column("event_index").to_pylist() == VALID
    assert_typed_rows(table, damaged.rows)


def read_through(log: vantrel.Log, how: str, **options: Any) -> Any:
    if how == "to_arrow":
        return log.to_arrow(["tid", "path"], **options)
    if how == "to_pandas":
        return log.to_pandas(["tid", "path"], **options)
    if how == "to_polars":
        return log.to_polars(["tid", "path"], **options)
    return list(log.events(["tid", "path"], **options))


def as_rows(result: Any) -> list[dict[str, Any]]:
    """Rows of any read's result, nulls as None."""
    if isinstance(result, pa.Table):
        return result.to_pylist()
    if isinstance(result, pandas.DataFrame):
        frame = result.reset_index(drop=True)
        return frame.astype(object).where(frame.notna(), None).to_dict("records")
    if isinstance(result, polars.DataFrame):
        return result.to_dicts()
    return list(result)


@pytest.mark.parametrize("how", ["to_arrow", "to_pandas", "to_polars", "events"])
@pytest.mark.parametrize("threads", [1, 2])
def test_unreadable_events_give_index_and_nulls(damaged: Damaged, how, threads) -> None:
    # The core's row reader refuses an event whose record lies outside the file; every read
    # of the product goes on past it with a row of its index and nulls, and warns once.
    with pytest.raises(RuntimeError, match=rf"^event {INVALID[0]} has invalid offset$"):
        damaged.core.read_events_batch([INVALID[0]], ["tid"], 0)
    options = {} if how == "events" else {"num_threads": threads}
    with pytest.warns(vantrel.UnreadableEventsWarning) as caught:
        rows = as_rows(read_through(damaged.log, how, **options))
    assert [str(w.message) for w in caught] == [
        "2 events could not be read (the record lies outside the file); "
        "their rows hold only the event index"
    ]
    assert len(rows) == N_DAMAGED
    for i in INVALID:
        assert {k: rows[i][k] for k in ("tid", "path")} == {"tid": None, "path": None}
    expected = damaged.core.read_events_batch(VALID, ["tid", "path"], 0)
    got = [{"tid": rows[i]["tid"], "path": rows[i]["path"]} for i in VALID]
    assert got == [{"tid": r["tid"], "path": r["path"]} for r in expected]


def test_unreadable_event_inside_a_batch(damaged: Damaged) -> None:
    # One thread, 4096 events a batch: the batch that holds the bad event arrives whole, its
    # row null in every column but the index, and the warning comes once the stream ends.
    stream = damaged.log.stream(["tid", "is_64_bit"], offset=4096, num_threads=1, batch_size=4096)
    with pytest.warns(vantrel.UnreadableEventsWarning, match=r"^1 event could not be read"):
        table = vantrel.api.read_all(vantrel.api.read_stream(stream))
    table.validate(full=True)
    assert table.column("event_index").to_pylist() == list(range(4096, N_DAMAGED))
    row = table.slice(INVALID[1] - 4096, 1).to_pylist()[0]
    assert row == {"event_index": INVALID[1], "tid": None, "is_64_bit": None}
    assert table.column("tid").null_count == 1
    # A window that ends before the bad event reads without a warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = damaged.log.to_arrow(["tid"], "event_index <= 1499 and tid >= 0")
        assert table.column("event_index").to_pylist() == list(range(1500))


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_unreadable_events_in_text_chunks(damaged: Damaged, fmt: str) -> None:
    # CSV cells of an unreadable event are empty; JSON values null.
    selected = damaged.log.selection(offset=INVALID[0] - 1, limit=3)
    chunks = damaged.log.text_chunks(["event_index", "tid", "path"], selected, fmt=fmt)
    with pytest.warns(vantrel.UnreadableEventsWarning, match=r"^1 event could not be read"):
        text = b"".join(chunks).decode()
    middle = text.splitlines()[1]
    if fmt == "csv":
        assert middle == f"{INVALID[0]},,"
    else:
        assert json.loads(middle) == {"event_index": INVALID[0], "tid": None, "path": None}


def test_header_ending_at_end_of_file_is_read(damaged: Damaged) -> None:
    (row,) = rows_of(damaged.core, [AT_END])
    table = core_table(damaged.core, ALL, indices=[AT_END])
    assert_typed_rows(table, [row])
    with open(damaged.log.path, "rb") as f:
        f.seek(-w.EVENT_HEADER_SIZE + w.EVT_TID, 2)
        (tid,) = struct.unpack("<I", f.read(4))
    assert table.column("tid").to_pylist() == [tid]


MOVES_BYTES = re.compile(r"^(ReadFile|WriteFile|FASTIO_READ|FASTIO_WRITE|(TCP|UDP) .*)$")


def test_transfer_length_is_the_detail_length(synthetic: Synthetic) -> None:
    # Reads, writes and network events carry the Length their detail shows; the rest 0.
    table = synthetic.log.to_arrow(["operation", "detail_text", "transfer_length"])
    checked = 0
    for row in table.to_pylist():
        found = re.search(r"(?:^|, )Length: (\d+)", row["detail_text"])
        moves = MOVES_BYTES.match(row["operation"]) is not None
        expected = int(found.group(1)) if moves and found else 0
        assert row["transfer_length"] == expected, row
        checked += moves and found is not None
    assert checked > 100
