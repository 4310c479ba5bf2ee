"""The `hunt` command: detection rules (Sigma) over logs, their detections as a table grouped by
rule, JSON lines, JSON or CSV."""

from __future__ import annotations

import json
import sys
from collections import Counter
from collections.abc import Sequence
from contextlib import AbstractContextManager
from pathlib import Path
from typing import TYPE_CHECKING, Any

import click

from vantrel import export
from vantrel.cli.common import (
    format_option,
    print_table,
    recover_option,
    table_console,
    timeout_option,
    user_errors,
)
from vantrel.times import column_texts

if TYPE_CHECKING:
    import pyarrow

    from vantrel.hunt.rules import RuleSet
    from vantrel.reads import Reads

LEVEL_CHOICES = ("low", "medium", "high", "critical")
FORMATS = ("table", "jsonl", "json", "csv")
# The columns of a rule's detections in the table (the rule is the group's heading).
TABLE_COLUMNS = ("event_index", "log", "timestamp", "process_name", "pid", "operation", "path")
# Reasons for skipping listed in the summary; the rest are counted together.
SUMMARY_REASONS = 10


def open_source(paths: Sequence[str], recover: bool) -> AbstractContextManager[Reads[Any]]:
    """One log file as a log; several, globs or folders as a set."""
    from vantrel.api import Log
    from vantrel.sets.logset import open_many
    from vantrel.sets.paths import GLOB_CHARACTERS

    if len(paths) == 1:
        path = Path(paths[0])
        if path.is_file() or not (path.exists() or GLOB_CHARACTERS.intersection(paths[0])):
            return Log(path, recover=recover)
    return open_many(paths, recover=recover)


def detection_rows(table: pyarrow.Table) -> list[dict[str, Any]]:
    """The detections as rows: times as rows show them (UTC), details as objects."""
    names = table.column_names
    columns = {n: column_texts(table[n]) or table[n].to_pylist() for n in names}
    rows = [dict(zip(names, values, strict=True)) for values in zip(*columns.values(), strict=True)]
    for row in rows:
        row["detail"] = json.loads(row["detail"]) if row["detail"] else None
    return rows


def skipped_summary(rules: RuleSet, used: int) -> str:
    """How many rules were found, used and skipped, and the most common reasons."""
    lines = [f"Rules: {rules.total:,} found, {used:,} used, {len(rules.skipped):,} skipped"]
    reasons = Counter(s.reason for s in rules.skipped)
    for reason, count in reasons.most_common(SUMMARY_REASONS):
        lines.append(f"  {count:>5,}  {reason}")
    rest = sum(reasons.values()) - sum(n for _, n in reasons.most_common(SUMMARY_REASONS))
    if rest:
        lines.append(f"  {rest:>5,}  other reasons (--format json lists every skipped rule)")
    return "\n".join(lines)


def print_grouped(rows: list[dict[str, Any]], names: Sequence[str]) -> None:
    """Detections grouped by rule, the most severe rules first, then the most detections."""
    from vantrel.hunt.convert import LEVELS

    groups: dict[str, list[dict[str, Any]]] = {}
    for row in rows:
        groups.setdefault(row["rule_id"] or row["rule_title"], []).append(row)

    def severity(group: list[dict[str, Any]]) -> tuple[int, int, str]:
        level = group[0]["level"]
        rank = LEVELS.index(level) if level in LEVELS else -1
        return -rank, -len(group), group[0]["rule_title"]

    console = table_console()
    shown = [n for n in TABLE_COLUMNS if n in names]
    for group in sorted(groups.values(), key=severity):
        first = group[0]
        count = f"{len(group)} detection{'s' if len(group) != 1 else ''}"
        console.print(
            f"[bold]{(first['level'] or 'no level').upper()}[/bold]  {first['rule_title']}  "
            f"({count})",
            markup=True,
            highlight=False,
            soft_wrap=True,
        )
        console.print(f"rule {first['rule_id']}  tags: {', '.join(first['tags'])}", soft_wrap=True)
        print_table(console, group, shown)
        console.print()


def write_csv(rows: list[dict[str, Any]], names: Sequence[str]) -> None:
    cells = [{**row, "tags": ", ".join(row["tags"])} for row in rows]
    export.write_csv([cells], list(names), sys.stdout, header=list(names))


def json_document(rules: RuleSet, used: int, rows: list[dict[str, Any]]) -> str:
    skipped = [{"file": s.file, "reason": s.reason} for s in rules.skipped]
    document = {
        "rules": {"total": rules.total, "used": used, "skipped": skipped},
        "detections": rows,
    }
    return json.dumps(document, ensure_ascii=False, indent=2) + "\n"


@click.command("hunt")
@click.argument("logs", nargs=-1, required=True)
@click.option(
    "--rules",
    "-r",
    "rule_paths",
    multiple=True,
    required=True,
    metavar="PATH",
    help="A rule file or a folder of rules (.yml, .yaml; repeatable).",
)
@click.option(
    "--level",
    type=click.Choice(LEVEL_CHOICES, case_sensitive=False),
    help="Only rules of at least this level.",
)
@click.option(
    "--tags",
    "tag_options",
    multiple=True,
    help="Only rules with one of these tags or a tag under one (attack.t1547 takes "
    "attack.t1547.001); comma separated or repeated.",
)
@format_option(FORMATS, "table")
@timeout_option
@recover_option
@user_errors
def hunt_command(
    logs: tuple[str, ...],
    rule_paths: tuple[str, ...],
    level: str | None,
    tag_options: tuple[str, ...],
    fmt: str,
    timeout: float | None,
    recover: bool,
) -> None:
    """Find the events that detection rules (Sigma) describe in LOGS (a log, several, globs
    or folders of logs).

    The rules of the Windows log sources a capture feeds are used (process_creation,
    file_event, file_delete, file_rename, file_access, registry_set, registry_add,
    registry_delete, registry_event, network_connection, image_load); the others are
    skipped with their reason, summed up on standard error (every one with --format json).

    Example: vantrel hunt capture.pml --rules sigma/rules/windows --level high
    """
    from vantrel.arrow import require

    require("sigma", "hunt")
    from vantrel.columnar import StopWhen
    from vantrel.hunt.rules import load_rules
    from vantrel.hunt.run import detection_table, detections

    tags = [t.strip() for option in tag_options for t in option.split(",") if t.strip()]
    stop = StopWhen.starting_now(timeout, call="hunt")
    rules = load_rules(rule_paths, stop=stop)
    chosen = rules.chosen(level.lower() if level else None, tags)
    with open_source(logs, recover) as source:
        found = list(detections(source, chosen, stop=stop))
        table = detection_table(found, bool(source.origin_columns))
    rows = detection_rows(table)
    used = len(chosen.rules)
    if fmt == "json":
        sys.stdout.write(json_document(rules, used, rows))
        return
    if fmt == "jsonl":
        export.write_jsonl([rows], sys.stdout)
    elif fmt == "csv":
        write_csv(rows, table.column_names)
    elif rows:
        print_grouped(rows, table.column_names)
    else:
        click.echo("No detections.")
    sys.stdout.flush()  # the data before the summary, on a terminal that shows both
    click.echo(skipped_summary(rules, used), err=True)
