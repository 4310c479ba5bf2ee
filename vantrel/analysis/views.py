"""Counts of events by the values of columns, and summaries per file, registry key, network
endpoint and process, of a log or a set of logs (any vantrel.reads.Reads).

Every view reads the matching events as Arrow record batches and aggregates them batch by
batch with pyarrow.compute: each batch is grouped on its own (dictionary columns on their
indices, decoded once per batch), and the partial groups are merged whenever they pile up, so
memory follows the number of distinct groups, never the number of events. Over a set, a
process is counted by its number across the set (vantrel.processes.ProcessNumbers): distinct
in separate logs, one in the parts of a joined capture.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from vantrel import arrow, schema
from vantrel.columnar import DEFAULT_BATCH_EVENTS, CancelToken, StopWhen
from vantrel.filtertext import FilterTree, Where, compile_filter, resolve_where
from vantrel.processes import ProcessNumbers
from vantrel.schema import split_columns
from vantrel.sets.origin import ORIGIN_COLUMNS
from vantrel.sets.parts import Part, read_ahead, shifted
from vantrel.timezones import TzLike
from vantrel.vocabulary import Category, EventClass, Operation, Result, protocol

if TYPE_CHECKING:
    import pyarrow

    from vantrel.reads import Reads

    Source = Reads[Any]

COUNT = "count"
SHARE = "share"
EVENTS = "events"
PROCESSES = "processes"
FIRST_TIME = "first_time"
LAST_TIME = "last_time"
# Partial groups kept before they are merged into one table.
COMPACT_ROWS = 200_000
# The remote side of a network path "local -> remote".
LOCAL_SIDE = r"^.* -> "
# The local side's port: all but the text after the local side's last colon.
REMOTE_SIDE = r" -> .*$"
BEFORE_PORT = r"^.*:"
# A path's folder: all but its last backslash and what follows.
LAST_NAME = r"\\[^\\]*$"
# A path's extension: its last name's last dot and what follows (\1), or nothing.
EXTENSION = r"^(?:.*\\)?[^\\]*?(\.[^.\\]*)?$"

# Operation texts counted as each action. A pair (operation, category) counts only the rows of
# that category: a RegCreateKey is a write only when it created the key.
Rule = str | tuple[str, str]
FILE_ACTIONS: dict[str, tuple[Rule, ...]] = {
    "opens": (Operation.CREATE_FILE,),
    "reads": (Operation.READ_FILE,),
    "writes": (Operation.WRITE_FILE,),
}
# Byte columns: the action whose detail "Length" they add up.
FILE_BYTES = {"bytes_read": "reads", "bytes_written": "writes"}
REGISTRY_ACTIONS: dict[str, tuple[Rule, ...]] = {
    "opens": (Operation.REG_OPEN_KEY, Operation.REG_CREATE_KEY),
    "reads": (
        Operation.REG_QUERY_VALUE,
        Operation.REG_QUERY_KEY,
        Operation.REG_ENUM_VALUE,
        Operation.REG_ENUM_KEY,
        Operation.REG_QUERY_MULTIPLE_VALUE_KEY,
        Operation.REG_QUERY_KEY_SECURITY,
    ),
    "writes": (
        Operation.REG_SET_VALUE,
        Operation.REG_SET_INFO_KEY,
        Operation.REG_SET_KEY_SECURITY,
        Operation.REG_RENAME_KEY,
        Operation.REG_RESTORE_KEY,
        (Operation.REG_CREATE_KEY, Category.WRITE),
    ),
    "deletes": (Operation.REG_DELETE_VALUE, Operation.REG_DELETE_KEY),
}
NETWORK_ACTIONS: dict[str, tuple[Rule, ...]] = {
    "connects": (Operation.TCP_CONNECT, Operation.TCP_RECONNECT),
    "accepts": (Operation.TCP_ACCEPT,),
    "sends": (Operation.TCP_SEND, Operation.UDP_SEND),
    "receives": (Operation.TCP_RECEIVE, Operation.UDP_RECEIVE),
}
NETWORK_BYTES = {"bytes_sent": "sends", "bytes_received": "receives"}
# Event class shown -> column of the process summary counting its events.
CLASS_COLUMNS = {
    EventClass.FILE_SYSTEM: "file_system",
    EventClass.REGISTRY: "registry",
    EventClass.NETWORK: "network",
    EventClass.PROCESS: "process",
    EventClass.PROFILING: "profiling",
}
# Event class -> column of the process summary counting the distinct things it touched.
TOUCHED_COLUMNS = {
    EventClass.FILE_SYSTEM: "files",
    EventClass.REGISTRY: "keys",
    EventClass.NETWORK: "endpoints",
}
# The events each summary reads.
CLASS_RULES = {
    "file": f"event_class == '{EventClass.FILE_SYSTEM}'",
    "folder": f"event_class == '{EventClass.FILE_SYSTEM}'",
    "extension": f"event_class == '{EventClass.FILE_SYSTEM}'",
    "registry": f"event_class == '{EventClass.REGISTRY}'",
    "network": f"event_class == '{EventClass.NETWORK}'",
}
SUMMARY_KINDS = ("file", "folder", "extension", "registry", "network", "process")
# A network row's direction by whether it connected out and accepted in: (connects, accepts).
DIRECTIONS = {(True, False): "outgoing", (False, True): "incoming", (True, True): "both"}
LOW_PORT, HIGH_PORT = "low_port", "high_port"
# Column types the core can give dictionary-encoded for grouping (names always are).
ENCODED_TYPES = ("text", "detail")


def pa() -> Any:
    return arrow.pyarrow()


def pc() -> Any:
    return arrow.require("pyarrow.compute", "arrow")


# --- grouping -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Grouping:
    """Groups rows by `keys`: the named columns are summed, or kept at their least or greatest
    value, under their own names; `count` (if any) names the number of rows of a group."""

    keys: tuple[str, ...]
    sums: tuple[str, ...] = ()
    mins: tuple[str, ...] = ()
    maxs: tuple[str, ...] = ()
    count: str | None = None

    def merged(self) -> Grouping:
        """The grouping that merges groups of this one: counts are summed. Its tables have
        the columns in the same order: keys, count, sums, minimums, maximums."""
        sums = self.sums if self.count is None else (self.count, *self.sums)
        return Grouping(self.keys, sums, self.mins, self.maxs)

    def apply(self, table: pyarrow.Table) -> pyarrow.Table:
        specs: list[tuple[Any, str]] = [] if self.count is None else [([], "count_all")]
        specs += [(c, "sum") for c in self.sums]
        specs += [(c, "min") for c in self.mins] + [(c, "max") for c in self.maxs]
        # One thread: the reader's threads keep the other cores busy.
        out = table.group_by(list(self.keys), use_threads=False).aggregate(specs)
        names = [*self.keys, *([] if self.count is None else [self.count])]
        names += [*self.sums, *self.mins, *self.maxs]
        sources = [*self.keys, *([] if self.count is None else ["count_all"])]
        sources += [f"{c}_sum" for c in self.sums]
        sources += [f"{c}_min" for c in self.mins] + [f"{c}_max" for c in self.maxs]
        return pa().table([out[s] for s in sources], names=names)


def group_batch(table: pyarrow.Table, grouping: Grouping) -> pyarrow.Table:
    """The rows of one batch grouped: text and dictionary keys are grouped on their codes and
    decoded afterwards, once per group instead of once per row."""
    columns: dict[str, Any] = {}
    dictionaries: dict[str, Any] = {}
    for name in table.column_names:
        column = table[name]
        if name in grouping.keys and is_text(column.type):
            # Hashing each text once and grouping on its code beats grouping on the texts.
            column = pc().dictionary_encode(column)
        if name in grouping.keys and pa().types.is_dictionary(column.type):
            column = column.combine_chunks()
            dictionaries[name] = column.dictionary
            column = column.indices
        columns[name] = column
    grouped = grouping.apply(pa().table(columns))
    for name, values in dictionaries.items():
        values = plain_values(name, values)
        index = grouped.column_names.index(name)
        grouped = grouped.set_column(index, name, pc().take(values, grouped[name]))
    return grouped


def plain_values(name: str, values: pyarrow.Array) -> pyarrow.Array:
    """The dictionary of column `name` in the type the column has when not encoded: texts the
    core encoded on request are large strings as a plain column."""
    column = schema.find(name)
    if column is not None and column.type in ENCODED_TYPES:
        return values.cast(pa().large_string())
    return values


def is_text(data_type: pyarrow.DataType) -> bool:
    return bool(pa().types.is_string(data_type) or pa().types.is_large_string(data_type))


@dataclass
class Partials:
    """Partial groups of many batches, merged into one table whenever they pile up."""

    grouping: Grouping
    tables: list[pyarrow.Table] = field(default_factory=list)
    rows: int = 0

    def add(self, table: pyarrow.Table) -> None:
        self.tables.append(table)
        self.rows += table.num_rows
        if self.rows > COMPACT_ROWS and len(self.tables) > 1:
            self.compact()

    def compact(self) -> None:
        merged = self.grouping.merged().apply(pa().concat_tables(self.tables))
        self.tables, self.rows = [merged], merged.num_rows

    def result(self, empty: pyarrow.Schema) -> pyarrow.Table:
        """The merged groups; a table of schema `empty` when there were none."""
        if not self.tables:
            return empty.empty_table()
        self.compact()
        return self.tables[0]


# --- reading ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Reading:
    """How a view reads a source: the caller's filter and limits, shared by its passes; each
    part's batches with the process numbers of the source (`processes`)."""

    source: Source
    processes: ProcessNumbers
    where: Where = None
    tz: TzLike = None
    batch_size: int = DEFAULT_BATCH_EVENTS
    stop: StopWhen = field(default_factory=StopWhen)

    def batches(
        self, columns: Sequence[str], rule: str | None = None, keys: Sequence[str] = ()
    ) -> pyarrow.RecordBatchReader:
        """The columns of the matching events, narrowed by `rule` (a filter text), each log
        in turn. The text columns among `keys` come dictionary-encoded: grouping then hashes
        each distinct text of a batch once, in the core, instead of every row's text in
        pyarrow."""
        tree = narrowed(self.source.checked_where(self.where), rule)
        encoded = [k for k in keys if schema.column(k).type in ENCODED_TYPES]
        parts = self.source.parts

        def read(part: Part) -> pyarrow.RecordBatchReader:
            stream = part.log.stream(
                list(columns),
                tree,
                tz=self.tz,
                batch_size=self.batch_size,
                as_dictionary=encoded,
                stop=self.stop,
            )
            return stream.read()

        first = read(parts[0])
        sources = [functools.partial(self.numbered, 0, first)]
        sources += [
            functools.partial(self.numbered_later, number, functools.partial(read, part))
            for number, part in enumerate(parts[1:], start=1)
        ]
        batches = read_ahead(sources, self.source.logs_at_once)
        return arrow.pyarrow().RecordBatchReader.from_batches(first.schema, batches)

    def numbered_later(
        self, part_number: int, read: Callable[[], pyarrow.RecordBatchReader]
    ) -> Iterator[pyarrow.RecordBatch]:
        return self.numbered(part_number, read())

    def numbered(
        self, part_number: int, reader: pyarrow.RecordBatchReader
    ) -> Iterator[pyarrow.RecordBatch]:
        """The batches of one part, with its capture's event indices and the source's process
        numbers."""
        part = self.source.parts[part_number]
        for batch in reader:
            batch = shifted(batch, part.first_index)
            column = batch.schema.get_field_index("process_index")
            if column >= 0:
                numbers = self.processes.renumbered(part_number, batch.column(column))
                batch = batch.set_column(column, "process_index", numbers)
            yield batch


