"""vantrel.dask.read_logs: a set of logs as a Dask DataFrame, read on a two-worker cluster."""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from test_convert import READ_FILE, write_set

import vantrel
from vantrel.synth.generator import write_synthetic

distributed = pytest.importorskip("distributed")
vantrel_dask = pytest.importorskip("vantrel.sets.dask")


@pytest.fixture(scope="module")
def logs(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    """The set of three logs, with a log without events in the middle."""
    root = tmp_path_factory.mktemp("dask")
    first, second, third = write_set(root)
    empty = root / "empty.pml"
    write_synthetic(empty, 0, 7, computer_name="DELTA")
    return [first, second, empty, third]


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    """Two worker processes of one thread each: every piece is pickled to a worker, which
    opens the log itself."""
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as connected,
    ):
        yield connected


def counts_apart(logs: list[Path], where: str | None) -> tuple[int, Counter[str]]:
    """The count and the per-operation counts of each log by the single-log API, summed."""
    total, by_operation = 0, Counter[str]()
    for path in logs:
        with vantrel.open(path) as log:
            total += log.count(where)
            table = log.count_by("operation", where)
            names, counts = table["operation"].to_pylist(), table["count"].to_pylist()
            by_operation.update(dict(zip(names, counts, strict=True)))
    return total, by_operation


@pytest.mark.parametrize("where", [None, READ_FILE])
def test_counts_on_a_cluster_equal_the_sums_over_single_logs(
    client: Any, logs: list[Path], where: str | None
) -> None:
    frame = vantrel_dask.read_logs(logs, where=where, events_per_partition=1500)
    total, by_operation = counts_apart(logs, where)
    assert len(frame) == total
    sizes = frame.groupby("operation").size().compute()
    assert {str(k): int(v) for k, v in sizes.items() if v} == dict(by_operation)


def test_pieces_lose_or_repeat_no_event(client: Any, logs: list[Path]) -> None:
    per_partition = 1234
    frame = vantrel_dask.read_logs(logs, ["operation", "pid"], events_per_partition=per_partition)
    with vantrel.open_many(logs) as whole:
        counts = [log.event_count for log in whole.logs]
        expected = whole.to_arrow(["operation", "pid"]).to_pylist()
    # Positions number the set's events in its order; each log starts a partition.
    offsets = [sum(counts[:i]) for i in range(len(counts))]
    starts = [
        o + s for o, n in zip(offsets, counts, strict=True) for s in range(0, n, per_partition)
    ]
    assert frame.npartitions == len(starts) == sum(math.ceil(n / per_partition) for n in counts)
    assert frame.divisions == (*starts, sum(counts) - 1)

    got = frame.compute()
    assert list(got.index) == list(range(len(expected)))
    assert got.astype(object).to_dict("records") == expected
    # Each partition's dtypes are those the frame announced before reading.
    assert [str(t) for t in got.dtypes] == [str(t) for t in frame.dtypes]


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"columns": ["nosuch"]}, ValueError, "Unknown field"),
        ({"where": "pid =="}, vantrel.FilterError, None),
        ({"events_per_partition": 0}, ValueError, "events_per_partition"),
    ],
)
def test_bad_arguments_fail_before_anything_runs(
    logs: list[Path], kwargs: dict[str, Any], error: type[Exception], message: str | None
) -> None:
    with pytest.raises(error, match=message):
        vantrel_dask.read_logs(logs, **kwargs)


def test_a_missing_log_is_named(tmp_path: Path) -> None:
    with pytest.raises(vantrel.LogError, match="no such file"):
        vantrel_dask.read_logs([tmp_path / "gone.pml"])
