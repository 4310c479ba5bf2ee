"""Many filter trees in one scan (VantrelCore.filter_many, and filter_groups with a candidate
per group of trees): per tree, the same events as one filter_events of its candidate and that
tree, on a mixed synthetic log and the crafted hunting log."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import _pml_core
import pytest

import vantrel
from vantrel.synth.generator import write_synthetic
from vantrel.synth.hunting import write_hunting_scenario

# Trees over shared columns (several rules on path and on image_path share one text per event),
# header-only trees, numbers, regexes, lists and negations.
TREES: list[Any] = [
    ["path", "contains", "\\windows\\"],
    ["path", "ends_with", ".dll"],
    {"NOT": ["path", "begins_with", "C:\\"]},
    {"AND": [["image_path", "ends_with", "\\cmd.exe"], ["command_line", "contains", "/c"]]},
    {"OR": [["image_path", "regex", r"\\(powershell|rundll32)\.exe$"], ["pid", "<=", 100]]},
    ["operation", "in", ["RegSetValue", "RegCreateKey", "Load Image"]],
    ["process_name", "equals_text", "EXPLORER.EXE"],
    {"AND": [["path", "regex", r"(?-i)\\Run"], ["path", "not_in", ["x", "y"]]]},
    ["detail", "regex", "(^|, )Disposition: REG_CREATED_NEW_KEY(,|$)"],
    ["pid", "in", [4, 1234, 4321]],
    ["result", "equals_text", "SUCCESS"],
    ["path", "excludes", "a"],
    # Many alternatives on one column (one automaton pass; the tree needs one of the texts),
    # parts that test only the process (decided per process), a text beyond ASCII.
    {
        "OR": [
            ["path", "ends_with", ".dll"],
            ["path", "ends_with", ".EXE"],
            ["path", "begins_with", "c:\\windows\\"],
            ["path", "contains", "\\system32\\"],
            ["path", "equals_text", "HKLM"],
            ["path", "contains", "AppData"],
        ]
    },
    {
        "AND": [
            {"OR": [["image_path", "ends_with", ".exe"], ["pid", "in", [4, 8]]]},
            {"NOT": ["process_name", "equals_text", "svchost.exe"]},
            ["event_index", "ge", 0],
        ]
    },
    {"AND": [["path", "contains", "\u00e9"], ["process_name", "contains", "e"]]},
    {
        "NOT": {
            "OR": [
                ["path", "contains", "a"],
                ["path", "contains", "b"],
                ["path", "contains", "c"],
                ["path", "contains", "d"],
            ]
        }
    },
    # Gates made of the alternatives' AND chains, of the text a pattern requires (after options
    # set at its start), of a list's texts; alternatives gated on different columns, none.
    {
        "OR": [
            {"AND": [["path", "contains", "\\system32\\"], ["path", "ends_with", ".dll"]]},
            {"AND": [["pid", "more_than", 0], ["path", "contains", "\\Temp\\"]]},
        ]
    },
    {"OR": [["path", "contains", "\\windows\\"], ["detail", "contains", "Desired Access"]]},
    ["path", "regex", r"(?-i)\\System32\\[a-z]+\.dll$"],
    ["path", "regex", r"(?s)^.*\\windows\\.*\.exe$"],
    ["detail", "regex", r"(?-i)Desired Access: [A-Z]"],
    [
        "path",
        "in",
        [
            "C:\\Windows\\System32\\ntdll.dll",
            "c:\\users\\alice\\pictures\\\u00c9t\u00e9 2023\\PLAGE_\u00e9T\u00c9.jpg",
        ],
    ],
    # Gates of processes and of texts for one tree, a tree under two of them at once.
    {
        "OR": [
            ["image_path", "ends_with", ".exe"],
            ["process_name", "contains", "e"],
            ["path", "contains", "\\windows\\"],
        ]
    },
    {"OR": [["image_path", "contains", "\\system32\\"], ["path", "ends_with", ".dll"]]},
    # Parts a candidate decides (its operation, by number or by name, and its result).
    {
        "OR": [
            {"AND": [["operation", "equals_text", "CreateFile"], ["path", "contains", "\\"]]},
            {"AND": [["operation", "equals_text", "TCP Connect"], ["remote_port", "==", 443]]},
            {"AND": [["operation", "equals_text", "UDP Send"], ["local_port", "ge", 0]]},
        ]
    },
    {"NOT": ["operation", "equals_text", "createfile"]},
    ["operation", "not_equals_text", "ReadFile"],
    ["operation", "not_equals_text", "UDP Send"],
    {"AND": [["operation", "begins_with", "tcp"], ["result", "not_equals_text", "SUCCESS"]]},
]
CANDIDATES: list[Any] = [
    None,
    ["result", "equals_text", "SUCCESS"],
    {"OR": [["operation", "equals_text", "CreateFile"], ["path", "contains", "\\software\\"]]},
    {"AND": [["result", "equals_text", "SUCCESS"], ["operation", "equals_text", "CreateFile"]]},
    {"AND": [["event_class", "==", "Network"], ["operation", "equals_text", "TCP Connect"]]},
]


@pytest.fixture(scope="module", params=["synthetic", "hunting"])
def log_path(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("many") / f"{request.param}.pml"
    if request.param == "synthetic":
        write_synthetic(path, 30_000, seed=5)
    else:
        write_hunting_scenario(path)
    return path


@pytest.mark.parametrize("candidate", CANDIDATES)
@pytest.mark.parametrize("threads", [1, 3])
def test_each_tree_finds_what_its_own_scan_finds(
    log_path: Path, candidate: Any, threads: int
) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    found = core.filter_many(TREES, 0, candidate=candidate, num_threads=threads)
    assert len(found) == len(TREES)
    for tree, events in zip(TREES, found, strict=True):
        alone = tree if candidate is None else {"AND": [candidate, tree]}
        assert events == core.filter_events(alone, 0, 1), tree
    assert any(found), "the trees match something"
    core.close()


@pytest.mark.parametrize("threads", [1, 3])
def test_groups_find_what_their_own_scans_find(log_path: Path, threads: int) -> None:
    # Every candidate, each with trees of its own (some shared, one group empty): the groups
    # an event passes all read its texts from one entry.
    groups = [(c, TREES[k::3]) for k, c in enumerate(CANDIDATES)] + [(CANDIDATES[1], [])]
    core = _pml_core.VantrelCore(str(log_path))
    found = core.filter_groups(groups, 0, num_threads=threads)
    assert [len(trees) for trees in found] == [len(trees) for _, trees in groups]
    for (candidate, trees), per_tree in zip(groups, found, strict=True):
        for tree, events in zip(trees, per_tree, strict=True):
            alone = tree if candidate is None else {"AND": [candidate, tree]}
            assert events == core.filter_events(alone, 0, 1), (candidate, tree)
    core.close()


@pytest.mark.parametrize(
    ("groups", "error", "message"),
    [
        ([["pid", "==", 4]], TypeError, "pair"),
        ([(None, "pid == 4")], TypeError, "list"),
        ([(["path", "less_than", 3], [["pid", "==", 4]])], ValueError, "less_than"),
    ],
)
def test_a_bad_group_is_refused(
    log_path: Path, groups: list[Any], error: type[Exception], message: str
) -> None:
    with vantrel.open(log_path) as log, pytest.raises(error, match=message):
        with vantrel.errors.core_errors():
            log.core.filter_groups(groups)


@pytest.mark.parametrize("name", ["SetDispositionInformationFile", "SetRenameInformationFile"])
def test_a_sub_operation_name_finds_what_its_pattern_finds(log_path: Path, name: str) -> None:
    # The equality tests the operation in the header first; the pattern reads every name.
    core = _pml_core.VantrelCore(str(log_path))
    found = core.filter_events(["operation", "equals_text", name.upper()], 0, 1)
    assert found == core.filter_events(["operation", "regex", f"^{name}$"], 0, 1)
    assert found or "synthetic" in log_path.name
    core.close()


def test_no_trees_and_a_closed_log(log_path: Path) -> None:
    core = _pml_core.VantrelCore(str(log_path))
    assert core.filter_many([], 0) == []
    core.close()
    assert core.filter_many([["pid", "==", 4]], 0) == [[]]


@pytest.mark.parametrize(
    ("trees", "candidate", "message"),
    [
        ([["nonsense", "contains", "x"]], None, "nonsense"),
        ([["pid", "==", 4], ["path", "regex", "("]], None, "regular expression"),
        ([["pid", "==", 4]], ["path", "less_than", 3], "less_than"),
    ],
)
def test_a_bad_tree_or_candidate_is_refused(
    log_path: Path, trees: list[Any], candidate: Any, message: str
) -> None:
    with vantrel.open(log_path) as log, pytest.raises(ValueError, match=message):
        with vantrel.errors.core_errors():
            log.core.filter_many(trees, 0, candidate=candidate)
