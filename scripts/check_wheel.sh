#!/usr/bin/env bash
# Installs the wheel in dist/ (with its arrow extra) into a new virtual environment without the
# system's site-packages and runs the smoke test (scripts/smoke_test.py) there, from a folder
# outside the project. Run after scripts/wheel.sh.
#
# Environment: PYTHON, the interpreter the wheel was built for (default python3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
wheels=("$root"/dist/vantrel-*.whl)
[ -f "${wheels[0]}" ] || { echo "check: no wheel in dist/ (run scripts/wheel.sh)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "${wheels[0]}[arrow]"
cd "$work"
"$work/venv/bin/python" "$root/scripts/smoke_test.py"