def narrowed(where: Where, rule: str | None) -> FilterTree | None:
    """The caller's filter and `rule` together."""
    user = resolve_where(where)
    if rule is None:
        return user
    own = compile_filter(rule)
    return own if user is None else {"AND": [user, own]}


def value_type(field_type: pyarrow.DataType) -> pyarrow.DataType:
    return field_type.value_type if pa().types.is_dictionary(field_type) else field_type


# --- count occurrences ------------------------------------------------------------------------


def count_by(
    source: Source,
    columns: str | list[str],
    where: Where = None,
    top: int | None = None,
    *,
    tz: TzLike = None,
    batch_size: int = DEFAULT_BATCH_EVENTS,
    timeout: float | None = None,
    cancel: CancelToken | None = None,
) -> pyarrow.Table:
    """The number of matching events for each distinct value of `columns` (a name, a list or
    a comma-separated text; over a set also `log` and `computer`), by count descending and then
    by value, with their `share` of the matching events; at most `top` rows. Stops on Ctrl-C,
    after `timeout` seconds (vantrel.TimeoutError) or when `cancel` is triggered
    (vantrel.Cancelled)."""
    keys = count_keys(columns, source.origin_columns)
    check_top(top)
    stop = StopWhen.starting_now(timeout, cancel)
    event_keys = [k for k in keys if k not in ORIGIN_COLUMNS]
    encoded = [k for k in event_keys if schema.column(k).type in ENCODED_TYPES]
    stream = source.stream(
        event_keys, where, tz=tz, batch_size=batch_size, as_dictionary=encoded, stop=stop
    )
    reader = stream.read()
    grouping = Grouping(tuple(keys), count=COUNT)
    partials = Partials(grouping.merged())
    for batch in reader:
        partials.add(batch_counts(batch, keys, grouping))
    empty = pa().schema(
        [(k, value_type(reader.schema.field(k).type)) for k in keys] + [(COUNT, pa().int64())]
    )
    counted = partials.result(empty)
    total = pc().sum(counted[COUNT]).as_py() or 0
    share = pc().divide(pc().cast(counted[COUNT], pa().float64()), max(total, 1))
    counted = counted.append_column(SHARE, share)
    return ranked(counted, COUNT, keys, top)


