"""The viewer's web application: the page, its static files and a JSON API over the logs
named on the command line (by their position, never by a path from the browser). The routes
here check requests and hand the work to the view builders (vantrel.viewer.views)."""

from __future__ import annotations

import contextlib
import json
import time
from collections.abc import AsyncIterator, Collection, Iterator, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from itertools import chain
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from vantrel import schema
from vantrel.api import Log
from vantrel.arrow import MissingExtraError, require
from vantrel.columnar import CancelToken, StopWhen
from vantrel.errors import Cancelled, FilterError, LogError, TimeoutError
from vantrel.filtertext import FilterSyntaxError, column_kind, relations_by_kind
from vantrel.processes import process_rows, shown_process
from vantrel.schema import DEFAULT_COLUMNS, Row, plan_columns
from vantrel.timezones import TimeZoneError
from vantrel.viewer import limits
from vantrel.viewer.detections import Detections
from vantrel.viewer.download import checked_format, sent_file, unless_gone, write_file
from vantrel.viewer.find import find, find_tree
from vantrel.viewer.histogram import histogram, lanes
from vantrel.viewer.jsonable import plain, row_json
from vantrel.viewer.limits import ApiError, int_param
from vantrel.viewer.queries import Result, ResultStore, RunningQueries, Sort
from vantrel.viewer.rules import checked_rules, query_where
from vantrel.viewer.security import Guard, Tokens
from vantrel.viewer.sorting import sort_positions
from vantrel.viewer.views import VIEW_TIMEOUT, VIEWS, OpenLog, event_details
from vantrel.viewer.zones import DEFAULT_ZONE, MAX_ZONE_CHARS, check_zone, zone_name, zone_offset

STATIC = Path(__file__).parent / "static"
# Pages of at most this many rows are read on the event loop's own thread.
INLINE_ROWS = 200
# Offsets beyond any log's event count (the core's counts are 64-bit).
MAX_OFFSET = 2**62


