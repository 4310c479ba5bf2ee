"""The files of a set of logs: the paths, glob patterns and directories that name them, in the
order a set reads them, and the parts of rolled-over captures by their names ("name.PML", then
"name-1.PML", "name-2.PML", ...)."""

from __future__ import annotations

import glob
import itertools
import os
import re
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

from vantrel.errors import LogError

PathLike = str | os.PathLike[str]
GLOB_CHARACTERS = frozenset("*?[")
LOG_SUFFIX = ".pml"
# The parts of a rolled-over capture: "name.PML", then "name-1.PML", "name-2.PML", ...
ROLLOVER_NAME = re.compile(r"^(?P<stem>.+?)(?:-(?P<part>[1-9][0-9]*))?(?P<ext>\.pml)$", re.I)


def expand_paths(paths_or_glob: PathLike | Iterable[PathLike]) -> list[Path]:
    """The log files named by a path, a glob pattern ("captures/*.PML", "**" recurses), a
    directory (its .pml files) or a list of these, each file once, in order of directory and
    name (numbers in names by value; a rolled-over capture's parts in their order). LogError
    when a name matches no file; ValueError for an empty list."""
    items = [paths_or_glob] if isinstance(paths_or_glob, str | os.PathLike) else paths_or_glob
    found: dict[Path, Path] = {}
    named = False
    for item in items:
        named = True
        for path in matching_files(os.fspath(item)):
            found.setdefault(path.resolve(), path)
    if not named:
        raise ValueError("name at least one log")
    return sorted(found.values(), key=path_order)


def matching_files(text: str) -> list[Path]:
    """The files one path, pattern or directory names."""
    path = Path(text)
    if path.is_dir():
        logs = [p for p in path.iterdir() if p.suffix.lower() == LOG_SUFFIX and p.is_file()]
        if not logs:
            raise LogError(f"{text}: no {LOG_SUFFIX} files in this directory")
        return logs
    if path.exists() or not GLOB_CHARACTERS.intersection(text):
        if not path.is_file():
            raise LogError(f"{text}: no such file")
        return [path]
    matched = [Path(p) for p in glob.glob(text, recursive=True) if Path(p).is_file()]
    if not matched:
        raise LogError(f"no file matches {text!r}")
    return matched


def natural(text: str) -> tuple[tuple[int, int | str], ...]:
    """A sort key that orders the numbers in a text by value ("host2" before "host10")."""
    pieces = re.split(r"([0-9]+)", text)
    return tuple((1, int(p)) if p.isdigit() else (0, p) for p in pieces)


def rollover_place(path: Path) -> tuple[str, int]:
    """The capture a file's name says it is a part of, and which part (0 for the first)."""
    match = ROLLOVER_NAME.match(path.name)
    if match is None:
        return path.name, 0
    return match["stem"] + match["ext"].lower(), int(match["part"] or 0)


def path_order(path: Path) -> tuple[Any, ...]:
    stem, part = rollover_place(path)
    return natural(str(path.parent)), natural(stem), part, path.name


def rollover_groups(paths: Sequence[Path]) -> list[list[Path]]:
    """The files grouped into rolled-over captures by their names, each group in the order of
    its parts. LogError when a part is missing between two that are given."""
    groups: dict[tuple[Path, str], list[Path]] = {}
    for path in sorted(paths, key=path_order):
        groups.setdefault((path.parent, rollover_place(path)[0]), []).append(path)
    for group in groups.values():
        numbers = [rollover_place(p)[1] for p in group]
        for before, after in itertools.pairwise(zip(numbers, group, strict=True)):
            if after[0] != before[0] + 1:
                raise LogError(
                    f"{after[1].name} does not follow {before[1].name}: "
                    f"the part between them is missing"
                )
    return list(groups.values())
