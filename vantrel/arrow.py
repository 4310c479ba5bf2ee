"""Event rows as Arrow record batches; pyarrow is an optional extra, imported on first use."""

from __future__ import annotations

import importlib
import json
from typing import Any

from vantrel import schema


class MissingExtraError(ImportError):
    """An optional dependency that is not installed."""


def require(module: str, extra: str) -> Any:
    """Import `module`, or explain which extra of vantrel brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise MissingExtraError(
            f"{module} is not installed; install it with: pip install 'vantrel[{extra}]'"
        ) from err


def pyarrow() -> Any:
    return require("pyarrow", "arrow")


def column_type(name: str) -> Any:
    """Arrow type of a column's row values; times and durations are their texts here."""
    pa = pyarrow()
    kind = schema.column(name).type
    if kind == "int":
        return pa.int64()
    if kind == "bool":
        return pa.bool_()
    if kind == "frames":
        return pa.list_(pa.uint64())
    return pa.string()


def schema_for(names: list[str]) -> Any:
    """Schema of rows with "event_index" first and then `names`."""
    pa = pyarrow()
    ordered = ["event_index"] + [n for n in names if n != "event_index"]
    return pa.schema([pa.field(n, column_type(n)) for n in ordered])


def detail_json(detail: object) -> str:
    """The detail as JSON text; a detail that the core gave as plain text stays as it is."""
    if isinstance(detail, dict):
        return json.dumps(detail, ensure_ascii=False)
    return str(detail)


def flag(value: object) -> bool | None:
    """A boolean column's value; None for the core's "n/a" (a flag neither 0 nor 1)."""
    return value if isinstance(value, bool) else None


# Conversions of column values that Arrow cannot take as they are.
CONVERSIONS = {"detail": detail_json, "virtualized": flag}


def column_values(rows: list[dict[str, Any]], name: str) -> list[Any]:
    convert = CONVERSIONS.get(name)
    if convert is None:
        return [row[name] for row in rows]
    return [convert(row[name]) for row in rows]


def record_batch(rows: list[dict[str, Any]], schema: Any) -> Any:
    pa = pyarrow()
    arrays = [pa.array(column_values(rows, f.name), type=f.type) for f in schema]
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


def parse_detail(text: object) -> object:
    """The inverse of detail_json, for rows read back from Arrow or Parquet."""
    if isinstance(text, str) and text.startswith("{") and text.endswith("}"):
        try:
            return json.loads(text)
        except ValueError:
            return text
    return text
