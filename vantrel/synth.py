"""Large synthetic PML logs and builders of plausible detail bytes.

`write_synthetic` streams a log of any size to disk: it builds a few hundred
event templates once and stitches them together with per-event header fields
(process, thread, duration, timestamp), so a million events take seconds.
"""

from __future__ import annotations

import random
import struct
import sys
from array import array
from collections import Counter
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from vantrel.writer import (
    EVENT_HEADER,
    EVENT_HEADER_SIZE,
    HEADER_SIZE,
    MAX_OFFSET,
    OFFSET_ENTRY_SIZE,
    Log,
    Module,
    Process,
    build_header,
    build_tables,
    encode_offsets_array,
    filetime,
    pvoid_size,
    utf16,
)

CLASS_PROCESS = 1
CLASS_REGISTRY = 2
CLASS_FILE_SYSTEM = 3
CLASS_PROFILING = 4
CLASS_NETWORK = 5

# Share of each event class in a typical capture.
CLASS_WEIGHTS = {
    CLASS_FILE_SYSTEM: 0.50,
    CLASS_REGISTRY: 0.38,
    CLASS_PROCESS: 0.04,
    CLASS_PROFILING: 0.04,
    CLASS_NETWORK: 0.04,
}

# Per class: (operation, weight, sub-operations to pick from, results with weights).
_OK = ((0x00000000, 1.0),)
OPERATION_MIX: dict[
    int, list[tuple[int, float, tuple[int, ...], tuple[tuple[int, float], ...]]]
] = {
    CLASS_FILE_SYSTEM: [
        (20, 20, (), ((0, 0.7), (0xC0000034, 0.2), (0xC000003A, 0.05), (0x00000104, 0.05))),
        (23, 15, (), ((0, 0.9), (0xC0000011, 0.1))),
        (24, 6, (), _OK),
        (25, 14, (4, 5, 18, 34, 35, 9), ((0, 0.85), (0x80000005, 0.15))),
        (26, 3, (4, 13, 20, 10), _OK),
        (38, 12, (), _OK),
        (22, 6, (), _OK),
        (32, 5, (1, 1, 1, 2), ((0, 0.6), (0x80000006, 0.3), (0xC000000F, 0.1))),
        (30, 3, (1, 4, 5, 7), _OK),
        (33, 3, (), ((0, 0.5), (0xC0000010, 0.5))),
        (34, 3, (), _OK),
        (19, 4, (), ((0, 0.7), (0xC01C0004, 0.3))),
        (6, 4, (), ((0, 0.6), (0xC0000034, 0.4))),
        (37, 1, (1, 2), _OK),
        (40, 1, (), _OK),
        (29, 1, (), _OK),
    ],
    CLASS_REGISTRY: [
        (0, 22, (), ((0, 0.7), (0xC0000034, 0.25), (0x00000104, 0.05))),
        (5, 25, (), ((0, 0.6), (0xC0000034, 0.3), (0x80000005, 0.1))),
        (2, 20, (), _OK),
        (3, 12, (), ((0, 0.8), (0x80000005, 0.2))),
        (6, 5, (), ((0, 0.8), (0x8000001A, 0.2))),
        (7, 5, (), ((0, 0.8), (0x8000001A, 0.2))),
        (1, 3, (), ((0, 0.9), (0xC0000022, 0.1))),
        (4, 2, (), _OK),
        (10, 0.5, (), _OK),
        (8, 1, (), _OK),
        (17, 1, (), _OK),
    ],
    CLASS_PROCESS: [
        (5, 40, (), _OK),
        (3, 20, (), _OK),
        (4, 20, (), _OK),
        (1, 3, (), _OK),
        (2, 3, (), _OK),
        (7, 3, (), _OK),
        (8, 2, (), _OK),
    ],
    CLASS_PROFILING: [(0, 60, (), _OK), (1, 40, (), _OK)],
    CLASS_NETWORK: [
        (2, 35, (), _OK),
        (3, 40, (), _OK),
        (5, 10, (), _OK),
        (6, 8, (), _OK),
        (4, 2, (), _OK),
        (8, 2, (), _OK),
    ],
}

