"""Expected values and helpers used by more than one test file."""

from __future__ import annotations

import subprocess
import sys
from datetime import datetime, timedelta

from vantrel.synth.writer import FILETIME_UNIX_EPOCH

# --- operation names --------------------------------------------------------------------------

# (event class, operation) -> operation column of an event whose detail names no sub-operation.
OPERATION_NAMES: dict[tuple[int, int], str] = {
    (0, 0): "<Unknown: 0>",
    (1, 0): "Process Defined",
    (1, 5): "Load Image",
    (1, 9): "System Statistics",
    (2, 18): "Unknown1",
    (2, 19): "RegRestorekey",
    (2, 20): "Unknown3",
    (2, 21): "<Unknown: 21>",
    (3, 0): "VolumeDismount",
    (3, 20): "CreateFile",
    (3, 23): "ReadFile",
    (3, 24): "WriteFile",
    (4, 2): "Debug Output Profiling",
    (5, 9): "TCPCopy",
}

# (file-system operation, sub-operation byte) -> operation column.
SUB_OPERATION_NAMES: dict[tuple[int, int], str] = {
    (25, 5): "QueryStandardInformationFile",
    (26, 13): "SetDispositionInformationFile",
    (30, 7): "QueryFullSizeInformationVolume",
    (32, 1): "QueryDirectory",
    (47, 0): "StartDevice",
    (47, 14): "<Unknown>",
    (47, 19): "QueryId2",
}


# --- timestamp texts --------------------------------------------------------------------------


def timestamp_text(ft: int, tz: int = 0) -> str:
    """The timestamp column of FILETIME `ft` shown `tz` seconds east of UTC, worked out with
    datetime: "YYYY-MM-DDTHH:MM:SS.fffffff", or the bare number at or before 1970-01-01."""
    if ft <= FILETIME_UNIX_EPOCH:
        return str(ft)
    secs, ticks = divmod(ft - FILETIME_UNIX_EPOCH, 10_000_000)
    moment = datetime(1970, 1, 1) + timedelta(seconds=secs + tz)
    return f"{moment:%Y-%m-%dT%H:%M:%S}.{ticks:07d}"


# --- child interpreters -----------------------------------------------------------------------


def run_child(script: str, *args: object, timeout: float = 60) -> str:
    """Runs `script` in a child interpreter, so that a crash or a runaway allocation fails the
    test instead of ending the run; checks that it exited cleanly and returns what it printed."""
    result = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


# Script text defining read_whole_log(core): reads the system details, lists the processes and
# their modules, and reads every column of every event, one event at a time. An event may fail
# only for an invalid offset.
READ_WHOLE_LOG = r"""
import sys, _pml_core
COLUMNS = [c["name"] for c in _pml_core.column_schema()]
def read_whole_log(core):
    core.system_details()
    for p in core.processes(0):
        core.process_modules(p["process_index"])
    for i in range(core.event_count):
        try:
            core.read_events_batch([i], COLUMNS, 0)
        except RuntimeError as e:
            assert str(e) == f"event {i} has invalid offset", e
"""

# Script text defining reset_peak() and peak_kib(): the child's peak resident memory (Linux).
PEAK_MEMORY = r"""
def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # sets the peak to the current resident size
def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
"""
