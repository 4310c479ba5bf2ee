"""Typing: the committed stub of the extension is current and installed; vantrel is strict-clean."""

from __future__ import annotations

import subprocess
import sys
from importlib import resources
from pathlib import Path

import _pml_core
import pytest

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "_pml_core.pyi"
REGENERATE = "pybind11-stubgen _pml_core -o ."


def test_committed_stub_matches_a_fresh_generation(tmp_path: Path) -> None:
    pytest.importorskip("pybind11_stubgen")
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "_pml_core", "-o", str(tmp_path)],
        check=True,
        capture_output=True,
        cwd=tmp_path,
    )
    fresh = (tmp_path / "_pml_core.pyi").read_text(encoding="utf-8")
    assert STUB.read_text(encoding="utf-8") == fresh, f"stale stub: run `{REGENERATE}`"


def test_stub_is_installed_beside_the_extension() -> None:
    installed = Path(_pml_core.__file__).with_name("_pml_core.pyi")
    assert installed.is_file()
    current = STUB.read_text(encoding="utf-8")
    assert installed.read_text(encoding="utf-8") == current, "reinstall after regenerating the stub"


def test_package_is_marked_typed() -> None:
    assert resources.files("vantrel").joinpath("py.typed").is_file()


def test_vantrel_passes_mypy_strict(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache")],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr
