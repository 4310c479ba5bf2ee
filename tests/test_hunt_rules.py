"""Detection rules: loading (files, folders, collections, what cannot be used and why, what a
hostile file cannot do), the usable form of modifiers and conditions, and their evaluation."""

from __future__ import annotations

import ipaddress
import os
from pathlib import Path

import pytest

pytest.importorskip("sigma")

from hunting import found, rule_text, rules_of, write_rules  # noqa: E402

from vantrel.hunt import load_rules  # noqa: E402
from vantrel.hunt.form import AllOf, AnyOf, Match, Not, Relation  # noqa: E402
from vantrel.hunt.rules import MAX_RULE_BYTES  # noqa: E402
from vantrel.synth.hunting import Planted, write_hunting_scenario  # noqa: E402

PROCESS = "process_creation"


@pytest.fixture(scope="module")
def planted(tmp_path_factory: pytest.TempPathFactory) -> Planted:
    return write_hunting_scenario(tmp_path_factory.mktemp("hunt") / "hunting.pml")


def tree_of(tmp_path: Path, detection: str, category: str = PROCESS) -> object:
    rules = rules_of(tmp_path, category, detection)
    assert not rules.skipped, rules.skipped
    return rules.rules[0].tree


# ---------------------------------------------------------------- the usable form

FORM_CASES = [
    ("Image: 'C:\\a.exe'", Match("Image", Relation.EQUALS, ("C:\\a.exe",))),
    ("Image|startswith: 'C:\\'", Match("Image", Relation.STARTS_WITH, ("C:\\",))),
    ("Image|endswith: '\\a.exe'", Match("Image", Relation.ENDS_WITH, ("\\a.exe",))),
    ("CommandLine|contains: ' -enc '", Match("CommandLine", Relation.CONTAINS, (" -enc ",))),
    (
        "Image:\n        - 'C:\\a.exe'\n        - 'C:\\b.exe'",
        Match("Image", Relation.IN, ("C:\\a.exe", "C:\\b.exe")),
    ),
    # In a rule's text \\ before a wildcard is a backslash, \* a star; * and ? are wildcards.
    ("Image: 'C:\\\\*\\a?.exe'", Match("Image", Relation.REGEX, ("(?s)^C:\\\\.*\\\\a.\\.exe\\z",))),
    ("Image: 'C:\\*.exe'", Match("Image", Relation.EQUALS, ("C:*.exe",))),
    ("Image|cased: 'A.exe'", Match("Image", Relation.EQUALS, ("A.exe",), case_sensitive=True)),
    ("CommandLine|re: '\\s-k\\s'", Match("CommandLine", Relation.REGEX, ("\\s-k\\s",), True)),
    ("CommandLine|re|i: 'abc'", Match("CommandLine", Relation.REGEX, ("abc",))),
    ("ProcessId|gte: 10", Match("ProcessId", Relation.GTE, (10,))),
    ("ProcessId|lt: 10", Match("ProcessId", Relation.LT, (10,))),
    ("ProcessId: 6100", Match("ProcessId", Relation.EQUALS, (6100,))),
    ("CommandLine: null", Match("CommandLine", Relation.NULL)),
    ("CommandLine|exists: true", Match("CommandLine", Relation.EXISTS)),
    ("CommandLine|exists: false", Match("CommandLine", Relation.NULL)),
    (
        "CommandLine|contains|all:\n        - a\n        - b",
        AllOf(
            (
                Match("CommandLine", Relation.CONTAINS, ("a",)),
                Match("CommandLine", Relation.CONTAINS, ("b",)),
            )
        ),
    ),
    (
        "CommandLine|contains|windash: ' -f '",
        AnyOf(
            tuple(
                Match("CommandLine", Relation.CONTAINS, (f" {dash}f ",))
                for dash in ("-", "/", "\u2013", "\u2014", "\u2015")
            )
        ),
    ),
]


@pytest.mark.parametrize(("item", "expected"), FORM_CASES)
def test_modifiers_in_the_usable_form(tmp_path: Path, item: str, expected: object) -> None:
    assert tree_of(tmp_path, f"sel:\n    {item}\ncondition: sel") == expected


def test_cidr_and_field_references_in_the_usable_form(tmp_path: Path) -> None:
    tree = tree_of(
        tmp_path,
        "sel:\n    DestinationIp|cidr: 10.0.0.0/8\n    Image|fieldref: ParentImage\ncondition: sel",
        "network_connection",
    )
    assert isinstance(tree, AllOf)
    cidr, reference = tree.parts
    assert cidr == Match("DestinationIp", Relation.CIDR, (ipaddress.ip_network("10.0.0.0/8"),))
    assert isinstance(reference, Match) and reference.relation is Relation.EQUALS
    assert reference.values[0].field == "ParentImage"  # type: ignore[union-attr]


