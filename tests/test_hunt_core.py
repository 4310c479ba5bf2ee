"""The core's hunt against the plain-Python evaluator: every usable shared rule finds the same
events both ways, on the crafted hunting log and on a mixed synthetic log; and the registry
paths of the translation, which rules may write with either root."""

from __future__ import annotations

import collections
import ipaddress
import re
from pathlib import Path

import pytest
from hunting import SHARED_RULES, rules_of

import vantrel
from vantrel.columnar import NEVER_STOP
from vantrel.hunt import RuleSet, load_rules
from vantrel.hunt.mapping import mapping
from vantrel.hunt.narrow import translate
from vantrel.hunt.run import detections
from vantrel.hunt.translate import Context, Untranslatable, cidr_pattern, source_plan
from vantrel.synth.generator import write_synthetic
from vantrel.synth.hunting import Planted, write_hunting_scenario

shared = pytest.mark.skipif(not SHARED_RULES.is_dir(), reason="no shared rules folder")
PerRule = dict[str, set[int]]


def per_rule(path: Path, rules: RuleSet, reference: bool) -> PerRule:
    found: PerRule = collections.defaultdict(set)
    with vantrel.open(path) as log:
        for d in detections(log, rules, stop=NEVER_STOP, reference=reference):
            found[d.rule.file + "|" + d.rule.id].add(d.event_index)
    return dict(found)


@pytest.fixture(scope="module")
def shared_rules() -> RuleSet:
    return load_rules(SHARED_RULES)


@pytest.fixture(scope="module")
def planted(tmp_path_factory: pytest.TempPathFactory) -> Planted:
    return write_hunting_scenario(tmp_path_factory.mktemp("hunt_core") / "hunting.pml")


