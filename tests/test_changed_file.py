"""A log cut short, grown or rewritten while it is open: reads raise LogError naming the change,
never die on a bus error. Each case runs in a child interpreter, so a signal fails the test
instead of ending the run."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

import pytest
from shared import run_child

from vantrel.synth.generator import write_synthetic

# Opens a fresh log, changes the file, then runs one read: prints one line per kind of change.
BETWEEN_OPEN_AND_READ = r"""
import os, sys
import vantrel
from vantrel.synth.generator import write_synthetic

path, action = sys.argv[1], sys.argv[2]

def truncated(path):
    os.truncate(path, 4096)

def grown(path):
    with open(path, "ab") as f:
        f.write(bytes(4096))

def rewritten(path):
    # Same size, one event byte different; the modification time moves on by a second so that
    # the change cannot hide within one tick of the file system's clock.
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(before.st_size // 3)
        byte = f.read(1)
        f.seek(before.st_size // 3)
        f.write(bytes([byte[0] ^ 0xFF]))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 1_000_000_000))

ACTIONS = {
    "count_where": lambda log: log.count("pid >= 4"),
    "events": lambda log: list(log.events(columns="pid,path,detail")),
    "to_arrow": lambda log: log.to_arrow(),
    "csv_chunks": lambda log: list(log.text_chunks(["pid", "path"], log.selection(), fmt="csv")),
}
for change in (truncated, grown, rewritten):
    write_synthetic(path, 20_000, seed=5)
    with vantrel.open(path) as log:
        change(path)
        try:
            ACTIONS[action](log)
        except Exception as err:
            print(f"{change.__name__}: {type(err).__name__}: {err}")
        else:
            print(f"{change.__name__}: no error")
"""


@pytest.mark.parametrize(
    "action",
    ["count_where", "events", "to_arrow", "csv_chunks"],
)
def test_a_change_between_open_and_read_raises_log_error(tmp_path: Path, action: str) -> None:
    path = tmp_path / "log.pml"
    lines = run_child(BETWEEN_OPEN_AND_READ, path, action).splitlines()
    message = f"LogError: File changed while it was read: {path}"
    assert lines == [f"{change}: {message}" for change in ("truncated", "grown", "rewritten")]


# Cuts the log short while a scan that would take minutes runs (the pattern backtracks on every
# path). The scan goes on over zeros past the cut and ends with the error at once. Python's
# faulthandler is enabled first, as `python -X faulthandler` and pytest do: the core's fault
# handler, installed over it with the first log, handles the cut.
CUT_DURING_SCAN = r"""
import faulthandler, os, sys, threading, time
import _pml_core

path = sys.argv[1]
faulthandler.enable()
core = _pml_core.VantrelCore(path)
threading.Timer(0.3, os.truncate, (path, 4096)).start()
started = time.monotonic()
try:
    core.filter_indices(["path", "regex", r"(\w|\w){1,18}[#@]"], 0, num_threads=2, timeout=60)
except _pml_core.FileChanged as err:
    assert isinstance(err, RuntimeError)
    print(err)
print(time.monotonic() - started < 30)
"""


def test_a_cut_during_a_scan_ends_it_with_the_error(tmp_path: Path) -> None:
    path = tmp_path / "log.pml"
    write_synthetic(path, 50_000, seed=6)
    out = run_child(CUT_DURING_SCAN, path).splitlines()
    assert out == [f"File changed while it was read: {path}", "True"]


# Reads a log whole while a thread cuts it short at a few points in time: each read gives the
# same result as the untouched copy or raises LogError, whichever came first. Prints the
# outcomes.
CUT_DURING_READ = r"""
import faulthandler, os, shutil, sys, threading, time
import vantrel

pristine, path, action = sys.argv[1], sys.argv[2], sys.argv[3]
faulthandler.enable()

def read(log):
    if action == "to_arrow":
        return log.to_arrow("pid,operation,path,detail", num_threads=2, batch_size=4096)
    chunks = log.text_chunks(["pid", "path", "detail"], log.selection(), fmt="csv",
                             num_threads=2, batch_size=4096)
    return b"".join(chunks)

