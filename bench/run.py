"""Benchmarks of the hot paths, each against a floor measured in the same run.

Each case prints the project's median time, the floor's median time on the same events and
their ratio. Results go to bench/results.json.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass
from pathlib import Path

import _pml_bench
import _pml_core
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
from cached import CACHE_DIR, synthetic_log

import vantrel
from vantrel import export
from vantrel.synth.generator import FILE_PATHS, REGISTRY_PATHS

BENCH_DIR = Path(__file__).resolve().parent
RESULTS = BENCH_DIR / "results.json"

HEADER_TREE = {
    "AND": [
        ["event_class", "==", "File System"],
        ["operation", "regex", "^ReadFile$"],
        ["process_name", "regex", "^chrome\\.exe$"],
    ]
}
PATH_NEEDLE = "chrome"
PATH_REGEX = r"\\google\\chrome\\.*\.(dll|exe)$"
# A pattern without a text every match holds: every path is converted and searched.
PATH_REGEX_NO_TEXT = r"\.(dll|exe)$"
DETAIL_NEEDLE = "zzzz-not-in-any-detail"
# Literal relations, each against the substring rule of the same text (a plain pattern): the
# text of each is free of pattern syntax, so the substring rule never runs the regex engine.
LITERAL_CASES = (
    ("contains", "chrome"),
    ("excludes", "chrome"),
    ("begins_with", "HKLM"),
    ("ends_with", "dll"),
    ("equals_text", "chrome"),
)
# A list of 20 paths against a list of one of them.
LISTED_PATHS = [*FILE_PATHS, *REGISTRY_PATHS][:20]
BATCH_COLUMNS = [
    "timestamp",
    "process_name",
    "pid",
    "operation",
    "path",
    "result",
    "duration",
    "category",
    "tid",
    "event_class",
]
ARROW_COLUMNS = [
    "timestamp",
    "duration",
    "tid",
    "pid",
    "process_name",
    "operation",
    "result",
    "path",
]


@dataclass
class CaseResult:
    case: str
    events: int
    project_s: float
    floor_s: float
    ratio: float
    target: float

    @property
    def ok(self) -> bool:
        return self.ratio <= self.target


def median_time(fn: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def paired(
    project: Callable[[], object], floor: Callable[[], object], repeats: int
) -> tuple[float, float]:
    """Alternates project and floor runs so both see the same machine load."""
    p_times, f_times = [], []
    for _ in range(repeats):
        p_times.append(median_time(project, 1))
        f_times.append(median_time(floor, 1))
    return statistics.median(p_times), statistics.median(f_times)


def process_mask(core: _pml_core.VantrelCore, name: str) -> bytes:
    procs = core.processes(0)
    size = max(p["process_index"] for p in procs) + 1
    mask = bytearray(size)
    for p in procs:
        if p["process_name"].lower() == name:
            mask[p["process_index"]] = 1
    return bytes(mask)


def bench_open(path: Path, n: int, repeats: int) -> CaseResult:
    def project() -> None:
        _pml_core.VantrelCore(str(path)).close()

    p, f = paired(project, lambda: _pml_bench.open_floor(str(path)), repeats)
    return CaseResult("open", n, p, f, p / f, 1.5)


def bench_header(path: Path, n: int, repeats: int, threads: int, call: str) -> CaseResult:
    core = _pml_core.VantrelCore(str(path))
    mask = process_mask(core, "chrome.exe")
    view = _pml_bench.LogView(str(path))
    expected = view.header_scan(3, 23, mask, threads)
    assert len(core.filter_events(HEADER_TREE, 0, threads)) == expected
    core.close()
    if call == "first":

        def project() -> None:
            c = _pml_core.VantrelCore(str(path))
            c.filter_events(HEADER_TREE, 0, threads)
            c.close()

        def floor() -> None:
            _pml_bench.LogView(str(path)).header_scan(3, 23, mask, threads)
    else:
        core = _pml_core.VantrelCore(str(path))
        core.filter_events(HEADER_TREE, 0, threads)

        def project() -> None:
            core.filter_events(HEADER_TREE, 0, threads)

        def floor() -> None:
            view.header_scan(3, 23, mask, threads)

    p, f = paired(project, floor, repeats)
    return CaseResult(f"filter header-only, {threads} thread(s), {call} call", n, p, f, p / f, 1.5)


def bench_scan(
    path: Path,
    n: int,
    repeats: int,
    name: str,
    tree: object,
    floor: Callable[[], object],
    target: float,
) -> CaseResult:
    core = _pml_core.VantrelCore(str(path))
    core.filter_events(tree, 0, 1)
    p, f = paired(lambda: core.filter_events(tree, 0, 1), floor, repeats)
    core.close()
    return CaseResult(name, n, p, f, p / f, target)


def bench_versus(
    path: Path, n: int, repeats: int, name: str, tree: object, baseline: object, target: float
) -> CaseResult:
    """One filter against another filter of the project, on one thread each. The indices stay
    in the core (filter_indices), so that a filter matching more events pays no more for the
    Python list of them."""
    core = _pml_core.VantrelCore(str(path))
    core.filter_indices(tree, 0, 1)
    core.filter_indices(baseline, 0, 1)
    p, f = paired(
        lambda: core.filter_indices(tree, 0, 1),
        lambda: core.filter_indices(baseline, 0, 1),
        repeats,
    )
    core.close()
    return CaseResult(name, n, p, f, p / f, target)


def bench_batch(path: Path, repeats: int, with_detail: bool) -> CaseResult:
    core = _pml_core.VantrelCore(str(path))
    columns = BATCH_COLUMNS + (["detail"] if with_detail else [])
    start = core.event_count // 2
    indices = list(range(start, start + 1000))
    ready = _pml_bench.ReadyRows(core.read_events_batch(indices, columns, 0))
    p, f = paired(lambda: core.read_events_batch(indices, columns, 0), ready.build, repeats)
    core.close()
    label = "read_events_batch 1000 x 10" + (" + detail" if with_detail else "")
    return CaseResult(label, 1000, p, f, p / f, 1.5)


def arrow_summary(table: pa.Table) -> dict[str, object]:
    """The sums and counts the floor's columns_summary gives, taken from the project's table.
    Dictionaries differ per batch, so names are compared as the sorted event counts of each
    distinct value (the floor counts numeric keys: two keys with the same text, which the
    synthetic logs do not hold, would count apart)."""
    timestamps = table["timestamp"].cast(pa.int64())
    durations = table["duration"].cast(pa.int64())
    span = pc.min_max(timestamps).as_py()
    byte_sum = 0
    for chunk in table["path"].chunks:
        offsets = np.frombuffer(chunk.buffers()[1], np.int64)
        offsets = offsets[chunk.offset : chunk.offset + len(chunk) + 1]
        data = np.frombuffer(chunk.buffers()[2], np.uint8)[offsets[0] : offsets[-1]]
        byte_sum += int(data.sum(dtype=np.uint64))

    def counts(column: str) -> list[int]:
        per_value: dict[str, int] = {}
        for chunk in table[column].chunks:
            names = chunk.dictionary.to_pylist()
            found = np.bincount(chunk.indices.to_numpy(), minlength=len(names))
            for name, count in zip(names, found.tolist(), strict=True):
                per_value[name] = per_value.get(name, 0) + count
        return sorted(c for c in per_value.values() if c)

    return {
        "rows": table.num_rows,
        "tid_sum": pc.sum(table["tid"]).as_py(),
        "pid_sum": pc.sum(table["pid"]).as_py(),
        "timestamp_nulls": timestamps.null_count,
        "timestamp_min": span["min"],
        "timestamp_max": span["max"],
        "duration_nulls": durations.null_count,
        "duration_sum": pc.sum(durations).as_py(),
        "path_bytes": pc.sum(pc.binary_length(table["path"])).as_py(),
        "path_byte_sum": byte_sum,
        "operation_counts": counts("operation"),
        "result_counts": counts("result"),
        "process_name_counts": counts("process_name"),
    }


def bench_arrow(path: Path, n: int, repeats: int, threads: int, call: str) -> CaseResult:
    """to_arrow of eight columns over every event against the floor filling the same typed
    buffers, fresh ones on each call as a new table needs; checked once beforehand to give the
    same values."""
    tables = _pml_bench.EventTables(str(path))
    view = _pml_bench.LogView(str(path))
    log = vantrel.open(path)
    got = arrow_summary(log.to_arrow(ARROW_COLUMNS, num_threads=threads))
    expected = view.columns_summary(tables, threads)
    for key, value in expected.items():
        if isinstance(value, dict):
            expected[key] = sorted(value.values())
    assert got["rows"] == n == log.event_count, (got["rows"], n)
    mismatched = {k: (got[k], expected[k]) for k in got if got[k] != expected[k]}
    assert not mismatched, f"project and floor disagree: {mismatched}"
    if call == "first call":
        log.close()

        def project() -> None:
            with vantrel.open(path) as fresh:
                fresh.to_arrow(ARROW_COLUMNS, num_threads=threads)

        def floor() -> None:
            _pml_bench.LogView(str(path)).columns_fill(tables, threads, fresh=True)
    else:

        def project() -> None:
            log.to_arrow(ARROW_COLUMNS, num_threads=threads)

        def floor() -> None:
            view.columns_fill(tables, threads, fresh=True)

    p, f = paired(project, floor, repeats)
    log.close()
    return CaseResult(f"to_arrow 8 columns, {threads} thread(s), {call}", n, p, f, p / f, 1.3)


def bench_parquet(path: Path, n: int, repeats: int) -> CaseResult:
    """The Parquet export against its parts done apart: the columnar read of the same columns
    into a table, then pyarrow writing that table from memory (zstd, the same row groups)."""
    out = CACHE_DIR / "export.parquet"
    apart = CACHE_DIR / "apart.parquet"
    columns = list(vantrel.DEFAULT_COLUMNS)
    log = vantrel.open(path)

    def project() -> None:
        export.export(log, str(out), columns)

    def floor() -> None:
        table = log.to_arrow(columns)
        pq.write_table(table, apart, compression="zstd", row_group_size=65536)

    p, f = paired(project, floor, repeats)
    log.close()
    out.unlink(missing_ok=True)
    apart.unlink(missing_ok=True)
    return CaseResult("export parquet vs read + write from memory", n, p, f, p / f, 1.3)


def bench_csv(path: Path, events: int) -> CaseResult:
    """The CSV export of `events` events against the same rows read as dicts and written by
    Python, as exports were made before the columnar reader: the target is a sixth."""
    out = CACHE_DIR / "export.csv"
    where = f"event_index <= {events - 1}"
    log = vantrel.open(path)
    plan = log.plan_columns(list(export.CSV_DEFAULT_COLUMNS))

    def project() -> None:
        export.export(log, str(out), None, where)

    def rows_through_python() -> None:
        with out.open("w", encoding="utf-8", newline="") as handle:
            batches = log.read_batches(range(events), plan=plan)
            export.write_csv(batches, plan.names, handle)

    p, f = paired(project, rows_through_python, 1)
    log.close()
    out.unlink(missing_ok=True)
    return CaseResult("export csv vs rows through Python", events, p, f, p / f, 1 / 6)


def bench_scale(large: Path, small: Path, args: argparse.Namespace) -> list[CaseResult]:
    """Header-only filter cost per event on the large log over the same on the small log; the
    floor loop's own ratio shows what the memory hierarchy alone makes of the two sizes."""
    big = bench_header(large, args.large, args.repeats, 1, "second")
    small_header = bench_header(small, args.small, args.repeats * 4, 1, "second")

    def per_event(r: CaseResult, floor: bool) -> float:
        return (r.floor_s if floor else r.project_s) / r.events * 1e9

    out = []
    for floor, name in ((False, "scale: header filter"), (True, "scale: header floor loop")):
        per_large, per_small = per_event(big, floor), per_event(small_header, floor)
        out.append(
            CaseResult(
                f"{name} ns/event, 100k vs 10M",
                args.large,
                per_large,
                per_small,
                per_large / per_small,
                1.2,
            )
        )
    return out


