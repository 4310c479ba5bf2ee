"""Text rules ignore case in every script, not only in ASCII.

Plain texts (no regex syntax) compare characters folded to their simple uppercase, the way Windows
compares names: a character whose uppercase is not one character (ß) keeps itself, a non-ASCII
character never folds to an ASCII letter (ı and ſ keep themselves), and a lone surrogate reads as
U+FFFD. Regular expressions fold by Unicode's case folding, which differs only in also taking the
Kelvin sign for k, ſ for s, the Angstrom sign for å, the Ohm sign for ω and ẞ for ß.

Expected indices are worked out here from the row texts with those rules.
"""

from __future__ import annotations

import random
from collections.abc import Callable, Iterator
from pathlib import Path

import _pml_core
import pytest

from vantrel.filtertext import compile_filter
from vantrel.synth import writer as w
from vantrel.synth.generator import fs_detail, registry_detail

CLASS_REGISTRY, CLASS_FILE_SYSTEM = 2, 3
OP_CREATE_FILE, OP_REG_OPEN_KEY = 20, 0

PROCESS_NAMES = ["Été.exe", "ΣΊΣΥΦΟΣ.EXE", "ПРОВОДНИК.exe", "ſvchoſt.exe", "explorer.exe"]

# Paths of the file-system events, stored as UTF-16.
PATHS = [
    "C:\\Été\\Rapport.txt",
    "C:\\été\\RAPPORT.TXT",
    "C:\\ÄRGER\\äpfel",
    "C:\\ΣΟΦΊΑ\\σοφίας",  # capital, medial and final sigma
    "C:\\Москва\\ПРИВЕТ.doc",
    "C:\\москва\\привет.DOC",
    "C:\\dır\\ıI",  # dotless i
    "C:\\DIR\\İi",  # dotted capital I
    "C:\\ſtraße",  # long s, sharp s
    "C:\\STRASSE\\ẞ",  # capital sharp s
    "C:\\\u212aelvin\\\u212b",  # Kelvin sign, Angstrom sign
    "C:\\kelvin\\å",
    "C:\\\u2126mega\\ω",  # Ohm sign
    "C:\\x\ud800y\\\udc80",  # lone surrogates
    "C:\\x\ufffdy",
    "C:\\emoji\\😀\\Datei",
    "C:\\ascii\\Plain.txt",
    "C:\\Windows\\System32\\KERNEL32.dll",
    "",
]
# Stored as one byte per character (Latin-1), and a registry key.
LATIN1_PATH = "C:\\CAFÉ\\Ünïcödé"
REGISTRY_PATH = "HKCU\\Software\\Ωμέγα\\ΣΊΣΥΦΟΣ"

# Events past the first block repeat it, so that a scan on 2 threads splits the log (a worker
# takes at least 200,000 events).
REPEATS = 19_200

REGEX_ONLY = {"\u212a": "K", "\u017f": "S", "\u212b": "Å", "\u2126": "Ω", "\u1e9e": "ß"}


def fold_char(ch: str) -> str:
    if "\ud800" <= ch <= "\udfff":
        return "\ufffd"
    upper = ch.upper()
    if len(upper) != 1 or (ch > "\x7f" and upper <= "\x7f"):
        return ch
    return upper


def fold(text: str) -> str:
    return "".join(fold_char(ch) for ch in text)


def regex_fold(text: str) -> str:
    return "".join(fold_char(REGEX_ONLY.get(ch, ch)) for ch in text)


def ascii_fold(text: str) -> str:
    """Folding as it was before: ASCII letters only."""
    return "".join(ch.upper() if ch <= "\x7f" else ch for ch in text)


def base_events() -> list[w.Event]:
    events = [
        w.Event(i % 5, 10, CLASS_FILE_SYSTEM, OP_CREATE_FILE, detail=fs_detail(0, path, 8))
        for i, path in enumerate(PATHS)
    ]
    latin1 = fs_detail(0, LATIN1_PATH, 8, ascii=True)
    events.append(w.Event(1, 10, CLASS_FILE_SYSTEM, OP_CREATE_FILE, detail=latin1))
    registry = registry_detail(OP_REG_OPEN_KEY, REGISTRY_PATH)
    events.append(w.Event(2, 10, CLASS_REGISTRY, OP_REG_OPEN_KEY, detail=registry))
    return events


