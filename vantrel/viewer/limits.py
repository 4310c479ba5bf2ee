"""What one request may ask of the server, and how parameters are read and refused."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

MAX_BODY_BYTES = 64 * 1024
MAX_FILTER_CHARS = 10_000
MAX_PAGE_ID_CHARS = 100
MAX_ROWS = 1000  # rows of one page of results
MAX_COLUMNS = 64
MAX_BUCKETS = 2000
MAX_TOP = 1000  # rows of a count or a summary
DEFAULT_ROWS = 100
DEFAULT_BUCKETS = 100
DEFAULT_TOP = 100


@dataclass
class ApiError(Exception):
    """A request the server refuses: answered as JSON {"error": message, ...extra}."""

    status: int
    message: str
    extra: Mapping[str, Any] | None = None

    def payload(self) -> dict[str, Any]:
        return {"error": self.message, **(self.extra or {})}


def int_param(params: Mapping[str, str], name: str, default: int, low: int, high: int) -> int:
    """The integer query parameter `name` in [low, high]; `default` when absent."""
    text = params.get(name)
    if text is None or text == "":
        return default
    try:
        value = int(text)
    except ValueError:
        raise ApiError(400, f"{name} must be an integer, not {text!r}") from None
    if not low <= value <= high:
        raise ApiError(400, f"{name} must be between {low} and {high}, not {value}")
    return value


def int_field(body: Mapping[str, Any], name: str, default: int, low: int, high: int) -> int:
    """The integer `name` of a JSON body in [low, high]; `default` when absent."""
    value = body.get(name)
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise ApiError(400, f"{name} must be an integer")
    if not low <= value <= high:
        raise ApiError(400, f"{name} must be between {low} and {high}, not {value}")
    return value


def text_field(body: Mapping[str, Any], name: str, max_chars: int) -> str:
    """The text `name` of a JSON body ("" when absent), at most `max_chars` long."""
    value = body.get(name, "")
    if value is None:
        return ""
    if not isinstance(value, str):
        raise ApiError(400, f"{name} must be a text")
    if len(value) > max_chars:
        raise ApiError(413, f"{name} is longer than {max_chars} characters")
    return value


def column_names(text: str | None) -> list[str] | None:
    """The comma-separated column names of a request (None: the default set), at most
    MAX_COLUMNS of them."""
    if text is None or not text.strip():
        return None
    names = [n.strip() for n in text.split(",") if n.strip()]
    if len(names) > MAX_COLUMNS:
        raise ApiError(400, f"at most {MAX_COLUMNS} columns may be asked for, not {len(names)}")
    return names
