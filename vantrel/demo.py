"""Walk through what Vantrel reads from a built-in sample log.

Run with `python -m vantrel.demo [--events N] [--path FILE]`.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Iterable, Sequence
from pathlib import Path

import _pml_core

from vantrel.synth.generator import write_synthetic

DEFAULT_SAMPLE = Path("sample") / "sample.pml"
TABLE_COLUMNS = ["timestamp", "process_name", "pid", "operation", "result", "duration"]
PATH_COLUMNS = ["timestamp", "process_name", "operation", "path", "category", "result"]


def print_table(rows: Sequence[dict[str, object]], columns: Sequence[str], width: int = 48) -> None:
    def cell(value: object) -> str:
        text = str(value)
        return text if len(text) <= width else text[: width - 1] + "…"

    widths = [max([len(c)] + [len(cell(r.get(c, ""))) for r in rows]) for c in columns]
    print("  ".join(c.ljust(wd) for c, wd in zip(columns, widths, strict=True)))
    print("  ".join("-" * wd for wd in widths))
    for row in rows:
        print(
            "  ".join(cell(row.get(c, "")).ljust(wd) for c, wd in zip(columns, widths, strict=True))
        )


def section(title: str) -> None:
    print()
    print(f"== {title} ==")


def show_capture(core: _pml_core.VantrelCore) -> None:
    section("Capture")
    for key, value in sorted(core.system_details().items()):
        print(f"{key:20} {value}")
    section("Processes")
    procs = core.processes(0)
    print_table(procs, ["process_index", "pid", "parent_pid", "process_name", "user", "start_time"])


def show_events(
    core: _pml_core.VantrelCore, indices: Iterable[int], columns: Sequence[str]
) -> None:
    print_table(core.read_events_batch(list(indices), list(columns), 0), columns)


def show_details_by_class(core: _pml_core.VantrelCore, per_class: int = 3) -> None:
    section("A few events of each class, with their detail")
    wanted: dict[str, list[int]] = {}
    rows = core.read_events_batch(list(range(min(core.event_count, 5000))), ["event_class"], 0)
    for row in rows:
        bucket = wanted.setdefault(str(row["event_class"]), [])
        if len(bucket) < per_class:
            bucket.append(int(row["event_index"]))
    for event_class, indices in sorted(wanted.items()):
        print(f"-- {event_class}")
        for row in core.read_events_batch(indices, ["operation", "path", "detail"], 0):
            print(f"  #{row['event_index']} {row['operation']} {row['path']}")
            print(f"      {row['detail']}")


def show_filter(core: _pml_core.VantrelCore) -> None:
    if not hasattr(core, "filter_events"):
        return
    tree = {"AND": [["process_name", "regex", "notepad"], ["category", "regex", "^Write$"]]}
    section(f"Filter: {tree}")
    started = time.perf_counter()
    hits = core.filter_events(tree, 0)
    elapsed = time.perf_counter() - started
    print(f"{len(hits)} of {core.event_count} events match ({elapsed * 1000:.1f} ms)")
    show_events(core, hits[:15], PATH_COLUMNS)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=200_000, help="events in the sample log")
    parser.add_argument("--path", type=Path, default=None, help="where to write it")
    parser.add_argument("--force", action="store_true", help="overwrite an existing --path")
    args = parser.parse_args(argv)
    if args.events < 0:
        parser.error("--events must not be negative")
    # The built-in sample is ours to rewrite; a file the user names is kept unless --force.
    if args.path is None:
        args.path = DEFAULT_SAMPLE
    elif args.path.exists() and not args.force:
        parser.error(f"{args.path} exists; add --force to overwrite it")

    started = time.perf_counter()
    try:
        args.path.parent.mkdir(parents=True, exist_ok=True)
        write_synthetic(args.path, args.events, seed=7)
    except OSError as err:
        print(f"Error: cannot write {args.path}: {err.strerror or err}", file=sys.stderr)
        return 1
    print(f"Wrote {args.path} in {time.perf_counter() - started:.1f} s")

    started = time.perf_counter()
    core = _pml_core.VantrelCore(str(args.path))
    print(f"Opened in {(time.perf_counter() - started) * 1000:.1f} ms")
    print(f"Event count: {core.event_count}")
    show_capture(core)
    section("First 20 events")
    show_events(core, range(min(20, core.event_count)), TABLE_COLUMNS)
    section("Paths and categories")
    show_events(core, range(20, min(40, core.event_count)), PATH_COLUMNS)
    show_details_by_class(core)
    show_filter(core)
    core.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
