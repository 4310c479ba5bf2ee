#!/usr/bin/env bash
# Makes the README's pictures of the viewer (docs/viewer.png, docs/viewer-timeline.png,
# docs/viewer-find.png, docs/viewer-tree.png, docs/viewer-summary.png, docs/viewer-rules.png)
# by running the browser tests, which save them where VANTREL_SCREENSHOT_DIR says.
# Usage: scripts/viewer_screenshots.sh  (from anywhere; needs chromium and the test extra)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
python="${PYTHON:-$root/.venv/bin/python}"
export PYTHONPATH="${PYTHONPATH:-$root/build/dev:$root}"
VANTREL_SCREENSHOT_DIR="$root/docs" "$python" -m pytest -q -p no:cacheprovider \
    tests/test_viewer_browser.py \
    -k "properties_show_the_stack or dragging_across_the_timeline or find_moves_between or tree_shows_lifetimes or summaries_sort or filter_dialog"
ls -l docs/viewer.png docs/viewer-timeline.png docs/viewer-find.png docs/viewer-tree.png \
    docs/viewer-summary.png docs/viewer-rules.png
