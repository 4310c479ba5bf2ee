"""The mapping from the Windows log sources of detection rules to the events of a capture, read
from its one data file (mapping.toml beside this module): for each source the kinds of events
that stand for its events and where each field a rule may name comes from."""

from __future__ import annotations

import functools
import importlib.resources
import sys
from dataclasses import dataclass
from typing import Any

from vantrel.vocabulary import Result

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - Python 3.10
    import tomli as tomllib

MAPPING_FILE = "mapping.toml"
# Where a field may come from: the first part of its source, before the dot.
ORIGINS = frozenset({"process", "parent", "event", "detail", "module", "derived"})
# The result every kind of event needs.
SUCCEEDED = Result.SUCCESS


@dataclass(frozen=True)
class Kind:
    """One kind of event that stands for an event of a log source."""

    operations: tuple[str, ...]
    detail: tuple[tuple[str, tuple[str, ...]], ...] = ()  # member, texts it may equal
    detail_contains: tuple[tuple[str, str], ...] = ()  # member, text it holds
    constants: tuple[tuple[str, str | int], ...] = ()
    once_per_flow: bool = False
    reversed: bool = False  # the far end began the connection

    def holds(self, detail: dict[str, Any]) -> bool:
        """Whether an event's detail is one of this kind's."""
        for member, texts in self.detail:
            if str(detail.get(member, "")) not in texts:
                return False
        return all(text in str(detail.get(member, "")) for member, text in self.detail_contains)


@dataclass(frozen=True, eq=False)
class LogSource:
    """A log source: its category, what its events are, their kinds, and each field's origin
    ("origin.name", see the data file)."""

    category: str
    title: str
    kinds: tuple[Kind, ...]
    fields: dict[str, str]
    names: dict[str, str]  # each field's name with its letters folded -> the name

    @property
    def operations(self) -> tuple[str, ...]:
        return tuple(dict.fromkeys(op for kind in self.kinds for op in kind.operations))

    def field(self, name: str) -> str | None:
        """The field of this source a rule's name stands for (letter case aside), or None
        for one captures do not record."""
        return self.names.get(name.casefold())

    def kind_of(self, operation: str, detail: dict[str, Any]) -> Kind | None:
        """The kind an event of this operation and detail is, or None for another event."""
        for kind in self.kinds:
            if operation in kind.operations and kind.holds(detail):
                return kind
        return None


@dataclass(frozen=True)
class Mapping:
    sources: dict[str, LogSource]
    registry_roots: tuple[tuple[str, str], ...]  # prefix as written, prefix as compared


def _kind(table: dict[str, Any], constants_seen: set[str]) -> Kind:
    constants = dict(table.get("constants", {}))
    constants_seen.update(constants)
    return Kind(
        operations=tuple(table["operations"]),
        detail=tuple((k, tuple(v)) for k, v in table.get("detail", {}).items()),
        detail_contains=tuple(table.get("detail_contains", {}).items()),
        constants=tuple(constants.items()),
        once_per_flow=table.get("once_per") == "flow",
        reversed=bool(table.get("reversed", False)),
    )


def _source(category: str, table: dict[str, Any], process_fields: dict[str, str]) -> LogSource:
    constants: set[str] = set()
    kinds = tuple(_kind(kind, constants) for kind in table["kinds"])
    fields = {**process_fields, **table.get("fields", {})}
    fields.update({name: "derived.constant" for name in constants})
    for name, origin in fields.items():
        if origin.partition(".")[0] not in ORIGINS:
            raise ValueError(f"{MAPPING_FILE}: field {name} of {category} comes from {origin!r}")
    names = {name.casefold(): name for name in fields}
    return LogSource(category, str(table["title"]), kinds, fields, names)


def parse(text: str) -> Mapping:
    data = tomllib.loads(text)
    process_fields = dict(data["process_fields"])
    sources = {
        category: _source(category, table, process_fields)
        for category, table in data["sources"].items()
    }
    return Mapping(sources, tuple(data["registry_roots"].items()))


@functools.cache
def mapping() -> Mapping:
    """The shipped mapping."""
    text = importlib.resources.files(__package__ or __name__).joinpath(MAPPING_FILE)
    return parse(text.read_text("utf-8"))
