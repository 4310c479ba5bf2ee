"""A detection rule as pySigma parsed it, turned into its usable form (vantrel.hunt.form) over
the fields of its log source, or the reason it cannot be used.

A comparison on a field that captures do not record is unknown. The rule stays usable when
every such comparison only narrows what it finds if taken as never matching: it stands where
no `not` turns it around (an alternative of an `or`, a part of an `and` that is one). The rule
then finds a subset of what it would find on a log that recorded the field, never more. A
rule left with nothing that can match, or with an unknown comparison under a `not` (a filter
that would stop excluding), is skipped.
"""

from __future__ import annotations

import ipaddress
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from sigma.conditions import (
    ConditionAND,
    ConditionFieldEqualsValueExpression,
    ConditionNOT,
    ConditionOR,
    ConditionValueExpression,
)
from sigma.rule import SigmaRule
from sigma.types import (
    CompareOperators,
    Placeholder,
    SigmaBool,
    SigmaCasedString,
    SigmaCIDRExpression,
    SigmaCompareExpression,
    SigmaExists,
    SigmaExpansion,
    SigmaFieldReference,
    SigmaNull,
    SigmaNumber,
    SigmaRegularExpression,
    SigmaRegularExpressionFlag,
    SigmaString,
    SigmaType,
    SpecialChars,
)

from vantrel.hunt.derive import registry_path
from vantrel.hunt.form import AllOf, AnyOf, FieldRef, HuntRule, Match, Node, Not, Relation
from vantrel.hunt.mapping import LogSource, Mapping

# Rules' levels from the least to the most severe.
LEVELS = ("informational", "low", "medium", "high", "critical")
# The rules' platform that captures record.
PRODUCT = "windows"
# Fields whose values are registry paths, compared with their roots as the mapping says.
REGISTRY_PATH_FIELDS = frozenset({"TargetObject"})
# Nesting deeper than this is refused rather than walked.
MAX_DEPTH = 200
# What a comparison without a field is called in reasons.
NO_FIELD = "(a value without a field)"
COMPARISONS = {
    CompareOperators.LT: Relation.LT,
    CompareOperators.LTE: Relation.LTE,
    CompareOperators.GT: Relation.GT,
    CompareOperators.GTE: Relation.GTE,
}
REGEX_FLAGS = {SigmaRegularExpressionFlag.MULTILINE: "m", SigmaRegularExpressionFlag.DOTALL: "s"}


class Unusable(Exception):
    """Why a rule cannot be used."""


@dataclass(frozen=True)
class Unknown:
    """A comparison on a field that captures do not record (while converting only)."""

    field: str


Converted = Node | Unknown


@dataclass(frozen=True)
class Context:
    source: LogSource
    mapping: Mapping


# ---------------------------------------------------------------- values


def _literal(text: str, field: str, context: Context, first: bool) -> str:
    if first and field in REGISTRY_PATH_FIELDS:
        return registry_path(text, context.mapping.registry_roots)
    return text


def _wildcard_regex(parts: Sequence[Any]) -> str:
    """The regular expression of a text with wildcards, matching the whole value."""
    pieces = []
    for part in parts:
        if part is SpecialChars.WILDCARD_MULTI:
            pieces.append(".*")
        elif part is SpecialChars.WILDCARD_SINGLE:
            pieces.append(".")
        else:
            pieces.append(re.escape(part))
    return "(?s)^" + "".join(pieces) + r"\z"


def _string(value: SigmaString, field: str, context: Context) -> Match:
    if any(isinstance(part, Placeholder) for part in value.s):
        raise Unusable("placeholders (%name%) are not supported")
    parts: list[str | SpecialChars] = [p for p in value.s if not isinstance(p, Placeholder)]
    sensitive = isinstance(value, SigmaCasedString)
    literal_at = 1 if parts[:1] == [SpecialChars.WILDCARD_MULTI] else 0
    parts = [
        _literal(p, field, context, i == literal_at) if isinstance(p, str) else p
        for i, p in enumerate(parts)
    ]
    texts = [p for p in parts if isinstance(p, str)]
    shape = tuple(isinstance(p, str) for p in parts)
    star = SpecialChars.WILDCARD_MULTI
    if shape in ((), (True,)):
        return Match(field, Relation.EQUALS, ("".join(texts),), sensitive)
    if shape == (False, True) and parts[0] is star:
        return Match(field, Relation.ENDS_WITH, (texts[0],), sensitive)
    if shape == (True, False) and parts[1] is star:
        return Match(field, Relation.STARTS_WITH, (texts[0],), sensitive)
    if shape == (False, True, False) and parts[0] is star and parts[2] is star:
        return Match(field, Relation.CONTAINS, (texts[0],), sensitive)
    return Match(field, Relation.REGEX, (_wildcard_regex(parts),), sensitive)


