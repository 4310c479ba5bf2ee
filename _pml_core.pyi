"""
pybind11 binding of the Vantrel facade over Process Monitor logs.
Provides PML file reading, filtering, and formatted event output.
"""
from __future__ import annotations
import typing
__all__: list[str] = ['VantrelCore', 'column_schema']
class VantrelCore:
    def __init__(self, file_path: str) -> None:
        ...
    def close(self) -> None:
        ...
    def filter_events(self, filter_tree: typing.Any, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex, num_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> list:
        ...
    def process_modules(self, process_index: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def processes(self, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def read_events_batch(self, indices: list, select_fields: list, tz_offset_seconds: typing.SupportsInt | typing.SupportsIndex) -> list:
        ...
    def system_details(self) -> dict:
        ...
    @property
    def event_count(self) -> int:
        ...
def column_schema() -> list:
    """
    Every column: name, type, label, aliases and what a filter rule may do with it ("compare", "regex" or "none").
    """
