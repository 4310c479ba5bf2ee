"""The viewer's page in a real browser: Debian's chromium, driven by Playwright.

The server is `vantrel view` itself, started as a user starts it; the expected counts and
texts come from the Python API on the same log. Each test leaves a screenshot in its output
folder."""

from __future__ import annotations

import shutil
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import vantrel
from vantrel.synth.generator import write_synthetic

playwright = pytest.importorskip("playwright.sync_api", reason="needs playwright (test extra)")
CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")

EVENTS = 3000
# Predicates are functions: the page's policy forbids evaluating strings as script.
STATUS_SHOWN = "() => document.querySelector('#status').textContent.startsWith('Showing')"


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("viewer") / "viewer.pml"
    write_synthetic(path, EVENTS, seed=21)
    return path


@pytest.fixture(scope="module")
def url(log_path: Path) -> Iterator[str]:
    server = subprocess.Popen(
        [sys.executable, "-m", "vantrel.cli", "view", str(log_path), "--no-browser", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert server.stdout is not None
    first = server.stdout.readline().strip()
    assert first.startswith("http://127.0.0.1:"), first
    yield first
    server.terminate()
    server.wait(timeout=30)


@pytest.fixture
def page(url: str) -> Iterator[Any]:
    with playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        tab = browser.new_page(viewport={"width": 1400, "height": 800})
        tab.goto(url)
        yield tab
        browser.close()


def shown_count(page: Any) -> int:
    """The first number of the status line ("Showing 1,234 of 3,000 events · 5 ms")."""
    words = page.inner_text("#status").split()
    return int(words[1].replace(",", ""))


def run_filter(page: Any, text: str) -> None:
    page.fill("#filter", text)
    page.press("#filter", "Enter")


def test_the_page_shows_every_event_and_a_filter_narrows_them(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    page.wait_for_function(STATUS_SHOWN)
    assert shown_count(page) == EVENTS
    where = "process_name ~ notepad"
    with vantrel.open(log_path) as log:
        expected = log.count(where)
    run_filter(page, where)
    page.wait_for_function(
        "n => document.querySelector('#status').textContent.startsWith(`Showing ${n} `)",
        arg=f"{expected:,}",
    )
    assert shown_count(page) == expected
    page.screenshot(path=str(tmp_path / "filtered.png"))


def test_a_syntax_error_is_shown_at_its_column(page: Any, tmp_path: Path) -> None:
    page.wait_for_function(STATUS_SHOWN)
    run_filter(page, "pid ==")
    page.wait_for_selector("#error:not([hidden])")
    assert "column 7" in page.inner_text("#error")
    page.screenshot(path=str(tmp_path / "error.png"))


def test_scrolling_to_the_end_and_opening_an_event(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    page.wait_for_function(STATUS_SHOWN)
    with vantrel.open(log_path) as log:
        (last,) = log.events(["process_name", "operation"], offset=EVENTS - 1)
    page.eval_on_selector("#scroller", "s => { s.scrollTop = s.scrollHeight; }")
    # The last row drawn becomes the last event once its block has been fetched.
    page.wait_for_function(
        "([name, operation]) => { const r = document.querySelectorAll('#rows .row:not(.pending)');"
        " if (!r.length) return false; const t = r[r.length - 1].textContent;"
        " return t.includes(name) && t.includes(operation); }",
        arg=[last["process_name"], last["operation"]],
    )
    page.locator("#rows .row:not(.pending)").last.click()
    page.wait_for_function(
        "() => !document.querySelector('#properties').textContent.includes('Select an event')"
    )
    assert str(EVENTS - 1) in page.inner_text("#properties")
    page.screenshot(path=str(tmp_path / "properties.png"))
