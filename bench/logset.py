"""Timings of reads of a set of logs, one log at a time against several at once, and against
the floor: the same reads of each log on its own, added up.

Four synthetic logs (different computers, one 32-bit) are written once into bench/cache. Each
case runs its variants in turn, round after round, so that all see the same machine load; the
medians and their ratios to the floor are printed (below 1: faster than the floor).

Usage: PYTHONPATH=build/dev:. .venv/bin/python bench/logset.py [--events N] [--logs K]
       [--repeats R]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

from cached import log_set

import vantrel
from vantrel.sets.logset import LogSet

COLUMNS = ["timestamp", "process_name", "pid", "operation", "path", "result", "duration"]
PATH_FILTER = "path ~ chrome"

Variant = Callable[[], object]


def medians(variants: dict[str, Variant], repeats: int) -> dict[str, float]:
    """The median time of each variant, run in turn `repeats` times."""
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(repeats):
        for name, run in variants.items():
            started = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(values) for name, values in times.items()}


def at_once(many: LogSet, logs: int) -> LogSet:
    """The same open logs as a set that reads `logs` of them at the same time."""
    return LogSet(list(many.parts), logs_at_once=logs)


def report(case: str, timings: dict[str, float]) -> None:
    floor = timings["floor"]
    print(f"{case}")
    for name, seconds in timings.items():
        print(f"  {name:<22} {seconds:8.3f} s   {seconds / floor:5.2f}x floor")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--logs", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    paths = log_set(args.events, args.logs)
    print(f"{args.logs} logs of {args.events:,} events; medians of {args.repeats} rounds")
    with vantrel.open_many(paths) as many:
        singles = many.logs
        cases: dict[str, dict[str, Variant]] = {
            "to_arrow (7 columns)": {
                "floor": lambda: [log.to_arrow(COLUMNS) for log in singles],
                "one log at a time": lambda: at_once(many, 1).to_arrow(COLUMNS),
                "two logs at once": lambda: at_once(many, 2).to_arrow(COLUMNS),
                "four logs at once": lambda: at_once(many, 4).to_arrow(COLUMNS),
            },
            f"count({PATH_FILTER!r})": {
                "floor": lambda: sum(log.count(PATH_FILTER) for log in singles),
                "one log at a time": lambda: at_once(many, 1).count(PATH_FILTER),
                "two logs at once": lambda: at_once(many, 2).count(PATH_FILTER),
            },
            "count_by(operation)": {
                "floor": lambda: [log.count_by("operation") for log in singles],
                "set (default)": lambda: many.count_by("operation"),
            },
            "summary(file)": {
                "floor": lambda: [log.summary("file") for log in singles],
                "set (default)": lambda: many.summary("file"),
            },
        }
        for case, variants in cases.items():
            report(case, medians(variants, args.repeats))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
