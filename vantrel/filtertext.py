"""A compact filter text, compiled to the core's filter tree.

    process_name ~ notepad and (category ~ Write or operation ~ "^RegSetValue$") and not pid == 4

Grammar (keywords and operator words in any letter case):

    filter   := or_expr
    or_expr  := and_expr ("or" and_expr)*
    and_expr := not_expr ("and" not_expr)*
    not_expr := "not" not_expr | "(" or_expr ")" | rule
    rule     := field operator value
    field    := name made of letters, digits and "_", or a quoted text ("process name")
    operator := "~" (regex) | "!~" (no regex match) | "==" | "!=" | "<=" | ">="
              | is | equals | is_not | not_equals | le | ge | less_equal | more_equal | regex
    value    := a quoted text, or a bare word running to the next blank or parenthesis

Quoted texts use '...' or "..."; the quote itself is written twice inside them, and a
backslash is an ordinary character, so regular expressions need no extra escaping.
Values are passed on as text; the core checks fields and converts values: times with a zone
("2024-03-05T10:00:00Z") or a date alone, times of day ("09:30:05"), durations with a unit
("50ms", "1.5 s").

A rule on `detail` tests the detail as people read it ("Desired Access: Generic Read, ..."),
the text of the CSV export and the viewer, not the JSON form of the core's `detail` field.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from vantrel import schema
from vantrel.errors import FilterError

# A node of the core's filter tree: {"AND": [...]}, {"OR": [...]}, {"NOT": node} or a
# rule [field, operator, value].
FilterTree = dict[str, Any] | list[Any] | tuple[Any, ...]
# A filter as the API takes it: a text of this module, the core's tree, or None for every event.
Where = str | FilterTree | None

SYMBOL_OPERATORS = ("==", "!=", "<=", ">=", "!~", "~")
WORD_OPERATORS = frozenset(
    {"is", "equals", "is_not", "not_equals", "le", "ge", "less_equal", "more_equal", "regex"}
)
OPERATOR_HINT = "~, !~, ==, !=, <=, >="
_WORD_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
_QUOTES = "'\""
_KEYWORDS = frozenset({"and", "or", "not"})
_BLANKS = " \t\r\n"


class FilterSyntaxError(FilterError):
    """A filter text that does not parse; `column` counts from 1."""

    def __init__(self, message: str, text: str, column: int) -> None:
        super().__init__(f"{message} at column {column}")
        self.message = message
        self.text = text
        self.column = column

    def pointer(self) -> str:
        """The filter text with a caret under the faulty column, on two lines."""
        return f"{self.text}\n{' ' * (self.column - 1)}^"


@dataclass
class Cursor:
    text: str
    pos: int = 0

    def skip_blanks(self) -> None:
        while self.pos < len(self.text) and self.text[self.pos] in _BLANKS:
            self.pos += 1

    def at_end(self) -> bool:
        self.skip_blanks()
        return self.pos >= len(self.text)

    def peek(self) -> str:
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def fail(self, message: str, pos: int | None = None) -> FilterSyntaxError:
        return FilterSyntaxError(message, self.text, (self.pos if pos is None else pos) + 1)


def _ends_word(cur: Cursor, end: int) -> bool:
    return end >= len(cur.text) or cur.text[end] in _BLANKS + "()" + _QUOTES


def _take_keyword(cur: Cursor, word: str) -> bool:
    cur.skip_blanks()
    end = cur.pos + len(word)
    if cur.text[cur.pos : end].lower() == word and _ends_word(cur, end):
        cur.pos = end
        return True
    return False


def _quoted(cur: Cursor) -> str:
    quote = cur.peek()
    start = cur.pos
    cur.pos += 1
    parts: list[str] = []
    while cur.pos < len(cur.text):
        ch = cur.text[cur.pos]
        cur.pos += 1
        if ch != quote:
            parts.append(ch)
        elif cur.peek() == quote:
            parts.append(quote)
            cur.pos += 1
        else:
            return "".join(parts)
    raise cur.fail("unterminated quoted text", start)


def _field(cur: Cursor) -> str:
    cur.skip_blanks()
    if cur.peek() and cur.peek() in _QUOTES:
        return _quoted(cur)
    start = cur.pos
    while cur.peek() and cur.peek() in _WORD_CHARS:
        cur.pos += 1
    word = cur.text[start : cur.pos]
    if not word or word.lower() in _KEYWORDS:
        found = repr(word or cur.peek()) if (word or cur.peek()) else "the end"
        raise cur.fail(f"expected a field name, found {found}", start)
    return word


def _operator(cur: Cursor) -> str:
    cur.skip_blanks()
    for symbol in SYMBOL_OPERATORS:
        if cur.text.startswith(symbol, cur.pos):
            cur.pos += len(symbol)
            return symbol
    start = cur.pos
    while cur.peek() and cur.peek() in _WORD_CHARS:
        cur.pos += 1
    word = cur.text[start : cur.pos]
    if word.lower() in WORD_OPERATORS:
        return word
    cur.pos = start
    raise cur.fail(f"expected an operator ({OPERATOR_HINT})")


def _value(cur: Cursor) -> str:
    cur.skip_blanks()
    ch = cur.peek()
    if not ch:
        raise cur.fail("expected a value")
    if ch in _QUOTES:
        return _quoted(cur)
    if ch in "()":
        raise cur.fail("expected a value (quote values that hold parentheses)")
    start = cur.pos
    while cur.peek() and cur.peek() not in _BLANKS + "()":
        cur.pos += 1
    return cur.text[start : cur.pos]


def _core_field(field: str) -> str:
    """The field the core tests: `detail` (any spelling) means the shown detail text."""
    column = schema.find(field)
    return "detail_text" if column is not None and column.name == "detail" else field


def _rule(cur: Cursor) -> FilterTree:
    field = _core_field(_field(cur))
    operator = _operator(cur)
    value = _value(cur)
    if operator == "~":
        return [field, "regex", value]
    if operator == "!~":
        return {"NOT": [field, "regex", value]}
    return [field, operator, value]


def _combine(kind: str, items: list[FilterTree]) -> FilterTree:
    """One node for a run of AND (or OR) operands, merging nested runs of the same kind.

    The core wants at least two children under AND and OR, so a single operand stands alone.
    """
    flat: list[FilterTree] = []
    for item in items:
        if isinstance(item, dict) and kind in item:
            flat.extend(item[kind])
        else:
            flat.append(item)
    return flat[0] if len(flat) == 1 else {kind: flat}


def _primary(cur: Cursor) -> FilterTree:
    cur.skip_blanks()
    if cur.peek() == "(":
        opened = cur.pos
        cur.pos += 1
        node = _or_expr(cur)
        cur.skip_blanks()
        if cur.peek() != ")":
            if cur.pos >= len(cur.text):
                raise cur.fail("missing ')' for the '(' here", opened)
            raise cur.fail("expected 'and', 'or' or ')'")
        cur.pos += 1
        return node
    if cur.peek() == ")":
        raise cur.fail("unexpected ')'")
    return _rule(cur)


def _not_expr(cur: Cursor) -> FilterTree:
    if _take_keyword(cur, "not"):
        return {"NOT": _not_expr(cur)}
    return _primary(cur)


def _and_expr(cur: Cursor) -> FilterTree:
    items = [_not_expr(cur)]
    while _take_keyword(cur, "and"):
        items.append(_not_expr(cur))
    return _combine("AND", items)


def _or_expr(cur: Cursor) -> FilterTree:
    items = [_and_expr(cur)]
    while _take_keyword(cur, "or"):
        items.append(_and_expr(cur))
    return _combine("OR", items)


def compile_filter(text: str) -> FilterTree:
    """The core's filter tree for `text`; raises FilterSyntaxError on a malformed text."""
    cur = Cursor(text)
    if cur.at_end():
        raise cur.fail("empty filter", 0)
    tree = _or_expr(cur)
    if not cur.at_end():
        if cur.peek() == ")":
            raise cur.fail("unexpected ')'")
        raise cur.fail("expected 'and', 'or' or the end of the filter")
    return tree


def resolve_where(where: Where) -> FilterTree | None:
    """The core's filter tree for `where`: texts are compiled, trees pass through."""
    if where is None or isinstance(where, dict | list | tuple):
        return where
    return compile_filter(where)


def rules_of(tree: FilterTree) -> Iterator[list[Any] | tuple[Any, ...]]:
    """Every rule [field, operator, value] of a filter tree, however deeply it is nested
    (walked without recursion)."""
    pending: list[Any] = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            pending.extend(node.values())
        elif node and isinstance(node[0], str):
            yield node
        else:
            pending.extend(node)
