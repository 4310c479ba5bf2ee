"""A small log of a dropper at work amid the ordinary background of a Windows desktop.

`write_dropper_scenario` writes the log and returns `Planted`: the dropper's process tree and
exactly the actions it planted, as (process name, action, target) triples, so that a behaviour
report can be checked against them. The background processes (svchost.exe, explorer.exe,
MsMpEng.exe, SearchIndexer.exe) ran before the capture began; the dropper tree starts during it:

    explorer.exe -> invoice.exe -> svch0st.exe   (persistence, service, DLL load, C2 connection)
                                -> cmd.exe       (deletes invoice.exe)
"""

from __future__ import annotations

import random
import sys
from collections.abc import Callable
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from pathlib import Path

from vantrel.synth.detail import fs
from vantrel.synth.detail import network as dn
from vantrel.synth.detail import process as dp
from vantrel.synth.detail import registry as dr
from vantrel.synth.writer import Event, Log, Process, filetime, write_log

CAPTURE_START = datetime(2024, 5, 14, 13, 0, 0, tzinfo=timezone.utc)
CAPTURE_SECONDS = 60
BOOT_TIME = datetime(2024, 5, 14, 8, 12, 0, tzinfo=timezone.utc)

CLASS_PROCESS = 1
CLASS_REGISTRY = 2
CLASS_FILE_SYSTEM = 3
CLASS_PROFILING = 4
CLASS_NETWORK = 5
# Operations of the process and network classes (their position in the core's name tables).
OP_PROCESS_CREATE = 1
OP_PROCESS_EXIT = 2
OP_LOAD_IMAGE = 5
OP_PROCESS_START = 7
OP_SEND = 2
OP_RECEIVE = 3
OP_CONNECT = 5
OP_PROCESS_PROFILING = 1

SUCCESS = 0
ACCESS_DENIED = 0xC0000022
# CreateFile open results and dispositions, RegCreateKey dispositions.
OPENED, CREATED = 1, 2
DISPOSITION_OPEN, DISPOSITION_OVERWRITE_IF = 1, 5
REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY = 1, 2
GENERIC_READ, GENERIC_WRITE, DELETE_ACCESS = 0x120089, 0x120116, 0x110080

USER = "WORKSTATION\\alice"
SYSTEM_USER = "NT AUTHORITY\\SYSTEM"
USER_SID = "S-1-5-21-1004336348-1177238915-682003330-1001"
LOCAL_IP = "192.168.1.23"
C2_ADDRESS = "203.0.113.66"  # a documentation address: external, and reaches nobody
C2_PORT = 8443

APPDATA = "C:\\Users\\alice\\AppData\\Roaming"
TEMP = "C:\\Users\\alice\\AppData\\Local\\Temp"
INVOICE_IMAGE = "C:\\Users\\alice\\Downloads\\invoice.exe"
IMPLANT_IMAGE = f"{APPDATA}\\svch0st.exe"
STAGED_DLL = f"{TEMP}\\~DF7A21.tmp"
LOADED_DLL = f"{TEMP}\\wbemcomn.dll"
RUN_VALUE = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\WindowsUpdate"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\WinSvcHelper"
ZONE_MAP = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap"


@dataclass(frozen=True)
class PlantedProcess:
    name: str
    pid: int
    parent_pid: int
    image_path: str
    command_line: str


@dataclass(frozen=True)
class Planted:
    """What the dropper tree did. `actions` are the suspicious ones a report must list;
    `background` the ordinary ones it also did, which the shipped noise list hides."""

    processes: tuple[PlantedProcess, ...]  # the tree, root first
    actions: frozenset[tuple[str, str, str]]  # (process name, action, target)
    background: frozenset[tuple[str, str, str]]
    launcher: str  # the process that started the tree's root
    path: Path

    def pid(self, name: str) -> int:
        return next(p.pid for p in self.processes if p.name == name)


