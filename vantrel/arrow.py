"""The optional dependencies (pyarrow, pandas, polars, DuckDB), imported on first use."""

from __future__ import annotations

import importlib
from typing import Any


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
