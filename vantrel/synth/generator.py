"""Large synthetic PML logs whose events carry realistic detail bytes.

`write_synthetic` streams a log of any size to disk: it builds a few hundred
event templates once and stitches them together with per-event header fields
(process, thread, duration, timestamp), so a million events take seconds.
"""

from __future__ import annotations

import ipaddress
import random
import struct
import sys
from array import array
from collections import Counter
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from vantrel.synth.detail import fs
from vantrel.synth.detail import network as dn
from vantrel.synth.detail import process as dp
from vantrel.synth.detail import registry as dr
from vantrel.synth.detail.paths import pml_string, registry_skip
from vantrel.synth.writer import (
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

# Files that are written to, and the one process that touches each (blank: any process).
WRITTEN_FILES: dict[str, str] = {
    "C:\\Users\\alice\\Documents\\report.docx": "",
    "C:\\Users\\alice\\Documents\\notes.txt": "notepad.exe",
    "C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache"
    "\\Cache_Data\\f_00a3c1": "chrome.exe",
    "C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\History": "chrome.exe",
    "C:\\Users\\alice\\AppData\\Local\\Temp\\tmp5A1F.tmp": "",
    "C:\\Users\\alice\\AppData\\Roaming\\Code\\User\\settings.json": "Code.exe",
    "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\mpcache-1A2B.bin": "MsMpEng.exe",
    "C:\\ProgramData\\Microsoft\\Search\\Data\\Applications\\Windows\\Windows.edb": (
        "SearchIndexer.exe"
    ),
    "C:\\$Mft": "System",
    "C:\\pagefile.sys": "System",
}
# Files locked by byte range: the shared-lock range of SQLite and ESE databases.
LOCKED_FILES = (
    ("C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\History", "chrome.exe"),
    (
        "C:\\ProgramData\\Microsoft\\Search\\Data\\Applications\\Windows\\Windows.edb",
        "SearchIndexer.exe",
    ),
)
# Executable images: read by paging I/O and mapped as sections.
IMAGE_SUFFIXES = (".dll", ".exe", ".mui")
# Files a create finds missing: DLL search-order probes and stale paths.
MISSING_FILES = (
    "C:\\Windows\\System32\\wow64log.dll",
    "C:\\Program Files\\Google\\Chrome\\Application\\VERSION.dll",
    "C:\\Users\\alice\\AppData\\Local\\Temp\\tmp5A1F.tmp",
    "C:\\Users\\alice\\Desktop\\desktop.ini",
)
# (file deleted, process deleting it)
DELETED_FILES = (
    ("C:\\Users\\alice\\AppData\\Local\\Temp\\tmp5A1F.tmp", ""),
    (
        "C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache"
        "\\Cache_Data\\f_00a3c1",
        "chrome.exe",
    ),
    ("C:\\Windows\\Temp\\MpCmdRun.log", "MsMpEng.exe"),
    ("C:\\Users\\alice\\Desktop\\old draft.txt", "explorer.exe"),
)
# (file renamed, new name in the same directory, process renaming it)
RENAMED_FILES = (
    (
        "C:\\Users\\alice\\AppData\\Local\\Google\\Chrome\\User Data\\Default"
        "\\Preferences~RF3e4a1c.TMP",
        "Preferences",
        "chrome.exe",
    ),
    (
        "C:\\Users\\alice\\AppData\\Roaming\\Code\\User\\settings.json.vsctmp",
        "settings.json",
        "Code.exe",
    ),
    ("C:\\Users\\alice\\Desktop\\New Text Document.txt", "ideas.txt", "explorer.exe"),
)
# What a directory listing returns for each directory.
DIRECTORY_CONTENTS: dict[str, tuple[str, ...]] = {
    "C:\\": ("$Recycle.Bin", "Program Files", "ProgramData", "Users", "Windows", "pagefile.sys"),
    "C:\\Windows\\System32": ("advapi32.dll", "combase.dll", "kernel32.dll", "KernelBase.dll"),
    "C:\\Users\\alice\\Documents": ("desktop.ini", "notes.txt", "report.docx", "todo.txt"),
    "C:\\Users\\alice\\AppData\\Local\\Temp": ("chrome_BITS_6140", "tmp5A1F.tmp", "wct8F21.tmp"),
    "C:\\Program Files": ("Common Files", "Google", "Windows Defender", "WindowsApps"),
}
# CreateFile parameters: (desired access, disposition, options, attributes, share mode,
# open results to pick from). Access masks: 0x120089 Generic Read, 0x100021 Read Data/List
# Directory, Execute/Traverse, Synchronize, 0x100080 Read Attributes, Synchronize,
# 0x120116 Generic Write, 0x12019F Generic Read/Write, 0x110080 Read Attributes, Delete,
# Synchronize.
CREATE_READ = ((0x120089, 1, 0x60, 0x80, 0x3, (1,)), (0x80000000, 1, 0x60, 0x80, 0x1, (1,)))
CREATE_IMAGE = ((0x100021, 1, 0x60, 0x0, 0x5, (1,)),)
CREATE_ATTRIBUTES = ((0x100080, 1, 0x200000, 0x0, 0x7, (1,)),)
CREATE_DIRECTORY = ((0x100001, 1, 0x21, 0x0, 0x7, (1,)),)
CREATE_WRITE = (
    (0x120116, 5, 0x60, 0x80, 0x1, (3, 3, 2)),
    (0x12019F, 3, 0x60, 0x20, 0x3, (1, 1, 2)),
    (0xC0000000, 2, 0x60, 0x80, 0x0, (2,)),
)
CREATE_DELETE = ((0x110080, 1, 0x200060, 0x0, 0x7, (1,)),)

# Registry values: (key, value name, type, data); a blank name is the key's default value.
REGISTRY_VALUES: tuple[tuple[str, str, int, bytes], ...] = (
    (
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
        "SafeDllSearchMode",
        dr.REG_DWORD,
        dr.reg_dword(1),
    ),
    (
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
        "PendingFileRenameOperations",
        dr.REG_MULTI_SZ,
        dr.reg_multi_sz(["\\??\\C:\\Windows\\Temp\\MpCmdRun.log", ""]),
    ),
    (
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
        "Hostname",
        dr.REG_SZ,
        dr.reg_sz("WORKSTATION"),
    ),
    (
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
        "DataBasePath",
        dr.REG_EXPAND_SZ,
        dr.reg_sz("%SystemRoot%\\System32\\drivers\\etc"),
    ),
    (
        "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\System",
        "EnableSmartScreen",
        dr.REG_DWORD,
        dr.reg_dword(1),
    ),
    (
        "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions"
        "\\{FDD39AD0-238F-46AF-ADB4-6C85480369C7}",
        "Name",
        dr.REG_SZ,
        dr.reg_sz("Personal"),
    ),
    (
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced",
        "HideFileExt",
        dr.REG_DWORD,
        dr.reg_dword(0),
    ),
    (
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced",
        "TaskbarAl",
        dr.REG_DWORD,
        dr.reg_dword(1),
    ),
    (
        "HKCU\\Software\\Google\\Chrome\\PreferenceMACs",
        "Default",
        dr.REG_SZ,
        dr.reg_sz("6F1C0A8B2D4E93F7A1B5C3D9E0F24A68B7C1D3E5F709A2B4C6D8E0F1A3B5C7D9"),
    ),
    (
        "HKCU\\Control Panel\\Desktop\\WindowMetrics",
        "AppliedDPI",
        dr.REG_DWORD,
        dr.reg_dword(96),
    ),
    (
        "HKCU\\Control Panel\\Desktop\\WindowMetrics",
        "IconFont",
        dr.REG_BINARY,
        bytes.fromhex("f4ffffff0000000000000000000000009001000000000001"),
    ),
    (
        "HKCR\\CLSID\\{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\InprocServer32",
        "",
        dr.REG_EXPAND_SZ,
        dr.reg_sz("%SystemRoot%\\system32\\shell32.dll"),
    ),
    (
        "HKCR\\CLSID\\{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\InprocServer32",
        "ThreadingModel",
        dr.REG_SZ,
        dr.reg_sz("Apartment"),
    ),
    (
        "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection",
        "DisableRealtimeMonitoring",
        dr.REG_DWORD,
        dr.reg_dword(0),
    ),
    (
        "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection",
        "LastScanTime",
        dr.REG_QWORD,
        dr.reg_qword(133540362000000000),
    ),
    (
        "HKU\\S-1-5-21-1004336348-1177238915-682003330-1001\\Environment",
        "TEMP",
        dr.REG_EXPAND_SZ,
        dr.reg_sz("%USERPROFILE%\\AppData\\Local\\Temp"),
    ),
)
# Sub-keys an enumeration returns, by key (other keys list these generic names).
REGISTRY_SUBKEYS: dict[str, tuple[str, ...]] = {
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions": (
        "{0139D44E-6AFE-49F2-8690-3DAFCAE6FFB8}",
        "{0AC0837C-BBF8-452A-850D-79D08E667CA7}",
        "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}",
    ),
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options": (
        "chrome.exe",
        "msedge.exe",
        "MsMpEng.exe",
    ),
}
DEFAULT_SUBKEYS = ("Parameters", "Security", "Enum", "Linkage")
# Native names of the root keys, as a key name query returns them.
REGISTRY_ROOTS = {
    "HKLM": "\\REGISTRY\\MACHINE",
    "HKCU": "\\REGISTRY\\USER\\S-1-5-21-1004336348-1177238915-682003330-1001",
    "HKCR": "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes",
    "HKU": "\\REGISTRY\\USER",
}
# Keys read by a single process.
REGISTRY_OWNERS = {"Chrome": "chrome.exe", "Windows Defender": "MsMpEng.exe"}
# Registry access masks: Read, Query Value, Maximum Allowed, Query Value + Enumerate Sub Keys.
REGISTRY_READ_ACCESS = (0x20019, 0x20019, 0x1, 0x2000000, 0x9)
# (desired access, granted access) of key creation: Write, All Access, Read/Write.
REGISTRY_CREATE_ACCESS = ((0x20006, 0x20006), (0xF003F, 0xF003F), (0x2000000, 0x2001F))