@dataclass(frozen=True)
class ScenarioProcess:
    """One process of the scenario's process table."""

    name: str
    pid: int
    parent: str  # key of the parent in PROCESSES; "" for none
    image_path: str
    command_line: str
    user: str = USER
    integrity: str = "Medium"
    started: float | None = None  # seconds into the capture; None: before it began


PROCESSES: dict[str, ScenarioProcess] = {
    "System": ScenarioProcess("System", 4, "", "", "", SYSTEM_USER, "System"),
    "services": ScenarioProcess(
        "services.exe",
        712,
        "System",
        "C:\\Windows\\System32\\services.exe",
        "C:\\Windows\\system32\\services.exe",
        SYSTEM_USER,
        "System",
    ),
    "svchost": ScenarioProcess(
        "svchost.exe",
        1020,
        "services",
        "C:\\Windows\\System32\\svchost.exe",
        "C:\\Windows\\system32\\svchost.exe -k netsvcs -p -s SysMain",
        SYSTEM_USER,
        "System",
    ),
    "dnscache": ScenarioProcess(
        "svchost.exe",
        1388,
        "services",
        "C:\\Windows\\System32\\svchost.exe",
        "C:\\Windows\\system32\\svchost.exe -k NetworkService -p -s Dnscache",
        "NT AUTHORITY\\NETWORK SERVICE",
        "System",
    ),
    "defender": ScenarioProcess(
        "MsMpEng.exe",
        3312,
        "services",
        "C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24030.9-0\\MsMpEng.exe",
        '"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24030.9-0\\MsMpEng.exe"',
        SYSTEM_USER,
        "System",
    ),
    "indexer": ScenarioProcess(
        "SearchIndexer.exe",
        5960,
        "services",
        "C:\\Windows\\System32\\SearchIndexer.exe",
        "C:\\Windows\\system32\\SearchIndexer.exe /Embedding",
        SYSTEM_USER,
        "System",
    ),
    "explorer": ScenarioProcess(
        "explorer.exe", 4820, "", "C:\\Windows\\explorer.exe", "C:\\Windows\\Explorer.EXE"
    ),
    "invoice": ScenarioProcess(
        "invoice.exe", 7424, "explorer", INVOICE_IMAGE, f'"{INVOICE_IMAGE}"', started=12.0
    ),
    "implant": ScenarioProcess(
        "svch0st.exe", 7660, "invoice", IMPLANT_IMAGE, f'"{IMPLANT_IMAGE}" -install', started=14.0
    ),
    "cmd": ScenarioProcess(
        "cmd.exe",
        7592,
        "invoice",
        "C:\\Windows\\System32\\cmd.exe",
        f'cmd.exe /c ping -n 3 127.0.0.1 > nul & del "{INVOICE_IMAGE}"',
        started=19.0,
    ),
}
PROCESS_KEYS = tuple(PROCESSES)
DROPPER_TREE = ("invoice", "implant", "cmd")


@dataclass(frozen=True)
class Step:
    """One event: seconds into the capture, the process key, and its class, operation,
    detail bytes, extra detail block and result."""

    at: float
    process: str
    event_class: int
    operation: int
    detail: bytes
    extra: bytes | None = None
    result: int = SUCCESS


def _create(at: float, proc: str, path: str, *, created: bool, access: int = GENERIC_WRITE) -> Step:
    disposition = DISPOSITION_OVERWRITE_IF if created else DISPOSITION_OPEN
    detail = fs.create_file(path, access, disposition)
    return Step(
        at,
        proc,
        CLASS_FILE_SYSTEM,
        fs.OP_CREATE_FILE,
        detail,
        fs.open_result(CREATED if created else OPENED),
    )


def _write(at: float, proc: str, path: str, offset: int = 0, length: int = 65536) -> Step:
    detail = fs.read_write(path, offset, length)
    return Step(
        at, proc, CLASS_FILE_SYSTEM, fs.OP_WRITE_FILE, detail, fs.transferred_length(length)
    )


def _read(at: float, proc: str, path: str) -> Step:
    detail = fs.read_write(path, 0, 4096)
    return Step(at, proc, CLASS_FILE_SYSTEM, fs.OP_READ_FILE, detail, fs.transferred_length(4096))