def batch_counts(batch: pyarrow.RecordBatch, keys: list[str], grouping: Grouping) -> pyarrow.Table:
    """The count of each value (or combination) in one batch. A single column is counted by
    value_counts, one hashing kernel: on a dictionary column, of its indices."""
    if len(keys) > 1:
        return group_batch(pa().Table.from_batches([batch.select(keys)]), grouping)
    column = batch.column(keys[0])
    coded = pa().types.is_dictionary(column.type)
    counts = pc().value_counts(column.indices if coded else column)
    values = counts.field("values")
    if coded:
        values = pc().take(plain_values(keys[0], column.dictionary), values)
    return pa().table([values, counts.field("counts")], names=[keys[0], COUNT])


def count_keys(columns: str | list[str], origin: Sequence[str] = ()) -> list[str]:
    """The names of the columns to count by, each once, in the order asked for (event_index
    first): the `origin` columns a source's rows end with, and the canonical names of event
    columns. ValueError for an unknown column or a column of lists."""
    names = split_columns(columns)
    keys = list(dict.fromkeys(n if n in origin else schema.column(n).name for n in names))
    if "event_index" in keys:
        keys.remove("event_index")
        keys.insert(0, "event_index")
    if not keys:
        raise ValueError("name at least one column to count by")
    for key in keys:
        if key not in origin and schema.column(key).type == "frames":
            raise ValueError(f"cannot count by {key}: its values are lists")
    return keys


