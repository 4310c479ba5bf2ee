"""`vantrel report --rules`: the Detections section in Markdown, HTML and JSON, limited to the
report's processes."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from click.testing import CliRunner
from hunting import rule_text, write_rules

from vantrel.analysis.report.model import report_from_json
from vantrel.cli import main
from vantrel.synth.hunting import Planted, write_hunting_scenario

RUNDLL = "Image|endswith: '\\rundll32.exe'\n"
RULES = {
    # Fires on the rundll32 process, started during the capture.
    "rundll.yml": rule_text(
        "image_load", f"selection:\n    {RUNDLL}condition: selection", title="Rundll loads"
    ),
    # Fires on processes of the capture's background only.
    "system.yml": rule_text(
        "image_load",
        "selection:\n    ImageLoaded|endswith: '.dll'\nfilter:\n    "
        + RUNDLL
        + "condition: selection and not filter",
        title="Other loads",
        level="critical",
    ),
}


@pytest.fixture(scope="module")
def planted(tmp_path_factory: pytest.TempPathFactory) -> Planted:
    return write_hunting_scenario(tmp_path_factory.mktemp("report") / "hunting.pml")


def report(planted: Planted, folder: Path, fmt: str, *process: str) -> str:
    args = ["report", str(planted.path), "--rules", str(folder), "--format", fmt]
    args += [a for p in process for a in ("--process", p)]
    result = CliRunner().invoke(main, args)
    assert result.exit_code == 0, result.output
    return result.output


def test_detections_of_the_chosen_processes(planted: Planted, tmp_path: Path) -> None:
    folder = write_rules(tmp_path / "rules", RULES)
    loaded = planted.events["payload loaded"]
    text = report(planted, folder, "md")
    section = text.split("## Detections", 1)[1].split("\n## ", 1)[0]
    assert f"| `Rundll loads` | high | `attack.execution` | 1 | {loaded} |" in section
    assert "Other loads" not in section  # not a process of the report
    html = report(planted, folder, "html")
    assert "<h2>Detections</h2>" in html and "Rundll loads" in html
    made = report_from_json(report(planted, folder, "json"))
    assert made.hunted and [d.title for d in made.detections] == ["Rundll loads"]
    assert made.detections[0].first_events == (loaded,)


def test_the_most_severe_first_over_a_whole_tree(planted: Planted, tmp_path: Path) -> None:
    folder = write_rules(tmp_path / "rules", RULES)
    made = json.loads(report(planted, folder, "json", "System"))
    titles = [d["title"] for d in made["detections"]]
    # System's tree holds every process, rundll32 among its descendants.
    assert titles == ["Other loads", "Rundll loads"]


def test_no_section_without_rules_and_a_note_when_none_fired(
    planted: Planted, tmp_path: Path
) -> None:
    result = CliRunner().invoke(main, ["report", str(planted.path)])
    assert "## Detections" not in result.output
    quiet = {"none.yml": rule_text("image_load", "s:\n    ImageLoaded: 'x'\ncondition: s")}
    text = report(planted, write_rules(tmp_path / "rules", quiet), "md")
    assert "## Detections\n\nNo rule fired." in text
