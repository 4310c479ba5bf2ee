"""`vantrel convert`: many logs to one Hive-partitioned Parquet dataset, in worker processes."""

from __future__ import annotations

import contextlib
import errno
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import time
from collections import Counter
from collections.abc import Iterator
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest
from click.testing import CliRunner, Result

import vantrel
from vantrel.cli import main
from vantrel.sets import convert, convert_worker
from vantrel.synth.generator import write_synthetic

# (file, computer, 64-bit, first event): two logs of the same name from different folders,
# one 32-bit, and one that runs past midnight (UTC) so that its rows fall on two dates.
SET = [
    ("alpha/capture.pml", "ALPHA", True, datetime(2024, 3, 5, 9, 30, tzinfo=timezone.utc)),
    ("bravo/capture.pml", "BRAVO", False, datetime(2024, 3, 5, 14, 0, tzinfo=timezone.utc)),
    ("charlie.pml", "CHARLIE", True, datetime(2024, 3, 5, 23, 59, 59, 900000, timezone.utc)),
]
SET_EVENTS = 5000
READ_FILE = "operation ~ ^ReadFile$"


def write_set(root: Path) -> list[Path]:
    """The logs of SET under `root`, SET_EVENTS events each."""
    paths = []
    for seed, (name, computer, is_64bit, start) in enumerate(SET):
        path = root / name
        path.parent.mkdir(exist_ok=True)
        write_synthetic(path, SET_EVENTS, seed, is_64bit, computer_name=computer, start=start)
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def logs(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    return write_set(tmp_path_factory.mktemp("set"))


def run(*args: str | Path) -> Result:
    return CliRunner().invoke(main, ["convert", *map(str, args)])


def row_key(row: dict[str, Any]) -> tuple[str, str, int]:
    return (row["computer"], row["log"], row["event_index"])


def expected_rows(
    paths: list[Path], columns: str | None, where: str | None, with_date: bool
) -> list[dict[str, Any]]:
    """The rows of the set as open_many reads them, by (computer, log, index); with
    `with_date`, each row's UTC date from its own timestamp."""
    names = None if columns is None else columns.split(",")
    with vantrel.open_many(paths) as logs:
        rows = logs.to_arrow(names, where).to_pylist()
        if with_date:
            stamps = logs.to_arrow(["timestamp"], where)["timestamp"].to_pylist()
            for row, stamp in zip(rows, stamps, strict=True):
                row["date"] = stamp.astimezone(timezone.utc).date().isoformat()
    return sorted(rows, key=row_key)


def dataset_rows(out: Path) -> list[dict[str, Any]]:
    """The dataset read back as pyarrow reads Hive datasets, by (computer, log, index)."""
    table = ds.dataset(out, format="parquet", partitioning="hive").to_table()
    return sorted(table.to_pylist(), key=row_key)


def parquet_files(out: Path) -> list[Path]:
    return sorted(out.rglob("*.parquet"))


def leftovers(out: Path) -> list[Path]:
    """Temporary files: any name with a leading dot."""
    return [p for p in out.rglob(".*")]


def manifest(out: Path) -> dict[str, Any]:
    return json.loads((out / convert.MANIFEST_NAME).read_text())


@pytest.mark.parametrize(
    ("partition_by", "columns", "where", "jobs"),
    [
        (None, None, None, "1"),
        ("computer,date", None, None, "2"),
        ("date,log", "operation,pid", READ_FILE, "2"),
    ],
)
def test_dataset_read_back_equals_the_logs_read_apart(
    logs: list[Path],
    tmp_path: Path,
    partition_by: str | None,
    columns: str | None,
    where: str | None,
    jobs: str,
) -> None:
    out = tmp_path / "dataset"
    args: list[str | Path] = [*logs, "--to", out, "--jobs", jobs]
    args += ["--partition-by", partition_by] if partition_by else []
    args += ["-c", columns] if columns else []
    args += ["-w", where] if where else []
    result = run(*args)
    assert result.exit_code == 0, result.output
    with_date = partition_by is not None and "date" in partition_by
    expected = expected_rows(logs, columns, where, with_date)
    assert dataset_rows(out) == expected
    assert f"3 converted ({len(expected)} rows), 0 already converted, 0 failed" in result.stdout
    assert not leftovers(out)

    keys = partition_by.split(",") if partition_by else []
    for file in parquet_files(out):
        # Partition values live in the directory names only; every file holds one log.
        stored = pq.read_schema(file).names
        assert not set(keys) & set(stored)
        assert [p.split("=")[0] for p in file.relative_to(out).parts[:-1]] == keys
    charlie = {
        part
        for file in parquet_files(out)
        if file.name.startswith("charlie-")
        for part in file.relative_to(out).parts
        if part.startswith("date=")
    }
    if with_date:
        assert charlie == {"date=2024-03-05", "date=2024-03-06"}
    names = [f.name for f in parquet_files(out) if f.name.startswith("capture-")]
    assert len(set(names)) == 2  # same log name, different folders: different files


def test_rerun_skips_converted_logs_and_redoes_changed_ones(
    logs: list[Path], tmp_path: Path
) -> None:
    set_dir = tmp_path / "set"
    set_dir.mkdir()
    paths = []
    for log in logs:
        paths.append(set_dir / f"{log.parent.name}_{log.name}")
        paths[-1].write_bytes(log.read_bytes())
    out = tmp_path / "dataset"
    assert run(*paths, "--to", out, "--partition-by", "date").exit_code == 0
    stamps = {f: f.stat().st_mtime_ns for f in parquet_files(out)}

    again = run(set_dir / "*.pml", "--to", out, "--partition-by", "date")
    assert again.exit_code == 0, again.output
    assert "0 converted (0 rows), 3 already converted" in again.stdout
    assert {f: f.stat().st_mtime_ns for f in parquet_files(out)} == stamps

    # The midnight log replaced by a shorter one from another day: its old files go.
    changed = paths[2]
    write_synthetic(changed, 300, 9, computer_name="CHARLIE")
    third = run(set_dir / "*.pml", "--to", out, "--partition-by", "date")
    assert third.exit_code == 0, third.output
    assert "1 converted (300 rows), 2 already converted" in third.stdout
    assert dataset_rows(out) == expected_rows(paths, None, None, True)
    assert manifest(out)["logs"][str(changed)]["size"] == changed.stat().st_size


def test_a_dataset_of_other_options_is_refused(logs: list[Path], tmp_path: Path) -> None:
    out = tmp_path / "dataset"
    assert run(logs[0], "--to", out, "-c", "pid").exit_code == 0
    before = manifest(out)
    result = run(logs[1], "--to", out, "-c", "pid,tid")
    assert result.exit_code == 1
    assert "other options" in result.output and "columns" in result.output
    assert manifest(out) == before


def test_damaged_logs_are_reported_and_the_others_converted(
    logs: list[Path], tmp_path: Path
) -> None:
    truncated = tmp_path / "truncated.pml"
    truncated.write_bytes(logs[0].read_bytes()[: logs[0].stat().st_size // 2])
    text = tmp_path / "notes.pml"
    text.write_text("not a capture\n")
    out = tmp_path / "dataset"
    result = run(logs[1], truncated, text, logs[2], "--to", out, "--jobs", "2")
    assert result.exit_code == 1
    for damaged in (truncated, text):
        assert f"failed {damaged}: " in result.stderr
    assert "2 converted (10000 rows), 0 already converted, 2 failed" in result.stdout
    assert sorted(manifest(out)["logs"]) == sorted([str(logs[1]), str(logs[2])])
    assert dataset_rows(out) == expected_rows([logs[1], logs[2]], None, None, False)
    assert not leftovers(out)


def test_rows_are_written_in_whole_row_groups(
    logs: list[Path], tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(convert_worker, "ROW_GROUP_ROWS", 1500)
    options = convert.make_options(None, None, None)
    job = convert_worker.Job(0, str(logs[0]), "capture.pml", 0, str(tmp_path), options, 1, None)
    outcome = convert_worker.convert_log(job)
    assert outcome.error is None and outcome.rows == SET_EVENTS
    (file,) = outcome.temporaries  # the parent renames it once recorded
    meta = pq.ParquetFile(tmp_path / file).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [1500] * 3 + [500]


def test_time_limit_leaves_the_logs_unconverted(logs: list[Path], tmp_path: Path) -> None:
    out = tmp_path / "dataset"
    result = run(*logs, "--to", out, "--timeout", "0")
    assert result.exit_code == 1
    assert result.stderr.count("time limit") == 3
    assert not parquet_files(out) and not leftovers(out)


@pytest.mark.parametrize(
    ("args", "code", "message"),
    [
        (["{log}"], 2, "Missing option '--to'"),
        (["--to", "{out}"], 2, "Missing argument 'LOGS...'"),
        (["{log}", "--to", "{out}", "--jobs", "0"], 2, "--jobs"),
        (["{log}", "--to", "{out}", "--partition-by", "host"], 1, "cannot partition by host"),
        (["{log}", "--to", "{out}", "-c", "nosuch"], 1, "Unknown field: 'nosuch'"),
        (["{log}", "--to", "{out}", "-w", "pid =="], 1, "bad filter"),
        (["{missing}", "--to", "{out}"], 1, "no such file"),
        (["{log}", "--to", "{log}"], 1, "is not a directory"),
        (["{log}", "--to", "{busy}"], 1, "is not empty and holds no converted logs"),
    ],
)
def test_cli_errors(
    logs: list[Path], tmp_path: Path, args: list[str], code: int, message: str
) -> None:
    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "other.txt").write_text("mine")
    names = {"log": logs[0], "out": tmp_path / "out", "missing": tmp_path / "no.pml", "busy": busy}
    result = run(*(a.format(**names) for a in args))
    assert result.exit_code == code
    assert message in result.output
    assert not (tmp_path / "out" / convert.MANIFEST_NAME).exists()


# --- a conversion stopped from outside ------------------------------------------------------


def descendants(pid: int) -> Iterator[int]:
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in map(int, children):
            yield child
            yield from descendants(child)


def writer_of_a_temporary(root: int, out: Path) -> int | None:
    """The process under `root` that holds a temporary file of `out` open, if any."""
    for pid in descendants(root):
        for fd in Path(f"/proc/{pid}/fd").glob("*"):
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith(str(out)) and target.endswith(convert_worker.TEMP_SUFFIX):
                return pid
    return None


def start_paused(
    logs: list[Path], out: Path, pause: float, *options: str
) -> tuple[subprocess.Popen[str], int]:
    """`vantrel convert` in a child process whose workers pause after their first rows; returns
    it and the worker that is writing a file."""
    env = {**os.environ, convert_worker.PAUSE_ENV: str(pause)}
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "vantrel.cli",
            "convert",
            *map(str, logs),
            "--to",
            str(out),
            *options,
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # Ctrl-C reaches the command even where the test run ignores it.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    for _ in range(3000):
        worker = writer_of_a_temporary(child.pid, out)
        if worker is not None:
            return child, worker
        assert child.poll() is None, child.communicate()
        time.sleep(0.02)
    child.kill()
    raise AssertionError("no worker started writing")


needs_proc = pytest.mark.skipif(not Path("/proc/self/fd").exists(), reason="needs /proc")


@needs_proc
def test_a_killed_worker_leaves_no_partial_file_and_a_rerun_completes(
    logs: list[Path], tmp_path: Path
) -> None:
    out = tmp_path / "dataset"
    two = logs[:2]
    child, worker = start_paused(two, out, 3, "--jobs", "1")
    os.kill(worker, signal.SIGKILL)
    stdout, stderr = child.communicate(timeout=120)
    assert child.returncode == 1
    assert "stopped (killed or crashed)" in stderr
    assert "1 converted (5000 rows), 0 already converted, 1 failed" in stdout
    assert not leftovers(out)
    assert len(parquet_files(out)) == 1  # the log converted by the next worker

    result = run(*two, "--to", out)
    assert result.exit_code == 0, result.output
    assert "1 converted (5000 rows), 1 already converted" in result.stdout
    assert dataset_rows(out) == expected_rows(two, None, None, False)


@needs_proc
def test_ctrl_c_stops_the_workers_and_removes_temporary_files(
    logs: list[Path], tmp_path: Path
) -> None:
    out = tmp_path / "dataset"
    child, worker = start_paused(logs, out, 600)
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=120)
    assert child.returncode == 130
    assert "Interrupted" in stderr
    assert not Path(f"/proc/{worker}").exists()
    assert not leftovers(out) and not parquet_files(out)
    assert manifest(out)["logs"] == {}


@needs_proc
def test_workers_end_when_the_command_is_killed(logs: list[Path], tmp_path: Path) -> None:
    out = tmp_path / "dataset"
    child, worker = start_paused(logs[:2], out, 600, "--jobs", "2")
    workers = list(descendants(child.pid))
    try:
        child.kill()
        child.wait(timeout=60)
        deadline = time.monotonic() + 20
        while any(is_running(pid) for pid in workers) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(is_running(pid) for pid in workers)
    finally:
        for pid in workers:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    assert worker in workers
    assert not parquet_files(out)  # no worker renamed a file nobody records

    result = run(*logs[:2], "--to", out)
    assert result.exit_code == 0, result.output
    assert not leftovers(out)
    assert dataset_rows(out) == expected_rows(logs[:2], None, None, False)


def is_running(pid: int) -> bool:
    """Whether process `pid` runs (an ended one waiting to be reaped does not)."""
    try:
        status = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return status.rsplit(")", 1)[1].split()[0] != "Z"


def test_a_worker_ends_when_its_lifeline_closes() -> None:
    # The pipe alone, as on a system without a parent-death signal: the parent (this test)
    # lives on and closes its end.
    context = multiprocessing.get_context("spawn")
    lifeline, keep_alive = context.Pipe(duplex=False)
    ours, theirs = context.Pipe()
    worker = context.Process(
        target=convert_worker.serve, args=(theirs, lifeline, None, os.getpid()), daemon=True
    )
    worker.start()
    try:
        time.sleep(1)
        assert worker.is_alive()
        keep_alive.close()
        worker.join(20)
        assert worker.exitcode == convert_worker.PARENT_GONE
    finally:
        worker.kill()
        worker.join()


# --- the manifest -----------------------------------------------------------------------------


def snapshot(root: Path) -> dict[str, bytes]:
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


def set_files(files: Any) -> Any:
    def edit(data: Any, log: str) -> Any:
        data["logs"][log]["size"] = 0  # looks changed: a re-run would remove its files
        data["logs"][log]["files"] = files
        return data

    return edit


def other_log_file(data: Any, log: str) -> Any:
    # A name convert writes, but for another log.
    name = convert_worker.file_name(str(Path(log).with_name("other.pml")))
    return set_files([name])(data, log)


def del_files(data: Any, log: str) -> Any:
    del data["logs"][log]["files"]
    return data


def set_version(data: Any, log: str) -> Any:
    return {**data, "version": 99}


def entry_is_5(data: Any, log: str) -> Any:
    data["logs"][log] = 5
    return data


def bad_partitioning(data: Any, log: str) -> Any:
    data["options"]["partition_by"] = ["host"]
    return data


def not_a_manifest(data: Any, log: str) -> Any:
    return [None]


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(set_files(["{victim}"]), id="a file outside"),
        pytest.param(set_files(["../victim.parquet"]), id="a file above"),
        pytest.param(set_files(["notes.txt"]), id="a file convert does not write"),
        pytest.param(other_log_file, id="another log's file"),
        pytest.param(set_files(["."]), id="the dataset's folder"),
        pytest.param(set_files([None]), id="files [null]"),
        pytest.param(set_files(7), id="files 7"),
        pytest.param(del_files, id="no files"),
        pytest.param(entry_is_5, id="entry 5"),
        pytest.param(set_version, id="version 99"),
        pytest.param(bad_partitioning, id="unknown partitioning"),
        pytest.param(not_a_manifest, id="[null]"),
    ],
)
def test_a_damaged_manifest_is_refused_and_nothing_removed(
    logs: list[Path], tmp_path: Path, edit: Any
) -> None:
    out = tmp_path / "dataset"
    assert run(logs[0], "--to", out).exit_code == 0
    (out / "notes.txt").write_text("mine")
    victim = tmp_path / "victim.parquet"
    victim.write_text("not the dataset's")
    data = edit(manifest(out), str(logs[0]))
    text = json.dumps(data).replace("{victim}", str(victim))
    (out / convert.MANIFEST_NAME).write_text(text)
    before = snapshot(tmp_path)

    result = run(logs[0], "--to", out)
    assert result.exit_code == 1
    assert result.output.startswith("Error: ") and "is damaged" in result.output
    assert len(result.output.splitlines()) == 1
    assert snapshot(tmp_path) == before


