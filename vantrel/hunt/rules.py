"""Loading detection rules (Sigma, read with pySigma) from files and folders into a RuleSet: the
rules a hunt can use, and every rule or file it cannot, each with its file and the reason.

A rule file is read as data and nothing more: only regular files, at most MAX_RULE_BYTES each,
YAML read by the safe loader (no tags that make objects, no includes, aliases bounded), links
inside folders not followed. Whatever a file holds, loading reports it and goes on.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import re2  # type: ignore[import-untyped]
import yaml
from sigma.collection import SigmaCollection
from sigma.correlations import SigmaCorrelationRule
from sigma.exceptions import SigmaRuleLocation
from sigma.policy import SigmaPolicy
from sigma.policy.regex_engine import RegexEngine, RegexPattern
from sigma.rule import SigmaRule
from sigma.rule.base import SigmaYAMLLoader

from vantrel.columnar import NEVER_STOP, StopWhen
from vantrel.hunt.convert import LEVELS, Unusable, hunt_rule
from vantrel.hunt.evaluate import re2_options
from vantrel.hunt.form import HuntRule
from vantrel.hunt.mapping import Mapping, mapping

# The largest rule file read; the largest rule of the public rule sets is a few tens of kB.
MAX_RULE_BYTES = 1 << 20
RULE_SUFFIXES = (".yml", ".yaml")
PathLike = str | os.PathLike[str]


class QuietRE2Engine(RegexEngine):
    """pySigma's RE2 engine, without RE2 logging a refused pattern to standard error: the
    pattern's rule is reported as skipped instead."""

    def compile(self, pattern: str, flags: int = 0) -> RegexPattern:
        inline = {re.IGNORECASE: "i", re.MULTILINE: "m", re.DOTALL: "s"}
        prefix = "".join(v for k, v in inline.items() if int(flags) & int(k))
        compiled: RegexPattern = re2.compile(
            f"(?{prefix})" + pattern if prefix else pattern, re2_options()
        )
        return compiled

    @property
    def error(self) -> type[Exception]:
        error: type[Exception] = re2.error
        return error


# No template variables, no external sources, regular expressions checked by RE2.
POLICY = SigmaPolicy(regex_engine=QuietRE2Engine())


@dataclass(frozen=True)
class Skipped:
    """A rule (or a whole file) that cannot be used, and why."""

    file: str
    reason: str
    title: str = ""


@dataclass(frozen=True)
class RuleSet:
    """Rules loaded for a hunt: those it uses, those it skipped, and how many rules (or files
    that held none) there were. `unrecorded` names, per rule id, the fields captures do not
    record whose alternatives the rule is used without."""

    rules: tuple[HuntRule, ...]
    skipped: tuple[Skipped, ...]
    unrecorded: dict[str, tuple[str, ...]]
    # What hunts make of the rules that no log changes, made at the first hunt and kept for
    # the next ones (also those of the rule sets `chosen` gives): the core trees of the rules
    # that take nothing of a log but maybe their processes' fields, left open then (a
    # vantrel.hunt.narrow.Translated and whether it is open, by the rule's id), and the gates of
    # a source's rules (vantrel.hunt.gate.Gates, by the ids of those rules).
    translations: dict[int, Any] = field(default_factory=dict, compare=False, repr=False)
    gates: dict[tuple[int, ...], Any] = field(default_factory=dict, compare=False, repr=False)

    @property
    def total(self) -> int:
        return len(self.rules) + len(self.skipped)

    def __reduce__(self) -> tuple[Any, ...]:
        # A copy made by pickle or copy has rules of its own, whose ids the kept translations
        # and gates do not know: it starts without them.
        return (RuleSet, (self.rules, self.skipped, self.unrecorded))

    def chosen(self, level: str | None = None, tags: Sequence[str] = ()) -> RuleSet:
        """The rules of at least `level` that carry one of `tags` (a tag or a tag it is part
        of: "attack.t1547" takes "attack.t1547.001"), letter case aside; the skipped stay."""
        rules = [r for r in self.rules if at_least(r.level, level) and tagged(r.tags, tags)]
        return replace(self, rules=tuple(rules))


def check_level(level: str | None) -> str | None:
    """A level as given, checked: ValueError for one rules do not have."""
    if level is not None and level.lower() not in LEVELS:
        raise ValueError(f"unknown level {level!r}; choose one of {', '.join(LEVELS)}")
    return None if level is None else level.lower()


def at_least(level: str, lowest: str | None) -> bool:
    if lowest is None:
        return True
    return level in LEVELS and LEVELS.index(level) >= LEVELS.index(lowest)


def tagged(tags: Sequence[str], wanted: Sequence[str]) -> bool:
    if not wanted:
        return True
    folded = [t.casefold() for t in tags]
    return any(
        t == w or t.startswith(w + ".") for w in (x.casefold() for x in wanted) for t in folded
    )


# ---------------------------------------------------------------- files


def _regular(path: Path) -> bool:
    try:
        return stat.S_ISREG(path.stat().st_mode)
    except OSError:
        return False