def _regex(value: SigmaRegularExpression, field: str) -> Match:
    flags = "".join(REGEX_FLAGS[f] for f in sorted(value.flags, key=str) if f in REGEX_FLAGS)
    pattern = (f"(?{flags})" if flags else "") + str(value.regexp)
    sensitive = SigmaRegularExpressionFlag.IGNORECASE not in value.flags
    return Match(field, Relation.REGEX, (pattern,), sensitive)


def _field_reference(value: SigmaFieldReference, field: str, context: Context) -> Converted:
    other = context.source.field(value.field)
    if other is None:
        return Unknown(value.field)
    relation = {
        (True, True): Relation.CONTAINS,
        (True, False): Relation.STARTS_WITH,
        (False, True): Relation.ENDS_WITH,
        (False, False): Relation.EQUALS,
    }[(value.starts_with, value.ends_with)]
    return Match(field, relation, (FieldRef(other),))


def _value(value: SigmaType, field: str, context: Context) -> Converted:
    """The comparison of `field` with one value of a rule."""
    if isinstance(value, SigmaExpansion):
        return AnyOf(tuple(_node_of(_value(v, field, context)) for v in value.values))
    if isinstance(value, SigmaString):
        return _string(value, field, context)
    if isinstance(value, SigmaRegularExpression):
        return _regex(value, field)
    if isinstance(value, SigmaBool):  # rules' "true" and "false" fields are texts
        return Match(field, Relation.EQUALS, (str(value.boolean).lower(),))
    if isinstance(value, SigmaNumber) and type(value) is SigmaNumber:
        return Match(field, Relation.EQUALS, (value.number,))
    if isinstance(value, SigmaNull):
        return Match(field, Relation.NULL)
    if isinstance(value, SigmaExists):
        return Match(field, Relation.EXISTS if value.exists else Relation.NULL)
    if isinstance(value, SigmaCIDRExpression):
        return Match(field, Relation.CIDR, (ipaddress.ip_network(value.cidr, strict=False),))
    if isinstance(value, SigmaCompareExpression):
        equal = Match(field, Relation.EQUALS, (value.number.number,))
        if value.op is CompareOperators.NEQ:
            return Not(equal)
        return Match(field, COMPARISONS[value.op], (value.number.number,))
    if isinstance(value, SigmaFieldReference):
        return _field_reference(value, field, context)
    raise Unusable(f"values of the kind {type(value).__name__} are not supported")


def _node_of(converted: Converted) -> Node:
    if isinstance(converted, Unknown):  # an expansion's values share their field
        raise Unusable(f"it compares fields with {converted.field}, which captures do not record")
    return converted


# ---------------------------------------------------------------- the condition


def _converted(condition: Any, context: Context, depth: int = 0) -> Converted:
    if depth > MAX_DEPTH:
        raise Unusable(f"its condition is nested deeper than {MAX_DEPTH} levels")
    if isinstance(condition, ConditionFieldEqualsValueExpression):
        field = context.source.field(condition.field)
        if field is None:
            return Unknown(condition.field)
        return _value(condition.value, field, context)
    if isinstance(condition, ConditionValueExpression):
        return Unknown(NO_FIELD)
    if isinstance(condition, ConditionNOT):
        return Not(_converted(condition.args[0], context, depth + 1))  # type: ignore[arg-type]
    if isinstance(condition, ConditionAND | ConditionOR):
        parts = tuple(_converted(arg, context, depth + 1) for arg in condition.args)
        together = AllOf if isinstance(condition, ConditionAND) else AnyOf
        return together(parts)  # type: ignore[arg-type]
    raise Unusable(f"its condition holds {type(condition).__name__}, which is not supported")


def _unknown_under_not(node: Any, negated: bool = False) -> str | None:
    """The field of an unknown comparison that stands under an odd number of `not`s."""
    if isinstance(node, Unknown):
        return node.field if negated else None
    if isinstance(node, Not):
        return _unknown_under_not(node.part, not negated)
    if isinstance(node, AllOf | AnyOf):
        for part in node.parts:
            found = _unknown_under_not(part, negated)
            if found is not None:
                return found
    return None


