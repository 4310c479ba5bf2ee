"""Rule files: the Include/Exclude rule lists of a capture tool's filter dialog, kept in a JSON
or TOML file and turned into one filter.

A rule is `{"column", "relation", "value", "action": "include" | "exclude", "enabled": true}`.
A JSON file holds a list of rules (or an object whose "rules" is that list); a TOML file holds
them as `[[rules]]` tables. The value is a text, a number, a boolean, or a list of them for the
list relations (`in`, `not in`).

The rules combine as the dialog does: an event passes when it matches no enabled exclude rule
and, for every column that has enabled include rules, at least one of that column's include
rules. Disabled rules are ignored; a file without an enabled rule lets every event through.

Each rule becomes the filter text `column relation 'value'` and is compiled by vantrel.filtertext,
so that the relations a rule may use are those of the filter text, defined there once. A rule
with an unknown column or relation is refused when the file is read, and one whose value the
core cannot convert when the filter is first used, each as a FilterError naming the rule's
position in the file ("rule 3: unknown column 'foo'").
"""

from __future__ import annotations

import json
import os
import sys
from collections.abc import Mapping, Sequence
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantrel import schema
from vantrel.errors import FilterError, core_errors
from vantrel.filtertext import FilterSyntaxError, FilterTree, compile_filter

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - Python 3.10
    import tomli as tomllib

if TYPE_CHECKING:
    from vantrel.api import Log

ACTIONS = ("include", "exclude")
RULE_KEYS = ("column", "relation", "value", "action", "enabled")
# Characters a relation cannot hold: with them it would write a value or more rules of its own.
NOT_IN_RELATION = frozenset("'\"()")
# Words that join rules in the filter text, and so cannot be part of a relation.
JOINING_WORDS = frozenset({"and", "or"})
TOML_SUFFIX = ".toml"
# How the filter text's parser begins its message for a relation it does not know.
UNKNOWN_RELATION = "expected an operator"
# The events a value is checked on: compiling a rule needs a log with an event.
CHECKED_EVENTS = 1
# A rule list as the API takes it: a path to a rule file, or the rules as mappings.
RuleSource = str | os.PathLike[str] | Sequence[Mapping[str, Any]]


@dataclass(frozen=True)
class Rule:
    """One rule of a rule file; `position` counts the file's rules from 1."""

    column: str
    relation: str
    value: Any
    action: str = "include"
    enabled: bool = True
    position: int = 0

    def to_dict(self) -> dict[str, Any]:
        """The rule as a file holds it."""
        return {k: v for k, v in asdict(self).items() if k in RULE_KEYS}


class RuleFilter(dict[str, Any]):
    """The filter of a rule list: the core's filter tree, with the rules it was made of (and
    their nodes) to check their values against a log before it is scanned."""

    def __init__(self, tree: dict[str, Any], rules: Sequence[tuple[Rule, FilterTree]]) -> None:
        super().__init__(tree)
        self.rules = tuple(rules)

    def __reduce__(self) -> tuple[Any, ...]:
        return (RuleFilter, (dict(self), self.rules))

    def check_values(self, log: Log) -> None:
        """FilterError, naming the rule, for the first rule whose value the core cannot
        convert on `log` (nothing is checked on a log without events)."""
        log.check_open()
        for rule, node in self.rules:
            try:
                with core_errors():
                    log.core.filter_indices(node, 0, start=0, stop=CHECKED_EVENTS)
            except FilterError as err:
                raise refused(rule, str(err)) from err

    def joined(self, where: FilterTree) -> RuleFilter:
        """This filter and-ed with another filter tree."""
        return RuleFilter({"AND": [where, dict(self)]}, self.rules)


def refused(rule: Rule, message: str) -> FilterError:
    return FilterError(f"rule {rule.position}: {message}")


# --- reading --------------------------------------------------------------------------------


def rule_list(source: RuleSource) -> list[Mapping[str, Any]]:
    """The rules of a file (JSON, or TOML by its suffix) or of a list given as it is."""
    if not isinstance(source, str | os.PathLike):
        return list(source)
    path = Path(source)
    text = path.read_text(encoding="utf-8")
    try:
        data: Any = tomllib.loads(text) if path.suffix.lower() == TOML_SUFFIX else json.loads(text)
    except (ValueError, tomllib.TOMLDecodeError) as err:
        raise FilterError(f"{path}: not a rule file: {err}") from err
    if isinstance(data, Mapping):
        data = data.get("rules", [])
    if not isinstance(data, list):
        raise FilterError(f"{path}: not a rule file: it holds no list of rules")
    return data


def read_rule(position: int, given: Any) -> Rule:
    """A rule from its mapping; FilterError naming `position` for a missing or unknown key, an
    unknown action or a value of the wrong kind."""
    where = f"rule {position}"
    if not isinstance(given, Mapping):
        raise FilterError(f"{where}: a rule is a table of {', '.join(RULE_KEYS)}")
    unknown = sorted(set(map(str, given)) - set(RULE_KEYS))
    if unknown:
        raise FilterError(f"{where}: unknown key {unknown[0]!r}")
    missing = [key for key in ("column", "relation", "value") if key not in given]
    if missing:
        raise FilterError(f"{where}: missing {missing[0]!r}")
    action = given.get("action", "include")
    if action not in ACTIONS:
        raise FilterError(f"{where}: action must be 'include' or 'exclude', not {action!r}")
    enabled = given.get("enabled", True)
    if not isinstance(enabled, bool):
        raise FilterError(f"{where}: enabled must be true or false, not {enabled!r}")
    for key in ("column", "relation"):
        if not isinstance(given[key], str):
            raise FilterError(f"{where}: {key} must be a text, not {given[key]!r}")
    return Rule(given["column"], given["relation"], given["value"], action, enabled, position)