def _set_value(
    at: float, proc: str, path: str, reg_type: int, data: bytes, result: int = 0
) -> Step:
    detail = dr.reg_set_value_detail(path, reg_type, data)
    return Step(at, proc, CLASS_REGISTRY, dr.REG_SET_VALUE, detail, None, result)


def _create_key(at: float, proc: str, path: str, disposition: int) -> Step:
    detail = dr.reg_open_create_detail(path, 0xF003F)
    extra = dr.open_create_extra(0xF003F, disposition)
    return Step(at, proc, CLASS_REGISTRY, dr.REG_CREATE_KEY, detail, extra)


def _query_value(at: float, proc: str, path: str) -> Step:
    detail = dr.reg_query_value_detail(path, 2, 144)
    extra = dr.value_partial_info(dr.REG_DWORD, dr.reg_dword(1))
    return Step(at, proc, CLASS_REGISTRY, dr.REG_QUERY_VALUE, detail, extra)


def _load(at: float, proc: str, path: str, base: int = 0x7FF6_1000_0000) -> Step:
    detail = dp.load_image_detail(base, 0x2A000, 8, path)
    return Step(at, proc, CLASS_PROCESS, OP_LOAD_IMAGE, detail)


def _spawn(at: float, parent: str, child: str) -> list[Step]:
    """Process Create logged by the parent, then Process Start and the image load of the
    child."""
    proc = PROCESSES[child]
    create = dp.process_create_detail(proc.pid, proc.image_path, proc.command_line)
    start = dp.process_start_detail(
        PROCESSES[parent].pid, proc.command_line, "C:\\Users\\alice\\Downloads\\"
    )
    return [
        Step(at, parent, CLASS_PROCESS, OP_PROCESS_CREATE, create),
        Step(at + 0.001, child, CLASS_PROCESS, OP_PROCESS_START, start),
        _load(at + 0.002, child, proc.image_path, 0x7FF7_2000_0000),
        _load(at + 0.003, child, "C:\\Windows\\System32\\ntdll.dll", 0x7FFA_0000_0000),
        _load(at + 0.004, child, "C:\\Windows\\System32\\kernel32.dll", 0x7FFA_0200_0000),
    ]


def _net(at: float, proc: str, op: int, remote: str, port: int, *, tcp: bool = True) -> Step:
    length = 0 if op == OP_CONNECT else 1460
    params = [("mss", "1460")] if op == OP_CONNECT else [("seqnum", "0"), ("connid", "0")]
    detail = dn.network_detail(
        length, params, src=LOCAL_IP, src_port=50211, dst=remote, dst_port=port, tcp=tcp
    )
    return Step(at, proc, CLASS_NETWORK, op, detail)


def _exit(at: float, proc: str) -> Step:
    return Step(at, proc, CLASS_PROCESS, OP_PROCESS_EXIT, dp.process_exit_detail(0))