# Bytes between the registry key info word and the key path, by operation.
REGISTRY_SKIP = (6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6)

# (name, image directory, company, description, weight of its activity)
PROCESS_CATALOG: list[tuple[str, str, str, str, float]] = [
    ("System", "", "", "", 3),
    ("smss.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Windows Session Manager", 0.2),
    ("csrss.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Client Server Runtime", 0.5),
    ("wininit.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Windows Start-Up", 0.2),
    (
        "services.exe",
        "C:\\Windows\\System32",
        "Microsoft Corporation",
        "Services and Controller",
        1,
    ),
    ("lsass.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Local Security Authority", 2),
    ("winlogon.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Windows Logon", 0.3),
    ("dwm.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Desktop Window Manager", 1),
    ("spoolsv.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Spooler SubSystem", 0.3),
    (
        "MsMpEng.exe",
        "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24010.12-0",
        "Microsoft Corporation",
        "Antimalware Service Executable",
        6,
    ),
    (
        "SearchIndexer.exe",
        "C:\\Windows\\System32",
        "Microsoft Corporation",
        "Microsoft Windows Search Indexer",
        3,
    ),
    ("explorer.exe", "C:\\Windows", "Microsoft Corporation", "Windows Explorer", 8),
    (
        "sihost.exe",
        "C:\\Windows\\System32",
        "Microsoft Corporation",
        "Shell Infrastructure Host",
        0.5,
    ),
    (
        "taskhostw.exe",
        "C:\\Windows\\System32",
        "Microsoft Corporation",
        "Host Process for Windows Tasks",
        0.5,
    ),
    ("ctfmon.exe", "C:\\Windows\\System32", "Microsoft Corporation", "CTF Loader", 0.3),
    ("RuntimeBroker.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Runtime Broker", 1),
    (
        "OneDrive.exe",
        "C:\\Users\\alice\\AppData\\Local\\Microsoft\\OneDrive",
        "Microsoft Corporation",
        "Microsoft OneDrive",
        2,
    ),
    (
        "chrome.exe",
        "C:\\Program Files\\Google\\Chrome\\Application",
        "Google LLC",
        "Google Chrome",
        5,
    ),
    ("notepad.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Notepad", 1),
    (
        "Code.exe",
        "C:\\Users\\alice\\AppData\\Local\\Programs\\Microsoft VS Code",
        "Microsoft Corporation",
        "Visual Studio Code",
        3,
    ),
    ("conhost.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Console Window Host", 0.5),
    ("cmd.exe", "C:\\Windows\\System32", "Microsoft Corporation", "Windows Command Processor", 0.5),
    (
        "powershell.exe",
        "C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
        "Microsoft Corporation",
        "Windows PowerShell",
        2,
    ),
    (
        "WmiPrvSE.exe",
        "C:\\Windows\\System32\\wbem",
        "Microsoft Corporation",
        "WMI Provider Host",
        1,
    ),
    (
        "audiodg.exe",
        "C:\\Windows\\System32",
        "Microsoft Corporation",
        "Windows Audio Device Graph Isolation",
        0.3,
    ),
    (
        "Procmon64.exe",
        "C:\\Tools\\SysinternalsSuite",
        "Sysinternals - www.sysinternals.com",
        "Process Monitor",
        1,
    ),
    (
        "svchost.exe",
        "C:\\Windows\\System32",
        "Microsoft Corporation",
        "Host Process for Windows Services",
        2,
    ),
]
# How many instances of a process name run at once.
PROCESS_INSTANCES = {"svchost.exe": 14, "chrome.exe": 8, "RuntimeBroker.exe": 3, "Code.exe": 3}

