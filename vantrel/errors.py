"""The errors of the vantrel package. Each carries the core's message."""

from __future__ import annotations

import builtins
import warnings

import _pml_core


class LogError(RuntimeError):
    """A log that cannot be opened or read: missing, not a PML file, or damaged."""


class FilterError(ValueError):
    """A filter that cannot be used: bad syntax, an unknown field or operator, a value that
    does not parse, a pattern that does not compile or exceeds its resource limits."""


class TimeoutError(builtins.TimeoutError):  # noqa: A001 - the package's own, as documented
    """A call that ran past its time limit (`timeout=` or `--timeout`)."""


# A call stopped through its CancelToken.
Cancelled = _pml_core.Cancelled

CLOSED_MESSAGE = "I/O operation on closed log"


class UnreadableEventsWarning(UserWarning):
    """Events whose record lies outside the file (a damaged offset). Reads go on past them:
    their rows hold the event index, every other value is null (None)."""


def warn_unreadable(count: int, stacklevel: int = 3) -> None:
    """One UnreadableEventsWarning for the `count` such events a read met, if any."""
    if count:
        noun = "event" if count == 1 else "events"
        message = (
            f"{count} {noun} could not be read (the record lies outside the file); "
            "their rows hold only the event index"
        )
        warnings.warn(UnreadableEventsWarning(message), stacklevel=stacklevel)
