#!/usr/bin/env bash
# Prepares a fresh machine: the system packages the build needs (PCRE2's development files, whose
# static archive goes into the extension, and pkg-config), a virtual environment in .venv with the
# package and its test tools, and the extension built into it. Later runs skip the build while its
# inputs are unchanged: their hash is kept in .venv beside the install.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
stamp=".venv/vantrel-build.sha256"

need_pkgs=()
command -v pkg-config >/dev/null 2>&1 || need_pkgs+=(pkg-config)
pkg-config --exists libpcre2-8 2>/dev/null || need_pkgs+=(libpcre2-dev)
if [ ${#need_pkgs[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need_pkgs[@]}"
fi

# Everything an install reads: the C++ and CMake sources, the package (copied into the
# environment), its metadata, this script's own steps, and the PCRE2 archive linked in (a
# security update of the system's package rebuilds the extension).
inputs_hash() {
    {
        find cpp cmake licenses vantrel CMakeLists.txt pyproject.toml _pml_core.pyi \
            scripts/setup.sh -type f ! -name '*.pyc' -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
        find "$(pkg-config --variable=libdir libpcre2-8)" -maxdepth 1 -name 'libpcre2-8.a' \
            -exec sha256sum {} +
    } | sha256sum | cut -d' ' -f1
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