SYSTEM_MODULES = (
    "ntdll.dll",
    "kernel32.dll",
    "KernelBase.dll",
    "user32.dll",
    "advapi32.dll",
    "combase.dll",
    "ucrtbase.dll",
    "ws2_32.dll",
)

FILE_PATHS = (
    "C:\\Windows\\System32\\kernel32.dll",
    "C:\\Windows\\System32\\ntdll.dll",
    "C:\\Windows\\System32\\en-US\\KernelBase.dll.mui",
    "C:\\Windows\\Fonts\\segoeui.ttf",
    "C:\\Windows\\Prefetch\\CHROME.EXE-AED7BA3F.pf",
    "C:\\Users\\alice\\Documents\\report.docx",
    "C:\\Users\\alice\\Documents\\notes.txt",
    "C:\\Users\\alice\\Desktop\\desktop.ini",
    "C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache"
    "\\Cache_Data\\f_00a3c1",
    "C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\History",
    "C:\\Users\\alice\\AppData\\Local\\Temp\\tmp5A1F.tmp",
    "C:\\Users\\alice\\AppData\\Roaming\\Code\\User\\settings.json",
    "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\mpcache-1A2B.bin",
    "C:\\ProgramData\\Microsoft\\Search\\Data\\Applications\\Windows\\Windows.edb",
    "C:\\$Mft",
    "C:\\pagefile.sys",
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.dll",
    "C:\\Windows\\System32\\config\\SOFTWARE",
    "\\Device\\HarddiskVolume3\\Windows\\System32\\drivers\\etc\\hosts",
    "C:\\Users\\alice\\Pictures\\Été 2023\\plage_\u00e9t\u00e9.jpg",
)
DIRECTORIES = (
    "C:\\",
    "C:\\Windows\\System32",
    "C:\\Users\\alice\\Documents",
    "C:\\Users\\alice\\AppData\\Local\\Temp",
    "C:\\Program Files",
)
REGISTRY_PATHS = (
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\System",
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced",
    "HKCU\\Software\\Google\\Chrome\\PreferenceMACs",
    "HKCU\\Control Panel\\Desktop\\WindowMetrics",
    "HKCR\\CLSID\\{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\InprocServer32",
    "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection",
    "HKU\\S-1-5-21-1004336348-1177238915-682003330-1001\\Environment",
)
LOCAL_ADDRESS = bytes((192, 168, 1, 23))
REMOTE_HOSTS: dict[bytes, str] = {
    bytes((142, 250, 185, 78)): "fra16s48-in-f14.1e100.net",
    bytes((140, 82, 121, 4)): "lb-140-82-121-4-fra.github.com",
    bytes((20, 190, 159, 4)): "",
    bytes((192, 168, 1, 1)): "router.lan",
}
PORT_NAMES: dict[tuple[int, bool], str] = {
    (443, True): "https",
    (80, True): "http",
    (53, False): "domain",
    (5353, False): "mdns",
    (445, True): "microsoft-ds",
}

N_TEMPLATES = 400
CHUNK_EVENTS = 65536
CAPTURE_START = datetime(2024, 3, 5, 9, 30, 0, tzinfo=timezone.utc)


@dataclass
class SyntheticLayout:
    """Summary of a synthetic log; `event_offsets` holds every event's file offset."""

    path: Path
    n_events: int
    is_64bit: bool
    file_size: int
    events_offset: int
    offsets_array_offset: int
    process_table_offset: int
    strings_table_offset: int
    hosts_ports_offset: int
    process_count: int
    first_timestamp: int
    last_timestamp: int
    class_counts: dict[int, int]
    event_offsets: array = field(default_factory=lambda: array("q"))


# ---------------------------------------------------------------- detail builders


def string_info(text: str, ascii: bool = False) -> tuple[int, bytes]:
    """Info word and stored characters of a detail string."""
    if ascii:
        raw = text.encode("latin-1")
        return 0x8000 | len(raw), raw
    raw = utf16(text)
    return len(raw) // 2, raw


