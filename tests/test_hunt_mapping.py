"""Each log source of detection rules on a crafted capture (vantrel.synth.hunting): which events
stand for its events, and the fields rules read from them."""

from __future__ import annotations

import pickle
from pathlib import Path

import pytest

pytest.importorskip("sigma")

from hunting import found, rule_text, rules_of, write_rules  # noqa: E402

from vantrel.hunt import RuleSet, load_rules  # noqa: E402
from vantrel.hunt.mapping import mapping  # noqa: E402
from vantrel.synth.hunting import SOURCES, Planted, write_hunting_scenario  # noqa: E402
from vantrel.vocabulary import core_names  # noqa: E402


@pytest.fixture(scope="module")
def planted(tmp_path_factory: pytest.TempPathFactory) -> Planted:
    return write_hunting_scenario(tmp_path_factory.mktemp("hunt") / "hunting.pml")


def test_every_operation_of_the_mapping_is_one_the_core_names() -> None:
    known = core_names()["operation"]
    for source in mapping().sources.values():
        assert set(source.operations) <= known, source.category


@pytest.mark.parametrize("category", sorted(SOURCES))
def test_the_events_of_each_log_source(planted: Planted, tmp_path: Path, category: str) -> None:
    # A rule that holds for every event of its source finds exactly the planted ones: the
    # near misses (an open of an existing file, a disposition without delete, a refused
    # create, a TCP send, a second datagram of a flow, a key opened) are not among them.
    rules = rules_of(tmp_path, category, "any:\n    ProcessId|gte: 0\ncondition: any")
    assert found(planted.path, rules) == planted.indices(*SOURCES[category])


