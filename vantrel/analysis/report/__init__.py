"""The behaviour report: what chosen processes and all their descendants did during a capture
(`behaviour_report`), and its renderings as Markdown, HTML (with an SVG timeline) and JSON.

The rules of what counts as an action and where programs start by themselves are in `rules`;
the choice of processes and the scan in `scan`; the report's records in `model`.
"""

from vantrel.analysis.report.html import render_html
from vantrel.analysis.report.markdown import render_markdown
from vantrel.analysis.report.model import (
    Action,
    BusyProcess,
    Report,
    ReportProcess,
    render_json,
    report_from_json,
)
from vantrel.analysis.report.rules import ACTION_RULES, ACTIONS, NoiseList, load_noise
from vantrel.analysis.report.scan import behaviour_report

# The renderings by the name of their format.
RENDERINGS = {"md": render_markdown, "html": render_html, "json": render_json}

__all__ = [
    "ACTIONS",
    "ACTION_RULES",
    "RENDERINGS",
    "Action",
    "BusyProcess",
    "NoiseList",
    "Report",
    "ReportProcess",
    "behaviour_report",
    "load_noise",
    "render_html",
    "render_json",
    "render_markdown",
    "report_from_json",
]
