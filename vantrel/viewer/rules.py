"""Filters the viewer makes: the filter of a query (its text and the rules of the page's filter
dialog), and the filter texts that pick one process's events. Values are quoted as
vantrel/filtertext.py reads them (the quote written twice inside)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from vantrel.errors import FilterError
from vantrel.filtertext import Where, compile_filter, fold
from vantrel.rulefiles import Rule, combined, load_rules
from vantrel.schema import Row

# Fields that tell apart processes sharing a pid, tried in this order: (field, compared
# by number (True) or as a whole text ignoring case (False)).
TIEBREAKERS: tuple[tuple[str, bool], ...] = (
    ("parent_pid", True),
    ("image_path", False),
    ("command_line", False),
    ("user", False),
    ("session", True),
)


def quoted(value: str) -> str:
    return "'" + value.replace("'", "''") + "'"


def rule(field: str, value: Any, numeric: bool) -> str:
    return f"{field} == {value if numeric else quoted(str(value))}"


def same(value: Any, other: Any, numeric: bool) -> bool:
    return bool(value == other) if numeric else fold(str(value)) == fold(str(other))


def process_filter(process: Row, processes: Sequence[Row]) -> str:
    """The filter text of `process`'s events (rows of vantrel.processes.process_rows): its
    pid, and where other entries of the log's process table have the same pid (the same
    process again, or a process the pid was reused for), the first fields that tell them
    apart."""
    rules = [rule("pid", process["pid"], True)]
    twins = [
        p
        for p in processes
        if p["pid"] == process["pid"] and p["process_index"] != process["process_index"]
    ]
    for field, numeric in TIEBREAKERS:
        if not twins:
            break
        value = process.get(field)
        if value is None or all(same(value, t.get(field), numeric) for t in twins):
            continue
        rules.append(rule(field, value, numeric))
        twins = [t for t in twins if same(value, t.get(field), numeric)]
    return " and ".join(rules)


def dialog_rules(given: Any) -> list[Rule]:
    """The rules of a filter dialog (a list of rule mappings, as a rule file holds them),
    read as vantrel.rulefiles reads a file: FilterError naming the first bad rule."""
    if not isinstance(given, list):
        raise FilterError("the rules must be a list of rules")
    return load_rules(given)


def checked_rules(given: Any) -> list[dict[str, Any]]:
    """The rules of a filter dialog, checked, as a rule file holds them."""
    return [rule.to_dict() for rule in dialog_rules(given)]


def query_where(text: str, rules: Any) -> Where:
    """The filter of a query: its text (None for an empty one) and-ed with the enabled rules of
    the filter dialog, combined as rule files combine (None or an empty list: no rules)."""
    where = text if text.strip() else None
    dialog = combined(dialog_rules(rules)) if rules else None
    if dialog is None:
        return where
    return dialog if where is None else dialog.joined(compile_filter(where))
