"""Rules as the core's filter trees: which events of a log source the core can pick by itself,
and each rule's tree over the core's columns.

A kind of event whose events the core cannot pick alone (the parent's Process Create, of which
only those whose child has no Process Start count) is left to the plain-Python evaluator; of a
kind counted once per flow (the first UDP send of a flow), the core finds the events and the
run keeps the first of each flow. A comparison the core cannot make (a field it has no column for,
a field reference, a number compared as a text) raises Untranslatable; vantrel.hunt.narrow then
narrows the rule's events instead. Every translation is exact: a core tree holds on an event
exactly when the reference evaluator's tree does.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any

from vantrel.hunt.derive import ENDPOINT_COLUMNS
from vantrel.hunt.form import (
    AllOf,
    AnyOf,
    FieldRef,
    IpNetwork,
    Match,
    Node,
    Not,
    Relation,
)
from vantrel.hunt.mapping import SUCCEEDED, Kind, LogSource, Mapping
from vantrel.schema import Row
from vantrel.vocabulary import EventClass, protocol

# A core filter tree: {"AND": [...]}, {"OR": [...]}, {"NOT": node} or [column, operator, value].
Tree = Any
ALWAYS: Tree = ["event_index", "ge", 0]
NEVER: Tree = ["event_index", "less_than", 0]
# Columns of the process an event is about, as the mapping names them (process.COLUMN).
PROCESS_COLUMNS = frozenset(
    {
        "image_path",
        "command_line",
        "pid",
        "user",
        "integrity",
        "session",
        "parent_pid",
        "company",
        "description",
        "version",
    }
)
NUMBER_COLUMNS = frozenset({"pid", "session", "parent_pid"})
# The operation whose event stands for a new process only when no Process Start does.
PROCESS_CREATE = "Process Create"
TEXT_OPERATORS = {
    Relation.EQUALS: "equals_text",
    Relation.STARTS_WITH: "begins_with",
    Relation.ENDS_WITH: "ends_with",
    Relation.CONTAINS: "contains",
}
NUMBER_OPERATORS = {Relation.LT: "less_than", Relation.LTE: "le", Relation.GT: "more_than"}
NUMBER_OPERATORS[Relation.GTE] = "ge"
# The ends of a connection that network fields name, as indices of the endpoint columns for
# a kind begun by the local end; a kind begun by the far end (`reversed`) swaps them.
ENDPOINT_SIDES = {"source": 0, "destination": 1}
DECIMAL_OCTET = "[0-9]{1,3}"
# Detail members that the kinds of the mapping test, and how the detail text shows them.
DETAIL_SEPARATOR = ", "


class Untranslatable(Exception):
    """A comparison the core cannot make exactly."""


def any_of(parts: list[Tree]) -> Tree:
    if not parts:
        return NEVER
    return parts[0] if len(parts) == 1 else {"OR": parts}


def all_of(parts: list[Tree]) -> Tree:
    if not parts:
        return ALWAYS
    return parts[0] if len(parts) == 1 else {"AND": parts}


# ---------------------------------------------------------------- kinds of events


def kind_tree(kind: Kind, *, exact: bool = True) -> Tree:
    """The events of a kind: one of its operations, succeeded, its detail members as listed;
    without `exact`, possibly more (a member's text found anywhere in the detail)."""
    parts: list[Tree] = [["result", "equals_text", SUCCEEDED]]
    if all(protocol(op) for op in kind.operations):
        # A network operation's name needs its detail (the protocol): the class, in the
        # header, passes the scan only the network events.
        parts.append(["event_class", "==", EventClass.NETWORK])
    parts.append(any_of([["operation", "equals_text", op] for op in kind.operations]))
    for member, texts in kind.detail:
        # The detail text lists "Member: value" pairs, separated by DETAIL_SEPARATOR.
        words = "|".join(re.escape(t) for t in texts)
        parts.append(["detail_text", "regex", f"(?-i)(^|, ){re.escape(member)}: ({words})(,|$)"])
    if exact and kind.detail_contains:
        raise Untranslatable("a detail member's part")
    parts.extend(["detail_text", "contains", text] for _, text in kind.detail_contains)
    return all_of(parts)


def kind_candidates(kind: Kind, *, exact: bool = True) -> list[Tree]:
    """The events of a kind as kind_tree gives them, one tree per operation: each tests only
    the event's header before anything else."""
    return [kind_tree(replace(kind, operations=(op,)), exact=exact) for op in kind.operations]


def _split(kind: Kind) -> tuple[Kind | None, Kind | None]:
    """The part of a kind the core picks alone (its detail is tested as a member's whole text;
    of a kind counted once per flow, the run keeps the first event of each flow), and the part
    left to Python."""
    if kind.detail_contains:
        return None, kind
    core = tuple(op for op in kind.operations if op != PROCESS_CREATE)
    rest = tuple(op for op in kind.operations if op == PROCESS_CREATE)
    return (
        replace(kind, operations=core) if core else None,
        replace(kind, operations=rest) if rest else None,
    )


@dataclass(frozen=True)
class SourcePlan:
    """How one log source is hunted: the kinds the core picks, and those left to Python."""

    source: LogSource
    core_kinds: tuple[Kind, ...]
    python_kinds: tuple[Kind, ...]

    @property
    def all_candidate(self) -> Tree:
        """At least every event of the source."""
        return any_of([kind_tree(k, exact=False) for k in self.source.kinds])


def source_plan(source: LogSource) -> SourcePlan:
    parts = [_split(kind) for kind in source.kinds]
    return SourcePlan(
        source,
        tuple(core for core, _ in parts if core is not None),
        tuple(rest for _, rest in parts if rest is not None),
    )


# ---------------------------------------------------------------- comparisons


def _texts(match: Match) -> list[str]:
    values = []
    for value in match.values:
        if type(value) is str:
            values.append(value)
        elif isinstance(value, int | float):
            values.append(str(value))
        else:
            raise Untranslatable("not a text")
    return values


def _sensitive(relation: Relation, text: str) -> str:
    """A case-sensitive literal relation as an anchored pattern."""
    body = re.escape(text)
    if relation in (Relation.EQUALS, Relation.IN):
        body = f"^{body}$"
    elif relation is Relation.STARTS_WITH:
        body = f"^{body}"
    elif relation is Relation.ENDS_WITH:
        body = f"{body}$"
    return "(?-i)" + body


def text_tree(column: str, match: Match) -> Tree:
    """A comparison of a text column."""
    relation = match.relation
    if relation is Relation.EXISTS:
        return [column, "not_equals_text", ""]
    if relation is Relation.NULL:
        return [column, "equals_text", ""]
    values = _texts(match)
    if "" in values:
        return _with_empty(column, match, values)
    if relation is Relation.REGEX:
        if any(not v.isascii() for v in values):
            raise Untranslatable("a pattern beyond ASCII")  # the engines fold some letters apart
        flags = "(?-i)" if match.case_sensitive else ""
        return all_of(
            [
                [column, "not_equals_text", ""],
                any_of([[column, "regex", flags + v] for v in values]),
            ]
        )
    if relation not in TEXT_OPERATORS and relation is not Relation.IN:
        raise Untranslatable(f"{relation.value} on a text")
    if match.case_sensitive:
        return any_of([[column, "regex", _sensitive(relation, v)] for v in values])
    if relation in (Relation.EQUALS, Relation.IN) and len(values) > 1:
        return [column, "in", values]
    operator = TEXT_OPERATORS.get(relation, "equals_text")
    return any_of([[column, operator, v] for v in values])


def _with_empty(column: str, match: Match, values: list[str]) -> Tree:
    """A comparison with an empty text among its values: an empty field has no value, so it
    equals nothing, and every other text contains, begins and ends with the empty one."""
    others = [v for v in values if v != ""]
    if match.relation in (Relation.EQUALS, Relation.IN):
        return text_tree(column, replace(match, values=tuple(others))) if others else NEVER
    if match.relation is Relation.REGEX:
        raise Untranslatable("an empty pattern")
    return [column, "not_equals_text", ""]


def number_tree(column: str, match: Match) -> Tree:
    """A comparison of a number column: equality with whole numbers, and the comparisons."""
    relation = match.relation
    if relation in (Relation.EXISTS, Relation.NULL):
        raise Untranslatable("a number's presence")
    numbers = []
    for value in match.values:
        if isinstance(value, bool) or isinstance(value, FieldRef):
            raise Untranslatable("not a number")
        if isinstance(value, str):
            if not re.fullmatch(r"[1-9][0-9]{0,17}|0", value):
                raise Untranslatable("a number as a text")
            value = int(value)
        if not isinstance(value, int | float) or value != int(value):
            raise Untranslatable("not a whole number")
        numbers.append(int(value))
    if relation in (Relation.EQUALS, Relation.IN):
        return (
            [column, "in", sorted(set(numbers))] if len(numbers) > 1 else [column, "==", numbers[0]]
        )
    if relation in NUMBER_OPERATORS:
        return any_of([[column, NUMBER_OPERATORS[relation], n] for n in numbers])
    raise Untranslatable(f"{relation.value} on a number")


# ---------------------------------------------------------------- registry paths


def _prefixes(roots: tuple[tuple[str, str], ...]) -> list[str]:
    return [p.upper() for pair in roots for p in pair]


@functools.cache
def _root_parts(roots: tuple[tuple[str, str], ...]) -> tuple[frozenset[str], frozenset[str]]:
    """Of the roots in upper case: the texts that start before a root's last backslash and run
    to any point of it, and the ends of the roots that start before it."""
    starting: set[str] = set()
    ends: set[str] = set()
    for prefix in _prefixes(roots):
        for j in range(len(prefix) - 1):
            ends.add(prefix[j:])
            starting.update(prefix[j:k] for k in range(j + 1, len(prefix) + 1))
    return frozenset(starting), frozenset(ends)


@functools.lru_cache(maxsize=1 << 14)
def _safe_inside(text: str, roots: tuple[tuple[str, str], ...]) -> bool:
    """Whether a text found in a registry path as rules see it is found in the path as the
    capture shows it and the other way round: it cannot reach into a root before its last
    backslash, which both forms share (it neither lies in a root from before that backslash
    on, nor begins with such an end of a root)."""
    upper = text.upper()
    starting, ends = _root_parts(roots)
    return upper not in starting and not any(upper[:n] in ends for n in range(2, len(upper) + 1))


@functools.lru_cache(maxsize=1 << 14)
def _path_starts(text: str, roots: tuple[tuple[str, str], ...], whole: bool) -> list[str] | None:
    """The beginnings (or with `whole`, the whole texts) of capture paths whose rule form
    begins with (or is) `text`; None when that cannot be said by beginnings alone."""
    upper = text.upper()
    for written, _ in roots:
        w = written.upper()
        if w.startswith(upper) or upper.startswith(w):
            return None
    starts = [text]
    for written, compared in roots:
        c = compared.upper()
        if upper.startswith(c):
            starts.append(written + text[len(compared) :])
        elif c.startswith(upper):
            if whole:
                continue  # the rule form is longer than the text
            starts.append(written)
    return starts


def registry_tree(match: Match, roots: tuple[tuple[str, str], ...]) -> Tree:
    """A comparison of TargetObject, the event's path with its root as rules write it."""
    relation = match.relation
    if relation in (Relation.EXISTS, Relation.NULL) or match.case_sensitive:
        return text_tree("path", match) if not match.case_sensitive else _untranslatable()
    values = _texts(match)
    if any(not v.isascii() or v == "" for v in values):
        raise Untranslatable("an empty text or one beyond ASCII")
    parts: list[Tree] = []
    for value in values:
        if relation in (Relation.CONTAINS, Relation.ENDS_WITH):
            if not _safe_inside(value, roots):
                raise Untranslatable("a text that reaches into a registry root")
            parts.append(["path", TEXT_OPERATORS[relation], value])
        elif relation in (Relation.EQUALS, Relation.IN, Relation.STARTS_WITH):
            whole = relation is not Relation.STARTS_WITH
            starts = _path_starts(value, roots, whole)
            if starts is None:
                raise Untranslatable("a registry root as rules may not write it")
            operator = "equals_text" if whole else "begins_with"
            parts.extend(["path", operator, s] for s in starts)
        else:
            raise Untranslatable(f"{relation.value} on a registry path")
    return any_of(parts)


def _untranslatable() -> Tree:
    raise Untranslatable("a case-sensitive registry path")


# ---------------------------------------------------------------- rules


# A comparison of a field that is the same for every event of a process (its parent's fields,
# its logon session) as a tree, for one log; Untranslatable when it cannot be said exactly.
ProcessTest = Callable[[Match], Tree]
PER_PROCESS_ORIGINS = ("parent.", "derived.logon_id")


@dataclass(frozen=True)
class Context:
    plan: SourcePlan
    mapped: Mapping
    per_process: ProcessTest | None = None
    # The log's processes and their modules (rows as vantrel.processes gives them), for the
    # conditions that narrow a rule's events where its own comparison cannot be made.
    processes: tuple[Row, ...] = ()
    modules: tuple[Row, ...] = ()


def _constant_tree(match: Match, context: Context) -> Tree:
    """A field that is the same for every event of a kind: the kinds for which it holds."""
    from vantrel.hunt.evaluate import Fields, holds

    holding = []
    for kind in context.plan.core_kinds:
        constants: dict[str, str | int] = dict(kind.constants)
        if holds(match, Fields(constants.get)):
            holding.append(kind)
    if len(holding) == len(context.plan.core_kinds):
        return ALWAYS
    return any_of([kind_tree(k) for k in holding])


def _per_kind(context: Context, tree_of: Callable[[Kind], Tree]) -> Tree:
    """A comparison whose column depends on the kind of event: each kind's tree behind the
    kind's own test, unless all kinds have the same."""
    kinds = context.plan.core_kinds
    trees = [tree_of(kind) for kind in kinds]
    if all(t == trees[0] for t in trees):
        return trees[0]
    return any_of([all_of([kind_tree(k), t]) for k, t in zip(kinds, trees, strict=True)])


def _octets(low: int, count: int) -> str:
    return "(?:" + "|".join(str(n) for n in range(low, low + count)) + ")"


def cidr_pattern(network: IpNetwork) -> str:
    """A pattern of the address texts the endpoint columns show (IPv4 in dotted decimal, IPv6
    as RFC 5952 writes it) that are inside the network."""
    prefix = network.prefixlen
    if network.version == 4:
        octets = network.network_address.packed
        full, rest = divmod(prefix, 8)
        parts = [str(o) for o in octets[:full]]
        if full < 4:
            parts.append(_octets(octets[full], 1 << (8 - rest)) if rest else DECIMAL_OCTET)
        parts += [DECIMAL_OCTET] * (4 - len(parts))
        return "^" + r"\.".join(parts) + "$"
    address = network.network_address
    if prefix == 128:
        mapped = address.ipv4_mapped
        return "^" + re.escape(f"::ffff:{mapped}" if mapped else address.compressed) + "$"
    first = int(address) >> 112
    if prefix == 0:
        return ":"
    if prefix > 16 or first < 0x1000:
        raise Untranslatable("a network whose addresses RFC 5952 writes in many ways")
    digits = f"{first:04x}"
    full, rest = divmod(prefix, 4)
    pattern = digits[:full]
    if full < 4:
        fixed = int(digits[full], 16)
        pattern += "[" + "".join(f"{fixed + n:x}" for n in range(1 << (4 - rest))) + "]"
        pattern += "[0-9a-f]" * (3 - full)
    return "^" + pattern + ":"


def _address_tree(column: str, match: Match) -> Tree:
    if match.relation is not Relation.CIDR:
        return text_tree(column, match)
    networks = [v for v in match.values if isinstance(v, IpNetwork)]
    if len(networks) != len(match.values):
        raise Untranslatable("a network range that is not a network")
    return any_of([[column, "regex", cidr_pattern(n)] for n in networks])


def _is_ipv6_tree(column: str, match: Match) -> Tree:
    """IsIpv6 is "true" (an IPv6 text has colons), "false", or none where the event has no
    address, which no rule on the column holds for."""
    from vantrel.hunt.evaluate import Fields, holds

    def holds_on(value: str | None) -> bool:
        return holds(match, Fields({match.field: value}.get))

    if holds_on(None):
        raise Untranslatable("a comparison that holds without an address")
    texts = [("true", [column, "contains", ":"]), ("false", [column, "excludes", ":"])]
    return any_of([t for value, t in texts if holds_on(value)])


def network_tree(match: Match, key: str, context: Context) -> Tree:
    """A field of a connection's end, from the endpoint columns of the end it names."""
    end, _, part = key.partition("_")
    side = ENDPOINT_SIDES[end]
    if match.relation is Relation.NULL:
        raise Untranslatable("an endpoint's absence")  # no rule holds on a missing endpoint

    def tree_of(kind: Kind) -> Tree:
        address, port = ENDPOINT_COLUMNS[side ^ kind.reversed]
        if part == "ip":
            return _address_tree(address, match)
        if part == "port":
            return number_tree(port, match)
        if part == "is_ipv6":
            return _is_ipv6_tree(address, match)
        raise Untranslatable(f"{key}: a name the path shows")

    return _per_kind(context, tree_of)


def match_tree(match: Match, context: Context) -> Tree:
    origin = context.plan.source.fields[match.field]
    where, _, key = origin.partition(".")
    if where == "process" and key in PROCESS_COLUMNS:
        if key in NUMBER_COLUMNS:
            return number_tree(key, match)
        return text_tree(key, match)
    if origin == "event.path":
        return text_tree("path", match)
    if origin == "derived.target_object":
        return registry_tree(match, context.mapped.registry_roots)
    if origin == "derived.constant":
        return _constant_tree(match, context)
    if where == "derived" and key.partition("_")[0] in ENDPOINT_SIDES:
        return network_tree(match, key, context)
    if origin.startswith(PER_PROCESS_ORIGINS) and context.per_process is not None:
        return context.per_process(match)
    raise Untranslatable(f"field {match.field} ({origin})")


def core_tree(node: Node, context: Context) -> Tree:
    """The core's tree for a rule's tree; Untranslatable when a comparison cannot be made."""
    if isinstance(node, Match):
        return match_tree(node, context)
    if isinstance(node, AllOf):
        return all_of([core_tree(p, context) for p in node.parts])
    if isinstance(node, AnyOf):
        return any_of([core_tree(p, context) for p in node.parts])
    assert isinstance(node, Not)
    return {"NOT": core_tree(node.part, context)}
