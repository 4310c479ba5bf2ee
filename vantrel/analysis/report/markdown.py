"""The behaviour report as Markdown: every text of the log in a code span, so that nothing in it
is read as markup or HTML."""

from __future__ import annotations

import re
from collections.abc import Sequence

from vantrel.analysis.report.detections import events_text
from vantrel.analysis.report.model import (
    Action,
    Report,
    busy_line,
    choose_hint,
    chosen_text,
    empty_tree_text,
    noise_text,
    tree_line,
)
from vantrel.analysis.report.rules import ACTIONS
from vantrel.printable import printable


def md_code(text: str, in_table: bool = False) -> str:
    """`text` as a Markdown code span: nothing in it is read as markup or HTML. In a table
    cell a `|` would end the cell, so there (and only there) it is escaped."""
    text = printable(text)
    if in_table:
        text = text.replace("|", "\\|")
    if not text:
        return ""
    longest = max((len(run) for run in re.findall("`+", text)), default=0)
    fence = "`" * (longest + 1)
    pad = " " if text.startswith("`") or text.endswith("`") else ""
    return f"{fence}{pad}{text}{pad}{fence}"


def render_markdown(report: Report) -> str:
    lines = [
        "# Behaviour report",
        "",
        f"- Log: {md_code(report.log)}",
        f"- Capture start: {report.capture_start or 'no events'} ({report.zone})",
        f"- Processes: {chosen_text(report)}",
        f"- Usual background: {noise_text(report)}",
        "",
        "## Process tree",
        "",
    ]
    if not report.processes:
        lines.append(empty_tree_text(report))
    if report.busiest:
        lines += ["", *(f"- {md_code(busy_line(b))}" for b in report.busiest), ""]
        lines.append(choose_hint(report))
    for proc in report.processes:
        indent = "  " * proc.depth
        lines.append(f"{indent}- {md_code(tree_line(proc))}: {md_code(proc.command_line)}")
    autostarts = report.autostarts()
    if autostarts:
        lines += ["", "## Autostart locations", ""]
        lines += [
            f"- {a.autostart}: {md_code(a.target)} by {md_code(a.process_name)}" for a in autostarts
        ]
    lines += _md_detections(report)
    for action in ACTIONS:
        lines += _md_table(action.capitalize(), report.of(action))
    lines += _md_table("Timeline", report.actions, with_action=True)
    return "\n".join(lines) + "\n"


def _md_table(title: str, actions: Sequence[Action], with_action: bool = False) -> list[str]:
    if not actions:
        return []
    head = ["Time", "Process", "PID", *(["Action"] if with_action else []), "Target", "Detail"]
    lines = ["", f"## {title}", "", "| " + " | ".join([*head, "Count"]) + " |"]
    lines.append("|" + "---|" * (len(head) + 1))
    for a in actions:
        target = md_code(a.target, True) + (f" **{a.autostart}**" if a.autostart else "")
        cells = [a.time, md_code(a.process_name, True), str(a.pid)]
        cells += [a.action] if with_action else []
        cells += [target, md_code(a.detail, True), str(a.count)]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def _md_detections(report: Report) -> list[str]:
    if not report.hunted:
        return []
    lines = ["", "## Detections", ""]
    if not report.detections:
        return [*lines, "No rule fired."]
    lines += ["| Rule | Level | Tags | Count | First events |", "|---|---|---|---|---|"]
    for d in report.detections:
        tags = md_code(", ".join(d.tags), True)
        cells = [md_code(d.title, True), d.level, tags, str(d.count), events_text(d)]
        lines.append("| " + " | ".join(cells) + " |")
    return lines
