"""The viewer's server: its JSON API over crafted logs, its guard (links traded once for a
session, the session header, other origins, body types, Host header, headers), its request
limits, queries that supersede each other, and `vantrel view` (its links and redirect file)."""

from __future__ import annotations

import json
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import warnings
import webbrowser
from collections import Counter
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.synth.detail import fs
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import (
    EVT_TIMESTAMP,
    Event,
    Log,
    Module,
    Process,
    filetime,
    patch,
    write_log,
)

pytest.importorskip("starlette", reason="the viewer needs the `viewer` extra (starlette)")
pytest.importorskip("httpx", reason="Starlette's TestClient needs httpx")
with warnings.catch_warnings():
    # Starlette prefers httpx2 for its test client; httpx still works.
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient

from vantrel.viewer import limits  # noqa: E402
from vantrel.viewer.app import create_app  # noqa: E402
from vantrel.viewer.queries import RESULTS_PER_LOG, SORTED_PER_LOG  # noqa: E402
from vantrel.viewer.security import Tokens, allowed_hosts  # noqa: E402

HOST = "testserver"  # the Host header of Starlette's TestClient
START = filetime(datetime(2024, 2, 3, 4, 5, 6, tzinfo=timezone.utc))
SYSTEM, EXPLORER, NOTEPAD, CALC = 0, 1, 2, 3
NTDLL_BASE = 0x7FF0_0000_0000
KERNEL_ADDRESS = 0xFFFF_F800_0000_1000  # beyond what a JavaScript number holds exactly
BIG_LOGON_ID = 2**60
A, B, C = "C:\\data\\a.txt", "C:\\data\\b.txt", "C:\\data\\c.txt"
CREATE, READ, WRITE = fs.OP_CREATE_FILE, fs.OP_READ_FILE, fs.OP_WRITE_FILE

# (process, operation, path, stack): event i happens i seconds after START.
EVENTS = [
    (NOTEPAD, CREATE, A, []),  # 0
    (NOTEPAD, WRITE, A, []),  # 1
    (EXPLORER, READ, B, []),  # 2
    (NOTEPAD, WRITE, A, []),  # 3
    (EXPLORER, CREATE, B, []),  # 4
    (NOTEPAD, READ, A, []),  # 5
    (EXPLORER, READ, B, []),  # 6
    (NOTEPAD, WRITE, A, []),  # 7
    (SYSTEM, READ, C, [KERNEL_ADDRESS]),  # 8
    (NOTEPAD, WRITE, A, [NTDLL_BASE + 0x1234, 0x1234]),  # 9
]
NOTEPAD_EVENTS = [0, 1, 3, 5, 7, 9]


def detail(operation: int, path: str) -> bytes:
    return fs.create_file(path) if operation == CREATE else fs.read_write(path, 0, 10)


def crafted_log() -> Log:
    processes = [
        Process(SYSTEM, pid=4, process_name="System"),
        Process(EXPLORER, pid=100, parent_pid=4, parent_process_index=SYSTEM,
                process_name="explorer.exe", authentication_id=BIG_LOGON_ID),
        Process(NOTEPAD, pid=200, parent_pid=100, parent_process_index=EXPLORER,
                process_name="notepad.exe",
                modules=[Module(NTDLL_BASE, 0x10000, "C:\\Windows\\System32\\ntdll.dll")]),
        Process(CALC, pid=300, parent_pid=100, parent_process_index=EXPLORER,
                process_name="calc.exe"),
    ]  # fmt: skip
    events = [
        Event(process_index=p, tid=1, event_class=3, operation=op, timestamp=START + i * 10**7,
              stack=stack, detail=detail(op, path))
        for i, (p, op, path, stack) in enumerate(EVENTS)
    ]  # fmt: skip
    return Log(processes=processes, events=events)


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("viewer") / "crafted.pml"
    write_log(path, crafted_log())
    return path


