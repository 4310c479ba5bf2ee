"""The viewer's page in a real browser: Debian's chromium, driven by Playwright.

The server is `vantrel view` itself, started as a user starts it, on a synthetic log and a
small crafted one; each page opens a new one-time URL of it (Enter on its input, as a user asks
for one). The expected counts and texts come from the Python API on the same logs.
Each test leaves a screenshot in its output folder; with VANTREL_SCREENSHOT_DIR set, two of
them also write the pictures of the README there."""

from __future__ import annotations

import contextlib
import http.server
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from collections import Counter
from collections.abc import Iterator
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import pytest

import vantrel
from vantrel.synth.detail import fs
from vantrel.synth.detail import process as dp
from vantrel.synth.generator import write_synthetic
from vantrel.synth.writer import Event, Log, Process, filetime, write_log
from vantrel.viewer.links import private_folder, redirect_file

playwright = pytest.importorskip("playwright.sync_api", reason="needs playwright (test extra)")
CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Debian's chromium")

EVENTS = 3000
# A path that needs every kind of quoting: both quotes, backslashes, pattern syntax.
ODD_PATH = 'C:\\it\'s "odd" (1) [x]+.txt'
ODD_EVENTS, OTHER_EVENTS = 3, 2
# The second log's process: the right-to-left override would show it as "evilexe.png".
DISGUISED = "evil\u202egnp.exe"
SCREENSHOT_DIR = "VANTREL_SCREENSHOT_DIR"
# Predicates are functions: the page's policy forbids evaluating strings as script.
STATUS_SHOWN = "() => document.querySelector('#status').textContent.startsWith('Showing')"
COUNT_SHOWN = "n => document.querySelector('#status').textContent.startsWith(`Showing ${n} `)"
# The table's columns until the analyst picks others.
COLUMNS_SHOWN = ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail_text"]
PROPERTIES_SHOWN = "() => document.querySelector('#properties h2') !== null"


@pytest.fixture(scope="module")
def log_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("viewer") / "viewer.pml"
    write_synthetic(path, EVENTS, seed=21)
    return path


@pytest.fixture(scope="module")
def odd_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The second log: events 0, 2 and 3 on ODD_PATH, 1 and 4 on another file."""
    path = tmp_path_factory.mktemp("viewer") / "odd.pml"
    start = filetime(datetime(2024, 2, 3, 4, 5, 6, tzinfo=timezone.utc))
    paths = [ODD_PATH, "C:\\plain.txt", ODD_PATH, ODD_PATH, "C:\\plain.txt"]
    events = [
        Event(process_index=0, tid=1, operation=fs.OP_READ_FILE, timestamp=start + i * 10**7,
              detail=fs.read_write(p, 0, 10))
        for i, p in enumerate(paths)
    ]  # fmt: skip
    process = Process(0, pid=4, process_name=DISGUISED, start_time=start - 10**7)
    write_log(path, Log(processes=[process], events=events))
    return path


@dataclass
class Viewer:
    """A running `vantrel view` of `paths`, which makes a new one-time URL on each Enter."""

    process: subprocess.Popen[str]
    paths: list[Path]

    def new_url(self) -> str:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()


@contextlib.contextmanager
def started_viewer(paths: list[Path], options: tuple[str, ...] = ()) -> Iterator[Viewer]:
    command = [sys.executable, "-m", "vantrel.cli", "view", *map(str, paths), *options]
    server = subprocess.Popen(
        [*command, "--no-browser", "--port", "0"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert server.stdout is not None
    first = server.stdout.readline().strip()
    assert first.startswith("http://127.0.0.1:"), first
    yield Viewer(server, paths)
    server.terminate()
    server.wait(timeout=30)


@pytest.fixture(scope="module")
def viewer(log_path: Path, odd_path: Path) -> Iterator[Viewer]:
    with started_viewer([log_path, odd_path]) as running:
        yield running


@pytest.fixture
def browser() -> Iterator[Any]:
    with playwright.sync_playwright() as p:
        launched = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield launched
        launched.close()


@pytest.fixture
def page(viewer: Viewer, browser: Any) -> Any:
    tab = browser.new_page(viewport={"width": 1400, "height": 800})
    tab.goto(viewer.new_url())
    tab.wait_for_function(STATUS_SHOWN)
    return tab


def drag_between(page: Any, start: tuple[float, float], end: tuple[float, float]) -> None:
    page.mouse.move(*start)
    page.mouse.down()
    page.mouse.move(*end, steps=6)
    page.mouse.up()


def shoot(page: Any, tmp_path: Path, name: str, readme_name: str | None = None) -> None:
    """A screenshot in the test's folder, and for the README where VANTREL_SCREENSHOT_DIR
    says."""
    page.screenshot(path=str(tmp_path / name))
    folder = os.environ.get(SCREENSHOT_DIR)
    if folder and readme_name:
        page.screenshot(path=str(Path(folder) / readme_name))


def shown_count(page: Any) -> int:
    """The first number of the status line ("Showing 1,234 of 3,000 events · 5 ms")."""
    words = page.inner_text("#status").split()
    return int(words[1].replace(",", ""))


def wait_for_count(page: Any, count: int) -> None:
    page.wait_for_function(COUNT_SHOWN, arg=f"{count:,}")


def wait_for_rows(page: Any) -> None:
    """Until the rows in view have arrived."""
    page.wait_for_function(
        "() => document.querySelector('#rows .row') && !document.querySelector('#rows .pending')"
    )


def run_filter(page: Any, text: str) -> None:
    page.fill("#filter", text)
    page.press("#filter", "Enter")


def loaded_rows(page: Any) -> list[dict[str, Any]]:
    """The rows drawn: their event index, whether marked, and the texts of their cells."""
    return list(
        page.eval_on_selector_all(
            "#rows .row:not(.pending)",
            "rows => rows.map(r => ({event: Number(r.dataset.event),"
            " marked: r.classList.contains('marked'),"
            " cells: Array.from(r.children, c => c.textContent)}))",
        )
    )


def selected(page: Any) -> dict[str, Any]:
    """The selected row: its position, its event index once loaded, and whether the whole row
    lies inside the table's visible area."""
    return dict(
        page.evaluate(
            "() => { const r = document.querySelector('#rows .row.selected');"
            " if (!r) return {position: -1, event: -1, inView: false};"
            " const box = r.getBoundingClientRect();"
            " const s = document.querySelector('#scroller').getBoundingClientRect();"
            " return {position: Number(r.dataset.position), event: Number(r.dataset.event ?? -1),"
            " inView: box.top >= s.top + 20 && box.bottom <= s.bottom + 1}; }"
        )
    )


def events_of(path: Path, where: str | None = None) -> list[int]:
    with vantrel.open(path) as log:
        return [r["event_index"] for r in log.events(["event_index"], where)]


# --- filtering --------------------------------------------------------------------------------