def check_top(top: int | None) -> None:
    if top is not None and top < 0:
        raise ValueError(f"top must be at least 0, not {top}")


def ranked(table: pyarrow.Table, by: str, keys: Sequence[str], top: int | None) -> pyarrow.Table:
    """Rows by `by` descending, then by the keys; the first `top` of them."""
    order = [(by, "descending"), *((k, "ascending") for k in keys)]
    table = table.sort_by(order)
    return table if top is None else table.slice(0, top)


# --- per-row values ---------------------------------------------------------------------------


def rule_flags(columns: Mapping[str, Any], rules: Iterable[Rule]) -> pyarrow.Array:
    """1 for the rows an action's rules match, else 0 (int64). Matches are worked out once per
    dictionary entry and spread over the rows through the dictionary indices."""
    plain = frozenset(r for r in rules if isinstance(r, str))
    hits = entry_hits(columns["operation"], plain)
    for operation, category in (r for r in rules if not isinstance(r, str)):
        both = pc().and_(
            entry_hits(columns["operation"], {operation}),
            entry_hits(columns["category"], {category}),
        )
        hits = pc().or_(hits, both)
    return pc().cast(pc().fill_null(hits, False), pa().int64())


def entry_hits(column: Any, texts: Iterable[str]) -> pyarrow.Array:
    """Whether each row's text is one of `texts` (bool)."""
    wanted = frozenset(texts)
    if pa().types.is_dictionary(column.type):
        entries = pa().array([v in wanted for v in column.dictionary.to_pylist()], pa().bool_())
        return pc().take(entries, column.indices)
    return pc().is_in(column, value_set=pa().array(sorted(wanted), column.type))