def rule_files(paths: Iterable[PathLike]) -> Iterator[Path | Skipped]:
    """The rule files named: a file as it is, a folder's .yml and .yaml files at any depth,
    in order of their paths. Links inside folders are skipped, not followed. ValueError for a
    path that does not exist."""
    for given in paths:
        path = Path(given)
        if path.is_dir():
            yield from _folder_files(path)
        elif not path.exists():
            raise ValueError(f"{given}: no such file or folder of rules")
        elif _regular(path):
            yield path
        else:
            yield Skipped(str(path), "not a regular file")


def _folder_files(folder: Path) -> Iterator[Path | Skipped]:
    found: list[Path | Skipped] = []
    for root, dirs, files in os.walk(folder, followlinks=False):
        dirs.sort()
        for name in files:
            path = Path(root) / name
            if not name.lower().endswith(RULE_SUFFIXES):
                continue
            if path.is_symlink():
                found.append(Skipped(str(path), "a link: links inside a folder are not followed"))
            elif _regular(path):
                found.append(path)
            else:
                found.append(Skipped(str(path), "not a regular file"))
    yield from sorted(found, key=lambda f: str(f if isinstance(f, Path) else f.file))


def read_rule_text(path: Path) -> str:
    """The text of a rule file; ValueError for one too large or not UTF-8."""
    with path.open("rb") as handle:
        data = handle.read(MAX_RULE_BYTES + 1)
    if len(data) > MAX_RULE_BYTES:
        raise ValueError(f"larger than {MAX_RULE_BYTES // 1024} KiB")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise ValueError(f"not UTF-8 text ({err.reason} at byte {err.start})") from err


def parse_file(path: Path) -> SigmaCollection:
    """The rules of one file, as pySigma reads its documents; errors stay with each rule."""
    documents = list(yaml.load_all(read_rule_text(path), Loader=SigmaYAMLLoader))  # noqa: S506
    for document in documents:
        if document is not None and not isinstance(document, dict):
            raise ValueError("a document of the file is not a mapping of a rule")
    collection: SigmaCollection = SigmaCollection.from_dicts(
        documents,
        collect_errors=True,
        source=SigmaRuleLocation(path),
        collect_filters=True,
        resolve_references=False,
        policy=POLICY,
    )
    return collection


def _reason(err: BaseException) -> str:
    text = str(err).splitlines()[0] if str(err) else type(err).__name__
    return text[:300]


# ---------------------------------------------------------------- rule sets


def _collections(
    paths: Iterable[PathLike], skipped: list[Skipped], stop: StopWhen
) -> list[SigmaCollection]:
    collections = []
    for item in rule_files(paths):
        stop.check()
        if isinstance(item, Skipped):
            skipped.append(item)
            continue
        try:
            collection = parse_file(item)
        except Exception as err:  # anything a file holds is reported, never raised
            skipped.append(Skipped(str(item), _reason(err)))
            continue
        # Errors of rules stay with their rules; the others are the file's own.
        of_rules = {id(e) for rule in collection.rules for e in rule.errors}
        skipped.extend(
            Skipped(str(item), _reason(e)) for e in collection.errors if id(e) not in of_rules
        )
        if not collection.rules and not collection.filters and not collection.errors:
            skipped.append(Skipped(str(item), "holds no rule"))
        collections.append(collection)
    return collections


def _merged(collections: list[SigmaCollection], skipped: list[Skipped]) -> list[Any]:
    """The rules of every file, with the filters of any file applied to the rules they name."""
    if not any(c.filters for c in collections):
        return [rule for c in collections for rule in c.rules]
    try:
        return list(SigmaCollection.merge(collections, resolve_references=False).rules)
    except Exception as err:
        skipped.append(Skipped("", f"the rule filters could not be applied: {_reason(err)}"))
        return [rule for c in collections for rule in c.rules]


def _file_of(rule: Any) -> str:
    source = getattr(rule, "source", None)
    return str(source.path) if source is not None else ""


def load_rules(
    paths: PathLike | Iterable[PathLike],
    *,
    stop: StopWhen = NEVER_STOP,
    mapped: Mapping | None = None,
) -> RuleSet:
    """Every rule of the files and folders named, each made usable or skipped with its reason.
    ValueError for a path that does not exist; stops as `stop` says (between files and
    rules)."""
    if isinstance(paths, str | os.PathLike):
        paths = [paths]
    mapped = mapped or mapping()
    skipped: list[Skipped] = []
    usable: list[HuntRule] = []
    unrecorded: dict[str, tuple[str, ...]] = {}
    for rule in _merged(_collections(paths, skipped, stop), skipped):
        stop.check()
        file = _file_of(rule)
        title = str(getattr(rule, "title", "") or "")
        if isinstance(rule, SigmaCorrelationRule) or not isinstance(rule, SigmaRule):
            skipped.append(Skipped(file, "correlation rules are not supported", title))
            continue
        try:
            made = hunt_rule(rule, mapped, file)
        except Unusable as err:
            skipped.append(Skipped(file, str(err), title))
            continue
        except Exception as err:  # a rule pySigma accepted but cannot evaluate
            skipped.append(Skipped(file, _reason(err), title))
            continue
        usable.append(made.rule)
        if made.unrecorded:
            unrecorded[made.rule.id or made.rule.title] = made.unrecorded
    return RuleSet(tuple(usable), tuple(skipped), unrecorded)
