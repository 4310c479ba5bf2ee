"""The compact filter text: what each expression compiles to, and where syntax errors are."""

from __future__ import annotations

import pytest
from _pml_core import MAX_FILTER_DEPTH
from hypothesis import given, settings
from hypothesis import strategies as st

from vantrel.errors import FilterError
from vantrel.filtertext import FilterSyntaxError, FilterTree, compile_filter

PID4 = ["pid", "==", "4"]
HINT = "==, !=, <, <=, >, >=, ~, !~, contains, excludes, begins with, ends with, in"
NUMBERS = "==, !=, <, <=, >, >=, in or not in"
TEXTS = "==, !=, contains, excludes, begins with, ends with, in, not in, ~ or !~"

COMPILED: list[tuple[str, FilterTree]] = [
    ("pid == 4", PID4),
    ("pid==4", PID4),
    ("  (( pid == 4 ))  ", PID4),
    ("process_name ~ notepad", ["process_name", "regex", "notepad"]),
    ("path !~ '\\.dll$'", {"NOT": ["path", "regex", "\\.dll$"]}),
    (
        'process_name ~ notepad and (category ~ Write or operation ~ "^RegSetValue$") '
        "and not pid == 4",
        {
            "AND": [
                ["process_name", "regex", "notepad"],
                {"OR": [["category", "regex", "Write"], ["operation", "regex", "^RegSetValue$"]]},
                {"NOT": PID4},
            ]
        },
    ),
    # "and" binds tighter than "or"; runs of the same operator become one node.
    (
        "a ~ 1 or b ~ 2 and c ~ 3 or d ~ 4",
        {
            "OR": [
                ["a", "regex", "1"],
                {"AND": [["b", "regex", "2"], ["c", "regex", "3"]]},
                ["d", "regex", "4"],
            ]
        },
    ),
    (
        "(a ~ 1 and b ~ 2) and (c ~ 3 and d ~ 4)",
        {
            "AND": [
                ["a", "regex", "1"],
                ["b", "regex", "2"],
                ["c", "regex", "3"],
                ["d", "regex", "4"],
            ]
        },
    ),
    (
        "(a ~ 1 or b ~ 2) and (c ~ 3 or d ~ 4)",
        {
            "AND": [
                {"OR": [["a", "regex", "1"], ["b", "regex", "2"]]},
                {"OR": [["c", "regex", "3"], ["d", "regex", "4"]]},
            ]
        },
    ),
    ("not not pid == 4", {"NOT": {"NOT": PID4}}),
    ("not(pid == 4)", {"NOT": PID4}),
    ("NOT pid == 4 AND tid >= 10", {"AND": [{"NOT": PID4}, ["tid", ">=", "10"]]}),
    # Relations, in any letter case, become the core's operator for the column's kind.
    ("pid is_not 4", ["pid", "!=", "4"]),
    ("pid IS NOT 4", ["pid", "!=", "4"]),
    ("duration GE 0.5", ["duration", ">=", "0.5"]),
    ("pid < 4", ["pid", "less_than", "4"]),
    ("tid>4", ["tid", "more_than", "4"]),
    ("pid in (4, 8,12)", ["pid", "in", ["4", "8", "12"]]),
    (
        "event_class NOT  IN (Registry,'File System')",
        ["event_class", "not_in", ["Registry", "File System"]],
    ),
    ("transfer_length >= 4096", ["transfer_length", ">=", "4096"]),
    ("operation regex ^Reg", ["operation", "regex", "^Reg"]),
    ("process_name == notepad.exe", ["process_name", "equals_text", "notepad.exe"]),
    ("process_name is 'a b'", ["process_name", "equals_text", "a b"]),
    ("operation Equals ReadFile", ["operation", "equals_text", "ReadFile"]),
    ("user is not nobody", ["user", "not_equals_text", "nobody"]),
    ("user != nobody", ["user", "not_equals_text", "nobody"]),
    ("user is nothing", ["user", "equals_text", "nothing"]),
    ("path contains 'C:\\Users\\alice'", ["path", "contains", "C:\\Users\\alice"]),
    ("path CONTAINS x", ["path", "contains", "x"]),
    ("path excludes .dll", ["path", "excludes", ".dll"]),
    (
        "path begins with 'C:\\Windows\\System32\\'",
        ["path", "begins_with", "C:\\Windows\\System32\\"],
    ),
    ("path Starts With HKLM", ["path", "begins_with", "HKLM"]),
    ("path ends with .dll", ["path", "ends_with", ".dll"]),
    ("process_name in (a.exe, 'c d', \"it's\")", ["process_name", "in", ["a.exe", "c d", "it's"]]),
    ("process_name not in (a.exe)", ["process_name", "not_in", ["a.exe"]]),
    (
        "not pid in (4) or path in (x)",
        {"OR": [{"NOT": ["pid", "in", ["4"]]}, ["path", "in", ["x"]]]},
    ),
    # Quoted fields and values: blanks, parentheses, keywords, doubled quotes, backslashes.
    ('"process name" ~ "Google Chrome"', ["process name", "regex", "Google Chrome"]),
    ("path ~ '(a|b)\\d+'", ["path", "regex", "(a|b)\\d+"]),
    # `detail` in a filter text means the detail as rows show it ("Key: Value, ...").
    ('detail ~ "say ""hi"""', ["detail_text", "regex", 'say "hi"']),
    ("Details ~ x", ["detail_text", "regex", "x"]),
    ("user ~ 'O''Brien'", ["user", "regex", "O'Brien"]),
    ('path ~ "C:\\\\"', ["path", "regex", "C:\\\\"]),
    ("path ~ ''", ["path", "regex", ""]),
    ("timestamp >= '2024-01-15 09:30:00'", ["timestamp", ">=", "2024-01-15 09:30:00"]),
    # After an operator everything is a value, keywords included.
    ("result ~ not and pid == 4", {"AND": [["result", "regex", "not"], PID4]}),
    ("path ~ HKLM\\Software\\*", ["path", "regex", "HKLM\\Software\\*"]),
    # A field or value that merely starts with a keyword is no keyword.
    ("notes ~ x or order ~ y", {"OR": [["notes", "regex", "x"], ["order", "regex", "y"]]}),
]


