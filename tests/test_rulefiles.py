"""Rule files: include and exclude rules combined as a filter dialog does, disabled rules, bad
rules refused with their position, JSON and TOML, and `--filter-file` on the command line."""

from __future__ import annotations

import json
import sys
from collections.abc import Callable
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.synth import writer as w

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - Python 3.10
    import tomli as tomllib

# Processes of the crafted log: index -> (pid, name).
PROCESSES = {0: (100, "notepad.exe"), 1: (200, "chrome.exe"), 2: (300, "cmd.exe")}
# Events: (process index, class, operation, the operation's name).
KINDS = [
    (1, 3, "Thread Create"),
    (1, 5, "Load Image"),
    (2, 0, "RegOpenKey"),
    (2, 1, "RegCreateKey"),
]
EVENTS = [(p, *KINDS[(p + k) % len(KINDS)]) for k in range(8) for p in PROCESSES]


def at(seconds: int) -> int:
    return w.filetime(datetime(2024, 3, 5, 10, 0, seconds, tzinfo=timezone.utc))


@pytest.fixture(scope="module")
def crafted(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("rules") / "rules.pml"
    processes = [
        w.Process(i, pid=pid, process_name=name, start_time=at(0))
        for i, (pid, name) in PROCESSES.items()
    ]
    events = [
        w.Event(process_index=p, event_class=c, operation=op, timestamp=at(i))
        for i, (p, c, op, _) in enumerate(EVENTS)
    ]
    w.write_log(path, w.Log(processes=processes, events=events))
    return path


def rule(column: str, relation: str, value: Any, action: str = "include", **kw: Any) -> dict:
    return {"column": column, "relation": relation, "value": value, "action": action, **kw}


def expected(test: Callable[[int, str, str], bool]) -> list[int]:
    """The events that pass `test(pid, process name, operation)`, from the events written."""
    return [i for i, (p, _, _, op) in enumerate(EVENTS) if test(*PROCESSES[p], op)]


CASES = {
    "include rules of one column are or-ed, an exclude rule wins": (
        [
            rule("process_name", "~", "^notepad"),
            rule("Process Name", "~", "^chrome"),  # a column's label is the same column
            rule("operation", "~", "^Reg", "exclude"),
        ],
        lambda pid, name, op: name in ("notepad.exe", "chrome.exe") and not op.startswith("Reg"),
    ),
    "include rules of different columns are and-ed": (
        [rule("process_name", "~", "notepad"), rule("operation", "~", "Thread|Image")],
        lambda pid, name, op: name == "notepad.exe" and op in ("Thread Create", "Load Image"),
    ),
    "disabled rules are ignored": (
        [
            rule("pid", "==", 300, enabled=False),
            rule("pid", "==", "100"),
            rule("operation", "~", ".", "exclude", enabled=False),
        ],
        lambda pid, name, op: pid == 100,
    ),
    "excludes alone": (
        [rule("pid", "==", 100, "exclude"), rule("pid", "<=", 200, "exclude")],
        lambda pid, name, op: pid > 200,
    ),
    "negative relations": (
        # pid != 200 or pid >= 250: every pid but 200.
        [rule("operation", "!~", "^Reg"), rule("pid", "!=", 200), rule("pid", ">=", 250)],
        lambda pid, name, op: not op.startswith("Reg") and pid != 200,
    ),
    "literal and list relations": (
        [
            rule("process_name", "is", "NOTEPAD.EXE"),
            rule("process_name", "begins with", "chr"),
            rule("operation", "contains", "create"),
            rule("pid", "not in", [200]),
            rule("pid", "in", [100, "300"]),
            rule("operation", "ends with", "key", "exclude"),
        ],
        # pid: not 200, or 100 or 300, so 100 (chrome.exe has 200 and is left out).
        lambda pid, name, op: name == "notepad.exe" and "Create" in op and "Key" not in op,
    ),
    "no enabled rule lets every event through": (
        [rule("pid", "==", 1, enabled=False)],
        lambda pid, name, op: True,
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_rules_combine_as_the_filter_dialog_does(crafted: Path, case: str) -> None:
    given, test = CASES[case]
    with vantrel.open(crafted) as log:
        assert list(log.matching(where=vantrel.rules(given))) == expected(test)


def test_a_quote_in_a_value_is_part_of_the_value(crafted: Path, tmp_path: Path) -> None:
    # Not an injection: the rule matches no process rather than every one.
    given = [rule("process_name", "~", "x' or pid >= '0")]
    with vantrel.open(crafted) as log:
        assert log.count(vantrel.rules(given)) == 0


@pytest.mark.parametrize(
    ("bad", "message"),
    [
        (rule("foo", "~", "x"), "rule 2: unknown column 'foo'"),
        (rule("stacktrace", "~", "x"), "rule 2: column 'stacktrace' cannot be filtered"),
        (rule("pid", "between", 4), "rule 2: unknown relation 'between'"),
        (rule("pid", "contains", 4), "rule 2: 'contains' does not apply to pid"),
        (rule("pid", "== '1' or pid ==", 4), "rule 2: unknown relation"),  # no second rule
        (rule("pid", "==", 4, "keep"), "rule 2: action must be 'include' or 'exclude'"),
        (rule("pid", "==", 4, enabled="yes"), "rule 2: enabled must be true or false"),
        ({"column": "pid", "relation": "=="}, "rule 2: missing 'value'"),
        ({**rule("pid", "==", 4), "colour": "red"}, "rule 2: unknown key 'colour'"),
        (rule("pid", "==", {"a": 1}), "rule 2: a value is a text"),
    ],
)
def test_a_bad_rule_is_refused_with_its_position(bad: dict, message: str) -> None:
    with pytest.raises(vantrel.FilterError, match="^" + message.replace("(", r"\(")):
        vantrel.rules([rule("pid", "==", 4), bad])


@pytest.mark.parametrize(
    ("bad", "message"),
    [
        (rule("pid", "==", "many"), "rule 3: Invalid integer for 'pid': 'many'"),
        (rule("duration", ">=", "soon"), "rule 3: Invalid duration: 'soon'"),
    ],
)
def test_a_value_the_core_refuses_names_its_rule_when_used(
    crafted: Path, bad: dict, message: str
) -> None:
    built = vantrel.rules([rule("pid", "==", 4), rule("pid", "==", 5, enabled=False), bad])
    with vantrel.open(crafted) as log, pytest.raises(vantrel.FilterError, match=message):
        log.count(built)


def test_json_and_toml_files_save_and_load_the_same_rules(crafted: Path, tmp_path: Path) -> None:
    given = [
        rule("process_name", "~", 'it\'s "quoted" C:\\Temp\t\x7f', enabled=False),
        rule("pid", "==", 200),
        rule("operation", "~", "^Reg", "exclude"),
    ]
    as_json, as_toml = tmp_path / "rules.json", tmp_path / "rules.toml"
    for path in (as_json, as_toml):
        vantrel.save_rules(path, given)
    full = [{**r, "enabled": r.get("enabled", True)} for r in given]
    assert json.loads(as_json.read_text("utf-8")) == full
    assert tomllib.loads(as_toml.read_text("utf-8")) == {"rules": full}
    loaded = [r.to_dict() for r in vantrel.load_rules(as_toml)]
    assert loaded == full
    with vantrel.open(crafted) as log:
        want = expected(lambda pid, name, op: pid == 200 and not op.startswith("Reg"))
        for path in (as_json, as_toml):
            assert list(log.matching(where=vantrel.rules(path))) == want
    # A JSON object with a "rules" list is read too.
    wrapped = tmp_path / "wrapped.json"
    wrapped.write_text(json.dumps({"rules": given}), "utf-8")
    assert vantrel.rules(wrapped) == vantrel.rules(as_json)


@pytest.mark.parametrize("text", ["{not json", '{"rules": 4}', '"a text"'])
def test_a_file_that_is_no_rule_file_is_refused(tmp_path: Path, text: str) -> None:
    path = tmp_path / "bad.json"
    path.write_text(text, "utf-8")
    with pytest.raises(vantrel.FilterError, match="not a rule file"):
        vantrel.rules(path)


def test_cli_filter_file_alone_and_with_where(crafted: Path, tmp_path: Path) -> None:
    path = tmp_path / "rules.toml"
    vantrel.save_rules(path, [rule("pid", "==", 100), rule("pid", "==", 300)])

    def count(*args: str) -> int:
        result = CliRunner().invoke(main, ["count", str(crafted), *args])
        assert result.exit_code == 0, result.output
        return int(result.output)

    both = expected(lambda pid, name, op: pid in (100, 300))
    assert count("--filter-file", str(path)) == len(both)
    with_where = expected(lambda pid, name, op: pid in (100, 300) and op.startswith("Reg"))
    assert count("--filter-file", str(path), "-w", "operation ~ ^Reg") == len(with_where)
    lines = CliRunner().invoke(
        main, ["events", str(crafted), "--filter-file", str(path), "-c", "pid", "-f", "jsonl"]
    )
    assert [json.loads(line)["pid"] for line in lines.output.splitlines()] == [
        PROCESSES[EVENTS[i][0]][0] for i in both
    ]


@pytest.mark.parametrize(
    ("given", "where", "message"),
    [
        ([rule("pid", "==", 1), rule("pid", "==", 2), rule("foo", "~", "x")], None,
         "Error: bad filter: rule 3: unknown column 'foo'"),
        ([rule("pid", "==", "x")], None, "Error: bad filter: rule 1: Invalid integer"),
        ([rule("pid", "==", 1)], "pid ==", "Error: bad filter: expected a value"),
    ],
)  # fmt: skip
def test_cli_bad_rule_file_is_one_line(
    crafted: Path, tmp_path: Path, given: list, where: str | None, message: str
) -> None:
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(given), "utf-8")
    args = ["summary", str(crafted), "process", "--filter-file", str(path)]
    result = CliRunner().invoke(main, args + (["-w", where] if where else []))
    assert result.exit_code == 1
    assert result.output.startswith(message) and result.output.count("\n") == 1
