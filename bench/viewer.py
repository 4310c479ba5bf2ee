"""Timings of the viewer's server, through its ASGI application called in this process, each against
the core's own call for the same work, measured alternately in the same run.

Cases (goal: at most this many times the floor):
- first rows: open the app, query without a filter, read the first page, against opening the
  core and reading that page with one read_events_batch (1.5x);
- a page of 100 rows from the middle, against the same read_events_batch (2x);
- a query's count, against the core's filter_indices of the same filter (1.3x);
- a histogram of every event, against a header-only scan (`count("pid >= 0")`) (1.5x);
- find the next match from the first row (a scan of every event after it, then of the rest),
  against the core's filter_indices of the same filter over the whole log (1.3x);
- the first page after sorting every event by timestamp, duration or process name: within
  1.5 s, against reading that column alone through the core's columnar reader (shown);
- the process tree of a log of 20,000 processes (pids reused), built anew: within 1 s, against
  reading the process table (shown).

Usage: PYTHONPATH=build/dev:. .venv/bin/python bench/viewer.py [--events N] [--repeats R]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import json
import statistics
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import _pml_core
from cached import many_processes_log, synthetic_log

import vantrel
from vantrel.api import plan_columns
from vantrel.columnar import read_all, read_stream
from vantrel.filtertext import compile_filter
from vantrel.processes import process_rows
from vantrel.viewer.app import create_app
from vantrel.viewer.security import Tokens

HOST = "testserver"
# The columns the page asks for by default.
PAGE_COLUMNS = [
    "time_of_day",
    "process_name",
    "pid",
    "operation",
    "path",
    "result",
    "detail_text",
    "timestamp",
]
PAGE_ROWS = 100
QUERY = "operation ~ '^RegOpenKey$' and path ~ Chrome"
HEADER_PASS = "pid >= 0"
BUCKETS = 200
FIND = "operation ~ '^RegSetValue$' and path ~ Chrome"
SORTED = ("timestamp", "duration", "process_name")
NAMES = ("process_name",)  # columns read as dictionaries
SORT_SECONDS = 1.5
TREE_PROCESSES = 20_000
TREE_SECONDS = 1.0


@dataclass(frozen=True)
class Case:
    name: str
    project: Callable[[], object]
    floor: Callable[[], object]
    goal: float
    seconds_goal: float | None = None  # a goal in seconds instead of a ratio to the floor


@dataclass
class Client:
    """Calls the ASGI application directly on one event loop, as a server would, without an
    HTTP client's own cost in the timings."""

    app: Any
    loop: asyncio.AbstractEventLoop
    session: str

    def call(self, method: str, path: str, body: bytes = b"") -> Any:
        route, _, query_text = path.partition("?")
        scope = {
            "type": "http",
            "asgi": {"version": "3.0"},
            "http_version": "1.1",
            "method": method,
            "scheme": "http",
            "path": route,
            "raw_path": route.encode(),
            "root_path": "",
            "query_string": query_text.encode(),
            "headers": [
                (b"host", HOST.encode()),
                (b"content-type", b"application/json"),
                (b"authorization", f"Bearer {self.session}".encode()),
            ],
            "client": ("127.0.0.1", 1),
            "server": ("testserver", 80),
        }
        answer: dict[str, Any] = {"body": b""}

        async def receive() -> dict[str, Any]:
            return {"type": "http.request", "body": body, "more_body": False}

        async def send(message: dict[str, Any]) -> None:
            if message["type"] == "http.response.start":
                answer["status"] = message["status"]
            elif message["type"] == "http.response.body":
                answer["body"] += message.get("body", b"")

        self.loop.run_until_complete(self.app(scope, receive, send))
        if answer["status"] != 200:
            raise RuntimeError(f"{answer['status']}: {answer['body'][:200]!r}")
        return json.loads(answer["body"])


@contextmanager
def client_of(path: Path) -> Iterator[Client]:
    loop = asyncio.new_event_loop()
    tokens = Tokens()
    app = create_app([path], tokens, {HOST})
    session = tokens.exchange(tokens.new_link())
    assert session is not None
    try:
        yield Client(app, loop, session)
    finally:
        for opened in app.state.viewer.logs:
            opened.log.close()
        loop.close()


def query(client: Client, text: str) -> Any:
    return client.call("POST", "/api/logs/0/query", json.dumps({"filter": text}).encode())


def rows(client: Client, handle: str, offset: int) -> Any:
    params = f"offset={offset}&limit={PAGE_ROWS}&columns={','.join(PAGE_COLUMNS)}"
    return client.call("GET", f"/api/results/{handle}/rows?{params}")