@pytest.fixture(scope="module")
def other_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A second log: three events of calc.exe."""
    path = tmp_path_factory.mktemp("viewer") / "other.pml"
    log = crafted_log()
    log.events = [Event(process_index=CALC, tid=2, event_class=3, operation=READ,
                        timestamp=START, detail=fs.read_write(C))] * 3  # fmt: skip
    write_log(path, log)
    return path


class Clock:
    """A clock the test moves by hand."""

    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def trade(client: TestClient, link: str, headers: dict[str, str] | None = None) -> Any:
    """The page's first call: the link's token traded for a session."""
    sent = {"authorization": f"Bearer {link}", **(headers or {})}
    return client.post("/api/session", json={}, headers=sent)


def sign_in(client: TestClient, tokens: Tokens) -> TestClient:
    """`client` holding a session, as the page does once it has traded a new link."""
    reply = trade(client, tokens.new_link())
    assert reply.status_code == 200, reply.text
    client.headers["authorization"] = f"Bearer {reply.json()['session']}"
    return client


def client_for(paths: list[Path], hosts: frozenset[str] = frozenset({HOST})) -> TestClient:
    tokens = Tokens()
    return sign_in(TestClient(create_app(paths, tokens, hosts)), tokens)


@pytest.fixture
def clock() -> Clock:
    return Clock()


@pytest.fixture
def tokens(clock: Clock) -> Tokens:
    return Tokens(clock=clock)


@pytest.fixture
def bare(log_path: Path, tokens: Tokens) -> Iterator[TestClient]:
    """A client without a session."""
    with TestClient(create_app([log_path], tokens, {HOST})) as client:
        yield client


@pytest.fixture
def client(bare: TestClient, tokens: Tokens) -> TestClient:
    """A client that traded a link for a session."""
    return sign_in(bare, tokens)


def query(client: TestClient, text: str, page: str = "page", log_id: int = 0) -> Any:
    return client.post(f"/api/logs/{log_id}/query", json={"filter": text, "page": page})


def result_of(client: TestClient, text: str) -> str:
    reply = query(client, text)
    assert reply.status_code == 200, reply.text
    return str(reply.json()["result"])


def ok(reply: Any) -> Any:
    assert reply.status_code == 200, reply.text
    return reply.json()


# --- logs, queries, rows -------------------------------------------------------------------


def test_logs_name_each_log_by_position(log_path: Path, other_path: Path) -> None:
    with client_for([log_path, other_path]) as client:
        logs = ok(client.get("/api/logs"))["logs"]
        assert [(g["id"], g["name"], g["events"]) for g in logs] == [
            (0, "crafted.pml", 10),
            (1, "other.pml", 3),
        ]
        assert logs[0]["info"]["Processes"] == "4"
        # Each query reads the log its id names.
        assert ok(query(client, "", log_id=1))["count"] == 3
        assert ok(query(client, "process_name ~ calc", log_id=0))["count"] == 0


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", list(range(10))),
        ("   ", list(range(10))),
        ("process_name ~ notepad", NOTEPAD_EVENTS),
        ("operation ~ '^WriteFile$' and not path ~ b.txt", [1, 3, 7, 9]),
        ("pid == 999", []),
    ],
)
def test_query_counts_and_rows_match_the_log(
    client: TestClient, text: str, expected: list[int]
) -> None:
    reply = ok(query(client, text))
    assert (reply["count"], reply["total"]) == (len(expected), 10)
    assert isinstance(reply["ms"], int) and reply["ms"] >= 0
    rows = ok(client.get(f"/api/results/{reply['result']}/rows?limit=1000"))
    assert rows["total"] == len(expected)
    assert [r["event_index"] for r in rows["rows"]] == expected


def test_rows_pages_columns_and_values(client: TestClient) -> None:
    handle = result_of(client, "process_name ~ notepad")
    url = f"/api/results/{handle}/rows"
    page = ok(client.get(f"{url}?offset=2&limit=3&columns=operation,pid"))
    assert page["columns"] == ["event_index", "operation", "pid"]
    assert page["rows"] == [
        {"event_index": 3, "operation": "WriteFile", "pid": 200},
        {"event_index": 5, "operation": "ReadFile", "pid": 200},
        {"event_index": 7, "operation": "WriteFile", "pid": 200},
    ]
    # The same events as the library reads them, by a second path.
    with vantrel.open(client.app.state.viewer.logs[0].log.path) as log:
        expected = list(
            log.events(["operation", "pid"], "process_name ~ notepad", offset=2, limit=3)
        )
    assert page["rows"] == expected
    # Aliases and letter case name the canonical columns; stacks come as address texts.
    last = ok(client.get(f"{url}?offset=5&limit=1&columns=Process Name,stacktrace"))
    assert last["rows"] == [
        {
            "event_index": 9,
            "process_name": "notepad.exe",
            "stacktrace": ["0x7ff000001234", "0x1234"],
        }
    ]
    default = ok(client.get(f"{url}?limit=1"))
    assert default["columns"] == ["event_index", *vantrel.DEFAULT_COLUMNS]


def test_filter_box_takes_a_zoned_time(client: TestClient) -> None:
    # Event i happens i seconds after START (04:05:06 UTC): from 04:05:10Z on, events 4 to 9;
    # written at +02:00, the same instant.
    for text in ("timestamp >= '2024-02-03T04:05:10Z'", "timestamp >= '2024-02-03T06:05:10+02:00'"):
        reply = ok(query(client, text))
        assert reply["count"] == 6
        rows = ok(client.get(f"/api/results/{reply['result']}/rows?limit=1000"))["rows"]
        assert [row["event_index"] for row in rows] == list(range(4, 10))


@pytest.mark.parametrize("offset", [6, 7, 10**12])
def test_rows_past_the_end_are_empty_with_the_total(client: TestClient, offset: int) -> None:
    handle = result_of(client, "process_name ~ notepad")
    page = ok(client.get(f"/api/results/{handle}/rows?offset={offset}&limit=10"))
    assert (page["rows"], page["total"], page["offset"]) == ([], 6, offset)


@pytest.mark.parametrize(
    ("text", "column", "says"),
    [
        ("pid == ", 8, "expected a value"),
        ("process_name ~ notepad and (pid == 4", 28, "missing ')'"),  # at the open "("
        ("nosuchfield ~ x", None, "Unknown field: 'nosuchfield'"),
        ("path ~ '['", None, "Invalid regular expression"),
        # Words of the log or of the user inside a message point at no column of the text.
        ("path ~ 'at column 7('", None, "Invalid regular expression"),
        ("'at column 3' == 1", None, "Unknown field: 'at column 3'"),
    ],
)
def test_bad_filter_answers_400_with_message_and_column(
    client: TestClient, text: str, column: int | None, says: str
) -> None:
    reply = query(client, text)
    assert reply.status_code == 400
    body = reply.json()
    assert body["column"] == column
    assert says in body["error"]
    if column is not None:
        assert f"at column {column}" in body["error"]


def test_the_filter_box_takes_every_relation(client: TestClient) -> None:
    # The box reads the same filter text as the API: plain texts, lists, strict comparisons.
    picked = {
        "process_name == NOTEPAD.EXE": NOTEPAD_EVENTS,
        "path contains 'C:\\data\\b'": [2, 4, 6],
        "path ends with c.txt or pid in (100, 300) and event_index > 3": [4, 6, 8],
    }
    for text, expected in picked.items():
        assert ok(query(client, text))["count"] == len(expected), text


def test_results_are_dropped_least_recently_used_first(client: TestClient) -> None:
    first = result_of(client, "pid == 200")
    second = result_of(client, "pid == 100")
    for _ in range(RESULTS_PER_LOG - 2):
        result_of(client, "")
    # Using the first result makes the second the oldest: the next query drops it.
    assert ok(client.get(f"/api/results/{first}/rows"))["total"] == 6
    result_of(client, "")
    assert client.get(f"/api/results/{second}/rows").status_code == 404
    assert ok(client.get(f"/api/results/{first}/rows"))["total"] == 6


def test_results_of_one_log_do_not_push_out_another_logs(log_path: Path, other_path: Path) -> None:
    with client_for([log_path, other_path]) as client:
        kept = ok(query(client, "", log_id=1))["result"]
        for _ in range(RESULTS_PER_LOG + 1):
            ok(query(client, "", log_id=0))
        assert ok(client.get(f"/api/results/{kept}/rows"))["total"] == 3


# --- processes and one event --------------------------------------------------------------


def test_processes_show_the_logon_id_as_the_events_do(client: TestClient) -> None:
    processes = ok(client.get("/api/logs/0/processes"))["processes"]
    assert [p["process_name"] for p in processes] == [
        "System",
        "explorer.exe",
        "notepad.exe",
        "calc.exe",
    ]
    # 2**60: the upper half 0x10000000, the lower 0, as the authentication_id column shows.
    assert BIG_LOGON_ID == 0x10000000 << 32
    assert processes[EXPLORER]["authentication_id"] == "10000000:00000000"


def test_event_has_every_column_its_process_modules_and_stack(client: TestClient) -> None:
    details = ok(client.get("/api/logs/0/events/9"))
    names = [c["name"] for c in ok(client.get("/api/columns"))["columns"]]
    assert list(details["event"]) == names
    event = details["event"]
    assert (event["event_index"], event["operation"], event["path"]) == (9, "WriteFile", A)
    assert event["timestamp"] == "2024-02-03T04:05:15.0000000"
    assert details["process"]["process_name"] == "notepad.exe"
    assert [m["path"] for m in details["modules"]] == ["C:\\Windows\\System32\\ntdll.dll"]
    assert [(f["depth"], f["module"], f["offset"], f["location"]) for f in details["stack"]] == [
        (0, "ntdll.dll", "0x1234", "ntdll.dll + 0x1234"),
        (1, None, None, "0x1234"),
    ]


def test_kernel_frame_address_is_exact(client: TestClient) -> None:
    details = ok(client.get("/api/logs/0/events/8"))
    assert details["modules"] == []
    assert details["stack"] == [
        {
            "depth": 0,
            "address": "0xfffff80000001000",
            "module": None,
            "module_path": None,
            "offset": None,
            "kernel": True,
            "location": "0xfffff80000001000",
        }
    ]
    assert details["event"]["stacktrace"] == ["0xfffff80000001000"]


@pytest.mark.parametrize(
    "url",
    [
        "/api/logs/1/processes",
        "/api/logs/7/events/0",
        "/api/logs/0/events/10",
        "/api/logs/0/events/99999999999999999999",
        "/api/logs/-1/processes",
        "/api/results/r999/rows",
        "/api/results/r999/histogram",
        "/api/results/r999/views/tree",
        "/api/logs/0/processes/999/filter",
    ],
)
def test_unknown_ids_answer_404(client: TestClient, url: str) -> None:
    reply = client.get(url)
    assert reply.status_code == 404
    assert "error" in reply.json()


# --- histogram and views ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "buckets", "counts", "width"),
    [
        # 0 s to 9 s in three 3-second spans; the last time falls in the last bucket.
        ("", 3, [3, 3, 4], 3.0),
        ("", 1, [10], 9.0),
        ("process_name ~ notepad", 3, [2, 2, 2], 3.0),  # at 0 1 | 3 5 | 7 9
        ("process_name ~ explorer", 2, [1, 2], 2.0),  # at 2 | 4 6: spans [2, 4) and [4, 6]
        ("pid == 4", 4, [1, 0, 0, 0], 1e-9),  # one time: a span of a nanosecond
    ],
)
def test_histogram_counts_over_time(
    client: TestClient, text: str, buckets: int, counts: list[int], width: float
) -> None:
    handle = result_of(client, text)
    shown = ok(client.get(f"/api/results/{handle}/histogram?buckets={buckets}"))
    assert shown["counts"] == counts
    assert shown["bucket_seconds"] == pytest.approx(width)
    assert shown["total"] == sum(counts)


def test_histogram_splits_its_bars_by_class_and_process(client: TestClient, log_path: Path) -> None:
    handle = result_of(client, "")
    shown = ok(client.get(f"/api/results/{handle}/histogram?buckets=7&lanes=process"))
    by_class = [sum(bar) for bar in zip(*(s["counts"] for s in shown["series"]), strict=True)]
    assert by_class == shown["counts"]
    with vantrel.open(log_path) as log:
        owners = Counter(r["process_index"] for r in log.events(["process_index"]))
        names = {p["process_index"]: f"{p['process_name']} ({p['pid']})" for p in log.processes()}
    assert {lane["name"]: sum(lane["counts"]) for lane in shown["lanes"]} == {
        names[index]: count for index, count in owners.items()
    }


def test_histogram_of_nothing_is_empty(client: TestClient) -> None:
    handle = result_of(client, "pid == 999")
    shown = ok(client.get(f"/api/results/{handle}/histogram?buckets=4"))
    assert (shown["counts"], shown["start"], shown["total"]) == ([0, 0, 0, 0], None, 0)


def tree_nodes(client: TestClient, handle: str) -> list[dict[str, Any]]:
    """The nodes of a result's tree view, each a mapping of the view's fields."""
    shown = ok(client.get(f"/api/results/{handle}/views/tree"))
    return [dict(zip(shown["fields"], node, strict=True)) for node in shown["processes"]]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        # Processes with events, under the ancestors that give the tree its shape;
        # calc.exe has no events and is left out.
        ("process_name ~ notepad", [(SYSTEM, 0, 0), (EXPLORER, 1, 0), (NOTEPAD, 2, 6)]),
        ("", [(SYSTEM, 0, 1), (EXPLORER, 1, 3), (NOTEPAD, 2, 6)]),
        ("pid == 999", []),
    ],
)
def test_tree_view_follows_the_filter(client: TestClient, text: str, expected: list[Any]) -> None:
    handle = result_of(client, text)
    nodes = tree_nodes(client, handle)
    assert [(n["process_index"], n["depth"], n["events"]) for n in nodes] == expected
    if expected:
        assert nodes[1]["children"] == [NOTEPAD]  # calc.exe is not among them


def test_count_by_and_summary_follow_the_filter(client: TestClient) -> None:
    handle = result_of(client, "process_name ~ notepad")
    counted = ok(client.get(f"/api/results/{handle}/views/count_by?columns=operation"))
    assert counted["columns"] == ["operation", "count", "share"]
    assert [(r["operation"], r["count"]) for r in counted["rows"]] == [
        ("WriteFile", 4),
        ("CreateFile", 1),
        ("ReadFile", 1),
    ]
    top = ok(client.get(f"/api/results/{handle}/views/count_by?columns=operation&top=1"))
    assert len(top["rows"]) == 1
    files = ok(client.get(f"/api/results/{handle}/views/summary?kind=file"))["rows"]
    assert [(f["path"], f["events"], f["writes"], f["reads"]) for f in files] == [(A, 6, 4, 1)]
    assert (files[0]["first_time"], files[0]["last_time"]) == (
        "2024-02-03T04:05:06.0000000",
        "2024-02-03T04:05:15.0000000",
    )


@pytest.mark.parametrize(
    ("view", "status", "says"),
    [
        ("count_by", 400, "name the columns"),
        ("count_by?columns=nosuch", 400, "Unknown field"),
        ("count_by?columns=stacktrace", 400, "lists"),
        ("summary?kind=disk", 400, "unknown summary"),
        ("summary", 400, "unknown summary"),
        ("sideways", 404, "unknown view"),
    ],
)
def test_view_errors(client: TestClient, view: str, status: int, says: str) -> None:
    handle = result_of(client, "")
    reply = client.get(f"/api/results/{handle}/views/{view}")
    assert reply.status_code == status
    assert says in reply.json()["error"]


# --- what the page writes filters from: columns, process rules, time spans, highlighting ---


def test_columns_say_how_a_filter_tests_them(client: TestClient) -> None:
    kinds = {c["name"]: c["filter"] for c in ok(client.get("/api/columns"))["columns"]}
    assert (kinds["pid"], kinds["path"], kinds["time_of_day"], kinds["stacktrace"]) == (
        "compare",
        "regex",
        "compare",
        "none",
    )


def test_relations_are_listed_by_the_kind_of_each_column(client: TestClient) -> None:
    shown = ok(client.get("/api/relations"))
    columns, kinds = shown["columns"], shown["kinds"]
    assert (columns["path"], columns["pid"], columns["timestamp"], columns["time_of_day"]) == (
        "text",
        "number",
        "number",
        "number",
    )
    assert "stacktrace" not in columns and "process_index" not in columns
    assert {"contains", "begins with", "not in", "~"} <= set(kinds["text"])
    assert {"<", ">=", "in"} <= set(kinds["number"]) and "contains" not in kinds["number"]
    # Every relation listed is one the filter box takes.
    for kind, column in (("text", "path"), ("number", "pid")):
        for relation in kinds[kind]:
            value = "(1, 2)" if relation.endswith("in") else "1"
            assert query(client, f"{column} {relation} {value}").status_code == 200, relation


def rules_query(client: TestClient, text: str, rules: Any) -> Any:
    return client.post("/api/logs/0/query", json={"filter": text, "rules": rules, "page": "p"})


@pytest.mark.parametrize(
    ("text", "rules", "same_as"),
    [
        # Two include rules on one column: either; an exclude rule: not it; and-ed with the text.
        ("pid >= 100", [{"column": "process_name", "relation": "is", "value": "explorer.exe"},
                        {"column": "process_name", "relation": "is", "value": "notepad.exe"},
                        {"column": "path", "relation": "ends with", "value": ".ini",
                         "action": "exclude"}],
         "pid >= 100 and process_name in (explorer.exe, notepad.exe) and not path ends with .ini"),
        # A disabled rule counts for nothing; no enabled rule lets every event through.
        ("", [{"column": "pid", "relation": "==", "value": 4, "enabled": False}], ""),
        ("pid == 4 or pid == 200", [{"column": "pid", "relation": "in", "value": [200, 300]}],
         "(pid == 4 or pid == 200) and pid in (200, 300)"),
    ],
)  # fmt: skip
def test_query_ands_the_dialogs_rules_with_the_filter(
    client: TestClient, text: str, rules: Any, same_as: str
) -> None:
    counted = ok(rules_query(client, text, rules))
    assert counted["count"] == ok(query(client, same_as))["count"]
    # The views of the result read the same events.
    counts = ok(client.get(f"/api/results/{counted['result']}/views/count_by?columns=pid"))
    assert sum(r["count"] for r in counts["rows"]) == counted["count"]


@pytest.mark.parametrize(
    ("rules", "says", "by_log"),
    [
        ([{"column": "pid", "relation": "==", "value": 4},
          {"column": "nosuch", "relation": "is", "value": 1}], "rule 2: unknown column 'nosuch'",
         False),
        ([{"column": "pid", "relation": "contains", "value": 4}],
         "rule 1: 'contains' does not apply to pid", False),
        ({"column": "pid"}, "must be a list", False),
        # A value is converted by the core when a log is scanned: only the query finds it bad.
        ([{"column": "pid", "relation": "==", "value": "four"}], "rule 1:", True),
    ],
)  # fmt: skip
def test_bad_rules_are_refused_by_their_position(
    client: TestClient, rules: Any, says: str, by_log: bool
) -> None:
    refused = rules_query(client, "", rules)
    assert refused.status_code == 400 and says in refused.json()["error"]
    checked = client.post("/api/rules", json={"rules": rules})
    assert checked.status_code == (200 if by_log else 400)
    if not by_log:
        assert says in checked.json()["error"]


def test_rules_are_checked_as_a_rule_file_holds_them(client: TestClient) -> None:
    given = [{"column": "Process Name", "relation": "begins with", "value": "note"}]
    checked = ok(client.post("/api/rules", json={"rules": given}))["rules"]
    assert checked == [{**given[0], "action": "include", "enabled": True}]


def twins_log() -> Log:
    """Processes that share pid 200: told apart by parent, then by image, then not at all
    but by the user."""
    processes = [
        Process(0, pid=4, process_name="System"),
        Process(1, pid=100, parent_pid=4, process_name="explorer.exe"),
        Process(2, pid=200, parent_pid=100, parent_process_index=1, process_name="a.exe",
                image_path="C:\\a (x86)\\a.exe", user="alice"),
        Process(3, pid=200, parent_pid=4, process_name="a.exe", image_path="C:\\a (x86)\\a.exe",
                user="alice"),
        Process(4, pid=200, parent_pid=100, parent_process_index=1, process_name="b.exe",
                image_path="C:\\b+\\b.exe", user="alice"),
        Process(5, pid=200, parent_pid=100, parent_process_index=1, process_name="b.exe",
                image_path="C:\\b+\\b.exe", user="bob"),
    ]  # fmt: skip
    owners = [0, 2, 2, 3, 4, 4, 4, 5, 1, 2, 5]
    events = [
        Event(process_index=p, tid=1, operation=READ, timestamp=START + i * 10**7,
              detail=fs.read_write(A))
        for i, p in enumerate(owners)
    ]  # fmt: skip
    return Log(processes=processes, events=events)


def test_tree_gives_each_process_a_filter_of_exactly_its_events(tmp_path: Path) -> None:
    path = tmp_path / "twins.pml"
    write_log(path, twins_log())
    with vantrel.open(path) as log:
        owners = [r["process_index"] for r in log.events(["process_index"])]
    with client_for([path]) as client:
        nodes = tree_nodes(client, result_of(client, ""))
        filters = {
            n["process_index"]: ok(
                client.get(f"/api/logs/0/processes/{n['process_index']}/filter")
            )["filter"]
            for n in nodes
        }
        assert len(filters) == 6
        for index, text in filters.items():
            assert ok(query(client, text))["count"] == owners.count(index), text
        # Under a narrower result the same rules still pick one process.
        narrowed = result_of(client, "user ~ bob")
        (bob,) = [
            n for n in tree_nodes(client, narrowed)
            if n["events"]
        ]  # fmt: skip
        assert bob["process_index"] == 5
    assert filters[0] == "pid == 4"


@pytest.fixture(scope="module")
def busy_paths(tmp_path_factory: pytest.TempPathFactory) -> dict[bool, Path]:
    """Events a fraction of a millisecond apart, so that buckets split between ticks; in time
    order, and with an event moved before the first (the core then counts a second time)."""
    folder = tmp_path_factory.mktemp("viewer")
    path = folder / "busy.pml"
    layout = write_synthetic(path, 2000, seed=5)
    data = bytearray(path.read_bytes())
    patch(data, layout.event_offsets[1500] + EVT_TIMESTAMP, "Q", layout.first_timestamp - 7)
    unordered = folder / "unordered.pml"
    unordered.write_bytes(bytes(data))
    return {False: path, True: unordered}


@pytest.mark.parametrize(
    ("text", "buckets", "unordered"),
    [
        ("", 7, False),
        ("process_name ~ chrome", 13, False),
        ("", 1, False),
        ("", 7, True),
    ],
)
def test_histogram_spans_keep_exactly_their_buckets_events(
    busy_paths: dict[bool, Path], text: str, buckets: int, unordered: bool
) -> None:
    with client_for([busy_paths[unordered]]) as client:
        handle = result_of(client, text)
        shown = ok(client.get(f"/api/results/{handle}/histogram?buckets={buckets}"))
        spans, counts = shown["spans"], shown["counts"]
        assert len(spans) == buckets
        assert (spans[0][0], spans[-1][1]) == (shown["start"], shown["end"])

        def counted(first: int, last: int) -> int:
            rule = f"timestamp >= '{spans[first][0]}' and timestamp <= '{spans[last][1]}'"
            return int(ok(query(client, f"({text}) and {rule}" if text else rule))["count"])

        assert [counted(i, i) for i in range(buckets)] == counts
        assert counted(0, buckets - 1) == shown["total"]
        if buckets > 3:
            assert counted(1, 3) == sum(counts[1:4])


@pytest.mark.parametrize(
    ("text", "marked"),
    [
        ("process_name ~ explorer", [2, 4, 6]),
        ("", list(range(10))),
        ("pid == 999", []),
    ],
)
def test_rows_mark_the_events_of_a_highlighting_result(
    client: TestClient, text: str, marked: list[int]
) -> None:
    shown = result_of(client, "not process_name ~ notepad")  # events 2, 4, 6, 8
    marker = result_of(client, text)
    page = ok(client.get(f"/api/results/{shown}/rows?highlight={marker}&columns=pid"))
    indices = [r["event_index"] for r in page["rows"]]
    assert indices == [2, 4, 6, 8]
    assert page["highlighted"] == [i in marked for i in indices]
    # The whole log shown, a page from its middle.
    every = result_of(client, "")
    page = ok(client.get(f"/api/results/{every}/rows?highlight={marker}&offset=5&limit=3"))
    assert page["highlighted"] == [i in marked for i in (5, 6, 7)]
    assert "highlighted" not in ok(client.get(f"/api/results/{every}/rows"))


def test_highlighting_errors(log_path: Path, other_path: Path) -> None:
    with client_for([log_path, other_path]) as client:
        shown = ok(query(client, "", log_id=0))["result"]
        other = ok(query(client, "", log_id=1))["result"]
        reply = client.get(f"/api/results/{shown}/rows?highlight=r999")
        assert (reply.status_code, "r999 not found" in reply.json()["error"]) == (404, True)
        reply = client.get(f"/api/results/{shown}/rows?highlight={other}")
        assert reply.status_code == 400
        assert "another log" in reply.json()["error"]


# --- limits -------------------------------------------------------------------------------


def over_limit_requests() -> list[Any]:
    many = ",".join(["pid"] * (limits.MAX_COLUMNS + 1))
    long_filter = "pid == 4 or " * (limits.MAX_FILTER_CHARS // 11) + "pid == 4"
    return [
        ("rows?limit=1001", None, 400),
        ("rows?limit=-1", None, 400),
        ("rows?offset=-1", None, 400),
        ("rows?limit=ten", None, 400),
        (f"rows?columns={many}", None, 400),
        ("rows?columns=pid,nosuch", None, 400),
        ("histogram?buckets=0", None, 400),
        (f"histogram?buckets={limits.MAX_BUCKETS + 1}", None, 400),
        (f"views/count_by?columns=pid&top={limits.MAX_TOP + 1}", None, 400),
        ("query", {"filter": long_filter}, 413),
        ("query", {"filter": "", "page": "p" * (limits.MAX_PAGE_ID_CHARS + 1)}, 413),
        ("query", {"filter": ["pid == 4"]}, 400),
        ("query", {"filter": "", "pad": "x" * limits.MAX_BODY_BYTES}, 413),
        ("query", "not json", 400),
        ("query", [1, 2], 400),
    ]


@pytest.mark.parametrize(("what", "body", "status"), over_limit_requests())
def test_requests_beyond_the_limits_are_refused(
    client: TestClient, what: str, body: Any, status: int
) -> None:
    if what == "query":
        if isinstance(body, str):
            json_type = {"content-type": "application/json"}
            reply = client.post("/api/logs/0/query", content=body, headers=json_type)
        else:
            reply = client.post("/api/logs/0/query", json=body)
    else:
        reply = client.get(f"/api/results/{result_of(client, '')}/{what}")
    assert reply.status_code == status
    assert reply.json()["error"]


def test_limits_themselves_are_accepted(client: TestClient) -> None:
    handle = result_of(client, "")
    assert ok(client.get(f"/api/results/{handle}/rows?limit={limits.MAX_ROWS}"))["total"] == 10
    counts = ok(client.get(f"/api/results/{handle}/histogram?buckets={limits.MAX_BUCKETS}"))
    assert sum(counts["counts"]) == 10


def test_failure_inside_answers_a_bare_500(
    client: TestClient, monkeypatch: pytest.MonkeyPatch
) -> None:
    from vantrel.viewer import app

    def broken(*args: Any) -> Any:
        raise RuntimeError("secret internals at /home/someone")

    monkeypatch.setattr(app, "event_details", broken)
    reply = client.get("/api/logs/0/events/0")
    assert reply.status_code == 500
    assert reply.json() == {"error": "internal error"}
    assert "content-security-policy" in reply.headers


# --- the guard ----------------------------------------------------------------------------


def test_the_page_and_its_files_need_no_token_and_leave_the_link_unused(
    bare: TestClient, tokens: Tokens
) -> None:
    link = tokens.new_link()
    page = bare.get(f"/?token={link}")
    assert page.status_code == 200 and 'src="/static/app.js"' in page.text
    for name in ("app.js", "util.js", "style.css"):
        assert bare.get(f"/static/{name}").status_code == 200
    assert not bare.cookies and "set-cookie" not in page.headers
    # The page's script trades the link; loading the page did not.
    reply = trade(bare, link)
    assert reply.status_code == 200 and "set-cookie" not in reply.headers
    assert reply.json()["session"] != link


def session_elsewhere(bare: TestClient, tokens: Tokens, where: str) -> dict[str, Any]:
    """A live session's token sent anywhere but in the Authorization header: as a cookie (as
    a browser sends to every port of the host), in the URL, or with another scheme."""
    session = ok(trade(bare, tokens.new_link()))["session"]
    return {
        "nothing": {},
        "cookie": {"headers": {"cookie": f"vantrel_0123456789ab={session}; session={session}"}},
        "query": {"params": {"token": session}},
        "basic scheme": {"headers": {"authorization": f"Basic {session}"}},
        "link, not traded": {"headers": {"authorization": f"Bearer {tokens.new_link()}"}},
        "wrong": {"headers": {"authorization": f"Bearer {session[:-1]}"}},
    }[where]


@pytest.mark.parametrize(
    "where", ["nothing", "cookie", "query", "basic scheme", "link, not traded", "wrong"]
)
@pytest.mark.parametrize(
    ("method", "url"),
    [
        ("GET", "/api/logs"),
        ("GET", "/api/logs/0/events/0"),
        ("POST", "/api/logs/0/query"),
        ("GET", "/nowhere"),  # beyond the page and its files, everything needs the session
        ("GET", "/%3F"),  # not the page, though a URL parser would cut it to "/"
    ],
)
def test_the_api_takes_the_session_from_its_header_alone(
    bare: TestClient, tokens: Tokens, where: str, method: str, url: str
) -> None:
    sent = session_elsewhere(bare, tokens, where)
    reply = bare.request(method, url, json={"filter": ""}, **sent)
    assert reply.status_code == 401
    assert "vantrel view" in reply.json()["error"]
    assert reply.headers["www-authenticate"] == "Bearer"


def test_a_link_is_traded_once_within_two_minutes(
    bare: TestClient, tokens: Tokens, clock: Clock
) -> None:
    first, second = tokens.new_link(), tokens.new_link()
    sessions = [ok(trade(bare, link))["session"] for link in (first, second)]
    assert len(set(sessions)) == 2  # two tabs, each with its own session
    for session in sessions:
        bearer = {"authorization": f"Bearer {session}"}
        assert ok(bare.get("/api/logs", headers=bearer))["logs"][0]["events"] == 10
    used = trade(bare, first)
    assert used.status_code == 401
    assert "used already or has expired" in used.json()["error"]
    # A session is no link, and a link made now lives two minutes.
    assert trade(bare, sessions[0]).status_code == 401
    late, in_time = tokens.new_link(), tokens.new_link()
    clock.now += 119
    assert trade(bare, in_time).status_code == 200
    clock.now += 2
    assert trade(bare, late).status_code == 401
    # Sessions do not expire with their links.
    assert bare.get("/api/logs", headers={"authorization": f"Bearer {sessions[1]}"}).is_success


FOREIGN = [
    {"origin": "http://127.0.0.1:8799"},  # another local server
    {"origin": "http://evil.example"},
    {"origin": "null"},  # a sandboxed frame or a local file
    {"sec-fetch-site": "same-site"},  # another port of the same host
    {"sec-fetch-site": "cross-site"},
    {"sec-fetch-site": "none"},  # typed into the address bar: never the page's own call
    {"origin": "http://testserver", "sec-fetch-site": "cross-site"},
]


@pytest.mark.parametrize("headers", FOREIGN)
def test_calls_from_another_origin_are_refused(
    client: TestClient, tokens: Tokens, headers: dict[str, str]
) -> None:
    assert client.get("/api/logs", headers=headers).status_code == 403
    assert query_with(client, "application/json", headers).status_code == 403
    link = tokens.new_link()
    assert trade(client, link, headers).status_code == 403
    # The page's own calls, as the browser marks them, go through; the link was not spent.
    own = {"origin": "http://testserver", "sec-fetch-site": "same-origin"}
    assert client.get("/api/logs", headers=own).status_code == 200
    assert trade(client, link, own).status_code == 200


def query_with(client: TestClient, content_type: str | None, headers: Any = None) -> Any:
    sent = {"content-type": content_type} if content_type else {}
    body = json.dumps({"filter": "", "page": "p"})
    return client.post("/api/logs/0/query", content=body, headers={**sent, **(headers or {})})


@pytest.mark.parametrize(
    ("content_type", "status"),
    [
        ("text/plain", 415),  # what a form or a no-cors fetch of another page may send
        ("text/plain; charset=utf-8", 415),
        ("application/x-www-form-urlencoded", 415),
        ("multipart/form-data; boundary=x", 415),
        (None, 415),
        ("application/json", 200),
        ("Application/JSON; charset=utf-8", 200),
    ],
)
def test_bodies_must_be_declared_json(
    client: TestClient, tokens: Tokens, content_type: str | None, status: int
) -> None:
    assert query_with(client, content_type).status_code == status
    link = tokens.new_link()
    traded = client.post(
        "/api/session",
        content="{}",
        headers={
            "authorization": f"Bearer {link}",
            **({"content-type": content_type} if content_type else {}),
        },
    )
    assert traded.status_code == status


@pytest.mark.parametrize("host", ["evil.example", "testserver.evil.example", "127.0.0.1:1", ""])
def test_other_host_names_are_refused(client: TestClient, tokens: Tokens, host: str) -> None:
    # DNS rebinding: a page of another site reaching this port under its own name.
    reply = client.get("/api/logs", headers={"host": host})
    assert reply.status_code == 421
    assert trade(client, tokens.new_link(), {"host": host}).status_code == 421


def test_host_names_of_a_loopback_server() -> None:
    hosts = allowed_hosts("127.0.0.1", 8123)
    assert {"127.0.0.1:8123", "localhost:8123", "[::1]:8123"} <= hosts
    assert not {"127.0.0.1:8124", "attacker.example:8123", "127.0.0.1"} & hosts
    # On port 80 a browser names the server without the port.
    on_80 = allowed_hosts("127.0.0.1", 80)
    assert {"127.0.0.1", "localhost", "[::1]", "localhost:80"} <= on_80
    assert not {"attacker.example", "localhost:8123"} & on_80


@pytest.mark.parametrize(
    "url", ["/", "/api/logs", "/api/logs/5/processes", "/static/missing.js", "/nowhere"]
)
def test_security_headers_on_every_response(client: TestClient, url: str) -> None:
    reply = client.get(url)
    headers = reply.headers
    assert headers["content-security-policy"] == (
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; frame-ancestors 'none'"
    )
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "no-referrer"
    refused = client.get(url, headers={"host": "evil.example"})
    assert refused.headers["x-content-type-options"] == "nosniff"


@pytest.mark.parametrize(
    "url",
    [
        "/static/../app.py",
        "/static/%2e%2e/app.py",
        "/static/..%2f..%2fpyproject.toml",
        "/api/logs/%2Fetc%2Fpasswd/processes",
        "/api/logs/crafted.pml/processes",
    ],
)
def test_no_path_reaches_a_file(client: TestClient, url: str) -> None:
    reply = client.get(url)
    assert reply.status_code == 404
    assert "import" not in reply.text


def test_a_path_in_the_query_body_is_ignored(client: TestClient, other_path: Path) -> None:
    reply = client.post("/api/logs/0/query", json={"filter": "", "path": str(other_path)})
    assert ok(reply)["count"] == 10


# --- superseded queries -------------------------------------------------------------------

# A pattern whose backtracking makes the scan take seconds per ten thousand paths: a query of it
# on SLOW_EVENTS events runs far longer than the few seconds the tests wait.
SLOW_FILTER = r"path ~ '(\w|\w){1,18}[#@]'"
SLOW_EVENTS = 60_000


@pytest.fixture(scope="module")
def slow_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("viewer") / "slow.pml"
    write_synthetic(path, SLOW_EVENTS, seed=3)
    return path


def start_slow_query(client: TestClient, page: str) -> tuple[threading.Thread, dict[str, Any]]:
    """Starts the slow query of `page` (none: "") in a thread; returns once its scan is
    running."""
    running = client.app.state.viewer.running
    answers: dict[str, Any] = {}
    slow = threading.Thread(target=lambda: answers.update(slow=query(client, SLOW_FILTER, page)))
    slow.start()
    deadline = time.monotonic() + 10

    def started() -> bool:
        return bool(running.pageless) if not page else page in running.tokens

    while not started() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert started() and slow.is_alive()
    return slow, answers


def test_new_query_of_a_page_cancels_the_running_one(slow_path: Path) -> None:
    with client_for([slow_path]) as client:
        slow, answers = start_slow_query(client, "tab")
        asked = time.monotonic()
        # Another page's query leaves it running; the same page's new query stops it.
        assert ok(query(client, "pid == 4", "other tab"))["count"] >= 0
        assert slow.is_alive()
        fast = ok(query(client, "", "tab"))
        slow.join(timeout=5)
        assert not slow.is_alive()
        assert time.monotonic() - asked < 5
        assert answers["slow"].status_code == 409
        assert answers["slow"].json() == {"error": "superseded"}
        assert fast["count"] == SLOW_EVENTS
        assert client.app.state.viewer.running.tokens == {}


@pytest.mark.parametrize("page", ["tab", ""])
def test_stopping_the_server_cancels_every_query(slow_path: Path, page: str) -> None:
    with client_for([slow_path]) as client:
        slow, answers = start_slow_query(client, page)
        client.app.state.viewer.running.cancel_all()  # what Ctrl-C does
        slow.join(timeout=5)
        assert not slow.is_alive()
        assert answers["slow"].status_code == 409
        running = client.app.state.viewer.running
        assert running.tokens == {} and running.pageless == set()


def test_new_view_of_a_page_cancels_the_running_one(slow_path: Path) -> None:
    with client_for([slow_path]) as client:
        viewer = client.app.state.viewer
        every = result_of(client, "")
        # A result whose filter scans slowly, as a view re-runs it.
        with vantrel.open(slow_path) as log:
            slow = viewer.results.add(0, SLOW_FILTER, log.selection()).handle
        answers: dict[str, Any] = {}

        def ask(handle: str, page: str) -> Any:
            return client.get(f"/api/results/{handle}/views/count_by?columns=pid&page={page}")

        running = threading.Thread(target=lambda: answers.update(slow=ask(slow, "tab")))
        running.start()
        deadline = time.monotonic() + 10
        while "tab:view" not in viewer.running.tokens and time.monotonic() < deadline:
            time.sleep(0.01)
        assert running.is_alive()
        # Another page's view leaves it running; the same page's next view stops it.
        assert ok(ask(every, "other tab"))["total"] == SLOW_EVENTS
        assert running.is_alive()
        assert ok(ask(every, "tab"))["total"] == SLOW_EVENTS
        running.join(timeout=5)
        assert not running.is_alive()
        assert answers["slow"].status_code == 409
        assert viewer.running.tokens == {}


# --- moving in a result -------------------------------------------------------------------


def find(client: TestClient, handle: str, text: str, at: int, backward: bool = False) -> Any:
    body = {"text": text, "from": at, "backward": backward, "columns": "operation,path"}
    return client.post(f"/api/results/{handle}/find", json=body)


# Of every event, the writes (1, 3, 7, 9); of notepad's (positions 0 to 5: events 0, 1, 3, 5,
# 7, 9), the writes are at positions 1, 2, 4 and 5.
@pytest.mark.parametrize(
    ("where", "text", "at", "backward", "expected"),
    [
        ("", "operation ~ Write", 3, False, (7, 7, 3, 4, "filter")),
        ("", "operation ~ Write", 9, False, (1, 1, 1, 4, "filter")),  # wraps to the first
        ("", "operation ~ Write", 1, True, (9, 9, 4, 4, "filter")),  # wraps to the last
        ("", "operation ~ Write", -1, False, (1, 1, 1, 4, "filter")),
        ("", "operation ~ Write", 5, True, (3, 3, 2, 4, "filter")),
        ("", "B.TXT", 2, False, (4, 4, 2, 3, "text")),  # plain text, letter case ignored
        ("", "data\\c", 0, True, (8, 8, 1, 1, "text")),  # a backslash, not a pattern
        ("process_name ~ notepad", "WriteFile", 2, False, (4, 7, 3, 4, "text")),
        ("process_name ~ notepad", "WriteFile", 5, True, (4, 7, 3, 4, "text")),
        ("process_name ~ notepad", "b.txt", 0, False, (None, None, 0, 0, "text")),
    ],
)
def test_find_moves_to_the_next_match_and_counts_them(
    client: TestClient, where: str, text: str, at: int, backward: bool, expected: tuple[Any, ...]
) -> None:
    found = ok(find(client, result_of(client, where), text, at, backward))
    assert (
        found["position"], found["event_index"], found["rank"], found["count"], found["kind"]
    ) == expected  # fmt: skip


def test_find_and_position_errors(client: TestClient) -> None:
    every = result_of(client, "")
    assert find(client, every, " ", 0).status_code == 400
    assert "Unknown field" in find(client, every, "nosuch ~ x", 0).json()["error"]
    reply = client.post(f"/api/results/{every}/find", json={"text": "x", "columns": "pid"})
    assert "none of the columns" in reply.json()["error"]
    assert find(client, "r999", "x", 0).status_code == 404
    notepad = result_of(client, "process_name ~ notepad")
    place = client.get(f"/api/results/{notepad}/position?event=4").json()
    assert place == {"position": 3, "event_index": 5, "exact": False}
    place = client.get(f"/api/results/{notepad}/position?event=100").json()
    assert place == {"position": 5, "event_index": 9, "exact": False}


def test_new_find_of_a_page_cancels_the_running_one(slow_path: Path) -> None:
    with client_for([slow_path]) as client:
        every = result_of(client, "")
        running = client.app.state.viewer.running
        answers: dict[str, Any] = {}

        def ask(text: str) -> Any:
            body = {"text": text, "from": 0, "page": "tab"}
            return client.post(f"/api/results/{every}/find", json=body)

        slow = threading.Thread(target=lambda: answers.update(slow=ask(SLOW_FILTER)))
        slow.start()
        deadline = time.monotonic() + 10
        while "tab:find" not in running.tokens and time.monotonic() < deadline:
            time.sleep(0.01)
        assert slow.is_alive()
        assert ok(ask("pid == 4"))["count"] >= 0
        slow.join(timeout=5)
        assert answers["slow"].status_code == 409
        assert running.tokens == {}


# --- sorting --------------------------------------------------------------------------------


def sort(client: TestClient, handle: str, column: str, descending: bool = False) -> Any:
    body = {"column": column, "descending": descending}
    return client.post(f"/api/results/{handle}/sort", json=body)


@pytest.mark.parametrize("where", ["", "process_name ~ notepad or path ~ c.txt"])
@pytest.mark.parametrize("column", ["process_name", "time_of_day", "path", "pid", "event_index"])
@pytest.mark.parametrize("descending", [False, True])
def test_sorting_orders_every_row_with_the_event_index_breaking_ties(
    client: TestClient, log_path: Path, where: str, column: str, descending: bool
) -> None:
    with vantrel.open(log_path) as log:
        key = "timestamp" if column == "time_of_day" else column
        rows = list(log.events([key], where or None))
    values = {r["event_index"]: r[key] for r in rows}  # in event order
    # Python's sort is stable, in reverse too: equal values stay in event order.
    ranked = sorted(values, key=lambda i: str(values[i]).lower(), reverse=descending)
    if key in ("pid", "event_index", "timestamp"):
        ranked = sorted(values, key=lambda i: values[i], reverse=descending)
    reply = ok(sort(client, result_of(client, where), column, descending))
    assert reply["count"] == len(rows)
    page = ok(client.get(f"/api/results/{reply['result']}/rows?columns=pid"))
    assert [r["event_index"] for r in page["rows"]] == ranked


def test_a_sorted_result_finds_jumps_and_exports_in_its_own_order(client: TestClient) -> None:
    # By process name: explorer 2, 4, 6; notepad 0, 1, 3, 5, 7, 9; System 8.
    handle = ok(sort(client, result_of(client, ""), "process_name"))["result"]
    found = ok(find(client, handle, "operation ~ Write", 3))  # row 3: event 0
    assert (found["position"], found["event_index"], found["rank"]) == (4, 1, 1)
    found = ok(find(client, handle, "operation ~ Write", 8))  # row 8 (event 9): wraps
    assert (found["position"], found["event_index"], found["rank"]) == (4, 1, 1)
    found = ok(find(client, handle, "operation ~ Write", 4, backward=True))
    assert (found["position"], found["event_index"], found["rank"]) == (8, 9, 4)
    place = ok(client.get(f"/api/results/{handle}/position?event=8"))
    assert place == {"position": 9, "event_index": 8, "exact": True}
    body = {"format": "jsonl", "columns": "pid"}
    lines = client.post(f"/api/results/{handle}/export", json=body).text.splitlines()
    assert [json.loads(line)["event_index"] for line in lines] == [2, 4, 6, 0, 1, 3, 5, 7, 9, 8]


def test_only_the_last_sorted_results_are_kept(client: TestClient) -> None:
    every = result_of(client, "")
    handles = [
        ok(sort(client, every, "pid", i % 2 == 1))["result"] for i in range(SORTED_PER_LOG + 2)
    ]
    kept = [client.get(f"/api/results/{h}/rows?limit=1").status_code for h in handles]
    assert kept == [404, 404] + [200] * SORTED_PER_LOG
    assert client.get(f"/api/results/{every}/rows?limit=1").status_code == 200


@pytest.mark.parametrize(
    ("column", "says"), [("stacktrace", "cannot be sorted"), ("nope", "Unknown")]
)
def test_sorting_by_a_column_without_an_order_is_refused(
    client: TestClient, column: str, says: str
) -> None:
    reply = sort(client, result_of(client, ""), column)
    assert reply.status_code == 400 and says in reply.json()["error"]


def rows_sorted(values: list[int | None], descending: bool) -> list[int]:
    """Positions by value (missing ones last), ties in position order, as Python sorts them."""
    present = [i for i, v in enumerate(values) if v is not None]
    missing = [i for i, v in enumerate(values) if v is None]
    return sorted(present, key=lambda i: values[i], reverse=descending) + missing


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize(
    "shape",
    [
        "few values",  # a radix sort of 16-bit keys
        "ranks",  # ranks of texts, 16-bit already
        "nearly sorted",  # a merge of ordered runs
        "wide",  # keys packed with their position
        "huge",  # too wide to pack: a plain stable sort
        "extreme",  # too wide for 64 bits: ranked first
    ],
)
def test_every_way_of_sorting_keys_keeps_ties_in_order(shape: str, descending: bool) -> None:
    import random

    from vantrel.viewer.sorting import stable_order

    rng = random.Random(shape)
    count = 5000
    values: list[int | None] = {
        "few values": [rng.randrange(-5, 5) for _ in range(count)],
        "ranks": [rng.randrange(3, 30) for _ in range(count)],
        "nearly sorted": [i * 1000 - 2500 * (rng.random() < 0.004) for i in range(count)],
        "wide": [rng.randrange(0, 10**12) // 7 * 7 for _ in range(count)],
        "huge": [rng.randrange(-(2**55), 2**55) for _ in range(count)],
        "extreme": [
            rng.choice([-(2**63), 2**63 - 1, rng.randrange(-99, 99)]) for _ in range(count)
        ],
    }[shape]
    for i in rng.sample(range(count), 40):
        values[i] = None if i % 2 else values[i - 1]  # missing values, and more ties
    kind = np.uint16 if shape == "ranks" else np.int64
    given = np.array([0 if v is None else v for v in values], dtype=kind)
    valid = np.array([v is not None for v in values])
    assert stable_order(given, valid, descending).tolist() == rows_sorted(values, descending)


# --- export -------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_export_writes_the_result_as_vantrel_export_does(
    client: TestClient, log_path: Path, tmp_path: Path, fmt: str
) -> None:
    where, columns = "process_name ~ notepad", "time_of_day,operation,path"
    handle = result_of(client, where)
    body = {"format": fmt, "columns": columns}
    reply = client.post(f"/api/results/{handle}/export", json=body)
    assert reply.status_code == 200, reply.text
    assert reply.headers["content-disposition"] == f'attachment; filename="crafted.{fmt}"'
    expected = tmp_path / f"expected.{fmt}"
    command = ["export", str(log_path), str(expected), "-w", where, "-c", columns]
    assert CliRunner().invoke(main, command).exit_code == 0
    if fmt == "parquet":
        import pyarrow.parquet as pq

        sent = tmp_path / "sent.parquet"
        sent.write_bytes(reply.content)
        assert pq.read_table(sent).equals(pq.read_table(expected))
        assert pq.read_table(sent)["event_index"].to_pylist() == NOTEPAD_EVENTS
    else:
        assert reply.content == expected.read_bytes()


def test_export_errors_and_a_cancelled_export_leaves_nothing(
    client: TestClient, log_path: Path, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    handle = result_of(client, "")
    reply = client.post(f"/api/results/{handle}/export", json={"format": "xlsx"})
    assert reply.status_code == 400 and "choose one of csv, jsonl, parquet" in reply.json()["error"]
    reply = client.post(f"/api/results/{handle}/export", json={"format": "csv", "columns": "nope"})
    assert reply.status_code == 400
    from vantrel.columnar import CancelToken, StopWhen
    from vantrel.errors import Cancelled
    from vantrel.schema import plan_columns
    from vantrel.viewer.download import write_file

    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    token = CancelToken()
    token.cancel()
    viewer = client.app.state.viewer
    _, result = viewer.result(handle)
    for fmt in ("csv", "parquet"):
        with pytest.raises(Cancelled):
            stop = StopWhen.starting_now(None, token)
            write_file(viewer.logs[0].log, result, plan_columns(None), fmt, stop)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("dropped", [True, False])
def test_an_export_stops_once_the_page_drops_it(dropped: bool) -> None:
    import asyncio

    from vantrel.columnar import CancelToken
    from vantrel.viewer.download import unless_gone

    token = CancelToken()

    class Page:
        async def is_disconnected(self) -> bool:
            return dropped

    async def work() -> str:
        for _ in range(50):  # a second at most
            if token.cancelled:
                return "stopped"
            await asyncio.sleep(0.02)
        return "done"

    answer = asyncio.run(unless_gone(Page(), token, work()))  # type: ignore[arg-type]
    assert answer == ("stopped" if dropped else "done")
    assert token.cancelled == dropped


# --- time zones ---------------------------------------------------------------------------


def local_offset() -> timedelta:
    """The offset of this machine's zone when the crafted capture began."""
    offset = datetime(2024, 2, 3, 4, 5, 6, tzinfo=timezone.utc).astimezone().utcoffset()
    assert offset is not None
    return offset


