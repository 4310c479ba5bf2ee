"""Captures that ended abruptly: what `vantrel.open(path, recover=True)` read and what was lost.

A capture whose writer died (a crash, a full disk, a power cut) holds its events but not the
tables written at its end, or only part of them. Opened with `recover`, the core reads the event
records in file order as far as they are whole, and the process table, the strings and the
host-name and port tables only where they are whole. Events whose process is unknown have null
process columns.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any


class RecoveredLogWarning(UserWarning):
    """A log opened with recover=True that lost part of its capture: the message says how many
    events were read and which tables are missing."""


@dataclass(frozen=True)
class Recovery:
    """What opening a log with recover=True found."""

    events: int  # events read
    header_events: int  # the count the header gives (0 when the writer never wrote it)
    walked: bool  # events found by walking the records: the offsets array is cut or missing
    unread_bytes: int  # bytes of a record cut short after the last whole one
    # Tables missing, cut short or unusable: "event offsets", "processes", "strings",
    # "host names", "ports" ("processes" also when the strings its texts need are missing).
    missing: tuple[str, ...]

    @property
    def lost(self) -> bool:
        """Whether anything of the capture was lost."""
        return bool(self.missing) or self.unread_bytes > 0

    def describe(self, name: str) -> str:
        """One line saying what was read and what was lost."""
        parts = [f"{name} ended abruptly: {self.events:,} events recovered"]
        if self.header_events > self.events:
            parts[0] += f" (its header counts {self.header_events:,})"
        if self.unread_bytes:
            parts.append(f"{self.unread_bytes:,} bytes of a record cut short left out")
        if self.missing:
            tables = f"missing tables: {', '.join(self.missing)}"
            if "processes" in self.missing:
                tables += " (process columns are null)"
            parts.append(tables)
        return "; ".join(parts)


def recovery_of(found: dict[str, Any] | None) -> Recovery | None:
    """The record of the core's recovery() dict; None for a log opened without recover."""
    if found is None:
        return None
    return Recovery(
        events=int(found["events"]),
        header_events=int(found["header_events"]),
        walked=bool(found["walked"]),
        unread_bytes=int(found["unread_bytes"]),
        missing=tuple(str(name) for name in found["missing"]),
    )


def warn_recovered(path: Path, recovery: Recovery, stacklevel: int = 4) -> None:
    """One RecoveredLogWarning when the capture at `path` lost anything."""
    if recovery.lost:
        warnings.warn(RecoveredLogWarning(recovery.describe(path.name)), stacklevel=stacklevel)