# (log source, detection, labels of the events it finds)
FIELD_CASES = [
    # The new process of a Process Start, and of a Process Create whose child has none.
    (
        "process_creation",
        "sel:\n    Image|endswith: '\\powershell.exe'\n"
        "    CommandLine|contains: '-EncodedCommand'\n"
        "    CurrentDirectory: 'C:\\Users\\alice\\'\n    ParentImage|endswith: '\\explorer.exe'\n"
        "    IntegrityLevel: High\n    User: 'WORKSTATION\\alice'\n    ParentProcessId: 4820\n"
        "condition: sel",
        {"start powershell"},
    ),
    (
        "process_creation",
        "sel:\n    Image|endswith: '\\rundll32.exe'\n"
        "    CommandLine|contains: 'payload.dll,Start'\n"
        "    ParentImage|endswith: '\\powershell.exe'\n    ParentCommandLine|contains: SQBFAFgA\n"
        "    ProcessId: 6200\n    ParentProcessId: 6100\ncondition: sel",
        {"create rundll32"},
    ),
    ("process_creation", "sel:\n    Company: Microsoft Corporation\ncondition: sel", None),
    ("process_creation", "sel:\n    LogonId: '0x1a2b3'\ncondition: sel", None),
    # Files: the path, and the process behind the event.
    (
        "file_event",
        "sel:\n    TargetFilename|contains: '\\Start Menu\\Programs\\Startup\\'\n"
        "    Image|endswith: '\\powershell.exe'\ncondition: sel",
        {"startup link created"},
    ),
    (
        "file_rename",
        "sel:\n    SourceFilename|endswith: '.dll'\n    TargetFilename|endswith: '.dat'\n"
        "condition: sel",
        {"payload renamed"},
    ),
    (
        "file_access",
        "sel:\n    FileName|endswith: '.lnk'\ncondition: sel",
        {"startup link created", "startup link opened"},
    ),
    # Registry: HKCU as rules written either way see it, the data in Sysmon's form.
    (
        "registry_set",
        "sel:\n    TargetObject|startswith: 'HKU\\'\n"
        "    TargetObject|endswith: '\\CurrentVersion\\Run\\Updater'\n"
        "    Details|startswith: 'rundll32.exe '\n    EventType: SetValue\ncondition: sel",
        {"run value set"},
    ),
    (
        "registry_set",
        "sel:\n    TargetObject:"
        " 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater'\n"
        "condition: sel",
        {"run value set"},
    ),
    (
        "registry_set",
        "sel:\n    TargetObject|contains: 'HKEY_CURRENT_USER\\Software\\'\ncondition: sel",
        {"run value set", "empty value set"},
    ),
    (
        "registry_set",
        "sel:\n    TargetObject|startswith: 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\'\n"
        "    Details: 'DWORD (0x00000001)'\ncondition: sel",
        {"policy dword set"},
    ),
    (
        "registry_set",
        "sel:\n    Details:\n        - Binary Data\n        - (Empty)\ncondition: sel",
        {"binary value set", "empty value set"},
    ),
    ("registry_set", "sel:\n    User|contains: AUTHORI\ncondition: sel", {"binary value set"}),
    (
        "registry_event",
        "sel:\n    EventType:\n        - CreateKey\n        - RenameKey\ncondition: sel",
        {"service key created", "key renamed"},
    ),
    (
        "registry_event",
        "sel:\n    NewName: Updater\n    TargetObject|endswith: '\\UpdaterOld'\ncondition: sel",
        {"key renamed"},
    ),
    (
        "registry_delete",
        "sel:\n    EventType: DeleteValue\n    TargetObject|startswith: 'HKU\\S-1-5-21-'\n"
        "condition: sel",
        {"run value deleted"},
    ),
    # Network: who began the connection, endpoints as rules name them.
    (
        "network_connection",
        "sel:\n    Initiated: 'true'\n    Protocol: tcp\n    DestinationHostname: c2.example.net\n"
        "    DestinationPortName: https\n    SourceIp: 192.168.1.23\n    SourcePort: 50100\n"
        "    Image|endswith: '\\rundll32.exe'\n    CommandLine|contains: payload\n"
        "condition: sel",
        {"c2 connect"},
    ),
    # The address and port of an end the capture names are still its numbers.
    (
        "network_connection",
        "sel:\n    DestinationIp: 203.0.113.66\n    DestinationPort: 443\n"
        "    DestinationIsIpv6: 'false'\ncondition: sel",
        {"c2 connect"},
    ),
    (
        "network_connection",
        "sel:\n    Initiated: false\n    SourceIp|cidr: 198.51.100.0/24\n    SourcePort: 50999\n"
        "    DestinationIp: 192.168.1.23\n    DestinationPort: 50100\n"
        "    DestinationIsIpv6: 'false'\ncondition: sel",
        {"peer accept"},
    ),
    (
        "network_connection",
        "sel:\n    Protocol: udp\n    DestinationPort|lt: 54\n"
        "    DestinationIp|cidr: 192.168.0.0/16\n"
        "condition: sel",
        {"dns send", "dns send by rundll32"},
    ),
    # Image loads: the loaded image's own module details.
    (
        "image_load",
        "sel:\n    ImageLoaded|endswith: '\\payload.dll'\n    Company: Updater Labs\n"
        "    Description: Updater\n    FileVersion: 1.0.0.1\n    Image|endswith: '\\rundll32.exe'\n"
        "condition: sel",
        {"payload loaded"},
    ),
]


@pytest.mark.parametrize(("category", "detection", "labels"), FIELD_CASES)
def test_fields_of_log_sources(
    planted: Planted, tmp_path: Path, category: str, detection: str, labels: set[str] | None
) -> None:
    # None: every event of the source (a field every one of them has).
    wanted = SOURCES[category] if labels is None else labels
    assert found(planted.path, rules_of(tmp_path, category, detection)) == planted.indices(*wanted)


def test_a_rules_filter_excludes_what_it_names(planted: Planted, tmp_path: Path) -> None:
    detection = (
        "selection:\n    TargetObject|contains: '\\Services\\Updater'\n"
        "filter_svchost:\n    Image: 'C:\\Windows\\System32\\svchost.exe'\n"
        "condition: selection and not 1 of filter_*"
    )
    rules = rules_of(tmp_path, "registry_event", detection)
    assert found(planted.path, rules) == planted.indices(
        "service key created", "service key deleted", "key renamed"
    )  # the binary value svchost set is left out