def dropper_steps() -> list[Step]:
    """Everything the dropper tree does, and explorer's launch of it."""
    service_image = dr.reg_sz("%APPDATA%\\svch0st.exe")
    return [
        *_spawn(12.0, "explorer", "invoice"),
        _query_value(12.1, "invoice", f"{ZONE_MAP}\\ProxyBypass"),
        _set_value(12.2, "invoice", f"{ZONE_MAP}\\ProxyBypass", dr.REG_DWORD, dr.reg_dword(1)),
        _set_value(12.3, "invoice", f"{ZONE_MAP}\\IntranetName", dr.REG_DWORD, dr.reg_dword(1)),
        _create(13.0, "invoice", IMPLANT_IMAGE, created=True),
        *(_write(13.1 + i / 10, "invoice", IMPLANT_IMAGE, i * 65536) for i in range(3)),
        # Refused: a standard user cannot write HKLM; a report shows only what succeeded.
        _set_value(
            13.5,
            "invoice",
            "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater",
            dr.REG_SZ,
            dr.reg_sz(IMPLANT_IMAGE),
            ACCESS_DENIED,
        ),
        *_spawn(14.0, "invoice", "implant"),
        _set_value(15.0, "implant", RUN_VALUE, dr.REG_SZ, dr.reg_sz(f'"{IMPLANT_IMAGE}" -silent')),
        _create_key(15.5, "implant", SERVICE_KEY, REG_CREATED_NEW_KEY),
        _set_value(15.6, "implant", f"{SERVICE_KEY}\\ImagePath", dr.REG_EXPAND_SZ, service_image),
        _set_value(15.7, "implant", f"{SERVICE_KEY}\\Start", dr.REG_DWORD, dr.reg_dword(2)),
        _create(16.0, "implant", STAGED_DLL, created=True),
        _write(16.1, "implant", STAGED_DLL, 0),
        _write(16.2, "implant", STAGED_DLL, 65536),
        Step(
            16.5,
            "implant",
            CLASS_FILE_SYSTEM,
            fs.OP_SET_INFORMATION_FILE,
            # The new name as the call passes it, relative: the log shows it in the file's folder.
            fs.set_rename(STAGED_DLL, LOADED_DLL.rsplit("\\", 1)[1], True),
        ),
        _load(17.0, "implant", LOADED_DLL, 0x7FF8_4000_0000),
        _net(18.0, "implant", OP_CONNECT, C2_ADDRESS, C2_PORT),
        *(_net(18.1 + i / 10, "implant", OP_SEND, C2_ADDRESS, C2_PORT) for i in range(3)),
        _net(18.5, "implant", OP_RECEIVE, C2_ADDRESS, C2_PORT),
        *_spawn(19.0, "invoice", "cmd"),
        _exit(19.5, "invoice"),
        _create(22.0, "cmd", INVOICE_IMAGE, created=False, access=DELETE_ACCESS),
        Step(
            22.1,
            "cmd",
            CLASS_FILE_SYSTEM,
            fs.OP_SET_INFORMATION_FILE,
            fs.set_disposition(INVOICE_IMAGE, True),
        ),
        _exit(22.2, "cmd"),
    ]


def planted_actions() -> frozenset[tuple[str, str, str]]:
    """The dropper tree's suspicious actions, written out by hand from `dropper_steps`."""
    return frozenset(
        {
            ("invoice.exe", "image loaded", INVOICE_IMAGE),
            ("invoice.exe", "file created", IMPLANT_IMAGE),
            ("invoice.exe", "file written", IMPLANT_IMAGE),
            ("invoice.exe", "process started", IMPLANT_IMAGE),
            ("invoice.exe", "process started", "C:\\Windows\\System32\\cmd.exe"),
            ("svch0st.exe", "image loaded", IMPLANT_IMAGE),
            ("svch0st.exe", "registry value set", RUN_VALUE),
            ("svch0st.exe", "registry key created", SERVICE_KEY),
            ("svch0st.exe", "registry value set", f"{SERVICE_KEY}\\ImagePath"),
            ("svch0st.exe", "registry value set", f"{SERVICE_KEY}\\Start"),
            ("svch0st.exe", "file created", STAGED_DLL),
            ("svch0st.exe", "file written", STAGED_DLL),
            ("svch0st.exe", "file renamed", f"{STAGED_DLL} -> {LOADED_DLL}"),
            ("svch0st.exe", "image loaded", LOADED_DLL),
            ("svch0st.exe", "endpoint contacted", f"{C2_ADDRESS}:{C2_PORT}"),
            ("cmd.exe", "file deleted", INVOICE_IMAGE),
        }
    )


def background_actions() -> frozenset[tuple[str, str, str]]:
    """What the tree does that every program going online does too."""
    return frozenset(
        {
            ("invoice.exe", "registry value set", f"{ZONE_MAP}\\ProxyBypass"),
            ("invoice.exe", "registry value set", f"{ZONE_MAP}\\IntranetName"),
        }
    )


# ---------------------------------------------------------------- background

