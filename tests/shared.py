"""Expected values and helpers used by more than one test file."""

from __future__ import annotations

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
