"""Timings of the count and summary views against one filter pass over the same log.

Each view runs alternately with its floor so both see the same machine load; the medians and
their ratio are printed. Floors: a header-only filter pass (`pid >= 0`, every event read but no
string built) and a path filter pass (`path ~ zzzz`, every path read). Goals: each view within
2x of the header pass; the file summary within 1.5x of the path pass.

Usage: PYTHONPATH=build/dev:. .venv/bin/python bench/views.py [--events N] [--repeats R]
"""

from __future__ import annotations

import argparse
import resource
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass

from cached import synthetic_log

import vantrel
from vantrel.analysis import views

HEADER_PASS = "pid >= 0"
PATH_PASS = "path ~ zzzz"


@dataclass(frozen=True)
class Case:
    name: str
    run: Callable[[vantrel.Log], object]
    floor: str  # the filter text of the pass it is measured against
    goal: float


CASES = [
    Case("count_by(process_name)", lambda log: views.count_by(log, "process_name"), HEADER_PASS, 2),
    Case("count_by(path)", lambda log: views.count_by(log, "path"), HEADER_PASS, 2),
    Case("summary(file)", lambda log: views.summary(log, "file"), PATH_PASS, 1.5),
    Case("summary(registry)", lambda log: views.summary(log, "registry"), HEADER_PASS, 2),
    Case("summary(network)", lambda log: views.summary(log, "network"), HEADER_PASS, 2),
    Case("summary(process)", lambda log: views.summary(log, "process"), HEADER_PASS, 2),
]


def seconds(fn: Callable[[], object]) -> float:
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def paired(log: vantrel.Log, case: Case, repeats: int) -> tuple[float, float, float]:
    """Median times of the view, the header pass and the path pass, run in turn."""
    runs: list[tuple[float, float, float]] = []
    for _ in range(repeats):
        view_s = seconds(lambda: case.run(log))
        header_s = seconds(lambda: log.count(HEADER_PASS))
        runs.append((view_s, header_s, seconds(lambda: log.count(PATH_PASS))))
    view, header, path = (statistics.median(r[i] for r in runs) for i in range(3))
    return view, header, path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    with vantrel.open(synthetic_log(args.events)) as log:
        log.count(HEADER_PASS)  # brings the file into the page cache
        header, path_pass = (
            seconds(lambda: log.count(HEADER_PASS)),
            seconds(lambda: log.count(PATH_PASS)),
        )
        print(f"{len(log):,} events; header pass {header:.3f} s, path pass {path_pass:.3f} s")
        heads = ("view s", "header s", "ratio", "path s", "ratio")
        print(f"{'view':24} " + " ".join(f"{h:>8}" for h in heads) + "  goal")
        for case in CASES:
            view_s, header_s, path_s = paired(log, case, args.repeats)
            goal_floor = header_s if case.floor == HEADER_PASS else path_s
            mark = "ok" if view_s / goal_floor <= case.goal else "over"
            floor_name = "header" if case.floor == HEADER_PASS else "path"
            print(
                f"{case.name:24} {view_s:8.3f} {header_s:8.3f} {view_s / header_s:8.2f} "
                f"{path_s:8.3f} {view_s / path_s:8.2f}  {case.goal:.1f}x {floor_name}: {mark}"
            )
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory {peak_mib:.0f} MiB")


if __name__ == "__main__":
    main()
