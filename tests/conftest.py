"""Shared fixtures: write a log (optionally damaged) and open it."""

from __future__ import annotations

import itertools
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from _pml_core import VantrelCore

from vantrel.synth.writer import Layout, Log, build_log

Damage = Callable[[bytearray, Layout], "bytearray | None"]
LogFactory = Callable[..., tuple[Path, Layout]]
OpenFactory = Callable[..., tuple[VantrelCore, Layout]]


@pytest.fixture
def tmp_log(tmp_path: Path) -> LogFactory:
    """Writes `log` to a fresh file. `damage(data, layout)` may edit the bytes in place or
    return new bytes (for damage that moves data)."""
    counter = itertools.count()

    def make(log: Log, damage: Damage | None = None) -> tuple[Path, Layout]:
        raw, layout = build_log(log)
        data = bytearray(raw)
        if damage is not None:
            replaced = damage(data, layout)
            if replaced is not None:
                data = replaced
        path = tmp_path / f"log{next(counter)}.pml"
        path.write_bytes(bytes(data))
        return path, layout

    return make


@pytest.fixture
def open_log(tmp_log: LogFactory) -> Iterator[OpenFactory]:
    """Writes and opens a log; every reader opened here is closed at teardown."""
    opened: list[VantrelCore] = []

    def open_(log: Log, damage: Damage | None = None) -> tuple[VantrelCore, Layout]:
        path, layout = tmp_log(log, damage)
        core = VantrelCore(str(path))
        opened.append(core)
        return core, layout

    yield open_
    for core in opened:
        core.close()
