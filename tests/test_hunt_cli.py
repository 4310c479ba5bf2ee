"""`vantrel hunt`, Log.hunt over a set of logs, and the public rules of the shared folder."""

from __future__ import annotations

import collections
import csv
import io
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("sigma")

from click.testing import CliRunner  # noqa: E402
from hunting import SHARED_RULES, rule_text, write_rules  # noqa: E402

import vantrel  # noqa: E402
from vantrel.cli import main  # noqa: E402
from vantrel.hunt import load_rules  # noqa: E402
from vantrel.synth.hunting import SOURCES, Planted, write_hunting_scenario  # noqa: E402

RUN_KEY_RULE = rule_text(
    "registry_set",
    "sel:\n    TargetObject|contains: '\\CurrentVersion\\Run\\'\n    Details|contains: rundll32\n"
    "condition: sel",
    title="Run key points at rundll32",
    level="high",
    tags=("attack.persistence", "attack.t1547.001"),
    rule_id="1c5a7c1e-0b7e-4d3f-9f0e-3c2b1a0d9e8f",
)
C2_RULE = rule_text(
    "network_connection",
    "sel:\n    Initiated: 'true'\n    Protocol: tcp\n    Image|endswith: '\\rundll32.exe'\n"
    "condition: sel",
    title="rundll32 connects out",
    level="medium",
    tags=("attack.command-and-control",),
)
UNUSABLE_RULE = rule_text("process_creation", "sel:\n    Hashes|contains: MD5\ncondition: sel")


@pytest.fixture(scope="module")
def planted(tmp_path_factory: pytest.TempPathFactory) -> Planted:
    return write_hunting_scenario(tmp_path_factory.mktemp("hunt") / "hunting.pml")


@pytest.fixture
def rules_dir(tmp_path: Path) -> Path:
    return write_rules(
        tmp_path / "rules",
        {"run.yml": RUN_KEY_RULE, "c2.yml": C2_RULE, "hashes.yml": UNUSABLE_RULE},
    )


def run(*args: str) -> tuple[int, str, str]:
    result = CliRunner().invoke(main, ["hunt", *args])
    return result.exit_code, result.stdout, result.stderr


def test_json_lines_one_detection_a_line(planted: Planted, rules_dir: Path) -> None:
    code, out, err = run(str(planted.path), "--rules", str(rules_dir), "-f", "jsonl")
    assert code == 0, err
    rows = [json.loads(line) for line in out.splitlines()]
    assert [(r["rule_title"], r["event_index"]) for r in rows] == [
        ("Run key points at rundll32", planted.events["run value set"]),
        ("rundll32 connects out", planted.events["c2 connect"]),
    ]
    first = rows[0]
    assert list(first) == [
        "rule_id", "rule_title", "level", "tags", "event_index", "timestamp",
        "process_name", "pid", "operation", "path", "detail",
    ]  # fmt: skip
    assert first["rule_id"] == "1c5a7c1e-0b7e-4d3f-9f0e-3c2b1a0d9e8f"
    assert first["tags"] == ["attack.persistence", "attack.t1547.001"]
    assert first["timestamp"] == "2024-06-03T09:00:02.0120000"  # the 13th event, 1 ms apart
    assert (first["process_name"], first["pid"], first["operation"]) == (
        "powershell.exe", 6100, "RegSetValue",
    )  # fmt: skip
    assert first["path"] == "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"
    assert first["detail"]["Type"] == "REG_SZ"
    assert "Rules: 3 found, 2 used, 1 skipped" in err
    assert "it needs Hashes" in err


def test_json_with_the_rules_used_and_skipped(planted: Planted, rules_dir: Path) -> None:
    code, out, _ = run(str(planted.path), "--rules", str(rules_dir), "-f", "json")
    document = json.loads(out)
    assert code == 0
    assert document["rules"]["total"] == 3 and document["rules"]["used"] == 2
    [skipped] = document["rules"]["skipped"]
    assert skipped["file"].endswith("hashes.yml") and "Hashes" in skipped["reason"]
    assert len(document["detections"]) == 2


def test_csv_and_the_table_grouped_by_rule(planted: Planted, rules_dir: Path) -> None:
    _, out, _ = run(str(planted.path), "--rules", str(rules_dir), "-f", "csv")
    rows = list(csv.DictReader(io.StringIO(out)))
    assert rows[0]["tags"] == "attack.persistence, attack.t1547.001"
    assert rows[0]["detail"].startswith("Type: REG_SZ, Length: ")
    code, out, err = run(str(planted.path), "--rules", str(rules_dir))
    assert code == 0
    lines = out.splitlines()
    # The most severe rule first, each with its count.
    assert lines[0].startswith("HIGH  Run key points at rundll32  (1 detection)")
    medium = next(i for i, line in enumerate(lines) if line.startswith("MEDIUM"))
    assert lines[medium] == "MEDIUM  rundll32 connects out  (1 detection)"
    assert "Rules: 3 found" in err and "Rules" not in out


