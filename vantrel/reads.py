"""The reads a log and a set of logs share, written once: `vantrel.Log` and `vantrel.LogSet` both
offer them with the same arguments and the same documentation.

A log reads as a set of one. Every read here goes over the source's parts (vantrel.sets.parts):
one part for a lone log, whose rows carry nothing more; one per file for a set, whose rows add
their `log` and `computer` and whose rolled-over captures number their events on from part to
part. Each part is read with its log's own pieces (Log.scan, Log.read_batches,
Log.open_stream); the views are the analysis modules' (vantrel.analysis), which take either.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable, Iterable, Iterator, Sequence
from types import TracebackType
from typing import TYPE_CHECKING, Any, Concatenate, Generic, ParamSpec, TypeVar, cast

from vantrel import arrow
from vantrel.columnar import (
    DEFAULT_BATCH_EVENTS,
    CancelToken,
    EventStream,
    Selection,
    StopWhen,
    Stream,
    check_window,
    read_all,
)
from vantrel.errors import FilterError
from vantrel.filtertext import FilterTree, Where, resolve_where, rules_of
from vantrel.processes import ProcessNumbers, process_rows, typed_process
from vantrel.rulefiles import RuleFilter
from vantrel.schema import Columns, Row, find, plan_columns
from vantrel.sets.origin import ORIGIN_COLUMNS
from vantrel.sets.parts import Part, PartsStream, across, read_ahead
from vantrel.timezones import TzLike

if TYPE_CHECKING:
    import _pml_core
    import pandas
    import polars
    import pyarrow

    from vantrel.analysis.timeline import Histogram
    from vantrel.hunt.rules import PathLike, RuleSet

# What `selection` gives and `selected=` takes: a Selection of a log, Selections of a set.
Chosen = TypeVar("Chosen")
DEFAULT_BATCH_SIZE = 10_000
# System details in the order people read them.
INFO_KEYS = (
    "Computer Name",
    "Operating System",
    "System Root",
    "Logical Processors",
    "Memory (RAM)",
    "System Type",
)


P = ParamSpec("P")
SourceT = TypeVar("SourceT")
Given = TypeVar("Given")
Made = TypeVar("Made")
Self = TypeVar("Self", bound="Reads[Any]")


def made_from(
    read: Callable[Concatenate[SourceT, P], Given], needs: tuple[str, str] | None = None
) -> Callable[[Callable[[SourceT, Given], Made]], Callable[Concatenate[SourceT, P], Made]]:
    """Declares a read that takes the arguments of `read` and makes its result from what `read`
    gives: the function decorated gets the source and that result. Its signature is `read`'s
    (with its own return), so that the arguments are written once; `needs` (module, extra) is
    imported before anything is read."""

    def declare(make: Callable[[SourceT, Given], Made]) -> Callable[Concatenate[SourceT, P], Made]:
        def made(self: SourceT, /, *args: P.args, **kwargs: P.kwargs) -> Made:
            if needs is not None:
                arrow.require(*needs)
            return make(self, read(self, *args, **kwargs))

        for name in ("__module__", "__name__", "__qualname__", "__doc__"):
            setattr(made, name, getattr(make, name))
        returned = inspect.signature(make).return_annotation
        made.__signature__ = inspect.signature(read).replace(  # type: ignore[attr-defined]
            return_annotation=returned
        )
        return made

    return declare


class Reads(Generic[Chosen]):
    """The reads of a source of events: counts, rows, Arrow streams and tables, data frames and
    the analyst views, over every part of the source."""

    # How many parts are read at the same time, each on all of the core's threads.
    logs_at_once: int = 1

    @property
    def parts(self) -> Sequence[Part]:
        """The parts the source is read in."""
        raise NotImplementedError

    @property
    def event_count(self) -> int:
        """The number of events; 0 once closed."""
        raise NotImplementedError

    def _chosen(self, per_part: list[Selection]) -> Chosen:
        """What `selection` returns for the selections of the parts."""
        raise NotImplementedError

    def _per_part(self, chosen: Chosen) -> list[Selection]:
        """The selection of each part in what `selection` returned."""
        raise NotImplementedError

    def close(self) -> None:
        """Release the source's files; afterwards reading raises ValueError."""
        raise NotImplementedError

    def __enter__(self: Self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __len__(self) -> int:
        return self.event_count

    @property
    def origin_columns(self) -> tuple[str, ...]:
        """The columns every row ends with besides the events' own: `log` and `computer` in a
        set, none for a lone log."""
        return ORIGIN_COLUMNS if self.parts[0].origin is not None else ()

    # --- capture ------------------------------------------------------------------------

    def info(self) -> dict[str, str]:
        """The captured system's details, then the counts of processes and events. Over logs
        that differ in a detail, its values, each once, in the order of the logs."""
        details: dict[str, list[str]] = {}
        for part in self.parts:
            part.log.check_open()
            for key, value in system_details(part.log.core).items():
                seen = details.setdefault(key, [])
                if value not in seen:
                    seen.append(value)
        info = {key: ", ".join(values) for key, values in details.items()}
        info["Processes"] = str(len(ProcessNumbers.of(self.parts).listed))
        info["Events"] = str(self.event_count)
        return info

    def processes(self, tz: TzLike = None) -> list[Row]:
        """Every process of the capture, by ascending process index; in a set, the processes
        of each log in turn, each led by the `log` it is listed in. Typed values: `start_time`
        and `end_time` are datetimes in the zone `tz` (None when the log has no such time; an
        end the process table lacks comes from the process's Process Exit event), `lifetime` a
        timedelta (None without both times), `exit_status` an int (None without an exit
        event), `virtualized` and `is_64_bit` booleans, and `authentication_id` the logon
        session as the events show it ("00000000:000003e7")."""
        rows = []
        for part in self.parts:
            offset = part.log.tz_offset(tz)
            listed = [typed_process(row, offset) for row in process_rows(part.log)]
            rows += [{**part.origin_row(), **process} for process in listed]
        return rows

    # --- events -------------------------------------------------------------------------

    def checked_where(self, where: Where) -> FilterTree | None:
        """The core's filter tree for `where`: texts are compiled, trees pass through, and the
        values of a rule file's rules are checked on each log (naming the rule). FilterError
        for a rule on event_index over a capture joined from several files (each file's scan
        knows only its own indices)."""
        tree = resolve_where(where)
        if isinstance(where, RuleFilter):
            for part in self.parts:
                where.check_values(part.log)
        if tree is not None and any(p.joined for p in self.parts) and names_event_index(tree):
            raise FilterError(
                "event_index cannot be filtered on in a capture joined from several files"
            )
        return tree

    def selection(
        self,
        where: Where = None,
        tz: TzLike = None,
        offset: int = 0,
        limit: int | None = None,
        *,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
        stop: StopWhen | None = None,
    ) -> Chosen:
        """The matching events from `offset`, at most `limit`, counted over the whole source;
        a filter's indices stay in the core as compact buffers. `within` (a range of positions,
        step 1: the event indices of a log, the events of the logs before plus the event index
        in a set) limits the scan to those events, so that pieces can be read apart. Raises
        FilterError for a filter that cannot be used.

        The scan stops on Ctrl-C (KeyboardInterrupt), after `timeout` seconds
        (vantrel.TimeoutError) or when `cancel` is triggered from another thread
        (vantrel.Cancelled), each within a few milliseconds; `stop` gives both at once (the
        deadline of a call that goes on reading).
        """
        stop = stop or StopWhen.starting_now(timeout, cancel)
        return self._chosen(self._selections(where, tz, offset, limit, within, stop))

    def _selections(
        self,
        where: Where,
        tz: TzLike,
        offset: int,
        limit: int | None,
        within: range | None,
        stop: StopWhen,
    ) -> list[Selection]:
        check_window(offset, limit)
        tree = self.checked_where(where)
        chosen = [
            part.log.scan(tree, tz, within=part.local(within), stop=stop) for part in self.parts
        ]
        return across(chosen, offset, limit)

    def count(
        self,
        where: Where = None,
        tz: TzLike = None,
        *,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> int:
        """The number of events that match `where` (all events without it); `within` and the
        stopping are as `selection` says."""
        stop = StopWhen.starting_now(timeout, cancel)
        tree = self.checked_where(where)

        def counted(part: Part) -> list[int]:
            return [part.log.scan(tree, tz, within=part.local(within), stop=stop).count]

        sources = [functools.partial(counted, part) for part in self.parts]
        return sum(read_ahead(sources, self.logs_at_once))

    def batches(
        self,
        columns: Columns = None,
        where: Where = None,
        tz: TzLike = None,
        batch_size: int = DEFAULT_BATCH_SIZE,
        offset: int = 0,
        limit: int | None = None,
        *,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Iterator[list[Row]]:
        """Lists of rows of the matching events, read `batch_size` events at a time: as
        `events` gives them."""
        plan = plan_columns(columns)
        stop = StopWhen.starting_now(timeout, cancel)
        chosen = self._selections(where, tz, offset, limit, None, stop)
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")

        def generate() -> Iterator[list[Row]]:
            for part, selection in zip(self.parts, chosen, strict=True):
                events = selection.events()
                for rows in part.log.read_batches(events, tz=tz, batch_size=batch_size, plan=plan):
                    yield part.rows(rows)

        return generate()

    @made_from(batches)
    def events(self, batches: Iterator[list[Row]]) -> Iterator[Row]:
        """One dict per matching event: "event_index" first, then the columns asked for, and in
        a set the `log` and `computer`. `offset` and `limit` count over the whole source.

        Rows are read lazily, `batch_size` events at a time, so a large log never sits in
        memory whole. Columns, filter and time zone are checked before the first row. An event
        whose record lies outside the file gives a row of its index and None, and one
        UnreadableEventsWarning at the end counts them.
        """
        return (row for batch in batches for row in batch)

    def stream(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        offset: int = 0,
        limit: int | None = None,
        shown: bool | Sequence[str] = False,
        as_dictionary: Sequence[str] = (),
        selected: Chosen | None = None,
        within: range | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
        stop: StopWhen | None = None,
    ) -> Stream:
        """The matching events as a re-readable Arrow stream of record batches, filled by the
        core on `num_threads` threads (0: all cores). Typed columns (timestamp[ns, UTC],
        duration[ns], dictionaries for names), and in a set the `log` and `computer`
        (dictionaries); `shown` gives all (True) or the named columns as the texts rows show,
        in the time zone `tz`; the text columns named in `as_dictionary` come
        dictionary-encoded, each batch with the dictionary of its own distinct texts (grouping
        by them hashes each text once). `within` limits the events as `selection` says;
        `selected` (what `selection` returned) replaces where, offset, limit and within.

        Read through `read()` (as to_arrow does), the filter and every read stop on Ctrl-C,
        `timeout` seconds after this call (vantrel.TimeoutError) or when `cancel` is triggered
        (vantrel.Cancelled); `stop` gives both at once. The logs of a set after the first are
        scanned as their turn comes, on every read."""
        stop = stop or StopWhen.starting_now(timeout, cancel)
        plan = plan_columns(columns)
        if batch_size < 1:
            raise ValueError(f"batch_size must be at least 1, not {batch_size}")
        shown_names: bool | list[str] = shown if isinstance(shown, bool) else list(shown)
        dictionary = list(as_dictionary)
        parts = self.parts
        tree: FilterTree | None = None
        known: dict[Part, Selection] = {}
        if selected is not None:
            known = dict(zip(parts, self._per_part(selected), strict=True))
        elif offset or limit is not None:
            chosen = self._selections(where, tz, offset, limit, within, stop)
            known = dict(zip(parts, chosen, strict=True))
        else:  # each log is scanned as its turn comes
            tree = self.checked_where(where)

        def open_part(part: Part) -> EventStream:
            chosen = known.get(part)
            if chosen is None:
                chosen = part.log.scan(tree, tz, within=part.local(within), stop=stop)
            return part.log.open_stream(
                plan,
                chosen,
                tz=tz,
                num_threads=num_threads,
                batch_size=batch_size,
                shown=shown_names,
                as_dictionary=dictionary,
                stop=stop,
            )

        first = open_part(parts[0])
        if len(parts) == 1 and parts[0].origin is None:
            return first
        return PartsStream(tuple(parts), first, open_part, self.logs_at_once)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        """The default columns of every event, for polars.from_arrow(log) and DuckDB."""
        return self.stream().__arrow_c_stream__(requested_schema)

    def record_batches(
        self,
        columns: Columns = None,
        where: Where = None,
        *,
        tz: TzLike = None,
        within: range | None = None,
        as_dictionary: Sequence[str] = (),
        num_threads: int = 0,
        batch_size: int = DEFAULT_BATCH_EVENTS,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.RecordBatchReader:
        """The matching events as a pyarrow RecordBatchReader, as `stream` gives them: memory
        stays flat on any log. The filter and the reading stop on Ctrl-C, `timeout` seconds
        after this call (vantrel.TimeoutError) or when `cancel` is triggered
        (vantrel.Cancelled)."""
        stream = self.stream(
            columns,
            where,
            tz=tz,
            num_threads=num_threads,
            batch_size=batch_size,
            timeout=timeout,
            cancel=cancel,
            within=within,
            as_dictionary=as_dictionary,
        )
        return stream.read()

    @made_from(record_batches, needs=("pyarrow", "arrow"))
    def to_arrow(self, reader: pyarrow.RecordBatchReader) -> pyarrow.Table:
        """The matching events as a pyarrow Table (needs the `arrow` extra), read as
        record_batches says."""
        return read_all(reader)

    @made_from(to_arrow, needs=("pandas", "pandas"))
    def to_pandas(self, table: pyarrow.Table) -> pandas.DataFrame:
        """The matching events as a pandas DataFrame: datetime64[ns, UTC], timedelta64[ns] and
        categorical columns (needs the `pandas` extra); read as record_batches says."""
        return table.to_pandas()

    @made_from(to_arrow, needs=("polars", "polars"))
    def to_polars(self, table: pyarrow.Table) -> polars.DataFrame:
        """The matching events as a polars DataFrame (needs the `polars` extra); read as
        record_batches says."""
        return cast("polars.DataFrame", arrow.require("polars", "polars").from_arrow(table))

    # --- analyst views (vantrel.analysis) ---------------------------------------------------

    def count_by(
        self,
        columns: str | list[str],
        where: Where = None,
        top: int | None = None,
        *,
        tz: TzLike = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """Matching events counted by each distinct value of `columns` (in a set also `log`
        and `computer`), see vantrel.analysis.views.count_by."""
        from vantrel.analysis import views

        return views.count_by(self, columns, where, top, tz=tz, timeout=timeout, cancel=cancel)

    def summary(
        self,
        kind: str,
        where: Where = None,
        top: int | None = None,
        *,
        tz: TzLike = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """A file, registry, network or process summary, see vantrel.analysis.views.summary."""
        from vantrel.analysis import views

        return views.summary(self, kind, where, top, tz=tz, timeout=timeout, cancel=cancel)

    def hunt(
        self,
        rules: RuleSet | PathLike | Iterable[PathLike],
        *,
        level: str | None = None,
        tags: Iterable[str] = (),
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> pyarrow.Table:
        """The events that detection rules (Sigma) find: `rules` is a RuleSet of
        vantrel.hunt.load_rules, or rule files and folders to load; `level` keeps the rules of
        at least that level, `tags` those with one of the tags (or a tag under one). A table
        of rule_id, rule_title, level, tags, event_index, (in a set) log, timestamp,
        process_name, pid, operation, path and detail (JSON text), in event order. Needs the
        `hunt` extra; stops as `selection` says. See vantrel.hunt."""
        from vantrel import hunt

        return hunt.hunt(self, rules, level=level, tags=tags, timeout=timeout, cancel=cancel)

    def time_histogram(
        self,
        buckets: int = 100,
        where: Where = None,
        tz: TzLike = None,
        *,
        selected: Chosen | None = None,
        timeout: float | None = None,
        cancel: CancelToken | None = None,
    ) -> Histogram:
        """How the matching events (or `selected`) spread over time: counts in `buckets`
        equal spans from the first to the last, see vantrel.analysis.timeline. Stops as
        `selection` says."""
        from vantrel.analysis import timeline

        timeline.check_buckets(buckets)
        stop = StopWhen.starting_now(timeout, cancel)
        if selected is None:
            chosen = self._selections(where, tz, 0, None, None, stop)
        else:
            chosen = self._per_part(selected)
        return timeline.histogram(list(zip(self.parts, chosen, strict=True)), buckets, stop)


def system_details(core: _pml_core.VantrelCore) -> dict[str, str]:
    """A log's facts about the captured system, in the order people read them."""
    details = {str(k): str(v) for k, v in core.system_details().items()}
    ordered = {k: details.pop(k) for k in INFO_KEYS if k in details}
    ordered.update(details)
    return ordered


def names_event_index(tree: FilterTree) -> bool:
    """Whether a filter tree has a rule on event_index."""
    for rule in rules_of(tree):
        field = find(str(rule[0]))
        if field is not None and field.name == "event_index":
            return True
    return False
