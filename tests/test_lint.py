"""The tree stays formatted and lint-clean: ruff for Python, clang-format for C++."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CPP_FOLDERS = ("cpp", "fuzz", "bench", "tests/native")
PYTHON_FOLDERS = ("vantrel", "tests", "bench", "fuzz", "scripts")


def tool(name: str) -> str:
    found = shutil.which(name, path=str(Path(sys.executable).parent)) or shutil.which(name)
    if found is None:
        pytest.skip(f"needs {name} (test extra)")
    return found


@pytest.mark.parametrize("args", [["check"], ["format", "--check"]], ids=["check", "format"])
def test_ruff(args: list[str]) -> None:
    folders = [f for f in PYTHON_FOLDERS if (ROOT / f).is_dir()]
    result = subprocess.run(
        [tool("ruff"), *args, *folders], capture_output=True, text=True, cwd=ROOT
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_clang_format() -> None:
    sources = sorted(
        str(path)
        for folder in CPP_FOLDERS
        for path in (ROOT / folder).rglob("*")
        if path.suffix in {".cpp", ".h"}
    )
    result = subprocess.run(
        [tool("clang-format"), "--dry-run", "-Werror", *sources],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stderr[-4000:]
