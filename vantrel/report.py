"""Behaviour report: what chosen processes and all their descendants did during a capture.

`behaviour_report(log)` lists the processes started, files created, written, renamed and
deleted, registry keys and values created, set and deleted (autostart and service locations
flagged), network endpoints contacted and images loaded from user-writable folders, with a
timeline of those actions. Each action kind is a filter rule (ACTION_RULES); the core scans the
log once with all of them, so Python only sees the chosen processes' actions, and those are
grouped batch by batch into distinct (process, action, target, detail) with their first time
and count: memory follows the number of distinct actions, not of events.

The usual background of Windows (the shipped `noise.txt`, or a list of one's own) is left out
by adding its filter texts to the scan as exclusions.
"""

from __future__ import annotations

import html
import importlib.resources
import json
import re
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import asdict, dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantrel import arrow, schema
from vantrel.api import Log, Row
from vantrel.errors import FilterError
from vantrel.filtertext import FilterTree, compile_filter
from vantrel.printable import printable
from vantrel.timezones import TzLike
from vantrel.tree import process_tree

if TYPE_CHECKING:
    import pyarrow

PROCESS_STARTED = "process started"
FILE_CREATED = "file created"
FILE_WRITTEN = "file written"
FILE_RENAMED = "file renamed"
FILE_DELETED = "file deleted"
KEY_CREATED = "registry key created"
VALUE_SET = "registry value set"
VALUE_DELETED = "registry value deleted"
KEY_DELETED = "registry key deleted"
ENDPOINT_CONTACTED = "endpoint contacted"
IMAGE_LOADED = "image loaded"
# Sections of a report, in the order they are shown.
ACTIONS = (
    PROCESS_STARTED,
    FILE_CREATED,
    FILE_WRITTEN,
    FILE_RENAMED,
    FILE_DELETED,
    KEY_CREATED,
    VALUE_SET,
    VALUE_DELETED,
    KEY_DELETED,
    ENDPOINT_CONTACTED,
    IMAGE_LOADED,
)

# Folders a standard user may write to: an image loaded from one may have been dropped there.
USER_WRITABLE = r"^[A-Z]:\\(Users\\[^\\]+\\(AppData|Downloads)|ProgramData)\\|\\Temp\\"


@dataclass(frozen=True)
class ActionRule:
    """Events of one kind of action: one of `operations`, succeeded, whose shown detail and
    path match the regexes given. `target` says what the action is about ("path", "remote"
    for the far end of a network path, "rename" for "old -> new"); the named group "note" of
    `note` picks the text shown beside it from the detail."""

    action: str
    operations: tuple[str, ...]
    detail: str = ""
    path: str = ""
    target: str = "path"
    note: str = ""
    autostart: bool = False  # whether the target may be an autostart location


ACTION_RULES = (
    ActionRule(PROCESS_STARTED, ("Process Create",), note=r"Command line: (?P<note>.*)$"),
    ActionRule(FILE_CREATED, ("CreateFile",), detail="OpenResult: Created", autostart=True),
    ActionRule(FILE_WRITTEN, ("WriteFile",), autostart=True),
    # Opening a file over an old one replaces its content: a write too.
    ActionRule(
        FILE_WRITTEN,
        ("CreateFile",),
        detail="OpenResult: (Overwritten|Superseded)",
        autostart=True,
    ),
    ActionRule(
        FILE_RENAMED,
        (
            "SetRenameInformationFile",
            "SetRenameInformationEx",
            "SetRenameInformationExBypassAccessCheck",
        ),
        target="rename",
        note=r"FileName: (?P<note>.*)$",
        autostart=True,
    ),
    ActionRule(
        FILE_DELETED,
        ("SetDispositionInformationFile", "SetDispositionInformationEx"),
        detail="Delete: True",
    ),
    ActionRule(FILE_DELETED, ("CreateFile",), detail="Delete On Close"),
    ActionRule(KEY_CREATED, ("RegCreateKey",), detail="REG_CREATED_NEW_KEY", autostart=True),
    ActionRule(VALUE_SET, ("RegSetValue",), note=r"Data: (?P<note>.*)$", autostart=True),
    ActionRule(VALUE_DELETED, ("RegDeleteValue",), autostart=True),
    ActionRule(KEY_DELETED, ("RegDeleteKey",), autostart=True),
    ActionRule(
        ENDPOINT_CONTACTED,
        ("TCP Connect", "TCP Reconnect", "TCP Accept", "TCP Send", "UDP Send"),
        target="remote",
    ),
    ActionRule(IMAGE_LOADED, ("Load Image",), path=USER_WRITABLE),
)