def test_the_page_shows_every_event_and_a_filter_narrows_them(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    assert shown_count(page) == EVENTS
    where = "process_name ~ notepad"
    expected = len(events_of(log_path, where))
    run_filter(page, where)
    wait_for_count(page, expected)
    shoot(page, tmp_path, "filtered.png")


def test_a_syntax_error_is_shown_at_its_column(page: Any, tmp_path: Path) -> None:
    run_filter(page, "pid ==")
    page.wait_for_selector("#error:not([hidden])")
    assert "column 7" in page.inner_text("#error")
    shoot(page, tmp_path, "error.png")


@pytest.mark.parametrize(
    ("choice", "expected"), [("Include", ODD_EVENTS), ("Exclude", OTHER_EVENTS)]
)
def test_right_click_includes_or_excludes_a_value_with_quotes_and_backslashes(
    page: Any, odd_path: Path, tmp_path: Path, choice: str, expected: int
) -> None:
    page.select_option("#log", index=1)
    wait_for_count(page, ODD_EVENTS + OTHER_EVENTS)
    cell = page.locator("#rows .row:not(.pending) .cell[data-column=path]").first
    assert cell.inner_text() == ODD_PATH
    cell.click(button="right")
    page.locator("#context-menu button", has_text=f"{choice} '").click()
    wait_for_count(page, expected)
    wait_for_rows(page)
    text = page.input_value("#filter")
    assert text.startswith("path ")
    # The text the page wrote means the same to the library.
    kept = events_of(odd_path, text)
    assert kept == ([0, 2, 3] if choice == "Include" else [1, 4])
    assert {r["cells"][4] for r in loaded_rows(page)} == (
        {ODD_PATH} if choice == "Include" else {"C:\\plain.txt"}
    )
    shoot(page, tmp_path, f"{choice.lower()}.png")


def test_directional_controls_are_shown_escaped_and_filter_on_the_true_name(
    page: Any, odd_path: Path
) -> None:
    page.select_option("#log", index=1)
    wait_for_count(page, ODD_EVENTS + OTHER_EVENTS)
    cell = page.locator("#rows .row:not(.pending) .cell[data-column=process_name]").first
    assert cell.inner_text() == "evil<U+202E>gnp.exe"
    cell.click(button="right")
    page.locator("#context-menu button", has_text="Include '").click()
    wait_for_rows(page)
    assert events_of(odd_path, page.input_value("#filter")) == [0, 1, 2, 3, 4]


# --- the table and the properties ---------------------------------------------------------------


def test_scrolling_to_the_end_and_opening_an_event(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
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
    # Only the rows in view are in the page.
    assert page.locator("#rows .row").count() < 50
    page.locator("#rows .row:not(.pending)").last.click()
    page.wait_for_function(PROPERTIES_SHOWN)
    assert page.inner_text("#properties h2").startswith(f"Event {EVENTS - 1}:")
    shoot(page, tmp_path, "properties.png")


def test_properties_show_the_stack_and_process_and_highlighted_rows_are_marked(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    where, highlight = "process_name ~ chrome", "operation ~ '^Reg'"
    run_filter(page, where)
    wait_for_count(page, len(events_of(log_path, where)))
    page.fill("#highlight", highlight)
    page.press("#highlight", "Enter")
    page.wait_for_selector("#rows .row.marked")
    wait_for_rows(page)
    rows = loaded_rows(page)
    marked = set(events_of(log_path, f"({where}) and {highlight}"))
    assert [r["marked"] for r in rows] == [r["event"] in marked for r in rows]
    assert any(r["marked"] for r in rows) and not all(r["marked"] for r in rows)

    with vantrel.open(log_path) as log:
        # An event whose stack has a frame resolved to a module.
        index = next(r["event"] for r in rows if any(f.module_path for f in log.stack(r["event"])))
        frames = log.stack(index)
        (event,) = log.events(["command_line", "pid"], f"event_index == {index}")
    page.locator(f"#rows .row[data-event='{index}']").click()
    page.wait_for_function(PROPERTIES_SHOWN)
    text = page.text_content("#properties")  # as written, before the styles' capitals
    assert f"Stack ({len(frames)} frames)" in text
    assert all(f.location in text for f in frames)
    assert event["command_line"] in text
    assert all(f.module_path in text for f in frames if f.module_path)
    shoot(page, tmp_path, "properties.png", "viewer.png")


def test_keyboard_moves_the_selection_and_opens_it(page: Any, tmp_path: Path) -> None:
    page.locator("#rows .row:not(.pending)").first.click()
    steps = [
        ("ArrowDown", 1),
        ("ArrowDown", 2),
        ("ArrowUp", 1),
        ("End", EVENTS - 1),
        ("ArrowDown", EVENTS - 1),
        ("PageUp", None),
        ("Home", 0),
        ("ArrowUp", 0),
        ("PageDown", None),
    ]
    for key, position in steps:
        before = selected(page)["position"]
        page.keyboard.press(key)
        page.wait_for_function(
            "() => document.querySelector('#rows .row.selected:not(.pending)') !== null"
        )
        now = selected(page)
        assert now["inView"], key
        if position is None:  # a page: more than ten rows on, fewer than a screenful
            assert 10 < abs(now["position"] - before) < 40, key
        else:
            assert (now["position"], now["event"]) == (position, position), key
    page.keyboard.press("End")
    page.keyboard.press("Enter")
    page.wait_for_function(
        "n => (document.querySelector('#properties h2') || {}).textContent?.startsWith(n)",
        arg=f"Event {EVENTS - 1}:",
    )
    shoot(page, tmp_path, "keyboard.png")


def properties_title(page: Any, title: str) -> None:
    """Until the properties panel's heading starts with `title`."""
    page.wait_for_function(
        "t => (document.querySelector('#properties h2') || {}).textContent?.startsWith(t)",
        arg=title,
    )


def test_the_properties_follow_the_selection_and_the_panel_hides_and_resizes(
    page: Any, tmp_path: Path
) -> None:
    page.locator("#rows .row:not(.pending)").first.click()
    properties_title(page, "Event 0:")
    for key, event in (("ArrowDown", 1), ("ArrowDown", 2), ("End", EVENTS - 1), ("Home", 0)):
        page.keyboard.press(key)
        properties_title(page, f"Event {event}:")
    page.keyboard.press("PageDown")
    page.wait_for_function("() => !document.querySelector('#properties h2').textContent"
                           ".startsWith('Event 0:')")  # fmt: skip
    assert f"Event {selected(page)['event']}:" in page.inner_text("#properties h2")
    # Times show their seven fraction digits, none cut off by the column's width.
    times = page.eval_on_selector_all(
        "#rows .row:not(.pending) .cell[data-column=time_of_day]",
        "cells => cells.map(c => [c.textContent, c.scrollWidth <= c.clientWidth])",
    )
    assert times and all(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{7}", t) and whole for t, whole in times)

    table = page.locator("#scroller").bounding_box()["width"]
    page.click("#properties-toggle")
    assert page.is_hidden("#properties")
    assert page.locator("#scroller").bounding_box()["width"] > table + 300
    page.click("#properties-toggle")
    edge = page.locator("#properties-edge").bounding_box()
    width = page.locator("#properties").bounding_box()["width"]
    drag_between(page, (edge["x"] + 4, edge["y"] + 100), (edge["x"] - 116, edge["y"] + 100))
    assert page.locator("#properties").bounding_box()["width"] == pytest.approx(width + 120, abs=2)
    page.reload()
    page.wait_for_function(STATUS_SHOWN)
    assert page.locator("#properties").bounding_box()["width"] == pytest.approx(width + 120, abs=2)
    shoot(page, tmp_path, "panel.png")


def wait_for_selected(page: Any, event: int) -> None:
    page.wait_for_function(
        "e => document.querySelector(`#rows .row.selected[data-event='${e}']`) !== null", arg=event
    )
    assert selected(page)["inView"]


def jump_to(page: Any, text: str) -> None:
    page.fill("#jump", text)
    page.press("#jump", "Enter")


def test_jump_to_an_event_a_time_and_the_highlighted_rows(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    where, highlight = "process_name ~ chrome", "operation ~ '^Reg'"
    kept = events_of(log_path, where)
    run_filter(page, where)
    wait_for_count(page, len(kept))
    jump_to(page, str(kept[40]))
    wait_for_selected(page, kept[40])
    properties_title(page, f"Event {kept[40]}:")
    # An event the filter left out: its next one in the result.
    missing = next(i for i in range(kept[50], EVENTS) if i not in kept)
    jump_to(page, str(missing))
    wait_for_selected(page, next(i for i in kept if i > missing))
    assert "not in this result" in page.inner_text("#note")
    # A time, whole or as a time of day, in the zone shown (UTC): the first row at or after it.
    with vantrel.open(log_path) as log:
        (row,) = log.events(["timestamp"], offset=kept[60], limit=1)
    stamp = row["timestamp"]
    first = events_of(log_path, f"({where}) and timestamp >= '{stamp}'")[0]
    for text in (stamp, stamp.split("T")[1]):
        jump_to(page, str(kept[0]))
        wait_for_selected(page, kept[0])
        jump_to(page, text)
        wait_for_selected(page, first)
    jump_to(page, "yesterday")
    page.wait_for_selector("#error:not([hidden])")
    assert "Jump to takes" in page.inner_text("#error")

    page.fill("#highlight", highlight)
    page.press("#highlight", "Enter")
    page.wait_for_selector("#rows .row.marked")
    marked = events_of(log_path, f"({where}) and {highlight}")
    at = next(i for i in marked if i > first)
    page.click("#next-marked")
    wait_for_selected(page, at)
    for _ in range(2):
        at = [i for i in marked if i < at][-1]
        page.click("#prev-marked")
        wait_for_selected(page, at)
    assert page.inner_text("#note").startswith("Highlighted row ")
    shoot(page, tmp_path, "jump.png")


# The columns of the default table that plain text is found in (those a pattern tests).
TEXT_COLUMNS = ("process_name", "operation", "path", "result", "detail_text")


def test_find_moves_between_matches_without_filtering(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    text_found = events_of(log_path, " or ".join(f"{c} ~ 'svchost'" for c in TEXT_COLUMNS))
    page.locator("#rows .row:not(.pending)").first.click()
    page.keyboard.press("Control+f")
    assert page.is_visible("#findbar")
    page.keyboard.type("SVCHOST")
    page.keyboard.press("Enter")
    after = [i for i in text_found if i > 0]  # the first row (event 0) is selected
    wait_for_selected(page, after[0])
    page.wait_for_function("() => / of /.test(document.querySelector('#find-count').textContent)")
    rank = text_found.index(after[0]) + 1
    assert page.inner_text("#find-count") == f"{rank} of {len(text_found):,} (as text)"
    page.keyboard.press("F3")
    wait_for_selected(page, after[1])
    page.click("#find-prev")
    wait_for_selected(page, after[0])
    page.locator("#scroller").focus()
    page.keyboard.press("Home")
    page.keyboard.press("Shift+F3")  # nothing before the first row: wraps to the last match
    wait_for_selected(page, text_found[-1])
    assert page.inner_text("#find-count").startswith(f"{len(text_found):,} of")
    assert shown_count(page) == EVENTS  # nothing was filtered

    rule = "operation ~ '^RegQueryValue$' and pid == 4"
    by_rule = events_of(log_path, rule)
    page.fill("#find", rule)
    page.press("#find", "Enter")
    at = next((i for i in by_rule if i > text_found[-1]), by_rule[0])
    wait_for_selected(page, at)
    properties_title(page, f"Event {at}:")
    page.wait_for_function("() => / of /.test(document.querySelector('#find-count').textContent)")
    assert page.inner_text("#find-count").endswith(f"of {len(by_rule):,} (as filter)")
    shoot(page, tmp_path, "find.png", "viewer-find.png")
    page.press("#find", "Escape")
    assert page.is_hidden("#findbar")


def bookmarked(page: Any) -> list[int]:
    return list(
        page.eval_on_selector_all(
            "#rows .row.bookmarked", "rows => rows.map(r => Number(r.dataset.event))"
        )
    )


def test_bookmarks_mark_rows_move_between_them_and_stay_with_their_log(
    page: Any, tmp_path: Path
) -> None:
    page.locator("#rows .row[data-event='2']").click()
    page.keyboard.press("Control+b")
    for key in ["ArrowDown"] * 3:  # event 5: marked and unmarked again
        page.keyboard.press(key)
    wait_for_selected(page, 5)
    page.keyboard.press("Control+b")
    page.keyboard.press("Control+b")
    for key in ["ArrowDown"] * 5:
        page.keyboard.press(key)
    wait_for_selected(page, 10)
    page.keyboard.press("Control+b")
    assert bookmarked(page) == [2, 10]
    page.keyboard.press("Home")
    for key, event in (("F2", 2), ("F2", 10), ("F2", 2), ("Shift+F2", 10), ("Shift+F2", 2)):
        page.keyboard.press(key)
        wait_for_selected(page, event)
    page.click("#bookmarks-button")
    assert page.eval_on_selector_all(
        "#bookmarks-menu .mark", "marks => marks.map(m => Number(m.dataset.event))"
    ) == [2, 10]
    shoot(page, tmp_path, "bookmarks.png")
    page.click("#bookmarks-menu .mark[data-event='10']")
    wait_for_selected(page, 10)

    page.reload()
    page.wait_for_function(STATUS_SHOWN)
    wait_for_rows(page)
    assert bookmarked(page) == [2, 10]
    assert page.inner_text("#bookmarks-button").startswith("Bookmarks (2)")
    page.select_option("#log", index=1)  # the other log has marks of its own: none
    wait_for_count(page, ODD_EVENTS + OTHER_EVENTS)
    assert page.inner_text("#bookmarks-button").startswith("Bookmarks (0)")
    assert bookmarked(page) == []


def test_a_zone_chosen_in_the_page_shifts_the_times_and_the_filters(
    page: Any, odd_path: Path, tmp_path: Path
) -> None:
    page.select_option("#log", index=1)  # events 0 to 4, a second apart from 04:05:06 UTC
    wait_for_count(page, ODD_EVENTS + OTHER_EVENTS)
    assert page.inner_text("#zone-name") == "UTC"
    page.fill("#zone", "Mars/Olympus")
    page.press("#zone", "Enter")
    page.wait_for_selector("#error:not([hidden])")
    assert "unknown time zone" in page.inner_text("#error")
    assert page.input_value("#zone") == "UTC"
    page.fill("#zone", "Asia/Kolkata")  # UTC+05:30, without daylight saving
    page.press("#zone", "Enter")
    page.wait_for_function("() => document.querySelector('#zone-name').textContent"
                           " === 'Asia/Kolkata (UTC+05:30)'")  # fmt: skip
    wait_for_rows(page)
    assert loaded_rows(page)[0]["cells"][0] == "09:35:06.0000000"
    run_filter(page, "timestamp >= '2024-02-03T09:35:08'")  # read in the zone: events 2 to 4
    wait_for_count(page, 3)
    page.locator("#rows .row:not(.pending)").first.click()
    properties_title(page, "Event 2:")
    assert "2024-02-03T09:35:08.0000000" in page.inner_text("#properties")
    # The process began a second before its first event.
    started = page.locator("#properties tr", has_text="Started").inner_text()
    assert started.split()[-1] == "2024-02-03T09:35:05.0000000"
    shoot(page, tmp_path, "zone.png")


def test_copy_selected_rows_and_export_the_result(
    page: Any, odd_path: Path, tmp_path: Path
) -> None:
    page.context.grant_permissions(["clipboard-read", "clipboard-write"])
    page.select_option("#log", index=1)
    wait_for_count(page, ODD_EVENTS + OTHER_EVENTS)
    wait_for_rows(page)
    page.locator("#rows .row[data-event='1']").click()
    page.keyboard.press("Shift+ArrowDown")
    page.keyboard.press("Shift+ArrowDown")
    assert [r["event"] for r in loaded_rows(page) if r["event"] in (0, 4)] == [0, 4]
    assert page.locator("#rows .row.selected").count() == 3
    labels = page.eval_on_selector_all(
        "#head .cell .label", "cells => cells.map(c => c.textContent)"
    )
    cells = {r["event"]: r["cells"] for r in loaded_rows(page)}
    page.keyboard.press("Control+c")
    page.wait_for_function("() => document.querySelector('#note').textContent.startsWith('Copied')")
    copied = page.evaluate("() => navigator.clipboard.readText()")
    assert copied == "".join(
        "\t".join(line) + "\n" for line in [labels, cells[1], cells[2], cells[3]]
    )
    page.click("#copy-csv")
    page.wait_for_function("() => document.querySelector('#note').textContent.includes('as CSV')")
    copied = page.evaluate("() => navigator.clipboard.readText()")
    odd = '"C:\\it\'s ""odd"" (1) [x]+.txt"'  # the quotes doubled, inside quotes
    assert copied.split("\r\n")[2].split(",")[4] == odd

    run_filter(page, "path ~ plain")
    wait_for_count(page, OTHER_EVENTS)
    page.click("#export-button")
    with page.expect_download() as waited:
        page.click("#export-menu button[data-format=csv]")
    download = waited.value
    assert download.suggested_filename == "odd.csv"
    expected = tmp_path / "expected.csv"
    with vantrel.open(odd_path) as log:
        from vantrel import export

        export.export(log, str(expected), COLUMNS_SHOWN, "path ~ plain")
    assert Path(download.path()).read_bytes() == expected.read_bytes()
    page.wait_for_function(
        "() => document.querySelector('#note').textContent.startsWith('Exported')"
    )
    shoot(page, tmp_path, "export.png")


def test_filter_history_columns_and_widths_are_remembered(page: Any, tmp_path: Path) -> None:
    for text in ("pid == 4", "pid == 10776"):
        run_filter(page, text)
        page.wait_for_function("t => document.querySelector('#status').textContent"
                               " .startsWith('Showing') && document.querySelector('#filter')"
                               " .value === t", arg=text)  # fmt: skip
    page.fill("#filter", "pid")
    walked = []
    for key in ("ArrowUp", "ArrowUp", "ArrowUp", "ArrowDown", "ArrowDown"):
        page.press("#filter", key)
        walked.append(page.input_value("#filter"))
    assert walked == ["pid == 10776", "pid == 4", "pid == 4", "pid == 10776", "pid"]

    page.click("#columns-button")
    page.check("#columns-menu input[value=tid]")
    page.keyboard.press("Escape")
    page.uncheck("#columns-menu input[value=result]")
    grip = page.locator("#head .cell[title=path] .grip")
    box = grip.bounding_box()
    path_width = page.locator("#head .cell[title=path]").bounding_box()["width"]
    drag_between(page, (box["x"] + 4, box["y"] + 5), (box["x"] + 84, box["y"] + 5))

    page.reload()
    page.wait_for_function(STATUS_SHOWN)
    heads = page.eval_on_selector_all("#head .cell", "cells => cells.map(c => c.title)")
    assert "tid" in heads and "result" not in heads
    wider = page.locator("#head .cell[title=path]").bounding_box()["width"]
    assert wider == pytest.approx(path_width + 80, abs=2)
    page.press("#filter", "ArrowUp")
    assert page.input_value("#filter") == "pid == 10776"
    shoot(page, tmp_path, "settings.png")


def drag(page: Any, source: Any, x: float, y: float) -> None:
    """Drags `source` from its middle to (x, y)."""
    box = source.bounding_box()
    drag_between(page, (box["x"] + box["width"] / 2, box["y"] + box["height"] / 2), (x, y))


def test_columns_move_by_drag_and_keep_their_order_and_widths(page: Any, tmp_path: Path) -> None:
    head = "#head .cell[data-column={}]"
    target = page.locator(head.format("process_name")).bounding_box()
    # "Path" dropped on the left half of "Process Name": it comes before it.
    drag(page, page.locator(head.format("path") + " .label"), target["x"] + 10, target["y"] + 8)
    order = ["time_of_day", "path", "process_name", "pid", "operation", "result", "detail_text"]
    columns = "cells => cells.map(c => c.dataset.column)"
    assert page.eval_on_selector_all("#head .cell", columns) == order
    wait_for_rows(page)
    assert page.eval_on_selector_all("#rows .row:first-child .cell", columns) == order
    # "Time of Day" dropped past the last header goes last.
    last = page.locator(head.format("detail_text")).bounding_box()
    moved = page.locator(head.format("time_of_day") + " .label")
    drag(page, moved, last["x"] + last["width"] - 4, last["y"] + 8)
    order = [*order[1:], "time_of_day"]
    grip = page.locator(head.format("pid") + " .grip").bounding_box()
    width = page.locator(head.format("pid")).bounding_box()["width"]
    drag_between(page, (grip["x"] + 4, grip["y"] + 5), (grip["x"] + 44, grip["y"] + 5))
    page.reload()
    page.wait_for_function(STATUS_SHOWN)
    assert page.eval_on_selector_all("#head .cell", columns) == order
    assert page.locator(head.format("pid")).bounding_box()["width"] == pytest.approx(
        width + 40, abs=2
    )
    shoot(page, tmp_path, "reordered.png")


def by_name(log_path: Path, where: str | None, descending: bool) -> list[int]:
    """The events in the order of their process names (letter case ignored), ties in event
    order: Python's sort is stable, reversed too."""
    with vantrel.open(log_path) as log:
        rows = [
            (r["event_index"], r["process_name"].lower())
            for r in log.events(["process_name"], where)
        ]
    return [i for i, _ in sorted(rows, key=lambda r: r[1], reverse=descending)]


def test_a_click_on_a_header_sorts_the_whole_result(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    name = page.locator("#head .cell[data-column=process_name] .label")
    for descending in (False, True):
        name.click()
        page.wait_for_function(
            "() => document.querySelector('#status').textContent.includes('sorted by')"
        )
        wait_for_rows(page)
        expected = by_name(log_path, None, descending)
        shown = [r["event"] for r in loaded_rows(page)]
        assert shown == expected[: len(shown)]
    assert page.inner_text("#status").endswith("sorted by Process Name, descending")
    page.locator("#scroller").focus()
    page.keyboard.press("End")
    wait_for_selected(page, expected[-1])
    shoot(page, tmp_path, "sorted.png")
    # A new filter keeps the order; a third click goes back to the events' order.
    where = "pid == 4 or operation ~ Reg"
    run_filter(page, where)
    wait_for_count(page, len(events_of(log_path, where)))
    page.wait_for_function(
        "() => document.querySelector('#status').textContent.includes('sorted by')"
    )
    wait_for_rows(page)
    shown = [r["event"] for r in loaded_rows(page)]
    assert shown == by_name(log_path, where, True)[: len(shown)]
    name.click()
    page.wait_for_function("() => !document.querySelector('#status').textContent.includes('sort')")
    wait_for_rows(page)
    shown = [r["event"] for r in loaded_rows(page)]
    assert shown == events_of(log_path, where)[: len(shown)]


LARGE_EVENTS = 2_000_000
# Far above what sorting or finding in 2M events takes on 2 busy cores (about a third of a
# second), far below what a pass of Python over every row would take.
LARGE_SECONDS = 5.0
LARGE_FIND = "operation ~ '^RegQueryValue$' and pid == 4"


@pytest.fixture(scope="module")
def large_viewer(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Viewer]:
    path = tmp_path_factory.mktemp("viewer") / "large.pml"
    write_synthetic(path, LARGE_EVENTS, seed=5)
    with started_viewer([path]) as running:
        yield running


def test_sorting_and_finding_in_two_million_events(
    large_viewer: Viewer, browser: Any, tmp_path: Path
) -> None:
    page = browser.new_page(viewport={"width": 1400, "height": 800})
    page.goto(large_viewer.new_url())
    page.wait_for_function(STATUS_SHOWN)
    name = page.locator("#head .cell[data-column=process_name] .label")
    began = time.monotonic()
    name.click()
    name.click()  # descending: the first sort is cancelled by the second
    page.wait_for_function(
        "() => document.querySelector('#status').textContent.endsWith('descending')"
    )
    wait_for_rows(page)
    assert time.monotonic() - began < LARGE_SECONDS
    rows = [(r["cells"][1].lower(), r["event"]) for r in loaded_rows(page)]
    # Names descending, equal names in event order.
    assert all(a[0] > b[0] or (a[0] == b[0] and a[1] < b[1]) for a, b in itertools.pairwise(rows))
    page.keyboard.press("Control+f")
    page.keyboard.type(LARGE_FIND)
    began = time.monotonic()
    page.keyboard.press("Enter")
    page.wait_for_function("() => / of /.test(document.querySelector('#find-count').textContent)")
    assert time.monotonic() - began < LARGE_SECONDS
    with vantrel.open(large_viewer.paths[0]) as log:
        count = log.count(LARGE_FIND)
    assert count > 1
    assert page.inner_text("#find-count") == f"1 of {count:,} (as filter)"
    shoot(page, tmp_path, "large.png")


# --- the filter dialog ------------------------------------------------------------------------


def add_rule(page: Any, column: str, relation: str, value: str, action: str) -> None:
    page.select_option("#rule-column", column)
    page.select_option("#rule-relation", relation)
    page.fill("#rule-value", value)
    page.select_option("#rule-action", action)
    page.click("#rule-add")


def test_the_filter_dialog_combines_its_rules_with_the_filter_box(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    run_filter(page, "pid == 4 or process_name ~ notepad")
    page.click("#rules-button")
    add_rule(page, "process_name", "is", "notepad.exe", "include")
    add_rule(page, "process_name", "is", "System", "include")
    add_rule(page, "operation", "begins with", "Reg", "exclude")
    # Two include rules on one column: either passes; the exclude rule drops its events.
    box = "(pid == 4 or process_name ~ notepad) and "
    both = "process_name in ('notepad.exe', System) and not operation begins with Reg"
    wait_for_count(page, len(events_of(log_path, box + both)))
    assert page.locator("#rules-list .rule").count() == 3
    shoot(page, tmp_path, "rules.png", "viewer-rules.png")
    # Disabled, a rule no longer counts; edited, it counts as changed.
    page.locator("#rules-list .rule").nth(2).locator("input[type=checkbox]").uncheck()
    wait_for_count(page, len(events_of(log_path, box + "process_name in ('notepad.exe', System)")))
    page.locator("#rules-list .rule").nth(1).locator("button.edit").click()
    page.fill("#rule-value", "nothing.exe")
    page.click("#rule-add")
    wait_for_count(page, len(events_of(log_path, box + "process_name is 'notepad.exe'")))
    assert "2 rules of the filter dialog" in page.inner_text("#status")

    with page.expect_download() as waited:
        page.click("#rules-save")
    saved = json.loads(Path(waited.value.path()).read_text())
    assert [r["value"] for r in saved] == ["notepad.exe", "nothing.exe", "Reg"]
    assert [r["enabled"] for r in saved] == [True, True, False]
    assert vantrel.rules(saved) is not None  # the file reads back as a rule file

    # A file with a bad rule is refused, naming its position; the rules stay.
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps([saved[0], {"column": "nosuch", "relation": "is", "value": 1}]))
    page.set_input_files("#rules-file", str(bad))
    page.wait_for_function("() => !document.querySelector('#error').hidden")
    assert "rule 2: unknown column 'nosuch'" in page.inner_text("#error")
    assert page.locator("#rules-list .rule").count() == 3
    good = tmp_path / "good.json"
    good.write_text(json.dumps({"rules": [{"column": "pid", "relation": "<", "value": 100}]}))
    page.set_input_files("#rules-file", str(good))
    wait_for_count(page, len(events_of(log_path, box + "pid < 100")))
    assert page.locator("#rules-list .rule").count() == 1


def test_the_filter_box_offers_columns_and_the_relations_of_their_kind(page: Any) -> None:
    box = page.locator("#filter")
    box.fill("")
    box.type("pid == 4 and proc")
    offered = page.locator("#completion button").all_inner_texts()
    assert offered and all(name.startswith("proc") for name in offered)
    assert "process_name" in offered
    page.keyboard.press("ArrowDown")
    page.keyboard.press("Enter")  # takes the chosen name, does not run the filter
    assert box.input_value() == f"pid == 4 and {offered[0]} "
    box.fill("path ")
    box.type("b")
    assert page.locator("#completion button").all_inner_texts() == ["begins with"]
    page.keyboard.press("Tab")
    assert box.input_value() == "path begins with "
    # A number column offers comparisons, not text relations.
    box.fill("")
    box.type("duration ")
    offered = page.locator("#completion button").all_inner_texts()
    assert ">=" in offered and "contains" not in offered
    box.type("'x")
    assert page.locator("#completion").is_hidden()


# --- the tabs ---------------------------------------------------------------------------------


def test_clicking_a_process_in_the_tree_shows_its_events(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    # Under a filter with "or", which the rule of the click must not loosen.
    where = "pid == 4 or process_name ~ notepad"
    run_filter(page, where)
    wait_for_count(page, len(events_of(log_path, where)))
    page.click("#tabs button[data-tab=tree]")
    node = page.locator(".node[data-process]", has_text="notepad.exe").first
    node.wait_for()
    process_index = int(node.get_attribute("data-process"))
    with vantrel.open(log_path) as log:
        owners = Counter(r["process_index"] for r in log.events(["process_index"]))
    # The tree counts the events of the whole log per process.
    assert node.locator(".num").nth(1).inner_text() == f"{owners[process_index]:,}"
    shoot(page, tmp_path, "tree.png")
    node.click()
    wait_for_count(page, owners[process_index])
    assert page.is_visible("#tab-events")
    assert page.input_value("#filter").startswith(f"({where}) and pid == ")
    shoot(page, tmp_path, "tree-picked.png")


# The tree's log: System and explorer started before the capture; two processes held pid 200
# in turn (the first ended, with status 5, at 3 s); the second started child.exe. Seconds
# after the first event; the last event is at 6 s.
TREE_PROCESSES = [
    # (process index, pid, parent pid, parent process index, name, start, user, integrity)
    (0, 4, 0, 0, "System", -100, "NT AUTHORITY\\SYSTEM", "System"),
    (1, 100, 4, 0, "explorer.exe", -50, "HOST\\ann", "Medium"),
    (2, 200, 100, 1, "cmd.exe", 1, "HOST\\ann", "Medium"),
    (3, 200, 100, 1, "cmd.exe", 4, "HOST\\bob", "High"),
    (4, 300, 200, 3, "child.exe", 5, "HOST\\bob", "High"),
]
TREE_EXIT_STATUS = 5
TREE_SPAN = 6
TREE_START = filetime(datetime(2024, 2, 3, 4, 5, 6, tzinfo=timezone.utc))


@pytest.fixture(scope="module")
def tree_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("viewer") / "tree.pml"
    start = TREE_START
    processes = [
        Process(index, pid=pid, parent_pid=ppid, parent_process_index=parent,
                process_name=name, image_path=f"C:\\bin\\{name}", start_time=start + at * 10**7,
                user=user, integrity=integrity)
        for index, pid, ppid, parent, name, at, user, integrity in TREE_PROCESSES
    ]  # fmt: skip
    read = [
        Event(process_index=index, tid=1, operation=fs.OP_READ_FILE, timestamp=start + at * 10**7,
              detail=fs.read_write("C:\\x.txt", 0, 1))
        for index, at in [(0, 0), (1, 2), (2, 1), (3, 4), (4, 5), (1, TREE_SPAN)]
    ]  # fmt: skip
    ended = Event(process_index=2, tid=1, event_class=1, operation=2, timestamp=start + 3 * 10**7,
                  detail=dp.process_exit_detail(TREE_EXIT_STATUS))  # fmt: skip
    events = sorted([*read, ended], key=lambda e: e.timestamp)
    write_log(path, Log(processes=processes, events=events))
    return path


def tree_lines(page: Any) -> list[dict[str, Any]]:
    """The lines of the tree shown: process index, indent, expander, and cell texts."""
    return list(
        page.eval_on_selector_all(
            ".node[data-process]",
            "nodes => nodes.map(n => ({index: Number(n.dataset.process),"
            " indent: parseFloat(n.querySelector('.name').style.paddingLeft),"
            " expander: n.querySelector('.expander') !== null,"
            " bar: n.querySelector('.life .span')?.getAttribute('style') ?? null,"
            " cells: Array.from(n.children, c => c.textContent)}))",
        )
    )


def bar_percents(style: str) -> list[float]:
    """The numbers of a lifetime bar's style: its left, its least width (px) and its width."""
    return [float(n) for n in re.findall(r"[\d.]+", style)]


def test_the_tree_shows_lifetimes_and_narrows_to_started_processes(
    browser: Any, tree_path: Path, tmp_path: Path
) -> None:
    with started_viewer([tree_path]) as running:
        page = browser.new_page(viewport={"width": 1600, "height": 700})
        page.goto(running.new_url())
        page.wait_for_function(STATUS_SHOWN)
        page.click("#tabs button[data-tab=tree]")
        page.locator(".node[data-process]").first.wait_for()
        lines = tree_lines(page)
        assert [line["index"] for line in lines] == [0, 1, 2, 3, 4]
        # Leaves have no expander; depth follows the parents.
        assert [line["expander"] for line in lines] == [True, True, False, True, False]
        indents = [line["indent"] for line in lines]
        assert indents[0] < indents[1] < indents[2] == indents[3] < indents[4]
        with vantrel.open(tree_path) as log:
            listed = {p["process_index"]: p for p in log.processes()}
        first = lines[2]["cells"]
        # Name, pid, events, start, end, lifetime, user, integrity, exit status, command line.
        assert first[1] == "200" and first[6:9] == ["HOST\\ann", "Medium", str(TREE_EXIT_STATUS)]
        assert first[3] == listed[2]["start_time"].strftime("%Y-%m-%dT%H:%M:%S.0000000")
        assert first[4] == listed[2]["end_time"].strftime("%Y-%m-%dT%H:%M:%S.0000000")
        assert listed[2]["lifetime"].total_seconds() == 2
        # The bar of 1 s to 3 s of the capture's 6 s; a running process's reaches the end.
        assert bar_percents(lines[2]["bar"]) == pytest.approx([100 / 6, 2, 100 / 3], abs=1e-3)
        assert bar_percents(lines[0]["bar"]) == [0, 2, 100]
        assert lines[3]["cells"][4] == "" and lines[3]["cells"][8] == ""
        shoot(page, tmp_path, "tree-lifetimes.png", "viewer-tree.png")

        page.locator(".node[data-process='1'] .expander").click()
        assert [line["index"] for line in tree_lines(page)] == [0, 1]
        page.locator(".node[data-process='1'] .expander").click()
        page.check("#tree-started")
        started = tree_lines(page)
        assert [line["index"] for line in started] == [2, 3, 4]
        assert started[0]["indent"] == started[1]["indent"] < started[2]["indent"]

        # The second holder of pid 200: its filter tells it from the first.
        page.locator(".node[data-process='3']").click()
        wait_for_count(page, 1)
        assert page.input_value("#filter").startswith("pid == 200 and ")
        with vantrel.open(tree_path) as log:
            owned = [
                r["event_index"] for r in log.events(["process_index"]) if r["process_index"] == 3
            ]
        assert events_of(tree_path, page.input_value("#filter")) == owned


# A tree too large to lay out whole: each process started by the one at half its index.
BIG_TREE = 3_000


@pytest.fixture(scope="module")
def big_tree_path(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("viewer") / "big-tree.pml"
    start = TREE_START
    processes = [
        Process(i, pid=4 * i + 8, parent_pid=2 * i + 8 if i else 0, parent_process_index=i // 2,
                process_name=f"p{i}.exe", start_time=start + i)
        for i in range(BIG_TREE)
    ]  # fmt: skip
    events = [Event(process_index=i, timestamp=start + BIG_TREE + i) for i in range(BIG_TREE)]
    write_log(path, Log(processes=processes, events=events))
    return path


def test_a_large_tree_draws_only_the_lines_in_sight(browser: Any, big_tree_path: Path) -> None:
    with vantrel.open(big_tree_path) as log:
        order = [node.process_index for node in log.process_tree()]
    with started_viewer([big_tree_path]) as running:
        page = browser.new_page(viewport={"width": 1600, "height": 700})
        page.goto(running.new_url())
        page.wait_for_function(STATUS_SHOWN)
        page.click("#tabs button[data-tab=tree]")
        page.locator(".node[data-process]").first.wait_for()
        first = [line["index"] for line in tree_lines(page)]
        assert len(first) < 200 and first == order[: len(first)]
        # Scrolled to the end, the last lines are drawn, in the tree's order, where they belong.
        page.eval_on_selector("#tree-body", "b => { b.scrollTop = b.scrollHeight; }")
        page.wait_for_function(
            f"document.querySelector('.node[data-process=\"{order[-1]}\"]') !== null"
        )
        last = [line["index"] for line in tree_lines(page)]
        assert len(last) < 200 and last == order[-len(last) :]
        box = page.locator(f".node[data-process='{order[-1]}']").bounding_box()
        body = page.locator("#tree-body").bounding_box()
        assert body["y"] < box["y"] and box["y"] + box["height"] <= body["y"] + body["height"]


def summary_table(page: Any) -> tuple[list[str], list[list[str]]]:
    """The summary shown: its header texts and the texts of its rows."""
    page.locator("#summary-body table tbody tr").first.wait_for()
    heads = [h.rstrip(" ▲▼") for h in page.locator("#summary-body th").all_text_contents()]
    cells = page.eval_on_selector_all(
        "#summary-body tbody tr", "rows => rows.map(r => Array.from(r.cells, c => c.textContent))"
    )
    return heads, cells


def show_summary(page: Any, kind: str) -> None:
    page.select_option("#summary-kind", kind)
    page.locator(f"#summary-body table[data-kind={kind}]").wait_for()


def as_number(text: str) -> float:
    return float(text.replace(",", ""))


def open_summary_row(page: Any, log_path: Path, at: int, rule: str) -> None:
    """Clicks row `at` of the summary shown: the filter becomes `rule` and the table shows its
    events; then back to every event and the summary tab."""
    page.locator("#summary-body tbody tr").nth(at).click()
    wait_for_count(page, len(events_of(log_path, rule)))
    assert page.input_value("#filter") == rule
    run_filter(page, "")
    wait_for_count(page, EVENTS)
    page.click("#tabs button[data-tab=summary]")


def test_summaries_sort_by_a_column_and_open_a_rows_events(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    page.click("#tabs button[data-tab=summary]")
    show_summary(page, "file")
    heads, cells = summary_table(page)
    column = heads.index("bytes read")
    page.locator("#summary-body th").nth(column).click()  # numbers: the largest first
    _, cells = summary_table(page)
    values = [as_number(row[column]) for row in cells]
    assert values == sorted(values, reverse=True)
    shoot(page, tmp_path, "summary-sorted.png", "viewer-summary.png")
    page.locator("#summary-body th").nth(column).click()
    _, cells = summary_table(page)
    values = [as_number(row[column]) for row in cells]
    assert values == sorted(values) and values[0] < values[-1]
    # A row opens its events: those of its path, as many as it counts.
    path, events = cells[-1][0], as_number(cells[-1][heads.index("events")])
    page.locator("#summary-body tbody tr").last.click()
    wait_for_count(page, int(events))
    assert page.input_value("#filter") == f"path is '{path}'"

    run_filter(page, "")
    wait_for_count(page, EVENTS)
    page.click("#tabs button[data-tab=summary]")
    for kind, relation in [("folder", "begins with"), ("extension", "ends with")]:
        show_summary(page, kind)
        heads, cells = summary_table(page)
        assert heads[0] == kind
        # The busiest row with a key (paths without an extension have none to pick by).
        at = next(i for i, row in enumerate(cells) if row[0])
        key = cells[at][0] + ("\\" if kind == "folder" else "")
        open_summary_row(page, log_path, at, f"path {relation} '{key}'")

    show_summary(page, "registry")
    heads, _ = summary_table(page)
    assert heads[-2:] == ["first time", "last time"]
    show_summary(page, "network")
    heads, cells = summary_table(page)
    assert heads[:5] == ["endpoint", "protocol", "events", "direction", "local port"]
    assert {row[3] for row in cells} <= {"outgoing", "incoming", "both", ""}
    # Every row opens its events, those whose endpoint shows host and service names too.
    assert page.locator("#summary-body tbody tr.pick").count() == len(cells)
    at = next(i for i, row in enumerate(cells) if re.search(r"[a-z]", row[0].split(":")[-1]))
    rule = f"path ends with ' -> {cells[at][0]}' and operation begins with '{cells[at][1]}'"
    open_summary_row(page, log_path, at, rule)
    # Process ids are names, not amounts: no thousands separators.
    show_summary(page, "process")
    heads, cells = summary_table(page)
    pids = [row[heads.index("pid")] for row in cells]
    assert any(len(pid) > 3 for pid in pids) and not any("," in pid for pid in pids)
    # A process's row opens its events, by the filter the tree uses.
    page.locator("#summary-body tbody tr").first.click()
    wait_for_count(page, int(as_number(cells[0][heads.index("events")])))
    assert page.input_value("#filter").startswith(f"pid == {pids[0]}")


def test_dragging_across_the_timeline_keeps_that_time_range(
    page: Any, log_path: Path, tmp_path: Path
) -> None:
    page.click("#tabs button[data-tab=timeline]")
    chart = page.locator("svg.chart")
    chart.wait_for()
    box = chart.bounding_box()
    y = box["y"] + box["height"] / 2
    page.mouse.move(box["x"] + box["width"] * 0.3, y)
    page.mouse.down()
    page.mouse.move(box["x"] + box["width"] * 0.55, y, steps=5)
    shoot(page, tmp_path, "timeline.png", "viewer-timeline.png")
    page.mouse.up()
    page.wait_for_function(
        "() => document.querySelector('#filter').value.includes('timestamp')"
        " && document.querySelector('#status').textContent.startsWith('Showing')"
    )
    text = page.input_value("#filter")
    assert text.startswith("timestamp >= '") and " and timestamp <= '" in text
    expected = len(events_of(log_path, text))
    assert shown_count(page) == expected
    # About a quarter of the time, and so (the synthetic log being even) of the events.
    assert EVENTS * 0.15 < expected < EVENTS * 0.35
    shoot(page, tmp_path, "timeline-picked.png")


def test_the_timeline_stacks_classes_over_ticks_of_the_zone_and_lanes_processes(
    browser: Any, tree_path: Path, tmp_path: Path
) -> None:
    """The tree's log: six reads (File System) and one Process Exit over 6 s from 04:05:06
    UTC, shown in UTC+05:30."""
    with started_viewer([tree_path]) as running:
        page = browser.new_page(viewport={"width": 1400, "height": 800})
        page.goto(running.new_url())
        page.wait_for_function(STATUS_SHOWN)
        page.fill("#zone", "Asia/Kolkata")
        page.press("#zone", "Enter")
        page.wait_for_function("() => document.querySelector('#zone-name').textContent"
                               " === 'Asia/Kolkata (UTC+05:30)'")  # fmt: skip
        page.click("#tabs button[data-tab=timeline]")
        page.locator("svg.chart").wait_for()
        legend = page.locator(".legend .key").all_inner_texts()
        assert legend == ["File System (6)", "Process (1)"]
        # The exit's bar holds it and no read: one part of the process colour.
        fills = page.eval_on_selector_all(
            "svg.chart .bar rect", "rects => rects.map(r => r.getAttribute('fill'))"
        )
        assert len(fills) == 7 and len(set(fills)) == 2
        ticks = page.locator("svg.chart .tick-label").all_text_contents()
        # 6 s over about 1,400 px: a tick each 500 ms or second, from the first event.
        assert ticks[0] in ("09:35:06.000", "09:35:06")
        assert all(t.startswith("09:35:") for t in ticks) and len(ticks) >= 6
        page.check("#timeline-lanes")
        page.locator("svg.lanes").wait_for()
        lanes = page.locator("svg.lanes .lane-label").all_text_contents()
        assert sorted(lanes) == sorted(
            ["System (4) · 1", "explorer.exe (100) · 2", "cmd.exe (200) · 2",
             "cmd.exe (200) · 1", "child.exe (300) · 1"]
        )  # fmt: skip
        shoot(page, tmp_path, "timeline-lanes.png")
        # Dragging still keeps a time range (read in the zone shown).
        chart = page.locator("svg.chart").bounding_box()
        y = chart["y"] + chart["height"] / 2
        drag_between(page, (chart["x"] + 2, y), (chart["x"] + chart["width"] * 0.4, y))
        page.wait_for_function(
            "() => document.querySelector('#filter').value.includes('09:35:06')"
            " && document.querySelector('#status').textContent.startsWith('Showing')"
        )
        assert 0 < shown_count(page) < 7


# --- the token --------------------------------------------------------------------------------

# What another local server's page loads from its own server, cookies allowed.
FOREIGN_PAGE = b"""<!DOCTYPE html><html><body><img src="/pixel.png">
<script>fetch("/data", {credentials: "include"});</script></body></html>"""


@pytest.fixture
def other_server() -> Iterator[tuple[str, list[str]]]:
    """Another user's server on this host, at another port: its URL, and the text (request
    line and headers) of each request it receives."""
    seen: list[str] = []

    class Recorder(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            seen.append(f"{self.requestline}\n{self.headers}")
            body = FOREIGN_PAGE if self.path == "/" else b""
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: Any) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}", seen
    server.shutdown()
    server.server_close()


def test_the_token_never_reaches_another_server_on_this_host(
    viewer: Viewer, browser: Any, other_server: tuple[str, list[str]], tmp_path: Path
) -> None:
    other, seen = other_server
    url = viewer.new_url()
    link = url.split("?token=")[1]
    context = browser.new_context()  # one profile: its cookies go to every tab
    tab = context.new_page()
    tab.goto(url)
    tab.wait_for_function(STATUS_SHOWN)
    assert tab.url == url.split("?")[0]  # the link left the address bar
    session = tab.evaluate("() => sessionStorage.getItem('vantrel.session')")
    assert session and session != link
    assert context.cookies() == []
    # The analyst goes on to another local page, in this tab and in a new one.
    tab.goto(other)
    tab.wait_for_load_state("networkidle")
    context.new_page().goto(other)
    paths = {text.split()[1] for text in seen}
    assert {"/", "/pixel.png", "/data"} <= paths
    leaked = [text for text in seen if link in text or session in text]
    assert leaked == []
    shoot(tab, tmp_path, "other-server.png")
    context.close()


def test_a_link_opens_one_tab_and_a_reload_keeps_its_session(
    viewer: Viewer, browser: Any, tmp_path: Path
) -> None:
    url = viewer.new_url()
    context = browser.new_context()
    first, second = context.new_page(), context.new_page()
    first.goto(url)
    first.wait_for_function(STATUS_SHOWN)
    # The same link in another tab is refused: it was traded already.
    second.goto(url)
    second.wait_for_function(
        "() => document.querySelector('#status').textContent.includes('used already')"
    )
    assert "press Enter" in second.inner_text("#status")
    assert second.url == url.split("?")[0]
    shoot(second, tmp_path, "used-link.png")
    # A reload keeps the tab's session; a new link opens the second tab.
    first.reload()
    first.wait_for_function(STATUS_SHOWN)
    assert shown_count(first) == EVENTS
    second.goto(viewer.new_url())
    second.wait_for_function(STATUS_SHOWN)
    context.close()


def test_the_redirect_file_leads_the_browser_to_the_viewer(
    viewer: Viewer, browser: Any, tmp_path: Path
) -> None:
    url = viewer.new_url()
    with private_folder() as folder:
        tab = browser.new_page()
        tab.goto(redirect_file(folder, url).as_uri())
        tab.wait_for_url(url.split("?")[0])
        tab.wait_for_function(STATUS_SHOWN)
        assert shown_count(tab) == EVENTS