class ApiResponse(JSONResponse):
    """JSON in ASCII: texts of the log (paths included) may hold lone surrogates, which only
    an escape carries."""

    def render(self, content: Any) -> bytes:
        text = json.dumps(content, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
        return text.encode("ascii")


@dataclass
class Viewer:
    """The state behind the API: the opened logs, the results kept, the queries running."""

    logs: list[OpenLog]
    zone: str = DEFAULT_ZONE  # the zone of times when the page names none
    results: ResultStore = field(default_factory=ResultStore)
    running: RunningQueries = field(default_factory=RunningQueries)

    def open_log(self, log_id: int) -> OpenLog:
        if not 0 <= log_id < len(self.logs):
            raise ApiError(404, f"log {log_id} not found: there are {len(self.logs)} logs")
        return self.logs[log_id]

    def result(self, handle: str) -> tuple[OpenLog, Result]:
        result = self.results.get(handle)
        if result is None:
            raise ApiError(404, f"result {handle} not found (dropped or never made); query again")
        return self.logs[result.log_id], result

    def offset_of(self, opened: OpenLog, zone: str) -> tuple[str, int]:
        """The zone a request names ("" for the viewer's own) and its offset for the log."""
        chosen = zone.strip() or self.zone
        try:
            return chosen, zone_offset(opened.log, check_zone(chosen))
        except TimeZoneError as err:
            raise ApiError(400, str(err)) from None

    @contextlib.contextmanager
    def page_running(self, asked: Mapping[str, Any], task: str) -> Iterator[CancelToken]:
        """The cancel token of a `task` of the page that `asked` (a body, or the parameters)
        names: the page's newer task of that kind cancels it; a cancelled one answers 409."""
        running = page_task(limits.text_field(asked, "page", limits.MAX_PAGE_ID_CHARS), task)
        token = self.running.start(running)
        try:
            yield token
        except Cancelled:
            raise ApiError(409, "superseded") from None
        finally:
            self.running.finish(running, token)

    # --- endpoints -------------------------------------------------------------------------

    async def index(self, request: Request) -> Response:
        return FileResponse(STATIC / "index.html", media_type="text/html")

    async def columns(self, request: Request) -> Response:
        described = [
            {"name": c.name, "label": c.label, "type": c.type, "filter": c.filter}
            for c in schema.columns()
        ]
        return ApiResponse({"columns": described})

    async def relations(self, request: Request) -> Response:
        """The relations of the filter text by kind of column, and each column's kind."""
        kinds = {c.name: column_kind(c.name) for c in schema.columns()}
        named = {name: kind for name, kind in kinds.items() if kind is not None}
        return ApiResponse({"kinds": relations_by_kind(), "columns": named})

    async def check_rules(self, request: Request) -> Response:
        """The rules of a filter dialog as a rule file holds them, checked: the page loads and
        saves rule files through here, so that they are read as `vantrel.rules` reads them."""
        body = await json_body(request)
        try:
            return ApiResponse({"rules": checked_rules(body.get("rules"))})
        except FilterError as err:
            raise ApiError(400, str(err)) from None

    async def list_logs(self, request: Request) -> Response:
        def describe(log_id: int, opened: OpenLog) -> dict[str, Any]:
            log = opened.log
            info = log.info()
            return {"id": log_id, "name": log.path.name, "events": log.event_count, "info": info}

        described = [describe(i, o) for i, o in enumerate(self.logs)]
        return ApiResponse({"logs": described, "zone": self.zone})

    async def processes(self, request: Request) -> Response:
        opened = self.open_log(request.path_params["log_id"])
        return ApiResponse({"processes": plain(opened.processes)})

    async def process_filter(self, request: Request) -> Response:
        """The filter text of one process's events, for a click in the process tree."""
        opened = self.open_log(request.path_params["log_id"])
        index: int = request.path_params["process_index"]
        picks = await run_in_threadpool(opened.process_filter, index)
        return ApiResponse({"filter": picks})

    async def query(self, request: Request) -> Response:
        opened = self.open_log(request.path_params["log_id"])
        body = await json_body(request)
        text = limits.text_field(body, "filter", limits.MAX_FILTER_CHARS)
        page = limits.text_field(body, "page", limits.MAX_PAGE_ID_CHARS)
        zone, offset = self.offset_of(opened, limits.text_field(body, "tz", MAX_ZONE_CHARS))
        token = self.running.start(page)
        started = time.perf_counter()
        try:
            where = query_where(text, body.get("rules"))
            chosen = await run_in_threadpool(opened.log.selection, where, offset, cancel=token)
        except Cancelled:
            raise ApiError(409, "superseded") from None
        except FilterError as err:
            raise ApiError(400, str(err), {"column": error_column(err)}) from None
        finally:
            self.running.finish(page, token)
        ms = round((time.perf_counter() - started) * 1000)
        result = self.results.add(request.path_params["log_id"], where, chosen, offset)
        payload = {"result": result.handle, "count": result.count, "ms": ms}
        named = {"zone": zone, "zone_name": zone_name(zone, offset)}
        return ApiResponse({**payload, **named, "total": opened.log.event_count})

    async def rows(self, request: Request) -> Response:
        opened, result = self.result(request.path_params["handle"])
        params = request.query_params
        offset = int_param(params, "offset", 0, 0, MAX_OFFSET)
        limit = int_param(params, "limit", limits.DEFAULT_ROWS, 0, limits.MAX_ROWS)
        try:
            plan = plan_columns(limits.column_names(params.get("columns")))
        except ValueError as err:
            raise ApiError(400, str(err)) from None
        marker = self.highlight_of(result, params.get("highlight"))
        indices = result.indices(offset, limit)

        def read() -> list[Row]:
            batches = opened.log.read_batches(
                indices, tz=result.tz_offset, plan=plan, batch_size=max(limit, 1)
            )
            return list(chain.from_iterable(batches))

        # A screenful is read in a fraction of a millisecond: cheaper than a hop to a thread.
        rows = read() if len(indices) <= INLINE_ROWS else await run_in_threadpool(read)
        page = {
            "total": result.count,
            "offset": offset,
            "columns": ["event_index", *plan.names],
            "rows": [row_json(r) for r in rows],
        }
        if marker is not None:
            page["highlighted"] = marker.members([int(r["event_index"]) for r in rows])
        return ApiResponse(page)

    def highlight_of(self, result: Result, handle: str | None) -> Result | None:
        """The result whose events a page of `result` marks (a highlighting filter's), if
        asked for: it must be of the same log."""
        if not handle:
            return None
        _, marker = self.result(handle)
        if marker.log_id != result.log_id:
            raise ApiError(400, f"highlight {handle} is a result of another log")
        return marker

    async def event(self, request: Request) -> Response:
        opened = self.open_log(request.path_params["log_id"])
        index: int = request.path_params["index"]
        count = opened.log.event_count
        if not 0 <= index < count:
            raise ApiError(404, f"event {index} not found: the log has {count} events")
        _, offset = self.offset_of(opened, request.query_params.get("tz", ""))
        return ApiResponse(await run_in_threadpool(event_details, opened, index, offset))

    async def histogram(self, request: Request) -> Response:
        opened, result = self.result(request.path_params["handle"])
        buckets = int_param(
            request.query_params, "buckets", limits.DEFAULT_BUCKETS, 1, limits.MAX_BUCKETS
        )
        per_process = request.query_params.get("lanes") == "process"

        def count() -> dict[str, Any]:
            log, chosen = opened.log, result.selection
            counted = histogram(log, chosen, buckets, VIEW_TIMEOUT, result.tz_offset)
            if per_process:
                names = {
                    p["process_index"]: f"{p['process_name']} ({p['pid']})"
                    for p in opened.processes
                }
                counted["lanes"] = lanes(log, chosen, counted, names, VIEW_TIMEOUT)
            return counted

        try:
            counted = await run_in_threadpool(count)
        except TimeoutError as err:
            raise ApiError(504, str(err)) from None
        return ApiResponse({**counted, "total": result.count})

    async def position(self, request: Request) -> Response:
        """The row of the result at or after an event index (the last row when none is)."""
        _, result = self.result(request.path_params["handle"])
        event = int_param(request.query_params, "event", 0, 0, MAX_OFFSET)
        return ApiResponse(plain(asdict(result.position_of(event))))

    async def find(self, request: Request) -> Response:
        opened, result = self.result(request.path_params["handle"])
        body = await json_body(request)
        text = limits.text_field(body, "text", limits.MAX_FILTER_CHARS)
        if not text.strip():
            raise ApiError(400, "give a text or a filter to find")
        shown = limits.column_names(limits.text_field(body, "columns", limits.MAX_FILTER_CHARS))
        tree, as_filter = find_tree(text, shown or DEFAULT_COLUMNS)
        current = limits.int_field(body, "from", -1, -1, MAX_OFFSET)
        forward = not body.get("backward", False)
        with self.page_running(body, "find") as token:
            stop = StopWhen.starting_now(VIEW_TIMEOUT, token, call="find")
            try:
                found = await run_in_threadpool(
                    find, opened.log, result, tree, current, forward, result.tz_offset, stop
                )
            except FilterError as err:
                raise ApiError(400, str(err)) from None
        return ApiResponse({**plain(asdict(found)), "kind": "filter" if as_filter else "text"})

    async def export(self, request: Request) -> Response:
        opened, result = self.result(request.path_params["handle"])
        body = await json_body(request)
        fmt = checked_format(limits.text_field(body, "format", limits.MAX_PAGE_ID_CHARS))
        try:
            shown = limits.column_names(limits.text_field(body, "columns", limits.MAX_FILTER_CHARS))
            plan = plan_columns(shown)
            if fmt == "parquet":
                require("pyarrow.parquet", "arrow")
        except (ValueError, MissingExtraError) as err:
            raise ApiError(400, str(err)) from None
        with self.page_running(body, "export") as token:
            stop = StopWhen.starting_now(None, token, call="export")
            work = run_in_threadpool(write_file, opened.log, result, plan, fmt, stop)
            path = await unless_gone(request, token, work)
        return sent_file(path, fmt)

    async def sort(self, request: Request) -> Response:
        opened, result = self.result(request.path_params["handle"])
        body = await json_body(request)
        column = limits.text_field(body, "column", limits.MAX_PAGE_ID_CHARS)
        descending = bool(body.get("descending", False))
        started = time.perf_counter()
        with self.page_running(body, "sort") as token:
            stop = StopWhen.starting_now(VIEW_TIMEOUT, token, call="sort")
            try:
                positions = await run_in_threadpool(
                    sort_positions, opened.log, result.selection, column, descending, stop
                )
            except TimeoutError as err:
                raise ApiError(504, str(err)) from None
            except ValueError as err:  # an unknown column, or one without an order
                raise ApiError(400, str(err)) from None
        ms = round((time.perf_counter() - started) * 1000)
        ordered = self.results.sorted(result, Sort(column, descending, positions))
        payload = {"result": ordered.handle, "count": ordered.count, "ms": ms}
        return ApiResponse({**payload, "total": opened.log.event_count})

    async def view(self, request: Request) -> Response:
        opened, result = self.result(request.path_params["handle"])
        build = VIEWS.get(request.path_params["view"])
        if build is None:
            raise ApiError(404, f"unknown view; choose one of {', '.join(VIEWS)}")
        params = dict(request.query_params)
        # A page's new view cancels the one it is still waiting for (not its queries).
        with self.page_running(params, "view") as token:
            try:
                shown = await run_in_threadpool(build, opened, result, params, token)
            except TimeoutError as err:
                raise ApiError(504, str(err)) from None
            except ValueError as err:  # a bad column, kind or filter
                raise ApiError(400, str(err)) from None
        return ApiResponse({**shown, "total": result.count})


# --- helpers of the endpoints -------------------------------------------------------------


async def json_body(request: Request) -> dict[str, Any]:
    """The request's JSON object, read up to limits.MAX_BODY_BYTES."""
    data = bytearray()
    async for chunk in request.stream():
        data += chunk
        if len(data) > limits.MAX_BODY_BYTES:
            raise ApiError(413, f"the request body is larger than {limits.MAX_BODY_BYTES} bytes")
    try:
        body = json.loads(bytes(data) or b"{}")
    except ValueError:
        raise ApiError(400, "the request body must be a JSON object") from None
    if not isinstance(body, dict):
        raise ApiError(400, "the request body must be a JSON object")
    return body


def page_task(page: str, task: str) -> str:
    """The key under which a page runs one kind of task: its newer one cancels the older."""
    return f"{page}:{task}" if page else ""


def error_column(err: FilterError) -> int | None:
    """The column (from 1) of the filter text a syntax error points at; None for another
    filter error (the core's, about a field or a value, points at no column)."""
    return err.column if isinstance(err, FilterSyntaxError) else None


# --- the application ----------------------------------------------------------------------


async def api_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, ApiError)
    return ApiResponse(exc.payload(), status_code=exc.status)


