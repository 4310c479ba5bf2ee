"""Logs that once crashed or misbehaved under the fuzz targets (fuzz/), opened and read in full.

Each file keeps the exact bytes the fuzzer found. A child interpreter with a bounded address space
opens it, lists processes and modules, reads every column of every event and runs a few filters,
so that a crash or a runaway allocation fails the test instead of the run.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from shared import PEAK_MEMORY, READ_WHOLE_LOG, run_child

REGRESSIONS = Path(__file__).parent / "regressions"

# File name -> message of the RuntimeError raised on open, or None when the log opens.
EXPECTED: dict[str, str | None] = {
    # Process table offset of 2**63 + 1222: the region length overflowed before it was checked.
    "process_offset_past_int64.pml": "Invalid process table region.",
    # A process numbered near 2**32: a process rule built a byte mask of four gigabytes.
    "process_index_near_2_32.pml": None,
}

CHILD = (
    READ_WHOLE_LOG
    + PEAK_MEMORY
    + r"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))  # a runaway allocation fails fast
try:
    core = _pml_core.VantrelCore(sys.argv[1])
except RuntimeError as e:
    print(e)
    sys.exit(0)
read_whole_log(core)
rules = [["path", "regex", "a"], ["detail", "regex", "."], ["process_name", "regex", "a"],
         ["pid", ">=", 0], ["operation", "regex", "^RegOpenKey$"]]
reset_peak()
before = peak_kib()
for rule in rules:
    core.filter_events({"NOT": rule}, 0, 2)
growth_mib = (peak_kib() - before) / 1024
assert growth_mib < 32, f"filters took {growth_mib:.0f} MiB"
core.close()
print("opened")
"""
)


def test_every_regression_log_is_listed() -> None:
    assert sorted(p.name for p in REGRESSIONS.glob("*.pml")) == sorted(EXPECTED)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_regression_log(name: str) -> None:
    expected = EXPECTED[name]
    assert run_child(CHILD, REGRESSIONS / name).strip() == (expected or "opened")
