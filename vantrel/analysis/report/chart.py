"""The report's timeline as inline SVG: one lane per process that acted, a marker per action at
its first time, ringed in red where it touches an autostart location."""

from __future__ import annotations

from collections.abc import Callable

from vantrel.analysis.report.model import Action, Report
from vantrel.printable import html_text as esc
from vantrel.times import NS_PER_SECOND, time_of_day_text

# Marker colours of the timeline, by what an action touches.
KIND_COLOURS = (
    ("process", "#7b3fb5"),
    ("file", "#1f6fc5"),
    ("registry", "#d9822b"),
    ("endpoint", "#2e9e52"),
    ("image", "#8c5a2b"),
)
AUTOSTART_COLOUR = "#d7263d"

CHART_WIDTH = 1100
LANE_HEIGHT = 30
LABEL_WIDTH = 200
CHART_TOP = 20
TICKS = 6


def kind_colour(action: str) -> str:
    return next(colour for kind, colour in KIND_COLOURS if action.startswith(kind))


def timeline_svg(report: Report) -> str:
    """Inline SVG: one lane per process that acted, a marker per action at its first time,
    ringed in red where it touches an autostart location."""
    timed = [(a, a.time_ns) for a in report.actions if a.time_ns is not None]
    acted = {a.process_index for a, _ in timed}
    lanes = [p for p in report.processes if p.process_index in acted]
    if not lanes:
        return '<p class="muted">No actions.</p>'
    times = [at for _, at in timed]
    start, end = min(times), max(times)
    span = max(end - start, NS_PER_SECOND)  # at least a second wide
    plot = CHART_WIDTH - LABEL_WIDTH - 20
    height = CHART_TOP + LANE_HEIGHT * len(lanes) + 60

    def x(ns: int) -> float:
        return LABEL_WIDTH + 10 + (ns - start) * plot / span

    row_of = {p.process_index: i for i, p in enumerate(lanes)}
    out = [
        f'<svg width="{CHART_WIDTH}" height="{height}" viewBox="0 0 {CHART_WIDTH} {height}" '
        'role="img" aria-label="Timeline of the actions">'
    ]
    out += _chart_axis(start, span, x, height, report.tz_offset)
    for i, proc in enumerate(lanes):
        y = CHART_TOP + i * LANE_HEIGHT + LANE_HEIGHT / 2
        out.append(
            f'<line x1="{LABEL_WIDTH}" y1="{y}" x2="{CHART_WIDTH - 10}" y2="{y}" '
            'stroke="#e3e6eb"/>'
            f'<text x="{LABEL_WIDTH - 8}" y="{y + 4}" text-anchor="end">'
            f'<tspan style="unicode-bidi:isolate">{esc(proc.process_name)}</tspan> '
            f"({proc.pid})</text>"
        )
    for action, at in timed:
        y = CHART_TOP + row_of[action.process_index] * LANE_HEIGHT + LANE_HEIGHT / 2
        out.append(_marker(action, x(at), y))
    out.append(_legend(height - 18))
    out.append("</svg>")
    return "".join(out)


def _chart_axis(
    start: int, span: int, x: Callable[[int], float], height: int, tz_offset: int
) -> list[str]:
    """The time axis: TICKS times from `start` over `span` (ns), as the clock of the report's
    zone shows them."""
    bottom = height - 40
    out = [
        f'<line x1="{LABEL_WIDTH}" y1="{bottom}" x2="{CHART_WIDTH - 10}" y2="{bottom}" '
        'stroke="#9aa3b0"/>'
    ]
    for i in range(TICKS):
        at = start + span * i // (TICKS - 1)
        label = time_of_day_text(at, tz_offset)[:12]  # to the millisecond
        out.append(
            f'<line x1="{x(at):.1f}" y1="{CHART_TOP}" x2="{x(at):.1f}" y2="{bottom}" '
            f'stroke="#eef0f3"/><text x="{x(at):.1f}" y="{bottom + 14}" '
            f'text-anchor="middle" fill="#6b7482">{label}</text>'
        )
    return out


def _marker(action: Action, cx: float, cy: float) -> str:
    tip = f"{action.time} {action.process_name}: {action.action} {action.target}"
    ring = (
        f'<circle cx="{cx:.1f}" cy="{cy}" r="9" fill="none" stroke="{AUTOSTART_COLOUR}" '
        'stroke-width="2"/>'
        if action.autostart
        else ""
    )
    return (
        f'<g><title>{esc(tip)}</title>{ring}<circle cx="{cx:.1f}" cy="{cy}" r="5" '
        f'fill="{kind_colour(action.action)}" fill-opacity="0.85"/></g>'
    )


def _legend(y: int) -> str:
    out = []
    entries = [*KIND_COLOURS, ("autostart location", AUTOSTART_COLOUR)]
    for i, (kind, colour) in enumerate(entries):
        lx = LABEL_WIDTH + i * 140
        shape = (
            f'fill="none" stroke="{colour}" stroke-width="2" r="7"'
            if kind.startswith("autostart")
            else f'fill="{colour}" r="5"'
        )
        out.append(
            f'<circle cx="{lx}" cy="{y}" {shape}/><text x="{lx + 12}" y="{y + 4}">{kind}</text>'
        )
    return "".join(out)