@pytest.mark.parametrize(
    ("zone", "offset", "name"),
    [
        ("", timedelta(0), "UTC"),
        ("UTC", timedelta(0), "UTC"),
        ("-05:00", timedelta(hours=-5), "-05:00 (UTC-05:00)"),
        ("Asia/Kolkata", timedelta(hours=5, minutes=30), "Asia/Kolkata (UTC+05:30)"),
        ("America/New_York", timedelta(hours=-5), "America/New_York (UTC-05:00)"),  # winter
        ("local", local_offset(), None),
    ],
)
def test_times_and_the_times_of_filters_follow_the_zone(
    client: TestClient, zone: str, offset: timedelta, name: str | None
) -> None:
    # Events 0 to 9 are 0 to 9 seconds after 04:05:06 UTC; in the zone, 04:05:10 UTC is:
    shown = datetime(2024, 2, 3, 4, 5, 10) + offset
    text = f"timestamp >= '{shown:%Y-%m-%dT%H:%M:%S}'"
    reply = ok(client.post("/api/logs/0/query", json={"filter": text, "tz": zone}))
    assert reply["count"] == 6  # events 4 to 9
    assert name is None or reply["zone_name"] == name
    rows = ok(client.get(f"/api/results/{reply['result']}/rows?columns=timestamp,time_of_day"))
    assert rows["rows"][0]["timestamp"] == f"{shown:%Y-%m-%dT%H:%M:%S}.0000000"
    assert rows["rows"][0]["time_of_day"] == f"{shown:%H:%M:%S}.0000000"
    event = ok(client.get(f"/api/logs/0/events/4?tz={zone}"))["event"]
    assert event["timestamp"] == rows["rows"][0]["timestamp"]
    counted = ok(client.get(f"/api/results/{reply['result']}/histogram?buckets=2"))
    assert counted["start"] == rows["rows"][0]["timestamp"]


