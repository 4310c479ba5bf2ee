/*
 * Turns column names, a selection and options into a StreamSource, and puts a BatchQueue with
 * worker threads on top of it. Both ways in go through make_queue: open_columnar_stream hands the
 * queue to the Arrow export, while TextChunks pops the batches itself and renders each one as CSV
 * or JSON lines. Columns are settled before the queue exists, so a bad request throws before any
 * batch is asked for. The source owns the StreamWatch, and the watch refers back to the queue only
 * weakly.
 */
#include "pml_columnar.h"

#include <algorithm>
#include <stdexcept>

#include "pml_arrow_export.h"
#include "pml_batch_queue.h"
#include "pml_schema.h"
#include "pml_text_export.h"
#include "pml_values.h"
#include "vantrel.h"

namespace {

using namespace pml_schema;

// Compares field ids, not names, so both sides must have been through resolve_columns. An empty
// list matches nothing.
bool listed(const std::vector<ColumnChoice>& list, const ColumnChoice& c) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ColumnChoice& s) { return s.field_id == c.field_id; });
}

// The columns of a stream, each with its layout and form.
std::vector<StreamColumn> stream_columns(const std::vector<std::string>& columns,
                                         const ColumnarOptions& options) {
    const std::vector<ColumnChoice> shown = resolve_columns(options.shown_columns);
    const std::vector<ColumnChoice> encoded = resolve_columns(options.dictionary_columns);
    std::vector<StreamColumn> out;
    for (const ColumnChoice& c : resolve_columns(columns)) {
        // A column in the shown list is shown whatever the general form is. The form comes first
        // because it helps decide the layout, which the dictionary test below depends on.
        const ColumnForm form = listed(shown, c) ? ColumnForm::kShown : options.form;
        const ColumnDef* def = column_by_id(c.field_id);
        Layout layout = layout_of(def->type, form);
        // Names are dictionaries already; other texts become ones when asked.
        const bool encode = listed(encoded, c) && layout == Layout::kString;
        // A listed column that is a dictionary by layout passes with `encode` false. With any
        // layout but string or dictionary it refuses the whole call.
        if (listed(encoded, c) && !encode && layout != Layout::kDictionary)
            throw std::invalid_argument("column " + std::string(def->name) +
                                        " is not text and cannot be dictionary-encoded");
        // The layout alone no longer tells the two kinds of dictionary apart after this, so
        // `encode` is stored beside it.
        if (encode) layout = Layout::kDictionary;
        out.push_back(StreamColumn{c, layout, form == ColumnForm::kShown, encode});
    }
    return out;
}

// `utf8_only`: for Arrow consumers, whose strings are UTF-8; the text renderings handle lone
// surrogates themselves.
std::shared_ptr<BatchQueue> make_queue(std::shared_ptr<const Vantrel> facade,
                                       std::shared_ptr<const PmlReader> reader,
                                       const std::vector<std::string>& columns, Selection selection,
                                       const ColumnarOptions& options, bool utf8_only) {
    auto src = std::make_unique<StreamSource>();
    src->utf8_only = utf8_only;
    src->columns = stream_columns(columns, options);
    src->tz_offset_seconds = options.tz_offset_seconds;
    // Without a reader the selection is clipped against zero events.
    src->selection = selection.clipped(reader ? reader->usable_event_count() : 0);
    // Damaged logs may number processes near 2^32: only dense indices get the flat table.
    constexpr uint32_t kDenseProcesses = 1u << 16;
    if (reader) {
        for (const auto& [index, process] : reader->process_table()) {
            if (index >= kDenseProcesses) continue;
            // Gaps become null pointers: indices 3 and 7 alone give eight slots with six of them
            // null, so users of the table must test both the size and the slot.
            if (index >= src->process_by_index.size()) src->process_by_index.resize(index + 1);
            // Points into the reader's own table, which stays alive because the source also holds
            // the reader.
            src->process_by_index[index] = &process;
        }
    }
    // The moves come after the last use of `reader` above; moved earlier, it would be null there.
    src->facade = std::move(facade);
    src->reader = std::move(reader);
    // Later code dereferences the source's watch without a test, so one is made when the caller
    // gave none.
    src->watch = options.watch ? options.watch : std::make_shared<StreamWatch>();
    const int32_t threads = thread_count(options.num_threads);
    // Small selections are split so that every thread gets a part.
    const int64_t total = src->selection.size();
    // Rounded up: 100000 events on 8 threads give 12500 each, below the default batch size of
    // 65536, so batches hold 12500. With 10000 events the share is 1250, the floor of 4096 wins,
    // and three batches result. A batch size of zero or less counts as 1.
    const int64_t per_thread = (total + threads - 1) / threads;
    const int64_t batch_events = std::max<int64_t>(
        1, std::min(std::max<int64_t>(options.batch_size, 1), std::max<int64_t>(per_thread, 4096)));
    return std::make_shared<BatchQueue>(std::move(src), threads, batch_events);
}

}  // namespace

