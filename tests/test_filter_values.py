"""Filter values as people write them: times with a zone or a date alone, time_of_day rules,
durations with units, network paths as rows show them, and the endpoint columns.

The log is crafted with the writer; every expected answer is worked out here from what the
writer was told about each event (datetime arithmetic, Python's ipaddress), never from the core.
"""

from __future__ import annotations

import ipaddress
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, time, timedelta, timezone
from pathlib import Path
from typing import Any

import pyarrow as pa
import pytest
from click.testing import CliRunner

import vantrel
from vantrel.cli import main
from vantrel.sets import sql
from vantrel.synth.detail import fs
from vantrel.synth.detail import network as dn
from vantrel.synth.writer import Event, Log, Process, filetime, write_log

UTC = timezone.utc
HOUR = 3600
TICK_NS = 100
FILE, NETWORK = 3, 5
SEND = 2
HOSTS = {"93.184.216.34": "example.com", "2a00:1450:4001:82b::200e": "fra16s48.1e100.net"}
PORTS = {(443, True): "https", (53, False): "domain"}


@dataclass(frozen=True)
class Link:
    """The endpoints a network event's detail holds."""

    local: str
    local_port: int
    remote: str
    remote_port: int
    tcp: bool = True


@dataclass(frozen=True)
class Planted:
    """One event of the log: when it happened (UTC), how long it took (100 ns ticks), and its
    endpoints (None: no network event; `short`: a network detail cut before its endpoints)."""

    at: datetime
    ticks: int
    link: Link | None = None
    short: bool = False


def at(day: int, hour: int, minute: int, second: int = 0, micro: int = 0) -> datetime:
    return datetime(2024, 3, day, hour, minute, second, micro, tzinfo=UTC)


TWO_RUNS = "2001:db8:0:0:1:0:0:1"  # two zero runs of equal length

# In time order, over three days (2024-03-04 to 2024-03-06, UTC).
EVENTS = [
    Planted(at(4, 23, 30), 0),
    Planted(at(5, 0, 15), 1, Link("192.168.1.23", 49700, "93.184.216.34", 443)),
    Planted(at(5, 9, 30, 5, 250_000), 3, Link("10.0.0.5", 51000, "10.0.0.9", 8080)),
    Planted(at(5, 9, 30, 5), 10, Link("fe80::1", 1, "2a00:1450:4001:82b::200e", 443)),
    Planted(at(5, 10, 0), 5_000, Link("::1", 53, TWO_RUNS, 53, tcp=False)),
    Planted(at(5, 18, 45), 500_000, Link("2001:db8:1:2:3:4:5:6", 2, "2001:0:1:2:3:4:5:6", 3)),
    Planted(at(5, 23, 59, 59, 999_999), 15_000_000, Link("1::", 4, "::", 5)),
    Planted(at(6, 0, 0), 600_000_000, Link("::ffff:1.2.3.4", 6, "2001:db8:0:1:0:0:0:1", 7)),
    Planted(at(6, 7, 59, 59), 599_999_999, short=True),
    Planted(at(6, 9, 30, 4), 1_500_000),
]


def detail_of(event: Planted) -> bytes:
    if event.short:
        return dn.network_detail(1460)[:40]  # ends inside the endpoints
    if event.link is None:
        return fs.read_write("C:\\data\\a.txt", 0, 10)
    k = event.link
    return dn.network_detail(
        1460, src=k.local, src_port=k.local_port, dst=k.remote, dst_port=k.remote_port, tcp=k.tcp
    )


def written(event: Planted) -> Event:
    network = event.link is not None or event.short
    return Event(
        tid=1,
        event_class=NETWORK if network else FILE,
        operation=SEND if network else fs.OP_READ_FILE,
        timestamp=filetime(event.at),
        duration=event.ticks,
        detail=detail_of(event),
    )


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("values") / "values.pml"
    hosts = {ipaddress.ip_address(a).packed.ljust(16, b"\0"): n for a, n in HOSTS.items()}
    log = Log(
        processes=[Process(0, pid=4, process_name="System")],
        events=[written(e) for e in EVENTS],
        hosts=hosts,
        ports=dict(PORTS),
    )
    write_log(path, log)
    return path


def matching(log_path: Path, where: Any, tz: int = 0) -> list[int]:
    with vantrel.open(log_path) as log:
        return [row["event_index"] for row in log.events(["event_index"], where=where, tz=tz)]


def zone(hours: float) -> timezone:
    return timezone(timedelta(hours=hours))


def clock(event: Planted, tz_hours: float) -> time:
    """The event's time of day on the clock of a zone."""
    return event.at.astimezone(zone(tz_hours)).time()


def link(test: Callable[[Link], bool]) -> Callable[[Planted], bool]:
    """Whether an event has endpoints that pass `test`."""
    return lambda e: e.link is not None and test(e.link)


