"""Call stacks resolved against the modules of the event's process, and `vantrel stack`."""

from __future__ import annotations

import json
import struct
from pathlib import Path

import pytest
from click.testing import CliRunner

import vantrel
from vantrel.analysis.stacks import Frame, stack
from vantrel.cli import main
from vantrel.errors import LogError
from vantrel.synth import writer as w

APP = "C:\\Program Files\\App\\app.exe"
NTDLL = "C:\\Windows\\System32\\ntdll.dll"
BIG = "C:\\App\\big.dll"
INNER = "C:\\App\\inner.dll"
TOP = "\\SystemRoot\\top.sys"

MODULES_64 = [
    # Listed out of address order on purpose: the lookup must sort them.
    w.Module(base_address=0x7FFA_0000_0000, size=0x20_0000, path=NTDLL),
    w.Module(base_address=0x7FF6_0000_0000, size=0x1_0000, path=APP),
    # A module overlapping a larger one: addresses in both belong to the higher base.
    w.Module(base_address=0x1000_0000, size=0x10_0000, path=BIG),
    w.Module(base_address=0x1004_0000, size=0x1000, path=INNER),
    # The last module of the address space: base + size is 2**64.
    w.Module(base_address=0xFFFF_FFFF_FFFF_0000, size=0x1_0000, path=TOP),
]

# (address, location, module path, kernel), worked out by hand from MODULES_64.
CASES_64 = [
    (0x7FFA_0000_1A2B, "ntdll.dll + 0x1a2b", NTDLL, False),
    (0x7FF6_0000_0000, "app.exe + 0x0", APP, False),  # a module's first byte
    (0x7FF6_0000_FFFF, "app.exe + 0xffff", APP, False),  # and its last
    (0x7FF6_0001_0000, "0x7ff600010000", None, False),  # one past its end
    (0x7FFA_0020_0000, "0x7ffa00200000", None, False),  # one past ntdll, below nothing else
    (0x1004_0800, "inner.dll + 0x800", INNER, False),
    (0x1005_0000, "big.dll + 0x50000", BIG, False),  # past inner.dll, still inside big.dll
    (0x0FFF_FFFF, "0xfffffff", None, False),  # below every module
    (0xFFFF_7FFF_FFFF_FFFF, "0xffff7fffffffffff", None, False),  # the last user address
    (0xFFFF_8000_0000_0000, "0xffff800000000000", None, True),  # the first kernel address
    (0xFFFF_F800_1234_5678, "0xfffff80012345678", None, True),
    (0xFFFF_FFFF_FFFF_0000, "top.sys + 0x0", TOP, True),
    (0xFFFF_FFFF_FFFF_FFFF, "top.sys + 0xffff", TOP, True),
]

MODULES_32 = [
    w.Module(base_address=0x7700_0000, size=0x10_0000, path=NTDLL),
    w.Module(base_address=0xFFFF_0000, size=0x1_0000, path=TOP),
]
CASES_32 = [
    (0x7700_0010, "ntdll.dll + 0x10", NTDLL, False),
    (0x7FFF_FFFF, "0x7fffffff", None, False),
    (0x8000_0000, "0x80000000", None, True),
    (0xFFFF_FFFF, "top.sys + 0xffff", TOP, True),
]


def stack_log(is_64bit: bool, modules: list[w.Module], addresses: list[int]) -> w.Log:
    """Process 1 with `modules`; event 0 has the stack `addresses`, event 1 no stack, and
    event 2 the same stack in a process the table does not hold."""
    proc = w.Process(process_index=1, pid=300, is_64bit=is_64bit, modules=modules)
    events = [
        w.Event(process_index=1, stack=addresses),
        w.Event(process_index=1),
        w.Event(process_index=9, stack=addresses),
    ]
    return w.Log(is_64bit=is_64bit, processes=[proc], events=events)