# Places Windows starts programs from by itself: (label, regex on the target).
AUTOSTART_LOCATIONS: tuple[tuple[str, str], ...] = (
    (
        "Run key",
        r"\\Software\\(WOW6432Node\\)?Microsoft\\Windows\\CurrentVersion"
        r"\\(Run|RunOnce|RunOnceEx|RunServices|RunServicesOnce|Policies\\Explorer\\Run)(\\|$)",
    ),
    ("service", r"^HKLM\\System\\(CurrentControlSet|ControlSet\d+)\\Services\\"),
    ("Winlogon", r"\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\(Shell|Userinit)$"),
    (
        "AppInit_DLLs",
        r"\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\(AppInit_DLLs|LoadAppInit_DLLs)$",
    ),
    (
        "Image File Execution Options",
        r"\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\",
    ),
    ("scheduled task", r"\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\"),
    ("scheduled task", r"^[A-Z]:\\Windows\\System32\\Tasks\\"),
    ("Startup folder", r"\\Start Menu\\Programs\\Startup\\"),
)
_AUTOSTART = tuple((label, re.compile(rx, re.IGNORECASE)) for label, rx in AUTOSTART_LOCATIONS)

RENAME_ARROW = " -> "  # never in a Windows file name: ">" is not allowed there
# Times as the log's rows show them.
TIME_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}$")
SCAN_COLUMNS = ("timestamp", "process_index", "operation", "path", "detail_text")


# ---------------------------------------------------------------- the report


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


@dataclass(frozen=True)
class Action:
    """One distinct action: what a process did to a target, first at `time`, `count` times."""

    time: str
    process_index: int
    process_name: str
    pid: int
    action: str
    target: str
    detail: str
    count: int
    autostart: str  # the autostart location the target lies in; "" for none


@dataclass(frozen=True)
class Report:
    log: str
    capture_start: str
    chosen: tuple[str | int, ...]  # names and PIDs asked for; empty: started during capture
    noise: str  # the noise list left out ("" when nothing was)
    processes: tuple[ReportProcess, ...] = ()  # the process trees, depth first
    actions: tuple[Action, ...] = ()  # by time
    zone: str = "UTC"  # the zone of every time, as zone_label writes it

    def of(self, action: str) -> tuple[Action, ...]:
        return tuple(a for a in self.actions if a.action == action)

    def autostarts(self) -> tuple[Action, ...]:
        return tuple(a for a in self.actions if a.autostart)


# ---------------------------------------------------------------- noise lists


@dataclass(frozen=True)
class NoiseList:
    source: str  # where the list came from, as the report names it
    rules: tuple[str, ...] = field(default=())


SHIPPED_NOISE = "vantrel/noise.txt"


def load_noise(path: Path | None = None) -> NoiseList:
    """The filter texts of a noise list: the shipped one, or the file `path`. A line that is
    not a usable filter is a FilterError naming its line."""
    if path is None:
        text = importlib.resources.files("vantrel").joinpath("noise.txt").read_text("utf-8")
        return parse_noise(text, SHIPPED_NOISE)
    return parse_noise(Path(path).read_text("utf-8"), str(path))


def parse_noise(text: str, source: str) -> NoiseList:
    rules = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        try:
            _check_fields(compile_filter(line))
        except FilterError as err:
            raise FilterError(f"{source}, line {number}: {err}") from err
        rules.append(line)
    return NoiseList(source, tuple(rules))


