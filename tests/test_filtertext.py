"""The compact filter text: what each expression compiles to, and where syntax errors are."""

from __future__ import annotations

import pytest

from vantrel.filtertext import FilterSyntaxError, FilterTree, compile_filter

PID4 = ["pid", "==", "4"]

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
    # Word operators of the core pass through as written.
    ("pid is_not 4", ["pid", "is_not", "4"]),
    ("duration GE 0.5", ["duration", "GE", "0.5"]),
    ("operation regex ^Reg", ["operation", "regex", "^Reg"]),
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
    ("pid", "expected an operator (~, !~, ==, !=, <=, >=)", 4),
    ("pid 4", "expected an operator (~, !~, ==, !=, <=, >=)", 5),
    ("pid < 4", "expected an operator (~, !~, ==, !=, <=, >=)", 5),
    ("pid = 4", "expected an operator (~, !~, ==, !=, <=, >=)", 5),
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