@pytest.mark.parametrize(("text", "tree"), COMPILED)
def test_compiles_to_the_core_tree(text: str, tree: FilterTree) -> None:
    assert compile_filter(text) == tree


SYNTAX_ERRORS = [
    ("", "empty filter", 1),
    ("   ", "empty filter", 1),
    ("pid", f"expected an operator ({HINT})", 4),
    ("pid 4", f"expected an operator ({HINT})", 5),
    ("pid =< 4", f"expected an operator ({HINT})", 5),
    ("pid = 4", f"expected an operator ({HINT})", 5),
    ("path begins 'x'", f"expected an operator ({HINT})", 6),
    ("path not x", f"expected an operator ({HINT})", 6),
    ("pid contains 4", f"'contains' does not apply to pid, a number column: use {NUMBERS}", 5),
    ("pid ~ 4", f"'~' does not apply to pid, a number column: use {NUMBERS}", 5),
    (
        "timestamp begins with 2024",
        f"'begins with' does not apply to timestamp, a number column: use {NUMBERS}",
        11,
    ),
    ("path < 4", f"'<' does not apply to path, a text column: use {TEXTS}", 6),
    ("pid in 4", "expected '(' and a list of values", 8),
    ("pid in ()", "expected a value", 9),
    ("pid in (4,)", "expected a value", 11),
    ("pid in (4 5)", "expected ',' or ')' in the list of values", 11),
    ("pid in (4", "expected ',' or ')' in the list of values", 10),
    ("pid ==", "expected a value", 7),
    ("pid == 4 and", "expected a field name, found the end", 13),
    ("pid == 4 or or pid == 5", "expected a field name, found 'or'", 13),
    ("and ~ 4", "expected a field name, found 'and'", 1),
    ("== 4", "expected a field name, found '='", 1),
    ("pid == 4 pid == 5", "expected 'and', 'or' or the end of the filter", 10),
    ("(pid == 4", "missing ')' for the '(' here", 1),
    ("a ~ 1 and (b ~ 2 or (c ~ 3)", "missing ')' for the '(' here", 11),
    ("(pid == 4 pid", "expected 'and', 'or' or ')'", 11),
    ("pid == 4)", "unexpected ')'", 9),
    ("()", "unexpected ')'", 2),
    ("path ~ (a|b)", "expected a value (quote values that hold parentheses)", 8),
    ('path ~ "C:\\Windows', "unterminated quoted text", 8),
    ("user ~ 'it''s", "unterminated quoted text", 8),
    ("not", "expected a field name, found the end", 4),
]


@pytest.mark.parametrize(("text", "message", "column"), SYNTAX_ERRORS)
def test_syntax_errors_point_at_their_column(text: str, message: str, column: int) -> None:
    with pytest.raises(FilterSyntaxError) as caught:
        compile_filter(text)
    err = caught.value
    assert (err.message, err.column) == (message, column)
    assert str(err) == f"{message} at column {column}"


def test_pointer_marks_the_column() -> None:
    with pytest.raises(FilterSyntaxError) as caught:
        compile_filter("pid == 4 and tid")
    assert caught.value.pointer() == "pid == 4 and tid\n                ^"


def alternating(levels: int) -> str:
    """A filter whose tree nests `levels` deep: or and and alternate, so nothing flattens."""
    text = "pid == 0"
    for k in range(levels):
        text = f"pid == {k + 1} {'or' if k % 2 else 'and'} ({text})"
    return text


@pytest.mark.parametrize(
    "text",
    [
        "not " * (MAX_FILTER_DEPTH + 1) + "pid == 4",
        alternating(MAX_FILTER_DEPTH + 1),
        "(" * 5000 + "not " * 2000 + "pid == 4" + ")" * 5000,
    ],
)
def test_nesting_beyond_the_core_limit_is_a_filter_error(text: str) -> None:
    with pytest.raises(FilterError, match="nested too deeply"):
        compile_filter(text)


GRAMMAR_PIECES = st.sampled_from(
    [
        " ",
        "(",
        ")",
        ",",
        "'",
        '"',
        "not ",
        " and ",
        " or ",
        "pid",
        "path",
        "process_name",
        "==",
        "!=",
        "<",
        ">=",
        "~",
        "!~",
        " in ",
        " not in ",
        " is ",
        " not ",
        "begins with",
        "contains",
        "4",
        "x",
        "\\",
        "\t",
        "é",
    ]
)


@settings(max_examples=400, deadline=None)
@given(st.lists(GRAMMAR_PIECES | st.text(max_size=3), max_size=30).map("".join))
def test_any_text_parses_or_is_a_filter_error(text: str) -> None:
    try:
        compile_filter(text)
    except FilterError:
        pass
