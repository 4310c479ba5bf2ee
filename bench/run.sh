#!/usr/bin/env bash
# Sets everything up, builds the floor module and runs the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root"
pybind11_dir="$(.venv/bin/python -m pybind11 --cmakedir 2>/dev/null || true)"
if [ -z "$pybind11_dir" ]; then
    .venv/bin/python -m pip install -q pybind11
    pybind11_dir="$(.venv/bin/python -m pybind11 --cmakedir)"
fi
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -Dpybind11_DIR="$pybind11_dir" -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build build/bench --target _pml_bench -j2 >/dev/null
PYTHONPATH="$root/build/bench" exec .venv/bin/python bench/run.py "$@"