def _check_fields(tree: FilterTree) -> None:
    """Unknown fields fail here, with the line's number, rather than in the whole scan."""
    if isinstance(tree, dict):
        for child in tree.values():
            _check_fields(child)
    elif tree and isinstance(tree[0], str):
        if schema.find(tree[0]) is None:
            raise FilterError(f"Unknown field: '{tree[0]}'")
    else:
        for child in tree:
            _check_fields(child)


# ---------------------------------------------------------------- choosing processes


def _children(log: Log) -> dict[int | None, list[int]]:
    """The children of each process (None: the roots), in start order, as the process tree
    links them."""
    children: dict[int | None, list[int]] = {}
    for node in process_tree(log):
        if node.parent is None:
            children.setdefault(None, []).append(node.process_index)
        children[node.process_index] = list(node.children)
    return children


def _seeds(processes: list[Row], chosen: Sequence[str | int], capture_start: str) -> set[int]:
    """Process indices asked for by name or PID; without any, those started during capture."""
    if not chosen:
        if not capture_start:  # no events: nothing was seen starting
            return set()
        return {
            int(p["process_index"])
            for p in processes
            if TIME_TEXT.match(str(p["start_time"])) and str(p["start_time"]) > capture_start
        }
    seeds: set[int] = set()
    for wanted in chosen:
        found = {int(p["process_index"]) for p in processes if _is(p, wanted)}
        if not found:
            kind = "PID" if isinstance(wanted, int) else "name"
            raise ValueError(f"no process with the {kind} {wanted!r} in the log")
        seeds |= found
    return seeds


def _is(proc: Row, wanted: str | int) -> bool:
    if isinstance(wanted, int):
        return bool(proc["pid"] == wanted)
    return str(proc["process_name"]).casefold() == wanted.casefold()


def _trees(
    processes: list[Row], seeds: set[int], children: dict[int | None, list[int]]
) -> list[tuple[int, int]]:
    """(process index, depth) of the seeds and all their descendants, depth first; a process
    whose parent is in the set sits below it."""
    chosen: set[int] = set()
    pending = list(seeds)
    while pending:
        index = pending.pop()
        if index not in chosen:
            chosen.add(index)
            pending.extend(children.get(index, []))
    parent = {child: p for p, kids in children.items() for child in kids}
    order: list[tuple[int, int]] = []
    placed: set[int] = set()
    roots = [
        int(p["process_index"])
        for p in sorted(processes, key=lambda p: (str(p["start_time"]), p["process_index"]))
        if p["process_index"] in chosen and parent.get(p["process_index"]) not in chosen
    ]
    # Depth first without recursion: a chain of processes may be thousands long.
    stack = [(index, 0) for index in reversed(roots)]
    while stack:
        index, depth = stack.pop()
        if index in placed:
            continue
        placed.add(index)
        order.append((index, depth))
        kids = [c for c in children.get(index, []) if c in chosen and c not in placed]
        stack.extend((c, depth + 1) for c in reversed(kids))
    return order


# ---------------------------------------------------------------- scanning


