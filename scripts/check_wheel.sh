#!/usr/bin/env bash
# Installs the wheel in dist/ (with its arrow extra) into a new virtual environment without the
# system's site-packages and checks it as a user would, from a folder outside the project:
# `vantrel --version`, `vantrel demo`, a count, a filter and to_arrow, and that the extension
# neither links nor loads the system's PCRE2. Run after scripts/wheel.sh.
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
export PATH="$work/venv/bin:$PATH"

echo "check: vantrel --version"
vantrel --version
echo "check: vantrel demo"
vantrel demo --events 20000 --path sample.pml >demo.txt
grep -q "== Capture ==" demo.txt
echo "check: count and filter"
total="$(vantrel count sample.pml)"
matched="$(vantrel count sample.pml --where 'operation ~ "^RegOpenKey$" and pid >= 1')"
echo "  $total events, $matched RegOpenKey"
[ "$total" -eq 20000 ] && [ "$matched" -gt 0 ] && [ "$matched" -lt "$total" ]

echo "check: to_arrow, and no PCRE2 from the system"
python - "$matched" <<'EOF'
import sys
from pathlib import Path

import _pml_core
import vantrel

with vantrel.open("sample.pml") as log:
    table = log.to_arrow(["pid", "operation"], where='operation ~ "^RegOpenKey$" and pid >= 1')
assert table.num_rows == int(sys.argv[1]), (table.num_rows, sys.argv[1])
assert set(table.column("operation").to_pylist()) == {"RegOpenKey"}
info = _pml_core.build_info()
assert info["pcre2_bundled"], info
loaded = [line for line in Path("/proc/self/maps").read_text().splitlines() if "pcre2" in line]
assert not loaded, loaded
print(f"  {table.num_rows} rows; extension {_pml_core.__file__}")
EOF
extension="$(python -c 'import _pml_core; print(_pml_core.__file__)')"
ldd "$extension"
if ldd "$extension" | grep -q pcre2; then
    echo "check: the extension links the system's PCRE2" >&2
    exit 1
fi
echo "check: OK"
