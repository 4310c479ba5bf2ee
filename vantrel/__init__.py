"""Vantrel: fast reading and filtering of Process Monitor logs (PML version 9).

import vantrel

with vantrel.open("capture.pml") as log:
    for row in log.events(where="process_name ~ notepad and category ~ Write"):
        print(row["timestamp"], row["operation"], row["path"])
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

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
from vantrel.recovery import RecoveredLogWarning, Recovery
from vantrel.rulefiles import Rule, load_rules, rules, save_rules
from vantrel.timezones import TimeZoneError, TzLike

if TYPE_CHECKING:
    from vantrel import export as export
    from vantrel import hunt as hunt
    from vantrel import schema as schema
    from vantrel import synth as synth
    from vantrel import viewer as viewer
    from vantrel.analysis import report as report
    from vantrel.analysis import stacks as stacks
    from vantrel.analysis import timeline as timeline
    from vantrel.analysis import tree as tree
    from vantrel.analysis import views as views
    from vantrel.sets import convert as convert
    from vantrel.sets import dask as dask
    from vantrel.sets import logset as logset
    from vantrel.sets import sql as sql
    from vantrel.sets.logset import LogSet as LogSet
    from vantrel.sets.logset import open_many as open_many

    __version__: str

# Modules loaded on first use, by their attribute of the package, so that `import vantrel` stays
# quick and imports no optional library: `import vantrel; vantrel.sql.query(...)` works as if
# vantrel.sets.sql had been imported.
LAZY_SUBMODULES = {
    "convert": "vantrel.sets.convert",
    "dask": "vantrel.sets.dask",
    "export": "vantrel.export",
    "hunt": "vantrel.hunt",
    "logset": "vantrel.sets.logset",
    "report": "vantrel.analysis.report",
    "schema": "vantrel.schema",
    "sql": "vantrel.sets.sql",
    "stacks": "vantrel.analysis.stacks",
    "synth": "vantrel.synth",
    "timeline": "vantrel.analysis.timeline",
    "tree": "vantrel.analysis.tree",
    "viewer": "vantrel.viewer",
    "views": "vantrel.analysis.views",
}
# Names of the package that live in a lazily loaded module.
LAZY_NAMES = {"LogSet": "vantrel.sets.logset", "open_many": "vantrel.sets.logset"}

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
    "Rule",
    "TimeZoneError",
    "TimeoutError",
    "TzLike",
    "UnreadableEventsWarning",
    "Where",
    "compile_filter",
    "load_rules",
    "open",
    "open_many",
    "rules",
    "save_rules",
]


def __getattr__(name: str) -> Any:
    if name in LAZY_SUBMODULES:
        return importlib.import_module(LAZY_SUBMODULES[name])
    if name in LAZY_NAMES:
        return getattr(importlib.import_module(LAZY_NAMES[name]), name)
    if name == "__version__":
        from importlib.metadata import version

        return version("vantrel")
    raise AttributeError(f"module 'vantrel' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *LAZY_SUBMODULES, *LAZY_NAMES, "__version__"})