def _quoted(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def rule_filter(rule: ActionRule) -> str:
    """The filter text of one action rule (its operation names hold no regex syntax)."""
    parts = [f"operation ~ {_quoted('^(' + '|'.join(rule.operations) + ')$')}"]
    if rule.detail:
        parts.append(f"detail ~ {_quoted(rule.detail)}")
    if rule.path:
        parts.append(f"path ~ {_quoted(rule.path)}")
    return " and ".join(parts)


def scan_filter(pids: Iterable[int], noise: NoiseList | None) -> str:
    """Successful actions of the given PIDs, less those that match a noise rule."""
    by_pid = " or ".join(f"pid == {pid}" for pid in sorted(set(pids)))
    kinds = " or ".join(f"({rule_filter(rule)})" for rule in ACTION_RULES)
    text = f"({by_pid}) and result ~ '^SUCCESS$' and ({kinds})"
    if noise and noise.rules:
        text += " and not (" + " or ".join(f"({r})" for r in noise.rules) + ")"
    return text


GroupKey = tuple[int, str, str, str]  # process index, action, target, detail


def _targets(rule: ActionRule, rows: pyarrow.Table) -> tuple[Any, Any]:
    """The target and detail columns of the rows of one rule."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    note = pa.repeat("", rows.num_rows)
    if rule.note:
        found = pc.extract_regex(rows["detail_text"], pattern="(?s)" + rule.note)
        note = pc.fill_null(pc.struct_field(found, "note"), "")
    if rule.target == "remote":
        remote = pc.extract_regex(rows["path"], pattern=r" -> (?P<remote>.*)$")
        protocol = pc.utf8_slice_codeunits(pc.cast(rows["operation"], pa.string()), 0, 3)
        return pc.struct_field(remote, "remote"), protocol
    if rule.target == "rename":
        arrow_text = pa.scalar(RENAME_ARROW, rows["path"].type)  # the column's string type
        renamed = pc.binary_join_element_wise(rows["path"], note, arrow_text)
        return renamed, pa.repeat("", rows.num_rows)
    return rows["path"], note


def _rule_mask(rule: ActionRule, rows: pyarrow.Table) -> Any:
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    operation = pc.cast(rows["operation"], pa.string())
    mask = pc.is_in(operation, value_set=pa.array(rule.operations))
    for column, pattern in (("detail_text", rule.detail), ("path", rule.path)):
        if pattern:
            matched = pc.match_substring_regex(rows[column], pattern, ignore_case=True)
            mask = pc.and_(mask, matched)
    return mask


def _batch_groups(rows: pyarrow.Table) -> Iterator[tuple[GroupKey, int, int]]:
    """Distinct actions of one batch with their first time (ns since 1970) and count."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    for rule in ACTION_RULES:
        picked = rows.filter(_rule_mask(rule, rows))
        if picked.num_rows == 0:
            continue
        target, note = _targets(rule, picked)
        table = pa.table(
            {
                "process_index": picked["process_index"],
                "target": pc.fill_null(target, ""),
                "detail": note,
                "time": pc.cast(picked["timestamp"], pa.int64()),
            }
        )
        grouped = table.group_by(["process_index", "target", "detail"]).aggregate(
            [("time", "min"), ("time", "count")]
        )
        for g in grouped.to_pylist():
            key = (g["process_index"], rule.action, g["target"], g["detail"])
            yield key, g["time_min"], g["time_count"]


def scan_actions(
    log: Log, chosen: set[int], pids: set[int], noise: NoiseList | None
) -> dict[GroupKey, list[int]]:
    """{(process index, action, target, detail): [first time in ns, count]} of the chosen
    processes, read batch by batch."""
    pa, pc = arrow.pyarrow(), arrow.require("pyarrow.compute", "arrow")
    found: dict[GroupKey, list[int]] = {}
    wanted = pa.array(sorted(chosen), pa.int64())
    for batch in log.record_batches(list(SCAN_COLUMNS), scan_filter(pids, noise)):
        rows = pa.Table.from_batches([batch])
        # PIDs are reused: keep the chosen processes' rows, not every process of a PID.
        index = pc.cast(rows["process_index"], pa.int64())
        rows = rows.filter(pc.is_in(index, value_set=wanted))
        for key, first, count in _batch_groups(rows):
            seen = found.setdefault(key, [first, 0])
            seen[0] = min(seen[0], first)
            seen[1] += count
    return found


# ---------------------------------------------------------------- building


def time_text(ns: int, offset: int = 0) -> str:
    """Nanoseconds since 1970 as the log's rows show a time (100 ns ticks), `offset` seconds
    east of UTC."""
    seconds, rest = divmod(ns, 1_000_000_000)
    seconds += offset
    moment = datetime(1970, 1, 1) + timedelta(seconds=seconds)
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{rest // 100:07d}"


def autostart_of(target: str) -> str:
    """The autostart location a target (either side of a rename) lies in, or ""."""
    for part in target.split(RENAME_ARROW):
        for label, pattern in _AUTOSTART:
            if pattern.search(part):
                return label
    return ""


def zone_label(offset: int) -> str:
    """ "UTC", or the offset from it as "UTC+02:00"."""
    if offset == 0:
        return "UTC"
    sign = "+" if offset > 0 else "-"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"UTC{sign}{hours:02d}:{minutes:02d}"


def _action(key: GroupKey, first: int, count: int, procs: dict[int, Row], offset: int) -> Action:
    index, action, target, detail = key
    proc = procs[index]
    flagged = any(r.autostart for r in ACTION_RULES if r.action == action)
    return Action(
        time=time_text(first, offset),
        process_index=index,
        process_name=str(proc["process_name"]),
        pid=int(proc["pid"]),
        action=action,
        target=target,
        detail=detail,
        count=count,
        autostart=autostart_of(target) if flagged else "",
    )


def _first_time(log: Log, tz: TzLike) -> str:
    for row in log.events(["timestamp"], tz=tz, limit=1):
        return str(row["timestamp"])
    return ""


def behaviour_report(
    log: Log,
    processes: Sequence[str | int] | None = None,
    exclude_noise: bool = True,
    noise: Path | None = None,
    *,
    tz: TzLike = None,
) -> Report:
    """What the processes named (by name or PID) and all their descendants did; without
    names, the processes started during the capture and theirs. Actions that match the noise
    list (the shipped one, or the file `noise`) are left out unless `exclude_noise` is off.
    Times are in the time zone `tz` (UTC without it)."""
    chosen_names = tuple(processes or ())
    noise_list = load_noise(noise) if exclude_noise else None
    offset = log.tz_offset(tz)
    table = log.processes(tz)
    capture_start = _first_time(log, tz)
    seeds = _seeds(table, chosen_names, capture_start)
    order = _trees(table, seeds, _children(log))
    procs = {int(p["process_index"]): p for p in table}
    found: dict[GroupKey, list[int]] = {}
    if order:
        chosen = {index for index, _ in order}
        pids = {int(procs[i]["pid"]) for i in chosen}
        found = scan_actions(log, chosen, pids, noise_list)
    actions = [_action(key, first, count, procs, offset) for key, (first, count) in found.items()]
    actions.sort(key=lambda a: (a.time, a.process_index, ACTIONS.index(a.action), a.target))
    return Report(
        log=str(log.path),
        capture_start=capture_start,
        chosen=chosen_names,
        noise=noise_list.source if noise_list else "",
        processes=tuple(_report_process(procs[i], depth) for i, depth in order),
        actions=tuple(actions),
        zone=zone_label(offset),
    )


def _report_process(proc: Row, depth: int) -> ReportProcess:
    return ReportProcess(
        process_index=int(proc["process_index"]),
        pid=int(proc["pid"]),
        parent_pid=int(proc["parent_pid"]),
        process_name=str(proc["process_name"]),
        image_path=str(proc["image_path"]),
        command_line=str(proc["command_line"]),
        start_time=str(proc["start_time"]),
        depth=depth,
    )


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
    )


# ---------------------------------------------------------------- shared by the renderings


def chosen_text(report: Report) -> str:
    if not report.chosen:
        return "processes started during the capture, and their descendants"
    names = ", ".join(str(c) for c in report.chosen)
    return f"{names}, and their descendants"


def noise_text(report: Report) -> str:
    return f"left out as listed in {report.noise}" if report.noise else "kept"


def tree_line(proc: ReportProcess) -> str:
    return f"{proc.process_name} (PID {proc.pid}, started {proc.start_time})"


# ---------------------------------------------------------------- Markdown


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
        lines.append("No process chosen.")
    for proc in report.processes:
        indent = "  " * proc.depth
        lines.append(f"{indent}- {md_code(tree_line(proc))}: {md_code(proc.command_line)}")
    autostarts = report.autostarts()
    if autostarts:
        lines += ["", "## Autostart locations", ""]
        lines += [
            f"- {a.autostart}: {md_code(a.target)} by {md_code(a.process_name)}" for a in autostarts
        ]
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


# ---------------------------------------------------------------- HTML

# Marker colours of the timeline, by what an action touches.
KIND_COLOURS = (
    ("process", "#7b3fb5"),
    ("file", "#1f6fc5"),
    ("registry", "#d9822b"),
    ("endpoint", "#2e9e52"),
    ("image", "#8c5a2b"),
)
AUTOSTART_COLOUR = "#d7263d"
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


def esc(text: object) -> str:
    return html.escape(printable(str(text)), quote=True)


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
        _html_tree(report.processes),
        "<h2>Timeline</h2>",
        timeline_svg(report),
    ]
    autostarts = report.autostarts()
    if autostarts:
        parts += ["<h2>Autostart locations</h2>", _html_table(autostarts, with_action=True)]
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