async def http_error(request: Request, exc: Exception) -> Response:
    assert isinstance(exc, HTTPException)
    return ApiResponse({"error": exc.detail}, status_code=exc.status_code, headers=exc.headers)


def open_logs(paths: list[Path], recover: bool = False) -> list[OpenLog]:
    """Opens every log (`recover`: captures that ended abruptly as far as they go); LogError
    names the first one that cannot be read."""
    opened: list[OpenLog] = []
    try:
        for path in paths:
            log = Log(path, recover=recover)
            opened.append(OpenLog(log, [shown_process(row, 0) for row in process_rows(log)]))
    except LogError:
        for done in opened:
            done.log.close()
        raise
    return opened


def create_app(
    paths: list[Path],
    tokens: Tokens,
    allowed_hosts: Collection[str],
    *,
    recover: bool = False,
    zone: str = DEFAULT_ZONE,
    rules: Sequence[Path] = (),
) -> Starlette:
    """The viewer over the logs at `paths` (opened now: LogError for one that cannot be read;
    `recover` reads captures that ended abruptly), answering only requests that name one of
    `allowed_hosts` ("host:port", as the Host header says it) and, beyond the page, carry a
    session of `tokens`. Times are shown in `zone` until the page picks another
    (TimeZoneError for an unknown one). `rules` (detection rule files and folders) fill the
    Detections tab."""
    zone = check_zone(zone)
    viewer = Viewer(open_logs(paths, recover), zone)

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        yield
        # A scan still running would keep the process alive until it ends.
        viewer.running.cancel_all()
        for opened in viewer.logs:
            opened.log.close()

    routes = [
        Route("/", viewer.index),
        Route("/api/columns", viewer.columns),
        Route("/api/logs", viewer.list_logs),
        Route("/api/relations", viewer.relations),
        Route("/api/rules", viewer.check_rules, methods=["POST"]),
        Route("/api/logs/{log_id:int}/processes", viewer.processes),
        Route("/api/logs/{log_id:int}/processes/{process_index:int}/filter", viewer.process_filter),
        Route("/api/logs/{log_id:int}/query", viewer.query, methods=["POST"]),
        Route("/api/logs/{log_id:int}/events/{index:int}", viewer.event),
        Route(
            "/api/logs/{log_id:int}/detections",
            Detections(rules).endpoint(lambda i: viewer.open_log(i).log, ApiResponse),
        ),
        Route("/api/results/{handle}/rows", viewer.rows),
        Route("/api/results/{handle}/histogram", viewer.histogram),
        Route("/api/results/{handle}/views/{view}", viewer.view),
        Route("/api/results/{handle}/position", viewer.position),
        Route("/api/results/{handle}/find", viewer.find, methods=["POST"]),
        Route("/api/results/{handle}/export", viewer.export, methods=["POST"]),
        Route("/api/results/{handle}/sort", viewer.sort, methods=["POST"]),
        Mount("/static", StaticFiles(directory=STATIC), name="static"),
    ]
    app = Starlette(
        routes=routes,
        middleware=[Middleware(Guard, tokens=tokens, hosts=allowed_hosts)],
        exception_handlers={ApiError: api_error, HTTPException: http_error},
        lifespan=lifespan,
    )
    app.state.viewer = viewer
    return app