def test_files_under_a_planted_link_out_of_the_dataset_are_not_removed(
    logs: list[Path], tmp_path: Path
) -> None:
    out = tmp_path / "dataset"
    assert run(logs[0], "--to", out, "--partition-by", "computer").exit_code == 0
    (file,) = parquet_files(out)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / file.name).write_text("not the dataset's")
    file.unlink()
    file.parent.rmdir()
    file.parent.symlink_to(outside)
    data = manifest(out)
    data["logs"][str(logs[0])]["size"] = 0
    (out / convert.MANIFEST_NAME).write_text(json.dumps(data))

    result = run(logs[0], "--to", out, "--partition-by", "computer")
    assert result.exit_code == 1
    assert "outside the dataset" in result.output
    assert (outside / file.name).read_text() == "not the dataset's"


@needs_proc
@pytest.mark.parametrize("failing", ["pending", "complete"])
def test_a_full_disk_while_recording_a_log_leaves_none_of_its_files(
    logs: list[Path], tmp_path: Path, monkeypatch: pytest.MonkeyPatch, failing: str
) -> None:
    # The manifest's saves: the new dataset's, then the log's entry as pending, then as
    # complete. One of the log's fails as a full disk would.
    out = tmp_path / "dataset"
    failing_save = {"pending": 2, "complete": 3}[failing]
    saves = []
    real_fsync = os.fsync

    def fsync(descriptor: int) -> None:
        name = Path(os.readlink(f"/proc/self/fd/{descriptor}")).name
        if name.startswith(f".{convert.MANIFEST_NAME}."):
            saves.append(name)
            if len(saves) == failing_save:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    summary = convert.convert(logs[0], out)
    monkeypatch.undo()
    (failed,) = summary.failed
    assert "No space left on device" in str(failed.error) and not summary.converted
    assert not parquet_files(out) and not leftovers(out)
    recorded = manifest(out)["logs"]
    if failing == "pending":
        assert recorded == {}
    else:  # the entry stayed pending on disk: the next run removes what it names
        assert recorded[str(logs[0])]["pending"] is True

    result = run(logs[0], "--to", out)
    assert result.exit_code == 0, result.output
    assert "1 converted (5000 rows), 0 already converted" in result.stdout
    assert "pending" not in manifest(out)["logs"][str(logs[0])]
    assert dataset_rows(out) == expected_rows(logs[:1], None, None, False)