with vantrel.open(pristine) as log:
    started = time.monotonic()
    expected = read(log)
    took = time.monotonic() - started

outcomes = []
for share in (0.05, 0.2, 0.5):
    shutil.copyfile(pristine, path)
    with vantrel.open(path) as log:
        cut = threading.Timer(took * share, os.truncate, (path, 4096))
        cut.start()
        try:
            got = read(log)
        except vantrel.LogError as err:
            assert str(err) == f"File changed while it was read: {path}", err
            outcomes.append("error")
        else:
            assert got == expected
            outcomes.append("same")
        cut.join()
print(" ".join(outcomes))
"""


@pytest.mark.parametrize("action", ["to_arrow", "csv_chunks"])
def test_a_cut_during_a_read_gives_the_error_or_the_whole_result(
    tmp_path: Path, action: str
) -> None:
    pristine = tmp_path / "pristine.pml"
    write_synthetic(pristine, 150_000, seed=7)
    outcomes = run_child(CUT_DURING_READ, pristine, tmp_path / "log.pml", action).split()
    assert len(outcomes) == 3 and set(outcomes) <= {"error", "same"}
    # A cut at a twentieth of the read's time lands while it runs.
    assert outcomes[0] == "error"


# The export command with the log cut short just after it is opened.
CLI_CUT_AFTER_OPEN = r"""
import os, sys
from vantrel import api
from vantrel.cli import main

opened = api.open

def open_then_cut(path, **options):
    log = opened(path, **options)
    os.truncate(path, 4096)
    return log

api.open = open_then_cut
main(["export", *sys.argv[1:]])
"""


@pytest.mark.parametrize("name", ["out.csv", "out.jsonl", "out.parquet"])
def test_export_of_a_log_cut_under_it_fails_in_one_line(tmp_path: Path, name: str) -> None:
    log = tmp_path / "in" / "log.pml"
    log.parent.mkdir()
    write_synthetic(log, 20_000, seed=8)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    result = subprocess.run(
        [sys.executable, "-c", CLI_CUT_AFTER_OPEN, str(log), str(out_dir / name)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1, result.stderr[-2000:]
    assert result.stderr == f"Error: File changed while it was read: {log}\n"
    assert list(out_dir.iterdir()) == []


# A bus error that is not a read of an open log still ends the process, through the handler
# that was there before: the default action, or Python's faulthandler. Enabled between two
# opened logs, faulthandler chains to the core's handler, which must not be put back over it:
# the two would pass the fault to each other for ever.
OTHER_BUS_ERROR = r"""
import faulthandler, mmap, os, signal, sys
import vantrel

log_path, other, how = sys.argv[1:]
if how == "faulthandler":
    faulthandler.enable()
log = vantrel.open(log_path)
if how == "faulthandler_between_logs":
    faulthandler.enable()
    vantrel.open(log_path).count("pid == 4")
if how == "sent":
    os.kill(os.getpid(), signal.SIGBUS)
else:
    with open(other, "wb") as f:
        f.write(bytes(3 * mmap.PAGESIZE))
    with open(other, "rb") as f:
        view = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    os.truncate(other, 0)
    print(view[2 * mmap.PAGESIZE])
print("survived")
"""


@pytest.mark.parametrize("how", ["sent", "fault", "faulthandler", "faulthandler_between_logs"])
def test_other_bus_errors_still_end_the_process(tmp_path: Path, how: str) -> None:
    log = tmp_path / "log.pml"
    write_synthetic(log, 1_000, seed=9)
    result = subprocess.run(
        [sys.executable, "-c", OTHER_BUS_ERROR, str(log), str(tmp_path / "other"), how],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode == -signal.SIGBUS, result.stderr[-2000:]
    assert "survived" not in result.stdout
    # faulthandler reports the fault once, then the default action ends the process.
    reports = result.stderr.count("Fatal Python error: Bus error")
    assert reports == (1 if how.startswith("faulthandler") else 0)
