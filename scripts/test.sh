#!/usr/bin/env bash
# Sets everything up and runs the test suite, then the short sanitizer fuzz run and the
# ThreadSanitizer race test (set VANTREL_SKIP_FUZZ=1 to leave those out).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
.venv/bin/python -m pytest -q "$@"
if [ "${VANTREL_SKIP_FUZZ:-0}" != "1" ]; then
    "$root/scripts/fuzz_ci.sh"
fi
