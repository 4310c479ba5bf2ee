"""Vantrel: fast reading and filtering of Process Monitor logs (PML version 9).

import vantrel

with vantrel.open("capture.pml") as log:
    for row in log.events(where="process_name ~ notepad and category ~ Write"):
        print(row["timestamp"], row["operation"], row["path"])
"""

from vantrel.api import DEFAULT_COLUMNS, CancelToken, Log, Row, Where, open
from vantrel.errors import (
    Cancelled,
    ErrorKind,
    FilterError,
    LogError,
    TimeoutError,
    UnreadableEventsWarning,
)
from vantrel.filtertext import FilterSyntaxError, FilterTree, compile_filter
from vantrel.logset import LogSet, open_many
from vantrel.recovery import RecoveredLogWarning, Recovery
from vantrel.timezones import TimeZoneError, TzLike

__all__ = [
    "DEFAULT_COLUMNS",
    "CancelToken",
    "Cancelled",
    "ErrorKind",
    "FilterError",
    "FilterSyntaxError",
    "FilterTree",
    "Log",
    "LogError",
    "LogSet",
    "RecoveredLogWarning",
    "Recovery",
    "Row",
    "TimeZoneError",
    "TimeoutError",
    "TzLike",
    "UnreadableEventsWarning",
    "Where",
    "compile_filter",
    "open",
    "open_many",
]
