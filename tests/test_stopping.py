"""Long scans stop on demand: Ctrl-C, a time limit, or a cancel handle from another thread."""

from __future__ import annotations

import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import _pml_core
import pytest
from shared import run_child

import vantrel
from vantrel.synth.generator import write_synthetic

# A pattern whose matching takes long on every path: the scan would run for minutes.
SLOW = r"path ~ '(\w|\w){1,18}[#@]'"
SLOW_RULE = ["path", "regex", r"(\w|\w){1,18}[#@]"]


@pytest.fixture(scope="module")
def big_log(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("stopping") / "big.pml"
    write_synthetic(path, 200_000, seed=8)
    return path


def test_a_time_limit_ends_the_scan(big_log: Path) -> None:
    with vantrel.open(big_log) as log:
        started = time.monotonic()
        with pytest.raises(vantrel.TimeoutError, match="time limit of 0.5 s") as caught:
            log.count(SLOW, timeout=0.5)
        assert time.monotonic() - started < 1.5
        assert isinstance(caught.value, TimeoutError)
        assert log.count("pid == 4", timeout=30) > 0  # a quick scan is not disturbed


@pytest.mark.parametrize("read", ["count", "to_arrow", "summary"])
def test_a_set_names_its_own_time_limit(big_log: Path, tmp_path: Path, read: str) -> None:
    """Each log of a set gets the time left; running out, the read names the limit it was
    given, not the seconds that were left."""
    copy = tmp_path / "copy.pml"
    shutil.copyfile(big_log, copy)
    calls = {
        "count": lambda logs: logs.count(SLOW, timeout=0.5),
        "to_arrow": lambda logs: logs.to_arrow(["pid"], SLOW, timeout=0.5),
        "summary": lambda logs: logs.summary("file", SLOW, timeout=0.5),
    }
    with vantrel.open_many([big_log, copy]) as logs:
        with pytest.raises(vantrel.TimeoutError, match=r"time limit of 0\.5 s$"):
            calls[read](logs)


@pytest.mark.parametrize("call", ["filter_events", "filter_indices", "filter_many"])
def test_a_cancel_handle_stops_the_scan_from_another_thread(big_log: Path, call: str) -> None:
    core = _pml_core.VantrelCore(str(big_log))
    token = vantrel.CancelToken()
    threading.Timer(0.3, token.cancel).start()
    started = time.monotonic()
    # filter_many takes a list of trees: the slow one behind a quick one.
    tree = [["pid", ">=", 0], SLOW_RULE] if call == "filter_many" else SLOW_RULE
    with pytest.raises(vantrel.Cancelled):
        getattr(core, call)(tree, 0, cancel=token)
    assert time.monotonic() - started < 1.3
    assert token.cancelled
    core.close()


def run_interrupted(args: list[str], after: float = 0.5) -> tuple[subprocess.Popen[str], float]:
    child = subprocess.Popen(
        [sys.executable, "-m", "vantrel.cli", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    time.sleep(after)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    child.wait(timeout=30)
    return child, time.monotonic() - sent


@pytest.mark.parametrize("command", ["count", "export"])
def test_ctrl_c_stops_the_command_in_one_line(big_log: Path, tmp_path: Path, command: str) -> None:
    out = tmp_path / "out.csv"
    args = [command, str(big_log), *([str(out)] if command == "export" else []), "-w", SLOW]
    # Give the interpreter time to start and the scan to begin.
    child, waited = run_interrupted(args, after=2.0)
    stderr = child.stderr.read() if child.stderr else ""
    assert child.returncode == 130, stderr
    assert waited < 1.0
    assert stderr == "Interrupted\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == []


# Every column, 16 events a batch: a read of the big log that takes seconds, still going when
# it is stopped.
SLOW_COLUMNS = [c["name"] for c in _pml_core.column_schema()]
SLOW_BATCH = 16

INTERRUPTED_READ = """
import os, signal, sys, threading, time
import vantrel
log = vantrel.open(sys.argv[1])
columns, threads = sys.argv[2].split(","), int(sys.argv[3])
read = lambda: log.to_arrow(columns, num_threads=threads)
started = time.monotonic()
read()
whole = time.monotonic() - started
sent = []
def interrupt():
    time.sleep(whole / 3)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    read()
    print("finished")
except KeyboardInterrupt:
    print(f"{time.monotonic() - sent[0]:.3f}")
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_read_at_once(big_log: Path, threads: int) -> None:
    # Interrupted a third of the way through a read of every column, in batches of the
    # default size: KeyboardInterrupt arrives within 100 ms.
    out = run_child(INTERRUPTED_READ, big_log, ",".join(SLOW_COLUMNS), threads).strip()
    assert out != "finished"
    assert float(out) < 0.1


@pytest.mark.parametrize("how", ["timeout", "cancel"])
def test_a_read_stops_at_its_time_limit_or_cancel(big_log: Path, how: str) -> None:
    with vantrel.open(big_log) as log:
        token = vantrel.CancelToken()
        options = {"timeout": 0.3} if how == "timeout" else {"cancel": token}
        threading.Timer(0.3, token.cancel).start()
        expected = vantrel.TimeoutError if how == "timeout" else vantrel.Cancelled
        started = time.monotonic()
        with pytest.raises(expected):
            log.to_arrow(SLOW_COLUMNS, num_threads=1, batch_size=SLOW_BATCH, **options)
        assert time.monotonic() - started < 0.6
        # The log reads normally afterwards.
        assert log.to_arrow(["pid"], "pid == 4", timeout=30).num_rows == log.count("pid == 4")


@pytest.mark.parametrize("name", ["out.csv", "out.parquet"])
def test_export_timeout_covers_the_writing(big_log: Path, tmp_path: Path, name: str) -> None:
    out = tmp_path / name
    columns = ",".join(SLOW_COLUMNS)
    args = ["export", str(big_log), str(out), "-c", columns, "--batch-size", str(SLOW_BATCH)]
    args += ["--timeout", "0.3"]
    started = time.monotonic()
    child = subprocess.run(
        [sys.executable, "-m", "vantrel.cli", *args], capture_output=True, text=True, timeout=60
    )
    assert time.monotonic() - started < 10
    assert child.returncode == 1
    assert child.stderr == "Error: the read took longer than its time limit of 0.3 s\n"
    assert list(tmp_path.iterdir()) == []