def test_a_manifest_of_the_first_version_is_read(logs: list[Path], tmp_path: Path) -> None:
    out = tmp_path / "dataset"
    assert run(logs[2], "--to", out, "--partition-by", "log").exit_code == 0
    data = manifest(out)
    del data["logs"][str(logs[2])]["log"]  # version 1: the log's name was its file name
    (out / convert.MANIFEST_NAME).write_text(json.dumps({**data, "version": 1}))
    again = run(logs[2], "--to", out, "--partition-by", "log")
    assert again.exit_code == 0, again.output
    assert "0 converted (0 rows), 1 already converted" in again.stdout


# --- names --------------------------------------------------------------------------------------


def copy_log(source: Path, target: Path) -> Path:
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(source.read_bytes())
    return target


def rows_by_log(out: Path) -> dict[str, int]:
    table = ds.dataset(out, format="parquet", partitioning="hive").to_table(columns=["log"])
    return dict(Counter(table["log"].to_pylist()))


def test_logs_of_one_name_in_two_folders_are_two_partitions(
    logs: list[Path], tmp_path: Path
) -> None:
    first = copy_log(logs[0], tmp_path / "in/a/Logfile.PML")
    second = copy_log(logs[1], tmp_path / "in/b/Logfile.PML")
    out = tmp_path / "dataset"
    # The first alone is "Logfile.PML"; once its namesake joins the dataset both are named
    # by their folder, and the first is converted again under its new name.
    assert run(first, "--to", out, "--partition-by", "log").exit_code == 0
    assert rows_by_log(out) == {"Logfile.PML": SET_EVENTS}
    result = run(first, second, "--to", out, "--partition-by", "log")
    assert result.exit_code == 0, result.output
    assert "2 converted (10000 rows), 0 already converted" in result.stdout
    assert rows_by_log(out) == {"a/Logfile.PML": SET_EVENTS, "b/Logfile.PML": SET_EVENTS}
    assert sorted(p.name for p in out.iterdir() if p.is_dir()) == [
        "log=a%2FLogfile.PML",
        "log=b%2FLogfile.PML",
    ]
    assert dataset_rows(out) == expected_rows([first, second], None, None, False)


