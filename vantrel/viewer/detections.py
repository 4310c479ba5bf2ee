"""The viewer's Detections tab: the detection rules given on the command line, run over a log
once when the page first asks, and per rule its level, tags and events."""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Awaitable, Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from starlette.requests import Request
from starlette.responses import Response

from vantrel.analysis.report.detections import severity
from vantrel.api import Log

if TYPE_CHECKING:
    from vantrel.hunt.rules import RuleSet

Endpoint = Callable[[Request], Awaitable[Response]]


def rule_rows(log: Log, rules: RuleSet) -> list[dict[str, Any]]:
    """Per rule that fired: its id, title, level, tags and ascending event indices; the most
    severe rules first, then the most events."""
    groups: dict[str, dict[str, Any]] = {}
    for row in log.hunt(rules).to_pylist():
        key = row["rule_id"] or row["rule_title"]
        group = groups.setdefault(
            key,
            {
                "rule_id": row["rule_id"],
                "title": row["rule_title"],
                "level": row["level"],
                "tags": row["tags"],
                "events": [],
            },
        )
        group["events"].append(row["event_index"])

    def order(group: dict[str, Any]) -> tuple[int, int, str]:
        return severity(group["level"], len(group["events"]), group["title"])

    return sorted(groups.values(), key=order)


class Detections:
    """The rules of the command line, loaded on first use, and each log's answers."""

    def __init__(self, paths: Sequence[Path]) -> None:
        self.paths = list(paths)
        self.lock = threading.Lock()
        self.rules: RuleSet | None = None
        self.answers: dict[int, list[dict[str, Any]]] = {}

    def of(self, log_id: int, log: Log) -> list[dict[str, Any]]:
        with self.lock:
            if self.rules is None:
                from vantrel.hunt import load_rules  # the hunt extra, needed only here

                self.rules = load_rules(self.paths)
            if log_id not in self.answers:
                self.answers[log_id] = rule_rows(log, self.rules)
            return self.answers[log_id]

    def endpoint(
        self, log_of: Callable[[int], Log], respond: Callable[[Any], Response]
    ) -> Endpoint:
        """The route's handler: the detections of a log (`log_of` finds it by its id)."""

        async def detections(request: Request) -> Response:
            log_id = int(request.path_params["log_id"])
            log = log_of(log_id)
            # ?check=1 asks only whether there are rules, without running them.
            if not self.paths or request.query_params.get("check"):
                return respond({"rules": bool(self.paths), "detections": []})
            found = await asyncio.to_thread(self.of, log_id, log)
            return respond({"rules": True, "detections": found})

        return detections