def successful(result: Any) -> pyarrow.Array:
    return pc().fill_null(entry_hits(result, {Result.SUCCESS}), False)


def only_where(mask: Any, values: Any) -> pyarrow.Array:
    return pc().if_else(mask, values, pa().scalar(0, pa().int64()))


def remote_side(path: Any) -> pyarrow.Array:
    return pc().replace_substring_regex(path, LOCAL_SIDE, "")


def protocols(operation: Any) -> pyarrow.Array:
    """The protocol a network operation names ("TCP Send" -> "TCP"); "" for none."""
    shown = [protocol(name) for name in operation.dictionary.to_pylist()]
    return pc().take(pa().array(shown, pa().string()), operation.indices)


def action_columns(batch: Any, actions: Mapping[str, tuple[Rule, ...]]) -> dict[str, Any]:
    columns = {name: batch.column(name) for name in batch.schema.names}
    return {action: rule_flags(columns, rules) for action, rules in actions.items()}


def byte_columns(
    flags: Mapping[str, Any], bytes_of: Mapping[str, str], lengths: Any
) -> dict[str, Any]:
    """Per byte column, the lengths of the rows of its action (the flags are 0 or 1)."""
    return {name: pc().multiply(flags[action], lengths) for name, action in bytes_of.items()}


# --- summaries --------------------------------------------------------------------------------


def summary(
    source: Source,
    kind: str,
    where: Where = None,
    top: int | None = None,
    *,
    tz: TzLike = None,
    batch_size: int = DEFAULT_BATCH_EVENTS,
    timeout: float | None = None,
    cancel: CancelToken | None = None,
) -> pyarrow.Table:
    """A summary of the matching events, one row per file ("file"), registry key ("registry"),
    remote endpoint and protocol ("network") or process ("process"), by events descending; at
    most `top` rows. Stops as count_by says.

    Over a set, a file, key or endpoint is one row for the whole set, its `processes` the
    distinct processes that touched it; a process is one row, led by the `log` and `computer`
    of the file that lists it first (with its process_index there). The same process in the
    parts of a joined capture (same PID and start time) is one process."""
    build = SUMMARIES.get(kind)
    if build is None:
        raise ValueError(f"unknown summary {kind!r}; choose one of {', '.join(SUMMARY_KINDS)}")
    check_top(top)
    stop = StopWhen.starting_now(timeout, cancel)
    numbers = ProcessNumbers.of(source.parts)
    table, keys = build(Reading(source, numbers, where, tz, batch_size, stop))
    return ranked(table, EVENTS, keys, top)


def timestamp_type() -> pyarrow.DataType:
    return pa().timestamp("ns", tz="UTC")


def int_fields(names: Iterable[str]) -> list[tuple[str, pyarrow.DataType]]:
    return [(n, pa().int64()) for n in names]


