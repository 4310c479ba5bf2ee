"""A rule as the core runs it: its exact tree (vantrel.hunt.translate) where the core can make
every comparison, and else a tree that narrows its events, made of the exact trees of the
parts the core can decide and of looser conditions for the comparisons it cannot make: a core
tree that holds on every event the comparison holds on (and maybe on more), so that the core
passes the plain-Python evaluator only the events that could match.

Each condition rests on where the field's value shows in a column: a detail member's value
stands verbatim in the detail text, a host or service name in the path of a network event, a
module's field belongs to a module whose path is the event's path, a field compared with a
process's field is compared with one of the values the log's processes have. A condition
that cannot be stated is ALWAYS.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, replace

from vantrel.filtertext import fold
from vantrel.hunt.derive import EMPTY, plain_value
from vantrel.hunt.evaluate import Fields, holds
from vantrel.hunt.form import AllOf, AnyOf, FieldRef, HuntRule, Match, Node, Relation, matches
from vantrel.hunt.mapping import LogSource
from vantrel.hunt.translate import (
    ALWAYS,
    NEVER,
    NUMBER_COLUMNS,
    PER_PROCESS_ORIGINS,
    Context,
    Tree,
    Untranslatable,
    all_of,
    any_of,
    core_tree,
    match_tree,
)

# Relations under which a field holding the value contains the value's text.
LITERAL = frozenset(
    {Relation.EQUALS, Relation.IN, Relation.STARTS_WITH, Relation.ENDS_WITH, Relation.CONTAINS}
)
# Derived fields whose text is a part of a network event's path.
PATH_PARTS = frozenset(
    {"source_hostname", "destination_hostname", "source_port_name", "destination_port_name"}
)
# A path with a letter beyond ASCII: paths alike without regard to case may then fold apart in
# the core (the core folds one letter to one, Python's casefold may not), so it always passes.
BEYOND_ASCII: Tree = ["path", "regex", "[^\\x00-\\x7f]"]
# Registry data shown in a form of its own (see derive.registry_details): the letters each
# form is written with, and the detail text of values of its type.
REGISTRY_FORMS = (
    (frozenset("DWORD (0X)ABCDEF0123456789"), "(?-i)(^|, )Type: REG_DWORD"),
    (frozenset("QWORD (0X-)ABCDEF0123456789"), "(?-i)(^|, )Type: REG_QWORD"),
)
BINARY = "Binary Data"
BINARY_TYPE = "(?-i)(^|, )Type: REG_BINARY(,|$)"
DWORD_FORM = re.compile(r"DWORD \(0X([0-9A-F]{8})\)")


def _literal_texts(match: Match) -> list[str] | None:
    """The texts of a comparison that a field's text must contain to hold, or None."""
    if match.relation not in LITERAL:
        return None
    texts = []
    for value in match.values:
        # A number equals a number field whatever its spelling ("1.0", True): not a text.
        if isinstance(value, bool) or not isinstance(value, str | int) or value == "":
            return None
        texts.append(str(value))
    return texts


def _containing(column: str, match: Match) -> Tree:
    texts = _literal_texts(match)
    if texts is None:
        return ALWAYS
    return any_of([[column, "contains", t] for t in texts])


def _holds_on(match: Match, value: str | int | None) -> bool:
    return holds(match, Fields({match.field: value}.get))


def _registry_details(match: Match) -> Tree:
    """The data a RegSetValue wrote: a text stands in the detail text; a number, binary data
    and no data have their own forms."""
    texts = _literal_texts(match)
    if texts is None or _holds_on(match, EMPTY):
        return ALWAYS
    parts: list[Tree] = [["detail_text", "contains", t] for t in texts]
    if _holds_on(match, BINARY):
        parts.append(["detail_text", "regex", BINARY_TYPE])
    for text in texts:
        folded = fold(text)
        number = DWORD_FORM.fullmatch(folded)
        if number and match.relation in (Relation.EQUALS, Relation.IN):
            parts.append(["detail_text", "regex", f"(?-i)(^|, )Data: {int(number[1], 16)}(,|$)"])
            continue
        for letters, type_pattern in REGISTRY_FORMS:
            if set(folded) <= letters:
                parts.append(["detail_text", "regex", type_pattern])
    return any_of(parts)


def _registry_tail(match: Match, roots: tuple[tuple[str, str], ...]) -> Tree:
    """A registry path as rules write it: its root, which ends with a backslash, stands for
    the capture's own, so a text found in it is found in the capture's path from its last
    backslash on, unless the text lies within the root."""
    texts = _literal_texts(match)
    if texts is None or any(fold(t) in fold(root) for t in texts for _, root in roots):
        return ALWAYS
    tails = [t.rpartition("\\")[2] for t in texts]
    return ALWAYS if "" in tails else any_of([["path", "contains", t] for t in tails])