# (remote address, port, TCP, process using the connection)
CONNECTIONS: tuple[tuple[str, int, bool, str], ...] = (
    ("142.250.185.78", 443, True, "chrome.exe"),
    ("142.250.185.78", 80, True, "chrome.exe"),
    ("2a00:1450:4001:82b::200e", 443, True, "chrome.exe"),
    ("140.82.121.4", 443, True, "Code.exe"),
    ("20.190.159.4", 443, True, "OneDrive.exe"),
    ("192.168.1.1", 445, True, "System"),
    ("192.168.1.1", 53, False, "svchost.exe"),
    ("224.0.0.251", 5353, False, "svchost.exe"),
)
LOCAL_IPV6 = "2a02:8108:1c0:4e00:9d1c:3a2f:61b4:17e2"
# TCP options a connect or accept reports (sndwinscale, seqnum and connid stay hidden there).
TCP_OPTIONS = (("mss", "1460"), ("sackopt", "1"), ("tsopt", "0"), ("wsopt", "1"))

# (image path, image size, process loading it) of the images a Load Image reports; the
# system modules use the bases of the processes' module lists.
LOADED_IMAGES: tuple[tuple[str, int, str], ...] = (
    ("C:\\Program Files\\Google\\Chrome\\Application\\chrome.dll", 0xC8A6000, "chrome.exe"),
    ("C:\\Program Files\\Google\\Chrome\\Application\\chrome_elf.dll", 0x1B4000, "chrome.exe"),
    (
        "C:\\Users\\alice\\AppData\\Local\\Programs\\Microsoft VS Code\\ffmpeg.dll",
        0x2B5000,
        "Code.exe",
    ),
    ("C:\\Windows\\System32\\mpclient.dll", 0x1C8000, "MsMpEng.exe"),
)
SYSTEM_MODULE_SIZES = {
    "ntdll.dll": 0x1F8000,
    "kernel32.dll": 0xC4000,
    "KernelBase.dll": 0x2F6000,
    "user32.dll": 0x19D000,
    "advapi32.dll": 0xAE000,
    "combase.dll": 0x355000,
    "ucrtbase.dll": 0x100000,
    "ws2_32.dll": 0x6B000,
}
# (parent, child) of the process creations in the log.
PROCESS_LAUNCHES = (
    ("explorer.exe", "notepad.exe"),
    ("explorer.exe", "Code.exe"),
    ("explorer.exe", "cmd.exe"),
    ("cmd.exe", "conhost.exe"),
    ("services.exe", "svchost.exe"),
    ("chrome.exe", "chrome.exe"),
    ("svchost.exe", "WmiPrvSE.exe"),
    ("Code.exe", "powershell.exe"),
)
USER_ENVIRONMENT = (
    "ALLUSERSPROFILE=C:\\ProgramData",
    "APPDATA=C:\\Users\\alice\\AppData\\Roaming",
    "COMPUTERNAME=WORKSTATION",
    "ComSpec=C:\\Windows\\system32\\cmd.exe",
    "LOCALAPPDATA=C:\\Users\\alice\\AppData\\Local",
    "OS=Windows_NT",
    "Path=C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\",
    "PROCESSOR_ARCHITECTURE=AMD64",
    "SystemRoot=C:\\Windows",
    "TEMP=C:\\Users\\alice\\AppData\\Local\\Temp",
    "USERNAME=alice",
    "USERPROFILE=C:\\Users\\alice",
    "windir=C:\\Windows",
)
# CPU time is accounted in clock ticks of 15.625 ms.
CPU_TICK = 156_250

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
    event_offsets: array[int] = field(default_factory=lambda: array("q"))


