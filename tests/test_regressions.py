"""Logs that once crashed or misbehaved under the fuzz targets (fuzz/), opened and read in full.

Each file keeps the exact bytes the fuzzer found. A child interpreter with a bounded address space
opens it, lists processes and modules, reads every column of every event and runs a few filters,
so that a crash or a runaway allocation fails the test instead of the run.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

REGRESSIONS = Path(__file__).parent / "regressions"

# File name -> message of the RuntimeError raised on open, or None when the log opens.
EXPECTED: dict[str, str | None] = {
    # Process table offset of 2**63 + 1222: the region length overflowed before it was checked.
    "process_offset_past_int64.pml": "Invalid process table region.",
    # A process numbered near 2**32: a process rule built a byte mask of four gigabytes.
    "process_index_near_2_32.pml": None,
}

CHILD = r"""
import resource, sys, _pml_core
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))  # a runaway allocation fails fast
def peak_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024
COLUMNS = [
    "event_index", "event_class", "operation", "duration", "timestamp", "result", "tid",
    "process_index", "process_name", "pid", "parent_pid", "image_path", "command_line",
    "user", "company", "version", "description", "integrity", "session",
    "authentication_id", "virtualized", "is_64_bit", "path", "category", "detail",
    "stacktrace",
]
try:
    core = _pml_core.VantrelCore(sys.argv[1])
except RuntimeError as e:
    print(e)
    sys.exit(0)
core.system_details()
for p in core.processes(0):
    core.process_modules(p["process_index"])
for i in range(core.event_count):
    try:
        core.read_events_batch([i], COLUMNS, 0)
    except RuntimeError as e:
        assert str(e) == f"event {i} has invalid offset", e
rules = [["path", "regex", "a"], ["detail", "regex", "."], ["process_name", "regex", "a"],
         ["pid", ">=", 0], ["operation", "regex", "^RegOpenKey$"]]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak to the current resident size
before = peak_mib()
for rule in rules:
    core.filter_events({"NOT": rule}, 0, 2)
assert peak_mib() - before < 32, f"filters took {peak_mib() - before:.0f} MiB"
core.close()
print("opened")
"""


def test_every_regression_log_is_listed() -> None:
    assert sorted(p.name for p in REGRESSIONS.glob("*.pml")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_regression_log(name: str) -> None:
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(REGRESSIONS / name)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    expected = EXPECTED[name]
    assert result.stdout.strip() == (expected if expected is not None else "opened")
