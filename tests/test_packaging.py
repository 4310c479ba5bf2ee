"""Packaging: quick start-up (lazy submodules and commands), the command's entry points, version
and completion, the extension's build details and its own PCRE2, portable C++ sources, and the
build matrix for other systems."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import _pml_core
import click
import pytest
from shared import run_child

import vantrel
from vantrel.cli import LAZY_COMMANDS, LazyCommand, main
from vantrel.synth.generator import write_synthetic

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = Path(sys.executable).with_name("vantrel")
# Optional or heavy libraries that neither `import vantrel` nor `vantrel --help` may load.
HEAVY = ("pyarrow", "pandas", "numpy", "polars", "duckdb", "dask", "distributed", "starlette")


def loaded_modules(script: str) -> set[str]:
    """The modules loaded in a fresh interpreter after `script` ran."""
    out = run_child(f"{script}\nimport json, sys\nprint(json.dumps(sorted(sys.modules)))")
    return set(json.loads(out.splitlines()[-1]))


def test_import_loads_no_optional_library_or_lazy_submodule() -> None:
    loaded = loaded_modules("import vantrel")
    assert not {m for m in loaded if m.split(".")[0] in HEAVY}
    lazy = {
        "vantrel.sets.sql",
        "vantrel.sets.dask",
        "vantrel.analysis.views",
        "vantrel.sets.logset",
    }
    assert not lazy & loaded


def test_lazy_submodules_and_names_resolve_on_first_use(tmp_path: Path) -> None:
    log = tmp_path / "a.pml"
    write_synthetic(log, 500)
    script = f"""
import importlib, vantrel
for name, module in sorted(vantrel.LAZY_SUBMODULES.items()):
    assert getattr(vantrel, name) is importlib.import_module(module), name
from vantrel import LogSet, open_many
assert open_many is vantrel.logset.open_many and LogSet is vantrel.logset.LogSet
n = vantrel.sql.query(vantrel.open({str(log)!r}), "SELECT count(*) AS n FROM events")
print(n.column("n").to_pylist()[0], vantrel.__version__)
"""
    count, version = run_child(script).split()
    assert (int(count), version) == (500, metadata.version("vantrel"))


def test_unknown_attribute_is_an_attribute_error() -> None:
    with pytest.raises(AttributeError, match="no attribute 'nonexistent'"):
        vantrel.nonexistent  # noqa: B018
    assert {"sql", "dask", "open_many", "__version__"} <= set(dir(vantrel))


def test_help_lists_every_command_without_importing_them() -> None:
    out = run_child(
        "from vantrel.cli import main\n"
        "try:\n    main(['--help'])\nexcept SystemExit:\n    pass\n"
        "import json, sys\nprint(json.dumps(sorted(sys.modules)))"
    )
    help_text, modules = out.rsplit("\n", 2)[0], set(json.loads(out.splitlines()[-1]))
    listed = re.findall(r"^  (\S+)  ", help_text.split("Commands:")[1], re.M)
    assert listed == sorted({*main.commands, *LAZY_COMMANDS})
    assert not {module for module, _, _ in LAZY_COMMANDS.values()} & modules
    assert not {m for m in modules if m.split(".")[0] in HEAVY}


@pytest.mark.parametrize("name", sorted(LAZY_COMMANDS))
def test_lazy_command_stands_for_the_real_one(name: str) -> None:
    stand_in = LazyCommand(name, *LAZY_COMMANDS[name])
    real = stand_in.load()
    assert real.name == name and name not in main.commands
    for limit in (45, 1000):
        assert stand_in.get_short_help_str(limit) == real.get_short_help_str(limit)
    # Running or completing it goes through a context of the real command.
    with click.Context(main) as parent:
        ctx = stand_in.make_context(name, ["--help"], parent, resilient_parsing=True)
    assert ctx.command is real


def test_version_names_package_and_build_the_same_way_from_both_entry_points() -> None:
    by_script = subprocess.run([SCRIPT, "--version"], capture_output=True, text=True, check=True)
    by_module = subprocess.run(
        [sys.executable, "-m", "vantrel", "--version"], capture_output=True, text=True, check=True
    )
    assert by_script.stdout == by_module.stdout
    lines = by_script.stdout.splitlines()
    assert lines[0] == f"vantrel {metadata.version('vantrel')}"
    info = _pml_core.build_info()
    assert f"{info['compiler']}, PCRE2 {info['pcre2']} (" in lines[1]
    assert lines[1].endswith(f"SIMD {info['simd']}")


def test_build_info_describes_the_linked_pcre2() -> None:
    info = _pml_core.build_info()
    assert set(info) == {"compiler", "pcre2", "pcre2_jit", "pcre2_static", "simd"}
    assert re.fullmatch(r"(GCC|Clang|Apple Clang|MSVC) \d+\.\d+\.\d+", info["compiler"])
    assert info["simd"] in {"AVX-512", "AVX2", "AVX", "SSE4.2", "SSE2", "SVE", "NEON", "none"}
    assert info["pcre2_static"] is True and isinstance(info["pcre2_jit"], bool)
    # The version the library reports is the one the system's package installed.
    system = subprocess.run(
        ["pkg-config", "--modversion", "libpcre2-8"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert info["pcre2"].startswith(system + " ")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_no_system_pcre2_is_linked_or_loaded(tmp_path: Path) -> None:
    log = tmp_path / "a.pml"
    write_synthetic(log, 300)
    linked = subprocess.run(["ldd", _pml_core.__file__], capture_output=True, text=True).stdout
    assert "pcre2" not in linked
    script = f"""
