"""Builders of event detail bytes that carry a path or a network endpoint.

Each builder lays the bytes out the way the reader looks for them, so that tests and
sample logs can place a path (file-system, registry, process image) or the endpoints of a
network event without repeating the offsets.
"""

from __future__ import annotations

import ipaddress
import struct

ASCII_FLAG = 0x8000
MAX_CHARS = 0x7FFF

# Bytes between a registry event's info word and its key path, by operation number.
REGISTRY_SKIP = (6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6)

NET_SRC_IPV4 = 0x1
NET_DST_IPV4 = 0x2
NET_TCP = 0x4
NETWORK_DETAIL_SIZE = 44


def pml_string(text: str, *, ascii: bool = False, trailing_nuls: int = 0) -> tuple[int, bytes]:
    """Info word and stored bytes of a detail string; trailing NULs count as characters."""
    if ascii:
        raw = text.encode("latin-1") + b"\x00" * trailing_nuls
        count = len(raw)
    else:
        raw = text.encode("utf-16-le", errors="surrogatepass") + b"\x00\x00" * trailing_nuls
        count = len(raw) // 2
    if count > MAX_CHARS:
        raise ValueError(f"detail string of {count} characters is too long")
    return (ASCII_FLAG | count) if ascii else count, raw


def filesystem_path_offset(pvoid_size: int) -> int:
    """Detail offset of a file-system event's path info word."""
    return 5 * pvoid_size + 24


def filesystem_detail(
    path: str,
    pvoid_size: int,
    *,
    sub_operation: int = 0,
    ascii: bool = False,
    trailing_nuls: int = 0,
    head: dict[int, bytes] | None = None,
    tail: bytes = b"",
) -> bytes:
    """File-system detail: sub-operation byte, `head` bytes placed at their offsets inside
    the fixed part, the path info word at 5*p+24, two spare bytes, the path, then `tail`."""
    info_at = filesystem_path_offset(pvoid_size)
    fixed = bytearray(info_at)
    fixed[0] = sub_operation
    for offset, raw in (head or {}).items():
        if offset + len(raw) > info_at:
            raise ValueError(f"head bytes at {offset} overlap the path")
        fixed[offset : offset + len(raw)] = raw
    info, raw = pml_string(path, ascii=ascii, trailing_nuls=trailing_nuls)
    return bytes(fixed) + struct.pack("<HH", info, 0) + raw + tail


def directory_query_detail(
    directory: str,
    pattern: str,
    pvoid_size: int,
    *,
    sub_operation: int = 1,
    pattern_ascii: bool = False,
) -> bytes:
    """DirectoryControl detail: the directory path followed by the search pattern string."""
    info, raw = pml_string(pattern, ascii=pattern_ascii)
    return filesystem_detail(
        directory, pvoid_size, sub_operation=sub_operation, tail=struct.pack("<H", info) + raw
    )


def registry_skip(operation: int) -> int:
    return REGISTRY_SKIP[operation] if operation < len(REGISTRY_SKIP) else 0


def registry_detail(
    operation: int,
    key_path: str,
    *,
    ascii: bool = False,
    trailing_nuls: int = 0,
    filler: int = 0,
    tail: bytes = b"",
) -> bytes:
    """Registry detail: info word, the operation's skipped bytes (set to `filler`), key path."""
    info, raw = pml_string(key_path, ascii=ascii, trailing_nuls=trailing_nuls)
    skipped = bytes([filler]) * registry_skip(operation)
    return struct.pack("<H", info) + skipped + raw + tail


def process_create_detail(
    image_path: str, *, skip_a: int = 0, skip_b: int = 0, filler: int = 0x5A, ascii: bool = False
) -> bytes:
    """Process Create/Defined detail: 52 fixed bytes whose bytes 44 and 45 give the lengths of
    data before the image path, the info word at 46, then that data and the image path."""
    info, raw = pml_string(image_path, ascii=ascii)
    fixed = bytearray(52)
    fixed[44] = skip_a
    fixed[45] = skip_b
    struct.pack_into("<H", fixed, 46, info)
    return bytes(fixed) + bytes([filler]) * (skip_a + skip_b) + raw


def load_image_detail(image_path: str, pvoid_size: int, *, ascii: bool = False) -> bytes:
    """Load Image detail: image base (p bytes), size, info word at p+4, path at p+8."""
    info, raw = pml_string(image_path, ascii=ascii)
    fixed = bytearray(pvoid_size + 8)
    struct.pack_into("<H", fixed, pvoid_size + 4, info)
    return bytes(fixed) + raw


def address_bytes(address: str) -> bytes:
    """16 address bytes as stored in a network detail: IPv4 in the first four bytes."""
    return ipaddress.ip_address(address).packed.ljust(16, b"\x00")


def network_detail(
    src: str, src_port: int, dst: str, dst_port: int, *, tcp: bool = True, tail: bytes = b""
) -> bytes:
    """The first 44 bytes of a network event's detail, then `tail`."""
    flags = NET_TCP if tcp else 0
    if ipaddress.ip_address(src).version == 4:
        flags |= NET_SRC_IPV4
    if ipaddress.ip_address(dst).version == 4:
        flags |= NET_DST_IPV4
    return (
        struct.pack(
            "<H6x16s16sHH", flags, address_bytes(src), address_bytes(dst), src_port, dst_port
        )
        + tail
    )