@pytest.fixture(scope="module")
def log(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[_pml_core.VantrelCore, int]]:
    path = tmp_path_factory.mktemp("unicode") / "unicode.pml"
    processes = [
        w.Process(process_index=i, pid=100 + i, process_name=name)
        for i, name in enumerate(PROCESS_NAMES)
    ]
    block = base_events()
    w.write_log(path, w.Log(processes=processes, events=block * REPEATS))
    core = _pml_core.VantrelCore(str(path))
    yield core, len(block)
    core.close()


def row_texts(core: _pml_core.VantrelCore, n: int, field: str) -> list[str]:
    rows = core.read_events_batch(list(range(n)), [field], 0)
    return [row[field] for row in rows]


def escaped(text: str) -> str:
    return "".join("\\" + ch if ch in "$()*+.?[\\]^{|}" else ch for ch in text)


# How a rule is written for a literal text, and what it asks of the folded row text.
Test = Callable[[str, str], bool]
FORMS: dict[str, tuple[Callable[[str], str], Test]] = {
    "plain": (lambda s: s, lambda t, s: s in t),
    "contains": (lambda s: "(?:" + escaped(s) + ")", lambda t, s: s in t),
    "begins": (lambda s: "^" + escaped(s), lambda t, s: t.startswith(s)),
    "ends": (lambda s: escaped(s) + "$", lambda t, s: t.endswith(s)),
    "equals": (lambda s: "^" + escaped(s) + "$", lambda t, s: t == s),
}

CASES = [
    ("path", "plain", "été"),
    ("path", "plain", "ÉTÉ"),
    ("path", "contains", "été\\RAPPORT.txt"),
    ("path", "begins", "c:\\ÉTÉ"),
    ("path", "equals", "c:\\été\\rapport.txt"),
    ("path", "plain", "ärger"),
    ("path", "plain", "ÄPFEL"),
    ("path", "plain", "σοφίας"),
    ("path", "ends", "ΣΟΦΊΑΣ"),
    ("path", "contains", "ΣΟΦΊΑ\\ΣΟΦΊΑΣ"),
    ("path", "plain", "москва"),
    ("path", "contains", "москва\\привет"),
    ("path", "equals", "C:\\МОСКВА\\привет.doc"),
    ("path", "plain", "dır"),
    ("path", "plain", "İ"),
    ("path", "ends", "ii"),
    ("path", "plain", "strasse"),
    ("path", "plain", "ſtraße"),
    ("path", "contains", "STRAßE"),
    ("path", "ends", "ß"),
    ("path", "contains", "kelvin"),
    ("path", "plain", "Å"),
    ("path", "ends", "å"),
    ("path", "plain", "Ω"),
    ("path", "contains", "ωmega"),
    ("path", "plain", "x\ufffdy"),
    ("path", "ends", "\ufffd"),
    ("path", "plain", "😀"),
    ("path", "begins", "c:\\EMOJI\\😀\\datei"),
    ("path", "plain", "café"),
    ("path", "plain", "ÜNÏCÖDÉ"),
    ("path", "contains", "μέγα\\σίσυφος"),
    ("path", "ends", "plain.TXT"),
    ("process_name", "plain", "été"),
    ("process_name", "begins", "σίσυφος"),
    ("process_name", "equals", "проводник.EXE"),
    ("process_name", "plain", "svchoſt"),
    ("process_name", "plain", "svchost"),
    ("process_name", "contains", "SVCHOST"),
]


def expected(texts: list[str], form: str, literal: str) -> list[int]:
    test = FORMS[form][1]
    folding = fold if form == "plain" else regex_fold
    return [i for i, text in enumerate(texts) if test(folding(text), folding(literal))]


def repeated(hits: list[int], n: int, total: int) -> list[int]:
    """The indices of `hits` in every copy of the first `n` events."""
    return [start + i for start in range(0, total, n) for i in hits if start + i < total]


@pytest.mark.parametrize(("field", "form", "literal"), CASES)
def test_rules_fold_every_script(
    log: tuple[_pml_core.VantrelCore, int], field: str, form: str, literal: str
) -> None:
    core, n = log
    assert form != "plain" or escaped(literal) == literal  # no regex syntax: a plain text
    hits = expected(row_texts(core, n, field), form, literal)
    misses = [i for i in range(n) if i not in hits]
    pattern = FORMS[form][0](literal)
    rule = [field, "regex", pattern]
    first_block = ["event_index", "<=", n - 1]
    assert core.filter_events({"AND": [first_block, rule]}, 0, 1) == hits
    assert core.filter_events(rule, 0, 2) == repeated(hits, n, core.event_count)
    # The negation through the filter text, which passes the value on unchanged.
    quoted = "'" + pattern.replace("'", "''") + "'"
    tree = compile_filter(f"event_index <= {n - 1} and {field} !~ {quoted}")
    assert core.filter_events(tree, 0, 1) == misses