import _pml_core
core = _pml_core.VantrelCore({str(log)!r})
matched = len(core.filter_indices(["path", "regex", "(?i)windows.*\\\\.dll$"], 0))
print(matched, sum("libpcre2" in line for line in open("/proc/self/maps")))
"""
    matched, pcre2_maps = map(int, run_child(script).split())
    assert matched > 0 and pcre2_maps == 0


def complete(words: str, cword: int) -> list[str]:
    """What bash completion offers after `words`, the cword-th word being completed."""
    env = {**os.environ, "_VANTREL_COMPLETE": "bash_complete", "COMP_WORDS": words}
    env["COMP_CWORD"] = str(cword)
    done = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, check=True)
    return [line.split(",", 1)[1] for line in done.stdout.splitlines()]


@pytest.mark.parametrize(
    ("words", "cword", "expected"),
    [
        ("vantrel tr", 1, ["tree"]),
        ("vantrel co", 1, ["convert", "count"]),
        ("vantrel tree --wh", 2, ["--where"]),  # a command loaded only to complete its options
        ("vantrel count --ti", 2, ["--timeout"]),
    ],
)
def test_completion_offers_commands_and_their_options(
    words: str, cword: int, expected: list[str]
) -> None:
    assert complete(words, cword) == expected


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_scripts_for_each_shell(shell: str) -> None:
    env = {**os.environ, "_VANTREL_COMPLETE": f"{shell}_source"}
    done = subprocess.run([SCRIPT], env=env, capture_output=True, text=True, check=True)
    assert "_VANTREL_COMPLETE" in done.stdout


# Spellings only GCC and Clang understand; pml_portable.h and pml_build_info.cpp hold the few
# that stand behind a check of the compiler.
GNU_ONLY = re.compile(
    r"__builtin_|__attribute__|__int128|#\s*pragma\s+GCC|__restrict__|__extension__|\btypeof\b"
)
PORTABLE = {"pml_portable.h", "pml_build_info.cpp"}


def test_sources_hold_no_gnu_only_spellings() -> None:
    sources = [
        path
        for folder in ("cpp", "fuzz", "bench", "tests/native")
        for path in (ROOT / folder).rglob("*")
        if path.suffix in {".cpp", ".h"} and path.name not in PORTABLE
    ]
    assert len(sources) > 30
    found = [
        f"{path.relative_to(ROOT)}:{n}: {line.strip()}"
        for path in sources
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if GNU_ONLY.search(line)
    ]
    assert not found


def test_every_cibuildwheel_platform_has_a_runner_in_the_workflow() -> None:
    yaml = pytest.importorskip("yaml")
    tomllib = pytest.importorskip("tomllib")  # Python 3.11 on
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["cibuildwheel"]
    workflow = yaml.safe_load((ROOT / ".github" / "workflows" / "wheels.yml").read_text())
    runners = workflow["jobs"]["wheels"]["strategy"]["matrix"]["include"]
    families = {"linux": "ubuntu", "macos": "macos", "windows": "windows"}
    for system, prefix in families.items():
        built = {r["archs"] for r in runners if r["os"].startswith(prefix)}
        assert built == set(config[system]["archs"]), system
    assert config["build"] == [f"cp3{minor}-*" for minor in range(10, 14)]
    assert "scripts/smoke_test.py" in config["test-command"]
