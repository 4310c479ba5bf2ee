"""Times as the package holds and shows them.

Inside the package a time is an integer: nanoseconds since 1970-01-01 (UTC), the unit of the
Arrow `timestamp` column and of the core's histogram. The core's process table gives FILETIME
ticks (100 ns since 1601, UTC), which `ns_of_filetime` turns into that unit exactly (Python's
integers hold any of them). Every rendering (the command line, the report, the viewer) writes a
time as a row of the log shows it, through `time_text`, in one fixed offset from UTC.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Any

from vantrel import arrow

# FILETIME ticks at 1970-01-01T00:00:00 UTC.
FILETIME_UNIX_EPOCH = 116_444_736_000_000_000
NS_PER_TICK = 100
TICKS_PER_SECOND = 10_000_000
NS_PER_SECOND = 1_000_000_000
SECONDS_PER_DAY = 86_400
# The last FILETIME a row shows as a date: beyond it, as at or before 1970, a row shows the
# bare number of ticks.
LAST_SHOWN_FILETIME = 2**63 - 1
# The nanoseconds since 1970 a row shows as a date: [FIRST_DATED_NS, AFTER_DATED_NS), the
# times whose FILETIME lies after 1970 and at most LAST_SHOWN_FILETIME.
FIRST_DATED_NS = NS_PER_TICK
AFTER_DATED_NS = (LAST_SHOWN_FILETIME - FILETIME_UNIX_EPOCH + 1) * NS_PER_TICK


def ns_of_filetime(ticks: int) -> int:
    """Nanoseconds since 1970 (UTC) of FILETIME ticks."""
    return (ticks - FILETIME_UNIX_EPOCH) * NS_PER_TICK


def filetime_of_ns(ns: int) -> int:
    """FILETIME ticks of nanoseconds since 1970 (UTC), a part of a tick dropped."""
    return ns // NS_PER_TICK + FILETIME_UNIX_EPOCH


def is_dated(ns: int | None) -> bool:
    """Whether a row shows the time `ns` as a date (not as a bare number of ticks)."""
    return ns is not None and FIRST_DATED_NS <= ns < AFTER_DATED_NS


def civil_date(days: int) -> tuple[int, int, int]:
    """Year, month and day of the day `days` after 1970-01-01 in the proleptic Gregorian
    calendar, for any year (a date library stops at year 9999)."""
    shifted = days + 719_468  # days since 0000-03-01
    era = shifted // 146_097
    day_of_era = shifted - era * 146_097
    year_of_era = day_of_era - day_of_era // 1460 + day_of_era // 36_524 - day_of_era // 146_096
    year_of_era //= 365
    day_of_year = day_of_era - (365 * year_of_era + year_of_era // 4 - year_of_era // 100)
    month_index = (5 * day_of_year + 2) // 153  # from March
    day = day_of_year - (153 * month_index + 2) // 5 + 1
    month = month_index + 3 if month_index < 10 else month_index - 9
    year = year_of_era + era * 400 + (1 if month <= 2 else 0)
    return year, month, day


@lru_cache(maxsize=4096)
def date_text(days: int) -> str:
    """The "YYYY-MM-DDT" start of the times of the day `days` after 1970-01-01; the days of a
    capture are few, and a process tree shows tens of thousands of times."""
    year, month, day = civil_date(days)
    return f"{year:04d}-{month:02d}-{day:02d}T"


def time_text(ns: int, tz_offset: int = 0) -> str:
    """A time as the log's rows show it, `tz_offset` seconds east of UTC:
    "YYYY-MM-DDTHH:MM:SS.fffffff" (100 ns ticks), or the bare number of FILETIME ticks for a
    time at or before 1970 or past the last date a row shows."""
    if not is_dated(ns):
        return str(filetime_of_ns(ns))
    seconds, fraction = divmod(ns // NS_PER_TICK, TICKS_PER_SECOND)
    days, second_of_day = divmod(seconds + tz_offset, SECONDS_PER_DAY)
    hours, rest = divmod(second_of_day, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{date_text(days)}{hours:02d}:{minutes:02d}:{secs:02d}.{fraction:07d}"


def time_of_day_text(ns: int, tz_offset: int = 0) -> str:
    """The time part of `time_text` (after its "T"), as the time_of_day column shows it: a bare
    number of ticks whole."""
    text = time_text(ns, tz_offset)
    return text.partition("T")[2] or text


def duration_text(ns: int) -> str:
    """A duration as the duration column shows it: seconds with seven decimals."""
    seconds, rest = divmod(ns // NS_PER_TICK, TICKS_PER_SECOND)
    return f"{seconds}.{rest:07d}"


def zone_label(tz_offset: int) -> str:
    """ "UTC", or the offset from it as "UTC+02:00"."""
    if tz_offset == 0:
        return "UTC"
    sign = "+" if tz_offset > 0 else "-"
    hours, minutes = divmod(abs(tz_offset) // 60, 60)
    return f"UTC{sign}{hours:02d}:{minutes:02d}"


def column_texts(column: Any, tz_offset: int = 0) -> list[str | None] | None:
    """The values of an Arrow column of times or durations as the texts rows show (None for a
    null); None for a column of another type."""
    pa = arrow.pyarrow()
    if pa.types.is_timestamp(column.type):
        ns = column.cast(pa.timestamp("ns", tz="UTC")).cast(pa.int64()).to_pylist()
        return [None if v is None else time_text(v, tz_offset) for v in ns]
    if pa.types.is_duration(column.type):
        ns = column.cast(pa.duration("ns")).cast(pa.int64()).to_pylist()
        return [None if v is None else duration_text(v) for v in ns]
    return None