def cpu_name() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def commit() -> str:
    try:
        out = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=BENCH_DIR
        )
        return out.stdout.strip() or "unknown"
    except OSError:
        return "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--large", type=int, default=10_000_000, help="events in the large log")
    parser.add_argument("--small", type=int, default=100_000, help="events in the small log")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument(
        "--only", default="", help="run only the cases whose name contains this text"
    )
    args = parser.parse_args()

    large, small = synthetic_log(args.large), synthetic_log(args.small)
    view = _pml_bench.LogView(str(large))
    small_view = _pml_bench.LogView(str(small))
    reps = args.repeats
    cases: list[tuple[str, Callable[[], CaseResult]]] = [
        ("open", lambda: bench_open(large, args.large, reps)),
    ]
    for threads in (1, 2):
        for call in ("first", "second"):
            cases.append(
                (
                    f"filter header-only, {threads} thread(s), {call} call",
                    lambda t=threads, c=call: bench_header(large, args.large, reps, t, c),
                )
            )
    path_cases = [
        ("filter path substring", PATH_NEEDLE, view.path_substring_scan, 1.5),
        ("filter path substring (vs UTF-16 search)", PATH_NEEDLE, view.path_utf16_scan, 2.0),
        ("filter path regex", PATH_REGEX, view.path_regex_scan, 1.2),
        ("filter path regex, no required text", PATH_REGEX_NO_TEXT, view.path_regex_scan, 1.5),
    ]
    for name, pattern, floor, target in path_cases:
        cases.append(
            (
                name,
                lambda n=name, p=pattern, f=floor, t=target: bench_scan(
                    large, args.large, reps, n, ["path", "regex", p], lambda: f(p, 1), t
                ),
            )
        )
    for relation, text in LITERAL_CASES:
        name = f"filter path {relation} vs substring rule"
        # "excludes" matches nearly every event: its baseline is the negated substring rule,
        # which hands back as many indices.
        substring = ["path", "regex", text]
        baseline = {"NOT": substring} if relation == "excludes" else substring
        cases.append(
            (
                name,
                lambda n=name, r=relation, t=text, b=baseline: bench_versus(
                    large, args.large, reps, n, ["path", r, t], b, 1.1
                ),
            )
        )
    cases.append(
        (
            "filter path in 20 paths vs in 1 path",
            lambda: bench_versus(
                large,
                args.large,
                reps,
                "filter path in 20 paths vs in 1 path",
                ["path", "in", LISTED_PATHS],
                ["path", "in", LISTED_PATHS[:1]],
                1.2,
            ),
        )
    )
    cases += [
        (
            "filter detail text",
            lambda: bench_scan(
                small,
                args.small,
                reps,
                "filter detail text",
                ["detail", "regex", DETAIL_NEEDLE],
                lambda: small_view.detail_build_scan(1),
                1.3,
            ),
        ),
        ("read_events_batch 1000 x 10", lambda: bench_batch(large, reps * 4, with_detail=False)),
        (
            "read_events_batch 1000 x 10 + detail",
            lambda: bench_batch(large, reps * 4, with_detail=True),
        ),
    ]
    for threads in (1, 2):
        for call in ("first call", "warm"):
            cases.append(
                (
                    f"to_arrow 8 columns, {threads} thread(s), {call}",
                    lambda t=threads, c=call: bench_arrow(large, args.large, reps, t, c),
                )
            )
    cases += [
        ("export parquet vs read + write from memory", lambda: bench_parquet(large, args.large, 3)),
        ("export csv vs rows through Python", lambda: bench_csv(large, 2_000_000)),
    ]
    results = [run() for name, run in cases if args.only in name]
    if args.only in "scale: header filter / floor loop ns/event":
        results += bench_scale(large, small, args)

    print(f"{'case':48} {'events':>10} {'project':>11} {'floor':>11} {'ratio':>6} {'target':>6}")
    for r in results:
        flag = "" if r.ok else "  (over target)"
        times = f"{r.project_s:>11.6f} {r.floor_s:>11.6f}"
        print(f"{r.case:48} {r.events:>10} {times} {r.ratio:>6.2f} {r.target:>6.2f}{flag}")
    meta = {
        "cpu": cpu_name(),
        "threads": os.cpu_count(),
        "commit": commit(),
        "python": platform.python_version(),
    }
    if args.only:
        return 0
    RESULTS.write_text(
        json.dumps(
            {"machine": meta, "results": [asdict(r) | {"ok": r.ok} for r in results]}, indent=2
        )
    )
    machine = f"{meta['cpu']}, {meta['threads']} hardware threads, commit {meta['commit']}"
    print(f"\n{machine}; written to {RESULTS}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