@pytest.mark.parametrize(
    ("name", "partition_by", "shortened"),
    [
        ("x" * 235 + ".pml", None, False),
        ("\u0436" * 100 + ".pml", "log", True),  # 600 bytes once URI-encoded
        ("caf\udce9.pml", "log", False),  # not UTF-8
    ],
)
def test_long_and_undecodable_names_convert(
    logs: list[Path], tmp_path: Path, name: str, partition_by: str | None, shortened: bool
) -> None:
    log = copy_log(logs[1], tmp_path / "in" / name)
    out = tmp_path / "dataset"
    options = ["--partition-by", partition_by] if partition_by else []
    result = run(log, "--to", out, *options)
    assert result.exit_code == 0, result.output
    for path in out.rglob("*"):
        assert len(os.fsencode(path.name)) <= 255
    ((shown, rows),) = rows_by_log(out).items()
    assert rows == SET_EVENTS
    whole = os.fsencode(name).decode("utf-8", "replace")
    if shortened:  # too long for a directory name: its start, then a hash of the whole name
        assert len(shown) < len(whole) and whole.startswith(shown.rsplit("~", 1)[0])
    else:
        assert shown == whole
    again = run(log, "--to", out, *options)
    assert "0 converted (0 rows), 1 already converted" in again.stdout


@pytest.mark.parametrize(
    ("value", "part"),
    [
        ("a/Logfile.PML", "log=a%2FLogfile.PML"),
        ("..", "log=.."),
        ("..\\..\\x", "log=..%5C..%5Cx"),
        ("", "log=__HIVE_DEFAULT_PARTITION__"),
        ("caf\ufffd", "log=caf%EF%BF%BD"),
    ],
)
def test_a_partition_value_is_one_safe_directory_name(value: str, part: str) -> None:
    assert convert_worker.partition_part("log", value) == part