def test_a_negated_value_is_a_not(tmp_path: Path) -> None:
    tree = tree_of(tmp_path, "sel:\n    Image|neq: 'C:\\a.exe'\ncondition: sel")
    assert tree == Not(Match("Image", Relation.EQUALS, ("C:\\a.exe",)))


# ---------------------------------------------------------------- evaluation on a capture

# (detection, labels of the process creations found)
EVALUATION_CASES = [
    # letter case and wildcards
    ("sel:\n    Image|endswith: '\\POWERSHELL.EXE'\ncondition: sel", {"start powershell"}),
    ("sel:\n    Image|cased: 'c:\\windows\\system32\\rundll32.exe'\ncondition: sel", set()),
    ("sel:\n    Image: 'c:\\windows\\\\*\\rund??32.exe'\ncondition: sel", {"create rundll32"}),
    ("sel:\n    CommandLine|re: 'Powershell'\ncondition: sel", set()),
    ("sel:\n    CommandLine|re|i: 'Powershell\\.exe -no'\ncondition: sel", {"start powershell"}),
    ("sel:\n    CommandLine|re: '\\.dll,St'\ncondition: sel", {"create rundll32"}),
    # numbers
    ("sel:\n    ProcessId|gt: 6100\ncondition: sel", {"create rundll32"}),
    ("sel:\n    ProcessId|lte: 6100\ncondition: sel", {"start powershell"}),
    # null, exists: the rundll32 creation has no Process Start, so no current directory
    ("sel:\n    CurrentDirectory: null\ncondition: sel", {"create rundll32"}),
    ("sel:\n    CurrentDirectory|exists: true\ncondition: sel", {"start powershell"}),
    # encodings of the value
    (
        "sel:\n    CommandLine|wide|base64offset|contains: 'IEX'\ncondition: sel",
        {"start powershell"},
    ),
    ("sel:\n    CommandLine|base64|contains: 'I'\ncondition: sel", set()),
    ("sel:\n    CommandLine|windash|contains: '/noprofile'\ncondition: sel", {"start powershell"}),
    ("sel:\n    ParentImage|fieldref: Image\ncondition: sel", set()),
    ("sel:\n    CommandLine|fieldref|contains: ParentImage\ncondition: sel", set()),
    # the condition language
    (
        "a:\n    Image|endswith: '\\powershell.exe'\nb:\n    Image|endswith: '\\rundll32.exe'\n"
        "condition: a or b",
        {"start powershell", "create rundll32"},
    ),
    (
        "sel_a:\n    Image|endswith: '\\powershell.exe'\nsel_b:\n    IntegrityLevel: High\n"
        "condition: all of sel_*",
        {"start powershell"},
    ),
    (
        "sel_a:\n    Image|endswith: '\\powershell.exe'\n"
        "sel_b:\n    Image|endswith: '\\rundll32.exe'\n"
        "condition: 1 of sel_*",
        {"start powershell", "create rundll32"},
    ),
    (
        "a:\n    Image|endswith: '\\powershell.exe'\nb:\n    ProcessId: 6100\n"
        "condition: all of them",
        {"start powershell"},
    ),
    (
        "a:\n    Image|endswith: '\\powershell.exe'\nb:\n    ProcessId: 1\ncondition: 1 of them",
        {"start powershell"},
    ),
    (
        "a:\n    ProcessId|gte: 0\nb:\n    Image|endswith: '\\powershell.exe'\nc:\n"
        "    ProcessId: 6100\ncondition: a and not (b and not c)",
        {"start powershell", "create rundll32"},
    ),
    (
        "a:\n    ProcessId|gte: 0\nb:\n    Image|endswith: '\\powershell.exe'\nc:\n"
        "    ProcessId: 6100\ncondition: a and not (b or c)",
        {"create rundll32"},
    ),
    # a list of maps: alternatives; one on a field captures do not record never matches
    (
        "sel:\n    - OriginalFileName: RUNDLL32.EXE\n    - Image|endswith: '\\rundll32.exe'\n"
        "condition: sel",
        {"create rundll32"},
    ),
    (
        "sel:\n    - OriginalFileName: PowerShell.EXE\n    - Hashes|contains: 'MD5='\n"
        "other:\n    Image|endswith: '\\rundll32.exe'\ncondition: sel or other",
        {"create rundll32"},
    ),
    # several conditions are alternatives
    (
        "a:\n    Image|endswith: '\\powershell.exe'\nb:\n    Image|endswith: '\\rundll32.exe'\n"
        "condition:\n    - a\n    - b",
        {"start powershell", "create rundll32"},
    ),
]


