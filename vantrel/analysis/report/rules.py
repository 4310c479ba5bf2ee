"""The rules of the behaviour report: the kinds of action it reports (each a filter rule on the
operation, the detail and the path), the places Windows starts programs from by itself, and the
noise lists of the usual background left out of the scan."""

from __future__ import annotations

import importlib.resources
import re
from collections.abc import Iterable
from dataclasses import dataclass, field
from pathlib import Path

from vantrel import schema
from vantrel.errors import FilterError
from vantrel.filtertext import compile_filter, rules_of
from vantrel.vocabulary import Operation, Result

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
    ActionRule(PROCESS_STARTED, (Operation.PROCESS_CREATE,), note=r"Command line: (?P<note>.*)$"),
    ActionRule(
        FILE_CREATED, (Operation.CREATE_FILE,), detail="OpenResult: Created", autostart=True
    ),
    ActionRule(FILE_WRITTEN, (Operation.WRITE_FILE,), autostart=True),
    # Opening a file over an old one replaces its content: a write too.
    ActionRule(
        FILE_WRITTEN,
        (Operation.CREATE_FILE,),
        detail="OpenResult: (Overwritten|Superseded)",
        autostart=True,
    ),
    ActionRule(
        FILE_RENAMED,
        (
            Operation.SET_RENAME_INFORMATION_FILE,
            Operation.SET_RENAME_INFORMATION_EX,
            Operation.SET_RENAME_INFORMATION_EX_BYPASS_ACCESS_CHECK,
        ),
        target="rename",
        note=r"FileName: (?P<note>.*)$",
        autostart=True,
    ),
    ActionRule(
        FILE_DELETED,
        (Operation.SET_DISPOSITION_INFORMATION_FILE, Operation.SET_DISPOSITION_INFORMATION_EX),
        detail="Delete: True",
    ),
    ActionRule(FILE_DELETED, (Operation.CREATE_FILE,), detail="Delete On Close"),
    ActionRule(
        KEY_CREATED, (Operation.REG_CREATE_KEY,), detail="REG_CREATED_NEW_KEY", autostart=True
    ),
    ActionRule(VALUE_SET, (Operation.REG_SET_VALUE,), note=r"Data: (?P<note>.*)$", autostart=True),
    ActionRule(VALUE_DELETED, (Operation.REG_DELETE_VALUE,), autostart=True),
    ActionRule(KEY_DELETED, (Operation.REG_DELETE_KEY,), autostart=True),
    ActionRule(
        ENDPOINT_CONTACTED,
        (
            Operation.TCP_CONNECT,
            Operation.TCP_RECONNECT,
            Operation.TCP_ACCEPT,
            Operation.TCP_SEND,
            Operation.UDP_SEND,
        ),
        target="remote",
    ),
    ActionRule(IMAGE_LOADED, (Operation.LOAD_IMAGE,), path=USER_WRITABLE),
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
AUTOSTART_PATTERNS = tuple(
    (label, re.compile(rx, re.IGNORECASE)) for label, rx in AUTOSTART_LOCATIONS
)

RENAME_ARROW = " -> "  # never in a Windows file name: ">" is not allowed there


def autostart_of(target: str) -> str:
    """The autostart location a target (either side of a rename) lies in, or ""."""
    for part in target.split(RENAME_ARROW):
        for label, pattern in AUTOSTART_PATTERNS:
            if pattern.search(part):
                return label
    return ""


def flags_autostart(action: str) -> bool:
    """Whether the targets of `action` may be autostart locations."""
    return any(rule.autostart for rule in ACTION_RULES if rule.action == action)


# ---------------------------------------------------------------- noise lists


@dataclass(frozen=True)
class NoiseList:
    source: str  # where the list came from, as the report names it
    rules: tuple[str, ...] = field(default=())


SHIPPED_NOISE = "noise.txt"
SHIPPED_NOISE_NAME = "vantrel/analysis/report/noise.txt"


def load_noise(path: Path | None = None) -> NoiseList:
    """The filter texts of a noise list: the shipped one, or the file `path`. A line that is
    not a usable filter is a FilterError naming its line."""
    if path is None:
        shipped = importlib.resources.files(__package__ or __name__).joinpath(SHIPPED_NOISE)
        return parse_noise(shipped.read_text("utf-8"), SHIPPED_NOISE_NAME)
    return parse_noise(Path(path).read_text("utf-8"), str(path))


def parse_noise(text: str, source: str) -> NoiseList:
    rules = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        try:
            check_fields(line)
        except FilterError as err:
            raise FilterError(f"{source}, line {number}: {err}") from err
        rules.append(line)
    return NoiseList(source, tuple(rules))


def check_fields(text: str) -> None:
    """FilterError for a filter text that does not parse or names an unknown field: found
    here, with the line's number, rather than in the whole scan."""
    for rule in rules_of(compile_filter(text)):
        try:
            schema.column(str(rule[0]))
        except ValueError as err:
            raise FilterError(str(err)) from err


# ---------------------------------------------------------------- the scan's filter


def quoted(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def rule_filter(rule: ActionRule) -> str:
    """The filter text of one action rule (its operation names hold no regex syntax)."""
    parts = [f"operation ~ {quoted('^(' + '|'.join(rule.operations) + ')$')}"]
    if rule.detail:
        parts.append(f"detail ~ {quoted(rule.detail)}")
    if rule.path:
        parts.append(f"path ~ {quoted(rule.path)}")
    return " and ".join(parts)


def scan_filter(pids: Iterable[int], noise: NoiseList | None) -> str:
    """Successful actions of the given PIDs, less those that match a noise rule."""
    by_pid = " or ".join(f"pid == {pid}" for pid in sorted(set(pids)))
    kinds = " or ".join(f"({rule_filter(rule)})" for rule in ACTION_RULES)
    text = f"({by_pid}) and result ~ {quoted('^' + Result.SUCCESS + '$')} and ({kinds})"
    if noise and noise.rules:
        text += " and not (" + " or ".join(f"({r})" for r in noise.rules) + ")"
    return text
