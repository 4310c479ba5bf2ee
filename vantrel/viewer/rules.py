"""Filter texts the viewer writes for the page: the rules that pick one process's events.
Values are quoted as vantrel/filtertext.py reads them (the quote written twice inside)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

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


def folded(text: str) -> str:
    """`text` as text rules compare it: each character by its simple uppercase."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in text)


def same(value: Any, other: Any, numeric: bool) -> bool:
    return bool(value == other) if numeric else folded(str(value)) == folded(str(other))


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
