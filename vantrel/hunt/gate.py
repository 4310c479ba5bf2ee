"""Which of many rules can hold on an event, found without evaluating each: a rule whose tree
needs a comparison of a text with texts (its first such conjunct, or one in each of its
alternatives) is kept only when the event's text passes one, found by looking the text's
whole, start or end up in tables of the rules' texts, and by looking for each text a rule
wants inside it. The evaluator runs the rules kept and those that need no such comparison."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field

from vantrel.hunt.evaluate import Fields, folded_texts
from vantrel.hunt.form import AllOf, AnyOf, HuntRule, Match, Node, Relation


@dataclass
class Table:
    """Texts of one relation, each with the rules that need it, and the lengths they have."""

    rules: dict[str, list[int]] = field(default_factory=dict)
    lengths: set[int] = field(default_factory=set)

    def add(self, text: str, at: int) -> None:
        self.rules.setdefault(text, []).append(at)
        self.lengths.add(len(text))


@dataclass
class FieldGates:
    equals: Table = field(default_factory=Table)
    starts: Table = field(default_factory=Table)
    ends: Table = field(default_factory=Table)
    contains: Table = field(default_factory=Table)

    def passing(self, text: str) -> Iterator[int]:
        yield from self.equals.rules.get(text, ())
        for wanted, rules in self.contains.rules.items():
            if wanted in text:
                yield from rules
        size = len(text)
        for n in self.starts.lengths:
            if n <= size:
                yield from self.starts.rules.get(text[:n], ())
        for n in self.ends.lengths:
            if n <= size:
                yield from self.ends.rules.get(text[size - n :], ())


Alternative = tuple[Match, tuple[str, ...]]


def _gate(node: Node) -> list[Alternative] | None:
    """Comparisons of a text with texts, one of which holds wherever the tree holds: a
    conjunct's, or one of each alternative's; None when there are none."""
    if isinstance(node, Match):
        wanted = folded_texts(node)
        return None if wanted is None else [(node, wanted)]
    if isinstance(node, AllOf):
        for part in node.parts:
            found = _gate(part)
            if found is not None:
                return found
        return None
    if isinstance(node, AnyOf):
        every: list[Alternative] = []
        for part in node.parts:
            found = _gate(part)
            if found is None:
                return None
            every.extend(found)
        return every
    return None


@dataclass
class Gates:
    """The gates of a list of rules (by their positions in it)."""

    ungated: list[int]
    by_field: dict[str, FieldGates]

    @classmethod
    def of(cls, rules: list[HuntRule]) -> Gates:
        gates = cls([], {})
        for at, rule in enumerate(rules):
            found = _gate(rule.tree)
            if found is None:
                gates.ungated.append(at)
                continue
            for match, wanted in found:
                table = gates.by_field.setdefault(match.field, FieldGates())
                kind = {
                    Relation.STARTS_WITH: table.starts,
                    Relation.ENDS_WITH: table.ends,
                    Relation.CONTAINS: table.contains,
                }
                for text in wanted:
                    kind.get(match.relation, table.equals).add(text, at)
        return gates

    def candidates(self, fields: Fields) -> list[int]:
        """The positions of the rules that can hold on these fields, ascending."""
        found = set(self.ungated)
        for name, table in self.by_field.items():
            text = fields.text(name, False)
            if text is not None:
                found.update(table.passing(text))
        return sorted(found)
