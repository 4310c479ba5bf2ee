"""Timings of many captures as one dataset: `vantrel convert` with several worker processes
against one, and against the floor of exporting each log to Parquet on its own (added up);
a Dask group-by on a two-worker LocalCluster against open_many and a pyarrow group-by.

The four synthetic logs are those of bench/logset.py (written once into bench/cache). Each
case runs its variants in turn, round after round, so that all see the same machine load; the
medians and their ratios to the floor are printed (below 1: faster than the floor).

Usage: PYTHONPATH=build/dev:. .venv/bin/python bench/many.py [--events N] [--logs K]
       [--repeats R]
"""

from __future__ import annotations

import argparse
import shutil
import tempfile
from pathlib import Path

import pyarrow as pa
from cached import log_set
from logset import Variant, medians, report

import vantrel
from vantrel import export
from vantrel.sets import convert
from vantrel.sets.dask import read_logs


def conversions(paths: list[Path], work: Path) -> dict[str, Variant]:
    """Each variant writes into a fresh directory, removed afterwards."""

    def converted(jobs: int) -> Variant:
        def run() -> None:
            out = work / f"dataset_{jobs}"
            summary = convert.convert(paths, out, jobs=jobs)
            assert not summary.failed and len(summary.converted) == len(paths)
            shutil.rmtree(out)

        return run

    def exports() -> None:
        for path in paths:
            out = work / f"{path.stem}.parquet"
            with vantrel.open(path) as log:
                export.export(log, str(out), list(vantrel.DEFAULT_COLUMNS))
            out.unlink()

    return {"floor": exports, "convert --jobs 1": converted(1), "convert --jobs 2": converted(2)}


def group_bys(paths: list[Path], events_per_partition: int) -> dict[str, Variant]:
    from distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None)
    Client(cluster)
    expected: dict[str, int] = {}

    def floor() -> None:
        with vantrel.open_many(paths) as many:
            table = many.to_arrow(["operation"]).unify_dictionaries()
        counts = table.group_by("operation").aggregate([("operation", "count")])
        expected.update(zip(*counts.to_pydict().values(), strict=True))

    def dask() -> None:
        frame = read_logs(paths, ["operation"], events_per_partition=events_per_partition)
        sizes = frame.groupby("operation").size().compute()
        got = {str(k): int(v) for k, v in sizes.items() if v}
        assert not expected or got == expected, "Dask and pyarrow disagree"

    return {"floor": floor, "dask read_logs, 2 workers": dask}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--logs", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    paths = log_set(args.events, args.logs)
    print(f"{args.logs} logs of {args.events:,} events; medians of {args.repeats} rounds")
    with tempfile.TemporaryDirectory(dir=paths[0].parent) as work:
        timings = medians(conversions(paths, Path(work)), args.repeats)
    report("Parquet of every log (default columns); floor: one export per log", timings)
    speedup = timings["convert --jobs 1"] / timings["convert --jobs 2"]
    print(f"  convert --jobs 2 is {speedup:.2f}x as fast as --jobs 1 (goal: 1.7x)")
    pa.set_cpu_count(pa.cpu_count())
    report(
        "count per operation; floor: open_many(...).to_arrow + pyarrow group_by",
        medians(group_bys(paths, args.events // 2), args.repeats),
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
