"""
pybind11 binding of the Vantrel facade over Process Monitor logs.
Provides PML file reading, filtering, and formatted event output.
"""
from __future__ import annotations
import collections.abc
import enum
import typing
__all__: list[str] = ['CancelToken', 'Cancelled', 'Deadline', 'ErrorKind', 'FileChanged', 'IndexBuffer', 'MAX_FILTER_DEPTH', 'POLL_SECONDS', 'StreamWatch', 'TextChunks', 'VantrelCore', 'build_info', 'column_schema', 'csv_text', 'vocabulary']
class IndexBuffer:
    """
    Event indices (int64) of a filter, readable as a buffer.
    """
    def __len__(self) -> int:
        ...
class ErrorKind(enum.Enum):
    """
    The kind of failure an exception of the core reports, in its attribute `kind`.
    """
    BAD_FILTER: typing.ClassVar[ErrorKind]
    CANNOT_OPEN: typing.ClassVar[ErrorKind]
    DAMAGED: typing.ClassVar[ErrorKind]
    FILE_CHANGED: typing.ClassVar[ErrorKind]
    NOT_A_LOG: typing.ClassVar[ErrorKind]
    PATTERN: typing.ClassVar[ErrorKind]
    STOPPED: typing.ClassVar[ErrorKind]
    TIMED_OUT: typing.ClassVar[ErrorKind]
    UNREADABLE_EVENT: typing.ClassVar[ErrorKind]
    @classmethod
    def __new__(cls, value):
        ...
class Cancelled(Exception):
    pass
class FileChanged(RuntimeError):
    pass
class CancelToken:
    """
    Stops the calls it is passed to (cancel=...), from any thread.
    """
    def __init__(self) -> None:
        ...
    def cancel(self) -> None:
        ...
    @property
    def cancelled(self) -> bool:
        ...
class Deadline:
    """
    When a long call gives up: `timeout` seconds after the Deadline was made (TimeoutError, "the <call> took longer than its time limit of N s"), or once `cancel` (a CancelToken) is cancelled (Cancelled, "the call was cancelled"). The core's long calls (filter_events, filter_indices, time_histogram, arrow_stream, text_chunks) take it as deadline=, beside timeout= and cancel=, and look at it every POLL_SECONDS while they wait; one Deadline may serve several calls in turn.
    """
    def __init__(self, timeout: typing.Any = None, cancel: typing.Any = None, *, call: str = 'call') -> None:
        """
        `call` names what the time-limit message says took longer.
        """
    def check(self) -> None:
        """
        Raises Cancelled when the cancel token is set, else TimeoutError when the time limit has passed.
        """
    def remaining(self) -> float | None:
        """
        Seconds left before the time limit (0.0 once past it); None without a limit.
        """
    @property
    def timeout(self) -> float | None:
        """
        The time limit in seconds, or None.
        """
class TextChunks:
    """
    Chunks of CSV or JSON-lines text (bytes).
    """
    def __iter__(self) -> TextChunks:
        ...
    def __next__(self) -> bytes:
        ...
    def wait_ready(self, seconds: typing.SupportsFloat | typing.SupportsIndex) -> bool:
        """
        Waits up to `seconds` for the next chunk; True when __next__ will not wait.
        """
    @property
    def rows(self) -> int:
        """
        Rows in the chunk last returned.
        """
    @property
    def unreadable(self) -> int:
        """
        Events so far whose record lies outside the file (rows of the index alone).
        """
class StreamWatch:
    """
    What the caller of arrow_stream learns while another consumer takes the batches.
    """
    def __init__(self) -> None:
        ...
    def wait_ready(self, seconds: typing.SupportsFloat | typing.SupportsIndex) -> bool:
        """
        Waits up to `seconds` for the next batch of the stream opened last (or its end); True when the consumer will not wait for it.
        """
    @property
    def failure(self) -> ErrorKind | None:
        """
        The ErrorKind of the failure that ended the stream, or None.
        """
    @property
    def unreadable(self) -> int:
        """
        Events whose record lies outside the file: their rows hold the index and nulls.
        """
