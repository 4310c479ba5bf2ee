"""Time zones given by users, turned into the single offset in seconds that the core applies.

The core shifts every time of a call by one fixed offset. A zone with daylight saving
therefore becomes the offset in force at a reference instant (the start of the capture).
"""

from __future__ import annotations

import re
from datetime import datetime, timedelta, timezone, tzinfo
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

# A time zone as users write it: seconds east of UTC, a tzinfo, or a text: a whole number
# of seconds, "+02:00", "-05:30", "UTC+2", "UTC" or a zone name like "Europe/Berlin".
# None means UTC.
TzLike = int | tzinfo | str | None

MAX_OFFSET_SECONDS = 24 * 3600 - 1
# "+05:30" and "-08:00" (hours and minutes), or "UTC+2" and "GMT-03:30". A plain number
# is always seconds, so the hours form needs its colon or its prefix.
_OFFSET_TEXTS = (
    re.compile(r"^()([+-])(\d{1,2}):(\d{2})$"),
    re.compile(r"^(UTC|GMT)([+-])(\d{1,2})(?::?(\d{2}))?$", re.IGNORECASE),
)
_UTC_NAMES = {"utc", "gmt", "z"}


class TimeZoneError(ValueError):
    """A time zone that cannot be turned into an offset."""


def _checked(seconds: int, given: object) -> int:
    if abs(seconds) > MAX_OFFSET_SECONDS:
        raise TimeZoneError(f"time zone offset out of range (under 24 hours): {given!r}")
    return seconds


def _parse_text(text: str) -> tzinfo:
    stripped = text.strip()
    if stripped.lower() in _UTC_NAMES:
        return timezone.utc
    if re.fullmatch(r"[+-]?\d+", stripped):
        return timezone(timedelta(seconds=_checked(int(stripped), text)))
    for pattern in _OFFSET_TEXTS:
        match = pattern.match(stripped)
        if match:
            _, sign, hours, minutes = match.groups()
            seconds = int(hours) * 3600 + int(minutes or 0) * 60
            signed = -seconds if sign == "-" else seconds
            return timezone(timedelta(seconds=_checked(signed, text)))
    try:
        return ZoneInfo(stripped)
    except (ZoneInfoNotFoundError, ValueError) as err:
        raise TimeZoneError(f"unknown time zone: {text!r}") from err


def offset_seconds(tz: TzLike, at: datetime | None = None) -> int:
    """Seconds east of UTC for `tz`; a zone with daylight saving uses its offset at `at`.

    `at` is a UTC instant; without it the current time is used.
    """
    if tz is None:
        return 0
    if isinstance(tz, bool):
        raise TimeZoneError(f"not a time zone: {tz!r}")
    if isinstance(tz, int):
        return _checked(tz, tz)
    zone = _parse_text(tz) if isinstance(tz, str) else tz
    instant = at if at is not None else datetime.now(timezone.utc)
    if instant.tzinfo is None:
        instant = instant.replace(tzinfo=timezone.utc)
    offset = instant.astimezone(zone).utcoffset()
    if offset is None:
        raise TimeZoneError(f"time zone without an offset: {tz!r}")
    return _checked(int(offset.total_seconds()), tz)


def needs_instant(tz: TzLike) -> bool:
    """Whether the offset of `tz` can depend on the instant (so a reference time matters)."""
    if tz is None or isinstance(tz, int | timezone):
        return False
    if isinstance(tz, str):
        return isinstance(_parse_text(tz), ZoneInfo)
    return True