def _module_paths(match: Match, key: str, context: Context) -> Tree:
    """A field of the module loaded: the paths of the log's modules for which it holds."""
    if match.relation is Relation.NULL:
        return ALWAYS
    paths = set()
    for module in context.modules:
        if _holds_on(match, plain_value(module.get(key))):
            path = str(module.get("path") or "")
            if not path.isascii():
                return ALWAYS
            paths.add(path)
    if not paths:
        return NEVER
    return any_of([["path", "in", sorted(paths)], BEYOND_ASCII])


def _referenced(match: Match, context: Context) -> Tree:
    """A field compared with a field of the process: compared with every value the log's
    processes have there."""
    fields = context.plan.source.fields
    values: set[str] = set()
    for ref in match.values:
        assert isinstance(ref, FieldRef)
        where, _, key = fields[ref.field].partition(".")
        if where != "process" or key in NUMBER_COLUMNS:
            return ALWAYS
        values.update(str(v) for row in context.processes if (v := plain_value(row.get(key))))
    if not values:
        return NEVER
    try:
        return match_tree(replace(match, values=tuple(sorted(values))), context)
    except Untranslatable:
        return ALWAYS


def narrowing(match: Match, context: Context) -> Tree:
    """A tree that holds on every event of the plan's core kinds on which `match` holds."""
    origin = context.plan.source.fields[match.field]
    where, _, key = origin.partition(".")
    if match.values and all(isinstance(v, FieldRef) for v in match.values):
        return _referenced(match, context)
    if any(isinstance(v, FieldRef) for v in match.values):
        return ALWAYS
    if where == "detail":
        return _containing("detail_text", match)
    if where == "derived" and key in PATH_PARTS:
        return _containing("path", match)
    if origin == "derived.registry_details":
        return _registry_details(match)
    if origin == "derived.target_object":
        return _registry_tail(match, context.mapped.registry_roots)
    if where == "module":
        return _module_paths(match, key, context)
    return ALWAYS


def prefilter(node: Node, context: Context) -> Tree:
    """A tree that holds on every event the rule's tree holds on: the exact tree of each part
    the core can decide, and where it cannot, a looser condition (`narrowing`) that every
    event the part holds on meets; ALWAYS when nothing narrows. Under a `not` only exact trees
    narrow, since a looser one turned around would drop events."""
    try:
        return core_tree(node, context)
    except Untranslatable:
        pass
    if isinstance(node, Match):
        return narrowing(node, context)
    if isinstance(node, AllOf):
        return all_of([t for t in (prefilter(p, context) for p in node.parts) if t != ALWAYS])
    if isinstance(node, AnyOf):
        parts = [prefilter(p, context) for p in node.parts]
        return ALWAYS if ALWAYS in parts else any_of(parts)
    return ALWAYS


# Origins of fields whose values depend on the log (its processes and their modules): the
# trees of comparisons of them are made for each log.
MODULE_ORIGINS = ("module.",)
LOG_ORIGINS = (*PER_PROCESS_ORIGINS, *MODULE_ORIGINS)


def log_free(rule: HuntRule, source: LogSource, *, processes_aside: bool = False) -> bool:
    """Whether a rule's translation takes nothing of the log, so that one serves every log:
    no field of the log's processes (unless `processes_aside`: see ProcessPart) or modules, no
    field reference."""
    origins = MODULE_ORIGINS if processes_aside else LOG_ORIGINS
    return not any(
        source.fields[m.field].startswith(origins) or any(isinstance(v, FieldRef) for v in m.values)
        for m in matches(rule.tree)
    )


@dataclass(frozen=True)
class ProcessPart:
    """A comparison of a field that is the same for every event of a process (a parent's),
    left open in a rule's tree: each log makes its tree (Context.per_process, `filled`)."""

    match: Match


def open_tree(rule: HuntRule, context: Context) -> Translated:
    """A rule's translation with its comparisons of the processes' fields left open."""
    return translate(rule, replace(context, per_process=ProcessPart))


def filled(done: Translated, context: Context) -> Translated:
    """An open translation (`open_tree`) for a log: Untranslatable when the log cannot make
    one of its open comparisons (the rule is then translated for the log as a whole)."""
    per_process = context.per_process
    assert per_process is not None

    def fill(tree: Tree) -> Tree:
        if isinstance(tree, ProcessPart):
            return per_process(tree.match)
        if isinstance(tree, dict):
            ((key, value),) = tree.items()
            return {key: fill(value) if key == "NOT" else [fill(t) for t in value]}
        return tree

    return replace(done, tree=fill(done.tree))


@dataclass(frozen=True)
class Translated:
    """A rule as the core runs it: `tree` exact (`exact`), or a prefilter of its events."""

    rule: HuntRule
    tree: Tree
    exact: bool


def translate(rule: HuntRule, context: Context) -> Translated:
    """A rule's tree for the core, in the context of a log (its `per_process` tests the fields
    of the log's processes that the core has no column for)."""
    try:
        return Translated(rule, core_tree(rule.tree, context), True)
    except Untranslatable:
        return Translated(rule, prefilter(rule.tree, context), False)
