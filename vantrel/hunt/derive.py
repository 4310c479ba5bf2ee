"""Fields of rules that a capture holds in another form: computed from an event, its detail and
its process. Each is named in the mapping's data file as `derived.NAME`.

The endpoints of a network event come from its typed columns (addresses and port numbers) and
its path (the host and service names the capture gives them), read in one place (`endpoints`).
"""

from __future__ import annotations

import ipaddress
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from vantrel.hunt.mapping import Kind
from vantrel.schema import Row

FieldValue = str | int | None
# Between the two endpoints of a network event's path.
ENDPOINT_ARROW = " -> "
EMPTY = "(Empty)"  # how rules write a value set to no data


@dataclass
class Happening:
    """An event as a rule sees it: its row (detail as a dict), its kind, the process it is
    about and that process's parent (None when not in the process table), and the modules
    of that process (read when a field needs them)."""

    row: Row
    kind: Kind
    process: Row | None
    parent: Row | None
    modules: Callable[[], list[Row]] = field(default=lambda: [])

    @property
    def detail(self) -> dict[str, Any]:
        detail = self.row.get("detail")
        return detail if isinstance(detail, dict) else {}


@dataclass(frozen=True)
class Endpoint:
    host: str  # as the path shows it: the address, or the name the capture's host table gives it
    port: str  # as the path shows it: the number, or the name the capture's port table gives it
    ip: str | None = None  # the address (its column)
    number: int | None = None  # the port number (its column)

    @property
    def address(self) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
        try:
            return ipaddress.ip_address(self.ip) if self.ip else None
        except ValueError:
            return None

    @property
    def named(self) -> bool:
        """Whether the path shows a name for the host rather than its address."""
        try:
            ipaddress.ip_address(self.host)
        except ValueError:
            return bool(self.host)
        return False


@dataclass(frozen=True)
class Flow:
    local: Endpoint
    remote: Endpoint


# The columns of each end of a network event: (address, port).
ENDPOINT_COLUMNS = (("local_address", "local_port"), ("remote_address", "remote_port"))


def _endpoint(text: str, row: Row, columns: tuple[str, str]) -> Endpoint:
    host, _, port = text.rpartition(":")
    address, number = (row.get(c) for c in columns)
    return Endpoint(host, port, address, number)


def endpoints(row: Row) -> Flow | None:
    """The two ends of a network event: names from its path ("local:port -> remote:port"),
    numbers from its endpoint columns."""
    path = row.get("path") or ""
    local, arrow, remote = str(path).partition(ENDPOINT_ARROW)
    if not arrow:
        return None
    return Flow(
        _endpoint(local, row, ENDPOINT_COLUMNS[0]), _endpoint(remote, row, ENDPOINT_COLUMNS[1])
    )


def source_and_destination(happening: Happening) -> tuple[Endpoint, Endpoint] | None:
    """(source, destination) as rules see a connection: from the end that began it."""
    flow = endpoints(happening.row)
    if flow is None:
        return None
    if happening.kind.reversed:
        return flow.remote, flow.local
    return flow.local, flow.remote


def _ip(end: Endpoint | None) -> FieldValue:
    """The address as its column shows it (IPv6 as RFC 5952 writes it)."""
    return end.ip if end and end.address is not None else None


def _port(end: Endpoint | None) -> FieldValue:
    return end.number if end else None


def _port_name(end: Endpoint | None) -> FieldValue:
    return end.port if end and end.port and not end.port.isdigit() else None


def _hostname(end: Endpoint | None) -> FieldValue:
    return end.host if end and end.named else None


def _is_ipv6(end: Endpoint | None) -> FieldValue:
    address = end.address if end else None
    return None if address is None else str(address.version == 6).lower()


def _side(happening: Happening, side: int) -> Endpoint | None:
    ends = source_and_destination(happening)
    return ends[side] if ends else None


def registry_details(detail: dict[str, Any]) -> FieldValue:
    """The data a RegSetValue wrote, as rules write it: "DWORD (0x00000001)", the text itself,
    "(Empty)", "Binary Data"; None where the capture holds no data."""
    kind = detail.get("Type")
    data = detail.get("Data")
    if kind is None or data is None:
        return None
    if kind in ("REG_DWORD", "REG_DWORD_BIG_ENDIAN"):
        return f"DWORD (0x{data:08x})" if isinstance(data, int) else None
    if kind == "REG_QWORD":
        if not isinstance(data, int):
            return None
        return f"QWORD (0x{data >> 32:08x}-0x{data & 0xFFFFFFFF:08x})"
    if kind == "REG_BINARY":
        return "Binary Data"
    return str(data) or EMPTY


def registry_path(path: str, roots: tuple[tuple[str, str], ...]) -> str:
    """A registry path with its root as rules are compared with it (see the mapping's
    registry_roots)."""
    folded = path.casefold()
    for written, compared in roots:
        if folded.startswith(written.casefold()):
            return compared + path[len(written) :]
    return path


def logon_id(process: Row | None) -> FieldValue:
    """The logon session as rules write it: "0x3e7"."""
    if process is None or process.get("authentication_id") is None:
        return None
    return f"0x{int(process['authentication_id']):x}"


# derived.NAME -> its value for an event; `roots` are the mapping's registry roots.
Derivation = Callable[[Happening, tuple[tuple[str, str], ...]], FieldValue]
DERIVED: dict[str, Derivation] = {
    "target_object": lambda h, roots: registry_path(str(h.row.get("path") or ""), roots),
    "registry_details": lambda h, _: registry_details(h.detail),
    "logon_id": lambda h, _: logon_id(h.process),
    "source_ip": lambda h, _: _ip(_side(h, 0)),
    "source_port": lambda h, _: _port(_side(h, 0)),
    "source_port_name": lambda h, _: _port_name(_side(h, 0)),
    "source_hostname": lambda h, _: _hostname(_side(h, 0)),
    "source_is_ipv6": lambda h, _: _is_ipv6(_side(h, 0)),
    "destination_ip": lambda h, _: _ip(_side(h, 1)),
    "destination_port": lambda h, _: _port(_side(h, 1)),
    "destination_port_name": lambda h, _: _port_name(_side(h, 1)),
    "destination_hostname": lambda h, _: _hostname(_side(h, 1)),
    "destination_is_ipv6": lambda h, _: _is_ipv6(_side(h, 1)),
    "constant": lambda h, _: None,  # replaced by the kind's constant (see field_value)
}


def _module(happening: Happening) -> Row | None:
    path = str(happening.row.get("path") or "").casefold()
    for module in happening.modules():
        if str(module.get("path") or "").casefold() == path:
            return module
    return None


def field_value(
    name: str, origin: str, happening: Happening, roots: tuple[tuple[str, str], ...]
) -> FieldValue:
    """The value of the field `name`, which comes from `origin` (see the mapping), for an
    event; None when the event has none. Empty texts count as none."""
    where, _, key = origin.partition(".")
    value: Any
    if where == "derived":
        constants = dict(happening.kind.constants)
        value = constants[name] if name in constants else DERIVED[key](happening, roots)
    elif where == "event":
        value = happening.row.get(key)
    elif where == "detail":
        value = happening.detail.get(key)
    elif where == "module":
        module = _module(happening)
        value = module.get(key) if module else None
    else:
        row = happening.process if where == "process" else happening.parent
        value = row.get(key) if row else None
    return plain_value(value)


def plain_value(value: Any) -> FieldValue:
    """A value as rules compare it: whole numbers as they are, anything else as its text, and
    None for no value or an empty text."""
    if value is None or value == "":
        return None
    return value if isinstance(value, int) and not isinstance(value, bool) else str(value)
