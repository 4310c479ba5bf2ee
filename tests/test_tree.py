"""The process tree: parent links, pid reuse, damaged links, lifetimes, and `vantrel tree`."""

from __future__ import annotations

import json
from datetime import datetime, timezone
from pathlib import Path

import pytest
from click.testing import CliRunner, Result

import vantrel
from vantrel.analysis.tree import ProcessNode, process_tree, tree_table
from vantrel.cli import main
from vantrel.cli.tree import label
from vantrel.synth import writer as w

START = w.filetime(datetime(2024, 1, 15, 9, 30, tzinfo=timezone.utc))
MISSING = 999  # a process index no crafted table holds


def at(seconds: float) -> int:
    """FILETIME `seconds` after START."""
    return START + round(seconds * 10_000_000)


def proc(index: int, pid: int, parent_pid: int, parent_index: int, start: float, **kw) -> w.Process:
    return w.Process(
        process_index=index,
        pid=pid,
        parent_pid=parent_pid,
        parent_process_index=parent_index,
        start_time=at(start),
        **kw,
    )


def write(tmp_path: Path, processes: list[w.Process], events: list[w.Event] = ()) -> Path:
    path = tmp_path / "tree.pml"
    w.write_log(path, w.Log(processes=processes, events=list(events)))
    return path


def tree_of(path: Path) -> list[ProcessNode]:
    with vantrel.open(path) as log:
        return process_tree(log)


def links(nodes: list[ProcessNode]) -> dict[int, int | None]:
    return {node.process_index: node.parent for node in nodes}


# A small capture: System links to itself and so is a root; cmd.exe names a parent index the
# table lacks and is placed by its parent pid under explorer.exe; notepad.exe is linked by
# index though its parent pid names System; orphan.exe has neither and is a root.
FAMILY = [
    proc(0, 4, 0, 0, 0, process_name="System"),
    proc(1, 100, 4, 0, 1, process_name="explorer.exe", command_line="explorer.exe /e"),
    proc(2, 200, 100, MISSING, 3, process_name="cmd.exe", command_line="cmd.exe /c dir"),
    proc(3, 300, 555, MISSING, 0.5, process_name="orphan.exe"),
    proc(4, 400, 4, 1, 2, process_name="notepad.exe", end_time=at(4.5), command_line="np a.txt"),
]


@pytest.fixture
def family(tmp_path: Path) -> Path:
    events = [w.Event(process_index=4, tid=1), w.Event(process_index=3, tid=2)]
    return write(tmp_path, FAMILY, events)


def test_links_by_index_then_by_pid_in_tree_order(family: Path) -> None:
    nodes = tree_of(family)
    # Roots by start time, each followed by its descendants; explorer's children by start time
    # (notepad at 2 s before cmd at 3 s), not by process index.
    assert [(n.process_index, n.parent, n.depth) for n in nodes] == [
        (0, None, 0),
        (1, 0, 1),
        (4, 1, 2),
        (2, 1, 2),
        (3, None, 0),
    ]
    by_index = {n.process_index: n for n in nodes}
    assert by_index[0].children == (1,)
    assert by_index[1].children == (4, 2)
    assert by_index[2].parent_process_index == MISSING  # the table's value is kept as it is
    assert by_index[4].lifetime == 2.5 and by_index[4].end_time.startswith("2024-01-15T09:30:04")
    assert by_index[0].lifetime is None and by_index[0].end_time is None


def test_pid_reuse_links_to_the_process_holding_the_pid_then(tmp_path: Path) -> None:
    # pid 500 is held first by process 11 (1 s to 2 s), later by process 10 (from 5 s): the
    # lower index started later, so neither table order nor index order gives the answer.
    processes = [
        proc(10, 500, 0, MISSING, 5),
        proc(11, 500, 0, MISSING, 1, end_time=at(2)),
        proc(12, 600, 500, MISSING, 1.5),  # while 11 held the pid
        proc(13, 601, 500, MISSING, 6),  # after 10 took it
        proc(14, 602, 500, MISSING, 0),  # before anyone held it: a root
        proc(15, 603, 500, MISSING, 5),  # at the moment 10 started
    ]
    parents = links(tree_of(write(tmp_path, processes)))
    assert parents == {10: None, 11: None, 12: 11, 13: 10, 14: None, 15: 10}


def test_self_links_and_loops_are_cut_at_the_earliest_start(tmp_path: Path) -> None:
    processes = [
        proc(1, 10, 10, 1, 0),  # its own parent by index and by pid
        proc(2, 20, 0, 3, 2),  # 2 and 3 name each other; 3 started first
        proc(3, 30, 0, 2, 1),
        proc(4, 40, 0, 5, 3),  # 4 -> 5 -> 6 -> 4, 5 started first; 7 hangs off the loop
        proc(5, 50, 0, 6, 1.5),
        proc(6, 60, 0, 4, 4),
        proc(7, 70, 0, 4, 5),
        proc(8, 80, 90, MISSING, 7),  # a loop through parent pids, both started at once:
        proc(9, 90, 80, MISSING, 7),  # the lower index becomes the root
    ]
    nodes = tree_of(write(tmp_path, processes))
    assert links(nodes) == {1: None, 2: 3, 3: None, 4: 5, 5: None, 6: 4, 7: 4, 8: None, 9: 8}
    assert sorted(n.process_index for n in nodes) == list(range(1, 10))
    assert [(n.process_index, n.depth) for n in nodes] == [
        (1, 0), (3, 0), (2, 1), (5, 0), (4, 1), (6, 2), (7, 2), (8, 0), (9, 1)
    ]  # fmt: skip


