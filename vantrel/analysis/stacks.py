"""An event's call stack with each frame placed in the module of the process that holds it."""

from __future__ import annotations

import bisect
from collections.abc import Sequence
from dataclasses import dataclass
from itertools import accumulate
from pathlib import PureWindowsPath
from typing import TYPE_CHECKING

from vantrel.errors import core_errors
from vantrel.schema import Row

if TYPE_CHECKING:
    from vantrel.api import Log

# Where kernel space begins: the canonical upper half of a 64-bit address space, and the
# upper 2 GB of a 32-bit one.
KERNEL_START_64 = 0xFFFF_8000_0000_0000
KERNEL_START_32 = 0x8000_0000


@dataclass(frozen=True)
class Frame:
    """One frame of a stack; depth 0 is the innermost call. `module` is the file name of
    the module holding the address and `offset` the address less its base, both None for an
    address outside every module."""

    depth: int
    address: int
    module: str | None
    module_path: str | None
    offset: int | None
    kernel: bool

    @property
    def location(self) -> str:
        """`ntdll.dll + 0x1a2b`, or the bare address outside every module."""
        if self.offset is None:
            return f"0x{self.address:x}"
        return f"{self.module or '?'} + 0x{self.offset:x}"


class ModuleMap:
    """A process's modules by base address, to find the module holding an address."""

    def __init__(self, modules: Sequence[Row]) -> None:
        self.modules = sorted(modules, key=lambda m: int(m["base_address"]))
        self.bases = [int(m["base_address"]) for m in self.modules]
        # The highest end among the modules up to each position: the walk down from an
        # address stops where no earlier module reaches it.
        ends = (int(m["base_address"]) + int(m["size"]) for m in self.modules)
        self.reach = list(accumulate(ends, max))

    def find(self, address: int) -> Row | None:
        """The module whose [base, base + size) holds `address`; among overlapping ones, the
        one with the highest base."""
        at = bisect.bisect_right(self.bases, address) - 1
        while at >= 0 and self.reach[at] > address:
            module = self.modules[at]
            if address < self.bases[at] + int(module["size"]):
                return module
            at -= 1
        return None


def kernel_start(log: Log) -> int:
    """The first kernel address of the captured system, by its bitness."""
    system_type = log.core.system_details().get("System Type")
    return KERNEL_START_64 if system_type == "64-bit" else KERNEL_START_32


def read_frames(log: Log, event_index: int) -> tuple[list[int], int]:
    """The frame addresses and process index of one event. IndexError for an index outside
    the log, LogError for an event that cannot be read."""
    log.check_open()
    count = log.event_count
    if not 0 <= event_index < count:
        raise IndexError(f"event {event_index} not found: the log has {count} events")
    with core_errors():
        rows = log.core.read_events_batch([event_index], ["stacktrace", "process_index"], 0)
    row = rows[0]
    return [int(a) for a in row["stacktrace"]], int(row["process_index"])


def process_modules(log: Log, process_index: int) -> list[Row]:
    """The modules of a process; none for a process index the table does not hold."""
    try:
        return log.modules(process_index)
    except IndexError:
        return []


def resolve(depth: int, address: int, modules: ModuleMap, kernel_from: int) -> Frame:
    module = modules.find(address)
    kernel = address >= kernel_from
    if module is None:
        return Frame(depth, address, None, None, None, kernel)
    path = str(module["path"])
    base = int(module["base_address"])
    return Frame(depth, address, PureWindowsPath(path).name, path, address - base, kernel)


def stack(log: Log, event_index: int) -> list[Frame]:
    """The frames of event `event_index`, innermost first, each resolved against the modules
    of the event's process."""
    addresses, process_index = read_frames(log, event_index)
    modules = ModuleMap(process_modules(log, process_index))
    kernel_from = kernel_start(log)
    return [resolve(depth, a, modules, kernel_from) for depth, a in enumerate(addresses)]