def fs_detail(
    sub_op: int, path: str, p: int, io: bytes = b"", trailing: bytes = b"", ascii: bool = False
) -> bytes:
    """File-system detail: sub-operation, io block, path info word, path, trailing fields."""
    io_size = 5 * p + 20
    if len(io) > io_size:
        raise ValueError(f"io block longer than {io_size} bytes")
    info, raw = string_info(path, ascii)
    return (
        bytes((sub_op, 0, 0, 0))
        + io.ljust(io_size, b"\x00")
        + struct.pack("<H2x", info)
        + raw
        + trailing
    )


def registry_detail(operation: int, path: str, fields: bytes = b"", trailing: bytes = b"") -> bytes:
    """Registry detail: key info word, the operation's fixed fields, key path, trailing data."""
    skip = REGISTRY_SKIP[operation] if operation < len(REGISTRY_SKIP) else 0
    info, raw = string_info(path)
    return struct.pack("<H", info) + fields[:skip].ljust(skip, b"\x00") + raw + trailing


def load_image_detail(path: str, p: int, base: int, size: int) -> bytes:
    info, raw = string_info(path)
    ptr = "Q" if p == 8 else "I"
    return struct.pack(f"<{ptr}IH2x", base, size, info) + raw


def process_create_detail(pid: int, image_path: str, command_line: str, sid: bytes) -> bytes:
    """Process Create: the two variable blocks (here a SID and nothing) precede the texts."""
    path_info, path_raw = string_info(image_path)
    cmd_info, cmd_raw = string_info(command_line)
    head = struct.pack("<4xI36xBBHH", pid, len(sid), 0, path_info, cmd_info)
    return head + sid + b"\x00\x00" + path_raw + cmd_raw


def network_detail(
    is_tcp: bool,
    src: bytes,
    dst: bytes,
    sport: int,
    dport: int,
    length: int,
    params: list[tuple[str, str]],
) -> bytes:
    """Network detail: flags, length, endpoints (IPv4 when 4 bytes), parameter texts."""
    flags = (4 if is_tcp else 0) | (1 if len(src) == 4 else 0) | (2 if len(dst) == 4 else 0)
    head = struct.pack(
        "<H2xI16s16sHH", flags, length, src.ljust(16, b"\x00"), dst.ljust(16, b"\x00"), sport, dport
    )
    kv = b"".join(utf16(key) + b"\x00\x00" + utf16(value) + b"\x00\x00" for key, value in params)
    return head + kv


def profiling_detail(user: int, kernel: int, working_set: int, private: int) -> bytes:
    return struct.pack("<QQQQ", user, kernel, working_set, private)


def _fs_io(operation: int, p: int, rng: random.Random) -> bytes:
    io = bytearray(5 * p + 20)
    if operation in (23, 24, 3, 5):
        length = rng.choice((4096, 8192, 65536, 512, 32768))
        struct.pack_into("<I", io, 12, length)
        struct.pack_into("<q", io, 28 if p == 8 else 20, rng.randrange(0, 1 << 24) * 512)
    elif operation == 20:
        disposition = rng.choice((1, 1, 3, 2, 5))
        options = rng.choice((0x60, 0x20, 0x200020, 0x1))
        struct.pack_into("<I", io, 20 if p == 8 else 16, (disposition << 24) | options)
        struct.pack_into("<HH", io, 28 if p == 8 else 20, 0x80, 7)
    return bytes(io)


