// The column schema: every column an event can be read as, with its names, value type, display
// label and what a filter rule may do with it. Batch reading, the filter vocabulary and the
// Python package all read this one table.
#pragma once

#include <cstdint>
#include <string_view>

namespace pml_schema {

// What a column's values are. Rows hold integers, booleans, frame lists, the detail and texts;
// times and durations are texts in rows and typed values in columnar reads.
enum ColumnType : int32_t {
    TYPE_INT = 0,        // 64-bit integer
    TYPE_TEXT = 1,       // free text (paths, command lines)
    TYPE_NAME = 2,       // text from a small set (names, classes, results, process properties)
    TYPE_BOOL = 3,       // yes/no, or unknown
    TYPE_TIMESTAMP = 4,  // instant of the event
    TYPE_DURATION = 5,   // duration of the operation, empty while pending
    TYPE_FRAMES = 6,     // stack return addresses
    TYPE_DETAIL = 7,     // decoded detail members
};

// Python-facing name of each type, indexed by ColumnType.
constexpr const char* kTypeNames[] = {"int",       "text",     "name",   "bool",
                                      "timestamp", "duration", "frames", "detail"};

// Field identifiers (a column's number in batch reading and filters). The ranges tell the
// category: 0-9 the event header, 20-34 the event's process, 40-49 the detail, 50 the stack.
enum FieldId : int32_t {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,  // operation compared as a number
    FID_OPERATION_REGEX = 3,  // operation compared through its name
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,  // result compared as a number
    FID_RESULT_REGEX = 7,  // result compared through its name
    FID_TID = 8,
    FID_TIME_OF_DAY = 9,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,           // the detail as a JSON object (a dict in Python rows)
    FID_DETAIL_TEXT = 43,      // the detail as people read it: "Key: Value, Key: Value"
    FID_TRANSFER_LENGTH = 44,  // bytes a read, write, send or receive moved
    FID_LOCAL_ADDRESS = 45,    // a network event's local end (the path's first endpoint)
    FID_LOCAL_PORT = 46,
    FID_REMOTE_ADDRESS = 47,  // a network event's remote end (the path's second endpoint)
    FID_REMOTE_PORT = 48,
    FID_STACKTRACE = 50,
    FID_STACK_MODULES = 51,  // the module of each stack frame, as text
};

// Whether a column is a property of the event's process, read from the process table: every
// process column but the process index, which the event itself holds.
constexpr bool is_process_property(int32_t field_id) {
    return field_id > FID_PROCESS_INDEX && field_id <= FID_IS_64_BIT;
}

// What a filter rule may do with a column. Comparison means ==, !=, <=, >=, the strict
// comparisons and lists of numbers; text columns take regular expressions, literal texts and
// lists of texts. A comparable column that the event header and the process table do not hold is
// compared through its typed value, so declaring a number column comparable is all it takes to
// filter by it.
enum FilterUse : int32_t {
    FILTER_NONE = 0,
    FILTER_COMPARE = 1,
    FILTER_REGEX = 2,
};

struct ColumnDef {
    const char* name;  // canonical name, the key of the column in rows
    FieldId field_id;
    ColumnType type;
    FilterUse filter;
    const char* label;    // header text of the column, as Process Monitor names it
    const char* aliases;  // other accepted spellings, separated by '|' (any letter case)
};

constexpr ColumnDef kColumns[] = {
    {"event_index", FID_EVENT_INDEX, TYPE_INT, FILTER_COMPARE, "Event Index", ""},
    {"event_class", FID_EVENT_CLASS, TYPE_NAME, FILTER_COMPARE, "Event Class",
     "event class|eventclass"},
    {"operation", FID_OPERATION_REGEX, TYPE_NAME, FILTER_REGEX, "Operation", ""},
    {"duration", FID_DURATION, TYPE_DURATION, FILTER_COMPARE, "Duration", ""},
    {"timestamp", FID_TIMESTAMP, TYPE_TIMESTAMP, FILTER_COMPARE, "Date & Time",
     "date_filetime|date|time|datetime|date and time|date_and_time"},
    {"time_of_day", FID_TIME_OF_DAY, TYPE_TEXT, FILTER_COMPARE, "Time of Day", "time of day"},
    {"result", FID_RESULT_REGEX, TYPE_NAME, FILTER_REGEX, "Result", ""},
    {"tid", FID_TID, TYPE_INT, FILTER_COMPARE, "TID", "thread_id|thread id"},
    {"process_index", FID_PROCESS_INDEX, TYPE_INT, FILTER_NONE, "Process Index", ""},
    {"process_name", FID_PROCESS_NAME, TYPE_NAME, FILTER_REGEX, "Process Name",
     "processname|process name"},
    {"pid", FID_PID, TYPE_INT, FILTER_COMPARE, "PID", "process_id"},
    {"parent_pid", FID_PARENT_PID, TYPE_INT, FILTER_COMPARE, "Parent PID", "parent pid|parentpid"},
    {"image_path", FID_IMAGE_PATH, TYPE_NAME, FILTER_REGEX, "Image Path", "imagepath|image path"},
    {"command_line", FID_COMMAND_LINE, TYPE_NAME, FILTER_REGEX, "Command Line",
     "commandline|command line"},
    {"user", FID_USER, TYPE_NAME, FILTER_REGEX, "User", ""},
    {"company", FID_COMPANY, TYPE_NAME, FILTER_REGEX, "Company", ""},
    {"version", FID_VERSION, TYPE_NAME, FILTER_REGEX, "Version", ""},
    {"description", FID_DESCRIPTION, TYPE_NAME, FILTER_REGEX, "Description", ""},
    {"integrity", FID_INTEGRITY, TYPE_NAME, FILTER_REGEX, "Integrity", ""},
    {"session", FID_SESSION, TYPE_INT, FILTER_COMPARE, "Session", ""},
    {"authentication_id", FID_AUTHENTICATION_ID, TYPE_NAME, FILTER_COMPARE, "Authentication ID",
     "authenticationid|authentication id"},
    {"virtualized", FID_VIRTUALIZED, TYPE_BOOL, FILTER_COMPARE, "Virtualized", ""},
    {"is_64_bit", FID_IS_64_BIT, TYPE_BOOL, FILTER_COMPARE, "64-bit",
     "is_process_64bit|architecture"},
    {"path", FID_PATH, TYPE_TEXT, FILTER_REGEX, "Path", ""},
    {"category", FID_CATEGORY, TYPE_NAME, FILTER_REGEX, "Category", ""},
    {"detail", FID_DETAIL, TYPE_DETAIL, FILTER_REGEX, "Detail", "details"},
    {"detail_text", FID_DETAIL_TEXT, TYPE_TEXT, FILTER_REGEX, "Detail", "detail text"},
    {"transfer_length", FID_TRANSFER_LENGTH, TYPE_INT, FILTER_COMPARE, "Transfer Length",
     "transfer length"},
    {"local_address", FID_LOCAL_ADDRESS, TYPE_TEXT, FILTER_REGEX, "Local Address", "local address"},
    {"local_port", FID_LOCAL_PORT, TYPE_INT, FILTER_COMPARE, "Local Port", "local port"},
    {"remote_address", FID_REMOTE_ADDRESS, TYPE_TEXT, FILTER_REGEX, "Remote Address",
     "remote address"},
    {"remote_port", FID_REMOTE_PORT, TYPE_INT, FILTER_COMPARE, "Remote Port", "remote port"},
    {"stacktrace", FID_STACKTRACE, TYPE_FRAMES, FILTER_NONE, "Stack Trace", "stack trace"},
    {"stack_modules", FID_STACK_MODULES, TYPE_TEXT, FILTER_REGEX, "Stack Modules", "stack modules"},
};

// The column of a field identifier, or nullptr.
inline const ColumnDef* column_by_id(int32_t field_id) {
    for (const ColumnDef& c : kColumns)
        if (c.field_id == field_id) return &c;
    return nullptr;
}

// Calls fn(alias) for each '|'-separated alias of a column.
template <typename Fn>
void for_each_alias(const ColumnDef& c, Fn fn) {
    std::string_view rest(c.aliases);
    while (!rest.empty()) {
        const size_t bar = rest.find('|');
        fn(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
}

}  // namespace pml_schema