def per_key(
    partials: Partials, key: str, sums: Sequence[str], extra: Sequence[str] = ()
) -> pyarrow.Table:
    """Groups of (key, process_index) merged per key: the processes column counts them."""
    fields = [(key, pa().large_string()), ("process_index", pa().int64())]
    fields += int_fields([EVENTS, *sums])
    fields += [(name, timestamp_type()) for name in extra]
    pairs = partials.result(pa().schema(fields))
    firsts = tuple(extra[:1])
    lasts = tuple(extra[1:])
    grouping = Grouping((key,), (EVENTS, *sums), firsts, lasts, count=PROCESSES)
    merged = grouping.apply(pairs)
    order = [key, EVENTS, *sums, PROCESSES, *extra]
    return merged.select(order)


def action_events(flags: Mapping[str, Any], events: Any) -> dict[str, pyarrow.Array]:
    """Per group of rows that share their operation (and category or result), the events of
    each action: the actions' flags (0 or 1) are worked out once per group, not per row."""
    return {name: pc().multiply(flag, events) for name, flag in flags.items()}


def folders(paths: Any) -> pyarrow.Array:
    """The folder of each path ("C:\\data\\a.txt" -> "C:\\data")."""
    return pc().replace_substring_regex(paths, LAST_NAME, "")


def extensions(paths: Any) -> pyarrow.Array:
    """The extension of each path in lower case, its dot included (".txt"); "" for none."""
    return pc().utf8_lower(pc().replace_substring_regex(paths, EXTENSION, "\\1"))


# What each file summary groups by: the name of its key column, and the key of a path (None:
# the path itself).
FILE_KEYS: dict[str, tuple[str, Callable[[Any], Any] | None]] = {
    "file": ("path", None),
    "folder": ("folder", folders),
    "extension": ("extension", extensions),
}


def file_keys(paths: Any, key_of: Callable[[Any], Any] | None) -> Any:
    """The key of each row's path; on a dictionary column, worked out once per entry."""
    if key_of is None:
        return paths
    if pa().types.is_dictionary(paths.type):
        return pc().take(key_of(plain_values("path", paths.dictionary)), paths.indices)
    return key_of(paths)


def file_summary(reading: Reading, kind: str = "file") -> tuple[pyarrow.Table, list[str]]:
    """Per path (or per folder, or per extension, by `kind`): events, opens, reads, writes,
    bytes read and written (the detail's Length of successful reads and writes), total
    duration in seconds, processes, first and last time."""
    name, key_of = FILE_KEYS[kind]
    actions = tuple(FILE_ACTIONS)
    sums = (*actions, *FILE_BYTES, "duration")
    by_outcome = Grouping(
        ("path", "process_index", "operation", "result"),
        ("transfer_length", "duration"),
        (FIRST_TIME,),
        (LAST_TIME,),
        count=EVENTS,
    )
    partials = Partials(
        Grouping(("path", "process_index"), (EVENTS, *sums), (FIRST_TIME,), (LAST_TIME,))
    )
    columns = ["path", "process_index", "operation", "result", "duration", "timestamp"]
    for batch in reading.batches([*columns, "transfer_length"], CLASS_RULES["file"], ["path"]):
        table = pa().table(
            {
                **{k: batch.column(k) for k in by_outcome.keys},
                "path": file_keys(batch.column("path"), key_of),
                "transfer_length": batch.column("transfer_length"),
                "duration": pc().cast(batch.column("duration"), pa().int64()),
                FIRST_TIME: batch.column("timestamp"),
                LAST_TIME: batch.column("timestamp"),
            }
        )
        grouped = group_batch(table, by_outcome)
        flags = action_columns(grouped, FILE_ACTIONS)
        lengths = only_where(successful(grouped["result"]), grouped["transfer_length"])
        part = {
            "path": grouped["path"],
            "process_index": grouped["process_index"],
            EVENTS: grouped[EVENTS],
            **action_events(flags, grouped[EVENTS]),
            **byte_columns(flags, FILE_BYTES, lengths),
            "duration": grouped["duration"],
            FIRST_TIME: grouped[FIRST_TIME],
            LAST_TIME: grouped[LAST_TIME],
        }
        partials.add(pa().table(part))
    files = per_key(partials, "path", sums, (FIRST_TIME, LAST_TIME))
    seconds = pc().divide(pc().cast(files["duration"], pa().float64()), 1e9)
    files = files.set_column(files.column_names.index("duration"), "duration", seconds)
    order = ["path", EVENTS, *actions, *FILE_BYTES, "duration", PROCESSES, FIRST_TIME, LAST_TIME]
    files = files.select(order)
    return files.rename_columns([name, *order[1:]]), [name]