def test_an_unknown_zone_is_refused(client: TestClient, log_path: Path) -> None:
    reply = client.post("/api/logs/0/query", json={"filter": "", "tz": "Mars/Olympus"})
    assert reply.status_code == 400
    assert "unknown time zone" in reply.json()["error"]
    assert client.get("/api/logs/0/events/0?tz=Nowhere").status_code == 400
    result = CliRunner().invoke(main, ["view", str(log_path), "--tz", "Mars/Olympus"])
    assert result.exit_code == 1
    assert "unknown time zone: 'Mars/Olympus'" in result.output


def test_the_zone_of_the_command_is_the_pages_first(log_path: Path) -> None:
    tokens = Tokens()
    app = create_app([log_path], tokens, {HOST}, zone="Asia/Kolkata")
    with sign_in(TestClient(app), tokens) as client:
        assert ok(client.get("/api/logs"))["zone"] == "Asia/Kolkata"
        handle = result_of(client, "")
        first = ok(client.get(f"/api/results/{handle}/rows?columns=time_of_day&limit=1"))
        assert first["rows"][0]["time_of_day"] == "09:35:06.0000000"


# --- vantrel view ------------------------------------------------------------------------


def call(base: str, path: str, token: str, body: Any = None) -> tuple[int, Any]:
    """An API call over HTTP with `token` in the Authorization header: its status and JSON."""
    data = None if body is None else json.dumps(body).encode()
    headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
    request = urllib.request.Request(f"{base}{path}", data=data, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, json.load(reply)
    except urllib.error.HTTPError as err:
        return err.code, json.load(err)


def traded(base: str, url: str) -> str:
    """The session the link `url` is traded for, as the page trades it."""
    status, answer = call(base, "/api/session", url.split("?token=")[1], {})
    assert status == 200, answer
    return str(answer["session"])


def test_view_command_serves_makes_links_and_stops_cleanly(log_path: Path, slow_path: Path) -> None:
    pytest.importorskip("uvicorn", reason="the viewer needs the `viewer` extra (uvicorn)")
    command = [sys.executable, "-m", "vantrel.cli", "view", str(log_path), str(slow_path)]
    child = subprocess.Popen(
        [*command, "--no-browser", "--port", "0"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout is not None and child.stdin is not None
        url = child.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        base = url.split("/?")[0]
        assert int(base.rsplit(":", 1)[1]) > 0
        with urllib.request.urlopen(f"{base}/", timeout=10) as page:
            assert page.status == 200 and b"/static/app.js" in page.read()
        session = traded(base, url)
        status, logs = call(base, "/api/logs", session)
        assert [g["events"] for g in logs["logs"]] == [10, SLOW_EVENTS]
        assert call(base, "/api/session", url.split("?token=")[1], {})[0] == 401  # used
        # Enter makes the next link: a second tab's own session.
        child.stdin.write("\n")
        child.stdin.flush()
        second = child.stdout.readline().strip()
        assert second.startswith(f"{base}/?token=") and second != url
        assert call(base, "/api/logs", traded(base, second))[0] == 200
        # Ctrl-C while a long scan runs: the scan is cancelled and the server ends at once.
        answers: dict[str, Any] = {}
        slow = threading.Thread(
            target=lambda: answers.update(
                status=call(
                    base, "/api/logs/1/query", session, {"filter": SLOW_FILTER, "page": "tab"}
                )[0]
            )
        )
        slow.start()
        time.sleep(1)
        assert slow.is_alive()
        child.send_signal(signal.SIGINT)
        _, errors = child.communicate(timeout=15)
        assert child.returncode == 0
        assert "works once, within 2 minutes. Press Enter for a new URL" in errors
        assert "Traceback" not in errors and errors.rstrip().endswith("Stopped.")
        slow.join(timeout=5)
        assert answers == {"status": 409}
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.skipif(
    not (shutil.which("script") and shutil.which("bash")), reason="needs script and bash"
)
def test_view_command_sent_to_the_background_keeps_serving(log_path: Path, tmp_path: Path) -> None:
    # A job-control shell on a terminal of its own (`script`): `vantrel view ... &` must go on
    # serving, where a read of the terminal in the background would stop it.
    out = tmp_path / "out.txt"
    command = f"{shlex.quote(sys.executable)} -m vantrel.cli view {shlex.quote(str(log_path))}"
    shell = (
        f"set -m; {command} --no-browser --port 0 >{out} 2>&1 & "
        f"until grep -q 'Ctrl-C' {out}; do sleep 0.1; done; sleep 1; jobs -l; "
        "kill -INT %1; wait"
    )
    ran = subprocess.run(
        ["script", "-qfec", f"bash -c {shlex.quote(shell)}", "/dev/null"],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=Path(__file__).parent.parent,
    )
    assert "Running" in ran.stdout and "Stopped (tty" not in ran.stdout, ran.stdout
    assert out.read_text().rstrip().endswith("Stopped.")


def test_the_browser_is_given_a_private_redirect_file_not_the_token(
    log_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from vantrel.cli import view as view_command

    opened: list[str] = []
    seen: dict[str, Any] = {}

    def serve(app: Any, sockets: list[Any]) -> None:
        """Instead of serving: what the browser would read while the server runs."""
        (uri,) = opened
        path = Path(urllib.request.url2pathname(uri.removeprefix("file://")))
        seen.update(
            path=path,
            mode=path.stat().st_mode & 0o777,
            folder_mode=path.parent.stat().st_mode & 0o777,
            text=path.read_text(),
        )
        for sock in sockets:
            sock.close()

    monkeypatch.setattr(webbrowser, "open", lambda uri, *args, **kwargs: opened.append(uri))
    monkeypatch.setattr(view_command, "serve", serve)
    result = CliRunner().invoke(main, ["view", str(log_path), "--port", "0"])
    assert result.exit_code == 0, result.output
    url = result.output.splitlines()[0]
    token = url.split("?token=")[1]
    assert len(token) >= 40
    assert opened[0].startswith("file:///") and token not in opened[0]
    assert (seen["mode"], seen["folder_mode"]) == (0o600, 0o700)
    assert f'<meta http-equiv="refresh" content="0;url={url}">' in seen["text"]
    # Gone with the server.
    assert not seen["path"].exists() and not seen["path"].parent.exists()


@pytest.mark.parametrize("content", [None, b"not a log at all"])
def test_view_command_reports_an_unreadable_log(tmp_path: Path, content: bytes | None) -> None:
    path = tmp_path / "bad.pml"
    if content is not None:
        path.write_bytes(content)
    result = CliRunner().invoke(main, ["view", str(path), "--no-browser"])
    assert result.exit_code == 1
    assert result.output.startswith("Error: ")


def test_view_command_names_the_missing_extra(
    log_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setitem(sys.modules, "uvicorn", None)  # as if it were not installed
    result = CliRunner().invoke(main, ["view", str(log_path), "--no-browser"])
    assert result.exit_code == 1
    assert "pip install 'vantrel[viewer]'" in result.output
