"""A result's events as a file to download, written by the writers of `vantrel export` into a
private temporary folder. The file is whole before its first byte is sent: a failed or
cancelled export sends an error and no file."""

from __future__ import annotations

import asyncio
import shutil
import tempfile
from collections.abc import Awaitable
from pathlib import Path
from typing import TypeVar

from starlette.background import BackgroundTask
from starlette.requests import Request
from starlette.responses import FileResponse

from vantrel.api import Log
from vantrel.columnar import CancelToken, StopWhen
from vantrel.export import FORMATS, binary_output, write_selection
from vantrel.schema import ColumnPlan
from vantrel.viewer.limits import ApiError
from vantrel.viewer.queries import Result

MEDIA_TYPES = {
    "csv": "text/csv; charset=utf-8",
    "jsonl": "application/x-ndjson",
    "parquet": "application/vnd.apache.parquet",
}
# How often a running export asks whether the page still waits for it.
GONE_POLL_SECONDS = 0.2
T = TypeVar("T")


def checked_format(fmt: str) -> str:
    if fmt not in FORMATS:
        raise ApiError(400, f"unknown format {fmt!r}; choose one of {', '.join(FORMATS)}")
    return fmt


def file_name(log: Log, fmt: str) -> str:
    """The name the browser saves a download as: the log's, with the format's extension."""
    return f"{log.path.stem}.{fmt}"


def write_file(log: Log, result: Result, plan: ColumnPlan, fmt: str, stop: StopWhen) -> Path:
    """The result's events, in the order of its rows, in a new private folder; the folder is
    removed on any failure."""
    folder = Path(tempfile.mkdtemp(prefix="vantrel-export-"))
    target = folder / file_name(log, fmt)
    try:
        with binary_output(str(target)) as handle:
            chosen = result.in_row_order()
            write_selection(log, handle, plan, chosen, fmt, result.tz_offset, stop=stop)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    return target


def sent_file(path: Path, fmt: str) -> FileResponse:
    """The download of `path`, whose folder goes once it has been sent (or the page left)."""
    remove = BackgroundTask(shutil.rmtree, path.parent, ignore_errors=True)
    return FileResponse(path, media_type=MEDIA_TYPES[fmt], filename=path.name, background=remove)


async def unless_gone(request: Request, token: CancelToken, work: Awaitable[T]) -> T:
    """Awaits `work`, cancelling `token` (and so the work) once the page has dropped the
    request, as it does when the analyst cancels a download."""
    task = asyncio.ensure_future(work)
    while True:
        done, _ = await asyncio.wait({task}, timeout=GONE_POLL_SECONDS)
        if done:
            return task.result()
        if await request.is_disconnected():
            token.cancel()
