/*
 * Turns a run of selected events into one record batch, row by row. fill_batch sets up a builder
 * per column, then passes each readable event to fill_value, which picks a route by the column's
 * layout: a cached name, the text that rows show, or the typed value. Every route adds one value
 * per event, so the columns stay equally long. One scratch serves the whole batch, so a value must
 * reach its builder before the next read reuses the storage.
 */
#include "pml_fill.h"

#include <stdexcept>
#include <string>

#include "pml_columnar.h"
#include "pml_detail.h"
#include "pml_event.h"
#include "pml_json.h"
#include "pml_values.h"
#include "vantrel.h"

namespace {

using namespace pml_schema;

// Storage one batch's fill reuses for every event.
struct FillScratch {
    ValueScratch value;
    std::string name;  // a name's text, made once per distinct name
    std::string json;  // a detail being escaped
};

// The kind is decided per event, not per column, so the same column can give a number for one
// event and null for the next.
void add_typed(ColumnBuilder& c, const ColumnValues& column, const EventSource& src,
               FillScratch& x) {
    const Value v = column.typed(src, x.value);
    switch (v.kind) {
        case ValueKind::kNull:
            c.add_null();
            return;
        case ValueKind::kInt:
            c.add_int(v.number);
            return;
        case ValueKind::kBool:
            c.add_bool(v.number != 0);
            return;
        // The addresses are not in v: the read leaves them in the scratch.
        case ValueKind::kFrames:
            c.add_frames(x.value.frames);
            return;
        case ValueKind::kText:
            c.add_text(v.text);
            return;
        // The read only marks a detail; its JSON is built here from the event's offset.
        case ValueKind::kDetail: {
            const ScanContext& ctx = src.ctx;
            detail_json_into(x.value.text, ctx.buf, ctx.buf_len, src.ev.offset, ctx.pvoid_size,
                             ctx.tz_offset_seconds);
            if (!c.utf8_only) {
                c.add_text(x.value.text);
                return;
            }
            // JSON carries a lone surrogate losslessly as an escape.
            x.json.clear();
            append_json_escaping_surrogates(x.json, x.value.text);
            c.add_text(x.json);
            return;
        }
    }
}

void add_shown(ColumnBuilder& c, const ColumnValues& column, const EventSource& src,
               FillScratch& x) {
    // The path is written straight into the column's bytes: the longest text most reads take.
    if (column.append_text && !c.encoded) {
        // This bypasses add_text, so end_text has to follow to close the value.
        column.append_text(c.data, src, c.utf8_only ? Utf8Form::kStrict : Utf8Form::kLossless);
        c.end_text();
        return;
    }
    shown_text_into(x.value.text, column, src, x.value);
    // A value the event does not have (an endpoint of an event without one) is null, as rows
    // give it; times and durations stay their texts, as rows give them too.
    if (x.value.text.empty() && !shown_in_rows(column.field_id) &&
        column.typed(src, x.value).kind == ValueKind::kNull) {
        // The typed read runs only for an empty text, so other values are not read twice.
        c.add_null();
        return;
    }
    c.add_text(x.value.text);
}

// Appends one event's value of a column, typed or as its text by the column's form.
void fill_value(ColumnBuilder& c, const ColumnValues& column, const EventSource& src,
                FillScratch& x) {
    switch (c.layout) {
        case Layout::kDictionary:
            // Tested before c.shown: a name column gives its shown text even when typed values
            // were chosen. The callback makes that text.
            if (column.name_key && !c.encoded) {
                c.add_name(column.name_key(src), x.name,
                           [&](std::string& text) { column.shown(text, src, x.value); });
            } else if (c.shown) {
                add_shown(c, column, src, x);
            } else {
                add_typed(c, column, src, x);
            }
            return;
        case Layout::kString:
            // A column with append_text takes the shown route even when c.shown is false.
            if (c.shown || column.append_text) {
                add_shown(c, column, src, x);
            } else {
                add_typed(c, column, src, x);
            }
            return;
        // The other layouts hold typed values, so c.shown has no effect on them.
        default:
            add_typed(c, column, src, x);
            return;
    }
}

// Whether a column's value comes from the event's detail block, not only its header.
bool reads_detail_block(int32_t field_id) {
    // The answer steers prefetching only: a field left out here is still read correctly, just
    // without its detail fetched ahead.
    switch (field_id) {
        case FID_PATH:
        case FID_OPERATION_REGEX:
        case FID_CATEGORY:
        case FID_DETAIL:
        case FID_DETAIL_TEXT:
        case FID_TRANSFER_LENGTH:
        case FID_LOCAL_ADDRESS:
        case FID_LOCAL_PORT:
        case FID_REMOTE_ADDRESS:
        case FID_REMOTE_PORT:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::shared_ptr<BatchData> fill_batch(const StreamSource& src, int64_t k0, int64_t k1) {
    auto batch = std::make_shared<BatchData>();
    batch->length = k1 - k0;
    batch->columns.resize(src.columns.size());
    std::vector<const ColumnValues*> values(src.columns.size());
    bool reads_detail = false;
    for (size_t c = 0; c < src.columns.size(); ++c) {
        const StreamColumn& column = src.columns[c];
        ColumnBuilder& b = batch->columns[c];
        b.layout = column.layout;
        b.field_id = column.choice.field_id;
        b.shown = column.shown;
        b.utf8_only = src.utf8_only;
        b.encoded = column.encoded;
        // Without known processes, these columns are null in every row and their values are never
        // read.
        b.missing = !src.reader->processes_known() && is_process_property(b.field_id);
        b.reserve(k1 - k0);
        values[c] = column_values(b.field_id);
        reads_detail |= reads_detail_block(b.field_id);
    }
    const PmlReader& reader = *src.reader;
    const ScanContext ctx = src.facade->scan_context(reader, src.tz_offset_seconds);
    FillScratch scratch;
    // Must match the process fetched on the next line, or leading events of process 0 would get
    // another process's properties.
    uint32_t last_process = 0;
    const PmlProcessInfo* proc = reader.get_process(0);
    // Keeps the look-ahead inside the batch. Were the distance 16 and k1 100, this gives 84, and k
    // = 83 looks ahead to 99, the last position. A batch shorter than the distance prefetches
    // nothing.
    const int64_t prefetch_end = k1 - pml_event::kPrefetchDistance;
    for (int64_t k = k0; k < k1; ++k) {
        // k is a position in the whole selection, so a batch over [1000, 3000) checks at 1024 and
        // 2048, and a short one may not check at all.
        if ((k & 1023) == 0 && src.abandoned.load(std::memory_order_relaxed))
            throw std::runtime_error("the stream was released");
        if (k < prefetch_end) {
            const int64_t ahead = src.selection.at(k + pml_event::kPrefetchDistance);
            pml_event::prefetch_header(ctx.buf, ctx.buf_len, ctx.offsets[ahead]);
            if (reads_detail) {
                // Half as far ahead, so this event's header, requested earlier, has had time to
                // arrive before its detail is located.
                const int64_t near = src.selection.at(k + pml_event::kPrefetchDistance / 2);
                pml_event::prefetch_detail(ctx.buf, ctx.buf_len, ctx.offsets[near], ctx.pvoid_size);
            }
        }
        const int64_t index = src.selection.at(k);
        const int64_t off = ctx.offsets[index];
        // Has to precede read_header, which is given no buffer length to check against.
        if (!pml_event::header_fits(off, ctx.buf_len)) {
            // A damaged offset: the row keeps its index, every other value is null.
            batch->unreadable_rows.push_back(k - k0);
            for (ColumnBuilder& c : batch->columns) {
                if (c.field_id == FID_EVENT_INDEX) {
                    c.add_int(index);
                } else {
                    c.add_null();
                }
            }
            continue;
        }
        const EventRef ev{off, pml_event::read_header(ctx.buf + off)};
        // Runs of events from one process reuse the pointer without a lookup.
        if (ev.h.process_index != last_process) {
            last_process = ev.h.process_index;
            // With 50 entries, indices 0 to 49 come from the table and 50 upward go to
            // get_process.
            proc = last_process < src.process_by_index.size() ? src.process_by_index[last_process]
                                                              : reader.get_process(last_process);
        }
        const EventSource source{ctx, index, ev, proc};
        for (size_t c = 0; c < batch->columns.size(); ++c) {
            ColumnBuilder& b = batch->columns[c];
            if (b.missing) {
                b.add_null();
            } else {
                fill_value(b, *values[c], source, scratch);
            }
        }
    }
    // Reported once per batch, after the loop, so an abandoned fill, which throws, reports
    // nothing.
    if (!batch->unreadable_rows.empty())
        src.watch->add_unreadable(static_cast<int64_t>(batch->unreadable_rows.size()));
    return batch;
}
