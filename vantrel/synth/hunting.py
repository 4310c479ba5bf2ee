"""A small log for detection rules: for each log source the events that must stand for one of
its events, and beside them the near misses that must not (an open of an existing file is no
file creation, a disposition without delete is no deletion, a TCP send is no connection).

`write_hunting_scenario(path)` writes it and returns the event index of every planted event
by its label, and the labels of each log source's events:

    explorer.exe -> powershell.exe (Process Create and Process Start)
                    -> rundll32.exe (only its parent's Process Create is in the log)
    svchost.exe (SYSTEM) in the background
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from pathlib import Path

from vantrel.synth.detail import fs
from vantrel.synth.detail import network as dn
from vantrel.synth.detail import process as dp
from vantrel.synth.detail import registry as dr
from vantrel.synth.writer import Event, Log, Module, Process, filetime, write_log

START = datetime(2024, 6, 3, 9, 0, 0, tzinfo=timezone.utc)
CLASS_PROCESS, CLASS_REGISTRY, CLASS_FILE_SYSTEM, CLASS_NETWORK = 1, 2, 3, 5
OP_PROCESS_CREATE, OP_LOAD_IMAGE, OP_PROCESS_START = 1, 5, 7
OP_SEND, OP_RECEIVE, OP_ACCEPT, OP_CONNECT = 2, 3, 4, 5
REG_DELETE_VALUE = 10
SUCCESS, ACCESS_DENIED = 0, 0xC0000022
SUPERSEDED, OPENED, CREATED, OVERWRITTEN = 0, 1, 2, 3
DISPOSITION_OPEN, DISPOSITION_CREATE, DISPOSITION_OVERWRITE_IF = 1, 2, 5
DELETE_ON_CLOSE = 0x1000
REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY = 1, 2

USER = "WORKSTATION\\alice"
SYSTEM_USER = "NT AUTHORITY\\SYSTEM"
LOCAL_IP = "192.168.1.23"
C2_IP = "203.0.113.66"  # documentation addresses: they reach nobody
PEER_IP = "198.51.100.7"
DNS_IP = "192.168.1.1"
POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
POWERSHELL_COMMAND = "powershell.exe -NoProfile -EncodedCommand SQBFAFgA"
POWERSHELL_DIRECTORY = "C:\\Users\\alice\\"
RUNDLL32 = "C:\\Windows\\System32\\rundll32.exe"
PAYLOAD = "C:\\Users\\alice\\AppData\\Local\\Temp\\payload.dll"
RUNDLL32_COMMAND = f"rundll32.exe {PAYLOAD},Start"
STARTUP_LINK = (
    "C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\"
    "updater.lnk"
)
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
POLICY_KEY = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender"
SERVICE_KEY = "HKLM\\System\\CurrentControlSet\\Services\\Updater"
PAYLOAD_COMPANY = "Updater Labs"


@dataclass(frozen=True)
class ScenarioProcess:
    name: str
    pid: int
    parent: int  # process index of the parent
    image: str
    command_line: str
    user: str = USER
    integrity: str = "Medium"
    modules: tuple[Module, ...] = ()


PROCESSES = (
    ScenarioProcess("System", 4, 0, "", "", SYSTEM_USER, "System"),
    ScenarioProcess(
        "explorer.exe", 4820, 0, "C:\\Windows\\explorer.exe", "C:\\Windows\\Explorer.EXE"
    ),
    ScenarioProcess("powershell.exe", 6100, 1, POWERSHELL, POWERSHELL_COMMAND, integrity="High"),
    ScenarioProcess(
        "rundll32.exe",
        6200,
        2,
        RUNDLL32,
        RUNDLL32_COMMAND,
        modules=(
            Module(0x7FF7_1000_0000, 0x10000, RUNDLL32, "10.0.19041.1", "Microsoft Corporation"),
            Module(0x7FF8_2000_0000, 0x20000, PAYLOAD, "1.0.0.1", PAYLOAD_COMPANY, "Updater"),
        ),
    ),
    ScenarioProcess(
        "svchost.exe",
        1020,
        0,
        "C:\\Windows\\System32\\svchost.exe",
        "C:\\Windows\\system32\\svchost.exe -k netsvcs",
        SYSTEM_USER,
        "System",
    ),
)
EXPLORER, POWERSHELL_INDEX, RUNDLL32_INDEX, SVCHOST = 1, 2, 3, 4


@dataclass(frozen=True)
class Planted:
    """The written log: each planted event's index by its label, and per log source the
    labels of the events that stand for its events (the others are near misses)."""

    path: Path
    events: dict[str, int]
    sources: dict[str, frozenset[str]]

    def indices(self, *labels: str) -> set[int]:
        return {self.events[label] for label in labels}


@dataclass(frozen=True)
class Step:
    label: str
    process: int
    event_class: int
    operation: int
    detail: bytes
    extra: bytes | None = None
    result: int = SUCCESS


def _create(
    label: str,
    process: int,
    path: str,
    result: int,
    disposition: int = DISPOSITION_OVERWRITE_IF,
    options: int = 0x60,
) -> Step:
    detail = fs.create_file(path, 0x120116, disposition, options)
    return Step(
        label, process, CLASS_FILE_SYSTEM, fs.OP_CREATE_FILE, detail, fs.open_result(result)
    )


def _set_value(label: str, process: int, path: str, kind: int, data: bytes) -> Step:
    detail = dr.reg_set_value_detail(path, kind, data)
    return Step(label, process, CLASS_REGISTRY, dr.REG_SET_VALUE, detail)


def _create_key(label: str, process: int, path: str, disposition: int) -> Step:
    detail = dr.reg_open_create_detail(path, 0xF003F)
    extra = dr.open_create_extra(0xF003F, disposition)
    return Step(label, process, CLASS_REGISTRY, dr.REG_CREATE_KEY, detail, extra)


def _net(label: str, process: int, op: int, remote: str, port: int, tcp: bool = True) -> Step:
    detail = dn.network_detail(
        0 if op in (OP_CONNECT, OP_ACCEPT) else 512,
        src=LOCAL_IP,
        src_port=50100 if tcp else 50200,
        dst=remote,
        dst_port=port,
        tcp=tcp,
    )
    return Step(label, process, CLASS_NETWORK, op, detail)


def steps() -> list[Step]:
    """Every planted event, in time order."""
    ps, rd, sv = POWERSHELL_INDEX, RUNDLL32_INDEX, SVCHOST
    return [
        # process_creation
        Step(
            "create powershell",
            EXPLORER,
            CLASS_PROCESS,
            OP_PROCESS_CREATE,
            dp.process_create_detail(6100, POWERSHELL, POWERSHELL_COMMAND),
        ),
        Step(
            "start powershell",
            ps,
            CLASS_PROCESS,
            OP_PROCESS_START,
            dp.process_start_detail(4820, POWERSHELL_COMMAND, POWERSHELL_DIRECTORY),
        ),
        Step(
            "create rundll32",
            ps,
            CLASS_PROCESS,
            OP_PROCESS_CREATE,
            dp.process_create_detail(6200, RUNDLL32, RUNDLL32_COMMAND),
        ),
        # file_event, file_access
        _create("startup link created", ps, STARTUP_LINK, CREATED),
        _create("startup link opened", ps, STARTUP_LINK, OPENED, disposition=DISPOSITION_OPEN),
        _create("payload overwritten", ps, PAYLOAD, OVERWRITTEN),
        _create("payload superseded", ps, PAYLOAD, SUPERSEDED),
        Step(
            "payload create refused",
            ps,
            CLASS_FILE_SYSTEM,
            fs.OP_CREATE_FILE,
            fs.create_file(PAYLOAD, 0x120116, DISPOSITION_CREATE),
            result=ACCESS_DENIED,
        ),
        # file_delete
        Step(
            "link deleted",
            ps,
            CLASS_FILE_SYSTEM,
            fs.OP_SET_INFORMATION_FILE,
            fs.set_disposition(STARTUP_LINK, True),
        ),
        Step(
            "link kept",
            ps,
            CLASS_FILE_SYSTEM,
            fs.OP_SET_INFORMATION_FILE,
            fs.set_disposition(STARTUP_LINK, False),
        ),
        _create(
            "payload delete on close",
            ps,
            PAYLOAD,
            OPENED,
            disposition=DISPOSITION_OPEN,
            options=0x60 | DELETE_ON_CLOSE,
        ),
        # file_rename
        Step(
            "payload renamed",
            ps,
            CLASS_FILE_SYSTEM,
            fs.OP_SET_INFORMATION_FILE,
            fs.set_rename(PAYLOAD, PAYLOAD.replace(".dll", ".dat")),
        ),
        # registry
        _set_value(
            "run value set", ps, f"{RUN_KEY}\\Updater", dr.REG_SZ, dr.reg_sz(RUNDLL32_COMMAND)
        ),
        _set_value(
            "policy dword set",
            ps,
            f"{POLICY_KEY}\\DisableAntiSpyware",
            dr.REG_DWORD,
            dr.reg_dword(1),
        ),
        _set_value("binary value set", sv, f"{SERVICE_KEY}\\Blob", dr.REG_BINARY, bytes(8)),
        _set_value("empty value set", ps, f"{RUN_KEY}\\Empty", dr.REG_SZ, dr.reg_sz("")),
        _create_key("service key created", ps, SERVICE_KEY, REG_CREATED_NEW_KEY),
        _create_key("run key opened", ps, RUN_KEY, REG_OPENED_EXISTING_KEY),
        Step(
            "service key deleted",
            ps,
            CLASS_REGISTRY,
            dr.REG_DELETE_KEY,
            dr.reg_key_detail(SERVICE_KEY),
        ),
        Step(
            "run value deleted",
            ps,
            CLASS_REGISTRY,
            REG_DELETE_VALUE,
            dr.reg_key_detail(f"{RUN_KEY}\\Updater"),
        ),
        Step(
            "key renamed",
            ps,
            CLASS_REGISTRY,
            dr.REG_RENAME_KEY,
            dr.reg_two_path_detail(f"{SERVICE_KEY}Old", "Updater"),
        ),
        Step(
            "run value read",
            ps,
            CLASS_REGISTRY,
            dr.REG_QUERY_VALUE,
            dr.reg_query_value_detail(f"{RUN_KEY}\\Updater", 2, 144),
            dr.value_partial_info(dr.REG_SZ, dr.reg_sz(RUNDLL32_COMMAND)),
        ),
        # network_connection
        _net("c2 connect", rd, OP_CONNECT, C2_IP, 443),
        _net("c2 send", rd, OP_SEND, C2_IP, 443),
        _net("peer accept", sv, OP_ACCEPT, PEER_IP, 50999),
        _net("dns send", sv, OP_SEND, DNS_IP, 53, tcp=False),
        _net("dns send again", sv, OP_SEND, DNS_IP, 53, tcp=False),
        _net("dns receive", sv, OP_RECEIVE, DNS_IP, 53, tcp=False),
        _net("dns send by rundll32", rd, OP_SEND, DNS_IP, 53, tcp=False),
        # image_load
        Step(
            "payload loaded",
            rd,
            CLASS_PROCESS,
            OP_LOAD_IMAGE,
            dp.load_image_detail(0x7FF8_2000_0000, 0x20000, 8, PAYLOAD),
        ),
        Step(
            "system dll loaded",
            sv,
            CLASS_PROCESS,
            OP_LOAD_IMAGE,
            dp.load_image_detail(0x7FFA_0000_0000, 0x20000, 8, "C:\\Windows\\System32\\ntdll.dll"),
        ),
    ]


# The labels of each log source's events; every other planted event is a near miss.
SOURCES: dict[str, frozenset[str]] = {
    "process_creation": frozenset({"start powershell", "create rundll32"}),
    "file_event": frozenset({"startup link created", "payload overwritten", "payload superseded"}),
    "file_access": frozenset(
        {
            "startup link created",
            "startup link opened",
            "payload overwritten",
            "payload superseded",
            "payload delete on close",
        }
    ),
    "file_delete": frozenset({"link deleted", "payload delete on close"}),
    "file_rename": frozenset({"payload renamed"}),
    "registry_set": frozenset(
        {"run value set", "policy dword set", "binary value set", "empty value set"}
    ),
    "registry_add": frozenset({"service key created"}),
    "registry_delete": frozenset({"service key deleted", "run value deleted"}),
    "registry_event": frozenset(
        {
            "run value set",
            "policy dword set",
            "binary value set",
            "empty value set",
            "service key created",
            "service key deleted",
            "run value deleted",
            "key renamed",
        }
    ),
    "network_connection": frozenset(
        {"c2 connect", "peer accept", "dns send", "dns send by rundll32"}
    ),
    "image_load": frozenset({"payload loaded", "system dll loaded"}),
}


def _process_table() -> list[Process]:
    boot = filetime(START - timedelta(hours=1))
    table = []
    for index, proc in enumerate(PROCESSES):
        started = index in (POWERSHELL_INDEX, RUNDLL32_INDEX)
        table.append(
            Process(
                process_index=index,
                pid=proc.pid,
                parent_pid=PROCESSES[proc.parent].pid if index else 0,
                parent_process_index=proc.parent,
                authentication_id=0x3E7 if proc.user == SYSTEM_USER else 0x1A2B3,
                session=0 if proc.user == SYSTEM_USER else 1,
                start_time=filetime(START + timedelta(seconds=index)) if started else boot,
                integrity=proc.integrity,
                user=proc.user,
                process_name=proc.name,
                image_path=proc.image,
                command_line=proc.command_line,
                company="Microsoft Corporation",
                version="10.0.19041.1",
                description=proc.name,
                modules=list(proc.modules),
            )
        )
    return table


def write_hunting_scenario(path: Path) -> Planted:
    """Write the scenario log to `path`: the planted events one millisecond apart."""
    planted = steps()
    events = [
        Event(
            process_index=step.process,
            tid=PROCESSES[step.process].pid + 4,
            event_class=step.event_class,
            operation=step.operation,
            duration=1000,
            timestamp=filetime(START + timedelta(seconds=2, milliseconds=number)),
            result=step.result,
            detail=step.detail,
            extra_detail=step.extra,
        )
        for number, step in enumerate(planted)
    ]
    log = Log(
        processes=_process_table(),
        events=events,
        hosts={bytes((203, 0, 113, 66)).ljust(16, b"\0"): "c2.example.net"},
        ports={(443, True): "https"},
    )
    write_log(Path(path), log)
    labels = {step.label: number for number, step in enumerate(planted)}
    return Planted(Path(path), labels, SOURCES)


def main(argv: list[str] | None = None) -> int:
    """`python -m vantrel.synth.hunting OUT.pml`: writes the scenario log."""
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1:
        print("usage: python -m vantrel.synth.hunting OUT.pml", file=sys.stderr)
        return 2
    planted = write_hunting_scenario(Path(args[0]))
    print(f"{args[0]}: {len(planted.events)} planted events")
    return 0


if __name__ == "__main__":
    sys.exit(main())
