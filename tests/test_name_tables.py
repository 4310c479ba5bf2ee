"""The name tables: rows per class, sampled names, the odd spellings users filter by."""

from __future__ import annotations

from pathlib import Path

import _pml_core
import pytest
from shared import OPERATION_NAMES, SUB_OPERATION_NAMES

from vantrel import vocabulary
from vantrel.synth import writer as w
from vantrel.synth.detail.paths import network_detail

FS = 3
SUB_OP_OPERATIONS = (25, 26, 30, 31, 32, 37, 47)


def read(tmp_path: Path, events: list[w.Event], columns: list[str]) -> list[dict]:
    path = tmp_path / "names.pml"
    w.write_log(path, w.Log(processes=[w.Process(process_index=0)], events=events))
    core = _pml_core.VantrelCore(str(path))
    return core.read_events_batch(list(range(len(events))), columns, 0)


@pytest.fixture(scope="module")
def operation_names(tmp_path_factory: pytest.TempPathFactory) -> dict[tuple[int, int], str]:
    pairs = [(c, op) for c in range(6) for op in range(300)]
    events = [w.Event(event_class=c, operation=op) for c, op in pairs]
    rows = read(tmp_path_factory.mktemp("ops"), events, ["operation", "category"])
    return {pair: row["operation"] for pair, row in zip(pairs, rows, strict=True)} | {
        (-1 - c, op): row["category"] for (c, op), row in zip(pairs, rows, strict=True)
    }


@pytest.mark.parametrize(
    ("event_class", "count"), [(0, 0), (1, 10), (2, 21), (3, 48), (4, 3), (5, 10)]
)
def test_operation_rows_per_class(
    operation_names: dict[tuple[int, int], str], event_class: int, count: int
) -> None:
    named = [
        op for op in range(300) if not operation_names[(event_class, op)].startswith("<Unknown: ")
    ]
    assert named == list(range(count))


@pytest.mark.parametrize(("key", "name"), OPERATION_NAMES.items(), ids=str)
def test_operation_names(
    operation_names: dict[tuple[int, int], str], key: tuple[int, int], name: str
) -> None:
    assert operation_names[key] == name


def test_category_rows(operation_names: dict[tuple[int, int], str]) -> None:
    categories: dict[str, list[tuple[int, int]]] = {}
    for c in range(6):
        for op in range(300):
            category = operation_names[(-1 - c, op)]
            if category:
                categories.setdefault(category, []).append((c, op))
    assert categories == {
        "Read": [(2, 0), (2, 1), (2, 3), (2, 5), (2, 6), (2, 7), (2, 15), (3, 23)],
        "Write": [(2, 4), (2, 9), (2, 10), (2, 14), (3, 24)],
        "Write Metadata": [(2, 8), (2, 16), (3, 26), (3, 28), (3, 41)],
        "Read Metadata": [(2, 17), (3, 25), (3, 27), (3, 40)],
    }


@pytest.fixture(scope="module")
def sub_operation_names(tmp_path_factory: pytest.TempPathFactory) -> dict[tuple[int, int], str]:
    pairs = [(op, sub) for op in SUB_OP_OPERATIONS for sub in range(256)]
    events = [w.Event(event_class=FS, operation=op, detail=bytes([sub, 0])) for op, sub in pairs]
    rows = read(tmp_path_factory.mktemp("subs"), events, ["operation"])
    return {pair: row["operation"] for pair, row in zip(pairs, rows, strict=True)}


@pytest.mark.parametrize(
    ("operation", "count"), [(25, 43), (26, 16), (30, 8), (31, 3), (32, 2), (37, 4), (47, 24)]
)
def test_sub_operation_rows(
    sub_operation_names: dict[tuple[int, int], str], operation: int, count: int
) -> None:
    # Sub-operation 0 shows the operation's own name unless it has a row (PlugAndPlay only).
    named = [sub for sub in range(1, 256) if sub_operation_names[(operation, sub)] != "<Unknown>"]
    has_zero = sub_operation_names[(operation, 0)] == "StartDevice"
    assert len(named) + has_zero == count


@pytest.mark.parametrize(("key", "name"), SUB_OPERATION_NAMES.items(), ids=str)
def test_sub_operation_names(
    sub_operation_names: dict[tuple[int, int], str], key: tuple[int, int], name: str
) -> None:
    assert sub_operation_names[key] == name


@pytest.mark.parametrize(
    ("code", "name"),
    [
        (0x00000000, "SUCCESS"),
        (0x00000103, ""),
        (0x00000001, "0x1"),
        (0xC0000022, "ACCESS DENIED"),
        (0xC0000034, "NAME NOT FOUND"),
        (0xC0000021, "ALREADY COMMITED"),
        (0xC0190003, "TRANSACTION_NOT_ACTIVE"),
        (0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"),
        (0xC00000BE, "BAD NETWORK PATH"),
        (0xC00000C1, "BAD NETWORK PATH"),
        (0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"),
        (0xC01C0004, "FAST IO DISALLOWED"),
    ],
)
def test_result_names(tmp_path: Path, code: int, name: str) -> None:
    (row,) = read(tmp_path, [w.Event(result=code)], ["result"])
    assert row["result"] == name


def test_every_name_the_package_relies_on_is_one_the_core_shows(tmp_path: Path) -> None:
    """Each name of vantrel.vocabulary, exactly as a row shows it: every operation of every
    class (file-system sub-operations, network operations over TCP and UDP), the result of
    status 0 and the categories."""
    events = [w.Event(event_class=c, operation=op) for c in range(6) for op in range(300)]
    events += [
        w.Event(event_class=FS, operation=op, detail=bytes([sub, 0]))
        for op in SUB_OP_OPERATIONS
        for sub in range(256)
    ]
    events += [
        w.Event(
            event_class=5,
            operation=op,
            detail=network_detail("10.0.0.1", 1, "10.0.0.2", 2, tcp=tcp),
        )
        for op in range(16)
        for tcp in (True, False)
    ]
    rows = read(tmp_path, events, list(vocabulary.KINDS))
    for kind in vocabulary.KINDS:
        shown = {str(row[kind]) for row in rows}
        assert vocabulary.names(kind) <= shown, kind
