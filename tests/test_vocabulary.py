"""vocabulary(): the core's name tables, checked against the texts its own rows show."""

from __future__ import annotations

from pathlib import Path

import _pml_core
import pytest

from vantrel.synth import writer as w

VOCABULARY = _pml_core.vocabulary()
FS = 3


def rows(tmp_path: Path, events: list[w.Event], columns: list[str]) -> list[dict]:
    path = tmp_path / "vocabulary.pml"
    w.write_log(path, w.Log(processes=[w.Process(process_index=0)], events=events))
    core = _pml_core.VantrelCore(str(path))
    try:
        return core.read_events_batch(list(range(len(events))), columns, 0)
    finally:
        core.close()


def test_event_classes_and_operations_are_the_names_rows_show(tmp_path: Path) -> None:
    # Every class number and one past the named operations of each: those show as numbers.
    pairs = [
        (c, op) for c in range(7) for op in range(len(VOCABULARY["operations"].get(c, [])) + 1)
    ]
    got = rows(
        tmp_path,
        [w.Event(event_class=c, operation=op) for c, op in pairs],
        ["event_class", "operation"],
    )
    for (c, op), row in zip(pairs, got, strict=True):
        names = VOCABULARY["operations"].get(c, [])
        assert row["event_class"] == (VOCABULARY["event_classes"][c] if c < 6 else str(c))
        assert row["operation"] == (names[op] if op < len(names) else f"<Unknown: {op}>")
    assert len(VOCABULARY["event_classes"]) == 6
    assert sorted(VOCABULARY["operations"]) == [1, 2, 3, 4, 5]


def test_sub_operations_are_the_names_file_system_rows_show(tmp_path: Path) -> None:
    subs = VOCABULARY["sub_operations"]
    pairs = [(op, sub) for op in subs for sub in range(1, 256)]
    events = [w.Event(event_class=FS, operation=op, detail=bytes([sub, 0])) for op, sub in pairs]
    got = rows(tmp_path, events, ["operation"])
    for (op, sub), row in zip(pairs, got, strict=True):
        assert row["operation"] == subs[op].get(sub, "<Unknown>"), (op, sub)
    # Only these operations carry a sub-operation: another one's first detail byte is not read.
    others = [op for op in range(48) if op not in subs]
    plain = rows(
        tmp_path,
        [w.Event(event_class=FS, operation=op, detail=b"\x01\x00") for op in others],
        ["operation"],
    )
    assert [r["operation"] for r in plain] == [VOCABULARY["operations"][FS][op] for op in others]


def test_results_are_the_names_rows_show(tmp_path: Path) -> None:
    codes = list(VOCABULARY["results"])
    got = rows(tmp_path, [w.Event(result=code) for code in codes], ["result", "duration"])
    for code, row in zip(codes, got, strict=True):
        assert row["result"] == VOCABULARY["results"][code]
        # The pending result, the one without a name, shows no duration.
        assert (row["duration"] == "") == (VOCABULARY["results"][code] == "")
    assert [code for code, name in VOCABULARY["results"].items() if not name] == [0x103]


def test_categories_are_those_of_plain_rows(tmp_path: Path) -> None:
    pairs = [(c, op) for c in (1, 2, 3, 5) for op in range(len(VOCABULARY["operations"][c]))]
    got = rows(tmp_path, [w.Event(event_class=c, operation=op) for c, op in pairs], ["category"])
    shown = {pair: row["category"] for pair, row in zip(pairs, got, strict=True) if row["category"]}
    assert shown == VOCABULARY["operation_categories"]
    assert sorted(set(shown.values())) == sorted(VOCABULARY["categories"])


def test_a_name_the_core_lacks_stops_the_package_import(monkeypatch: pytest.MonkeyPatch) -> None:
    from vantrel import vocabulary

    vocabulary.check_against_core()
    monkeypatch.setattr(vocabulary.Operation, "MISSPELT", "RegOpenKeys", raising=False)
    with pytest.raises(ImportError, match="RegOpenKeys"):
        vocabulary.check_against_core()
