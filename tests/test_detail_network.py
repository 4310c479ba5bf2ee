"""Detail column of network and profiling events."""

from __future__ import annotations

from pathlib import Path

import pytest
from detail_event import assert_sane_truncation, read_detail, read_details

from vantrel.synth import writer as w
from vantrel.synth.detail import network as dn

SEND, RECEIVE, ACCEPT, CONNECT = 2, 3, 4, 5

TCP_PARAMS = [
    ("mss", "1460"),
    ("sndwinscale", "8"),
    ("seqnum", "0"),
    ("connid", "0"),
    ("rcvwin", "262800"),
    ("sackopt", "1"),
]

# (operation, detail bytes, expected detail)
CASES = [
    pytest.param(SEND, dn.network_detail(1460)[:7], {}, id="7-bytes"),
    pytest.param(SEND, dn.network_detail(1460)[:8], {"Length": 1460}, id="8-bytes"),
    pytest.param(SEND, dn.network_detail(1460)[:44], {"Length": 1460}, id="no-parameters"),
    pytest.param(
        SEND, dn.network_detail(7) + b"\0\0", {"Length": 7}, id="parameter-list-starts-with-nul"
    ),
    pytest.param(
        SEND,
        dn.network_detail(1460, TCP_PARAMS),
        {
            "Length": 1460,
            "mss": 1460,
            "sndwinscale": 8,
            "seqnum": 0,
            "connid": 0,
            "rcvwin": 262800,
            "sackopt": 1,
        },
        id="send-keeps-connection-numbers",
    ),
    pytest.param(
        CONNECT,
        dn.network_detail(0, TCP_PARAMS),
        {"Length": 0, "mss": 1460, "rcvwin": 262800, "sackopt": 1},
        id="connect-hides-connection-numbers",
    ),
    pytest.param(
        ACCEPT,
        dn.network_detail(0, [("seqnum", "5"), ("mss", "536")]),
        {"Length": 0, "mss": 536},
        id="accept-hides-connection-numbers",
    ),
    pytest.param(
        RECEIVE,
        dn.network_detail(
            9,
            [
                ("startime", "12x"),
                ("endtime", ""),
                ("name", 'a "b"'),
                ("big", "18446744073709551617"),
            ],
        ),
        {"Length": 9, "startime": "12x", "endtime": "", "name": 'a "b"', "big": 1},
        id="texts-and-wrapping-number",
    ),
    pytest.param(
        SEND,
        dn.network_detail(3, [("k", "1"), ("name", "abc")])[:-2],
        {"Length": 3, "k": 1, "name": "abc"},
        id="value-without-nul-runs-to-end",
    ),
    pytest.param(
        SEND,
        dn.network_detail(3, [("k", "1")]) + "lonely\0".encode("utf-16-le"),
        {"Length": 3, "k": 1},
        id="key-without-value-dropped",
    ),
    pytest.param(
        SEND,
        dn.network_detail(3, [('q"u\\ote', "x")]),
        {"Length": 3, 'q"u\\ote': "x"},
        id="parameter-name-escaped",
    ),
]


@pytest.mark.parametrize(("operation", "detail", "expected"), CASES)
def test_network_detail(tmp_path: Path, operation: int, detail: bytes, expected: dict) -> None:
    event = w.Event(process_index=1, event_class=5, operation=operation, detail=detail)
    got = read_detail(tmp_path, event)
    assert list(got.items()) == list(expected.items())


def test_truncated_network_detail_stops_cleanly(tmp_path: Path) -> None:
    detail = dn.network_detail(1460, TCP_PARAMS)
    events = [
        w.Event(process_index=1, event_class=5, operation=SEND, detail=detail[:n])
        for n in range(1, len(detail) + 1)
    ]
    got = read_details(tmp_path, events)
    for cut in got:
        assert_sane_truncation(got[-1], cut)


PROFILE = dn.profiling_detail(
    user_time=10000000, kernel_time=0, working_set=8192, private_bytes=4096
)


@pytest.mark.parametrize(
    ("detail", "expected"),
    [
        pytest.param(
            PROFILE,
            {
                "User Time": "1.0000000 seconds",
                "Kernel Time": "0.0000000 seconds",
                "Private Bytes": "4096",
                "Working Set": "8192",
            },
            id="32-bytes",
        ),
        pytest.param(PROFILE[:31], {}, id="31-bytes"),
    ],
)
def test_profiling_detail(tmp_path: Path, detail: bytes, expected: dict) -> None:
    event = w.Event(process_index=1, event_class=4, operation=0, detail=detail)
    got = read_detail(tmp_path, event)
    assert list(got.items()) == list(expected.items())
