"""The viewer's Detections tab in a real browser: `vantrel view --rules` lists the rules that
fired, and a click on one shows exactly its events."""

from __future__ import annotations

from pathlib import Path

import pytest
from hunting import rule_text, write_rules
from test_viewer_browser import CHROMIUM, COUNT_SHOWN, STATUS_SHOWN, started_viewer

from vantrel.synth.hunting import write_hunting_scenario

playwright = pytest.importorskip("playwright.sync_api", reason="needs playwright (test extra)")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")

RULES = {
    "loads.yml": rule_text(
        "image_load", "s:\n    ImageLoaded|endswith: '.dll'\ncondition: s", title="Any load"
    ),
    "run.yml": rule_text(
        "registry_set",
        "s:\n    TargetObject|contains: '\\CurrentVersion\\Run\\'\ncondition: s",
        title="Run value",
        level="critical",
    ),
}


def test_a_rule_of_the_tab_shows_its_events(tmp_path: Path) -> None:
    planted = write_hunting_scenario(tmp_path / "hunting.pml")
    loads = sorted(planted.indices("payload loaded", "system dll loaded"))
    folder = write_rules(tmp_path / "rules", RULES)
    with (
        started_viewer([planted.path], ("--rules", str(folder))) as viewer,
        playwright.sync_playwright() as p,
    ):
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1400, "height": 800})
        page.goto(viewer.new_url())
        page.wait_for_function(STATUS_SHOWN)
        tab = page.locator("#tabs button[data-tab=detections]")
        tab.wait_for(state="visible")
        tab.click()
        rows = page.locator("#detections-body tr.clickable")
        rows.first.wait_for()
        listed = [[c.inner_text() for c in r.locator("td").all()] for r in rows.all()]
        assert [row[:2] for row in listed] == [["Run value", "critical"], ["Any load", "high"]]
        assert listed[1][3] == str(len(loads))
        rows.nth(1).click()
        page.wait_for_function(COUNT_SHOWN, arg=len(loads))
        assert page.input_value("#filter") == f"event_index in ({', '.join(map(str, loads))})"
        assert not page.locator("#tab-events").is_hidden()
        browser.close()
