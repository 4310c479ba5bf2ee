"""The form a usable detection rule takes once loaded: per log source, a boolean tree over
comparisons of one field of an event with values.

Plain records, with no reference to the rule library they were read with, so that both the
plain-Python evaluator (vantrel.hunt.evaluate) and a compiler to the core's filter trees can
take them. Text comparisons ignore letter case unless `case_sensitive` says otherwise; a
regular expression is searched for anywhere in the value, as the rules' authors write them.
"""

from __future__ import annotations

import enum
import ipaddress
from collections.abc import Iterator
from dataclasses import dataclass

IpNetwork = ipaddress.IPv4Network | ipaddress.IPv6Network


class Relation(enum.Enum):
    """How a field's value stands to the values of a comparison."""

    EQUALS = "equals"  # one value
    IN = "in"  # equal to one of several values
    STARTS_WITH = "starts with"
    ENDS_WITH = "ends with"
    CONTAINS = "contains"
    REGEX = "regex"  # a regular expression found anywhere in the value (RE2 syntax)
    LT = "<"
    LTE = "<="
    GT = ">"
    GTE = ">="
    CIDR = "cidr"  # an address inside the network
    EXISTS = "exists"  # the field has a value
    NULL = "null"  # the field has no value (or an empty one)

    # Members are compared by identity, so they may hash by it: the translation and the
    # evaluator look relations up in tables many thousand times per hunt, and Enum's own hash
    # is a Python call.
    __hash__ = object.__hash__


NUMERIC = frozenset({Relation.LT, Relation.LTE, Relation.GT, Relation.GTE})


@dataclass(frozen=True)
class FieldRef:
    """A value that is another field of the same event (Sigma's `fieldref`)."""

    field: str


Value = str | int | float | IpNetwork | FieldRef


@dataclass(frozen=True)
class Match:
    """A field of the event in `relation` to `values` (one value, or several for IN)."""

    field: str
    relation: Relation
    values: tuple[Value, ...] = ()
    case_sensitive: bool = False


@dataclass(frozen=True)
class AllOf:
    parts: tuple[Node, ...]


@dataclass(frozen=True)
class AnyOf:
    parts: tuple[Node, ...]


@dataclass(frozen=True)
class Not:
    part: Node


Node = Match | AllOf | AnyOf | Not


@dataclass(frozen=True)
class HuntRule:
    """A usable rule: what it is called and how severe, and its tree over the fields of one
    log source."""

    id: str
    title: str
    level: str  # informational, low, medium, high or critical ("" when the rule has none)
    tags: tuple[str, ...]
    source: str  # the log source's category, e.g. "process_creation"
    tree: Node
    file: str


def matches(node: Node) -> Iterator[Match]:
    """Every comparison of a tree."""
    if isinstance(node, Match):
        yield node
    elif isinstance(node, AllOf | AnyOf):
        for part in node.parts:
            yield from matches(part)
    elif isinstance(node, Not):
        yield from matches(node.part)