def ms(n: float) -> int:
    return round(n * 10_000)  # ticks


# (filter text, display zone in hours, which events it keeps)
CASES: list[tuple[str, float, Callable[[Planted], bool]]] = [
    # An instant with Z or an offset is that instant, whatever the display zone.
    ("timestamp >= '2024-03-05T10:00:00Z'", 0, lambda e: e.at >= at(5, 10, 0)),
    ("timestamp >= '2024-03-05T10:00:00Z'", 5.5, lambda e: e.at >= at(5, 10, 0)),
    ("timestamp >= 2024-03-05T10:00:00z", -8, lambda e: e.at >= at(5, 10, 0)),
    ("timestamp < '2024-03-05T10:00:00+01:00'", 0, lambda e: e.at < at(5, 9, 0)),
    ("timestamp <= '2024-03-05 04:30:05.25 -05:00'", 3, lambda e: e.at <= at(5, 9, 30, 5, 250_000)),
    ("timestamp == '2024-03-05T11:30:05.25+0200'", 0, lambda e: e.at == at(5, 9, 30, 5, 250_000)),
    ("timestamp >= '2024-03-06T05:30:00+05:30'", -3, lambda e: e.at >= at(6, 0, 0)),
    # A date alone is its first instant in the display zone.
    ("timestamp >= '2024-03-05'", 0, lambda e: e.at >= at(5, 0, 0)),
    ("timestamp >= '2024-03-05'", 2, lambda e: e.at >= datetime(2024, 3, 5, tzinfo=zone(2))),
    ("timestamp >= '2024-03-06'", -5, lambda e: e.at >= datetime(2024, 3, 6, tzinfo=zone(-5))),
    ("timestamp <= 2024-03-05", -1, lambda e: e.at <= datetime(2024, 3, 5, tzinfo=zone(-1))),
    ("timestamp == 2024-03-06", 0, lambda e: e.at == at(6, 0, 0)),
    # time_of_day: the clock of the display zone, on every day of the capture.
    ("time_of_day >= '09:30:05'", 0, lambda e: clock(e, 0) >= time(9, 30, 5)),
    ("time_of_day >= '09:30:05.1'", 0, lambda e: clock(e, 0) >= time(9, 30, 5, 100_000)),
    ("time_of_day == 09:30:05", 0, lambda e: clock(e, 0) == time(9, 30, 5)),
    ("time_of_day != 09:30:05", 0, lambda e: clock(e, 0) != time(9, 30, 5)),
    ("time_of_day <= '01:00'", 0, lambda e: clock(e, 0) <= time(1, 0)),
    ("time_of_day >= '23:59:59.9999'", 0, lambda e: clock(e, 0) >= time(23, 59, 59, 999_900)),
    ("time_of_day <= 09:00", 1, lambda e: clock(e, 1) <= time(9, 0)),
    ("time_of_day >= 12:00", -10, lambda e: clock(e, -10) >= time(12, 0)),
    ("time_of_day >= 14:00 and time_of_day <= 15:30", 5.5, lambda e: 14 <= clock(e, 5.5).hour < 15
        or clock(e, 5.5) <= time(15, 30) and clock(e, 5.5).hour == 15),
    # A zone on the time reads that zone's clock instead.
    ("time_of_day <= '04:00-05:00'", 3, lambda e: clock(e, -5) <= time(4, 0)),
    ("time_of_day >= '10:00:00Z'", 9, lambda e: clock(e, 0) >= time(10, 0)),
    # Durations: each unit; a bare number is seconds; below a tick is truncated.
    ("duration >= 50ms", 0, lambda e: e.ticks >= ms(50)),
    ("duration < '1.5 s'", 0, lambda e: e.ticks < 15_000_000),
    ("duration <= 1.5", 0, lambda e: e.ticks <= 15_000_000),
    ("duration >= 1min", 0, lambda e: e.ticks >= 600_000_000),
    ("duration >= '0.9999999999 min'", 0, lambda e: e.ticks >= 599_999_999),
    ("duration == 1us", 0, lambda e: e.ticks == 10),
    ("duration == '1 µs'", 0, lambda e: e.ticks == 10),
    ("duration == '1μs'", 0, lambda e: e.ticks == 10),
    ("duration == 300ns", 0, lambda e: e.ticks == 3),
    ("duration == 150NS", 0, lambda e: e.ticks == 1),
    ("duration >= 0.5MS", 0, lambda e: e.ticks >= 5_000),
    ("duration <= 2e-4s", 0, lambda e: e.ticks <= 2_000),
    # Paths show host and service names where the log has them, numbers elsewhere.
    ("path ~ 'example\\.com:https'", 0, link(lambda k: k.remote == "93.184.216.34")),
    ("path ~ '93\\.184'", 0, lambda e: False),
    ("path ~ fra16s48", 0, link(lambda k: k.remote == "2a00:1450:4001:82b::200e")),
    ("path ~ ':domain$'", 0, link(lambda k: (k.remote_port, k.tcp) == (53, False))),
    ("path ~ '10\\.0\\.0\\.9:8080'", 0, link(lambda k: k.remote == "10.0.0.9")),
    # Addresses are texts in their canonical form.
    ("remote_address ~ '^2001:db8::1:0:0:1$'", 0, link(lambda k: k.remote == TWO_RUNS)),
    ("local_address ~ '^192\\.168\\.'", 0, link(lambda k: k.local.startswith("192.168."))),
    ("remote_address ~ '.'", 0, lambda e: e.link is not None),
    ("not local_address ~ '.'", 0, lambda e: e.link is None),
    # A rule on an address the event does not have never holds, negated or not.
    ("local_address excludes '10.'", 0, link(lambda k: "10." not in canonical(k.local))),
    ("remote_address != '::'", 0, link(lambda k: canonical(k.remote) != "::")),
    ("local_address contains ''", 0, link(lambda k: True)),
]  # fmt: skip