BAM_VALUE = (
    f"HKLM\\System\\CurrentControlSet\\Services\\bam\\State\\UserSettings\\{USER_SID}"
    "\\\\Device\\HarddiskVolume3\\Users\\alice\\Downloads\\invoice.exe"
)
DEFENDER_ENGINE = (
    "C:\\ProgramData\\Microsoft\\Windows Defender\\Definition Updates"
    "\\{5B9C1A2E-3F44-4B6C-9D1E-7A8B2C3D4E5F}\\mpengine.dll"
)
EXPLORER_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer"
SYSTEM_DLLS = ("ntdll.dll", "kernel32.dll", "KernelBase.dll", "combase.dll", "shell32.dll")

Template = Callable[[float], Step]


def _templates() -> list[Template]:
    """The ordinary work of the background processes: mostly reads, and writes to the places
    each of them always writes."""
    prefetch = "C:\\Windows\\Prefetch\\INVOICE.EXE-5F1A2B3C.pf"
    edb = "C:\\ProgramData\\Microsoft\\Search\\Data\\Applications\\Windows\\Windows.edb"
    mpcache = "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\mpcache-3C2D.bin"
    userassist = (
        f"{EXPLORER_KEY}\\UserAssist\\{{CEBFF5CD-ACE2-4F4F-9178-9926F41749EA}}\\Count"
        "\\P:\\Hfref\\nyvpr\\Qbjaybnqf\\vaibvpr.rkr"
    )
    iconcache = "C:\\Users\\alice\\AppData\\Local\\Microsoft\\Windows\\Explorer\\iconcache_32.db"
    recent = "C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Recent\\invoice.lnk"
    seed = "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\RNG\\Seed"
    search_key = "HKLM\\SOFTWARE\\Microsoft\\Windows Search\\Gather\\Windows\\SystemIndex"
    defender_key = "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Signature Updates"
    return [
        lambda t: _create(t, "svchost", prefetch, created=True),
        lambda t: _write(t, "svchost", prefetch, 0, 16384),
        lambda t: _read(t, "svchost", "C:\\Windows\\Prefetch\\CMD.EXE-0BD30981.pf"),
        lambda t: _set_value(t, "svchost", BAM_VALUE, dr.REG_BINARY, bytes(24)),
        lambda t: _set_value(t, "svchost", seed, dr.REG_BINARY, bytes(range(64))),
        lambda t: _query_value(
            t, "svchost", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProductName"
        ),
        lambda t: _load(t, "svchost", f"C:\\Windows\\System32\\{SYSTEM_DLLS[int(t) % 5]}"),
        lambda t: _net(t, "dnscache", OP_SEND, "192.168.1.1", 53, tcp=False),
        lambda t: _net(t, "dnscache", OP_SEND, "224.0.0.251", 5353, tcp=False),
        lambda t: _net(t, "dnscache", OP_RECEIVE, "192.168.1.1", 53, tcp=False),
        lambda t: _set_value(t, "explorer", userassist, dr.REG_BINARY, bytes(72)),
        lambda t: _set_value(
            t, "explorer", f"{EXPLORER_KEY}\\RecentDocs\\.exe\\MRUListEx", dr.REG_BINARY, bytes(8)
        ),
        lambda t: _create_key(t, "explorer", f"{EXPLORER_KEY}\\FileExts\\.exe", 2),
        lambda t: _write(t, "explorer", iconcache, 4096, 4096),
        lambda t: _create(t, "explorer", recent, created=True),
        lambda t: _read(t, "explorer", "C:\\Users\\alice\\Desktop\\desktop.ini"),
        lambda t: _load(t, "explorer", f"C:\\Windows\\System32\\{SYSTEM_DLLS[int(t) % 5]}"),
        lambda t: _read(t, "defender", INVOICE_IMAGE),
        lambda t: _write(t, "defender", mpcache, 8192, 8192),
        lambda t: _set_value(t, "defender", f"{defender_key}\\LastFallbackTime", 11, bytes(8)),
        lambda t: _load(t, "defender", DEFENDER_ENGINE),
        lambda t: _query_value(t, "defender", f"{defender_key}\\SignatureLocation"),
        lambda t: _write(t, "indexer", edb, 1 << 20, 32768),
        lambda t: _read(t, "indexer", edb),
        lambda t: _set_value(t, "indexer", f"{search_key}\\LastCrawlTime", 11, bytes(8)),
        lambda t: _query_value(t, "indexer", f"{search_key}\\CrawlScopeManager"),
    ]