def registry_summary(reading: Reading) -> tuple[pyarrow.Table, list[str]]:
    """Per key path: events, opens, reads, writes, deletes, processes, first and last time."""
    actions = tuple(REGISTRY_ACTIONS)
    by_operation = Grouping(
        ("path", "process_index", "operation", "category"),
        (),
        (FIRST_TIME,),
        (LAST_TIME,),
        count=EVENTS,
    )
    partials = Partials(
        Grouping(("path", "process_index"), (EVENTS, *actions), (FIRST_TIME,), (LAST_TIME,))
    )
    columns = [*by_operation.keys, "timestamp"]
    for batch in reading.batches(columns, CLASS_RULES["registry"], ["path"]):
        stamps = batch.column("timestamp")
        keys = {k: batch.column(k) for k in by_operation.keys}
        table = pa().table({**keys, FIRST_TIME: stamps, LAST_TIME: stamps})
        grouped = group_batch(table, by_operation)
        part = {
            "path": grouped["path"],
            "process_index": grouped["process_index"],
            EVENTS: grouped[EVENTS],
            **action_events(action_columns(grouped, REGISTRY_ACTIONS), grouped[EVENTS]),
            FIRST_TIME: grouped[FIRST_TIME],
            LAST_TIME: grouped[LAST_TIME],
        }
        partials.add(pa().table(part))
    return per_key(partials, "path", actions, (FIRST_TIME, LAST_TIME)), ["path"]


def local_ports(path: Any) -> pyarrow.Array:
    """The port of a network path's local side ("10.0.0.5:50000 -> ..." -> "50000")."""
    local = pc().replace_substring_regex(path, REMOTE_SIDE, "")
    return pc().cast(pc().replace_substring_regex(local, BEFORE_PORT, ""), pa().string())


def directions(connects: Any, accepts: Any) -> pyarrow.Array:
    """The direction of each row by its counts of connects and accepts (see DIRECTIONS)."""
    pairs = zip(connects.to_pylist(), accepts.to_pylist(), strict=True)
    return pa().array([DIRECTIONS.get((c > 0, a > 0), "") for c, a in pairs], pa().string())


def network_summary(reading: Reading) -> tuple[pyarrow.Table, list[str]]:
    """Per remote endpoint and protocol: events, the direction its connects (out) and accepts
    (in) give ("outgoing", "incoming", "both", or "" without either), the local port when all
    its events share one (None when they used several), connects, accepts, sends, receives,
    bytes sent and received (the detail's Length of successful sends and receives) and
    processes."""
    sums = (*NETWORK_ACTIONS, *NETWORK_BYTES)
    keys = ("endpoint", "protocol", "process_index")
    grouping = Grouping(keys, sums, (LOW_PORT,), (HIGH_PORT,), count=EVENTS)
    partials = Partials(grouping.merged())
    columns = ["path", "process_index", "operation", "result", "transfer_length"]
    for batch in reading.batches(columns, CLASS_RULES["network"]):
        flags = action_columns(batch, NETWORK_ACTIONS)
        lengths = only_where(successful(batch.column("result")), batch.column("transfer_length"))
        ports = local_ports(batch.column("path"))
        table = pa().table(
            {
                "endpoint": remote_side(batch.column("path")),
                "protocol": protocols(batch.column("operation")),
                "process_index": batch.column("process_index"),
                **flags,
                **byte_columns(flags, NETWORK_BYTES, lengths),
                LOW_PORT: ports,
                HIGH_PORT: ports,
            }
        )
        partials.add(group_batch(table, grouping))
    fields = [("endpoint", pa().large_string()), ("protocol", pa().string())]
    fields += [("process_index", pa().int64()), *int_fields([EVENTS, *sums])]
    fields += [(LOW_PORT, pa().string()), (HIGH_PORT, pa().string())]
    triples = partials.result(pa().schema(fields))
    merged = Grouping(keys[:2], (EVENTS, *sums), (LOW_PORT,), (HIGH_PORT,), count=PROCESSES)
    table = merged.apply(triples)
    one_port = pc().equal(table[LOW_PORT], table[HIGH_PORT])
    port = pc().if_else(one_port, table[LOW_PORT], pa().scalar(None, pa().string()))
    table = table.append_column("direction", directions(table["connects"], table["accepts"]))
    table = table.append_column("local_port", port)
    order = [*keys[:2], EVENTS, "direction", "local_port", *sums, PROCESSES]
    return table.select(order), ["endpoint", "protocol"]


