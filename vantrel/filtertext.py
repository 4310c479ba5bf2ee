"""A compact filter text, compiled to the core's filter tree.

    process_name == notepad.exe and (path begins with 'C:\\Users\\' or operation ~ "^Reg")
    and not pid in (4, 8)

Grammar (keywords and relation words in any letter case):

    filter   := or_expr
    or_expr  := and_expr ("or" and_expr)*
    and_expr := not_expr ("and" not_expr)*
    not_expr := "not" not_expr | "(" or_expr ")" | rule
    rule     := field relation value | field ("in" | "not in") "(" value ("," value)* ")"
    field    := name made of letters, digits and "_", or a quoted text ("process name")
    value    := a quoted text, or a bare word running to the next blank or parenthesis (in a
                list, also to the next comma)

Relations on text columns (whole texts and parts ignoring letter case, as Windows compares
names; the value is plain text, so a backslash is a backslash):

    == is equals | != "is not" is_not not_equals | contains | excludes
    "begins with" "starts with" | "ends with" | in | "not in" | ~ regex | !~

Relations on numbers, times, durations and flags:

    == is equals | != "is not" is_not not_equals | < | <= le less_equal | > | >= ge more_equal
    in | "not in"

Quoted texts use '...' or "..."; the quote itself is written twice inside them, and a
backslash is an ordinary character, so regular expressions need no extra escaping.
The core converts values and checks them (times with a zone, "2024-03-05T10:00:00Z", or a date
alone; times of day, "09:30:05"; durations with a unit, "50ms", "1.5 s"); a relation that does
not fit its column's kind is refused here, with its position.

A rule on `detail` tests the detail as people read it ("Desired Access: Generic Read, ..."),
the text of the CSV export and the viewer, not the JSON form of the core's `detail` field.
"""

from __future__ import annotations

import functools
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

from _pml_core import MAX_FILTER_DEPTH

from vantrel import schema
from vantrel.errors import FilterError

# A node of the core's filter tree: {"AND": [...]}, {"OR": [...]}, {"NOT": node} or a
# rule [field, operator, value].
FilterTree = dict[str, Any] | list[Any] | tuple[Any, ...]
# A filter as the API takes it: a text of this module, the core's tree, or None for every event.
Where = str | FilterTree | None

# Relations as written (words in lower case, blanks between words made single) to the core's
# operators, by column kind; "!~" is the negated regex. A column the schema does not know
# takes either table's spellings, and the core names what is wrong with it.
TEXT_RELATIONS: dict[str, str] = {
    "==": "equals_text",
    "is": "equals_text",
    "equals": "equals_text",
    "!=": "not_equals_text",
    "is not": "not_equals_text",
    "is_not": "not_equals_text",
    "not_equals": "not_equals_text",
    "contains": "contains",
    "excludes": "excludes",
    "begins with": "begins_with",
    "starts with": "begins_with",
    "ends with": "ends_with",
    "in": "in",
    "not in": "not_in",
    "~": "regex",
    "regex": "regex",
    "!~": "regex",
}
NUMBER_RELATIONS: dict[str, str] = {
    "==": "==",
    "is": "==",
    "equals": "==",
    "!=": "!=",
    "is not": "!=",
    "is_not": "!=",
    "not_equals": "!=",
    "<": "less_than",
    "<=": "<=",
    "le": "<=",
    "less_equal": "<=",
    ">": "more_than",
    ">=": ">=",
    "ge": ">=",
    "more_equal": ">=",
    "in": "in",
    "not in": "not_in",
}
LIST_RELATIONS = frozenset({"in", "not in"})
# Symbols, longest first, so that "<=" is not read as "<".
SYMBOL_RELATIONS = ("==", "!=", "<=", ">=", "!~", "~", "<", ">")
# Words that only begin a relation, and the word that must follow each.
_SECOND_WORDS = {"begins": "with", "starts": "with", "ends": "with"}
OPERATOR_HINT = "==, !=, <, <=, >, >=, ~, !~, contains, excludes, begins with, ends with, in"
_KIND_HINTS = {
    "text": "==, !=, contains, excludes, begins with, ends with, in, not in, ~ or !~",
    "number": "==, !=, <, <=, >, >=, in or not in",
}
_WORD_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
_QUOTES = "'\""
_KEYWORDS = frozenset({"and", "or", "not"})
_BLANKS = " \t\r\n"


