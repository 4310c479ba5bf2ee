"""The time zone the viewer shows times in and reads the times of filters in: "UTC", "local"
(the zone of the machine the viewer runs on, as it stood when the capture began), an offset
("+02:00", "UTC-5") or a zone name ("Europe/Berlin"). The log itself records no zone."""

from __future__ import annotations

from datetime import datetime, timezone

from vantrel.api import Log
from vantrel.times import zone_label
from vantrel.timezones import TimeZoneError, offset_seconds

LOCAL = "local"
DEFAULT_ZONE = "UTC"
MAX_ZONE_CHARS = 64


def is_local(zone: str) -> bool:
    return zone.strip().lower() == LOCAL


def check_zone(zone: str) -> str:
    """`zone` trimmed, once known to be a zone; TimeZoneError ("unknown time zone: ...")
    otherwise."""
    if len(zone) > MAX_ZONE_CHARS:
        raise TimeZoneError(f"unknown time zone: {zone[:MAX_ZONE_CHARS]!r}...")
    if not is_local(zone):
        offset_seconds(zone)
    return zone.strip()


def zone_offset(log: Log, zone: str) -> int:
    """Seconds east of UTC of `zone` for `log`: a zone with daylight saving (the machine's
    own included) takes the offset in force when the capture began."""
    if not is_local(zone):
        return log.tz_offset(zone)
    start = log.capture_start() or datetime.now(timezone.utc)
    shift = start.astimezone().utcoffset()
    return int(shift.total_seconds()) if shift is not None else 0


def zone_name(zone: str, offset: int) -> str:
    """How the page names the zone: its offset, after the name given when that says more."""
    label = zone_label(offset)
    shown = "local time" if is_local(zone) else zone
    return label if shown.upper() in ("UTC", label) else f"{shown} ({label})"
