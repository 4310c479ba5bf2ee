"""`vantrel sql` over several logs and over a Parquet dataset directory."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.synth.generator import write_synthetic

pytest.importorskip("duckdb")
ds = pytest.importorskip("pyarrow.dataset")
pc = pytest.importorskip("pyarrow.compute")

# (file name, events, seed, 64-bit, computer)
LOGS = (("one.pml", 1200, 5, True, "ONE"), ("two.pml", 800, 6, False, "TWO"))
BY_COMPUTER = "SELECT computer, log, count(*) AS n FROM events GROUP BY ALL ORDER BY computer"


@pytest.fixture(scope="module")
def paths(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    directory = tmp_path_factory.mktemp("sqlset")
    for name, events, seed, is_64bit, computer in LOGS:
        write_synthetic(directory / name, events, seed, is_64bit, computer_name=computer)
    return [directory / name for name, *_ in LOGS]


def sql(*args: object) -> list[dict[str, object]]:
    result = CliRunner().invoke(main, ["sql", *map(str, args), "-f", "jsonl"])
    assert result.exit_code == 0, result.output
    return [json.loads(line) for line in result.output.splitlines()]


def single_counts(paths: list[Path], where: str | None = None) -> list[dict[str, object]]:
    rows = []
    for path, (name, *_, computer) in zip(paths, LOGS, strict=True):
        with vantrel.open(path) as log:
            rows.append({"computer": computer, "log": name, "n": log.count(where)})
    return rows


def test_sql_over_several_logs(paths: list[Path]) -> None:
    assert sql(*paths, BY_COMPUTER) == single_counts(paths)
    # A glob names the same set; a filter applies to every log.
    where = "operation ~ '^ReadFile$'"
    pattern = paths[0].parent / "*.pml"
    assert sql(pattern, BY_COMPUTER, "-w", where) == single_counts(paths, where)


def test_processes_and_modules_of_a_set_name_their_log(paths: list[Path]) -> None:
    expected_processes, expected_modules = [], []
    for path, (name, *_rest) in zip(paths, LOGS, strict=True):
        with vantrel.open(path) as log:
            processes = log.processes()
            modules = sum(len(log.modules(p["process_index"])) for p in processes)
        expected_processes.append({"log": name, "n": len(processes)})
        expected_modules.append({"log": name, "n": modules})
    by_log = "SELECT log, count(*) AS n FROM {} GROUP BY log ORDER BY log"
    assert sql(*paths, by_log.format("processes")) == expected_processes
    assert sql(*paths, by_log.format("modules")) == expected_modules
    # Events join their own log's processes.
    joined = sql(
        *paths,
        "SELECT bool_and(e.pid = p.pid) AS same, count(*) AS n FROM events e "
        "JOIN processes p ON p.log = e.log AND p.process_index = e.process_index",
    )
    assert joined == [{"same": True, "n": sum(events for _, events, *_ in LOGS)}]


@pytest.fixture(scope="module")
def dataset(paths: list[Path], tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The set written as a Hive-partitioned dataset (computer=, date=), with a temporary file
    and a manifest that readers must skip."""
    with vantrel.open_many(paths) as logs:
        table = logs.to_arrow(["timestamp", "duration", "pid", "operation", "path"])
    table = table.append_column("date", pc.strftime(table["timestamp"], "%Y-%m-%d"))
    table = table.set_column(
        table.column_names.index("computer"), "computer", table["computer"].cast("string")
    )
    out = tmp_path_factory.mktemp("dataset")
    ds.write_dataset(
        table,
        out,
        format="parquet",
        partitioning=["computer", "date"],
        partitioning_flavor="hive",
    )
    part = next(out.rglob("*.parquet"))
    (part.parent / ".half-written.parquet").write_bytes(b"PAR1 not finished")
    (out / "_manifest.json").write_text("{}")
    (out / "_manifest.parquet").write_bytes(b"not a dataset file")
    return out


def test_sql_over_a_dataset_directory(paths: list[Path], dataset: Path) -> None:
    assert sql(dataset, BY_COMPUTER) == single_counts(paths)
    reads = sql(
        dataset, "SELECT count(*) AS n FROM events WHERE operation = 'ReadFile' AND pid >= 1000"
    )
    with vantrel.open_many(paths) as logs:
        assert reads == [{"n": logs.count("operation ~ '^ReadFile$' and pid >= 1000")}]


def test_a_datasets_durations_are_seconds(paths: list[Path], dataset: Path) -> None:
    # Scanned by DuckDB's own dataset source, with its filters pushed down: pid's is, the
    # one on the durations (seconds, which the dataset stores as nanoseconds) is not.
    query = (
        "SELECT max(duration) AS longest, count(*) AS n FROM events "
        "WHERE pid >= 1000 AND duration > 0.001"
    )
    with vantrel.open_many(paths) as logs:
        table = logs.to_arrow(["duration"], "pid >= 1000")
    durations = [d for d in table["duration"].cast("int64").to_pylist() if d is not None]
    longest = max(durations)
    expected = {
        "longest": f"{longest // 10**9}.{longest % 10**9 // 100:07d}",
        "n": sum(1 for d in durations if d > 1_000_000),
    }
    assert sql(dataset, query) == [expected]


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["-w", "pid >= 1"], "apply to logs"),
        ([], "read_parquet cannot be used"),
    ],
)
def test_a_dataset_query_stays_inside_the_dataset(
    dataset: Path, extra: list[str], message: str
) -> None:
    query = "SELECT count(*) FROM events"
    if not extra:  # the connection still cannot read files itself
        query = f"SELECT count(*) FROM read_parquet('{next(dataset.rglob('*.parquet'))}')"
    result = CliRunner().invoke(main, ["sql", str(dataset), query, *extra])
    assert result.exit_code == 1
    assert result.output.startswith("Error: ")
    assert message in result.output


def test_an_empty_dataset_directory_is_an_error(tmp_path: Path) -> None:
    (tmp_path / "_manifest.json").write_text("{}")
    result = CliRunner().invoke(main, ["sql", str(tmp_path), "SELECT 1"])
    assert result.exit_code == 1
    assert "no .parquet files" in result.output
