"""The links that open the viewer: a URL with a one-time token, printed for pasting and, for
the browser, written into a redirect file that only its owner can read. The browser is started
on that file, so the token never stands on a command line (which every local user can read,
in /proc on Linux), and the file goes when the server stops. Enter in the terminal makes the
next link (another tab, or after the last one expired)."""

from __future__ import annotations

import contextlib
import errno
import html
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

# The query parameter of a link's token; the page reads it under this name (util.js).
TOKEN_PARAM = "token"
# How long a link's one-time token may be traded for a session, in seconds.
LINK_SECONDS = 120.0
FOLDER_PREFIX = "vantrel-view-"
# The page the browser opens first: it goes on to the viewer's URL at once, without script.
REDIRECT_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0;url={url}">
<title>Vantrel</title>
</head>
<body><p><a href="{url}">Open the viewer</a></p></body>
</html>
"""
# Seconds between reads of a terminal that refuses them while the server runs in the
# background (until it is brought back to the foreground).
BACKGROUND_RETRY = 1.0
READ_BYTES = 1024


def lifetime_text() -> str:
    """How long a link lives, as messages say it ("2 minutes")."""
    return f"{LINK_SECONDS / 60:g} minutes"


def link_url(base: str, token: str) -> str:
    """The page's URL at `base` ("http://host:port") with a link's token."""
    return f"{base}/?{TOKEN_PARAM}={token}"


@contextlib.contextmanager
def private_folder() -> Iterator[Path]:
    """A new temporary folder that only this user may enter (mode 0700), removed with all it
    holds on leaving."""
    folder = Path(tempfile.mkdtemp(prefix=FOLDER_PREFIX))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def redirect_file(folder: Path, url: str) -> Path:
    """A new file in `folder`, readable by its owner alone (mode 0600), whose page sends the
    browser to `url`. Each link has its own file: a browser slow to start reads the link it
    was opened for."""
    descriptor, name = tempfile.mkstemp(prefix="open-", suffix=".html", dir=folder)
    with os.fdopen(descriptor, "w", encoding="utf-8") as file:
        file.write(REDIRECT_PAGE.format(url=html.escape(url, quote=True)))
    return Path(name)


def on_enter(action: Callable[[], object]) -> bool:
    """Calls `action` for each Enter on standard input, from a daemon thread, until the input
    ends; False (and nothing started) when there is no input to read."""
    try:
        descriptor = sys.stdin.fileno()
    except (AttributeError, ValueError, OSError):  # no stdin, or one without a descriptor
        return False
    if hasattr(signal, "SIGTTIN") and threading.current_thread() is threading.main_thread():
        # A server sent to the background would be stopped by its first read of the
        # terminal; ignoring the signal turns that read into an error, retried later.
        signal.signal(signal.SIGTTIN, signal.SIG_IGN)
    reader = threading.Thread(
        target=read_lines, args=(descriptor, action), name="vantrel-enter", daemon=True
    )
    reader.start()
    return True


def read_lines(descriptor: int, action: Callable[[], object]) -> None:
    """Calls `action` once for each read from `descriptor` that ends a line (a paste of many
    lines makes one link, not a tab per line); returns at the end of the input. Reads the
    descriptor itself: the buffered sys.stdin, locked by a thread blocked on it, could not be
    closed when the interpreter exits."""
    while True:
        try:
            data = os.read(descriptor, READ_BYTES)
        except OSError as err:
            if err.errno != errno.EIO:
                return
            time.sleep(BACKGROUND_RETRY)  # in the background, or the terminal hung up
            continue
        if not data:
            return
        if b"\n" in data or b"\r" in data:
            action()
