"""What a SQL query may do: a DuckDB connection locked down before any query reaches it, and a
check, made with DuckDB's own parser, that lets through only statements that read the tables
they were given.

The lockdown alone stops files, extensions and configuration changes; the check also keeps out
what the lockdown would meet too late or not at all: statements that run several others (a
PIVOT that finds its own values), table functions that log, profile or run SQL text, and file
names in place of tables (DuckDB allows its own spill folder whatever the settings say).
"""

from __future__ import annotations

import json
import tempfile
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from vantrel import arrow

# Settings of a new connection: no extension is installed or loaded on demand, no secret is
# kept on disk, no Python variable is read by its name, and no file is the database.
OPEN_SETTINGS: dict[str, Any] = {
    "autoinstall_known_extensions": False,
    "autoload_known_extensions": False,
    "allow_community_extensions": False,
    "allow_persistent_secrets": False,
    "python_enable_replacements": False,
}
# Run once the connection is open, in this order: DuckDB takes the allowances only while
# external access is still on, and no change at all once the configuration is locked.
LOCKDOWN = (
    "SET allowed_directories = []",
    "SET allowed_paths = []",
    "SET allowed_configs = []",
    "SET enable_external_access = false",
    "SET lock_configuration = true",
)
SPILL_PREFIX = "vantrel-sql-"

# Statement kinds that only read. SELECT covers WITH, FROM, VALUES, DESCRIBE, SUMMARIZE, SHOW,
# UNPIVOT and a PIVOT that lists its values; EXPLAIN is checked by the statement it explains.
READING_KINDS = frozenset({"SELECT", "EXPLAIN"})
ALLOWED_TEXT = "SELECT, WITH, FROM, VALUES, DESCRIBE, SUMMARIZE, SHOW, PIVOT, UNPIVOT, EXPLAIN"
# The keywords EXPLAIN and EXPLAIN ANALYZE that lead the statement they explain.
EXPLAIN_WORDS = frozenset({"EXPLAIN", "ANALYZE", "ANALYSE"})
# Table functions a query may call: generators, JSON values and the catalog, which only read.
# The others read files, configure, log or profile, or run SQL text of their own.
QUERY_TABLE_FUNCTIONS = frozenset(
    {
        "range",
        "generate_series",
        "unnest",
        "repeat",
        "repeat_row",
        "json_each",
        "json_tree",
        "duckdb_columns",
        "duckdb_constraints",
        "duckdb_databases",
        "duckdb_functions",
        "duckdb_keywords",
        "duckdb_schemas",
        "duckdb_settings",
        "duckdb_tables",
        "duckdb_types",
        "duckdb_views",
        "pragma_table_info",
        "pragma_show",
        "table_info",
        "summary",
        "pg_timezone_names",
        "icu_calendar_names",
    }
)
CATALOG_NAMES = (
    "SELECT lower(view_name) FROM duckdb_views() "
    "UNION SELECT lower(table_name) FROM duckdb_tables()"
)


@contextmanager
def locked_connection() -> Iterator[Any]:
    """A DuckDB connection that cannot read or write files, load extensions or change its
    settings, spilling into a private folder of its own that is removed with it."""
    duckdb = arrow.require("duckdb", "sql")
    with tempfile.TemporaryDirectory(prefix=SPILL_PREFIX, ignore_cleanup_errors=True) as spill:
        con = duckdb.connect(config={**OPEN_SETTINGS, "temp_directory": spill})
        try:
            for statement in LOCKDOWN:
                con.execute(statement)
            yield con
        finally:
            con.close()


def check_query(con: Any, text: str, tables: Sequence[str]) -> None:
    """ValueError unless `text` is one statement that reads (see READING_KINDS), calls only
    QUERY_TABLE_FUNCTIONS and names only `tables`, the catalog's own views and its own common
    table expressions."""
    statements = con.extract_statements(text)
    if len(statements) != 1:
        raise ValueError(f"give one statement, not {len(statements)}")
    statement = statements[0]
    kind = statement.type.name
    if kind == "EXPLAIN":
        check_query(con, explained(text), tables)
        return
    if kind == "MULTI":
        raise ValueError(
            "the statement runs as several (a PIVOT without IN): list the values to pivot on, "
            "as in PIVOT events ON operation IN ('ReadFile', 'WriteFile') USING count(*)"
        )
    if kind not in READING_KINDS:
        raise ValueError(f"a {kind} statement cannot run here: only queries do ({ALLOWED_TEXT})")
    functions, named, common = references(parsed(con, statement.query))
    refused = sorted(functions - QUERY_TABLE_FUNCTIONS)
    if refused:
        raise ValueError(f"the table function {refused[0]} cannot be used in a query")
    unknown = sorted(named - common - catalog_names(con) - {t.lower() for t in tables})
    if unknown:
        raise ValueError(f"no table named {unknown[0]!r}: a query reads only its own tables")


def explained(text: str) -> str:
    """The statement an EXPLAIN [ANALYZE] statement explains: `text` from its first token after
    those keywords, as DuckDB's tokenizer finds them."""
    duckdb = arrow.require("duckdb", "sql")
    starts = [start for start, kind in duckdb.tokenize(text) if kind != duckdb.token_type.comment]
    ends = [*starts[1:], len(text)]
    for start, end in zip(starts, ends, strict=True):
        if text[start:end].strip().upper() not in EXPLAIN_WORDS:
            return text[start:]
    raise ValueError("EXPLAIN needs a query to explain")


def parsed(con: Any, text: str) -> Any:
    """DuckDB's syntax tree of one SELECT statement, as JSON values."""
    rows = con.execute("SELECT json_serialize_sql(?)", [text]).fetchall()
    try:
        tree = json.loads(rows[0][0])
    except RecursionError as err:
        raise ValueError("the query is nested too deeply") from err
    if tree.get("error"):
        raise ValueError(str(tree.get("error_message", "the query cannot be parsed")))
    return tree


def references(tree: Any) -> tuple[set[str], set[str], set[str]]:
    """The table functions, the tables and the common table expressions a syntax tree names,
    in lower case; a table function or table whose name is missing counts as ""."""
    functions: set[str] = set()
    tables: set[str] = set()
    common: set[str] = set()
    pending = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, list):
            pending.extend(node)
            continue
        if not isinstance(node, dict):
            continue
        kind = node.get("type")
        if kind == "TABLE_FUNCTION":
            function = node.get("function")
            name = function.get("function_name") if isinstance(function, dict) else None
            functions.add(str(name or "").lower())
        elif kind == "BASE_TABLE":
            tables.add(str(node.get("table_name") or "").lower())
        ctes = node.get("cte_map")
        if isinstance(ctes, dict):
            entries = [e for e in ctes.get("map", []) if isinstance(e, dict)]
            common.update(str(entry.get("key", "")).lower() for entry in entries)
        pending.extend(node.values())
    return functions, tables, common


def catalog_names(con: Any) -> set[str]:
    """The names of the tables and views in the connection's catalog."""
    return {str(name) for (name,) in con.execute(CATALOG_NAMES).fetchall()}