@pytest.fixture(scope="module")
def synthetic(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("hunt_core") / "synthetic.pml"
    write_synthetic(path, 40_000, seed=3)
    return path


@shared
@pytest.mark.parametrize("log", ["planted", "synthetic"])
def test_every_shared_rule_finds_what_the_evaluator_finds(
    log: str, planted: Planted, synthetic: Path, shared_rules: RuleSet
) -> None:
    path = planted.path if log == "planted" else synthetic
    core = per_rule(path, shared_rules, reference=False)
    reference = per_rule(path, shared_rules, reference=True)
    assert core == reference
    assert reference or log == "synthetic", "the rules find the planted events"


@shared
def test_most_shared_rules_run_in_the_core(shared_rules: RuleSet) -> None:
    mapped = mapping()
    exact = collections.Counter()
    total = collections.Counter()
    for rule in shared_rules.rules:
        source = mapped.sources[rule.source]
        total[rule.source] += 1
        exact[rule.source] += translate(rule, Context(source_plan(source), mapped)).exact
    share = sum(exact.values()) / sum(total.values())
    print({s: f"{exact[s]} of {total[s]}" for s in sorted(total)}, f"{share:.0%}")
    assert share >= 0.6


# A value written with one root or the other, against paths the capture shows with HKCU.
RUN = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
REGISTRY_CASES = [
    (f"TargetObject|startswith: 'HKCU{RUN}'", True),
    ("TargetObject|startswith: 'HKU\\'", True),
    (f"TargetObject|startswith: 'HKLM{RUN}'", False),
    ("TargetObject|contains: '\\CurrentVersion\\Run\\'", True),
    ("TargetObject|contains: '1000\\Software\\Microsoft'", True),
    ("TargetObject|endswith: '\\CurrentVersion\\Run\\Updater'", True),
    (f"TargetObject: 'HKU\\S-1-5-21-0-0-0-1000{RUN}\\Updater'", True),
    (f"TargetObject: 'HKEY_CURRENT_USER{RUN}\\Updater'", True),
    (f"TargetObject: '{RUN[1:]}\\Updater'", False),
]


@pytest.mark.parametrize(("selection", "matches"), REGISTRY_CASES)
def test_registry_roots_as_rules_write_them(
    tmp_path: Path, planted: Planted, selection: str, matches: bool
) -> None:
    rules = rules_of(tmp_path, "registry_set", f"selection:\n    {selection}\ncondition: selection")
    core = per_rule(planted.path, rules, reference=False)
    assert core == per_rule(planted.path, rules, reference=True)
    assert bool(core) == matches


# Comparisons the core cannot make whole: the core narrows the events by a looser condition
# and the evaluator decides; each finds exactly the events named.
NARROWED_CASES = [
    ("registry_set", "Details: 'DWORD (0x00000001)'", {"policy dword set"}),
    ("registry_set", "Details|endswith: '0x00000001)'", {"policy dword set"}),
    ("registry_set", "Details|contains: 'payload.dll,start'", {"run value set"}),
    ("registry_set", "Details: 'Binary Data'", {"binary value set"}),
    ("registry_set", "Details: '(Empty)'", {"empty value set"}),
    (
        "registry_event",
        "TargetObject|contains: 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater'",
        {"run value set", "run value deleted"},
    ),
    (
        "registry_event",
        "TargetObject|contains: 'HKU\\S-1-5-21-0-0-0-1000'",
        {"run value set", "empty value set", "run value deleted"},
    ),
    ("image_load", "Description: 'updater'", {"payload loaded"}),
    ("file_rename", "TargetFilename|endswith: 'payload.dat'", {"payload renamed"}),
    ("process_creation", "CurrentDirectory: 'C:\\Users\\alice\\'", {"start powershell"}),
    ("file_event", "TargetFilename|fieldref: Image", set()),
]


@pytest.mark.parametrize(("category", "selection", "labels"), NARROWED_CASES)
def test_narrowed_rules_find_what_the_evaluator_finds(
    tmp_path: Path, planted: Planted, category: str, selection: str, labels: set[str]
) -> None:
    rules = rules_of(tmp_path, category, f"selection:\n    {selection}\ncondition: selection")
    (rule,) = rules.rules
    assert not translate(rule, Context(source_plan(mapping().sources[category]), mapping())).exact
    core = per_rule(planted.path, rules, reference=False)
    assert core == per_rule(planted.path, rules, reference=True)
    assert set().union(*core.values()) == planted.indices(*labels)


# Network fields from the endpoint columns: the destination of an Accept or a Receive is the
# local end; of a flow's UDP events only the first counts ("dns send again" and "dns receive"
# follow "dns send" in the same flow).
CONNECTIONS = {"c2 connect", "peer accept", "dns send", "dns send by rundll32"}
NETWORK_CASES = [
    ("DestinationIp|cidr: '192.168.0.0/16'", {"peer accept", "dns send", "dns send by rundll32"}),
    ("DestinationIp|cidr: '203.0.113.64/30'", {"c2 connect"}),
    ("DestinationIp|cidr: '203.0.113.68/30'", set()),
    ("DestinationIp|startswith: '203.0.'", {"c2 connect"}),
    ("DestinationPort: 53", {"dns send", "dns send by rundll32"}),
    ("SourcePort: 53", set()),
    ("SourceIp: '198.51.100.7'", {"peer accept"}),
    ("DestinationIsIpv6: 'false'", CONNECTIONS),
    ("Initiated: 'false'", {"peer accept"}),
]


@pytest.mark.parametrize(("selection", "labels"), NETWORK_CASES)
def test_network_fields_in_the_core(
    tmp_path: Path, planted: Planted, selection: str, labels: set[str]
) -> None:
    category = "network_connection"
    rules = rules_of(tmp_path, category, f"selection:\n    {selection}\ncondition: selection")
    (rule,) = rules.rules
    assert translate(rule, Context(source_plan(mapping().sources[category]), mapping())).exact
    core = per_rule(planted.path, rules, reference=False)
    assert core == per_rule(planted.path, rules, reference=True)
    assert set().union(*core.values()) == planted.indices(*labels)


# Address texts as the endpoint columns show them, against networks: inside exactly when
# Python's ipaddress says so.
CIDR_CASES = [
    ("10.0.0.0/8", ["10.255.1.1", "100.0.0.1", "1.10.0.0", "::ffff:10.0.0.1"]),
    ("172.16.0.0/12", ["172.16.0.1", "172.31.255.255", "172.32.0.1", "172.1.0.1"]),
    ("20.0.0.0/11", ["20.31.255.255", "20.32.0.0", "2.0.0.0"]),
    ("0.0.0.0/0", ["8.8.8.8", "::1"]),
    ("fe80::/10", ["fe80::1", "febf:ffff::1", "fec0::1", "fe8::1", "::ffff:254.128.0.1"]),
    ("fc00::/7", ["fd12:3456::1", "fc00::", "fe00::1", "fc0::1"]),
    ("::1/128", ["::1", "::2", "0.0.0.1"]),
    ("::ffff:10.0.0.1/128", ["::ffff:10.0.0.1", "10.0.0.1"]),
    ("::/0", ["::", "2001:db8::1", "1.2.3.4"]),
]


@pytest.mark.parametrize(("network", "texts"), CIDR_CASES)
def test_network_ranges_as_patterns_of_address_texts(network: str, texts: list[str]) -> None:
    net = ipaddress.ip_network(network)
    pattern = re.compile(cidr_pattern(net))
    for text in texts:
        assert bool(pattern.search(text)) == (ipaddress.ip_address(text) in net), text


@pytest.mark.parametrize("network", ["2001:db8::/32", "::/8", "100::/8"])
def test_ranges_written_in_many_ways_stay_with_the_evaluator(network: str) -> None:
    with pytest.raises(Untranslatable):
        cidr_pattern(ipaddress.ip_network(network))
