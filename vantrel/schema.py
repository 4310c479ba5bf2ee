"""The columns an event can be read as, as the core defines them: names, aliases, types,
display labels and what a filter rule may do with each."""

from __future__ import annotations

import functools
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Literal

import _pml_core

# A row of events or of a table of the log: column name -> value.
Row = dict[str, Any]
# Columns asked for: a list of names or aliases, a comma-separated text, or None for the default.
Columns = Sequence[str] | str | None
DEFAULT_COLUMNS = ("timestamp", "process_name", "pid", "operation", "path", "result", "detail")

ColumnType = Literal["int", "text", "name", "bool", "timestamp", "duration", "frames", "detail"]
FilterUse = Literal["compare", "regex", "none"]


@dataclass(frozen=True)
class Column:
    name: str  # canonical name, the key of the column in rows
    type: ColumnType
    label: str  # header text, as Process Monitor names the column
    aliases: tuple[str, ...]
    filter: FilterUse


@functools.cache
def columns() -> tuple[Column, ...]:
    """Every column, in the core's order."""
    return tuple(
        Column(
            name=str(c["name"]),
            type=c["type"],
            label=str(c["label"]),
            aliases=tuple(str(a) for a in c["aliases"]),
            filter=c["filter"],
        )
        for c in _pml_core.column_schema()
    )


# Names are compared as the core compares them: blanks trimmed, ASCII letters folded.
_BLANKS = " \t\r\n"
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _key(name: str) -> str:
    return name.strip(_BLANKS).translate(_ASCII_LOWER)


@functools.cache
def _by_spelling() -> dict[str, Column]:
    table: dict[str, Column] = {}
    for column in columns():
        for spelling in (column.name, *column.aliases):
            table[_key(spelling)] = column
    return table


def find(name: str) -> Column | None:
    """The column a name or alias (any letter case, blanks around it ignored) stands for."""
    return _by_spelling().get(_key(name))


def column(name: str) -> Column:
    """Like find(), but an unknown name is a ValueError with the core's message."""
    found = find(name)
    if found is None:
        raise ValueError(f"Unknown field: '{name}'")
    return found


@dataclass
class ColumnPlan:
    """The columns asked for, checked against the schema: the names handed to the core and
    the canonical names of the output columns after "event_index", in request order."""

    request: list[str]
    names: list[str]
    event_index: bool = False  # asked for by name (rows always lead with it)


def split_columns(columns: Columns) -> list[str]:
    """Column names from a list or a comma-separated text; None gives the default set."""
    if columns is None:
        return list(DEFAULT_COLUMNS)
    if isinstance(columns, str):
        columns = columns.split(",")
    return [c.strip() for c in columns if c.strip()]


def plan_columns(columns: Columns) -> ColumnPlan:
    """Check the columns against the schema (the same on every log, empty or not)."""
    request = split_columns(columns)
    canonical = [column(name).name for name in request]
    names = [c for c in dict.fromkeys(canonical) if c != "event_index"]
    asked = "event_index" in canonical
    return ColumnPlan(request=request, names=names, event_index=asked)
