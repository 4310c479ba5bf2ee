"""Helpers of the detection-rule tests: rules written for a test, and hunting with them."""

from __future__ import annotations

import os
import textwrap
from pathlib import Path

import vantrel
from vantrel.hunt import RuleSet, load_rules

# The public rules the tests read: ../shared/sigma/rules from the project root, or the folder
# VANTREL_SIGMA_RULES names (a work tree that lies elsewhere).
SHARED_RULES = Path(
    os.environ.get("VANTREL_SIGMA_RULES")
    or Path(__file__).resolve().parents[1].parent / "shared" / "sigma" / "rules"
)


def rule_text(
    category: str,
    detection: str,
    *,
    title: str = "test rule",
    level: str = "high",
    tags: tuple[str, ...] = ("attack.execution",),
    rule_id: str = "",
) -> str:
    """A rule of the log source `category` whose detection section is `detection` (YAML,
    without indentation)."""
    tag_lines = "".join(f"    - {tag}\n" for tag in tags)
    body = textwrap.indent(textwrap.dedent(detection).strip(), "    ")
    return (
        f"title: {title}\n"
        + (f"id: {rule_id}\n" if rule_id else "")
        + f"status: test\nlevel: {level}\ntags:\n{tag_lines}"
        + f"logsource:\n    category: {category}\n    product: windows\n"
        + f"detection:\n{body}\n"
    )


def write_rules(folder: Path, texts: dict[str, str]) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in texts.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text, encoding="utf-8")
    return folder


def rules_of(tmp_path: Path, category: str, detection: str) -> RuleSet:
    """The rule set of one rule written for a test."""
    folder = write_rules(tmp_path / "rules", {"rule.yml": rule_text(category, detection)})
    return load_rules(folder)


def found(log_path: Path, rules: RuleSet) -> set[int]:
    """The event indices the rules find in a log."""
    with vantrel.open(log_path) as log:
        return set(log.hunt(rules)["event_index"].to_pylist())
