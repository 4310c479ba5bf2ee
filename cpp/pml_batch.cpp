#include "pml_batch.h"

#include <stdexcept>

#include "pml_detail.h"
#include "pml_errors.h"
#include "pml_format.h"
#include "pml_preprocess.h"

namespace {

using namespace pml_schema;

// One event while its row is read.
struct RowSource {
    const PmlReader& reader;
    const ScanContext& ctx;
    int64_t index;
    EventRef ev;
    const PmlProcessInfo* proc;  // null when the process index names no process
    DetailForm detail_form;
    std::string& scratch;  // reused text storage
};

using ColumnReader = OutputValue (*)(const RowSource&);

OutputValue int_value(int64_t v) {
    return OutputValue(std::in_place_type<int64_t>, v);
}

OutputValue text_value(std::string text) {
    return OutputValue(std::in_place_type<std::string>, std::move(text));
}

// A process property when the log's process table was lost.
OutputValue read_missing(const RowSource&) {
    return OutputValue(std::in_place_type<std::monostate>);
}

OutputValue read_event_class(const RowSource& s) {
    return text_value(pml_fmt::format_event_class(s.ev.h.event_class));
}

OutputValue read_operation(const RowSource& s) {
    shown_operation_into(s.scratch, s.ctx, s.ev);
    return text_value(s.scratch);
}

OutputValue read_duration(const RowSource& s) {
    return text_value(pml_fmt::format_duration(s.ev.h.duration, s.ev.h.result_code, s.ctx.err_lut));
}

OutputValue read_timestamp(const RowSource& s) {
    return text_value(pml_fmt::format_timestamp(s.ev.h.timestamp, s.ctx.tz_offset_seconds));
}

OutputValue read_time_of_day(const RowSource& s) {
    std::string text;
    pml_fmt::append_time_of_day(text, s.ev.h.timestamp, s.ctx.tz_offset_seconds);
    return text_value(std::move(text));
}

OutputValue read_result(const RowSource& s) {
    shown_result_into(s.scratch, s.ctx.err_lut, s.ev.h.result_code);
    return text_value(s.scratch);
}

OutputValue read_tid(const RowSource& s) {
    return int_value(s.ev.h.tid);
}

OutputValue read_process_index(const RowSource& s) {
    return int_value(s.ev.h.process_index);
}

template <FieldId Field>
OutputValue read_process_text(const RowSource& s) {
    return text_value(process_text(s.proc, Field));
}

template <FieldId Field>
OutputValue read_process_number(const RowSource& s) {
    return int_value(process_number(s.proc, Field));
}

OutputValue read_authentication_id(const RowSource& s) {
    return text_value(pml_fmt::format_auth_id(
        static_cast<uint64_t>(process_number(s.proc, FID_AUTHENTICATION_ID))));
}

// 0 and 1 are no and yes; other values are shown as "n/a".
OutputValue read_virtualized(const RowSource& s) {
    const int64_t v = process_number(s.proc, FID_VIRTUALIZED);
    if (v > 1) return text_value("n/a");
    return OutputValue(std::in_place_type<bool>, v == 1);
}

OutputValue read_is_64_bit(const RowSource& s) {
    return OutputValue(std::in_place_type<bool>, process_number(s.proc, FID_IS_64_BIT) == 1);
}

// Rows name network endpoints by the host and port tables.
OutputValue read_path(const RowSource& s) {
    path_into(s.scratch, s.ctx, s.ev, &s.reader.hostnames(), &s.reader.ports());
    return text_value(s.scratch);
}

OutputValue read_category(const RowSource& s) {
    shown_category_into(s.scratch, s.ctx, s.ev);
    return text_value(s.scratch);
}

OutputValue read_detail(const RowSource& s) {
    if (s.detail_form == DetailForm::kPairs) {
        DetailPairs pairs;
        PairSink sink(pairs);
        decode_detail(sink, s.ctx.buf, s.ctx.buf_len, s.ev.offset, s.ctx.pvoid_size,
                      s.ctx.tz_offset_seconds);
        return OutputValue(std::in_place_type<DetailPairs>, std::move(pairs));
    }
    detail_json_into(s.scratch, s.ctx.buf, s.ctx.buf_len, s.ev.offset, s.ctx.pvoid_size,
                     s.ctx.tz_offset_seconds);
    return text_value(s.scratch);
}

OutputValue read_detail_text(const RowSource& s) {
    detail_text_into(s.scratch, s.ctx.buf, s.ctx.buf_len, s.ev.offset, s.ctx.pvoid_size,
                     s.ctx.tz_offset_seconds);
    return text_value(s.scratch);
}

// The frames that lie inside the event's record.
OutputValue read_stacktrace(const RowSource& s) {
    std::vector<uint64_t> frames;
    append_stack_frames(frames, s.ctx, s.index, s.ev.offset, s.ev.h.stack_depth);
    return OutputValue(std::in_place_type<std::vector<uint64_t>>, std::move(frames));
}

OutputValue read_stack_modules(const RowSource& s) {
    std::vector<uint64_t> frames;
    stack_modules_into(s.scratch, s.ctx, s.ev, s.index, frames);
    return text_value(s.scratch);
}

OutputValue read_transfer_length(const RowSource& s) {
    return OutputValue(std::in_place_type<int64_t>, transfer_length(s.ctx, s.ev));
}

struct ColumnReaderRow {
    FieldId field_id;
    ColumnReader read;
};

// The reader of each column.
constexpr ColumnReaderRow kColumnReaders[] = {
    {FID_EVENT_CLASS, read_event_class},
    {FID_OPERATION_REGEX, read_operation},
    {FID_DURATION, read_duration},
    {FID_TIMESTAMP, read_timestamp},
    {FID_TIME_OF_DAY, read_time_of_day},
    {FID_RESULT_REGEX, read_result},
    {FID_TID, read_tid},
    {FID_PROCESS_INDEX, read_process_index},
    {FID_PROCESS_NAME, read_process_text<FID_PROCESS_NAME>},
    {FID_PID, read_process_number<FID_PID>},
    {FID_PARENT_PID, read_process_number<FID_PARENT_PID>},
    {FID_IMAGE_PATH, read_process_text<FID_IMAGE_PATH>},
    {FID_COMMAND_LINE, read_process_text<FID_COMMAND_LINE>},
    {FID_USER, read_process_text<FID_USER>},
    {FID_COMPANY, read_process_text<FID_COMPANY>},
    {FID_VERSION, read_process_text<FID_VERSION>},
    {FID_DESCRIPTION, read_process_text<FID_DESCRIPTION>},
    {FID_INTEGRITY, read_process_text<FID_INTEGRITY>},
    {FID_SESSION, read_process_number<FID_SESSION>},
    {FID_AUTHENTICATION_ID, read_authentication_id},
    {FID_VIRTUALIZED, read_virtualized},
    {FID_IS_64_BIT, read_is_64_bit},
    {FID_PATH, read_path},
    {FID_CATEGORY, read_category},
    {FID_DETAIL, read_detail},
    {FID_DETAIL_TEXT, read_detail_text},
    {FID_STACKTRACE, read_stacktrace},
    {FID_STACK_MODULES, read_stack_modules},
    {FID_TRANSFER_LENGTH, read_transfer_length},
};

ColumnReader reader_of(int32_t field_id) {
    for (const ColumnReaderRow& row : kColumnReaders)
        if (row.field_id == field_id) return row.read;
    return nullptr;
}

}  // namespace

