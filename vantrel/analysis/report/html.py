"""The behaviour report as one self-contained HTML page: inline style and chart, nothing
fetched, every text of the log escaped and isolated."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

from vantrel.analysis.report.chart import timeline_svg
from vantrel.analysis.report.detections import events_text
from vantrel.analysis.report.model import (
    Action,
    Report,
    busy_line,
    choose_hint,
    chosen_text,
    empty_tree_text,
    noise_text,
    tree_facts,
)
from vantrel.analysis.report.rules import ACTIONS
from vantrel.printable import html_text as esc

STYLE = """
body{font-family:system-ui,sans-serif;margin:24px;color:#1d2330;background:#fafbfc}
h1{margin:0 0 8px}h2{margin:28px 0 8px;border-bottom:1px solid #d6dae1;padding-bottom:4px}
dl.summary{display:grid;grid-template-columns:max-content auto;gap:2px 16px}
dt{font-weight:600}dd{margin:0}
table{border-collapse:collapse;width:100%;font-size:13px;background:#fff}
th,td{border:1px solid #d6dae1;padding:3px 6px;text-align:left;vertical-align:top}
th{background:#eef1f5}td.n{text-align:right}
code{font-family:ui-monospace,monospace;font-size:12px;word-break:break-all}
.flag{color:#fff;background:#d7263d;border-radius:3px;padding:0 4px;font-size:11px;
white-space:nowrap}
ul.tree,ul.tree ul{list-style:none;padding-left:20px;margin:2px 0}
ul.tree li::before{content:"\\2514\\2500 ";color:#9aa3b0}
.muted{color:#6b7482}svg text{font-family:system-ui,sans-serif;font-size:11px}
"""


def untrusted(text: str) -> str:
    """A text of the log in HTML, isolated so that its direction cannot reorder the page's
    own text around it."""
    return f"<bdi>{esc(text)}</bdi>"


def render_html(report: Report) -> str:
    """One self-contained page: inline style and chart, nothing fetched, every text from the
    log escaped."""
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f"<title>Behaviour report: {esc(Path(report.log).name)}</title>",
        f"<style>{STYLE}</style></head><body>",
        "<h1>Behaviour report</h1>",
        _html_summary(report),
        "<h2>Process tree</h2>",
        _html_tree(report),
        "<h2>Timeline</h2>",
        timeline_svg(report),
    ]
    autostarts = report.autostarts()
    if autostarts:
        parts += ["<h2>Autostart locations</h2>", _html_table(autostarts, with_action=True)]
    if report.hunted:
        parts += ["<h2>Detections</h2>", _html_detections(report)]
    for action in ACTIONS:
        rows = report.of(action)
        if rows:
            parts += [f"<h2>{esc(action.capitalize())}</h2>", _html_table(rows)]
    parts += ["<h2>All actions by time</h2>", _html_table(report.actions, with_action=True)]
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def _html_summary(report: Report) -> str:
    counts = ", ".join(f"{len(report.of(a))} {a}" for a in ACTIONS if report.of(a))
    items = (
        ("Log", f"<code>{untrusted(report.log)}</code>"),
        ("Capture start", esc(report.capture_start or "no events") + " " + esc(report.zone)),
        ("Processes", esc(chosen_text(report))),
        ("Usual background", esc(noise_text(report))),
        ("Actions", esc(counts or "none")),
    )
    rows = "".join(f"<dt>{k}</dt><dd>{v}</dd>" for k, v in items)
    return f'<dl class="summary">{rows}</dl>'


def _html_tree(report: Report) -> str:
    processes = report.processes
    if not processes:
        busiest = "".join(f"<li>{untrusted(busy_line(b))}</li>" for b in report.busiest)
        listed = f"<ul>{busiest}</ul><p>{esc(choose_hint(report))}</p>" if busiest else ""
        return f'<p class="muted">{esc(empty_tree_text(report))}</p>{listed}'
    out: list[str] = []
    depth = -1
    for proc in processes:
        while depth < proc.depth:
            out.append('<ul class="tree">' if depth < 0 else "<ul>")
            depth += 1
        while depth > proc.depth:
            out.append("</ul>")
            depth -= 1
        out.append(
            f"<li><b>{untrusted(proc.process_name)}</b> <span class=muted>"
            f"{esc(tree_facts(proc))}</span><br><code>{untrusted(proc.command_line)}"
            "</code></li>"
        )
    out.append("</ul>" * (depth + 1))
    return "".join(out)


def _html_table(actions: Sequence[Action], with_action: bool = False) -> str:
    head = ["Time", "Process", "PID", *(["Action"] if with_action else []), "Target"]
    head += ["Detail", "Count"]
    rows = ["<table><tr>" + "".join(f"<th>{h}</th>" for h in head) + "</tr>"]
    for a in actions:
        flag = f' <span class="flag">{esc(a.autostart)}</span>' if a.autostart else ""
        cells = [esc(a.time), untrusted(a.process_name), str(a.pid)]
        cells += [esc(a.action)] if with_action else []
        cells += [
            f"<code>{untrusted(a.target)}</code>{flag}",
            f"<code>{untrusted(a.detail)}</code>",
        ]
        row = "".join(f"<td>{c}</td>" for c in cells) + f'<td class="n">{a.count}</td>'
        rows.append(f"<tr>{row}</tr>")
    rows.append("</table>")
    return "".join(rows)


def _html_detections(report: Report) -> str:
    if not report.detections:
        return '<p class="muted">No rule fired.</p>'
    head = ["Rule", "Level", "Tags", "Count", "First events"]
    rows = ["<table><tr>" + "".join(f"<th>{h}</th>" for h in head) + "</tr>"]
    for d in report.detections:
        cells = [untrusted(d.title), esc(d.level), untrusted(", ".join(d.tags))]
        row = "".join(f"<td>{c}</td>" for c in cells)
        row += f'<td class="n">{d.count}</td><td>{esc(events_text(d))}</td>'
        rows.append(f"<tr>{row}</tr>")
    rows.append("</table>")
    return "".join(rows)
