"""Encoders of the detail bytes of process events (event class 1)."""

import struct

from vantrel.synth.detail.paths import pml_string


def process_create_detail(
    pid: int,
    image_path: str = "",
    command_line: str = "",
    *,
    is_ascii: bool = False,
    size_a: int = 0,
    size_b: int = 0,
) -> bytes:
    """ "Process Defined" / "Process Create": PID, two skipped blocks, image path, command line."""
    path_info, path = pml_string(image_path, ascii=is_ascii)
    cmd_info, cmd = pml_string(command_line, ascii=is_ascii)
    head = struct.pack("<II36xBBHH", 0, pid, size_a, size_b, path_info, cmd_info)
    return head + bytes(size_a + size_b + 2) + path + cmd


def process_exit_detail(
    exit_status: int,
    kernel_time: int = 0,
    user_time: int = 0,
    working_set: int = 0,
    peak_working_set: int = 0,
    private_bytes: int = 0,
    peak_private_bytes: int = 0,
) -> bytes:
    """ "Process Exit" / "Process Statistics": status, times in 100 ns ticks, memory counters."""
    return struct.pack(
        "<IQQQQQQ",
        exit_status,
        kernel_time,
        user_time,
        working_set,
        peak_working_set,
        private_bytes,
        peak_private_bytes,
    )


def thread_create_detail(thread_id: int) -> bytes:
    return struct.pack("<I", thread_id)


def thread_exit_detail(kernel_time: int = 0, user_time: int = 0) -> bytes:
    return struct.pack("<IQQ", 0, kernel_time, user_time)


def load_image_detail(
    image_base: int, image_size: int, pvoid_size: int, image_path: str = ""
) -> bytes:
    """ "Load Image": pointer-sized base, size, then the image path info word and characters."""
    path_info, path = pml_string(image_path)
    base = struct.pack("<Q" if pvoid_size == 8 else "<I", image_base)
    return base + struct.pack("<IHH", image_size, path_info, 0) + path


def environment_block(entries: list[str]) -> bytes:
    """NUL-ended UTF-16LE entries followed by the empty entry that ends the block."""
    return "".join(f"{e}\0" for e in entries).encode("utf-16-le") + b"\0\0"


def process_start_detail(
    parent_pid: int,
    command_line: str = "",
    current_directory: str = "",
    environment: bytes = b"",
    *,
    is_ascii: bool = False,
) -> bytes:
    """ "Process Start": parent PID, command line, current directory, environment block."""
    cmd_info, cmd = pml_string(command_line, ascii=is_ascii)
    dir_info, cur_dir = pml_string(current_directory, ascii=is_ascii)
    head = struct.pack("<IHHI", parent_pid, cmd_info, dir_info, len(environment) // 2)
    return head + cmd + cur_dir + environment
