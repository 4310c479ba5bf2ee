// Column values: what each column holds for one event, computed in one place and found by the
// column's field identifier in one table (kColumnValues in pml_values.cpp). Batch rows, the
// Arrow builders, the CSV and JSON-lines texts and the filter's rule texts all read columns
// through here, so that they agree on every value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pml_resolve.h"
#include "pml_schema.h"
#include "pml_utils.h"

// One event as every column reads it. The context's host and port tables, when it has them,
// name network endpoints in the path.
struct EventSource {
    const ScanContext& ctx;
    int64_t index;  // the event's index in the log
    const EventRef& ev;
    const PmlProcessInfo* proc;  // null when the process index names no process
};

// Storage that a reader of many events reuses: texts and frames are written here, so that
// reading a value allocates nothing once the storage has grown.
struct ValueScratch {
    std::string text;
    std::vector<uint64_t> frames;
};

enum class ValueKind : uint8_t {
    kNull,    // no value: a time that does not fit, a pending duration, a flag neither 0 nor 1
    kInt,     // `number`
    kBool,    // `number`, 0 or 1
    kText,    // `text`, in the scratch or in a table that outlives the read
    kFrames,  // the scratch's frames
    kDetail,  // the event's detail, decoded by the consumer in the rendering it needs
};

// The typed value of one column of one event: integers, flags, frames, times and durations in
// nanoseconds (since 1970, UTC), texts, the detail.
struct Value {
    ValueKind kind = ValueKind::kNull;
    int64_t number = 0;
    std::string_view text;
};

// The readers of one column.
struct ColumnValues {
    pml_schema::FieldId field_id;
    // The typed value.
    Value (*typed)(const EventSource&, ValueScratch&);
    // Appends the text a row shows: the CSV cell, the value of shown=True streams.
    void (*shown)(std::string& out, const EventSource&, ValueScratch&);
    // For a column whose text comes from a small table: a number that stands for the text
    // within one log (equal numbers, equal texts), so that a reader of many events makes each
    // distinct text once. Null for other columns.
    uint64_t (*name_key)(const EventSource&);
    // For the path: appends the shown text straight into a string column's bytes, writing what
    // `form` says for a lone surrogate. Null for other columns.
    void (*append_text)(TextBuffer& out, const EventSource&, Utf8Form form);
};

// The readers of a column by field identifier; null for an identifier that names no column
// (the numeric operation and result identifiers of filters).
const ColumnValues* column_values(int32_t field_id);

// Writes the shown text of a column into `out` (replacing it).
void shown_text_into(std::string& out, const ColumnValues& column, const EventSource& src,
                     ValueScratch& scratch);

// The text a filter rule on a text column tests: the typed text, the detail as its JSON object
// text; none where the event has no value of the column (an endpoint of an event without one),
// and a rule on a value the event does not have never holds, as a number rule does not. Written
// into `scratch` or viewed in a table. Inline: the scan asks it for every event that reaches a
// text rule.
std::string_view rule_text_of(const ColumnValues& column, const EventSource& src,
                              ValueScratch& scratch, const Value& typed);
inline std::optional<std::string_view> rule_text(const ColumnValues& column, const EventSource& src,
                                                 ValueScratch& scratch) {
    const Value v = column.typed(src, scratch);
    if (v.kind == ValueKind::kText) return v.text;
    if (v.kind == ValueKind::kNull) return std::nullopt;
    return rule_text_of(column, src, scratch, v);
}

// Whether rows (batch reads, JSON lines) give a column as its shown text rather than typed:
// times and durations, which rows hold as the texts the table shows.
bool shown_in_rows(int32_t field_id);

// The text rows give for a flag that is neither 0 nor 1.
constexpr std::string_view kUnknownFlagText = "n/a";
