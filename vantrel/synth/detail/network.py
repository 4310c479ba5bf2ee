"""Encoders of the detail bytes of network (class 5) and profiling (class 4) events."""

import ipaddress
import struct

TCP_FLAG = 0x4


def _address(addr: str) -> tuple[bool, bytes]:
    ip = ipaddress.ip_address(addr)
    return ip.version == 4, ip.packed.ljust(16, b"\0")


def network_params(params: list[tuple[str, str]]) -> bytes:
    """The parameter list: alternating NUL-ended UTF-16LE keys and values."""
    return "".join(f"{k}\0{v}\0" for k, v in params).encode("utf-16-le")


def network_detail(
    length: int,
    params: list[tuple[str, str]] | None = None,
    *,
    src: str = "10.0.0.5",
    src_port: int = 49712,
    dst: str = "10.0.0.9",
    dst_port: int = 443,
    tcp: bool = True,
) -> bytes:
    """Flags, transfer length, the two endpoints, then the named parameters."""
    src_v4, src_raw = _address(src)
    dst_v4, dst_raw = _address(dst)
    flags = (1 if src_v4 else 0) | (2 if dst_v4 else 0) | (TCP_FLAG if tcp else 0)
    head = struct.pack("<HHI", flags, 0, length) + src_raw + dst_raw
    head += struct.pack("<HH", src_port, dst_port)
    return head + network_params(params or [])


def profiling_detail(
    user_time: int, kernel_time: int, working_set: int, private_bytes: int
) -> bytes:
    """Accumulated times in 100 ns ticks and memory counters of a process or thread."""
    return struct.pack("<QQQQ", user_time, kernel_time, working_set, private_bytes)
