"""Texts from a log made safe to print: what a terminal, a report or a page shows of them.

A log's texts are untrusted. Control characters would drive a terminal (an escape sequence in a
path), line separators would break a table's rows, lone surrogates fit no output encoding, and
the bidirectional controls reorder what stands around them ("evil\\u202egnp.exe" shows as
"evilexe.png"). Control characters show as Python writes them in a string (\\x1b, \\n), the
bidirectional controls as their code point (<U+202E>), lone surrogates as U+FFFD.
"""

from __future__ import annotations

import html

# Embedding, override and isolate controls, and the two directional marks.
BIDI_CONTROLS = (
    *range(0x200E, 0x2010),
    *range(0x202A, 0x202F),
    *range(0x2066, 0x206A),
)
CONTROLS = (*range(0x00, 0x20), *range(0x7F, 0xA0), 0x2028, 0x2029)
SURROGATES = range(0xD800, 0xE000)

# One str.translate table for all of them: the work stays in C however long the text.
ESCAPES: dict[int, str] = {
    **{c: repr(chr(c))[1:-1] for c in CONTROLS},
    **{c: f"<U+{c:04X}>" for c in BIDI_CONTROLS},
    **dict.fromkeys(SURROGATES, "\ufffd"),
}

ELLIPSIS = "…"


def printable(text: str, limit: int | None = None) -> str:
    """`text` with every character that must not be printed raw escaped, cut to at most
    `limit` characters of the log's text first (an ellipsis marks the cut)."""
    if limit is not None and len(text) > limit:
        text = text[: max(limit - 1, 0)] + ELLIPSIS
    return text.translate(ESCAPES)


def html_text(text: object) -> str:
    """`text` made printable, then escaped for HTML (attribute values included)."""
    return html.escape(printable(str(text)), quote=True)