@pytest.mark.parametrize(("detection", "labels"), EVALUATION_CASES)
def test_modifiers_and_conditions_on_a_capture(
    planted: Planted, tmp_path: Path, detection: str, labels: set[str]
) -> None:
    assert found(planted.path, rules_of(tmp_path, PROCESS, detection)) == planted.indices(*labels)


# ---------------------------------------------------------------- what cannot be used


SKIP_CASES = [
    ("sel:\n    OriginalFileName: a.exe\ncondition: sel", "it needs OriginalFileName"),
    (
        "sel:\n    Image|endswith: '\\a.exe'\n    Hashes|contains: MD5\ncondition: sel",
        "it needs Hashes",
    ),
    (
        "sel:\n    Image|endswith: '\\a.exe'\nfilter:\n    Signed: 'true'\n"
        "condition: sel and not filter",
        "it excludes events by Signed",
    ),
    ("keywords:\n    - mimikatz\ncondition: keywords", "a value without a field"),
    ("sel:\n    Image|expand: '%folder%\\a.exe'\ncondition: sel", "placeholders"),
    ("sel:\n    CommandLine|re: '(?<=a)b'\ncondition: sel", "is invalid"),
    ("sel:\n    Image|nosuch: a\ncondition: sel", "Unknown modifier"),
    ("sel:\n    Image: a\ncondition: sel and missing", "missing"),
    ("sel:\n    Image: a\ncondition: sel | count() > 5", "pipe"),
]


@pytest.mark.parametrize(("detection", "reason"), SKIP_CASES)
def test_rules_that_cannot_be_used_are_skipped_with_a_reason(
    tmp_path: Path, capfd: pytest.CaptureFixture[str], detection: str, reason: str
) -> None:
    rules = rules_of(tmp_path, PROCESS, detection)
    assert not rules.rules
    [skipped] = rules.skipped
    assert reason in skipped.reason and skipped.file.endswith("rule.yml")
    assert capfd.readouterr().err == ""  # RE2 logs nothing of a refused pattern


def test_log_sources_that_captures_do_not_feed(tmp_path: Path) -> None:
    texts = {
        "change.yml": rule_text("file_change", "sel:\n    Image: a\ncondition: sel"),
        "linux.yml": rule_text(PROCESS, "sel:\n    Image: a\ncondition: sel").replace(
            "product: windows", "product: linux"
        ),
        "service.yml": "title: t\nlogsource:\n    product: windows\n    service: security\n"
        "detection:\n    sel:\n        EventID: 4624\n    condition: sel\n",
    }
    rules = load_rules(write_rules(tmp_path / "r", texts))
    reasons = {Path(s.file).name: s.reason for s in rules.skipped}
    assert not rules.rules and rules.total == 3
    assert "category file_change" in reasons["change.yml"]
    assert "product linux" in reasons["linux.yml"]
    assert "service security" in reasons["service.yml"]


# ---------------------------------------------------------------- files and collections


def test_collections_folders_and_levels(tmp_path: Path) -> None:
    collection = (
        "action: global\nlevel: medium\nlogsource:\n    category: process_creation\n"
        "    product: windows\ndetection:\n    condition: sel\n---\n"
        "title: first\nid: 5b7f0f36-8ec7-4dd4-9c1f-3a1d8f0b6f11\ndetection:\n"
        "    sel:\n        Image: a\n---\ntitle: second\ndetection:\n    sel:\n        Image: b\n"
    )
    folder = write_rules(
        tmp_path / "rules",
        {
            "c.yaml": collection,
            "deep/one.yml": "",  # written below: folders are walked at any depth
            "notes.txt": "not a rule",
        },
    )
    (folder / "deep" / "one.yml").write_text(
        rule_text(
            PROCESS,
            "sel:\n    Image: c\ncondition: sel",
            level="critical",
            tags=("attack.t1547.001",),
        ),
        encoding="utf-8",
    )
    rules = load_rules(folder)
    assert sorted(r.title for r in rules.rules) == ["first", "second", "test rule"]
    assert {r.level for r in rules.rules} == {"medium", "critical"}
    assert rules.rules[0].id == "5b7f0f36-8ec7-4dd4-9c1f-3a1d8f0b6f11"
    assert [r.title for r in rules.chosen("high").rules] == ["test rule"]
    assert [r.title for r in rules.chosen(tags=["ATTACK.T1547"]).rules] == ["test rule"]
    assert rules.chosen(tags=["attack.t154"]).rules == ()
    assert len(load_rules([folder / "c.yaml", folder / "deep"]).rules) == 3