@functools.cache
def _upper(char: str) -> str:
    upper = char.upper()
    return upper if len(upper) == 1 else char


def fold(text: str) -> str:
    """A text as text rules compare it: each letter in its simple uppercase, one letter for one
    ("ß" stays), as Windows compares names."""
    if text.isascii():
        return text.upper()
    return "".join(_upper(c) for c in text)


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


def _word(cur: Cursor) -> str:
    cur.skip_blanks()
    start = cur.pos
    while cur.peek() and cur.peek() in _WORD_CHARS:
        cur.pos += 1
    return cur.text[start : cur.pos].lower()


def _relation(cur: Cursor) -> str:
    """The relation as written, in lower case with single blanks between its words."""
    cur.skip_blanks()
    start = cur.pos
    for symbol in SYMBOL_RELATIONS:
        if cur.text.startswith(symbol, cur.pos):
            cur.pos += len(symbol)
            return symbol
    word = _word(cur)
    after_first = cur.pos
    if word in _SECOND_WORDS:
        if _word(cur) == _SECOND_WORDS[word]:
            return f"{word} {_SECOND_WORDS[word]}"
    elif word in ("is", "not"):
        second = "not" if word == "is" else "in"
        if _word(cur) == second:
            return f"{word} {second}"
        cur.pos = after_first
        if word == "is":
            return word
    elif word in TEXT_RELATIONS or word in NUMBER_RELATIONS:
        return word
    cur.pos = start
    raise cur.fail(f"expected an operator ({OPERATOR_HINT})")


def _bare(cur: Cursor, stops: str) -> str:
    start = cur.pos
    while cur.peek() and cur.peek() not in stops:
        cur.pos += 1
    return cur.text[start : cur.pos]


def _value(cur: Cursor) -> str:
    cur.skip_blanks()
    ch = cur.peek()
    if not ch:
        raise cur.fail("expected a value")
    if ch in _QUOTES:
        return _quoted(cur)
    if ch in "()":
        raise cur.fail("expected a value (quote values that hold parentheses)")
    return _bare(cur, _BLANKS + "()")


def _values(cur: Cursor) -> list[str]:
    """A parenthesised list of values, separated by commas."""
    cur.skip_blanks()
    if cur.peek() != "(":
        raise cur.fail("expected '(' and a list of values")
    cur.pos += 1
    items: list[str] = []
    while True:
        cur.skip_blanks()
        ch = cur.peek()
        if not ch or ch in ",)":
            raise cur.fail("expected a value")
        items.append(_quoted(cur) if ch in _QUOTES else _bare(cur, _BLANKS + "(),"))
        cur.skip_blanks()
        if cur.peek() == ")":
            cur.pos += 1
            return items
        if cur.peek() != ",":
            raise cur.fail("expected ',' or ')' in the list of values")
        cur.pos += 1


def column_kind(field: str) -> str | None:
    """Which relations a field takes: "text", "number", or None (unknown to the schema, or not
    filterable: the core says so)."""
    column = schema.find(field)
    if column is None or column.filter == "none":
        return None
    return "text" if column.filter == "regex" else "number"


def relations_by_kind() -> dict[str, list[str]]:
    """The relations a rule may use on each kind of column ("text", "number"), as written."""
    return {"text": list(TEXT_RELATIONS), "number": list(NUMBER_RELATIONS)}


def _core_field(field: str) -> str:
    """The field the core tests: `detail` (any spelling) means the shown detail text."""
    column = schema.find(field)
    return "detail_text" if column is not None and column.name == "detail" else field