@pytest.mark.parametrize(
    ("options", "titles"),
    [
        (["--level", "high"], {"Run key points at rundll32"}),
        (["--level", "MEDIUM"], {"Run key points at rundll32", "rundll32 connects out"}),
        (["--tags", "attack.t1547"], {"Run key points at rundll32"}),
        (["--tags", "attack.t1547.002,attack.command-and-control"], {"rundll32 connects out"}),
        (["--tags", "attack.t1"], set()),
    ],
)
def test_level_and_tags_choose_rules(
    planted: Planted, rules_dir: Path, options: list[str], titles: set[str]
) -> None:
    code, out, _ = run(str(planted.path), "--rules", str(rules_dir), "-f", "jsonl", *options)
    assert code == 0
    assert {json.loads(line)["rule_title"] for line in out.splitlines()} == titles


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--rules", "/nonexistent/rules"], "Error: /nonexistent/rules: no such file or folder"),
        (["--rules", "RULES", "--timeout", "0"], "Error: the hunt took longer than its time"),
        (["--rules", "RULES", "--level", "severe"], "Invalid value for '--level'"),
    ],
)
def test_errors_are_one_line(
    planted: Planted, rules_dir: Path, args: list[str], message: str
) -> None:
    args = [str(rules_dir) if a == "RULES" else a for a in args]
    code, _, err = run(str(planted.path), *args)
    assert code != 0 and message in err
    assert "Traceback" not in err


def test_a_set_of_logs_names_each_detections_log(planted: Planted, tmp_path: Path) -> None:
    for name in ("a.pml", "b.pml"):
        shutil.copy(planted.path, tmp_path / name)
    rules = load_rules(write_rules(tmp_path / "rules", {"run.yml": RUN_KEY_RULE}))
    with vantrel.open_many([tmp_path / "a.pml", tmp_path / "b.pml"]) as logs:
        table = logs.hunt(rules)
    index = planted.events["run value set"]
    assert table.select(["log", "event_index"]).to_pylist() == [
        {"log": "a.pml", "event_index": index},
        {"log": "b.pml", "event_index": index},
    ]
    frame = vantrel.open(tmp_path / "a.pml").hunt(rules).to_pandas()
    assert list(frame["rule_title"]) == ["Run key points at rundll32"]
    assert str(frame["timestamp"].dtype) == "datetime64[ns, UTC]"
    code, out, _ = run(str(tmp_path / "*.pml"), "--rules", str(tmp_path / "rules"), "-f", "jsonl")
    assert code == 0
    assert [json.loads(line)["log"] for line in out.splitlines()] == ["a.pml", "b.pml"]


def test_help_lists_hunt_without_loading_it() -> None:
    code = (
        "import sys; from vantrel.cli import main\n"
        "try: main(['--help'])\n"
        "except SystemExit: pass\n"
        "print('sigma' in sys.modules, 'vantrel.cli.hunt' in sys.modules)"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    assert "hunt" in out and out.strip().endswith("False False")


# ---------------------------------------------------------------- the public rules

shared = pytest.mark.skipif(not SHARED_RULES.is_dir(), reason="no shared rules folder")


@shared
def test_the_shared_rules_load_or_are_skipped_with_a_reason() -> None:
    files = sorted(SHARED_RULES.rglob("*.yml"))
    rules = load_rules(SHARED_RULES)
    assert rules.total == len(files) == 1730
    assert all(s.reason and s.file for s in rules.skipped)
    used = collections.Counter(r.source for r in rules.rules)
    per_folder = {d.name: len(list(d.glob("*.yml"))) for d in SHARED_RULES.iterdir()}
    report = {c: f"{used[c]} of {n}" for c, n in sorted(per_folder.items())}
    print("usable shared rules per log source:", report)
    # Every log source a capture feeds has most of its rules usable.
    for category, count in per_folder.items():
        if category in SOURCES or category == "file_access":
            assert used[category] >= count * 0.75, report
    assert used["file_change"] == 0  # no mapping: each skipped with its reason


@shared
def test_the_shared_rules_run_over_a_capture(planted: Planted) -> None:
    with vantrel.open(planted.path) as log:
        table = log.hunt(SHARED_RULES)
    titles = set(table["rule_title"].to_pylist())
    assert table.num_rows > 0
    # The planted Run value that starts rundll32 from the user's temporary folder.
    run_value = planted.events["run value set"]
    assert run_value in table["event_index"].to_pylist(), titles