@pytest.mark.parametrize(("where", "tz_hours", "keeps"), CASES)
def test_filter_values_keep_the_events_they_name(
    log_path: Path, where: str, tz_hours: float, keeps: Callable[[Planted], bool]
) -> None:
    expected = [i for i, e in enumerate(EVENTS) if keeps(e)]
    assert matching(log_path, where, round(tz_hours * HOUR)) == expected


@pytest.mark.parametrize(
    ("where", "message"),
    [
        ("timestamp >= '2024-02-30'", "Invalid timestamp: '2024-02-30'"),
        ("timestamp >= '2023-02-29T10:00:00Z'", "Invalid timestamp"),
        ("timestamp >= '2024-03-05T10:00:00+24:00'", "Invalid timestamp"),
        ("timestamp >= '2024-03-05T10:00:00+05:'", "Invalid timestamp"),
        ("timestamp >= '2024-03-05Z'", "Invalid timestamp"),
        ("timestamp >= '2024-03-05T10:00Z'", "Invalid timestamp"),  # a timestamp has seconds
        ("timestamp >= '2024-03-05T10:00:00 Berlin'", "Invalid timestamp"),
        ("time_of_day >= 24:00", "Invalid time of day: '24:00'"),
        ("time_of_day >= '9:60'", "Invalid time of day"),
        ("time_of_day >= '2024-03-05T10:00:00'", "Invalid time of day"),
        ("time_of_day >= '09:30.5'", "Invalid time of day"),  # a fraction needs the seconds
        ("time_of_day >= '+09:30'", "Invalid time of day"),
        ("time_of_day ~ 09", "'~' does not apply to time_of_day"),
        ("time_of_day contains 09", "'contains' does not apply to time_of_day"),
        ("remote_port contains 4", "'contains' does not apply to remote_port"),
        ("time_of_day in ('09:00', 'noon')", "Invalid time of day: 'noon'"),
        ("duration >= 5h", "Invalid duration: '5h'"),
        ("duration >= '5 m s'", "Invalid duration"),
        ("duration >= ms", "Invalid duration"),
        ("duration >= -5ms", "Invalid duration"),
        ("duration >= infs", "Invalid duration"),
    ],
)
def test_values_that_name_no_time_are_filter_errors(
    log_path: Path, where: str, message: str
) -> None:
    with vantrel.open(log_path) as log, pytest.raises(vantrel.FilterError, match=message):
        log.count(where)


# --- the endpoint columns -------------------------------------------------------------------------

ENDPOINTS = ["local_address", "local_port", "remote_address", "remote_port"]


def canonical(address: str) -> str:
    """RFC 5952's text of an address, by Python's ipaddress (an IPv4-mapped IPv6 address with its
    IPv4 part dotted, as RFC 5952 section 5 and newer Pythons write it)."""
    ip = ipaddress.ip_address(address)
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        return f"::ffff:{ip.ipv4_mapped}"
    return ip.compressed


def expected_endpoints(event: Planted) -> dict[str, Any]:
    k = event.link
    if k is None:  # no network event, or one whose detail stops inside its endpoints
        return dict.fromkeys(ENDPOINTS)
    return {
        "local_address": canonical(k.local),
        "local_port": k.local_port,
        "remote_address": canonical(k.remote),
        "remote_port": k.remote_port,
    }


