"""The plain-Python evaluation of a rule's tree (vantrel.hunt.form) over one event's fields.

Texts compare as Windows compares names: letter by letter in their simple uppercase, unless a
comparison is case-sensitive. Regular expressions run on RE2, whose matching takes time in
proportion to the text, so that no pattern of a rule can stall a hunt.
"""

from __future__ import annotations

import functools
import ipaddress
import re
from collections.abc import Callable
from typing import Any

import re2  # type: ignore[import-untyped]

from vantrel.filtertext import fold
from vantrel.hunt.form import AllOf, AnyOf, FieldRef, Match, Node, Not, Relation, Value

FieldValue = str | int | None


# A rule's values, folded once however many events they are compared with.
folded_value = functools.lru_cache(maxsize=1 << 16)(fold)


def re2_options() -> Any:
    """RE2's options for rules' patterns: errors are reported by the caller, not logged."""
    options = re2.Options()
    options.log_errors = False
    return options


@functools.lru_cache(maxsize=4096)
def compiled(pattern: str, case_sensitive: bool) -> Any:
    return re2.compile(pattern if case_sensitive else "(?i)" + pattern, re2_options())


class Fields:
    """The fields of one event, each computed once when a comparison first needs it (texts
    folded once too)."""

    def __init__(self, compute: Callable[[str], FieldValue]) -> None:
        self.compute = compute
        self.values: dict[str, FieldValue] = {}
        self.folded: dict[str, str | None] = {}

    def value(self, name: str) -> FieldValue:
        if name not in self.values:
            self.values[name] = self.compute(name)
        return self.values[name]

    def text(self, name: str, case_sensitive: bool) -> str | None:
        value = self.value(name)
        if value is None:
            return None
        if case_sensitive:
            return str(value)
        if name not in self.folded:
            self.folded[name] = fold(str(value))
        return self.folded[name]


def _number(value: FieldValue) -> float | None:
    if isinstance(value, int):
        return value
    try:
        return float(str(value))
    except ValueError:
        return None


def _text_holds(relation: Relation, text: str, wanted: str) -> bool:
    if relation in (Relation.EQUALS, Relation.IN):
        return text == wanted
    if relation is Relation.STARTS_WITH:
        return text.startswith(wanted)
    if relation is Relation.ENDS_WITH:
        return text.endswith(wanted)
    return wanted in text  # CONTAINS


def _compare(relation: Relation, number: float, bound: float) -> bool:
    if relation is Relation.LT:
        return number < bound
    if relation is Relation.LTE:
        return number <= bound
    if relation is Relation.GT:
        return number > bound
    return number >= bound


def _holds_one(match: Match, fields: Fields, value: Value) -> bool:
    relation, name, sensitive = match.relation, match.field, match.case_sensitive
    own = fields.value(name)
    if own is None:
        return False
    if relation is Relation.REGEX:
        return compiled(str(value), sensitive).search(str(own)) is not None
    if relation is Relation.CIDR:
        try:
            return ipaddress.ip_address(str(own)) in value  # type: ignore[operator]
        except ValueError:
            return False
    if relation in (Relation.LT, Relation.LTE, Relation.GT, Relation.GTE):
        number = _number(own)
        return number is not None and _compare(relation, number, float(value))  # type: ignore[arg-type]
    if isinstance(value, FieldRef):
        other = fields.text(value.field, sensitive)
        text = fields.text(name, sensitive)
        return other is not None and text is not None and _text_holds(relation, text, other)
    if isinstance(value, int | float) and isinstance(own, int):
        return own == value
    wanted = str(value) if sensitive else folded_value(str(value))
    text = fields.text(name, sensitive)
    return text is not None and _text_holds(relation, text, wanted)


# Relations of a text with texts that compare the folded texts as a whole or in part.
LITERAL = frozenset(
    {Relation.EQUALS, Relation.IN, Relation.STARTS_WITH, Relation.ENDS_WITH, Relation.CONTAINS}
)


def folded_texts(match: Match) -> tuple[str, ...] | None:
    """The values of a comparison that compares folded texts with texts only, folded once;
    None for any other comparison."""
    if match.case_sensitive or match.relation not in LITERAL:
        return None
    if not all(isinstance(v, str) for v in match.values):
        return None
    return tuple(folded_value(v) for v in match.values)


Check = Callable[[Fields], bool]
# Up to this many texts to look for are looked for one by one; more, with one search.
FEW_TEXTS = 4


def _literal_test(relation: Relation, wanted: tuple[str, ...]) -> Callable[[str], bool]:
    """_text_holds for any of the values at once."""
    if relation is Relation.STARTS_WITH:
        return lambda text: text.startswith(wanted)
    if relation is Relation.ENDS_WITH:
        return lambda text: text.endswith(wanted)
    if relation is Relation.CONTAINS:
        if len(wanted) <= FEW_TEXTS:
            return lambda text: any(w in text for w in wanted)
        # Many texts: one search for any of them, literally (the text is folded already).
        anyone = re.compile("|".join(re.escape(w) for w in wanted))
        return lambda text: anyone.search(text) is not None
    whole = frozenset(wanted)
    return lambda text: text in whole


def _compiled_match(match: Match) -> Check:
    wanted = folded_texts(match)
    if wanted is None:
        return lambda fields: holds(match, fields)
    name, test = match.field, _literal_test(match.relation, wanted)

    def check(fields: Fields) -> bool:
        text = fields.text(name, False)
        return text is not None and test(text)

    return check


def _on_first_use(match: Match) -> Check:
    """_compiled_match, made when the comparison is first evaluated: most comparisons of a rule
    are never reached on most events."""
    check: Check | None = None

    def first(fields: Fields) -> bool:
        nonlocal check
        if check is None:
            check = _compiled_match(match)
        return check(fields)

    return first


def prepared(node: Node) -> Check:
    """`holds` for one tree, prepared once (texts folded, each comparison's test chosen), for
    trees evaluated on many events."""
    if isinstance(node, Match):
        return _on_first_use(node)
    if isinstance(node, Not):
        part = prepared(node.part)
        return lambda fields: not part(fields)
    parts = tuple(prepared(p) for p in node.parts)
    if isinstance(node, AllOf):

        def every(fields: Fields) -> bool:
            return all(part(fields) for part in parts)

        return every

    def some(fields: Fields) -> bool:
        return any(part(fields) for part in parts)

    return some


def holds(node: Node, fields: Fields) -> bool:
    """Whether an event's fields satisfy a rule's tree."""
    if isinstance(node, Match):
        if node.relation is Relation.EXISTS:
            return fields.value(node.field) is not None
        if node.relation is Relation.NULL:
            return fields.value(node.field) is None
        return any(_holds_one(node, fields, value) for value in node.values)
    if isinstance(node, AllOf):
        return all(holds(part, fields) for part in node.parts)
    if isinstance(node, AnyOf):
        return any(holds(part, fields) for part in node.parts)
    return not holds(node.part, fields)