def _simplified(node: Any) -> Any:
    """The tree with unknown comparisons taken as never matching (an `and` holding one never
    matches, an `or` leaves it out), and an `or` of equalities of one field as one IN."""
    if isinstance(node, Not):
        part = _simplified(node.part)
        return part if isinstance(part, Unknown) else Not(part)
    if not isinstance(node, AllOf | AnyOf):
        return node
    parts = [_simplified(part) for part in node.parts]
    unknown = [p for p in parts if isinstance(p, Unknown)]
    known = [p for p in parts if not isinstance(p, Unknown)]
    if isinstance(node, AllOf):
        if unknown:
            return unknown[0]
        return known[0] if len(known) == 1 else AllOf(tuple(known))
    if not known:
        return unknown[0]
    known = _joined_equalities(known)
    return known[0] if len(known) == 1 else AnyOf(tuple(known))


def _joined_equalities(parts: list[Node]) -> list[Node]:
    """Equalities of one field (and case rule) among the parts of an `or`, as one IN."""
    equal: dict[tuple[str, bool], list[Any]] = {}
    others: list[Node] = []
    for part in parts:
        if isinstance(part, Match) and part.relation in (Relation.EQUALS, Relation.IN):
            if not any(isinstance(v, FieldRef) for v in part.values):
                equal.setdefault((part.field, part.case_sensitive), []).extend(part.values)
                continue
        others.append(part)
    joined: list[Node] = []
    for (field, sensitive), values in equal.items():
        unique = tuple(dict.fromkeys(values))
        relation = Relation.EQUALS if len(unique) == 1 else Relation.IN
        joined.append(Match(field, relation, unique, sensitive))
    return joined + others


def _unknown_fields(node: Any) -> set[str]:
    if isinstance(node, Unknown):
        return {node.field}
    if isinstance(node, Not):
        return _unknown_fields(node.part)
    if isinstance(node, AllOf | AnyOf):
        return set().union(*(_unknown_fields(p) for p in node.parts))
    return set()


def rule_tree(conditions: Sequence[Any], context: Context) -> tuple[Node, tuple[str, ...]]:
    """The usable tree of a rule's parsed conditions (several are alternatives) and the fields
    captures do not record that it was used without; Unusable when it cannot be used."""
    converted = [_converted(condition, context) for condition in conditions]
    whole: Any = converted[0] if len(converted) == 1 else AnyOf(tuple(converted))  # type: ignore[arg-type]
    flipped = _unknown_under_not(whole)
    if flipped is not None:
        raise Unusable(f"it excludes events by {flipped}, which captures do not record")
    unknown = tuple(sorted(_unknown_fields(whole)))
    tree = _simplified(whole)
    if isinstance(tree, Unknown):
        raise Unusable(f"it needs {', '.join(unknown)}, which captures do not record")
    return tree, unknown


# ---------------------------------------------------------------- rules


def log_source_of(rule: SigmaRule, mapping: Mapping) -> LogSource:
    """The mapped log source of a rule; Unusable for one captures do not feed."""
    logsource = rule.logsource
    category, product, service = logsource.category, logsource.product, logsource.service
    if product is not None and product.lower() != PRODUCT:
        raise Unusable(f"its log source is product {product}, not {PRODUCT}")
    if service is not None:
        raise Unusable(f"its log source is the service {service}, which captures do not feed")
    source = mapping.sources.get((category or "").lower())
    if source is None:
        raise Unusable(f"its log source category {category} is not read from captures")
    return source


def level_of(rule: SigmaRule) -> str:
    return rule.level.name.lower() if rule.level is not None else ""


@dataclass(frozen=True)
class Usable:
    rule: HuntRule
    unrecorded: tuple[str, ...]  # fields captures do not record, whose alternatives were left


def hunt_rule(rule: SigmaRule, mapping: Mapping, file: str) -> Usable:
    """The usable form of a parsed rule; Unusable with the reason it cannot be used."""
    if rule.errors:
        raise Unusable(str(rule.errors[0]))
    source = log_source_of(rule, mapping)
    context = Context(source, mapping)
    conditions = [condition.parsed for condition in rule.detection.parsed_condition]
    tree, unrecorded = rule_tree(conditions, context)
    hunted = HuntRule(
        id=str(rule.id) if rule.id is not None else "",
        title=rule.title,
        level=level_of(rule),
        tags=tuple(str(tag) for tag in rule.tags),
        source=source.category,
        tree=tree,
        file=file,
    )
    return Usable(hunted, unrecorded)
