"""Many logs as one dataset: `vantrel.open_many(paths_or_glob)` and the `LogSet` it returns.

A set offers every read a log offers, with the same arguments (vantrel.reads): a log reads as a
set of one. Every row of a set carries the `log` (its file's name in the set,
vantrel.sets.origin.log_names) and `computer` columns. The parts of a rolled-over capture
(`name.PML`, `name-1.PML`, ...) can be joined into one log whose event indices run on from file
to file (`as_one=True`).

Logs are read one after the other by default, each on all of the core's threads: on two cores
(bench/logset.py, four logs of 2M events) reading several at once (`logs_at_once=`) gained
nothing consistent, since one log already keeps the cores busy. Rows come in the set's order
either way, and a few batches per log at most are held ahead.

Joining parts is asked for (`as_one=True`), never guessed from names alone: a set of separate
captures may be named `sample.pml`, `sample-1.pml` too, and joining renumbers their events.
"""

from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path

from vantrel.api import Log
from vantrel.columnar import Selection
from vantrel.errors import ErrorKind, LogError
from vantrel.reads import Reads, system_details
from vantrel.sets.origin import log_names, origin_of
from vantrel.sets.parts import Part, Selections, concurrent_logs
from vantrel.sets.paths import PathLike, expand_paths, rollover_groups
from vantrel.times import time_text

# Failures whose messages name the file: it cannot be opened, or it changed while it was read.
NAMING_KINDS = (ErrorKind.CANNOT_OPEN, ErrorKind.FILE_CHANGED)


# --- the parts of a set ---------------------------------------------------------------------


def open_log(path: Path, recover: bool = False) -> Log:
    """An opened log; the error of one that cannot be read names the file (the core's messages
    of files that cannot be opened name it already)."""
    try:
        return Log(path, recover=recover)
    except LogError as err:
        if err.kind in NAMING_KINDS:
            raise
        named = LogError(f"{path}: {err}")
        named.kind = err.kind
        raise named from err


def check_continues(before: Log, after: Log, before_end: int | None) -> None:
    """LogError unless `after` can follow `before` in one capture: the same system, and its
    first event no earlier than the last event before it (`before_end`)."""
    ours, theirs = system_details(before.core), system_details(after.core)
    differing = [k for k in dict.fromkeys([*ours, *theirs]) if ours.get(k) != theirs.get(k)]
    if differing:
        raise LogError(
            f"{after.path.name} is not a part of the capture of {before.path.name}: "
            f"their {', '.join(differing)} differ"
        )
    start = after.event_time(0) if after.event_count else None
    if start is not None and before_end is not None and start < before_end:
        raise LogError(
            f"{after.path.name} is not a part of the capture of {before.path.name}: "
            f"it starts at {time_text(start)}, before the capture's last event at "
            f"{time_text(before_end)}"
        )


def capture_parts(logs: list[Log], names: list[str], capture: int, position: int) -> list[Part]:
    """The parts of one capture, named `names` in the set, checked to belong together, with
    their first indices; the first starts at `position` in the set."""
    parts: list[Part] = []
    end: int | None = None
    first_index = 0
    for number, log in enumerate(logs):
        if number:
            check_continues(logs[number - 1], log, end)
        last = log.event_time(log.event_count - 1) if log.event_count else None
        end = end if last is None else last
        origin = origin_of(log, names[number])
        parts.append(Part(log, origin, first_index, capture, position, names[0]))
        first_index += log.event_count
        position += log.event_count
    return parts


def open_parts(groups: list[list[Path]], recover: bool = False) -> list[Part]:
    """Every file opened and checked; on a failure the files opened so far are closed."""
    files = [path for group in groups for path in group]
    names = dict(zip(files, log_names(files), strict=True))
    opened: list[Log] = []
    parts: list[Part] = []
    try:
        for capture, group in enumerate(groups):
            logs = [open_log(path, recover) for path in group]
            opened += logs
            position = sum(part.log.event_count for part in parts)
            parts += capture_parts(logs, [names[path] for path in group], capture, position)
    except BaseException:
        for log in opened:
            log.close()
        raise
    return parts


def open_many(
    paths_or_glob: PathLike | Iterable[PathLike],
    *,
    as_one: bool = False,
    recover: bool = False,
    logs_at_once: int = 1,
) -> LogSet:
    """Open the logs named by paths, glob patterns or directories (see
    vantrel.sets.paths.expand_paths) as one set. With `as_one`, the parts of each rolled-over
    capture (`name.PML`, `name-1.PML`, ...) are joined into one log: they must come from the
    same system, each starting no earlier than the one before it ends, or LogError names them.
    Raises LogError for a file that cannot be read. With `recover`, captures that ended
    abruptly are read as far as they go (see vantrel.Log). The set's reads scan and read
    `logs_at_once` logs at the same time, each on all of the core's threads."""
    concurrent_logs(logs_at_once)
    paths = expand_paths(paths_or_glob)
    groups = rollover_groups(paths) if as_one else [[p] for p in paths]
    return LogSet(open_parts(groups, recover), logs_at_once=logs_at_once)


class LogSet(Reads[Selections]):
    """Several logs read as one: every read of a log (counts, rows, tables, views) over all of
    them, each row with its `log` and `computer`. Use it as a context manager, or call close()
    when done."""

    def __init__(self, parts: list[Part], *, logs_at_once: int = 1) -> None:
        self._parts = tuple(parts)
        self.logs_at_once = concurrent_logs(logs_at_once)

    def __repr__(self) -> str:
        return f"<vantrel.LogSet of {len(self.parts)} files: {self.event_count} events>"

    def close(self) -> None:
        """Close every log of the set; closing twice is harmless."""
        for part in self.parts:
            part.log.close()

    @property
    def parts(self) -> tuple[Part, ...]:
        """The files of the set, in its order."""
        return self._parts

    @property
    def logs(self) -> list[Log]:
        """The opened log of each file, in the set's order."""
        return [part.log for part in self.parts]

    @property
    def event_count(self) -> int:
        """The number of events of all the logs."""
        return sum(part.log.event_count for part in self.parts)

    def _chosen(self, per_part: list[Selection]) -> Selections:
        return Selections(tuple(per_part))

    def _per_part(self, chosen: Selections) -> list[Selection]:
        if len(chosen.parts) != len(self.parts):
            raise ValueError("the selection is not one of this set: it has another number of logs")
        return list(chosen.parts)