std::vector<ColumnChoice> resolve_columns(const std::vector<std::string>& requested) {
    std::vector<ColumnChoice> out;
    out.reserve(requested.size());
    for (const std::string& name : requested) {
        const std::string canonical = pml_pre::normalize_field_name(name);
        const pml_pre::FieldMeta* meta =
            canonical.empty() ? nullptr : pml_pre::get_field_meta(canonical);
        if (!meta) throw std::invalid_argument("Unknown field: '" + name + "'");
        out.push_back({canonical, meta->field_id});
    }
    return out;
}

EventBatch read_batch(const PmlReader& reader, const ScanContext& ctx,
                      const std::vector<int64_t>& indices, const std::vector<ColumnChoice>& columns,
                      DetailForm detail_form) {
    EventBatch batch;
    std::vector<ColumnReader> readers;
    batch.columns.push_back("event_index");
    for (const ColumnChoice& c : columns) {
        if (c.field_id == FID_EVENT_INDEX) continue;
        batch.columns.push_back(c.name);
        const bool missing = !reader.processes_known() && is_process_property(c.field_id);
        readers.push_back(missing ? read_missing : reader_of(c.field_id));
    }
    const int64_t n_total = static_cast<int64_t>(reader.event_offsets().size());
    std::string scratch;
    batch.rows.reserve(indices.size());
    for (const int64_t event_index : indices) {
        if (event_index < 0 || event_index >= n_total)
            throw std::out_of_range("event index " + std::to_string(event_index) +
                                    " out of range [0, " + std::to_string(n_total) + ")");
        const int64_t off = ctx.offsets[event_index];
        if (!pml_event::header_fits(off, ctx.buf_len)) throw UnreadableEventError(event_index, off);
        const EventRef ev{off, pml_event::read_header(ctx.buf + off)};
        const RowSource source{
            reader,      ctx,    event_index, ev, reader.get_process(ev.h.process_index),
            detail_form, scratch};
        EventRow row;
        row.reserve(batch.columns.size());
        row.emplace_back(std::in_place_type<int64_t>, event_index);
        for (ColumnReader read : readers) row.push_back(read ? read(source) : text_value(""));
        batch.rows.push_back(std::move(row));
    }
    return batch;
}
