"""Start-up times: `import vantrel`, `vantrel --help` and `vantrel --version`, each against the
floor of starting the same interpreter with nothing to do.

Each case runs in a fresh process, from a folder outside the project, `--runs` times; the median
wall-clock and CPU (user + system) times are printed with their ratio to the floor's and to the
target. Run with the environment to measure: `.venv/bin/python bench/startup.py`.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Case:
    name: str
    argv: list[str]
    target_s: float | None


def cases(python: str) -> list[Case]:
    script = str(Path(python).with_name("vantrel"))
    return [
        Case("python -c pass (floor)", [python, "-c", "pass"], None),
        Case("import vantrel", [python, "-c", "import vantrel"], 0.100),
        Case("vantrel --help", [script, "--help"], 0.150),
        Case("python -m vantrel --help", [python, "-m", "vantrel", "--help"], 0.150),
        Case("vantrel --version", [script, "--version"], None),
    ]


def run_once(argv: list[str]) -> tuple[float, float]:
    """Wall-clock and CPU seconds of one run of argv, its output discarded."""
    start = time.perf_counter()
    pid = os.posix_spawn(
        argv[0],
        argv,
        os.environ,
        file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)],
    )
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(argv)} failed")
    return wall, usage.ru_utime + usage.ru_stime


def measure(case: Case, runs: int) -> tuple[float, float]:
    run_once(case.argv)  # warm the file cache
    samples = [run_once(case.argv) for _ in range(runs)]
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=21, help="runs of each case (median)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as cwd:
        os.chdir(cwd)
        rows = [(case, *measure(case, args.runs)) for case in cases(sys.executable)]
    floor_wall, floor_cpu = rows[0][1], rows[0][2]
    print("| Case | Wall (ms) | CPU (ms) | Wall / floor | Target (ms) | Wall / target |")
    print("|---|---:|---:|---:|---:|---:|")
    for case, wall, cpu in rows:
        target = f"{case.target_s * 1000:.0f}" if case.target_s else ""
        of_target = f"{wall / case.target_s:.2f}" if case.target_s else ""
        print(
            f"| {case.name} | {wall * 1000:.1f} | {cpu * 1000:.1f} | {wall / floor_wall:.1f} | "
            f"{target} | {of_target} |"
        )
    print(f"\nfloor CPU {floor_cpu * 1000:.1f} ms; {args.runs} runs of each case, medians")


if __name__ == "__main__":
    main()