def background_steps(count: int, rng: random.Random) -> list[Step]:
    """`count` background events spread over the capture; one Process Profiling event of
    System opens it, so the capture begins before any process of the tree starts."""
    templates = _templates()
    opening = Step(0.0, "System", CLASS_PROFILING, OP_PROCESS_PROFILING, bytes(32))
    times = sorted(rng.uniform(0.0, CAPTURE_SECONDS) for _ in range(count))
    return [opening, *(rng.choice(templates)(t) for t in times)]


# ---------------------------------------------------------------- the log


def _ticks(seconds_into_capture: float) -> int:
    return filetime(CAPTURE_START + timedelta(seconds=seconds_into_capture))


def _process_table() -> list[Process]:
    index = {key: i for i, key in enumerate(PROCESS_KEYS)}
    table = []
    for key, proc in PROCESSES.items():
        parent = PROCESSES.get(proc.parent)
        if proc.started is None:
            start = filetime(BOOT_TIME + timedelta(seconds=index[key]))
        else:
            start = _ticks(proc.started)
        table.append(
            Process(
                process_index=index[key],
                pid=proc.pid,
                parent_pid=parent.pid if parent else 0,
                parent_process_index=index.get(proc.parent, 0),
                start_time=start,
                integrity=proc.integrity,
                user=proc.user,
                process_name=proc.name,
                image_path=proc.image_path,
                command_line=proc.command_line,
                company="" if proc.name.startswith(("invoice", "svch0st")) else "Microsoft",
            )
        )
    return table


def _event(step: Step) -> Event:
    index = PROCESS_KEYS.index(step.process)
    return Event(
        process_index=index,
        tid=PROCESSES[step.process].pid + 4,
        event_class=step.event_class,
        operation=step.operation,
        duration=1200,
        timestamp=_ticks(step.at),
        result=step.result,
        detail=step.detail,
        extra_detail=step.extra,
    )


def write_dropper_scenario(path: Path, noise_events: int = 2000, seed: int = 0) -> Planted:
    """Write the scenario log to `path`: the dropper's events among `noise_events` background
    events placed at random (by `seed`) over the 60 seconds of the capture."""
    rng = random.Random(seed)
    steps = background_steps(noise_events, rng) + dropper_steps()
    steps.sort(key=lambda s: s.at)  # stable: a step keeps its place among equal times
    log = Log(
        processes=_process_table(),
        events=[_event(s) for s in steps],
        hosts={bytes((192, 168, 1, 1)).ljust(16, b"\0"): "router.lan"},
        ports={(53, False): "domain", (5353, False): "mdns", (443, True): "https"},
    )
    write_log(Path(path), log)
    tree = tuple(
        PlantedProcess(
            name=PROCESSES[k].name,
            pid=PROCESSES[k].pid,
            parent_pid=PROCESSES[PROCESSES[k].parent].pid,
            image_path=PROCESSES[k].image_path,
            command_line=PROCESSES[k].command_line,
        )
        for k in DROPPER_TREE
    )
    return Planted(
        processes=tree,
        actions=planted_actions(),
        background=background_actions(),
        launcher=PROCESSES["explorer"].name,
        path=Path(path),
    )


def main(argv: list[str] | None = None) -> int:
    """`python -m vantrel.synth.scenario OUT.pml`: writes the scenario log."""
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: python -m vantrel.synth.scenario OUT.pml", file=sys.stderr)
        return 2
    planted = write_dropper_scenario(Path(args[0]))
    print(f"{args[0]}: {len(planted.actions)} planted actions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
