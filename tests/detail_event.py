"""One-event logs for detail decoding tests, and the check that truncated detail stays sane."""

from __future__ import annotations

from pathlib import Path

import _pml_core

from vantrel.synth import writer as w


def read_details(tmp_path: Path, events: list[w.Event], is_64bit: bool = True) -> list[dict]:
    """Writes the events into one log and returns the decoded "detail" dict of each."""
    path = tmp_path / "detail.pml"
    procs = [w.Process(process_index=1, pid=100, process_name="a.exe", is_64bit=is_64bit)]
    w.write_log(path, w.Log(is_64bit=is_64bit, processes=procs, events=events))
    core = _pml_core.VantrelCore(str(path))
    rows = core.read_events_batch(list(range(len(events))), ["detail"], 0)
    core.close()
    return [row["detail"] for row in rows]


def read_detail(tmp_path: Path, event: w.Event, is_64bit: bool = True) -> dict:
    return read_details(tmp_path, [event], is_64bit)[0]


# Values a field takes when its bytes are missing.
MISSING_VALUES = {
    0,
    "",
    "0",
    "0x0",
    "0.0000000",
    "0.0000000 seconds",
    "<Unknown: 0>",
    "REG_NONE",
    "None 0x0",
}


def assert_sane_truncation(full: dict, cut: dict) -> None:
    """A decoder fed a cut-off copy of some detail bytes may leave members out, show a
    missing field as zero, or show a prefix of a text or number; it never invents a member."""
    for key, value in cut.items():
        assert key in full, f"unexpected member {key!r} in {cut}"
        want = full[key]
        ok = value == want or value in MISSING_VALUES
        # A text, or the digits of a number, cut off at the end of the bytes.
        ok = ok or (type(value) is type(want) and str(want).startswith(str(value)))
        assert ok, f"{key}: {value!r} is neither {want!r}, a prefix of it nor a missing value"
