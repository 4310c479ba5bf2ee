/*
 * Turns chosen events into rows of variants: resolve_columns maps names to field identifiers, then
 * read_batch walks the indices and builds one row per event. Each column is bound to its value
 * reader once, before the loop, so the work per event is a header read, a process lookup and a
 * row_value call for each bound column. One ValueScratch serves the whole batch, so what a row
 * keeps from it is copied out before the next value overwrites it. A bad index or header throws,
 * and the rows built until then are lost with the local batch.
 */
#include "pml_batch.h"

#include <stdexcept>

#include "pml_detail.h"
#include "pml_errors.h"
#include "pml_preprocess.h"
#include "pml_values.h"

namespace {

using namespace pml_schema;

// One column's value in a row: the row form of the column's value (pml_values.h).
OutputValue row_value(const ColumnValues& column, const EventSource& src, ValueScratch& x,
                      DetailForm detail_form) {
    // Tested before the typed read, so such a column never reaches the switch below, whatever kind
    // its value has.
    if (shown_in_rows(column.field_id)) {
        shown_text_into(x.text, column, src, x);
        return OutputValue(std::in_place_type<std::string>, x.text);
    }
    const Value v = column.typed(src, x);
    switch (v.kind) {
        case ValueKind::kInt:
            return OutputValue(std::in_place_type<int64_t>, v.number);
        case ValueKind::kBool:
            return OutputValue(std::in_place_type<bool>, v.number != 0);
        case ValueKind::kText:
            return OutputValue(std::in_place_type<std::string>, v.text);
        case ValueKind::kFrames:
            // The frames lie in the scratch, not in `v`; they are copied, not moved, because the
            // scratch is used again.
            return OutputValue(std::in_place_type<std::vector<uint64_t>>, x.frames);
        case ValueKind::kDetail: {
            const ScanContext& c = src.ctx;
            if (detail_form == DetailForm::kPairs) {
                DetailPairs pairs;
                PairSink sink(pairs);
                decode_detail(sink, c.buf, c.buf_len, src.ev.offset, c.pvoid_size,
                              c.tz_offset_seconds);
                return OutputValue(std::in_place_type<DetailPairs>, std::move(pairs));
            }
            detail_json_into(x.text, c.buf, c.buf_len, src.ev.offset, c.pvoid_size,
                             c.tz_offset_seconds);
            return OutputValue(std::in_place_type<std::string>, x.text);
        }
        default: {
            // A flag that is neither 0 nor 1 is unknown; other columns without a value (the
            // endpoints of an event that has none) are None.
            const ColumnDef* def = column_by_id(column.field_id);
            // A field without a column definition falls through to None as well.
            if (def && def->type == TYPE_BOOL)
                return OutputValue(std::in_place_type<std::string>, kUnknownFlagText);
            return OutputValue(std::in_place_type<std::monostate>);
        }
    }
}

}  // namespace

std::vector<ColumnChoice> resolve_columns(const std::vector<std::string>& requested) {
    std::vector<ColumnChoice> out;
    out.reserve(requested.size());
    for (const std::string& name : requested) {
        // Order and duplicates are kept: a name asked for twice gives two entries. An empty
        // canonical name skips the lookup and counts as unknown, and the message quotes the name
        // as the caller wrote it. One unknown name fails the whole request.
        const std::string canonical = pml_pre::normalize_field_name(name);
        const pml_pre::FieldMeta* meta =
            canonical.empty() ? nullptr : pml_pre::get_field_meta(canonical);
        if (!meta) throw std::invalid_argument(pml_pre::unknown_field_message(name));
        out.push_back({canonical, meta->field_id});
    }
    return out;
}

EventBatch read_batch(const PmlReader& reader, const ScanContext& ctx,
                      const std::vector<int64_t>& indices, const std::vector<ColumnChoice>& columns,
                      DetailForm detail_form) {
    EventBatch batch;
    // Null: a process column of a log whose process table was lost.
    std::vector<const ColumnValues*> values;
    // This column has no entry in `values`, so `columns` stays one longer than `values`. A request
    // for A, event_index, B gives the columns event_index, A, B and readers for A and B only.
    batch.columns.push_back("event_index");
    for (const ColumnChoice& c : columns) {
        if (c.field_id == FID_EVENT_INDEX) continue;
        batch.columns.push_back(c.name);
        const bool missing = !reader.processes_known() && is_process_property(c.field_id);
        values.push_back(missing ? nullptr : column_values(c.field_id));
    }
    // The bound comes from the reader while the offsets are read from `ctx`, so both must describe
    // the same log.
    const int64_t n_total = static_cast<int64_t>(reader.event_offsets().size());
    ValueScratch scratch;
    batch.rows.reserve(indices.size());
    for (const int64_t event_index : indices) {
        if (event_index < 0 || event_index >= n_total)
            throw std::out_of_range("event index " + std::to_string(event_index) +
                                    " out of range [0, " + std::to_string(n_total) + ")");
        const int64_t off = ctx.offsets[event_index];
        // Must come before read_header, which takes a bare pointer and no length.
        if (!pml_event::header_fits(off, ctx.buf_len)) throw UnreadableEventError(event_index, off);
        const EventRef ev{off, pml_event::read_header(ctx.buf + off)};
        const EventSource source{ctx, event_index, ev, reader.get_process(ev.h.process_index)};
        EventRow row;
        row.reserve(batch.columns.size());
        row.emplace_back(std::in_place_type<int64_t>, event_index);
        for (const ColumnValues* column : values) {
            if (column) {
                row.push_back(row_value(*column, source, scratch, detail_form));
            } else {
                // A missing value still takes its slot, or the later values would slide under the
                // wrong column names.
                row.emplace_back(std::in_place_type<std::monostate>);
            }
        }
        batch.rows.push_back(std::move(row));
    }
    return batch;
}