def detail_for(event_class: int, operation: int, rng: random.Random, pvoid_size: int = 8) -> bytes:
    """Plausible detail bytes for an event of this class and operation."""
    p = pvoid_size
    if event_class == CLASS_FILE_SYSTEM:
        subs = next((s for op, _, s, _ in OPERATION_MIX[CLASS_FILE_SYSTEM] if op == operation), ())
        sub_op = rng.choice(subs) if subs else 0
        if operation == 32:
            pattern = rng.choice(("*", "*.dll", "desktop.ini"))
            info, raw = string_info(pattern)
            trailing = struct.pack("<H", info) + raw if sub_op == 1 else b""
            return fs_detail(sub_op, rng.choice(DIRECTORIES), p, trailing=trailing)
        return fs_detail(sub_op, rng.choice(FILE_PATHS), p, io=_fs_io(operation, p, rng))
    if event_class == CLASS_REGISTRY:
        fields = struct.pack("<2xII", rng.choice((0x20019, 0x2000000, 0xF003F)), rng.randrange(8))
        return registry_detail(operation, rng.choice(REGISTRY_PATHS), fields)
    if event_class == CLASS_PROCESS:
        if operation == 5:
            name = rng.choice(SYSTEM_MODULES)
            base = rng.randrange(0x10000, 0x7FFF0000) & ~0xFFFF
            return load_image_detail(f"C:\\Windows\\System32\\{name}", p, base, 0x1A0000)
        if operation in (0, 1):
            name, directory, _, _, _ = rng.choice(PROCESS_CATALOG[1:])
            image = f"{directory}\\{name}"
            sid = bytes((1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0)) + rng.randbytes(16)
            return process_create_detail(rng.randrange(4, 30000, 4), image, f'"{image}"', sid)
        if operation in (2, 8):
            return struct.pack("<I6Q", 0, *(rng.randrange(1 << 28) for _ in range(6)))
        return struct.pack("<I", rng.randrange(4, 30000, 4))
    if event_class == CLASS_PROFILING:
        return profiling_detail(
            rng.randrange(1 << 30),
            rng.randrange(1 << 28),
            rng.randrange(1 << 30),
            rng.randrange(1 << 30),
        )
    if event_class == CLASS_NETWORK:
        remote = rng.choice(list(REMOTE_HOSTS))
        dport, is_tcp = rng.choice(list(PORT_NAMES))
        length = rng.choice((0, 52, 1460, 517, 8192))
        params = [("mss", "1460"), ("sackopt", "1"), ("tsopt", "0"), ("wsopt", "1")]
        if operation in (2, 3):
            params = [("startime", str(rng.randrange(1 << 20))), ("seqnum", "0"), ("connid", "0")]
        return network_detail(
            is_tcp, LOCAL_ADDRESS, remote, rng.randrange(49152, 65535), dport, length, params
        )
    return rng.randbytes(rng.randrange(0, 16))


def extra_detail_for(event_class: int, operation: int, rng: random.Random) -> bytes | None:
    """Extra detail block for the operations that carry one in this generator."""
    if event_class == CLASS_REGISTRY and operation in (0, 1):
        return struct.pack("<II", rng.choice((0x20019, 0xF003F)), rng.choice((1, 2)))
    return None


# ---------------------------------------------------------------- processes