def _rule(cur: Cursor) -> FilterTree:
    name = _core_field(_field(cur))
    cur.skip_blanks()
    at = cur.pos
    relation = _relation(cur)
    kind = column_kind(name)
    if kind is None:
        table = TEXT_RELATIONS if relation in TEXT_RELATIONS else NUMBER_RELATIONS
    else:
        table = TEXT_RELATIONS if kind == "text" else NUMBER_RELATIONS
        if relation not in table:
            hint = _KIND_HINTS[kind]
            raise cur.fail(
                f"'{relation}' does not apply to {name}, a {kind} column: use {hint}", at
            )
    value: str | list[str] = _values(cur) if relation in LIST_RELATIONS else _value(cur)
    rule: FilterTree = [name, table[relation], value]
    return {"NOT": rule} if relation == "!~" else rule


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


@dataclass
class _Group:
    """A parenthesised part being read: its or-operands (each a list of and-operands), the
    position of its "(" (None for the whole filter) and the "not"s written before it."""

    opened: int | None
    nots: int = 0
    ors: list[list[FilterTree]] = field(default_factory=lambda: [[]])

    def add(self, node: FilterTree) -> None:
        self.ors[-1].append(node)

    def tree(self) -> FilterTree:
        return _combine("OR", [_combine("AND", items) for items in self.ors])


def _negated(node: FilterTree, nots: int) -> FilterTree:
    for _ in range(nots):
        node = {"NOT": node}
    return node


def _height(tree: FilterTree) -> int:
    """The depth of a tree's deepest node below its root (walked without recursion)."""
    deepest = 0
    pending: list[tuple[Any, int]] = [(tree, 0)]
    while pending:
        node, depth = pending.pop()
        deepest = max(deepest, depth)
        if isinstance(node, dict):
            for child in node.values():
                children = child if isinstance(child, list) else [child]
                pending.extend((c, depth + 1) for c in children)
    return deepest


def _parse(cur: Cursor) -> FilterTree:
    """Reads the whole filter with a stack of open parentheses instead of recursion, so that
    deep nesting fails with a FilterError rather than exhausting Python's stack."""
    groups = [_Group(opened=None)]
    while True:
        # An operand: "not"s, then a "(" opening a group or a rule.
        nots = 0
        while _take_keyword(cur, "not"):
            nots += 1
        cur.skip_blanks()
        if cur.peek() == "(":
            groups.append(_Group(opened=cur.pos, nots=nots))
            cur.pos += 1
            continue
        if cur.peek() == ")":
            raise cur.fail("unexpected ')'")
        groups[-1].add(_negated(_rule(cur), nots))
        # What follows an operand: "and", "or", a ")" closing groups, or the end.
        while True:
            if _take_keyword(cur, "and"):
                break
            if _take_keyword(cur, "or"):
                groups[-1].ors.append([])
                break
            cur.skip_blanks()
            group = groups[-1]
            if cur.peek() == ")" and group.opened is not None:
                cur.pos += 1
                groups.pop()
                groups[-1].add(_negated(group.tree(), group.nots))
                continue
            if cur.pos >= len(cur.text):
                if group.opened is not None:
                    raise cur.fail("missing ')' for the '(' here", group.opened)
                return group.tree()
            if group.opened is not None:
                raise cur.fail("expected 'and', 'or' or ')'")
            if cur.peek() == ")":
                raise cur.fail("unexpected ')'")
            raise cur.fail("expected 'and', 'or' or the end of the filter")


def compile_filter(text: str) -> FilterTree:
    """The core's filter tree for `text`; raises FilterSyntaxError on a malformed text, and
    FilterError when it nests deeper than the core takes."""
    cur = Cursor(text)
    if cur.at_end():
        raise cur.fail("empty filter", 0)
    tree = _parse(cur)
    if _height(tree) > MAX_FILTER_DEPTH:
        raise FilterError(f"Filter nested too deeply (more than {MAX_FILTER_DEPTH} levels)")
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