# ---------------------------------------------------------------- detail bytes


def fs_detail(
    sub_op: int, path: str, p: int, io: bytes = b"", trailing: bytes = b"", ascii: bool = False
) -> bytes:
    """File-system detail: sub-operation, parameter block, path info word, path, trailing
    fields."""
    return fs.fs_detail(sub_op, path, io, trailing, is_64bit=p == 8, ascii=ascii)


def registry_detail(operation: int, path: str, fields: bytes = b"", trailing: bytes = b"") -> bytes:
    """Registry detail: key info word, the operation's fixed fields, key path, trailing data."""
    skip = registry_skip(operation)
    info, raw = pml_string(path)
    return struct.pack("<H", info) + fields[:skip].ljust(skip, b"\x00") + raw + trailing


def network_detail(
    is_tcp: bool,
    src: bytes,
    dst: bytes,
    sport: int,
    dport: int,
    length: int,
    params: list[tuple[str, str]],
) -> bytes:
    """Network detail from packed addresses (4 bytes IPv4, 16 bytes IPv6)."""
    return dn.network_detail(
        length,
        params,
        src=str(ipaddress.ip_address(src)),
        src_port=sport,
        dst=str(ipaddress.ip_address(dst)),
        dst_port=dport,
        tcp=is_tcp,
    )


@dataclass(frozen=True)
class EventBytes:
    """Detail bytes and extra detail block of one event, and the processes it may belong to
    (indices into the process table; empty: any process)."""

    detail: bytes
    extra: bytes | None = None
    owners: tuple[int, ...] = ()


def _named(processes: list[Process], name: str) -> tuple[int, ...]:
    return tuple(p.process_index for p in processes if name and p.process_name == name)


