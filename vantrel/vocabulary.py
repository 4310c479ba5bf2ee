"""The names of event classes, operations, results and categories that the package's views and
report rely on, each exactly as the core shows it in a row: one table, so that a rule names an
operation by its constant here and a change of the core's names is found in one place. The
tables are checked against the core's own name tables when this module is imported: a name the
core does not have stops the import instead of making a view silently empty.
"""

from __future__ import annotations

import _pml_core


class EventClass:
    FILE_SYSTEM = "File System"
    REGISTRY = "Registry"
    NETWORK = "Network"
    PROCESS = "Process"
    PROFILING = "Profiling"


class Operation:
    # Process
    PROCESS_CREATE = "Process Create"
    LOAD_IMAGE = "Load Image"
    # File system
    CREATE_FILE = "CreateFile"
    READ_FILE = "ReadFile"
    WRITE_FILE = "WriteFile"
    SET_RENAME_INFORMATION_FILE = "SetRenameInformationFile"
    SET_RENAME_INFORMATION_EX = "SetRenameInformationEx"
    SET_RENAME_INFORMATION_EX_BYPASS_ACCESS_CHECK = "SetRenameInformationExBypassAccessCheck"
    SET_DISPOSITION_INFORMATION_FILE = "SetDispositionInformationFile"
    SET_DISPOSITION_INFORMATION_EX = "SetDispositionInformationEx"
    # Registry
    REG_OPEN_KEY = "RegOpenKey"
    REG_CREATE_KEY = "RegCreateKey"
    REG_QUERY_VALUE = "RegQueryValue"
    REG_QUERY_KEY = "RegQueryKey"
    REG_ENUM_VALUE = "RegEnumValue"
    REG_ENUM_KEY = "RegEnumKey"
    REG_QUERY_MULTIPLE_VALUE_KEY = "RegQueryMultipleValueKey"
    REG_QUERY_KEY_SECURITY = "RegQueryKeySecurity"
    REG_SET_VALUE = "RegSetValue"
    REG_SET_INFO_KEY = "RegSetInfoKey"
    REG_SET_KEY_SECURITY = "RegSetKeySecurity"
    REG_RENAME_KEY = "RegRenameKey"
    REG_RESTORE_KEY = "RegRestorekey"  # the core's own letter case
    REG_DELETE_VALUE = "RegDeleteValue"
    REG_DELETE_KEY = "RegDeleteKey"
    # Network
    TCP_CONNECT = "TCP Connect"
    TCP_RECONNECT = "TCP Reconnect"
    TCP_ACCEPT = "TCP Accept"
    TCP_SEND = "TCP Send"
    TCP_RECEIVE = "TCP Receive"
    UDP_SEND = "UDP Send"
    UDP_RECEIVE = "UDP Receive"


class Result:
    SUCCESS = "SUCCESS"


class Category:
    WRITE = "Write"


# The kinds of names, each with its table above.
KINDS: dict[str, type] = {
    "event_class": EventClass,
    "operation": Operation,
    "result": Result,
    "category": Category,
}
# The protocols network operations name first ("TCP Send": TCP).
PROTOCOLS = ("TCP", "UDP")


def names(kind: str) -> frozenset[str]:
    """Every name of one kind ("event_class", "operation", "result", "category") the package
    uses; KeyError for another kind."""
    table = KINDS[kind]
    return frozenset(v for k, v in vars(table).items() if k.isupper() and isinstance(v, str))


def protocol(operation: str | None) -> str:
    """The protocol a network operation names ("TCP Send": "TCP"); "" for another one."""
    return next((p for p in PROTOCOLS if (operation or "").startswith(p + " ")), "")


def core_names() -> dict[str, frozenset[str]]:
    """Every name of each kind the core's tables hold, as rows show them: network operations
    with each protocol in front ("TCP Send")."""
    core = _pml_core.vocabulary()
    operations = {name for table in core["operations"].values() for name in table}
    operations |= {name for table in core["sub_operations"].values() for name in table.values()}
    network = core["operations"][core["event_classes"].index(EventClass.NETWORK)]
    operations |= {f"{p} {name}" for p in PROTOCOLS for name in network}
    return {
        "event_class": frozenset(core["event_classes"]),
        "operation": frozenset(operations),
        "result": frozenset(core["results"].values()),
        "category": frozenset(core["categories"]),
    }


def check_against_core() -> None:
    """ImportError naming every name of the tables above that the core does not have."""
    known = core_names()
    unknown = {kind: sorted(names(kind) - known[kind]) for kind in KINDS}
    if any(unknown.values()):
        raise ImportError(f"names the core does not have: {unknown}")


check_against_core()