def test_one_scan_feeds_every_log_source(planted: Planted, tmp_path: Path) -> None:
    # One rule per source in one set: each finds its own events, as it does alone.
    texts = {
        f"{category}.yml": rule_text(
            category, "any:\n    ProcessId|gte: 0\ncondition: any", title=category
        )
        for category in SOURCES
    }
    rules = load_rules(write_rules(tmp_path / "all", texts))
    import vantrel

    with vantrel.open(planted.path) as log:
        table = log.hunt(rules)
    by_rule: dict[str, set[int]] = {}
    for title, index in zip(
        table["rule_title"].to_pylist(), table["event_index"].to_pylist(), strict=True
    ):
        by_rule.setdefault(title, set()).add(index)
    assert by_rule == {c: planted.indices(*labels) for c, labels in SOURCES.items()}
    assert table["event_index"].to_pylist() == sorted(table["event_index"].to_pylist())


def test_a_rule_set_hunts_log_after_log(planted: Planted, tmp_path: Path) -> None:
    # A rule set keeps the trees of rules that take nothing of a log for the next hunt, and
    # those of rules on the parent's fields with those comparisons open, made by each log:
    # each log finds what it finds alone.
    import vantrel
    from vantrel.synth.generator import write_synthetic

    other = tmp_path / "other.pml"
    write_synthetic(other, 3_000, seed=3)
    texts = {
        f"{field}.yml": rule_text(
            "process_creation",
            f"sel:\n    {field}|endswith: '.exe'\ncondition: sel",
            title=field,
            level=level,
        )
        for field, level in (("ParentImage", "critical"), ("Image", "high"))
    }
    folder = write_rules(tmp_path / "rules", texts)

    def detections(path: Path, rules: RuleSet) -> set[tuple[str, int]]:
        with vantrel.open(path) as log:
            table = log.hunt(rules)
        titles = table["rule_title"].to_pylist()
        return set(zip(titles, table["event_index"].to_pylist(), strict=True))

    alone = {path: detections(path, load_rules(folder)) for path in (planted.path, other)}
    assert all(alone.values())
    for order in ((planted.path, other), (other, planted.path)):
        rules = load_rules(folder)
        assert [detections(path, rules) for path in order] == [alone[path] for path in order]
        assert sorted(left_open for _, left_open in rules.translations.values()) == [False, True]
        # A copy has rules of its own (other ids) and starts without what the set kept; a
        # part of the set shares it, and finds what it finds alone.
        copied = pickle.loads(pickle.dumps(rules))
        assert copied.rules == rules.rules and not copied.translations and not copied.gates
        critical = rules.chosen("critical")
        assert detections(planted.path, critical) == {
            d for d in alone[planted.path] if d[0] == "ParentImage"
        }


def test_a_parents_field_on_processes_that_share_a_pid(tmp_path: Path) -> None:
    # Two processes with one PID, of different parents: the parent's field cannot become a PID
    # test on this log, and the rule is decided for the log as a whole.
    from vantrel.synth import writer as w
    from vantrel.synth.detail.process import process_start_detail

    def process(
        index: int, pid: int, image: str, parent: int = 0, parent_pid: int = 0
    ) -> w.Process:
        name = image.rpartition("\\")[2]
        return w.Process(
            process_index=index,
            pid=pid,
            parent_pid=parent_pid,
            parent_process_index=parent,
            process_name=name,
            image_path=image,
            command_line=name,
        )

    processes = [
        process(0, 10, "C:\\Windows\\explorer.exe"),
        process(1, 20, "C:\\Windows\\System32\\services.exe"),
        process(2, 500, "C:\\t\\evil.exe", parent=0, parent_pid=10),
        process(3, 500, "C:\\t\\calm.exe", parent=1, parent_pid=20),
    ]
    events = [
        w.Event(process_index=p, event_class=1, operation=7, detail=process_start_detail(ppid))
        for p, ppid in ((2, 10), (3, 20))
    ]
    path = tmp_path / "shared-pid.pml"
    w.write_log(path, w.Log(processes=processes, events=events))
    rules = rules_of(
        tmp_path,
        "process_creation",
        "sel:\n    ParentImage|endswith: '\\explorer.exe'\ncondition: sel",
    )
    for _ in range(2):  # the rule's open tree made, then taken again
        assert found(path, rules) == {0}