def value_text(value: Any) -> str:
    """A value as the filter text writes it: quoted (the quote doubled inside), and a list as
    a parenthesized list of such values."""
    if isinstance(value, list | tuple):
        return "(" + ", ".join(value_text(v) for v in value) + ")"
    if isinstance(value, bool):
        value = "true" if value else "false"
    elif not isinstance(value, str | int | float):
        raise TypeError(f"a value is a text, a number, a boolean or a list, not {value!r}")
    return "'" + str(value).replace("'", "''") + "'"


def rule_node(rule: Rule) -> FilterTree:
    """The filter tree of one rule, compiled from its filter text; FilterError naming the rule
    for an unknown column or relation, or a value that cannot be written."""
    column = schema.find(rule.column)
    if column is None:
        raise refused(rule, f"unknown column {rule.column!r}")
    if column.filter == "none":
        raise refused(rule, f"column {rule.column!r} cannot be filtered")
    relation = rule.relation.strip()
    words = relation.lower().split()
    if not words or NOT_IN_RELATION & set(relation) or JOINING_WORDS & set(words):
        raise refused(rule, f"unknown relation {rule.relation!r}")
    try:
        text = f"{column.name} {relation} {value_text(rule.value)}"
        return compile_filter(text)
    except FilterSyntaxError as err:
        unknown = err.message.startswith(UNKNOWN_RELATION)
        raise refused(
            rule, f"unknown relation {rule.relation!r}" if unknown else err.message
        ) from err
    except (FilterError, TypeError) as err:
        raise refused(rule, str(err)) from err


def load_rules(source: RuleSource) -> list[Rule]:
    """The rules of a rule file (or a list of rule mappings), each checked as rule_node does."""
    found = [read_rule(position, given) for position, given in enumerate(rule_list(source), 1)]
    for rule in found:
        rule_node(rule)
    return found


# --- combining ------------------------------------------------------------------------------


def one_of(nodes: list[FilterTree], kind: str) -> FilterTree:
    return nodes[0] if len(nodes) == 1 else {kind: nodes}


def combined(rules: Sequence[Rule]) -> RuleFilter | None:
    """The filter of the enabled rules, combined as the filter dialog does; None when no rule
    is enabled (every event passes)."""
    made = [(rule, rule_node(rule)) for rule in rules if rule.enabled]
    parts: list[FilterTree] = [{"NOT": node} for rule, node in made if rule.action == "exclude"]
    by_column: dict[str, list[FilterTree]] = {}
    for rule, node in made:
        if rule.action == "include":
            name = schema.column(rule.column).name
            by_column.setdefault(name, []).append(node)
    parts += [one_of(nodes, "OR") for nodes in by_column.values()]
    if not parts:
        return None
    tree = one_of(parts, "AND")
    # The core takes a lone rule as a list; a rule filter is a mapping, so it says it twice.
    tree = tree if isinstance(tree, dict) else {"NOT": {"NOT": tree}}
    return RuleFilter(tree, made)


def rules(source: RuleSource) -> RuleFilter | None:
    """The filter of a rule file (a path; JSON, or TOML by its ".toml" suffix) or of a list of
    rule mappings, for `where=`: an event passes when it matches no enabled exclude rule and,
    for every column with enabled include rules, one of them. None when no rule is enabled.
    FilterError naming the rule for a bad rule; a value the core cannot convert is found when
    the filter is first used."""
    return combined(load_rules(source))


# --- writing --------------------------------------------------------------------------------


def toml_text(value: Any) -> str:
    """A value of a rule as TOML writes it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int | float):
        return repr(value)
    if isinstance(value, list | tuple):
        return "[" + ", ".join(toml_text(v) for v in value) + "]"
    escaped = []
    for ch in str(value):
        if ch in '"\\':
            escaped.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            escaped.append(f"\\u{ord(ch):04x}")
        else:
            escaped.append(ch)
    return '"' + "".join(escaped) + '"'


def save_rules(path: str | os.PathLike[str], given: Sequence[Rule | Mapping[str, Any]]) -> None:
    """Write rules to a rule file, JSON or (by a ".toml" suffix) TOML, after checking them as
    rules() does, so that the file written can be read back."""
    listed = [r.to_dict() if isinstance(r, Rule) else dict(r) for r in given]
    checked = [rule.to_dict() for rule in load_rules(listed)]
    target = Path(path)
    if target.suffix.lower() == TOML_SUFFIX:
        tables = [
            "[[rules]]\n" + "".join(f"{k} = {toml_text(v)}\n" for k, v in rule.items())
            for rule in checked
        ]
        text = "\n".join(tables)
    else:
        text = json.dumps(checked, indent=2, ensure_ascii=False) + "\n"
    target.write_text(text, encoding="utf-8")