def synthetic_processes(rng: random.Random, is_64bit: bool) -> list[Process]:
    """About fifty processes of a desktop session, each with a few modules."""
    start = filetime(CAPTURE_START) - 3600 * 10_000_000
    processes: list[Process] = []
    pid = 4
    for name, directory, company, description, _ in PROCESS_CATALOG:
        for _ in range(PROCESS_INSTANCES.get(name, 1)):
            index = len(processes)
            image = f"{directory}\\{name}" if directory else ""
            cmd = f'"{image}"' if image else ""
            if name == "svchost.exe":
                cmd = f"{image} -k {rng.choice(('netsvcs', 'LocalService', 'DcomLaunch'))} -p"
            elif name == "chrome.exe" and index % 2:
                cmd = f'"{image}" --type=renderer --lang=en-US'
            modules = [] if not image else [_module(image, 0x7FF6_1230_0000, company, description)]
            base = 0x7FFA_0000_0000 if is_64bit else 0x7700_0000
            for j, dll in enumerate(SYSTEM_MODULES[: rng.randrange(3, len(SYSTEM_MODULES) + 1)]):
                modules.append(
                    _module(
                        f"C:\\Windows\\System32\\{dll}",
                        base + j * 0x200_0000,
                        "Microsoft Corporation",
                        dll,
                    )
                )
            if not is_64bit:
                for mod in modules:
                    mod.base_address &= 0xFFFF_FFFF
            processes.append(
                Process(
                    process_index=index,
                    pid=pid,
                    parent_pid=4 if index else 0,
                    parent_process_index=0,
                    authentication_id=0x3E7 if index < 10 else 0x2A4F1,
                    session=0 if index < 10 else 1,
                    start_time=start + index * 1_000_000,
                    end_time=0,
                    is_64bit=is_64bit,
                    integrity="System" if index < 10 else "Medium",
                    user="NT AUTHORITY\\SYSTEM" if index < 10 else "WORKSTATION\\alice",
                    process_name=name,
                    image_path=image,
                    command_line=cmd,
                    company=company,
                    version="10.0.19041.1" if company.startswith("Microsoft") else "122.0.6261.95",
                    description=description,
                    modules=modules,
                )
            )
            pid += 4 * rng.randrange(1, 200)
    return processes


def _module(path: str, base: int, company: str, description: str) -> Module:
    return Module(
        base_address=base,
        size=0x1A_0000,
        path=path,
        version="10.0.19041.3636",
        company=company,
        description=description,
        timestamp=0x5F3C_8A21,
    )


def _actors(
    processes: list[Process], rng: random.Random
) -> tuple[list[tuple[int, int]], list[float]]:
    """(process index, tid) of every thread, and how busy each thread is."""
    weight_of = {name: w for name, _, _, _, w in PROCESS_CATALOG}
    actors: list[tuple[int, int]] = []
    weights: list[float] = []
    for proc in processes:
        n_threads = rng.randrange(1, 6)
        for _ in range(n_threads):
            actors.append((proc.process_index, rng.randrange(4, 40000, 4)))
            weights.append(weight_of[proc.process_name] / n_threads)
    return actors, weights


# ---------------------------------------------------------------- templates


def _templates(
    rng: random.Random, p: int
) -> tuple[list[tuple[int, int, int, int, int, int, bytes, int]], list[float], list[int]]:
    """Event templates: (class, operation, result, depth, details size, extra offset, tail bytes,
    record length), their weights and their classes."""
    templates = []
    weights: list[float] = []
    ptr = "Q" if p == 8 else "I"
    for cls, class_weight in CLASS_WEIGHTS.items():
        ops = OPERATION_MIX[cls]
        op_total = sum(w for _, w, _, _ in ops)
        for operation, op_weight, _, results in ops:
            n = max(2, round(N_TEMPLATES * class_weight * op_weight / op_total))
            codes = [code for code, _ in results]
            code_weights = [w for _, w in results]
            for _ in range(n):
                result = rng.choices(codes, code_weights)[0]
                depth = rng.randrange(0, 9)
                frames = [
                    rng.randrange(0x7FFA_0000_0000, 0x7FFA_1000_0000)
                    if p == 8
                    else rng.randrange(0x7700_0000, 0x7800_0000)
                    for _ in range(depth)
                ]
                stack = struct.pack(f"<{depth}{ptr}", *frames)
                detail = detail_for(cls, operation, rng, p)
                extra = extra_detail_for(cls, operation, rng)
                tail = stack + detail
                extra_offset = 0
                if extra is not None:
                    extra_offset = EVENT_HEADER_SIZE + len(tail)
                    tail += struct.pack("<H", len(extra)) + extra
                templates.append(
                    (
                        cls,
                        operation,
                        result,
                        depth,
                        len(detail),
                        extra_offset,
                        tail,
                        EVENT_HEADER_SIZE + len(tail),
                    )
                )
                weights.append(class_weight * op_weight / op_total / n)
    return templates, weights, [t[0] for t in templates]