def _html_tree(processes: Sequence[ReportProcess]) -> str:
    if not processes:
        return '<p class="muted">No process chosen.</p>'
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
            f"<li><b>{untrusted(proc.process_name)}</b> <span class=muted>PID {proc.pid}, "
            f"started {esc(proc.start_time)}</span><br><code>{untrusted(proc.command_line)}"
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


# ---------------------------------------------------------------- the timeline chart

CHART_WIDTH = 1100
LANE_HEIGHT = 30
LABEL_WIDTH = 200
CHART_TOP = 20
TICKS = 6


def ticks_of(time: str) -> int:
    """A time text of the report as 100 ns ticks since 1970, for placing it on the chart."""
    moment = datetime.strptime(time[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    return int(moment.timestamp()) * 10_000_000 + int(time[20:27] or 0)


def kind_colour(action: str) -> str:
    return next(colour for kind, colour in KIND_COLOURS if action.startswith(kind))


def timeline_svg(report: Report) -> str:
    """Inline SVG: one lane per process that acted, a marker per action at its first time,
    ringed in red where it touches an autostart location."""
    lanes = [
        p
        for p in report.processes
        if any(a.process_index == p.process_index for a in report.actions)
    ]
    if not lanes:
        return '<p class="muted">No actions.</p>'
    times = [ticks_of(a.time) for a in report.actions]
    start, end = min(times), max(times)
    span = max(end - start, 10_000_000)  # at least a second wide
    plot = CHART_WIDTH - LABEL_WIDTH - 20
    height = CHART_TOP + LANE_HEIGHT * len(lanes) + 60

    def x(ticks: int) -> float:
        return LABEL_WIDTH + 10 + (ticks - start) * plot / span

    row_of = {p.process_index: i for i, p in enumerate(lanes)}
    out = [
        f'<svg width="{CHART_WIDTH}" height="{height}" viewBox="0 0 {CHART_WIDTH} {height}" '
        'role="img" aria-label="Timeline of the actions">'
    ]
    out += _chart_axis(start, span, x, height)
    for i, proc in enumerate(lanes):
        y = CHART_TOP + i * LANE_HEIGHT + LANE_HEIGHT / 2
        out.append(
            f'<line x1="{LABEL_WIDTH}" y1="{y}" x2="{CHART_WIDTH - 10}" y2="{y}" '
            'stroke="#e3e6eb"/>'
            f'<text x="{LABEL_WIDTH - 8}" y="{y + 4}" text-anchor="end">'
            f'<tspan style="unicode-bidi:isolate">{esc(proc.process_name)}</tspan> '
            f"({proc.pid})</text>"
        )
    for action, ticks in zip(report.actions, times, strict=True):
        y = CHART_TOP + row_of[action.process_index] * LANE_HEIGHT + LANE_HEIGHT / 2
        out.append(_marker(action, x(ticks), y))
    out.append(_legend(height - 18))
    out.append("</svg>")
    return "".join(out)


def _chart_axis(start: int, span: int, x: Callable[[int], float], height: int) -> list[str]:
    bottom = height - 40
    out = [
        f'<line x1="{LABEL_WIDTH}" y1="{bottom}" x2="{CHART_WIDTH - 10}" y2="{bottom}" '
        'stroke="#9aa3b0"/>'
    ]
    for i in range(TICKS):
        ticks = start + span * i // (TICKS - 1)
        label = time_text(ticks * 100)[11:23]
        out.append(
            f'<line x1="{x(ticks):.1f}" y1="{CHART_TOP}" x2="{x(ticks):.1f}" y2="{bottom}" '
            f'stroke="#eef0f3"/><text x="{x(ticks):.1f}" y="{bottom + 14}" '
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