def test_endpoint_columns_in_rows(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        rows = list(log.events(ENDPOINTS))
    assert [{c: r[c] for c in ENDPOINTS} for r in rows] == [expected_endpoints(e) for e in EVENTS]
    # Spot checks of the canonical forms, independent of ipaddress.
    assert rows[4]["remote_address"] == "2001:db8::1:0:0:1"  # the first of two equal runs
    assert rows[6]["local_address"] == "1::" and rows[6]["remote_address"] == "::"
    assert rows[5]["remote_address"] == "2001:0:1:2:3:4:5:6"  # one zero group stays
    assert rows[7]["local_address"] == "::ffff:1.2.3.4"


def test_endpoint_columns_in_arrow_and_sql_agree_with_rows(log_path: Path) -> None:
    with vantrel.open(log_path) as log:
        rows = list(log.events(ENDPOINTS))
        table = log.to_arrow(ENDPOINTS)
        shown = log.stream(ENDPOINTS, shown=True).read().read_all()
        queried = sql.query(log, "SELECT " + ", ".join(ENDPOINTS) + " FROM events")
        described = sql.query(log, "DESCRIBE events").to_pydict()
    types = dict(zip(described["column_name"], described["column_type"], strict=True))
    assert [table.schema.field(c).type for c in ENDPOINTS] == [
        pa.large_string(), pa.int64(), pa.large_string(), pa.int64()
    ]  # fmt: skip
    for column in ENDPOINTS:
        expected = [r[column] for r in rows]
        assert table.column(column).to_pylist() == expected, column
        assert shown.column(column).to_pylist() == expected, column
        assert queried.column(column).to_pylist() == expected, column
    assert {c: types[c] for c in ENDPOINTS} == {
        "local_address": "VARCHAR",
        "local_port": "BIGINT",
        "remote_address": "VARCHAR",
        "remote_port": "BIGINT",
    }


def test_endpoint_columns_in_exports(log_path: Path, tmp_path: Path) -> None:
    import csv
    import json

    out = tmp_path / "out.csv"
    result = CliRunner().invoke(
        main, ["export", str(log_path), str(out), "-c", ",".join(ENDPOINTS)]
    )
    assert result.exit_code == 0, result.output
    with out.open(newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f))
    assert lines[0] == ["Local Address", "Local Port", "Remote Address", "Remote Port"]
    as_text = [
        {c: "" if v is None else str(v) for c, v in expected_endpoints(e).items()} for e in EVENTS
    ]
    assert [dict(zip(ENDPOINTS, line, strict=True)) for line in lines[1:]] == as_text
    result = CliRunner().invoke(
        main, ["events", str(log_path), "-f", "jsonl", "-c", ",".join(ENDPOINTS)]
    )
    lines = [json.loads(x) for x in result.output.splitlines()]
    assert [{c: x[c] for c in ENDPOINTS} for x in lines] == [expected_endpoints(e) for e in EVENTS]


# --- ports: number rules; lists -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("where", "keeps"),
    [
        ("remote_port == 443", link(lambda k: k.remote_port == 443)),
        ("remote_port >= 443", link(lambda k: k.remote_port >= 443)),
        ("local_port <= 6", link(lambda k: k.local_port <= 6)),
        ("not remote_port == 443", lambda e: e.link is None or e.link.remote_port != 443),
        ("remote_port in (25, 53, 587)", link(lambda k: k.remote_port in (25, 53, 587))),
        (["remote_port", "in", [25, 53, 587]], link(lambda k: k.remote_port in (25, 53, 587))),
        ("local_port not in (1, 2)", link(lambda k: k.local_port not in (1, 2))),
        ("remote_port > 443", link(lambda k: k.remote_port > 443)),
        ("remote_address in ('10.0.0.9', '::')", link(lambda k: k.remote in ("10.0.0.9", "::"))),
        # A list of times of day, one of them in another zone: either instant's clock time.
        (
            "time_of_day in ('09:30:05', '11:00:00+01:00')",
            lambda e: clock(e, 0) in (time(9, 30, 5), time(10)),
        ),
        ("time_of_day > 09:30:05", lambda e: clock(e, 0) > time(9, 30, 5)),
    ],
)
def test_number_rules_on_ports_and_lists(
    log_path: Path, where: Any, keeps: Callable[[Planted], bool]
) -> None:
    expected = [i for i, e in enumerate(EVENTS) if keeps(e)]
    assert matching(log_path, where) == expected


# --- every front end -----------------------------------------------------------------------------


def test_a_zoned_time_works_in_the_cli(log_path: Path) -> None:
    where = "timestamp >= '2024-03-05T10:00:00Z'"
    expected = sum(e.at >= at(5, 10, 0) for e in EVENTS)
    for tz in ("UTC", "+05:30", "Europe/Berlin"):
        result = CliRunner().invoke(main, ["count", str(log_path), "-w", where, "--tz", tz])
        assert result.exit_code == 0, result.output
        assert result.output.strip() == str(expected)
