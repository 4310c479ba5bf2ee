"""Smoke test of an installed Vantrel, run by the interpreter of the environment it is installed
in and from a folder outside the project: `vantrel --version`, `vantrel demo`, a count, a filter,
to_arrow (when pyarrow is installed), and that the extension does not use the system's PCRE2.

scripts/check_wheel.sh runs it on the wheel built here, cibuildwheel on every wheel it builds.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import _pml_core

import vantrel

EVENTS = 20_000
FILTER = 'operation ~ "^RegOpenKey$" and pid >= 1'


def run(*args: str) -> str:
    """Output of the vantrel command started as `python -m vantrel`."""
    done = subprocess.run(
        [sys.executable, "-m", "vantrel", *args], check=True, capture_output=True, text=True
    )
    return done.stdout


def check_entry_point() -> None:
    script = shutil.which("vantrel", path=str(Path(sys.executable).parent))
    assert script, f"no vantrel command beside {sys.executable}"
    out = subprocess.run([script, "--version"], check=True, capture_output=True, text=True)
    print(out.stdout, end="")
    assert out.stdout.startswith(f"vantrel {vantrel.__version__}\n"), out.stdout


def check_reads(log: Path) -> None:
    shown = run("demo", "--events", str(EVENTS), "--path", str(log))
    assert "== Capture ==" in shown, shown[:500]
    total = int(run("count", str(log)))
    matched = int(run("count", str(log), "--where", FILTER))
    print(f"{total} events, {matched} RegOpenKey")
    assert total == EVENTS and 0 < matched < total, (total, matched)
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        print("to_arrow: skipped (pyarrow is not installed)")
        return
    with vantrel.open(str(log)) as opened:
        table = opened.to_arrow(["pid", "operation"], where=FILTER)
    assert table.num_rows == matched, (table.num_rows, matched)
    assert set(table.column("operation").to_pylist()) == {"RegOpenKey"}
    print(f"to_arrow: {table.num_rows} rows")


def check_own_pcre2() -> None:
    """The extension carries its own PCRE2: its static archive linked in, or a copy the wheel's
    repair put beside it; nothing of the system's is linked or loaded."""
    info = _pml_core.build_info()
    print(f"extension: {_pml_core.__file__}\nbuild: {info}")
    installed = Path(_pml_core.__file__).resolve().parent
    if sys.platform.startswith("linux"):
        linked = subprocess.run(
            ["ldd", _pml_core.__file__], check=True, capture_output=True, text=True
        ).stdout
        print(linked, end="")
        assert all(own_copy(line, installed) for line in linked.splitlines()), linked
        maps = Path("/proc/self/maps").read_text()
        assert all(own_copy(line, installed) for line in maps.splitlines()), "system PCRE2"
    elif sys.platform == "darwin":
        linked = subprocess.run(
            ["otool", "-L", _pml_core.__file__], check=True, capture_output=True, text=True
        ).stdout
        print(linked, end="")
        assert all(own_copy(line, installed) for line in linked.splitlines()[1:]), linked


def own_copy(line: str, installed: Path) -> bool:
    """Whether a line of ldd, otool or /proc/self/maps names no PCRE2 but one inside the
    installed package's folder (auditwheel's vantrel.libs, delocate's .dylibs)."""
    if "pcre2" not in line:
        return True
    path = next((word for word in line.split() if "pcre2" in word and "/" in word), "")
    return path.startswith(("@loader_path", str(installed)))


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        check_entry_point()
        check_reads(Path(folder) / "sample.pml")
        check_own_pcre2()
    print("smoke test: OK")


if __name__ == "__main__":
    main()