class VantrelCore:
    def __init__(self, file_path: str, *, recover: bool = False) -> None:
        """
        Opens a log. With `recover`, a capture that ended abruptly (its writer died) is read as far as it goes: see recovery().
        """
    def arrow_stream(self, columns: list, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex, *, indices: typing.Any = None, start: typing.SupportsInt | typing.SupportsIndex = 0, stop: typing.SupportsInt | typing.SupportsIndex = -1, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, batch_size: typing.SupportsInt | typing.SupportsIndex = 65536, shown: typing.Any = False, watch: typing.Any = None, dictionary: list = [], deadline: typing.Any = None) -> typing.Any:
        """
        An Arrow C stream (PyCapsule "arrow_array_stream") of record batches of the columns over the chosen events: positions `start` to `stop` (-1: the end) of `indices`, or without them of the log. Typed values; `shown` (True, or a list of columns) gives columns as the texts rows show; the text columns named in `dictionary` come dictionary-encoded, a dictionary per batch. An event whose record lies outside the file gives its index and nulls, counted in `watch` (StreamWatch). With `deadline` (a Deadline), a batch waited for past it ends the stream with its message, and `watch` learns the kind.
        """
    def close(self) -> None:
        ...
    def filter_events(self, filter_tree: typing.Any, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, *, timeout: typing.Any = None, cancel: typing.Any = None, deadline: typing.Any = None) -> list:
        """
        Ascending indices of the events that pass `filter_tree`: {"AND": [...]}, {"OR": [...]}, {"NOT": node} or a rule [field, operator, value], nested at most MAX_FILTER_DEPTH deep. Comparable columns (numbers, times, durations, flags) take ==, !=, <=, >= (is, is_not, le, ge, ...), "less_than", "more_than", and "in" and "not_in" with a list of values. Text columns take "regex" and the literal relations, whole text ignoring case as Windows compares names: "equals_text", "not_equals_text", "contains", "excludes", "begins_with", "ends_with", and "in" and "not_in" with a list of texts. A rule on a column's typed number (transfer_length) never holds where the column has no value.
        """
    def filter_groups(self, groups: list, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex = 0, *, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, timeout: typing.Any = None, cancel: typing.Any = None, deadline: typing.Any = None) -> list:
        """
        Per group of `groups`, (candidate, trees) pairs with a candidate tree or None for every event, per tree of the group the ascending indices of the events that pass the candidate and the tree, from one scan of the log: each event is read once, and every tree of every group shares the texts read from it. Stops as filter_indices does.
        """
    def filter_indices(self, filter_tree: typing.Any, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, *, timeout: typing.Any = None, cancel: typing.Any = None, start: typing.SupportsInt | typing.SupportsIndex = 0, stop: typing.SupportsInt | typing.SupportsIndex = -1, deadline: typing.Any = None) -> IndexBuffer:
        """
        The indices filter_events gives, as an IndexBuffer, of the events from `start` up to `stop` (-1: the end). Ctrl-C stops the scan (KeyboardInterrupt), so do `timeout` seconds (TimeoutError) and `cancel`, a CancelToken (Cancelled), or instead of both `deadline`, a Deadline.
        """
    def filter_many(self, trees: list, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex = 0, *, candidate: typing.Any = None, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, timeout: typing.Any = None, cancel: typing.Any = None, deadline: typing.Any = None) -> list:
        """
        Per filter tree of `trees` (each as filter_events takes it), the ascending indices of the events that pass it, from one scan of the log: each event is tested against `candidate` (a tree, or None) first, and the trees are evaluated on the events that pass it, sharing the texts read from each event. Stops as filter_indices does.
        """
    def process_exits(self, *, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, timeout: typing.Any = None, cancel: typing.Any = None, deadline: typing.Any = None) -> list:
        """
        The first Process Exit event of each process that has one, by ascending process index: {process_index, event_index, time (FILETIME ticks), exit_status (None when the detail holds none)}. One pass over the event headers on all cores; stops like filter_indices.
        """
    def process_modules(self, process_index: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def process_table(self) -> list:
        """
        The processes as processes() gives them, with start_time and end_time as the FILETIME ticks (100 ns since 1601, UTC) the log holds.
        """
    def processes(self, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def read_events_batch(self, indices: list, select_fields: list, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def recovery(self) -> typing.Any:
        """
        For a log opened with recover=True, what was read and what was lost: {events, header_events, walked (events found by walking the records, the offsets array being cut or missing), unread_bytes (of a record cut short), missing (tables missing or unusable: "event offsets", "processes", "strings", "host names", "ports")}; None otherwise.
        """
    def system_details(self) -> dict:
        ...
    def text_chunks(self, columns: list, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex, *, indices: typing.Any = None, start: typing.SupportsInt | typing.SupportsIndex = 0, stop: typing.SupportsInt | typing.SupportsIndex = -1, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, batch_size: typing.SupportsInt | typing.SupportsIndex = 65536, format: str = 'csv', deadline: typing.Any = None) -> TextChunks:
        """
        The rows of the events arrow_stream would give, as chunks of text: "csv" (the cells rows show, no header) or "jsonl" (one JSON object per row). With `deadline` (a Deadline), waiting for a chunk stops as filter_indices does.
        """
    def time_histogram(self, buckets: typing.SupportsInt | typing.SupportsIndex, *, indices: typing.Any = None, start: typing.SupportsInt | typing.SupportsIndex = 0, stop: typing.SupportsInt | typing.SupportsIndex = -1, num_threads: typing.SupportsInt | typing.SupportsIndex = 0, timeout: typing.Any = None, cancel: typing.Any = None, deadline: typing.Any = None) -> dict:
        """
        Counts of the chosen events (as arrow_stream chooses them) in `buckets` equal spans of time: {dated, low, high, width, counts}, times in nanoseconds since 1970 (UTC). Bucket i holds the events at or after low + i * width and before the next; the last also holds `high`. Events without a time that fits (or outside the file) are not counted; `dated` counts the others. Stops like filter_indices.
        """
    @property
    def event_count(self) -> int:
        ...
def build_info() -> dict:
    """
    What this build of the extension is made of: compiler, PCRE2 version, whether PCRE2 has its JIT and whether its static archive is linked in (or its shared library), and the widest vector instruction set the compiler could use.
    """
def column_schema() -> list:
    """
    Every column: name, type, label, aliases and what a filter rule may do with it ("compare", "regex" or "none").
    """
def csv_text(header: typing.Any, rows: collections.abc.Iterable = []) -> str:
    """
    CSV text of a header line (none when `header` is None) and rows of plain values, as the core writes exported events: None is an empty cell, a str is itself and any other value its str(); a cell holding a comma, a quote or a line break is quoted (quotes doubled); a line of one empty cell is written as ""; a lone surrogate becomes U+FFFD.
    """
def vocabulary() -> dict:
    """
    The core's name tables: event_classes (names by class number), operations (by class number, names by operation number), sub_operations (by file-system operation number, {sub-operation: name}), results ({code: name}; the pending result's name is empty), categories (their names), operation_categories ({(class, operation): category}, before the detail refines them) and pattern_syntax (the bytes that make a filter text a regular expression rather than a plain text).
    """
MAX_FILTER_DEPTH: int = 1000
POLL_SECONDS: float = 0.02
