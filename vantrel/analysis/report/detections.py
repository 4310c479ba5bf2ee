"""The report's "Detections" section: the detection rules that fired on the report's processes,
most severe first, with how often and on which events first."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vantrel.api import Log
    from vantrel.hunt.rules import PathLike

# How many of a rule's events the section names.
FIRST_EVENTS = 5


@dataclass(frozen=True)
class Fired:
    """A rule that matched events of the report's processes."""

    rule_id: str
    title: str
    level: str
    tags: tuple[str, ...]
    count: int
    first_events: tuple[int, ...]  # event indices, ascending


def severity(level: str, count: int, title: str) -> tuple[int, int, str]:
    """The sort key of a rule that fired: the most severe first, then the most events."""
    from vantrel.hunt.convert import LEVELS

    rank = LEVELS.index(level) if level in LEVELS else -1
    return -rank, -count, title


def fired_rules(log: Log, rules: Iterable[PathLike], pids: set[int] | None) -> tuple[Fired, ...]:
    """The rules of the files and folders `rules` that fired on events of the processes with
    these PIDs (all processes for None), most severe first, then the most events."""
    table = log.hunt(list(rules)).to_pylist()
    groups: dict[str, list[dict[str, object]]] = {}
    for row in table:
        if pids is None or row["pid"] in pids:
            groups.setdefault(str(row["rule_id"] or row["rule_title"]), []).append(row)
    found = []
    for rows in groups.values():
        first = rows[0]
        indices = sorted(int(str(r["event_index"])) for r in rows)
        found.append(
            Fired(
                rule_id=str(first["rule_id"] or ""),
                title=str(first["rule_title"]),
                level=str(first["level"] or ""),
                tags=tuple(str(t) for t in first["tags"] or ()),  # type: ignore[attr-defined]
                count=len(rows),
                first_events=tuple(indices[:FIRST_EVENTS]),
            )
        )
    return tuple(sorted(found, key=lambda f: severity(f.level, f.count, f.title)))


def events_text(fired: Fired) -> str:
    more = ", …" if fired.count > len(fired.first_events) else ""
    return ", ".join(str(i) for i in fired.first_events) + more
