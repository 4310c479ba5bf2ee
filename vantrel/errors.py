"""The errors of the vantrel package. Each carries the core's message."""

from __future__ import annotations


class LogError(RuntimeError):
    """A log that cannot be opened or read: missing, not a PML file, or damaged."""


class FilterError(ValueError):
    """A filter that cannot be used: bad syntax, an unknown field or operator, a value that
    does not parse, a pattern that does not compile or exceeds its resource limits."""


CLOSED_MESSAGE = "I/O operation on closed log"
