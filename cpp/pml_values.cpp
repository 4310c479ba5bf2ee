/*
 * Reads single events as column values, through a constant table that pairs a field identifier
 * with the functions for that column. An entry has a typed reader, which returns a Value, and a
 * shown reader, which appends text to a string; some entries add a number standing for the text or
 * a direct writer for the path. A caller finds the entry with column_values, then calls its
 * functions with an EventSource and a ValueScratch that it reuses. Texts and frames may lie in
 * that scratch, so a value must be consumed before the next read with the same scratch. A
 * compile-time check ties the table to the schema.
 */
#include "pml_values.h"

#include <iterator>

#include "pml_detail.h"
#include "pml_format.h"
#include "pml_time.h"

namespace {

using namespace pml_schema;

Value int_value(int64_t v) {
    return Value{ValueKind::kInt, v, {}};
}

Value bool_value(bool v) {
    return Value{ValueKind::kBool, v ? 1 : 0, {}};
}

// The Value only views `text` and copies nothing, so the bytes must outlive it.
Value text_value(std::string_view text) {
    return Value{ValueKind::kText, 0, text};
}

void append_signed(std::string& out, int64_t v) {
    if (v < 0) out += '-';
    // The magnitude is computed in unsigned arithmetic because negating INT64_MIN as a signed
    // number would overflow. For -5 the cast gives 2^64 - 5, and 0 minus that wraps to 5; for
    // INT64_MIN the result is 9223372036854775808.
    append_decimal(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}

const pml_event::EventHeader& header(const EventSource& s) {
    return s.ev.h;
}

// ---------------------------------------------------------------------------------------
// Shown texts (appended)
// ---------------------------------------------------------------------------------------

void show_event_index(std::string& out, const EventSource& s, ValueScratch&) {
    append_signed(out, s.index);
}

void show_event_class(std::string& out, const EventSource& s, ValueScratch&) {
    pml_fmt::append_event_class(out, header(s).event_class);
}

void show_operation(std::string& out, const EventSource& s, ValueScratch&) {
    // Uses the same operation_key that the column's name key returns, so events with equal keys
    // get equal texts within one log.
    append_operation(out, s.ctx, operation_key(s.ctx, s.ev));
}

void show_duration(std::string& out, const EventSource& s, ValueScratch&) {
    // The result code goes along because whether a duration is shown depends on it; the typed
    // reader asks duration_shown about the same code.
    pml_fmt::append_duration(out, header(s).duration, header(s).result_code);
}

void show_timestamp(std::string& out, const EventSource& s, ValueScratch&) {
    // The text is shifted by the context's time zone offset, whereas the typed timestamp stays in
    // UTC.
    pml_fmt::append_timestamp(out, header(s).timestamp, s.ctx.tz_offset_seconds);
}

void show_time_of_day(std::string& out, const EventSource& s, ValueScratch&) {
    pml_fmt::append_time_of_day(out, header(s).timestamp, s.ctx.tz_offset_seconds);
}

void show_result(std::string& out, const EventSource& s, ValueScratch&) {
    append_result(out, s.ctx.names.results, header(s).result_code);
}

void show_tid(std::string& out, const EventSource& s, ValueScratch&) {
    append_decimal(out, header(s).tid);
}

void show_process_index(std::string& out, const EventSource& s, ValueScratch&) {
    append_decimal(out, header(s).process_index);
}

// The field is a template argument because the table holds plain function pointers, which cannot
// carry a field identifier at run time. Each instantiation is a separate reader.
template <FieldId Field>
void show_process_text(std::string& out, const EventSource& s, ValueScratch&) {
    out += process_text(s.proc, Field);
}

template <FieldId Field>
void show_process_number(std::string& out, const EventSource& s, ValueScratch&) {
    append_signed(out, process_number(s.proc, Field));
}

void show_authentication_id(std::string& out, const EventSource& s, ValueScratch&) {
    // process_number returns a signed number; the cast hands the same 64 bits to the formatter as
    // an unsigned identifier.
    pml_fmt::append_auth_id(out,
                            static_cast<uint64_t>(process_number(s.proc, FID_AUTHENTICATION_ID)));
}

// 0 and 1 are no and yes; other values are unknown.
void show_virtualized(std::string& out, const EventSource& s, ValueScratch&) {
    const int64_t v = process_number(s.proc, FID_VIRTUALIZED);
    out += v > 1 ? kUnknownFlagText : v == 1 ? "True" : "False";
}

void show_is_64_bit(std::string& out, const EventSource& s, ValueScratch&) {
    out += process_number(s.proc, FID_IS_64_BIT) == 1 ? "True" : "False";
}

void show_path(std::string& out, const EventSource& s, ValueScratch&) {
    append_path(out, s.ctx, s.ev, s.ctx.hostnames, s.ctx.ports);
}

// Same path as show_path, written to a column's buffer instead of a string. Both must pass the
// same host and port tables, or the two outputs would name endpoints differently.
void append_path_text(TextBuffer& out, const EventSource& s, Utf8Form form) {
    append_path(out, s.ctx, s.ev, s.ctx.hostnames, s.ctx.ports, form);
}

void show_category(std::string& out, const EventSource& s, ValueScratch&) {
    out += category_name(category_of(s.ctx, s.ev));
}

// The detail as people read it: "Key: Value" pairs.
void show_detail(std::string& out, const EventSource& s, ValueScratch&) {
    const ScanContext& c = s.ctx;
    append_detail_text(out, c.buf, c.buf_len, s.ev.offset, c.pvoid_size, c.tz_offset_seconds);
}

void show_transfer_length(std::string& out, const EventSource& s, ValueScratch&) {
    append_signed(out, transfer_length(s.ctx, s.ev));
}

// A network event's address or port; nothing for other events.
template <NetSide Side>
void show_address(std::string& out, const EventSource& s, ValueScratch&) {
    NetEndpoint end;
    // When the event has no such endpoint, `out` is left as it was, so the cell is empty. The
    // typed readers return a null Value in that case.
    if (network_endpoint(s.ctx, s.ev, Side, end)) append_address_text(out, end);
}

template <NetSide Side>
void show_port(std::string& out, const EventSource& s, ValueScratch&) {
    NetEndpoint end;
    if (network_endpoint(s.ctx, s.ev, Side, end)) append_decimal(out, end.port);
}

// The frames that lie inside the event's record, as hexadecimal addresses.
void show_stacktrace(std::string& out, const EventSource& s, ValueScratch& x) {
    // append_stack_frames adds to the vector, so frames left from an earlier event must go first.
    x.frames.clear();
    append_stack_frames(x.frames, s.ctx, s.index, s.ev.offset, header(s).stack_depth);
    for (size_t k = 0; k < x.frames.size(); ++k) {
        // The space goes before each frame but the first, so there is no trailing separator and no
        // frames give an empty text.
        if (k > 0) out += ' ';
        append_hex_address(out, x.frames[k]);
    }
}

void show_stack_modules(std::string& out, const EventSource& s, ValueScratch& x) {
    // The frames vector is lent as working storage, so frames read earlier into the same scratch
    // should not be relied on after this call.
    append_stack_modules(out, s.ctx, s.ev, s.index, x.frames);
}

// ---------------------------------------------------------------------------------------
// Typed values
// ---------------------------------------------------------------------------------------

// A column whose typed value is its shown text.
template <void (*Show)(std::string&, const EventSource&, ValueScratch&)>
Value shown_value(const EventSource& s, ValueScratch& x) {
    // The show functions append, so the text of the previous read must be cleared. The returned
    // view points into x.text and lasts only until that string is next changed. A function used as
    // Show may use x.frames but must not touch x.text through the scratch, since that is also its
    // output.
    x.text.clear();
    Show(x.text, s, x);
    return text_value(x.text);
}

Value event_index(const EventSource& s, ValueScratch&) {
    return int_value(s.index);
}

// The event's time in nanoseconds since 1970 (UTC); none outside the type's range.
Value timestamp(const EventSource& s, ValueScratch&) {
    int64_t ns = 0;
    return pml_time::filetime_ns(header(s).timestamp, ns) ? int_value(ns) : Value{};
}

// The duration in nanoseconds; none where the row shows none (a pending result).
Value duration(const EventSource& s, ValueScratch&) {
    const pml_event::EventHeader& h = header(s);
    // The limit is tested before multiplying, so the product cannot overflow. INT64_MAX / 100 is
    // 92233720368547758, and 100 times that is 9223372036854775800, which still fits; one more
    // would not.
    if (!pml_fmt::duration_shown(h.result_code) || h.duration > uint64_t{INT64_MAX} / 100)
        return Value{};
    // One stored unit is 100 nanoseconds: a duration of 25 becomes 2500.
    return int_value(static_cast<int64_t>(h.duration * 100));
}

Value tid(const EventSource& s, ValueScratch&) {
    return int_value(header(s).tid);
}

Value process_index(const EventSource& s, ValueScratch&) {
    return int_value(header(s).process_index);
}

// Process texts are viewed where the process table holds them.
template <FieldId Field>
Value process_text_value(const EventSource& s, ValueScratch&) {
    // Nothing is written to the scratch, so this view survives later reads that reuse it.
    return text_value(process_text(s.proc, Field));
}

template <FieldId Field>
Value process_number_value(const EventSource& s, ValueScratch&) {
    return int_value(process_number(s.proc, Field));
}

Value virtualized(const EventSource& s, ValueScratch&) {
    const int64_t v = process_number(s.proc, FID_VIRTUALIZED);
    // A value above 1 has no typed flag and becomes null, where the shown text gives
    // kUnknownFlagText.
    return v > 1 ? Value{} : bool_value(v == 1);
}

Value is_64_bit(const EventSource& s, ValueScratch&) {
    return bool_value(process_number(s.proc, FID_IS_64_BIT) == 1);
}

Value detail(const EventSource&, ValueScratch&) {
    // Only marks the value as a detail, without decoding it. Consumers choose the rendering:
    // rule_text_of makes JSON, while the shown reader makes "Key: Value" text.
    return Value{ValueKind::kDetail, 0, {}};
}

Value transfer_length_value(const EventSource& s, ValueScratch&) {
    return int_value(transfer_length(s.ctx, s.ev));
}

// An endpoint's address or port; none for an event without endpoints.
template <NetSide Side>
Value address(const EventSource& s, ValueScratch& x) {
    NetEndpoint end;
    if (!network_endpoint(s.ctx, s.ev, Side, end)) return Value{};
    x.text.clear();
    append_address_text(x.text, end);
    return text_value(x.text);
}

template <NetSide Side>
Value port(const EventSource& s, ValueScratch&) {
    NetEndpoint end;
    return network_endpoint(s.ctx, s.ev, Side, end) ? int_value(end.port) : Value{};
}

Value stacktrace(const EventSource& s, ValueScratch& x) {
    x.frames.clear();
    append_stack_frames(x.frames, s.ctx, s.index, s.ev.offset, header(s).stack_depth);
    // The Value carries no pointer to the frames; the consumer takes them from the same scratch
    // before it is reused. An event without frames yields an empty list, not a null.
    return Value{ValueKind::kFrames, 0, {}};
}

// ---------------------------------------------------------------------------------------
// Name keys
// ---------------------------------------------------------------------------------------

uint64_t event_class_key(const EventSource& s) {
    return header(s).event_class;
}

uint64_t operation_key_of(const EventSource& s) {
    return operation_key(s.ctx, s.ev);
}

uint64_t result_key(const EventSource& s) {
    return header(s).result_code;
}

// Every process column is a property of the event's process.
uint64_t process_key(const EventSource& s) {
    // Equal indexes mean the same process and so equal texts. The reverse need not hold: two
    // processes with the same name have different keys, which costs a repeated text but never a
    // wrong one.
    return header(s).process_index;
}

uint64_t category_key(const EventSource& s) {
    return static_cast<uint64_t>(category_of(s.ctx, s.ev));
}

// The table: every column's readers, by field identifier.
constexpr ColumnValues kColumnValues[] = {
    {FID_EVENT_INDEX, event_index, show_event_index, nullptr, nullptr},
    {FID_EVENT_CLASS, shown_value<show_event_class>, show_event_class, event_class_key, nullptr},
    {FID_OPERATION_REGEX, shown_value<show_operation>, show_operation, operation_key_of, nullptr},
    {FID_DURATION, duration, show_duration, nullptr, nullptr},
    {FID_TIMESTAMP, timestamp, show_timestamp, nullptr, nullptr},
    {FID_TIME_OF_DAY, shown_value<show_time_of_day>, show_time_of_day, nullptr, nullptr},
    {FID_RESULT_REGEX, shown_value<show_result>, show_result, result_key, nullptr},
    {FID_TID, tid, show_tid, nullptr, nullptr},
    {FID_PROCESS_INDEX, process_index, show_process_index, nullptr, nullptr},
    {FID_PROCESS_NAME, process_text_value<FID_PROCESS_NAME>, show_process_text<FID_PROCESS_NAME>,
     process_key, nullptr},
    {FID_PID, process_number_value<FID_PID>, show_process_number<FID_PID>, nullptr, nullptr},
    {FID_PARENT_PID, process_number_value<FID_PARENT_PID>, show_process_number<FID_PARENT_PID>,
     nullptr, nullptr},
    {FID_IMAGE_PATH, process_text_value<FID_IMAGE_PATH>, show_process_text<FID_IMAGE_PATH>,
     process_key, nullptr},
    {FID_COMMAND_LINE, process_text_value<FID_COMMAND_LINE>, show_process_text<FID_COMMAND_LINE>,
     process_key, nullptr},
    {FID_USER, process_text_value<FID_USER>, show_process_text<FID_USER>, process_key, nullptr},
    {FID_COMPANY, process_text_value<FID_COMPANY>, show_process_text<FID_COMPANY>, process_key,
     nullptr},
    {FID_VERSION, process_text_value<FID_VERSION>, show_process_text<FID_VERSION>, process_key,
     nullptr},
    {FID_DESCRIPTION, process_text_value<FID_DESCRIPTION>, show_process_text<FID_DESCRIPTION>,
     process_key, nullptr},
    {FID_INTEGRITY, process_text_value<FID_INTEGRITY>, show_process_text<FID_INTEGRITY>,
     process_key, nullptr},
    {FID_SESSION, process_number_value<FID_SESSION>, show_process_number<FID_SESSION>, nullptr,
     nullptr},
    {FID_AUTHENTICATION_ID, shown_value<show_authentication_id>, show_authentication_id,
     process_key, nullptr},
    {FID_VIRTUALIZED, virtualized, show_virtualized, nullptr, nullptr},
    {FID_IS_64_BIT, is_64_bit, show_is_64_bit, nullptr, nullptr},
    {FID_PATH, shown_value<show_path>, show_path, nullptr, append_path_text},
    {FID_CATEGORY, shown_value<show_category>, show_category, category_key, nullptr},
    {FID_DETAIL, detail, show_detail, nullptr, nullptr},
    {FID_DETAIL_TEXT, shown_value<show_detail>, show_detail, nullptr, nullptr},
    {FID_TRANSFER_LENGTH, transfer_length_value, show_transfer_length, nullptr, nullptr},
    {FID_LOCAL_ADDRESS, address<NetSide::kLocal>, show_address<NetSide::kLocal>, nullptr, nullptr},
    {FID_LOCAL_PORT, port<NetSide::kLocal>, show_port<NetSide::kLocal>, nullptr, nullptr},
    {FID_REMOTE_ADDRESS, address<NetSide::kRemote>, show_address<NetSide::kRemote>, nullptr,
     nullptr},
    {FID_REMOTE_PORT, port<NetSide::kRemote>, show_port<NetSide::kRemote>, nullptr, nullptr},
    {FID_STACKTRACE, stacktrace, show_stacktrace, nullptr, nullptr},
    {FID_STACK_MODULES, shown_value<show_stack_modules>, show_stack_modules, nullptr, nullptr},
};

// Every column of the schema has its readers, and nothing else has.
constexpr bool every_column_has_values() {
    // With equal sizes and distinct identifiers in the schema, finding each schema column below
    // also rules out duplicates and extra entries: a duplicate would take the place of some
    // column, which would then not be found.
    if (std::size(kColumnValues) != std::size(kColumns)) return false;
    for (const ColumnDef& c : kColumns) {
        bool found = false;
        for (const ColumnValues& v : kColumnValues) found = found || v.field_id == c.field_id;
        if (!found) return false;
    }
    return true;
}
// Adding a column to the schema without an entry above stops the build here, so a schema column
// cannot reach column_values and get null.
static_assert(every_column_has_values(), "kColumnValues and the column schema disagree");

}  // namespace

const ColumnValues* column_values(int32_t field_id) {
    // A linear search, so a reader of many events does well to look a column up once and keep the
    // pointer. It points into a constant table and stays valid for the whole run.
    for (const ColumnValues& column : kColumnValues)
        if (column.field_id == field_id) return &column;
    return nullptr;
}

void shown_text_into(std::string& out, const ColumnValues& column, const EventSource& src,
                     ValueScratch& scratch) {
    // The shown readers append, so clearing here is what makes this call replace the text. `out`
    // may be scratch.text itself, as in rule_text_of.
    out.clear();
    column.shown(out, src, scratch);
}

// The rule text of a column whose typed value is not a text.
std::string_view rule_text_of(const ColumnValues& column, const EventSource& src,
                              ValueScratch& scratch, const Value& typed) {
    const ScanContext& c = src.ctx;
    // A detail is tested as JSON, not as the text a row shows, so it needs its own branch. Other
    // kinds, such as numbers, flags and frames, are tested as their shown text.
    if (typed.kind == ValueKind::kDetail) {
        detail_json_into(scratch.text, c.buf, c.buf_len, src.ev.offset, c.pvoid_size,
                         c.tz_offset_seconds);
    } else {
        shown_text_into(scratch.text, column, src, scratch);
    }
    // The view lies in the scratch and is overwritten by the next text read into it.
    return scratch.text;
}

bool shown_in_rows(int32_t field_id) {
    const ColumnDef* column = column_by_id(field_id);
    // An identifier outside the schema gives false, because the null test comes before the
    // column's type is read.
    return column && (column->type == TYPE_TIMESTAMP || column->type == TYPE_DURATION);
}