void open_columnar_stream(std::shared_ptr<const Vantrel> facade,
                          std::shared_ptr<const PmlReader> reader,
                          const std::vector<std::string>& columns, Selection selection,
                          const ColumnarOptions& options, ArrowArrayStream* out) {
    std::shared_ptr<BatchQueue> queue = make_queue(std::move(facade), std::move(reader), columns,
                                                   std::move(selection), options, true);
    // Must precede the move below, which leaves `queue` null.
    queue->source().watch->watch(queue);
    open_arrow_stream(std::move(queue), options.deadline, out);
}

TextChunks::TextChunks(std::shared_ptr<const Vantrel> facade,
                       std::shared_ptr<const PmlReader> reader,
                       const std::vector<std::string>& columns, Selection selection,
                       ColumnarOptions options, TextFormat format)
    : format_(format) {
    // The text format alone decides the forms, so a caller's own list is dropped. `options` is a
    // copy, and the caller's stays as it was.
    options.shown_columns.clear();
    if (format == TextFormat::kCsv) {
        options.form = ColumnForm::kShown;
    } else {
        // Rows hold times and durations as texts, everything else typed.
        options.form = ColumnForm::kTyped;
        // Lists such columns whether or not they were asked for; stream_columns only looks up the
        // requested ones in it.
        for (const ColumnDef& c : kColumns)
            if (shown_in_rows(c.field_id)) options.shown_columns.push_back(c.name);
    }
    queue_ = make_queue(std::move(facade), std::move(reader), columns, std::move(selection),
                        options, false);
}

TextChunks::~TextChunks() = default;

// The watch only ever adds, so a watch shared by several streams reports their sum.
int64_t TextChunks::unreadable() const {
    return queue_->source().watch->unreadable();
}

bool TextChunks::wait_next(int ms) const {
    return queue_->wait_next(ms);
}

bool TextChunks::next(std::string& out, int64_t& rows, const Deadline* deadline) {
    // At the end `out` is therefore empty, while `rows` keeps its former value.
    out.clear();
    const std::shared_ptr<BatchData> batch = queue_->pop(deadline);
    if (!batch) return false;
    rows = batch->length;
    if (format_ == TextFormat::kCsv) {
        append_csv_rows(out, *batch);
    } else {
        append_json_rows(out, *batch, queue_->source().columns);
    }
    return true;
}

bool StreamWatch::wait_next(int ms) const {
    std::shared_ptr<BatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock covers only this copy, so watch() is not held up during the wait, and the copy
        // keeps the queue alive until the wait is over.
        queue = queue_.lock();
    }
    // No queue, or one already destroyed, counts as ready: there is nothing to wait for.
    return !queue || queue->wait_next(ms);
}

void StreamWatch::watch(const std::shared_ptr<BatchQueue>& queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the queue watched before. A strong pointer would form a cycle, since the queue owns
    // the source and the source owns the watch.
    queue_ = queue;
}