@pytest.mark.parametrize(
    ("start", "end", "lifetime"),
    [
        (at(0), at(2.5), 2.5),
        (at(1), at(1), 0.0),
        (at(1), 0, None),  # still running when the capture ended
        (at(2), at(1), None),  # an end before the start: a damaged record
        (0, at(1), None),  # an undated start
    ],
)
def test_lifetime(tmp_path: Path, start: int, end: int, lifetime: float | None) -> None:
    process = w.Process(process_index=1, pid=8, start_time=start, end_time=end)
    (node,) = tree_of(write(tmp_path, [process]))
    assert node.lifetime == lifetime


def test_long_chain_needs_no_recursion(tmp_path: Path) -> None:
    count = 3000
    processes = [proc(i, 4 * i + 8, 0, i - 1 if i else MISSING, i) for i in range(count)]
    path = write(tmp_path, processes)
    nodes = tree_of(path)
    assert [n.depth for n in nodes] == list(range(count))
    result = run("tree", path, "-f", "json")
    assert result.exit_code == 0, result.output
    assert result.output.count('"children": [') == count
    assert result.output.endswith('"children": [' + "]}" * count + "]\n")


def test_tree_table(family: Path) -> None:
    with vantrel.open(family) as log:
        table = tree_table(log)
    assert table.column("process_index").to_pylist() == [0, 1, 4, 2, 3]
    assert table.column("parent").to_pylist() == [None, 0, 1, 1, None]
    assert table.column("depth").to_pylist() == [0, 1, 2, 2, 0]
    assert table.column("lifetime").to_pylist() == [None, None, 2.5, None, None]
    assert table.column("process_name").to_pylist()[:2] == ["System", "explorer.exe"]


def test_log_without_events(tmp_path: Path) -> None:
    path = write(tmp_path, [proc(1, 8, 0, MISSING, 0, process_name="idle.exe")])
    with vantrel.open(path) as log:
        assert [(n.process_index, n.parent, n.children) for n in process_tree(log)] == [
            (1, None, ())
        ]
        assert tree_table(log).column("depth").to_pylist() == [0]
    assert run("tree", path).output == "idle.exe  pid 8\n"
    # No event matches, so no process is shown.
    assert run("tree", path, "-w", "pid == 8").output == ""
    assert run("tree", path, "-f", "json", "-w", "pid == 8").output == "[]\n"


# --- the command ------------------------------------------------------------------------------


def run(*args: str | Path) -> Result:
    return CliRunner().invoke(main, [str(a) for a in args])


def test_cli_tree_text(family: Path) -> None:
    result = run("tree", family)
    assert result.exit_code == 0, result.output
    assert result.output.splitlines() == [
        "System  pid 4",
        "└── explorer.exe  pid 100  explorer.exe /e",
        "    ├── notepad.exe  pid 400  lifetime 2.500 s  np a.txt",
        "    └── cmd.exe  pid 200  cmd.exe /c dir",
        "orphan.exe  pid 300",
    ]


def test_cli_tree_where_keeps_matches_and_their_ancestors(family: Path) -> None:
    result = run("tree", family, "--where", "pid == 400")
    assert result.exit_code == 0, result.output
    # Without a terminal there is no bold: a mark ends the line of a matching process.
    assert result.output.splitlines() == [
        "System  pid 4",
        "└── explorer.exe  pid 100  explorer.exe /e",
        "    └── notepad.exe  pid 400  lifetime 2.500 s  np a.txt  *",
    ]
    assert "\x1b" not in result.output
    nothing = run("tree", family, "--where", "pid == 12345")
    assert (nothing.exit_code, nothing.output) == (0, "")


def test_cli_tree_json_nests_children(family: Path) -> None:
    result = run("tree", family, "-f", "json", "-w", "process_name ~ orphan or pid == 400")
    assert result.exit_code == 0, result.output
    roots = json.loads(result.output)

    def shape(node: dict) -> tuple:
        kids = tuple(shape(c) for c in node["children"])
        return (node["process_name"], node["matched"], kids)

    assert [shape(r) for r in roots] == [
        ("System", False, (("explorer.exe", False, (("notepad.exe", True, ()),)),)),
        ("orphan.exe", True, ()),
    ]
    notepad = roots[0]["children"][0]["children"][0]
    assert (notepad["pid"], notepad["parent"], notepad["lifetime"]) == (400, 1, 2.5)


def test_cli_tree_bad_filter(family: Path) -> None:
    result = run("tree", family, "--where", "pid ==")
    assert result.exit_code == 1
    assert "Error: bad filter:" in result.output


def test_cli_tree_escapes_control_characters(tmp_path: Path) -> None:
    path = write(tmp_path, [proc(1, 8, 0, MISSING, 0, process_name="evil\x1b[2J.exe")])
    output = run("tree", path).output
    assert "\x1b" not in output and "evil\\x1b[2J.exe" in output


@pytest.mark.parametrize(("depth", "width", "shown"), [(2, 60, 60 - 8), (5, 40, None)])
def test_command_line_is_cut_to_the_width(depth: int, width: int, shown: int | None) -> None:
    node = ProcessNode(
        process_index=1, pid=8, parent_pid=0, parent_process_index=0, parent=0, depth=depth,
        process_name="app.exe", image_path="", command_line="x" * 500, user="", integrity="",
        start_time="0", end_time=None, exit_status=None, lifetime=None, children=(),
    )  # fmt: skip
    text = label(node, matched=False, width=width, plain=False).plain
    assert text.endswith("…")
    if shown is not None:
        assert len(text) == shown  # the guides take 4 columns per level
    else:  # too narrow: a minimum of the command line is still shown
        assert text == "app.exe  pid 8  " + "x" * 19 + "…"
