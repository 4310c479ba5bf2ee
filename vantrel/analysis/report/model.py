"""What a behaviour report holds, as its renderings (Markdown, HTML, JSON) read it.

Times are the texts the log's rows show, in the report's zone, made once when the report is
built (vantrel.times); an action also keeps its time in nanoseconds since 1970 (UTC), and the
report its zone's offset, so that the chart places each action without reading a text back.
"""

from __future__ import annotations

import json
from dataclasses import asdict, dataclass

from vantrel.analysis.report.detections import Fired


@dataclass(frozen=True)
class ReportProcess:
    """A process of the report, `depth` levels below the root of its tree."""

    process_index: int
    pid: int
    parent_pid: int
    process_name: str
    image_path: str
    command_line: str
    start_time: str
    depth: int
    end_time: str = ""  # "" when the capture says no end
    exit_status: int | None = None  # of its Process Exit event
    lifetime: float | None = None  # seconds from start to end


@dataclass(frozen=True)
class BusyProcess:
    """A process among those with the most events, offered when the report chose none."""

    process_index: int
    process_name: str
    pid: int
    events: int


@dataclass(frozen=True)
class Action:
    """One distinct action: what a process did to a target, first at `time` (`time_ns`),
    `count` times. An action whose events' times lie beyond what nanoseconds since 1970 hold
    (past the year 2262: a damaged log) has no time ("", None)."""

    time: str
    process_index: int
    process_name: str
    pid: int
    action: str
    target: str
    detail: str
    count: int
    autostart: str  # the autostart location the target lies in; "" for none
    time_ns: int | None  # `time` in nanoseconds since 1970 (UTC)


@dataclass(frozen=True)
class Report:
    log: str
    capture_start: str
    chosen: tuple[str | int, ...]  # names and PIDs asked for; empty: started during capture
    noise: str  # the noise list left out ("" when nothing was)
    processes: tuple[ReportProcess, ...] = ()  # the process trees, depth first
    actions: tuple[Action, ...] = ()  # by time
    zone: str = "UTC"  # the zone of every time, as vantrel.times.zone_label writes it
    tz_offset: int = 0  # the zone's offset: seconds east of UTC
    # When none was asked for and none started during the capture: the busiest processes.
    busiest: tuple[BusyProcess, ...] = ()
    # Detection rules that fired, when the report was asked to run rules (`hunted`).
    hunted: bool = False
    detections: tuple[Fired, ...] = ()

    def of(self, action: str) -> tuple[Action, ...]:
        return tuple(a for a in self.actions if a.action == action)

    def autostarts(self) -> tuple[Action, ...]:
        return tuple(a for a in self.actions if a.autostart)


# ---------------------------------------------------------------- JSON


def render_json(report: Report) -> str:
    return json.dumps(asdict(report), indent=2, ensure_ascii=False) + "\n"


def report_from_json(text: str) -> Report:
    """The report a render_json text holds."""
    data = json.loads(text)
    return Report(
        log=data["log"],
        capture_start=data["capture_start"],
        chosen=tuple(data["chosen"]),
        noise=data["noise"],
        processes=tuple(ReportProcess(**p) for p in data["processes"]),
        actions=tuple(Action(**a) for a in data["actions"]),
        zone=data.get("zone", "UTC"),
        tz_offset=data.get("tz_offset", 0),
        busiest=tuple(BusyProcess(**b) for b in data.get("busiest", ())),
        hunted=data.get("hunted", False),
        detections=tuple(
            Fired(**{**d, "tags": tuple(d["tags"]), "first_events": tuple(d["first_events"])})
            for d in data.get("detections", ())
        ),
    )


# ---------------------------------------------------------------- shared by the renderings


def chosen_text(report: Report) -> str:
    if not report.chosen:
        return "processes started during the capture, and their descendants"
    names = ", ".join(str(c) for c in report.chosen)
    return f"{names}, and their descendants"


def empty_tree_text(report: Report) -> str:
    """What the report says in place of a process tree when it has none."""
    if report.chosen:
        return "No process chosen."
    if not report.busiest:
        return "No process started during the capture."
    return "No process started during the capture. The processes with the most events:"


def busy_line(busy: BusyProcess) -> str:
    return f"{busy.process_name} (PID {busy.pid}): {busy.events} events"


def choose_hint(report: Report) -> str:
    """How to choose a process, with the busiest one as the example."""
    name = report.busiest[0].process_name.removesuffix(".exe") if report.busiest else "NAME"
    return (
        f"Choose processes by name or PID: vantrel report LOG -p {name} (a name in any case, "
        "with or without .exe; processes=[...] in the API)."
    )


def noise_text(report: Report) -> str:
    return f"left out as listed in {report.noise}" if report.noise else "kept"


def tree_facts(proc: ReportProcess) -> str:
    """The PID of a process of the tree and what the capture says of its life."""
    facts = [f"PID {proc.pid}", f"started {proc.start_time}"]
    if proc.end_time:
        facts.append(f"ended {proc.end_time}")
    if proc.lifetime is not None:
        facts.append(f"lifetime {proc.lifetime:.3f} s")
    if proc.exit_status is not None:
        facts.append(f"exit status {proc.exit_status}")
    return ", ".join(facts)


def tree_line(proc: ReportProcess) -> str:
    return f"{proc.process_name} ({tree_facts(proc)})"