def _offsets_array(offsets: array) -> bytes:
    """5-byte entries from 64-bit offsets below 2**33: the first five bytes of each."""
    if sys.byteorder != "little":
        return encode_offsets_array(list(offsets))
    wide = offsets.tobytes()
    out = bytearray(OFFSET_ENTRY_SIZE * len(offsets))
    for j in range(OFFSET_ENTRY_SIZE):
        out[j::OFFSET_ENTRY_SIZE] = wide[j::8]
    return bytes(out)


def write_synthetic(
    path: Path, n_events: int, seed: int = 0, is_64bit: bool = True
) -> SyntheticLayout:
    """Write a realistic mixed log of `n_events` events; timestamps never decrease."""
    rng = random.Random(seed)
    p = pvoid_size(is_64bit)
    processes = synthetic_processes(rng, is_64bit)
    actors, actor_weights = _actors(processes, rng)
    templates, tpl_weights, tpl_classes = _templates(rng, p)
    tpl_range = range(len(templates))
    actor_range = range(len(actors))
    pack = EVENT_HEADER.pack
    getrandbits = rng.getrandbits

    offsets = array("q")
    class_counter: Counter[int] = Counter()
    first_ts = ts = filetime(CAPTURE_START)
    pos = HEADER_SIZE
    path = Path(path)
    with path.open("wb") as out:
        out.write(bytes(HEADER_SIZE))
        done = 0
        while done < n_events:
            count = min(CHUNK_EVENTS, n_events - done)
            picks = rng.choices(tpl_range, tpl_weights, k=count)
            who = rng.choices(actor_range, actor_weights, k=count)
            class_counter.update(picks)
            parts: list[bytes] = []
            append = parts.append
            for k, a in zip(picks, who, strict=True):
                cls, op, result, depth, dsize, xoff, tail, rec_len = templates[k]
                pidx, tid = actors[a]
                ts += getrandbits(10)
                append(pack(pidx, tid, cls, op, getrandbits(14), ts, result, depth, dsize, xoff))
                append(tail)
                offsets.append(pos)
                pos += rec_len
            if done == 0:
                first_ts = struct.unpack_from("<Q", parts[0], 28)[0]
            out.write(b"".join(parts))
            done += count
        if pos >= MAX_OFFSET:
            raise ValueError("synthetic log too large for 33-bit event offsets")

        offsets_array_offset = pos
        out.write(_offsets_array(offsets))
        log = Log(
            is_64bit=is_64bit,
            processes=processes,
            hosts={addr.ljust(16, b"\x00"): name for addr, name in REMOTE_HOSTS.items()},
            ports=dict(PORT_NAMES),
        )
        tables, tl = build_tables(log, pos + OFFSET_ENTRY_SIZE * n_events)
        out.write(tables)
        file_size = out.tell()
        out.seek(0)
        out.write(
            build_header(
                log,
                event_count=n_events,
                events_offset=HEADER_SIZE,
                offsets_array_offset=offsets_array_offset,
                tables=tl,
            )
        )

    class_counts: Counter[int] = Counter()
    for k, c in class_counter.items():
        class_counts[tpl_classes[k]] += c
    return SyntheticLayout(
        path=path,
        n_events=n_events,
        is_64bit=is_64bit,
        file_size=file_size,
        events_offset=HEADER_SIZE,
        offsets_array_offset=offsets_array_offset,
        process_table_offset=tl.process_table_offset,
        strings_table_offset=tl.strings_table_offset,
        hosts_ports_offset=tl.hosts_ports_offset,
        process_count=len(processes),
        first_timestamp=first_ts,
        last_timestamp=ts,
        class_counts=dict(class_counts),
        event_offsets=offsets,
    )
