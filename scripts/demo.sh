#!/usr/bin/env bash
# Sets everything up, writes the built-in sample log and shows what the reader sees in it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
exec .venv/bin/vantrel demo "$@"
