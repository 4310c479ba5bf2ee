"""Timing of a hunt with every usable rule of a rule folder over a 2M-event synthetic log,
against the floor of one count with a path regex on the same log, in the same run; prints the
ratio, the share of rules used and the share evaluated wholly in the core (before any log is
read, and on this log, whose processes decide the parents' fields).

The rules are loaded once before the timing (loading parses YAML, whatever the log). A rule
set keeps the core trees of the rules that take nothing of a log: "hunt" is a hunt that has
them (a hunt's second log, or a second hunt), "hunt, first log" one that makes them. Each
variant runs in turn, round after round, so that all see the same machine load.

Usage: PYTHONPATH=build/dev:. .venv/bin/python bench/hunt.py [--events N] [--repeats R]
       [--rules DIR]
"""

from __future__ import annotations

import argparse
import os
import time
from dataclasses import replace
from pathlib import Path

from cached import synthetic_log
from logset import medians, report

import vantrel
from vantrel.columnar import NEVER_STOP
from vantrel.hunt import RuleSet, load_rules
from vantrel.hunt.form import HuntRule
from vantrel.hunt.mapping import mapping
from vantrel.hunt.narrow import translate
from vantrel.hunt.run import Hunter, LogHunt
from vantrel.hunt.translate import Context, source_plan

PATH_FILTER = r"path ~ 'windows\\.*\.dll$'"
RULES = Path(
    os.environ.get("VANTREL_SIGMA_RULES")
    or Path(__file__).resolve().parents[1].parent / "shared" / "sigma" / "rules"
)


def exact_on(log: vantrel.Log, rules: RuleSet) -> int:
    """How many rules run wholly in the core on this log."""
    by_source: dict[str, list[HuntRule]] = {}
    for rule in rules.rules:
        by_source.setdefault(rule.source, []).append(rule)
    hunt = LogHunt(log, Hunter(by_source, mapping()), NEVER_STOP)
    sources = hunt.hunter.mapped.sources
    return sum(
        translate(rule, hunt.context(source_plan(sources[rule.source]))).exact
        for rule in rules.rules
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rules", type=Path, default=RULES)
    args = parser.parse_args()
    path = synthetic_log(args.events)
    started = time.perf_counter()
    rules = load_rules(args.rules)
    loaded = time.perf_counter() - started
    mapped = mapping()
    exact = sum(
        translate(r, Context(source_plan(mapped.sources[r.source]), mapped)).exact
        for r in rules.rules
    )
    used = len(rules.rules)
    print(
        f"{used} of {rules.total} rules used ({used / rules.total:.1%}),"
        f" {exact} ({exact / used:.1%}) wholly in the core; loaded in {loaded:.1f} s"
    )
    with vantrel.open(path) as log:
        here = exact_on(log, rules)
        print(f"on this log, {here} ({here / used:.1%}) wholly in the core")
        timings = medians(
            {
                "floor": lambda: log.count(PATH_FILTER),
                "hunt": lambda: log.hunt(rules),
                "hunt, first log": lambda: log.hunt(replace(rules, translations={})),
            },
            args.repeats,
        )
        detections = log.hunt(rules).num_rows
    print(f"{args.events:,} events, {detections} detections; medians of {args.repeats} rounds")
    report(f"hunt against count({PATH_FILTER!r})", timings)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
