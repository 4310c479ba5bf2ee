#!/usr/bin/env bash
# Sets everything up and runs the test suite, then the short sanitizer fuzz run and the
# ThreadSanitizer race test (set VANTREL_SKIP_FUZZ=1 to leave those out), then the Windows
# cross-compile check (VANTREL_SKIP_CROSS=1 leaves it out).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
# The viewer's browser tests drive Debian's chromium (no browser is downloaded).
if ! command -v chromium >/dev/null 2>&1; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq chromium >/dev/null
fi
# The test-only module _pml_testing is built beside the installed extension, from the same
# sources, and never installed.
cmake -S . -B build/testing -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTING=ON \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build build/testing --target _pml_testing -j2 >/dev/null
PYTHONPATH="$root/build/testing" .venv/bin/python -m pytest -q "$@"
if [ "${VANTREL_SKIP_FUZZ:-0}" != "1" ]; then
    "$root/scripts/fuzz_ci.sh"
fi
if [ "${VANTREL_SKIP_CROSS:-0}" != "1" ]; then
    "$root/scripts/cross_check.sh"
fi
