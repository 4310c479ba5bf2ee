"""Regular expressions on paths: a path that lacks a text every match must hold is decided
without converting it for the regex engine. The scan's answers must stay those of the engine
on the text each row shows, checked here against Python's re on the rows' paths (both fold
Unicode case, the Kelvin sign and the long s included)."""

from __future__ import annotations

import re
from collections.abc import Iterator

import pytest

import vantrel
from vantrel.synth import writer as w
from vantrel.synth.detail import fs
from vantrel.synth.generator import network_detail, registry_detail

# (path, stored as single bytes); UTF-16 unless the path is plain ASCII and so marked.
PATHS = [
    ("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", False),
    ("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", True),
    ("c:\\program files\\GOOGLE\\CHROME\\chrome_elf.DLL", False),
    ("C:\\Users\\bob\\Google\\Chrome\\x.txt", False),
    ("C:\\Users\\bob\\deſKtop", False),  # a long s and a Kelvin sign
    ("C:\\Windows\\ſyſtem32\\kernel32.dll", False),
    ("C:\\Windows\\System32\\drivers\\etc\\hosts", True),
    ("C:\\wold\\Ärger.txt", False),
    ("C:\\App\\data.bin", False),
    ("C:\\edge.exe", False),
    ("", False),
]
# Registry keys: the same test on another stored text.
KEYS = ["HKCU\\Software\\Google\\Chrome\\BLBeacon", "HKLM\\System\\CurrentControlSet"]

PATTERNS = [
    r"\\google\\chrome\\.*\.(dll|exe)$",
    r"google\\chrome",
    r"chrom[e]_elf",
    r"(program files\\)?google",
    r"application|wold",
    r"\\desktop$",
    r"\\system32\\",
    r"kernel32\.dll",
    r"wor{0}ld\\ärger",
    r"wor?ld",
    r"\x41pp\\",
    r"(?:chrome|edge)\.exe",
    r"[\\]chrome\.exe$",
    r"\d+\.dll$",
    r"(?=.*chrome)google",
    r"g+oogle",
    r"go*gle",
    r"(?P<n>chrome)",
    r"93\.184\.216\.34",
    r"currentcontrol",
    r"^$",
    # Options set at the start: the text required with its case is required ignoring it;
    # extended syntax makes the spaces no part of the text.
    r"(?-i)\\Google\\",
    r"(?-i)chrome_elf",
    r"(?s)^.*\\system32\\.*\.dll$",
    r"(?x) chrome _elf",
]


@pytest.fixture(scope="module")
def log(tmp_path_factory: pytest.TempPathFactory) -> Iterator[vantrel.Log]:
    events = [
        w.Event(event_class=3, operation=fs.OP_CREATE_FILE, detail=fs.fs_detail(0, p, ascii=a))
        for p, a in PATHS
    ]
    events += [w.Event(event_class=2, operation=0, detail=registry_detail(0, k)) for k in KEYS]
    addresses = (bytes([10, 0, 0, 1]), bytes([93, 184, 216, 34]))
    events.append(
        w.Event(event_class=5, operation=2, detail=network_detail(True, *addresses, 5, 443, 9, []))
    )
    path = tmp_path_factory.mktemp("patterns") / "patterns.pml"
    w.write_log(path, w.Log(processes=[w.Process(process_index=0)], events=events))
    with vantrel.open(path) as opened:
        yield opened


@pytest.mark.parametrize("pattern", PATTERNS)
def test_pattern_rules_agree_with_the_shown_paths(log: vantrel.Log, pattern: str) -> None:
    core = log.core
    rows = core.read_events_batch(list(range(log.event_count)), ["path"], 0)
    sensitive = pattern.startswith("(?-i)")  # Python's re turns no option off globally
    found = [
        bool(re.search(pattern.removeprefix("(?-i)"), row["path"], 0 if sensitive else re.I))
        for row in rows
    ]
    rule = ["path", "regex", pattern]
    assert core.filter_events(rule, 0) == [i for i, hit in enumerate(found) if hit]
    assert core.filter_events({"NOT": rule}, 0) == [i for i, hit in enumerate(found) if not hit]
