#!/usr/bin/env bash
# Prepares a fresh machine: a virtual environment in .venv with the package and its test tools,
# the extension built into it (PCRE2 comes from the bundled source). Later runs skip the build
# while its inputs are unchanged: their hash is kept in .venv beside the install.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
stamp=".venv/vantrel-build.sha256"

# Everything an install reads: the C++ and CMake sources, the bundled PCRE2, the package (copied
# into the environment), its metadata, and this script's own steps.
inputs_hash() {
    find cpp cmake third_party vantrel CMakeLists.txt pyproject.toml _pml_core.pyi \
        scripts/setup.sh -type f ! -name '*.pyc' -print0 |
        LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

hash="$(inputs_hash)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] &&
    .venv/bin/python -c "import _pml_core, vantrel" >/dev/null 2>&1; then
    exit 0
fi

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
    .venv/bin/python -m pip install -q --upgrade pip
fi
rm -f "$stamp"
.venv/bin/python -m pip install -q ".[test]"
echo "$hash" >"$stamp"
