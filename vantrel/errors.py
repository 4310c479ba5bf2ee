"""The errors of the vantrel package. Each carries the core's message and, when the core raised
it, the core's kind of failure (`kind`, a `vantrel.ErrorKind`), by which the package tells
failures apart: never by the words of a message."""

from __future__ import annotations

import builtins
import warnings
from collections.abc import Iterator
from contextlib import contextmanager

import _pml_core

# What kind of failure an exception of the core reports, in its attribute `kind`.
ErrorKind = _pml_core.ErrorKind


class LogError(RuntimeError):
    """A log that cannot be opened or read: missing, not a PML file, or damaged. `kind` says
    which (a vantrel.ErrorKind), or is None for a failure the core did not raise."""

    kind: ErrorKind | None = None


class FilterError(ValueError):
    """A filter that cannot be used: bad syntax, an unknown field or operator, a value that
    does not parse, a pattern that does not compile or exceeds its resource limits."""

    kind: ErrorKind | None = None


class TimeoutError(builtins.TimeoutError):  # noqa: A001 - the package's own, as documented
    """A call that ran past its time limit (`timeout=` or `--timeout`)."""

    kind: ErrorKind | None = None


# A call stopped through its CancelToken.
Cancelled = _pml_core.Cancelled

CLOSED_MESSAGE = "I/O operation on closed log"

# The package's exception for each kind of failure of the core; Cancelled is the core's own.
PACKAGE_ERRORS: dict[ErrorKind, type[LogError | FilterError | TimeoutError]] = {
    ErrorKind.CANNOT_OPEN: LogError,
    ErrorKind.NOT_A_LOG: LogError,
    ErrorKind.DAMAGED: LogError,
    ErrorKind.UNREADABLE_EVENT: LogError,
    ErrorKind.FILE_CHANGED: LogError,
    ErrorKind.BAD_FILTER: FilterError,
    ErrorKind.PATTERN: FilterError,
    ErrorKind.TIMED_OUT: TimeoutError,
}


def kind_of(err: BaseException) -> ErrorKind | None:
    """The core's kind of failure `err` reports, or None when the core did not raise it."""
    kind = getattr(err, "kind", None)
    return kind if isinstance(kind, ErrorKind) else None


def package_error(err: BaseException) -> BaseException:
    """The package's exception for a failure of the core, by its kind, with the same message
    and kind; `err` itself when it has no counterpart (Cancelled, argument errors)."""
    kind = kind_of(err)
    wanted = PACKAGE_ERRORS.get(kind) if kind is not None else None
    if wanted is None or isinstance(err, wanted):
        return err
    mapped = wanted(str(err))
    mapped.kind = kind
    return mapped


@contextmanager
def core_errors() -> Iterator[None]:
    """Runs calls of the core: their failures leave as the package's exceptions (LogError,
    FilterError, TimeoutError), chosen by kind."""
    try:
        yield
    except (RuntimeError, ValueError, builtins.TimeoutError) as err:
        mapped = package_error(err)
        if mapped is err:
            raise
        raise mapped from err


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
