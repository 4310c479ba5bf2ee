// The reading that the open and recover fuzz targets share: every column of every event through
// the batch and the columnar readers, the processes, and filters on one and several threads.
#include "fuzz_read.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_common.h"
#include "pml_columnar.h"
#include "pml_exits.h"
#include "pml_format.h"
#include "pml_histogram.h"
#include "pml_utils.h"
#include "vantrel.h"

namespace {

// Events read per batch call; batches keep the rows of a large event count out of memory.
constexpr int64_t kBatch = 4096;

using fuzz::fail;

void check_text(const std::string& name, const std::string& text) {
    if (!fuzz::is_utf8_with_surrogates(text)) fail(("invalid UTF-8 in " + name).c_str(), text);
}

// The JSON and "Key: Value" texts that the pairs render to.
void render(const DetailPairs& pairs, std::string& json, std::string& text) {
    json.clear();
    text.clear();
    JsonTextSink json_sink(json);
    KeyValueTextSink text_sink(text);
    for (const DetailPair& p : pairs) {
        for (DetailSink* sink :
             {static_cast<DetailSink*>(&json_sink), static_cast<DetailSink*>(&text_sink)}) {
            if (p.is_number) {
                sink->add_uint(p.key, p.number);
            } else {
                sink->add_str(p.key, p.text);
            }
        }
    }
    json_sink.finish();
}

size_t column_of(const EventBatch& batch, const char* name) {
    for (size_t c = 0; c < batch.columns.size(); ++c)
        if (batch.columns[c] == name) return c;
    fail("missing column", name);
    return 0;
}

// `pairs` is the same batch read with the detail as typed pairs.
void check_batch(const EventBatch& batch, const EventBatch& pairs) {
    const size_t detail = column_of(batch, "detail");
    const size_t detail_text = column_of(batch, "detail_text");
    std::string json;
    std::string text;
    if (pairs.rows.size() != batch.rows.size()) fail("pair rows differ", "");
    for (size_t r = 0; r < batch.rows.size(); ++r) {
        const EventRow& row = batch.rows[r];
        for (size_t c = 0; c < row.size() && c < batch.columns.size(); ++c) {
            const std::string& name = batch.columns[c];
            const OutputValue& value = row[c];
            if (const auto* t = std::get_if<std::string>(&value)) {
                check_text(name, *t);
                if (name == "detail" && !fuzz::is_flat_json_object(*t))
                    fail("detail is not a flat JSON object", *t);
            }
        }
        render(std::get<DetailPairs>(pairs.rows[r][detail]), json, text);
        if (json != std::get<std::string>(row[detail])) fail("pairs render other JSON", json);
        if (text != std::get<std::string>(row[detail_text])) fail("pairs render other text", text);
    }
}

void read_all_events(const Vantrel& v, int32_t tz) {
    const int64_t n = v.event_count();
    std::vector<int64_t> indices;
    int64_t next = 0;
    while (next < n) {
        indices.clear();
        for (int64_t i = next; i < n && i < next + kBatch; ++i) indices.push_back(i);
        try {
            check_batch(v.read_events_batch(indices, fuzz::all_columns(), tz),
                        v.read_events_batch(indices, fuzz::all_columns(), tz, DetailForm::kPairs));
            next += static_cast<int64_t>(indices.size());
        } catch (const UnreadableEventError& e) {
            // An event whose offset lies outside the file fails the whole batch; go on after it.
            const int64_t bad = e.event_index;
            if (bad < next || bad >= next + static_cast<int64_t>(indices.size()))
                fail("unexpected batch error", e.what());
            next = bad + 1;
        }
    }
}

RawFilterNode rule(const char* field, const char* op, const char* value) {
    RawFilterNode node;
    node.field_name = field;
    node.op = op;
    node.value_str = value;
    return node;
}

RawFilterNode any_of(std::vector<RawFilterNode> children) {
    RawFilterNode node;
    node.type = RawFilterNode::OR;
    node.children = std::move(children);
    return node;
}

// Filters touching every resolver: process masks, exact names, header fields, path, category
// and detail texts. Each must give the same indices on one thread and on three.
void run_filters(const Vantrel& v, int32_t tz) {
    static const std::vector<RawFilterNode> kTrees = {
        any_of({rule("process_name", "regex", "a"), rule("pid", ">=", "8"),
                rule("authentication_id", "==", "0:3e7")}),
        any_of({rule("operation", "regex", "^RegOpenKey$"), rule("result", "regex", "^SUCCESS$"),
                rule("event_class", "==", "network")}),
        any_of({rule("path", "regex", "\\\\w"), rule("category", "regex", "write"),
                rule("detail", "regex", "[0-9]{3}")}),
        any_of({rule("duration", ">=", "0.001"), rule("timestamp", "<=", "2024-03-05T09:30:00"),
                rule("operation", "regex", "e$")}),
    };
    for (const RawFilterNode& tree : kTrees) {
        std::vector<int64_t> single;
        try {
            single = v.filter_events(&tree, tz, 1);
        } catch (const std::runtime_error&) {
            continue;  // a pattern that reached its match limit on some damaged text
        }
        if (v.filter_events(&tree, tz, 3) != single) fail("thread counts disagree", "");
        for (size_t i = 0; i < single.size(); ++i)
            if (single[i] < 0 || single[i] >= v.event_count() || (i && single[i] <= single[i - 1]))
                fail("bad filter indices", "");
    }
}

void list_processes(const Vantrel& v, int32_t tz) {
    for (const auto& [index, p] : *v.process_table()) {
        (void)index;
        check_text("start_time", pml_fmt::format_timestamp(p.start_time, tz));
        check_text("end_time", pml_fmt::format_timestamp(p.end_time, tz));
        for (const std::string* t : {&p.integrity, &p.user, &p.process_name, &p.image_path,
                                     &p.command_line, &p.company, &p.version, &p.description})
            check_text("process text", *t);
        for (const PmlModuleInfo& m : p.modules)
            for (const std::string* t : {&m.path, &m.version, &m.company, &m.description})
                check_text("module text", *t);
    }
}

// Reads every event through the columnar reader: the Arrow stream in both forms, with small
// batches and two threads so that batch and thread boundaries fall inside the log, and the
// CSV and JSON-lines text. Rows whose event lies outside the file end a read with the batch
// reader's message; anything else is a fault.
void read_columns(const std::shared_ptr<Vantrel>& v, int32_t tz) {
    ColumnarOptions options;
    options.tz_offset_seconds = tz;
    options.num_threads = 2;
    options.batch_size = 3;
    const int64_t n = v->event_count();
    // Typed, typed with the text columns dictionary-encoded, and shown.
    const std::vector<std::string> texts{"path", "detail", "detail_text", "stack_modules"};
    const std::pair<ColumnForm, bool> passes[] = {
        {ColumnForm::kTyped, false}, {ColumnForm::kTyped, true}, {ColumnForm::kShown, false}};
    for (const auto& [form, encoded] : passes) {
        options.form = form;
        options.dictionary_columns = encoded ? texts : std::vector<std::string>{};
        ArrowArrayStream stream;
        open_columnar_stream(v, v->reader(), fuzz::all_columns(), Selection{}, options, &stream);
        ArrowSchema schema;
        if (stream.get_schema(&stream, &schema) != 0) fail("no schema", "");
        if (schema.n_children != static_cast<int64_t>(fuzz::all_columns().size()))
            fail("schema width", "");
        schema.release(&schema);
        int64_t rows = 0;
        for (;;) {
            ArrowArray batch;
            const int rc = stream.get_next(&stream, &batch);
            if (rc != 0) {
                const std::string error = stream.get_last_error(&stream);
                if (error.find("has invalid offset") == std::string::npos &&
                    error.find("frames") == std::string::npos)
                    fail("unexpected stream error", error);
                break;
            }
            if (!batch.release) break;
            for (int64_t c = 0; c < batch.n_children; ++c)
                if (batch.children[c]->length != batch.length) fail("column length", "");
            rows += batch.length;
            batch.release(&batch);
        }
        if (rows > n) fail("more rows than events", "");
        stream.release(&stream);
    }
    for (const TextFormat format : {TextFormat::kCsv, TextFormat::kJsonLines}) {
        try {
            TextChunks chunks(v, v->reader(), fuzz::all_columns(), Selection{}, options, format);
            std::string text;
            int64_t rows = 0;
            while (chunks.next(text, rows)) check_text("text chunk", text);
        } catch (const std::runtime_error& e) {
            const std::string error = e.what();
            if (error.find("has invalid offset") == std::string::npos &&
                error.find("frames") == std::string::npos)
                fail("unexpected text error", error);
        }
    }
    // The time histogram skips what it cannot date, and counts no more events than there are.
    const std::shared_ptr<const PmlReader> reader = v->reader();
    if (!reader) return;
    const TimeHistogram h = time_histogram(*reader, Selection{}, 7, 2);
    int64_t counted = 0;
    for (const int64_t c : h.counts) counted += c;
    if (counted != h.dated || h.dated > n || h.low > h.high || h.width < 1)
        fail("time histogram", std::to_string(counted));
    // The exits found: one per process at most, by ascending index, each a real event; the
    // same with one worker and with several.
    const std::vector<ProcessExit> exits = process_exits(*reader, 2);
    const std::vector<ProcessExit> alone = process_exits(*reader, 1);
    if (exits.size() != alone.size()) fail("process exits", std::to_string(exits.size()));
    for (size_t i = 0; i < exits.size(); ++i) {
        const ProcessExit& e = exits[i];
        if (e.event_index < 0 || e.event_index >= n || e.event_index != alone[i].event_index ||
            (i > 0 && exits[i - 1].process_index >= e.process_index))
            fail("process exits", std::to_string(e.event_index));
    }
}

}  // namespace

namespace fuzz {

void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %zu bytes: %.200s\n", what, text.size(), text.c_str());
    std::abort();
}

void read_everything(const std::shared_ptr<Vantrel>& log, const uint8_t* data, size_t size) {
    Vantrel& v = *log;
    // The header bytes at 0x238 are never read by the reader; use them as the time zone so
    // that every offset, extremes included, gets exercised.
    const int32_t tz = size >= 0x23C ? static_cast<int32_t>(rd_u32(data + 0x238)) : 0;
    for (const auto& kv : v.system_details()) check_text(kv.first, kv.second);
    list_processes(v, tz);
    read_all_events(v, tz);
    read_columns(log, tz);
    run_filters(v, tz);
}

}  // namespace fuzz