@pytest.fixture(scope="module")
def log64(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("stacks") / "log64.pml"
    w.write_log(path, stack_log(True, MODULES_64, [c[0] for c in CASES_64]))
    return path


@pytest.fixture(scope="module")
def log32(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("stacks") / "log32.pml"
    w.write_log(path, stack_log(False, MODULES_32, [c[0] for c in CASES_32]))
    return path


def seen(frames: list[Frame]) -> list[tuple[int, str, str | None, bool]]:
    return [(f.address, f.location, f.module_path, f.kernel) for f in frames]


@pytest.mark.parametrize(("bits", "cases"), [(64, CASES_64), (32, CASES_32)])
def test_frames_resolve_to_modules_and_kernel(
    bits: int, cases: list[tuple[int, str, str | None, bool]], log64: Path, log32: Path
) -> None:
    with vantrel.open(log64 if bits == 64 else log32) as log:
        frames = stack(log, 0)
    assert [f.depth for f in frames] == list(range(len(cases)))
    assert seen(frames) == cases


def test_frame_fields_inside_and_outside_a_module(log64: Path) -> None:
    with vantrel.open(log64) as log:
        frames = stack(log, 0)
    assert frames[0] == Frame(0, 0x7FFA_0000_1A2B, "ntdll.dll", NTDLL, 0x1A2B, False)
    assert frames[3] == Frame(3, 0x7FF6_0001_0000, None, None, None, False)


def test_event_without_frames_or_without_its_process(log64: Path) -> None:
    with vantrel.open(log64) as log:
        assert stack(log, 1) == []
        # Process 9 is not in the table: the addresses stay bare, kernel ones still marked.
        frames = stack(log, 2)
    assert [f.module for f in frames] == [None] * len(CASES_64)
    assert [f.kernel for f in frames] == [c[3] for c in CASES_64]


@pytest.mark.parametrize("index", [-1, 3, 2**40])
def test_event_index_out_of_range(log64: Path, index: int) -> None:
    with vantrel.open(log64) as log, pytest.raises(IndexError) as err:
        stack(log, index)
    assert str(err.value) == f"event {index} not found: the log has 3 events"


def test_event_whose_record_lies_outside_the_file(tmp_path: Path) -> None:
    data, layout = w.build_log(stack_log(True, MODULES_64, [0x1004_0800]))
    damaged = bytearray(data)
    struct.pack_into("<IB", damaged, layout.offsets_array_offset, len(data) + 100, 0)
    path = tmp_path / "damaged.pml"
    path.write_bytes(bytes(damaged))
    with vantrel.open(path) as log:
        with pytest.raises(LogError, match="^event 0 has invalid offset$"):
            stack(log, 0)
        assert stack(log, 1) == []  # the other events still read


# --- the command ------------------------------------------------------------------------------


def test_cli_stack_table(log64: Path) -> None:
    result = CliRunner().invoke(main, ["stack", str(log64), "0"])
    assert result.exit_code == 0, result.output
    lines = result.output.splitlines()
    assert lines[0].split() == ["depth", "address", "location", "path", "kernel"]
    rows = [line.split() for line in lines[2:]]
    assert rows[0] == ["0", "0x7ffa00001a2b", "ntdll.dll", "+", "0x1a2b", *NTDLL.split()]
    assert rows[3] == ["3", "0x7ff600010000", "0x7ff600010000"]
    assert rows[-1] == ["12", "0xffffffffffffffff", "top.sys", "+", "0xffff", TOP, "kernel"]
    assert len(rows) == len(CASES_64)


def test_cli_stack_jsonl(log64: Path) -> None:
    result = CliRunner().invoke(main, ["stack", str(log64), "0", "-f", "jsonl"])
    assert result.exit_code == 0, result.output
    frames = [json.loads(line) for line in result.output.splitlines()]
    assert len(frames) == len(CASES_64)
    assert frames[0] == {
        "depth": 0,
        "address": "0x7ffa00001a2b",
        "module": "ntdll.dll",
        "module_path": NTDLL,
        "offset": "0x1a2b",
        "location": "ntdll.dll + 0x1a2b",
        "kernel": False,
    }
    assert frames[9]["offset"] is None and frames[9]["kernel"] is True


def test_cli_stack_bad_index(log64: Path) -> None:
    result = CliRunner().invoke(main, ["stack", str(log64), "7"])
    assert result.exit_code == 1
    assert "Error: event 7 not found: the log has 3 events" in result.output


@pytest.mark.parametrize("bits", [64, 32])
def test_stack_modules_column_names_each_frame(log64: Path, log32: Path, bits: int) -> None:
    # The core's column, through rows, the columnar reader and a filter, against the frames
    # that stack() resolves in Python: a module's file name, else the frame's address.
    path = log64 if bits == 64 else log32
    with vantrel.open(path) as log:
        expected = []
        for index in range(3):
            frames = stack(log, index)
            names = [
                Path(f.module_path.replace("\\", "/")).name if f.module_path else None
                for f in frames
            ]
            expected.append(
                ", ".join(
                    n if n else f"0x{f.address:x}" for n, f in zip(names, frames, strict=True)
                )
            )
        rows = [r["stack_modules"] for r in log.events(["stack_modules"])]
        assert rows == expected
        assert log.to_arrow(["stack_modules"]).column("stack_modules").to_pylist() == expected
        assert list(log.matching(r"stack_modules ~ 'ntdll\.dll'")) == [0]