def process_summary(reading: Reading) -> tuple[pyarrow.Table, list[str]]:
    """Per process: events, events of each class, the distinct files, registry keys and remote
    endpoints it touched, and the times of its first and last event."""
    keys = ("process_index", "event_class", "path")
    grouping = Grouping(keys, (), (FIRST_TIME,), (LAST_TIME,), count=EVENTS)
    partials = Partials(grouping.merged())
    for batch in reading.batches(["process_index", "event_class", "path", "timestamp"], None, keys):
        stamps = batch.column("timestamp")
        table = pa().table(
            {
                **{k: batch.column(k) for k in keys},
                FIRST_TIME: stamps,
                LAST_TIME: stamps,
            }
        )
        partials.add(group_batch(table, grouping))
    fields = [("process_index", pa().int64()), ("event_class", pa().string())]
    fields += [("path", pa().large_string()), (EVENTS, pa().int64())]
    fields += [(FIRST_TIME, timestamp_type()), (LAST_TIME, timestamp_type())]
    touched = partials.result(pa().schema(fields))
    table = process_table(reading.processes, touched)
    naming = ["log", "process_index"] if reading.source.origin_columns else ["process_index"]
    return table, naming


def process_table(processes: ProcessNumbers, touched: pyarrow.Table) -> pyarrow.Table:
    """Rows per process from groups of (process, event class, path)."""
    classes = touched["event_class"]
    columns = {
        name: only_where(pc().equal(classes, shown), touched[EVENTS])
        for shown, name in CLASS_COLUMNS.items()
    }
    counted = touched.select(["process_index", EVENTS, FIRST_TIME, LAST_TIME])
    for name, values in columns.items():
        counted = counted.append_column(name, values)
    by_process = Grouping(
        ("process_index",), (EVENTS, *columns), (FIRST_TIME,), (LAST_TIME,)
    ).apply(counted)
    for shown, name in TOUCHED_COLUMNS.items():
        by_process = by_process.join(
            distinct_touched(touched, shown, name), "process_index", join_type="left outer"
        )
        index = by_process.column_names.index(name)
        by_process = by_process.set_column(index, name, pc().fill_null(by_process[name], 0))
    order = ["process_index", EVENTS, *columns, *TOUCHED_COLUMNS.values(), FIRST_TIME, LAST_TIME]
    return processes.named(by_process.select(order))


def distinct_touched(touched: pyarrow.Table, event_class: str, name: str) -> pyarrow.Table:
    """Per process, how many distinct non-empty paths (remote endpoints for the network) its
    events of `event_class` name."""
    rows = touched.filter(
        pc().and_(
            pc().equal(touched["event_class"], event_class), pc().not_equal(touched["path"], "")
        )
    )
    paths = rows["path"]
    if event_class == EventClass.NETWORK:
        paths = remote_side(paths)
    pairs = pa().table({"process_index": rows["process_index"], "path": paths})
    distinct = Grouping(("process_index", "path")).apply(pairs)
    return Grouping(("process_index",), count=name).apply(distinct)


SUMMARIES: dict[str, Callable[[Reading], tuple[pyarrow.Table, list[str]]]] = {
    "file": file_summary,
    "folder": functools.partial(file_summary, kind="folder"),
    "extension": functools.partial(file_summary, kind="extension"),
    "registry": registry_summary,
    "network": network_summary,
    "process": process_summary,
}
