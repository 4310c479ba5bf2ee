"""The core's stop primitive: one Deadline (a time limit and a cancel token) that every long call
of the core takes as deadline=, with one message per cause."""

from __future__ import annotations

import threading
import time
from typing import Any

import _pml_core
import pyarrow as pa
import pytest

from vantrel.synth.generator import write_synthetic

# A pattern whose matching takes long on every path: the scan would run for minutes.
SLOW_RULE = ["path", "regex", r"(\w|\w){1,18}[#@]"]


@pytest.fixture(scope="module")
def core(tmp_path_factory: pytest.TempPathFactory) -> Any:
    path = tmp_path_factory.mktemp("deadline") / "log.pml"
    write_synthetic(path, 60_000, seed=5)
    opened = _pml_core.VantrelCore(str(path))
    yield opened
    opened.close()


class Stream:
    """An Arrow stream capsule of the core, as pyarrow takes one."""

    def __init__(self, capsule: Any) -> None:
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> Any:
        return self.capsule


def cancelled() -> _pml_core.Deadline:
    token = _pml_core.CancelToken()
    token.cancel()
    return _pml_core.Deadline(cancel=token)


def test_a_deadline_tells_what_is_left_and_why_it_stops() -> None:
    endless = _pml_core.Deadline()
    assert endless.timeout is None and endless.remaining() is None
    endless.check()
    limited = _pml_core.Deadline(30)
    assert limited.timeout == 30 and 29 < limited.remaining() <= 30
    limited.check()
    past = _pml_core.Deadline(0.01, call="export")
    time.sleep(0.03)
    assert past.remaining() == 0.0
    with pytest.raises(
        TimeoutError, match=r"^the export took longer than its time limit of 0\.01 s$"
    ) as timed_out:
        past.check()
    assert timed_out.value.kind == _pml_core.ErrorKind.TIMED_OUT
    # A cancel wins over a time limit that has passed too.
    token = _pml_core.CancelToken()
    both = _pml_core.Deadline(0, token)
    token.cancel()
    with pytest.raises(_pml_core.Cancelled, match=r"^the call was cancelled$") as stopped:
        both.check()
    assert stopped.value.kind == _pml_core.ErrorKind.STOPPED


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_a_time_limit_is_a_number_of_seconds(timeout: float) -> None:
    with pytest.raises(ValueError, match="timeout must be a number of seconds >= 0"):
        _pml_core.Deadline(timeout)


def test_the_poll_interval_is_one_constant() -> None:
    assert _pml_core.POLL_SECONDS == 0.02


@pytest.mark.parametrize(
    ("call", "what"),
    [
        (lambda c, d: c.filter_events(SLOW_RULE, 0, deadline=d), "filter"),
        (lambda c, d: c.filter_indices(SLOW_RULE, 0, 2, deadline=d), "filter"),
    ],
    ids=["filter_events", "filter_indices"],
)
def test_a_scan_stops_at_its_deadline_naming_the_call(core: Any, call: Any, what: str) -> None:
    started = time.monotonic()
    with pytest.raises(
        TimeoutError, match=f"^the {what} took longer than its time limit of 0.3 s$"
    ):
        call(core, _pml_core.Deadline(0.3))
    assert time.monotonic() - started < 1.3
    token = _pml_core.CancelToken()
    threading.Timer(0.2, token.cancel).start()
    with pytest.raises(_pml_core.Cancelled, match="^the call was cancelled$"):
        call(core, _pml_core.Deadline(cancel=token))


# Every long call of the core: a deadline already due stops it before it starts.
LONG_CALLS = {
    "filter_events": lambda c, d: c.filter_events(["pid", "==", 4], 0, deadline=d),
    "filter_indices": lambda c, d: c.filter_indices(["pid", "==", 4], 0, deadline=d),
    "time_histogram": lambda c, d: c.time_histogram(10, deadline=d),
    "text_chunks": lambda c, d: list(c.text_chunks(["pid"], 0, deadline=d)),
    "arrow_stream": lambda c, d: pa.RecordBatchReader.from_stream(
        Stream(c.arrow_stream(["pid"], 0, deadline=d))
    ).read_all(),
}


@pytest.mark.parametrize("name", LONG_CALLS)
def test_every_long_call_takes_a_deadline(core: Any, name: str) -> None:
    with pytest.raises((_pml_core.Cancelled, OSError), match="the call was cancelled"):
        LONG_CALLS[name](core, cancelled())
    LONG_CALLS[name](core, _pml_core.Deadline(60))  # one not due does not disturb it


def test_a_stream_past_its_deadline_ends_and_its_watch_learns_why(core: Any) -> None:
    watch = _pml_core.StreamWatch()
    reader = pa.RecordBatchReader.from_stream(
        Stream(core.arrow_stream(["pid"], 0, deadline=_pml_core.Deadline(0), watch=watch))
    )
    with pytest.raises(OSError, match="the read took longer than its time limit of 0 s"):
        reader.read_all()
    assert watch.failure == _pml_core.ErrorKind.TIMED_OUT


@pytest.mark.parametrize("given", [{"timeout": 5}, {"cancel": _pml_core.CancelToken()}])
def test_a_deadline_replaces_timeout_and_cancel(core: Any, given: dict[str, Any]) -> None:
    with pytest.raises(ValueError, match="give deadline, or timeout and cancel, not both"):
        core.filter_events(["pid", "==", 4], 0, deadline=_pml_core.Deadline(), **given)