def post(client: Client, path: str, body: dict[str, Any]) -> Any:
    return client.call("POST", path, json.dumps(body).encode())


def sorted_first_page(client: Client, handle: str, column: str) -> Any:
    ordered = post(client, f"/api/results/{handle}/sort", {"column": column})["result"]
    return rows(client, ordered, 0)


def read_column(log: vantrel.Log, column: str) -> None:
    """The floor of a sort: the column alone, read for every event."""
    read_all(read_stream(log.stream([column], as_dictionary=[column] if column in NAMES else [])))


def seconds(fn: Callable[[], object]) -> float:
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def paired(case: Case, repeats: int) -> tuple[float, float]:
    """Median times of the case and its floor, run in turn so both see the same load."""
    runs = [(seconds(case.project), seconds(case.floor)) for _ in range(repeats)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def fresh_tree(client: Client) -> Any:
    """The tree view of every event, its processes read and its tree built anew (the log's
    process ends, one scan per log, stay known)."""
    opened = client.app.state.viewer.logs[0]
    opened.trees.clear()
    opened.rows = opened.by_pid = None
    return client.call("GET", f"/api/results/{query(client, '')['result']}/views/tree")


def tree_case(client: Client, log: vantrel.Log) -> Case:
    return Case(
        f"tree of {TREE_PROCESSES:,} processes",
        functools.partial(fresh_tree, client),
        functools.partial(process_rows, log),
        0.0,
        TREE_SECONDS,
    )


def cases(path: Path, client: Client, log: vantrel.Log) -> list[Case]:
    core = log.core
    request = plan_columns(PAGE_COLUMNS).request
    every = query(client, "")["result"]
    total = log.event_count
    middle = total // 2
    first_page = list(range(PAGE_ROWS))
    middle_page = list(range(middle, middle + PAGE_ROWS))

    def first_rows() -> None:
        with client_of(path) as fresh:
            rows(fresh, query(fresh, "")["result"], 0)

    def open_and_read() -> None:
        opened = _pml_core.VantrelCore(str(path))
        opened.read_events_batch(first_page, request, 0)
        opened.close()

    tree = compile_filter(QUERY)
    return [
        Case("first rows", first_rows, open_and_read, 1.5),
        Case(
            "page of 100 rows",
            lambda: rows(client, every, middle),
            lambda: core.read_events_batch(middle_page, request, 0),
            2.0,
        ),
        Case(
            "query count", lambda: query(client, QUERY), lambda: core.filter_indices(tree, 0), 1.3
        ),
        Case(
            f"histogram ({BUCKETS} bars)",
            lambda: client.call("GET", f"/api/results/{every}/histogram?buckets={BUCKETS}"),
            lambda: log.count(HEADER_PASS),
            1.5,
        ),
        Case(
            "find next",
            lambda: post(client, f"/api/results/{every}/find", {"text": FIND, "from": 0}),
            lambda: core.filter_indices(compile_filter(FIND), 0),
            1.3,
        ),
        *(
            Case(
                f"sort by {column}",
                functools.partial(sorted_first_page, client, every, column),
                functools.partial(read_column, log, column),
                0.0,
                SORT_SECONDS,
            )
            for column in SORTED
        ),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument(
        "--only", default="", help="run only the cases whose name contains this text"
    )
    args = parser.parse_args()
    path = synthetic_log(args.events)
    with vantrel.open(path) as log, client_of(path) as client:
        log.count(HEADER_PASS)  # brings the file into the page cache
        print(f"{len(log):,} events; {args.repeats} runs of each, medians")
        print(f"{'case':26} {'viewer s':>9} {'floor s':>9} {'ratio':>6}  goal")
        for case in cases(path, client, log):
            if args.only in case.name:
                run_case(case, args.repeats)
    tree_path = many_processes_log(TREE_PROCESSES)
    with vantrel.open(tree_path) as log, client_of(tree_path) as client:
        case = tree_case(client, log)
        if args.only in case.name:
            run_case(case, args.repeats)


def run_case(case: Case, repeats: int) -> None:
    case.project()  # a first run outside the timing: caches and lazy imports
    project_s, floor_s = paired(case, repeats)
    ratio = project_s / floor_s
    if case.seconds_goal is None:
        mark = "ok" if ratio <= case.goal else "over"
        goal = f"{case.goal:.1f}x: {mark}"
    else:
        mark = "ok" if project_s <= case.seconds_goal else "over"
        goal = f"{case.seconds_goal:.1f} s: {mark}"
    print(f"{case.name:26} {project_s:9.4f} {floor_s:9.4f} {ratio:6.2f}  {goal}")


if __name__ == "__main__":
    main()