def _file_times(rng: random.Random) -> tuple[int, int, int, int]:
    """Creation, last access, last write and change times of a file, oldest first."""
    now = filetime(CAPTURE_START)
    day = 864_000_000_000
    creation = now - rng.randrange(30, 900) * day - rng.randrange(day)
    write = creation + rng.randrange(0, (now - creation) // day + 1) * day // 2
    change = write + rng.randrange(10_000_000)
    access = max(change, now - rng.randrange(3 * day))
    return creation, access, write, change


def _file_size(rng: random.Random) -> int:
    return rng.choice((rng.randrange(1, 4096), rng.randrange(4096, 1 << 22), 1 << 20))


def _attributes(path: str) -> int:
    """Archive for documents and data, normal for images, hidden+system for the metadata."""
    if path.startswith("C:\\$") or path.endswith("pagefile.sys"):
        return 0x26
    return 0x20 if not path.endswith(IMAGE_SUFFIXES) else 0x80


def _create_file(
    result: int, rng: random.Random, is_64bit: bool, processes: list[Process]
) -> EventBytes:
    """CreateFile of a file or directory; a successful open carries its open result."""
    if result == 0x104:  # REPARSE: a junction of the old profile layout
        access, disposition, options, attributes, share, _ = rng.choice(CREATE_ATTRIBUTES)
        detail = fs.create_file(
            "C:\\Documents and Settings",
            access,
            disposition,
            options,
            attributes,
            share,
            is_64bit=is_64bit,
        )
        return EventBytes(detail)
    owner = ""
    kinds = ("read", "read", "image", "image", "attributes", "directory", "write", "delete")
    kind = rng.choice(kinds)
    if result != 0:
        path = rng.choice(MISSING_FILES)
        kind = "image" if path.endswith(".dll") else "read"
    elif kind == "write":
        path, owner = rng.choice(list(WRITTEN_FILES.items()))
    elif kind == "delete":  # opened to be deleted by a set-disposition call
        path, owner = rng.choice(DELETED_FILES)
    elif kind == "directory":
        path = rng.choice(DIRECTORIES)
    elif kind == "image":
        path = rng.choice([p for p in FILE_PATHS if p.endswith(IMAGE_SUFFIXES)])
    else:
        path = rng.choice(FILE_PATHS)
        owner = WRITTEN_FILES.get(path, "")
    profiles = {
        "read": CREATE_READ,
        "image": CREATE_IMAGE,
        "attributes": CREATE_ATTRIBUTES,
        "directory": CREATE_DIRECTORY,
        "write": CREATE_WRITE,
        "delete": CREATE_DELETE,
    }[kind]
    access, disposition, options, attributes, share, open_results = rng.choice(profiles)
    detail = fs.create_file(
        path,
        access,
        disposition,
        options,
        attributes,
        share,
        4096 if disposition == 2 else 0,
        is_64bit=is_64bit,
    )
    extra = fs.open_result(rng.choice(open_results)) if result == 0 else None
    return EventBytes(detail, extra, _named(processes, owner))


def _read_write(
    op: int, result: int, rng: random.Random, is_64bit: bool, processes: list[Process]
) -> EventBytes:
    if op == fs.OP_WRITE_FILE:
        path, owner = rng.choice(list(WRITTEN_FILES.items()))
    else:
        path = rng.choice(FILE_PATHS)
        owner = WRITTEN_FILES.get(path, "")
    paging = path.endswith(IMAGE_SUFFIXES) or path.endswith(("pagefile.sys", "$Mft"))
    if paging:
        length, flags = rng.choice((4096, 8192, 32768)), 0x43
    else:
        length, flags = rng.choice((512, 4096, 4096, 16384, 65536)), 0
    if op == fs.OP_WRITE_FILE and path.endswith(".edb"):
        flags = 0x400000  # write through
    offset = rng.randrange(0, 512) * length
    detail = fs.read_write(path, offset, length, flags, 3, is_64bit)
    transferred = length if rng.random() < 0.8 else rng.randrange(1, length)
    extra = fs.transferred_length(transferred) if result == 0 else None
    return EventBytes(detail, extra, _named(processes, owner))


def _query_information(
    result: int, rng: random.Random, is_64bit: bool, processes: list[Process]
) -> EventBytes:
    path = rng.choice(FILE_PATHS)
    owners = _named(processes, WRITTEN_FILES.get(path, ""))
    if result != 0:  # BUFFER OVERFLOW: the name or all-information buffer was too small
        return EventBytes(fs.info_request(rng.choice((9, 18)), path, is_64bit), None, owners)
    sub_op = rng.choice(_sub_operations(fs.OP_QUERY_INFORMATION_FILE))
    creation, access, write, change = _file_times(rng)
    size = _file_size(rng)
    allocation = (size + 4095) // 4096 * 4096
    attributes = _attributes(path)
    extra = {
        fs.SUB_QUERY_BASIC: lambda: fs.basic_info(creation, access, write, change, attributes),
        fs.SUB_QUERY_STANDARD: lambda: fs.standard_info_result(allocation, size, 1, False, False),
        fs.SUB_QUERY_ALL: lambda: (
            fs.all_info_result(creation, access, write, change, attributes, allocation, size)
            + bytes(40)
        ),
        fs.SUB_QUERY_NETWORK_OPEN: lambda: fs.network_open_info_result(
            creation, access, write, change, allocation, size, attributes
        ),
        fs.SUB_QUERY_ATTRIBUTE_TAG: lambda: fs.attribute_tag_result(attributes, 0),
        fs.SUB_QUERY_NAME: lambda: fs.name_info_result(path.partition(":")[2] or path),
    }[sub_op]()
    return EventBytes(fs.info_request(sub_op, path, is_64bit), extra, owners)


def _query_volume(rng: random.Random, is_64bit: bool) -> EventBytes:
    sub_op = rng.choice(_sub_operations(fs.OP_QUERY_VOLUME_INFORMATION))
    extra = {
        fs.SUB_QUERY_INFORMATION_VOLUME: lambda: fs.volume_info_result(
            filetime(datetime(2023, 6, 12, 8, 41, 7)), 0x6C3D1A2E, "Windows", True
        ),
        fs.SUB_QUERY_DEVICE_INFORMATION_VOLUME: lambda: fs.device_volume_result(7, 0x20),
        fs.SUB_QUERY_ATTRIBUTE_INFORMATION_VOLUME: lambda: fs.attribute_volume_result(
            0x3E706FF, 255, "NTFS"
        ),
        fs.SUB_QUERY_FULL_SIZE_INFORMATION_VOLUME: lambda: fs.full_size_volume_result(
            122_063_871, 48_211_532, 48_211_532, 8, 512
        ),
    }[sub_op]()
    return EventBytes(fs.info_request(sub_op, rng.choice(FILE_PATHS), is_64bit), extra)


def _set_information(rng: random.Random, is_64bit: bool, processes: list[Process]) -> EventBytes:
    sub_op = rng.choice(_sub_operations(fs.OP_SET_INFORMATION_FILE))
    if sub_op == fs.SUB_SET_DISPOSITION:
        path, owner = rng.choice(DELETED_FILES)
        if rng.random() < 0.3:
            detail = fs.set_disposition_ex(path, 0x3, is_64bit)  # delete, POSIX semantics
        else:
            detail = fs.set_disposition(path, True, is_64bit)
        return EventBytes(detail, None, _named(processes, owner))
    if sub_op == fs.SUB_SET_RENAME:
        path, target, owner = rng.choice(RENAMED_FILES)
        detail = fs.set_rename(path, target, True, sub_op, is_64bit)
        return EventBytes(detail, None, _named(processes, owner))
    path, owner = rng.choice(list(WRITTEN_FILES.items()))
    if sub_op == fs.SUB_SET_END_OF_FILE:
        detail = fs.set_end_of_file(path, _file_size(rng), is_64bit)
    else:
        _, access, write, change = _file_times(rng)
        detail = fs.set_basic_info(path, 0, access, write, change, 0, is_64bit)
    return EventBytes(detail, None, _named(processes, owner))


def _directory_control(
    result: int, rng: random.Random, is_64bit: bool, processes: list[Process]
) -> EventBytes:
    directory = rng.choice(DIRECTORIES)
    sub_op = rng.choice(_sub_operations(fs.OP_DIRECTORY_CONTROL)) if result == 0 else 1
    if sub_op == fs.SUB_NOTIFY_CHANGE_DIRECTORY:
        detail = fs.notify_change_directory(directory, 0x17, is_64bit)
        return EventBytes(detail, None, _named(processes, "explorer.exe"))
    info_class = rng.choice((37, 37, 3, 1))
    if result == 0x80000006:  # NO MORE FILES: the query continuing a listing
        return EventBytes(fs.query_directory(directory, info_class, None, is_64bit))
    if result != 0:  # NO SUCH FILE
        return EventBytes(fs.query_directory(directory, info_class, "desktop.ini", is_64bit))
    names = DIRECTORY_CONTENTS[directory]
    pattern = "*"
    if directory.endswith("System32") and rng.random() < 0.5:
        pattern = "*.dll"
    listing = fs.directory_listing(info_class, [".", ".."] + list(names))
    return EventBytes(fs.query_directory(directory, info_class, pattern, is_64bit), listing)


def _fs_event(
    op: int, result: int, rng: random.Random, is_64bit: bool, processes: list[Process]
) -> EventBytes:
    """A file-system event of this operation and result."""
    if op == fs.OP_CREATE_FILE:
        return _create_file(result, rng, is_64bit, processes)
    if op in (fs.OP_READ_FILE, fs.OP_WRITE_FILE):
        return _read_write(op, result, rng, is_64bit, processes)
    if op == fs.OP_QUERY_INFORMATION_FILE:
        return _query_information(result, rng, is_64bit, processes)
    if op == fs.OP_QUERY_VOLUME_INFORMATION:
        return _query_volume(rng, is_64bit)
    if op == fs.OP_SET_INFORMATION_FILE:
        return _set_information(rng, is_64bit, processes)
    if op == fs.OP_DIRECTORY_CONTROL:
        return _directory_control(result, rng, is_64bit, processes)
    if op == fs.OP_QUERY_OPEN:
        if result != 0:
            return EventBytes(fs.query_open(rng.choice(MISSING_FILES), is_64bit))
        path = rng.choice(FILE_PATHS)
        size = _file_size(rng)
        extra = fs.query_open_result(
            *_file_times(rng), (size + 4095) // 4096 * 4096, size, _attributes(path)
        )
        return EventBytes(fs.query_open(path, is_64bit), extra)
    path = rng.choice(FILE_PATHS)
    owners = _named(processes, WRITTEN_FILES.get(path, ""))
    if op == fs.OP_CREATE_FILE_MAPPING:
        if result != 0:  # FAST IO DISALLOWED
            return EventBytes(fs.create_file_mapping(path, 0, 0, is_64bit), None, owners)
        protection = 0x10 if path.endswith((".dll", ".exe")) else 0x2
        return EventBytes(fs.create_file_mapping(path, 1, protection, is_64bit), None, owners)
    if op == fs.OP_FILE_SYSTEM_CONTROL:
        code = 0x900A8 if result == 0 else 0x940CF  # get reparse point; allocated ranges
        code = rng.choice((code, 0x90028))  # is volume mounted
        return EventBytes(fs.control(path, code, 0, 16384, is_64bit), None, owners)
    if op == fs.OP_DEVICE_IO_CONTROL:
        code = rng.choice((0x4D0008, 0x2D1400, 0x70000))  # mountdev name, storage, geometry
        return EventBytes(fs.control(path, code, 12, 1024, is_64bit), None, owners)
    if op == fs.OP_LOCK_UNLOCK_FILE:
        path, owner = rng.choice(LOCKED_FILES)
        sub_op = rng.choice(_sub_operations(fs.OP_LOCK_UNLOCK_FILE))
        # The shared-lock range of an SQLite database, as a browser history file takes it.
        detail = fs.lock_unlock(path, 1 << 30 | 2, 510, sub_op, False, True, is_64bit)
        return EventBytes(detail, None, _named(processes, owner))
    if op in (fs.OP_QUERY_SECURITY_FILE, fs.OP_SET_SECURITY_FILE):
        return EventBytes(fs.security(path, rng.choice((0x7, 0x4, 0x10)), is_64bit), None, owners)
    return EventBytes(fs.query_open(path, is_64bit), None, owners)


def _sub_operations(op: int) -> tuple[int, ...]:
    mix = OPERATION_MIX[CLASS_FILE_SYSTEM]
    return next((subs for o, _, subs, _ in mix if o == op), ()) or (0,)


def _value_path(key: str, name: str) -> str:
    return f"{key}\\{name or '(Default)'}"


def _registry_event(
    op: int, result: int, rng: random.Random, processes: list[Process]
) -> EventBytes:
    """A registry event of this operation and result; failed calls carry no extra block."""
    ok = result == 0
    if op in (dr.REG_QUERY_VALUE, dr.REG_ENUM_VALUE, dr.REG_SET_VALUE, 10):
        key, name, reg_type, data = rng.choice(REGISTRY_VALUES)
        owners = _registry_owners(key, processes)
        if op == dr.REG_SET_VALUE:
            detail = dr.reg_set_value_detail(_value_path(key, name), reg_type, data)
            return EventBytes(detail, None, owners)
        if op == 10:  # RegDeleteValue
            return EventBytes(dr.reg_key_detail(_value_path(key, name)), None, owners)
        if op == dr.REG_QUERY_VALUE:
            info_class = rng.choice((2, 2, 2, 1))
            detail = dr.reg_query_value_detail(_value_path(key, name), info_class, 144)
            if not ok:
                return EventBytes(detail, None, owners)
            if info_class == 1:
                return EventBytes(detail, dr.value_full_info(reg_type, name, data), owners)
            return EventBytes(detail, dr.value_partial_info(reg_type, data), owners)
        detail = dr.reg_enum_value_detail(key, rng.randrange(6), 1, 256)
        extra = dr.value_full_info(reg_type, name, data) if ok else None
        return EventBytes(detail, extra, owners)
    key = rng.choice(REGISTRY_PATHS)
    owners = _registry_owners(key, processes)
    if op == dr.REG_OPEN_KEY:
        access = rng.choice(REGISTRY_READ_ACCESS)
        granted = 0x20019 if access == 0x2000000 else access
        extra = dr.open_create_extra(granted, 2) if ok else None
        return EventBytes(dr.reg_open_create_detail(key, access), extra, owners)
    if op == dr.REG_CREATE_KEY:
        access, granted = rng.choice(REGISTRY_CREATE_ACCESS)
        extra = dr.open_create_extra(granted, rng.choice((1, 2, 2))) if ok else None
        return EventBytes(dr.reg_open_create_detail(key, access), extra, owners)
    if op == dr.REG_QUERY_KEY:
        info_class = rng.choice((7, 7, 3, 2, 4))
        root, _, rest = key.partition("\\")
        native = f"{REGISTRY_ROOTS[root]}\\{rest}"
        extra = {
            7: lambda: dr.key_u32_info(0),
            3: lambda: dr.key_name_info(native),
            2: lambda: dr.key_full_info(rng.randrange(12), rng.randrange(20)),
            4: lambda: dr.key_cached_info(rng.randrange(12), rng.randrange(20)),
        }[info_class]()
        length = {7: 4, 3: 256, 2: 296, 4: 40}[info_class]
        detail = dr.reg_query_key_detail(key, info_class, length)
        return EventBytes(detail, extra if ok else None, owners)
    if op == dr.REG_ENUM_KEY:
        names = REGISTRY_SUBKEYS.get(key, DEFAULT_SUBKEYS)
        index = rng.randrange(len(names))
        info_class = rng.choice((0, 0, 1))
        info = dr.key_basic_info if info_class == 0 else dr.key_node_info
        detail = dr.reg_enum_key_detail(key, index if ok else len(names), info_class, 288)
        return EventBytes(detail, info(names[index]) if ok else None, owners)
    if op == dr.REG_SET_INFO_KEY:
        if rng.random() < 0.5:
            detail = dr.reg_set_info_key_detail(key, 5, 4)  # handle tags
            return EventBytes(detail, dr.key_u32_info(0), owners)
        stamp = struct.pack("<Q", filetime(CAPTURE_START) - rng.randrange(1 << 32))
        return EventBytes(dr.reg_set_info_key_detail(key, 0, 8, stamp), None, owners)
    return EventBytes(dr.reg_key_detail(key), None, owners)


def _registry_owners(key: str, processes: list[Process]) -> tuple[int, ...]:
    owner = next((name for part, name in REGISTRY_OWNERS.items() if part in key), "")
    return _named(processes, owner)


def _cpu_time(rng: random.Random, max_ticks: int) -> int:
    return rng.randrange(max_ticks) * CPU_TICK


def _memory(rng: random.Random, low: int, high: int) -> int:
    return rng.randrange(low // 4096, high // 4096) * 4096


def _process_event(
    op: int, rng: random.Random, is_64bit: bool, processes: list[Process]
) -> EventBytes:
    p = pvoid_size(is_64bit)
    if op == 5:  # Load Image
        if rng.random() < 0.3:
            path, size, owner = rng.choice(LOADED_IMAGES)
            base = rng.randrange(0x7FF9_8000, 0x7FF9_F000) << 16 if is_64bit else 0x6A00_0000
            return EventBytes(
                dp.load_image_detail(base, size, p, path), None, _named(processes, owner)
            )
        j = rng.randrange(len(SYSTEM_MODULES))
        name = SYSTEM_MODULES[j]
        base = (0x7FFA_0000_0000 if is_64bit else 0x7700_0000) + j * 0x200_0000
        path = f"C:\\Windows\\System32\\{name}"
        return EventBytes(dp.load_image_detail(base, SYSTEM_MODULE_SIZES[name], p, path))
    if op == 3:  # Thread Create
        return EventBytes(dp.thread_create_detail(rng.randrange(1000, 40000, 4)))
    if op == 4:  # Thread Exit
        return EventBytes(dp.thread_exit_detail(_cpu_time(rng, 40), _cpu_time(rng, 200)))
    if op in (2, 8):  # Process Exit, Process Statistics
        working_set = _memory(rng, 4 << 20, 400 << 20)
        private = _memory(rng, 1 << 20, 300 << 20)
        detail = dp.process_exit_detail(
            0 if op == 8 or rng.random() < 0.9 else 1,
            _cpu_time(rng, 400),
            _cpu_time(rng, 2000),
            working_set,
            working_set + _memory(rng, 0, 64 << 20),
            private,
            private + _memory(rng, 0, 64 << 20),
        )
        owners = tuple(proc.process_index for proc in processes if proc.image_path)
        return EventBytes(detail, None, owners)
    parent_name, child_name = rng.choice(PROCESS_LAUNCHES)
    parent = next(proc for proc in processes if proc.process_name == parent_name)
    child = rng.choice([proc for proc in processes if proc.process_name == child_name])
    if op == 7:  # Process Start, logged by the new process
        service = parent_name in ("services.exe", "svchost.exe")
        directory = "C:\\Windows\\system32\\" if service else "C:\\Users\\alice\\"
        arch = "PROCESSOR_ARCHITECTURE=AMD64" if is_64bit else "PROCESSOR_ARCHITECTURE=x86"
        entries = [arch if e.startswith("PROCESSOR_ARCHITECTURE=") else e for e in USER_ENVIRONMENT]
        environment = dp.environment_block(entries)
        detail = dp.process_start_detail(parent.pid, child.command_line, directory, environment)
        return EventBytes(detail, None, (child.process_index,))
    # Process Create (and Defined), logged by the parent; the user's SID and integrity label
    # fill the two blocks before the texts.
    user_sid = fs.sid(1, 5, [21, 1004336348, 1177238915, 682003330, 1001])
    label = fs.sid(1, 16, [0x2000])
    detail = dp.process_create_detail(
        child.pid, child.image_path, child.command_line, size_a=len(user_sid), size_b=len(label)
    )
    return EventBytes(detail, None, _named(processes, parent_name))


def _network_event(op: int, rng: random.Random, processes: list[Process]) -> EventBytes:
    tcp_only = op not in (2, 3)
    remote, port, tcp, owner = rng.choice([c for c in CONNECTIONS if c[2] or not tcp_only])
    local = LOCAL_IPV6 if ":" in remote else ".".join(str(b) for b in LOCAL_ADDRESS)
    bookkeeping = [("seqnum", "0"), ("connid", "0")]
    if op in (4, 5):  # Accept, Connect: the negotiated TCP options
        window = rng.choice((65280, 131328, 262800))
        params = (
            list(TCP_OPTIONS)
            + [
                ("rcvwin", str(window)),
                ("rcvwinscale", "8"),
                ("sndwinscale", "8"),
            ]
            + bookkeeping
        )
        length = 0
    elif op == 2 and tcp:
        start = rng.randrange(100_000, 3_000_000)
        params = [("startime", str(start)), ("endtime", str(start + rng.randrange(3)))]
        params += bookkeeping
        length = rng.choice((517, 1460, 1460, 2920, 39, 8192))
    elif op in (2, 3):
        params = bookkeeping
        length = (
            rng.choice((1460, 1460, 1440, 52, 16384)) if tcp else rng.choice((32, 48, 121, 512))
        )
    else:  # Disconnect, Retransmit
        params = bookkeeping
        length = 1460 if op == 8 else 0
    detail = dn.network_detail(
        length,
        params,
        src=local,
        src_port=rng.randrange(49152, 65535),
        dst=remote,
        dst_port=port,
        tcp=tcp,
    )
    return EventBytes(detail, None, _named(processes, owner))


def _profiling_event(op: int, rng: random.Random) -> EventBytes:
    scale = 1 if op == 0 else 20  # thread or whole process
    working_set = _memory(rng, 8 << 20, 300 << 20)
    return EventBytes(
        dn.profiling_detail(
            _cpu_time(rng, 100 * scale),
            _cpu_time(rng, 40 * scale),
            working_set,
            _memory(rng, 2 << 20, working_set),
        )
    )


def event_bytes(
    event_class: int,
    operation: int,
    result: int,
    rng: random.Random,
    is_64bit: bool,
    processes: list[Process],
) -> EventBytes:
    """Detail, extra block and owning processes of an event, consistent with each other and
    with the result (failed calls carry no extra block)."""
    if event_class == CLASS_FILE_SYSTEM:
        return _fs_event(operation, result, rng, is_64bit, processes)
    if event_class == CLASS_REGISTRY:
        return _registry_event(operation, result, rng, processes)
    if event_class == CLASS_PROCESS:
        return _process_event(operation, rng, is_64bit, processes)
    if event_class == CLASS_PROFILING:
        return _profiling_event(operation, rng)
    if event_class == CLASS_NETWORK:
        return _network_event(operation, rng, processes)
    return EventBytes(rng.randbytes(rng.randrange(0, 16)))


def detail_for(
    event_class: int, operation: int, rng: random.Random, pvoid_size: int = 8, *, result: int = 0
) -> bytes:
    """Plausible detail bytes for an event of this class, operation and result."""
    is_64bit = pvoid_size == 8
    processes = synthetic_processes(random.Random(0), is_64bit)
    return event_bytes(event_class, operation, result, rng, is_64bit, processes).detail


def extra_detail_for(
    event_class: int, operation: int, rng: random.Random, *, result: int = 0
) -> bytes | None:
    """The extra detail block such an event carries, or None. Given a generator in the same
    state, it belongs to the detail bytes `detail_for` returns."""
    processes = synthetic_processes(random.Random(0), True)
    return event_bytes(event_class, operation, result, rng, True, processes).extra


def _notepad_saves(is_64bit: bool, processes: list[Process]) -> list[tuple[int, int, EventBytes]]:
    """Notepad saving over one document and creating another: (operation, result, bytes)."""
    notes = "C:\\Users\\alice\\Documents\\notes.txt"
    todo = "C:\\Users\\alice\\Documents\\todo.txt"
    owners = _named(processes, "notepad.exe")
    events = [
        (
            fs.OP_CREATE_FILE,
            fs.create_file(notes, 0x120116, 5, 0x60, 0x80, 0x1, is_64bit=is_64bit),
            fs.open_result(3),
        ),
        (
            fs.OP_WRITE_FILE,
            fs.read_write(notes, 0, 1873, priority=3, is_64bit=is_64bit),
            fs.transferred_length(1873),
        ),
        (fs.OP_SET_INFORMATION_FILE, fs.set_end_of_file(notes, 1873, is_64bit), None),
        (
            fs.OP_CREATE_FILE,
            fs.create_file(todo, 0x12019F, 2, 0x60, 0x80, 0x1, 4096, is_64bit=is_64bit),
            fs.open_result(2),
        ),
        (
            fs.OP_WRITE_FILE,
            fs.read_write(todo, 0, 412, priority=3, is_64bit=is_64bit),
            fs.transferred_length(412),
        ),
        (38, fs.query_open(notes, is_64bit), None),
    ]
    return [(op, 0, EventBytes(detail, extra, owners)) for op, detail, extra in events]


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

# Share of all events that replay notepad saving documents.
NOTEPAD_SHARE = 0.002

# (class, operation, result, depth, details size, extra offset, tail bytes, record length,
# actors allowed to log it (empty: any))
Template = tuple[int, int, int, int, int, int, bytes, int, tuple[int, ...]]


def _stack(rng: random.Random, p: int) -> tuple[int, bytes]:
    depth = rng.randrange(0, 9)
    frames = [
        rng.randrange(0x7FFA_0000_0000, 0x7FFA_1000_0000)
        if p == 8
        else rng.randrange(0x7700_0000, 0x7800_0000)
        for _ in range(depth)
    ]
    return depth, struct.pack(f"<{depth}{'Q' if p == 8 else 'I'}", *frames)


def _template(
    cls: int,
    operation: int,
    result: int,
    event: EventBytes,
    rng: random.Random,
    p: int,
    actors_of: dict[int, tuple[int, ...]],
) -> Template:
    depth, stack = _stack(rng, p)
    tail = stack + event.detail
    extra_offset = 0
    if event.extra is not None:
        extra_offset = EVENT_HEADER_SIZE + len(tail)
        tail += struct.pack("<H", len(event.extra)) + event.extra
    owners = tuple(a for proc in event.owners for a in actors_of.get(proc, ()))
    return (
        cls,
        operation,
        result,
        depth,
        len(event.detail),
        extra_offset,
        tail,
        EVENT_HEADER_SIZE + len(tail),
        owners,
    )


def _templates(
    rng: random.Random, p: int, processes: list[Process], actors: list[tuple[int, int]]
) -> tuple[list[Template], list[float], list[int]]:
    """Event templates, their weights and their classes."""
    is_64bit = p == 8
    actors_of: dict[int, tuple[int, ...]] = {}
    for a, (proc_index, _) in enumerate(actors):
        actors_of[proc_index] = actors_of.get(proc_index, ()) + (a,)
    templates: list[Template] = []
    weights: list[float] = []
    for cls, class_weight in CLASS_WEIGHTS.items():
        ops = OPERATION_MIX[cls]
        op_total = sum(w for _, w, _, _ in ops)
        for operation, op_weight, _, results in ops:
            n = max(2, round(N_TEMPLATES * class_weight * op_weight / op_total))
            codes = [code for code, _ in results]
            code_weights = [w for _, w in results]
            for _ in range(n):
                result = rng.choices(codes, code_weights)[0]
                event = event_bytes(cls, operation, result, rng, is_64bit, processes)
                templates.append(_template(cls, operation, result, event, rng, p, actors_of))
                weights.append(class_weight * op_weight / op_total / n)
    saves = _notepad_saves(is_64bit, processes)
    for operation, result, event in saves:
        templates.append(_template(CLASS_FILE_SYSTEM, operation, result, event, rng, p, actors_of))
        weights.append(NOTEPAD_SHARE / len(saves))
    return templates, weights, [t[0] for t in templates]


def _offsets_array(offsets: array[int]) -> bytes:
    """5-byte entries from 64-bit offsets below 2**33: the first five bytes of each."""
    if sys.byteorder != "little":
        return encode_offsets_array(list(offsets))
    wide = offsets.tobytes()
    out = bytearray(OFFSET_ENTRY_SIZE * len(offsets))
    for j in range(OFFSET_ENTRY_SIZE):
        out[j::OFFSET_ENTRY_SIZE] = wide[j::8]
    return bytes(out)


def write_synthetic(
    path: Path,
    n_events: int,
    seed: int = 0,
    is_64bit: bool = True,
    *,
    computer_name: str = "WORKSTATION",
    start: datetime = CAPTURE_START,
) -> SyntheticLayout:
    """Write a realistic mixed log of `n_events` events from `start` on, captured on
    `computer_name`; timestamps never decrease."""
    rng = random.Random(seed)
    p = pvoid_size(is_64bit)
    processes = synthetic_processes(rng, is_64bit)
    actors, actor_weights = _actors(processes, rng)
    templates, tpl_weights, tpl_classes = _templates(rng, p, processes, actors)
    tpl_range = range(len(templates))
    actor_range = range(len(actors))
    pack = EVENT_HEADER.pack
    getrandbits = rng.getrandbits

    offsets = array("q")
    class_counter: Counter[int] = Counter()
    first_ts = ts = filetime(start)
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
                cls, op, result, depth, dsize, xoff, tail, rec_len, owners = templates[k]
                if owners:
                    a = owners[a % len(owners)]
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
            computer_name=computer_name,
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