ASCII_RULES = ["rapport", "TXT", "c:", "DIR", "i", "doc", "x", "s", "k", "exe"]


@pytest.mark.parametrize("needle", ASCII_RULES)
def test_ascii_plain_rules_match_as_before(
    log: tuple[_pml_core.VantrelCore, int], needle: str
) -> None:
    """An ASCII text matches exactly where ASCII-only folding finds it, non-ASCII text around it
    or not."""
    core, n = log
    for field in ("path", "process_name"):
        texts = row_texts(core, n, field)
        before = [i for i, t in enumerate(texts) if ascii_fold(needle) in ascii_fold(t)]
        assert before == expected(texts, "plain", needle)
        want = repeated(before, n, core.event_count)
        assert core.filter_events([field, "regex", needle], 0, 2) == want


# Letters with partners in other forms, letters without, an emoji, a lone surrogate.
RANDOM_ALPHABET = "aAkKsSiIéÉσςΣßẞıİſ\u212a\u212bÅåΩω\u2126жЖ😀\ufffd\ud800\\_"


def test_random_plain_texts_agree_with_folding(tmp_path: Path) -> None:
    """Plain texts cut from random paths, with their letters' case changed, are found exactly
    where the folded texts hold them (partial matches, restarts, characters of 1 to 4 bytes)."""
    rng = random.Random(5)
    paths = ["".join(rng.choices(RANDOM_ALPHABET, k=rng.randint(0, 12))) for _ in range(300)]
    events = [
        w.Event(1, 1, CLASS_FILE_SYSTEM, OP_CREATE_FILE, detail=fs_detail(0, p, 8)) for p in paths
    ]
    path = tmp_path / "random.pml"
    w.write_log(path, w.Log(processes=[w.Process(process_index=1, pid=1)], events=events))
    core = _pml_core.VantrelCore(str(path))
    texts = row_texts(core, len(paths), "path")
    tried = 0
    for text in rng.sample(texts, 80):
        start = rng.randint(0, len(text))
        piece = text[start : start + rng.randint(1, 4)]
        needle = "".join(rng.choice([ch, ch.swapcase()]) for ch in piece)
        if not needle or escaped(needle) != needle or "\ud800" in needle:
            continue
        tried += 1
        assert core.filter_events(["path", "regex", needle], 0, 1) == expected(
            texts, "plain", needle
        ), needle
    assert tried > 40
    core.close()


def test_dot_matches_one_character(log: tuple[_pml_core.VantrelCore, int]) -> None:
    """A regex dot takes a whole character: two bytes of é, four of an emoji, a lone
    surrogate."""
    core, n = log
    texts = row_texts(core, n, "path")
    cases: dict[str, Callable[[str], bool]] = {
        "^c:\\\\.t.\\\\": lambda t: t[3:7].upper() == "ÉTÉ\\",
        "x.y": lambda t: "x\ud800y" in t or "x\ufffdy" in t,
        "\\\\.\\\\datei$": lambda t: t.endswith("\\😀\\Datei"),
        "^.{9}$": lambda t: len(t) == 9,
    }
    for pattern, test in cases.items():
        want = [i for i, t in enumerate(texts) if test(t)]
        assert want, pattern
        hits = core.filter_events(["path", "regex", pattern], 0, 2)
        assert hits == repeated(want, n, core.event_count), pattern


@pytest.mark.parametrize(
    ("pattern", "message"),
    [
        (b"\xff", r"'\xFF' at offset 0: UTF-8 error"),
        (b"caf\xc3", r"'caf\xC3' at offset 3: UTF-8 error"),
        (b"a\xed\xa0\x80", r"'a\xED\xA0\x80' at offset 1: UTF-8 error"),
        ("a\\C", "at offset 3"),
    ],
)
def test_pattern_that_is_not_utf8_or_splits_characters_is_refused(
    log: tuple[_pml_core.VantrelCore, int], pattern: str | bytes, message: str
) -> None:
    core, _ = log
    for field in ("path", "process_name"):
        with pytest.raises(RuntimeError) as err:
            core.filter_events([field, "regex", pattern], 0, 1)
        assert str(err.value).startswith("Invalid regular expression ")
        assert message in str(err.value)