def test_correlation_rules_are_skipped(tmp_path: Path) -> None:
    texts = {
        "base.yml": rule_text(PROCESS, "sel:\n    Image: a\ncondition: sel", rule_id=""),
        "corr.yml": "title: many\nname: many\ncorrelation:\n    type: event_count\n"
        "    rules:\n        - test rule\n    group-by:\n        - Image\n    timespan: 1h\n"
        "    condition:\n        gte: 5\n",
    }
    texts["base.yml"] = texts["base.yml"].replace(
        "title: test rule", "title: test rule\nname: test rule"
    )
    rules = load_rules(write_rules(tmp_path / "r", texts))
    assert [r.title for r in rules.rules] == ["test rule"]
    assert [s.reason for s in rules.skipped] == ["correlation rules are not supported"]


def test_a_missing_path_is_an_error(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="no such file or folder"):
        load_rules(tmp_path / "nothing")


HOSTILE_FILES = {
    "syntax.yml": ("title: [unclosed\n", "while parsing"),
    "list.yml": ("- just\n- a list\n", "not a mapping"),
    "python.yml": ("title: !!python/object/apply:os.system ['echo hi']\n", "could not determine"),
    "bomb.yml": (
        "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
        "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
        "aliases",
    ),
    "deep.yml": ("title: t\ndetection: " + "[" * 5000 + "]" * 5000 + "\n", ""),
    "latin1.yml": (b"title: caf\xe9\n", "not UTF-8"),
    "huge.yml": ("#" * (MAX_RULE_BYTES + 1), "larger than"),
    "duplicate.yml": ("title: a\ntitle: b\n", "Duplicate key"),
}


def test_hostile_rule_files_are_reported_and_skipped(tmp_path: Path) -> None:
    folder = tmp_path / "rules"
    folder.mkdir()
    for name, (content, _) in HOSTILE_FILES.items():
        data = content if isinstance(content, bytes) else content.encode("utf-8")
        (folder / name).write_bytes(data)
    (folder / "link.yml").symlink_to("/etc/passwd")
    (folder / "good.yml").write_text(rule_text(PROCESS, "sel:\n    Image: a\ncondition: sel"))
    rules = load_rules(folder)
    assert [r.title for r in rules.rules] == ["test rule"]  # the others cannot stop it
    reasons = {Path(s.file).name: s.reason for s in rules.skipped}
    assert set(reasons) == {*HOSTILE_FILES, "link.yml"}
    for name, (_, reason) in HOSTILE_FILES.items():
        assert reason in reasons[name], (name, reasons[name])
    assert "not followed" in reasons["link.yml"]


@pytest.mark.parametrize("condition", ["(" * 3000 + "sel" + ")" * 3000, "not " * 3000 + "sel"])
def test_deeply_nested_conditions_load_or_are_skipped(tmp_path: Path, condition: str) -> None:
    rules = rules_of(tmp_path, PROCESS, f"sel:\n    Image: a\ncondition: {condition}")
    assert rules.total == 1 and all(s.reason for s in rules.skipped)


def test_a_rule_file_that_is_no_regular_file_is_not_opened(tmp_path: Path) -> None:
    fifo = tmp_path / "rules.yml"
    os.mkfifo(fifo)  # opening it would wait for a writer
    for named in (fifo, tmp_path):  # by its name, or in a folder
        rules = load_rules(named)
        assert [(s.file, s.reason) for s in rules.skipped] == [(str(fifo), "not a regular file")]


def test_rules_stop_at_their_time_limit(tmp_path: Path, planted: Planted) -> None:
    import vantrel

    rules = rules_of(tmp_path, PROCESS, "sel:\n    ProcessId|gte: 0\ncondition: sel")
    with vantrel.open(planted.path) as log:
        with pytest.raises(vantrel.TimeoutError, match="time limit of 0 s"):
            log.hunt(rules, timeout=0)
        token = vantrel.CancelToken()
        token.cancel()
        with pytest.raises(vantrel.Cancelled):
            log.hunt(rules, cancel=token)
        with pytest.raises(ValueError, match="unknown level"):
            log.hunt(rules, level="severe")
