#include "pml_columnar.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "pml_detail.h"
#include "pml_event.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_schema.h"
#include "vantrel.h"

Selection Selection::clipped(int64_t events) const {
    Selection out = *this;
    const int64_t limit = indices ? static_cast<int64_t>(indices->size()) : events;
    out.lo = std::min(std::max<int64_t>(0, lo), limit);
    out.hi = std::min(std::max(hi, out.lo), limit);
    for (int64_t k = 0; out.indices && k < out.size(); ++k) {
        const int64_t i = out.at(k);
        if (i < 0 || i >= events)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                    std::to_string(events) + ")");
    }
    return out;
}

namespace {

using namespace pml_schema;

// How a column's values lie in memory, in Arrow's terms.
enum class Layout { kInt64, kTimestamp, kDuration, kBool, kString, kDictionary, kFrames };

Layout layout_of(ColumnType type, ColumnForm form) {
    if (type == TYPE_INT) return Layout::kInt64;
    if (type == TYPE_NAME) return Layout::kDictionary;
    if (form == ColumnForm::kShown) return Layout::kString;
    switch (type) {
        case TYPE_BOOL:
            return Layout::kBool;
        case TYPE_TIMESTAMP:
            return Layout::kTimestamp;
        case TYPE_DURATION:
            return Layout::kDuration;
        case TYPE_FRAMES:
            return Layout::kFrames;
        default:
            return Layout::kString;
    }
}

const char* format_of(Layout layout) {
    switch (layout) {
        case Layout::kInt64:
            return "l";
        case Layout::kTimestamp:
            return "tsn:UTC";
        case Layout::kDuration:
            return "tDn";
        case Layout::kBool:
            return "b";
        case Layout::kString:
            return "U";
        case Layout::kDictionary:
            return "i";
        default:
            return "+l";
    }
}

// More stack frames than this in one batch end the read: a damaged log can claim 65535 frames
// for every event, and the frames of one batch must fit in memory.
constexpr size_t kMaxFramesPerBatch = size_t{1} << 26;

// Appends `text` as the inside of a JSON string the way Python's json.dumps(ensure_ascii=False)
// writes it: short escapes for the usual control characters, \u00XX for the others, and a lone
// surrogate (stored as its three-byte form) as \uXXXX so that the line stays valid UTF-8. The
// detail's own JSON text keeps append_json_escaped's forms, which it has always had.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (ch < 0x20) {
            out += "\\u00";
            out += kHex[ch >> 4];
            out += kHex[ch & 0xF];
        } else if (i + 2 < text.size() && is_lone_surrogate(text.data() + i)) {
            const uint32_t unit = 0xD000u |
                                  ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
            i += 2;
        } else {
            out += static_cast<char>(ch);
        }
    }
}

// The detail's JSON text with any lone surrogate escaped, as append_json_string does; the rest
// of the text is already JSON.
void append_json_detail(std::string& out, std::string_view json) {
    size_t done = 0;
    for (size_t i = 0; i + 2 < json.size(); ++i) {
        if (!is_lone_surrogate(json.data() + i)) continue;
        out.append(json.data() + done, i - done);
        append_json_string(out, json.substr(i, 3));
        done = i + 3;
        i += 2;
    }
    out.append(json.data() + done, json.size() - done);
}

// One column of one batch, owning its buffers.
struct ColumnBuilder {
    Layout layout = Layout::kString;
    int32_t field_id = 0;
    bool shown = false;      // values as the texts rows show
    bool utf8_only = false;  // lone surrogates become U+FFFD (Arrow strings are UTF-8)
    bool encoded = false;    // a text column given as indices into the batch's distinct texts
    bool missing = false;    // every value null: a process column of a log whose processes are lost
    int64_t length = 0;
    int64_t null_count = 0;
    std::vector<uint8_t> validity;  // one bit per value, from the first null on (else empty)
    std::vector<int64_t> i64;       // values, or the offsets of a string column
    std::vector<int32_t> i32;       // dictionary indices, or the offsets of a frame list
    std::vector<uint8_t> bits;      // boolean values
    std::vector<uint64_t> frames;   // stack frames
    TextBuffer data;                // string bytes
    std::string json_scratch;       // a detail being escaped
    // Dictionary values (offsets into dict_data) and the index of each distinct key and text.
    std::vector<int32_t> dict_offsets{0};
    std::string dict_data;
    std::unordered_map<uint64_t, int32_t> key_index;
    static constexpr uint64_t kFlatKeys = 4096;
    std::vector<int32_t> flat_index;
    // Open addressing over the dictionary's texts: each slot holds an entry's index or -1.
    std::vector<int32_t> text_slots;
    std::vector<uint64_t> dict_hashes;  // the hash of each entry's text
    // Whether a result code's duration is shown, cached by code: a batch meets few codes, in
    // any order.
    struct ShownSlot {
        uint32_t code = 0;
        int8_t shown = -1;
    };
    ShownSlot shown_cache[64];
    bool duration_shown(uint32_t result_code, const NameLut& err_lut) {
        ShownSlot& slot = shown_cache[(result_code * 0x9E3779B1u) >> 26];
        if (slot.shown < 0 || slot.code != result_code) {
            slot.code = result_code;
            slot.shown = pml_fmt::duration_shown(result_code, err_lut) ? 1 : 0;
        }
        return slot.shown == 1;
    }

    struct CacheSlot {
        uint64_t key = 0;
        int32_t index = -1;
    };
    static constexpr int kCacheBits = 8;
    CacheSlot key_cache[1 << kCacheBits];

    void reserve(int64_t n) {
        const size_t count = static_cast<size_t>(n);
        if (layout == Layout::kString) {
            i64.reserve(count + 1);
            i64.push_back(0);
            data.reserve(count * 64);  // paths and details run to tens of bytes
        } else if (layout == Layout::kFrames) {
            i32.reserve(count + 1);
            i32.push_back(0);
        } else if (layout == Layout::kDictionary) {
            i32.reserve(count);
        } else if (layout == Layout::kBool) {
            bits.reserve(count / 8 + 1);
        } else {
            i64.reserve(count);
        }
    }

    void put_bit(std::vector<uint8_t>& bitmap, bool on) const {
        if (length % 8 == 0) bitmap.push_back(0);
        if (on) bitmap.back() |= static_cast<uint8_t>(1u << (length % 8));
    }
    void valid(bool on) {
        if (null_count == 0) {
            if (on) return;
            // The first null: every value before it was valid.
            validity.assign(static_cast<size_t>(length / 8), 0xFF);
            if (length % 8 != 0) validity.push_back(static_cast<uint8_t>((1u << (length % 8)) - 1));
        }
        put_bit(validity, on);
        if (!on) ++null_count;
    }
    // A value that is missing: the event's record could not be read, or its process is unknown.
    void add_null() {
        valid(false);
        switch (layout) {
            case Layout::kString:
                i64.push_back(static_cast<int64_t>(data.size()));
                break;
            case Layout::kFrames:
                i32.push_back(static_cast<int32_t>(frames.size()));
                break;
            case Layout::kDictionary:
                i32.push_back(0);
                break;
            case Layout::kBool:
                put_bit(bits, false);
                break;
            default:
                i64.push_back(0);
                break;
        }
        ++length;
    }

    void add_int(int64_t v) {
        valid(true);
        i64.push_back(v);
        ++length;
    }
    void add_null_int() {
        valid(false);
        i64.push_back(0);
        ++length;
    }
    // The event's time in nanoseconds since 1970 (UTC); null outside the type's range.
    void add_timestamp(const pml_event::EventHeader& h) {
        int64_t ns = 0;
        if (pml_fmt::filetime_ns(h.timestamp, ns)) {
            add_int(ns);
        } else {
            add_null_int();
        }
    }
    // The duration in nanoseconds; null where the row shows none (a pending result).
    void add_duration(const pml_event::EventHeader& h, const NameLut& err_lut) {
        if (duration_shown(h.result_code, err_lut) &&
            h.duration <= static_cast<uint64_t>(INT64_MAX / 100)) {
            add_int(static_cast<int64_t>(h.duration * 100));
        } else {
            add_null_int();
        }
    }
    void add_bool(bool v) {
        valid(true);
        put_bit(bits, v);
        ++length;
    }
    void add_null_bool() {
        valid(false);
        put_bit(bits, false);
        ++length;
    }
    void add_text(std::string& text) {
        if (encoded) {
            add_encoded(text);
            return;
        }
        add_plain_text(text);
    }
    void add_encoded(std::string& text) {
        valid(true);
        i32.push_back(index_of_text(text));
        ++length;
    }
    // The text just written into `data` (which an encoded column does not otherwise use),
    // UTF-8 already.
    void add_encoded_data() {
        valid(true);
        i32.push_back(index_of_clean_text(data.view()));
        ++length;
        data.resize(0);
    }
    void add_plain_text(std::string_view text) {
        valid(true);
        const size_t start = data.size();
        data.append(text.data(), text.size());
        if (utf8_only) replace_lone_surrogates(data.data() + start, data.data() + data.size());
        i64.push_back(static_cast<int64_t>(data.size()));
        ++length;
    }
    // A name: `key` stands for its text, which `make` writes into `scratch` the first time.
    template <typename Make>
    void add_name(uint64_t key, std::string& scratch, Make make) {
        // Small keys (process indices, event classes) are looked up in a flat table.
        if (key < kFlatKeys) {
            if (flat_index.empty()) flat_index.assign(kFlatKeys, -1);
            int32_t& slot = flat_index[key];
            if (slot < 0) {
                scratch.clear();
                make(scratch);
                slot = index_of_text(scratch);
            }
            valid(true);
            i32.push_back(slot);
            ++length;
            return;
        }
        // Larger keys (operation keys, result codes) go through a small direct-mapped cache
        // in front of the hash map: a batch holds few distinct ones, met again and again.
        CacheSlot& slot = key_cache[(key * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits)];
        if (slot.index < 0 || slot.key != key) {
            auto it = key_index.find(key);
            if (it == key_index.end()) {
                scratch.clear();
                make(scratch);
                it = key_index.emplace(key, index_of_text(scratch)).first;
            }
            slot.key = key;
            slot.index = it->second;
        }
        valid(true);
        i32.push_back(slot.index);
        ++length;
    }
    // The dictionary index of `text`, added when new. With `utf8_only`, lone surrogates are
    // replaced in place first, so that a text and its dictionary entry stay equal.
    int32_t index_of_text(std::string& text) { return index_of_text(&text[0], text.size()); }
    int32_t index_of_text(char* text, size_t n) {
        if (utf8_only) replace_lone_surrogates(text, text + n);
        return index_of_clean_text(std::string_view(text, n));
    }
    // The same for a text that is UTF-8 already, or need not be.
    int32_t index_of_clean_text(std::string_view text) {
        const uint64_t hash = std::hash<std::string_view>{}(text);
        if (2 * (dict_hashes.size() + 1) > text_slots.size()) grow_text_slots();
        const size_t mask = text_slots.size() - 1;
        size_t i = hash & mask;
        for (; text_slots[i] >= 0; i = (i + 1) & mask) {
            const int32_t at = text_slots[i];
            if (dict_hashes[static_cast<size_t>(at)] == hash && dict_text(at) == text) return at;
        }
        // Dictionary values have 32-bit offsets.
        if (dict_data.size() + text.size() > static_cast<size_t>(INT32_MAX))
            throw std::runtime_error(
                "the distinct texts of one batch pass 2 GiB; read fewer events per batch");
        text_slots[i] = static_cast<int32_t>(dict_hashes.size());
        dict_hashes.push_back(hash);
        dict_data.append(text.data(), text.size());
        dict_offsets.push_back(static_cast<int32_t>(dict_data.size()));
        return static_cast<int32_t>(dict_hashes.size() - 1);
    }
    std::string_view dict_text(int32_t at) const {
        const size_t k = static_cast<size_t>(at);
        return std::string_view(dict_data.data() + dict_offsets[k],
                                static_cast<size_t>(dict_offsets[k + 1] - dict_offsets[k]));
    }
    void grow_text_slots() {
        text_slots.assign(std::max<size_t>(64, 2 * text_slots.size()), -1);
        const size_t mask = text_slots.size() - 1;
        for (size_t at = 0; at < dict_hashes.size(); ++at) {
            size_t i = dict_hashes[at] & mask;
            while (text_slots[i] >= 0) i = (i + 1) & mask;
            text_slots[i] = static_cast<int32_t>(at);
        }
    }
    // The event's stack frames, those inside its record.
    void add_frames(const ScanContext& ctx, int64_t index, int64_t event_offset, uint16_t depth) {
        append_stack_frames(frames, ctx, index, event_offset, depth);
        if (frames.size() > kMaxFramesPerBatch)
            throw std::runtime_error("stack traces of one batch hold more than " +
                                     std::to_string(kMaxFramesPerBatch) +
                                     " frames; read fewer events per batch");
        valid(true);
        i32.push_back(static_cast<int32_t>(frames.size()));
        ++length;
    }
};

// One record batch: a builder per column.
struct BatchData {
    int64_t length = 0;
    std::vector<ColumnBuilder> columns;
    std::vector<int64_t> unreadable_rows;  // rows whose event record lies outside the file
};

// Everything a stream reads from, shared by its workers (read-only while they run).
struct StreamSource {
    std::shared_ptr<const Vantrel> facade;
    std::shared_ptr<const PmlReader> reader;
    std::vector<ColumnChoice> columns;
    std::vector<Layout> layouts;
    std::vector<bool> shown;
    std::vector<bool> encoded;  // text columns given dictionary-encoded
    bool utf8_only = true;      // lone surrogates become U+FFFD in strings
    // The process of each index, for the dense process indices of a sound log.
    std::vector<const PmlProcessInfo*> process_by_index;
    Selection selection;
    ColumnarOptions options;
    // Set when the stream is released early: workers drop the batch they are filling.
    std::atomic<bool> abandoned{false};
};

// The per-event inputs of the column fillers.
struct EventInput {
    const ScanContext* ctx;
    const PmlReader* reader;
    int64_t index;
    EventRef ev;
    uint32_t process_index;
    const PmlProcessInfo* proc;
};

// Appends one event's value of column `c`, typed or as its text by the column's layout.
void fill_value(ColumnBuilder& c, const EventInput& in, std::string& scratch) {
    const ScanContext& ctx = *in.ctx;
    const pml_event::EventHeader& h = in.ev.h;
    switch (c.field_id) {
        case FID_EVENT_CLASS:
            c.add_name(h.event_class, scratch,
                       [&](std::string& s) { s = pml_fmt::format_event_class(h.event_class); });
            return;
        case FID_OPERATION_REGEX:
            c.add_name(operation_key(ctx, in.ev), scratch, [&](std::string& s) {
                operation_text_into(s, ctx, operation_key(ctx, in.ev));
            });
            return;
        case FID_RESULT_REGEX:
            c.add_name(h.result_code, scratch,
                       [&](std::string& s) { shown_result_into(s, ctx.err_lut, h.result_code); });
            return;
        case FID_CATEGORY:
            shown_category_into(scratch, ctx, in.ev);
            c.valid(true);
            c.i32.push_back(c.index_of_text(scratch));
            ++c.length;
            return;
        case FID_PROCESS_NAME:
        case FID_IMAGE_PATH:
        case FID_COMMAND_LINE:
        case FID_USER:
        case FID_COMPANY:
        case FID_VERSION:
        case FID_DESCRIPTION:
        case FID_INTEGRITY:
            c.add_name(in.process_index, scratch,
                       [&](std::string& s) { s = process_text(in.proc, c.field_id); });
            return;
        case FID_AUTHENTICATION_ID:
            c.add_name(in.process_index, scratch, [&](std::string& s) {
                s = pml_fmt::format_auth_id(
                    static_cast<uint64_t>(process_number(in.proc, FID_AUTHENTICATION_ID)));
            });
            return;
        case FID_TID:
            c.add_int(h.tid);
            return;
        case FID_TRANSFER_LENGTH:
            c.add_int(transfer_length(ctx, in.ev));
            return;
        case FID_PROCESS_INDEX:
            c.add_int(h.process_index);
            return;
        case FID_PID:
        case FID_PARENT_PID:
        case FID_SESSION:
            c.add_int(process_number(in.proc, c.field_id));
            return;
        default:
            break;
    }
    // The columns whose typed and shown forms differ.
    if (!c.shown) {
        switch (c.field_id) {
            case FID_TIMESTAMP:
                c.add_timestamp(h);
                return;
            case FID_DURATION:
                c.add_duration(h, ctx.err_lut);
                return;
            case FID_VIRTUALIZED: {
                const int64_t v = process_number(in.proc, FID_VIRTUALIZED);
                if (v > 1) {
                    c.add_null_bool();
                } else {
                    c.add_bool(v == 1);
                }
                return;
            }
            case FID_IS_64_BIT:
                c.add_bool(process_number(in.proc, FID_IS_64_BIT) == 1);
                return;
            case FID_STACKTRACE:
                c.add_frames(ctx, in.index, in.ev.offset, h.stack_depth);
                return;
            case FID_DETAIL:
                detail_json_into(scratch, ctx.buf, ctx.buf_len, in.ev.offset, ctx.pvoid_size,
                                 ctx.tz_offset_seconds);
                if (c.utf8_only) {
                    // JSON carries a lone surrogate losslessly as an escape.
                    std::string& escaped = c.json_scratch;
                    escaped.clear();
                    append_json_detail(escaped, scratch);
                    c.add_text(escaped);
                } else {
                    c.add_text(scratch);
                }
                return;
            default:
                break;
        }
    }
    scratch.clear();
    switch (c.field_id) {
        case FID_TIMESTAMP:
            pml_fmt::append_timestamp(scratch, h.timestamp, ctx.tz_offset_seconds);
            break;
        case FID_TIME_OF_DAY:
            pml_fmt::append_time_of_day(scratch, h.timestamp, ctx.tz_offset_seconds);
            break;
        case FID_DURATION:
            pml_fmt::append_duration(scratch, h.duration, h.result_code, ctx.err_lut);
            break;
        case FID_VIRTUALIZED: {
            const int64_t v = process_number(in.proc, FID_VIRTUALIZED);
            scratch = v > 1 ? "n/a" : v == 1 ? "True" : "False";
            break;
        }
        case FID_IS_64_BIT:
            scratch = process_number(in.proc, FID_IS_64_BIT) == 1 ? "True" : "False";
            break;
        case FID_STACKTRACE: {
            // The builder's frame buffer is free in the shown form; it holds this event's.
            c.frames.clear();
            append_stack_frames(c.frames, ctx, in.index, in.ev.offset, h.stack_depth);
            for (size_t k = 0; k < c.frames.size(); ++k) {
                if (k > 0) scratch += ' ';
                append_hex_address(scratch, c.frames[k]);
            }
            break;
        }
        case FID_STACK_MODULES:
            // The builder's frame buffer is free in a text column.
            stack_modules_into(scratch, ctx, in.ev, in.index, c.frames);
            break;
        case FID_PATH: {
            // The converter writes U+FFFD itself and straight into the column's bytes.
            const Utf8Form form = c.utf8_only ? Utf8Form::kStrict : Utf8Form::kLossless;
            if (c.encoded) {
                append_path(c.data, ctx, in.ev, &in.reader->hostnames(), &in.reader->ports(), form);
                c.add_encoded_data();
                return;
            }
            c.valid(true);
            append_path(c.data, ctx, in.ev, &in.reader->hostnames(), &in.reader->ports(), form);
            c.i64.push_back(static_cast<int64_t>(c.data.size()));
            ++c.length;
            return;
        }
        case FID_DETAIL:
        case FID_DETAIL_TEXT:
            detail_text_into(scratch, ctx.buf, ctx.buf_len, in.ev.offset, ctx.pvoid_size,
                             ctx.tz_offset_seconds);
            break;
        default:
            break;
    }
    c.add_text(scratch);
}

// Whether a column's value comes from the event's detail block, not only its header.
bool reads_detail_block(int32_t field_id) {
    switch (field_id) {
        case FID_PATH:
        case FID_OPERATION_REGEX:
        case FID_CATEGORY:
        case FID_DETAIL:
        case FID_DETAIL_TEXT:
        case FID_TRANSFER_LENGTH:
            return true;
        default:
            return false;
    }
}

// Fills the events at selection positions [k0, k1) into one batch.
std::shared_ptr<BatchData> fill_batch(const StreamSource& src, int64_t k0, int64_t k1) {
    auto batch = std::make_shared<BatchData>();
    batch->length = k1 - k0;
    batch->columns.resize(src.columns.size());
    for (size_t c = 0; c < src.columns.size(); ++c) {
        batch->columns[c].layout = src.layouts[c];
        batch->columns[c].field_id = src.columns[c].field_id;
        batch->columns[c].shown = src.shown[c];
        batch->columns[c].utf8_only = src.utf8_only;
        batch->columns[c].encoded = src.encoded[c];
        batch->columns[c].missing =
            !src.reader->processes_known() && is_process_property(src.columns[c].field_id);
        batch->columns[c].reserve(k1 - k0);
    }
    const PmlReader& reader = *src.reader;
    const ScanContext ctx = src.facade->scan_context(reader, src.options.tz_offset_seconds);
    std::string scratch;
    uint32_t last_process = 0;
    const PmlProcessInfo* proc = reader.get_process(0);
    bool reads_detail = false;
    for (const ColumnBuilder& c : batch->columns) reads_detail |= reads_detail_block(c.field_id);
    const int64_t prefetch_end = k1 - pml_event::kPrefetchDistance;
    for (int64_t k = k0; k < k1; ++k) {
        if ((k & 1023) == 0 && src.abandoned.load(std::memory_order_relaxed))
            throw std::runtime_error("the stream was released");
        if (k < prefetch_end) {
            const int64_t ahead = src.selection.at(k + pml_event::kPrefetchDistance);
            pml_event::prefetch_header(ctx.buf, ctx.buf_len, ctx.offsets[ahead]);
            if (reads_detail) {
                const int64_t near = src.selection.at(k + pml_event::kPrefetchDistance / 2);
                pml_event::prefetch_detail(ctx.buf, ctx.buf_len, ctx.offsets[near], ctx.pvoid_size);
            }
        }
        const int64_t index = src.selection.at(k);
        const int64_t off = ctx.offsets[index];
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
        if (ev.h.process_index != last_process) {
            last_process = ev.h.process_index;
            proc = last_process < src.process_by_index.size() ? src.process_by_index[last_process]
                                                              : reader.get_process(last_process);
        }
        const EventInput in{&ctx, &reader, index, ev, last_process, proc};
        for (ColumnBuilder& c : batch->columns) {
            if (c.field_id == FID_EVENT_INDEX) {
                c.add_int(index);
            } else if (c.missing) {
                c.add_null();
            } else {
                fill_value(c, in, scratch);
            }
        }
    }
    if (!batch->unreadable_rows.empty())
        src.options.watch->add_unreadable(static_cast<int64_t>(batch->unreadable_rows.size()));
    return batch;
}

// ---------------------------------------------------------------------------------------
// Export through the C data interface
// ---------------------------------------------------------------------------------------

// A buffer address that is never null, for buffers that happen to be empty.
const void* nonnull(const void* p) {
    static const int64_t kEmpty = 0;
    return p ? p : &kEmpty;
}

// Owner of one exported ArrowSchema node and its children.
struct SchemaNode {
    std::string format;
    std::string name;
    std::vector<std::unique_ptr<ArrowSchema>> children;
    std::vector<ArrowSchema*> child_ptrs;
    std::unique_ptr<ArrowSchema> dictionary;
};

void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    auto* node = static_cast<SchemaNode*>(s->private_data);
    for (auto& child : node->children)
        if (child->release) child->release(child.get());
    if (node->dictionary && node->dictionary->release)
        node->dictionary->release(node->dictionary.get());
    delete node;
    s->release = nullptr;
}

void make_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags) {
    auto* node = new SchemaNode{std::move(format), std::move(name), {}, {}, nullptr};
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = 0;
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = node;
}

ArrowSchema* add_schema_child(ArrowSchema* parent, std::string format, std::string name,
                              int64_t flags) {
    auto* node = static_cast<SchemaNode*>(parent->private_data);
    node->children.push_back(std::make_unique<ArrowSchema>());
    ArrowSchema* child = node->children.back().get();
    make_schema(child, std::move(format), std::move(name), flags);
    node->child_ptrs.push_back(child);
    parent->n_children = static_cast<int64_t>(node->child_ptrs.size());
    parent->children = node->child_ptrs.data();
    return child;
}

void export_schema(const StreamSource& src, ArrowSchema* out) {
    make_schema(out, "+s", "", 0);
    for (size_t c = 0; c < src.columns.size(); ++c) {
        const Layout layout = src.layouts[c];
        ArrowSchema* col =
            add_schema_child(out, format_of(layout), src.columns[c].name, ARROW_FLAG_NULLABLE);
        if (layout == Layout::kDictionary) {
            auto* node = static_cast<SchemaNode*>(col->private_data);
            node->dictionary = std::make_unique<ArrowSchema>();
            make_schema(node->dictionary.get(), "u", "", ARROW_FLAG_NULLABLE);
            col->dictionary = node->dictionary.get();
        } else if (layout == Layout::kFrames) {
            add_schema_child(col, "L", "item", ARROW_FLAG_NULLABLE);
        }
    }
}

// Owner of one exported ArrowArray node: the batch it points into, and its children.
struct ArrayNode {
    std::shared_ptr<BatchData> batch;
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> children;
    std::vector<ArrowArray*> child_ptrs;
    std::unique_ptr<ArrowArray> dictionary;
};

void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    auto* node = static_cast<ArrayNode*>(a->private_data);
    for (auto& child : node->children)
        if (child->release) child->release(child.get());
    if (node->dictionary && node->dictionary->release)
        node->dictionary->release(node->dictionary.get());
    delete node;
    a->release = nullptr;
}

ArrayNode* make_array(ArrowArray* out, std::shared_ptr<BatchData> batch, int64_t length,
                      int64_t null_count, std::vector<const void*> buffers) {
    auto* node = new ArrayNode{std::move(batch), std::move(buffers), {}, {}, nullptr};
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(node->buffers.size());
    out->n_children = 0;
    out->buffers = node->buffers.data();
    out->children = nullptr;
    out->dictionary = nullptr;
    out->release = release_array;
    out->private_data = node;
    return node;
}

ArrowArray* add_array_child(ArrowArray* parent) {
    auto* node = static_cast<ArrayNode*>(parent->private_data);
    node->children.push_back(std::make_unique<ArrowArray>());
    node->child_ptrs.push_back(node->children.back().get());
    parent->n_children = static_cast<int64_t>(node->child_ptrs.size());
    parent->children = node->child_ptrs.data();
    return node->child_ptrs.back();
}

void export_column(const std::shared_ptr<BatchData>& batch, const ColumnBuilder& c,
                   ArrowArray* out) {
    const void* validity = c.null_count ? c.validity.data() : nullptr;
    switch (c.layout) {
        case Layout::kInt64:
        case Layout::kTimestamp:
        case Layout::kDuration:
            make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.i64.data())});
            return;
        case Layout::kBool:
            make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.bits.data())});
            return;
        case Layout::kString:
            make_array(out, batch, c.length, c.null_count,
                       {validity, nonnull(c.i64.data()), nonnull(c.data.data())});
            return;
        case Layout::kDictionary: {
            ArrayNode* node =
                make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.i32.data())});
            node->dictionary = std::make_unique<ArrowArray>();
            make_array(node->dictionary.get(), batch,
                       static_cast<int64_t>(c.dict_offsets.size() - 1), 0,
                       {nullptr, nonnull(c.dict_offsets.data()), nonnull(c.dict_data.data())});
            out->dictionary = node->dictionary.get();
            return;
        }
        case Layout::kFrames: {
            make_array(out, batch, c.length, c.null_count, {validity, nonnull(c.i32.data())});
            make_array(add_array_child(out), batch, static_cast<int64_t>(c.frames.size()), 0,
                       {nullptr, nonnull(c.frames.data())});
            return;
        }
    }
}

void export_batch(const std::shared_ptr<BatchData>& batch, ArrowArray* out) {
    make_array(out, batch, batch->length, 0, {nullptr});
    for (const ColumnBuilder& c : batch->columns) export_column(batch, c, add_array_child(out));
}

// ---------------------------------------------------------------------------------------
// Batches in selection order, filled on worker threads
// ---------------------------------------------------------------------------------------

int32_t thread_count(int32_t requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : hw;
    }
    return static_cast<int32_t>(std::min<int64_t>(n, 64));
}

}  // namespace

// Batches in selection order. With one thread the consumer fills each batch when it asks for
// it; with more, workers fill batches ahead of the consumer (at most two per worker beyond the
// one it waits for), so that filling, and the consumer's own work on earlier batches, overlap.
// The lock guards the hand-over of whole batches only; events are filled without it.
struct BatchQueue {
    StreamSource src;
    int32_t threads = 1;
    int64_t batch_events = 1;
    int64_t batch_count = 0;
    int64_t next_out = 0;  // the batch the consumer takes next

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> workers;
    std::map<int64_t, std::shared_ptr<BatchData>> filled;  // finished batches by number
    int64_t next_claim = 0;                                // the batch a worker takes next
    std::exception_ptr error;                              // the first batch that failed
    int64_t error_batch = INT64_MAX;
    bool stopping = false;

    BatchQueue() = default;
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    ~BatchQueue() {
        src.abandoned = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        for (std::thread& w : workers) w.join();
    }

    std::shared_ptr<BatchData> fill(int64_t b) {
        const int64_t total = src.selection.size();
        return fill_batch(src, b * batch_events, std::min(total, (b + 1) * batch_events));
    }

    void work() {
        for (;;) {
            int64_t b = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] {
                    return stopping || error || next_claim >= batch_count ||
                           next_claim < next_out + 2 * static_cast<int64_t>(threads);
                });
                if (stopping || error || next_claim >= batch_count) return;
                b = next_claim++;
            }
            std::shared_ptr<BatchData> batch;
            std::exception_ptr failure;
            try {
                batch = fill(b);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (failure) {
                    if (b < error_batch) {
                        error = failure;
                        error_batch = b;
                    }
                } else {
                    filled.emplace(b, std::move(batch));
                }
            }
            changed.notify_all();
        }
    }

    // Starts the workers (once): batches are always filled on threads of their own, so that
    // the consumer's thread only waits, and can wait in steps (wait_next).
    void start() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!workers.empty() || next_out >= batch_count) return;
        const int64_t n = std::min<int64_t>(threads, batch_count);
        workers.reserve(static_cast<size_t>(n));
        for (int64_t t = 0; t < n; ++t) workers.emplace_back([this] { work(); });
    }

    bool next_ready() const {
        return next_out >= batch_count || filled.count(next_out) != 0 || error_batch <= next_out;
    }

    // Whether pop() would return at once, after waiting up to `ms` milliseconds.
    bool wait_next(int ms) {
        start();
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return next_ready(); });
    }

    // The next batch, or null at the end.
    std::shared_ptr<BatchData> pop() {
        if (next_out >= batch_count) return nullptr;
        start();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return next_ready(); });
        if (error_batch <= next_out) std::rethrow_exception(error);
        auto it = filled.find(next_out);
        std::shared_ptr<BatchData> batch = std::move(it->second);
        filled.erase(it);
        ++next_out;
        lock.unlock();
        changed.notify_all();
        return batch;
    }
};

namespace {

// `utf8_only`: for Arrow consumers, whose strings are UTF-8; the text renderings handle lone
// surrogates themselves.
std::unique_ptr<BatchQueue> make_queue(std::shared_ptr<const Vantrel> facade,
                                       std::shared_ptr<const PmlReader> reader,
                                       const std::vector<std::string>& columns, Selection selection,
                                       const ColumnarOptions& options, bool utf8_only) {
    auto queue = std::make_unique<BatchQueue>();
    StreamSource& src = queue->src;
    src.utf8_only = utf8_only;
    src.columns = resolve_columns(columns);
    const std::vector<ColumnChoice> shown = resolve_columns(options.shown_columns);
    const std::vector<ColumnChoice> encoded = resolve_columns(options.dictionary_columns);
    const auto listed = [](const std::vector<ColumnChoice>& list, const ColumnChoice& c) {
        return std::any_of(list.begin(), list.end(),
                           [&](const ColumnChoice& s) { return s.field_id == c.field_id; });
    };
    for (const ColumnChoice& c : src.columns) {
        const ColumnForm form = listed(shown, c) ? ColumnForm::kShown : options.form;
        Layout layout = layout_of(column_by_id(c.field_id)->type, form);
        // Names are dictionaries already; other texts become ones when asked.
        const bool encode = listed(encoded, c) && layout == Layout::kString;
        if (listed(encoded, c) && !encode && layout != Layout::kDictionary)
            throw std::invalid_argument("column " + std::string(column_by_id(c.field_id)->name) +
                                        " is not text and cannot be dictionary-encoded");
        if (encode) layout = Layout::kDictionary;
        src.layouts.push_back(layout);
        src.shown.push_back(form == ColumnForm::kShown);
        src.encoded.push_back(encode);
    }
    selection = selection.clipped(reader ? reader->usable_event_count() : 0);
    // Damaged logs may number processes near 2^32: only dense indices get the flat table.
    constexpr uint32_t kDenseProcesses = 1u << 16;
    if (reader) {
        for (const auto& [index, process] : reader->process_table()) {
            if (index >= kDenseProcesses) continue;
            if (index >= src.process_by_index.size()) src.process_by_index.resize(index + 1);
            src.process_by_index[index] = &process;
        }
    }
    src.facade = std::move(facade);
    src.reader = std::move(reader);
    src.selection = std::move(selection);
    src.options = options;
    if (!src.options.watch) src.options.watch = std::make_shared<StreamWatch>();
    queue->threads = thread_count(options.num_threads);
    // Small selections are split so that every thread gets a part.
    const int64_t total = src.selection.size();
    const int64_t per_thread = (total + queue->threads - 1) / queue->threads;
    queue->batch_events = std::max<int64_t>(
        1, std::min(std::max<int64_t>(options.batch_size, 1), std::max<int64_t>(per_thread, 4096)));
    queue->batch_count = (total + queue->batch_events - 1) / queue->batch_events;
    return queue;
}

// ---------------------------------------------------------------------------------------
// The Arrow stream
// ---------------------------------------------------------------------------------------

struct StreamState {
    std::shared_ptr<BatchQueue> queue;
    std::string last_error;
};

StreamState* state_of(ArrowArrayStream* stream) {
    return static_cast<StreamState*>(stream->private_data);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamState* s = state_of(stream);
    try {
        export_schema(s->queue->src, out);
        return 0;
    } catch (const std::exception& e) {
        s->last_error = e.what();
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState* s = state_of(stream);
    try {
        const std::shared_ptr<BatchData> batch = s->queue->pop();
        if (!batch) {
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        export_batch(batch, out);
        return 0;
    } catch (const std::bad_alloc&) {
        s->last_error = "out of memory";
        return ENOMEM;
    } catch (const CoreError& e) {
        s->last_error = e.what();
        s->queue->src.options.watch->failed(e.kind);
        return EIO;
    } catch (const std::exception& e) {
        s->last_error = e.what();
        return EIO;
    }
}

const char* stream_last_error(ArrowArrayStream* stream) {
    StreamState* s = state_of(stream);
    return s->last_error.empty() ? nullptr : s->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    if (!stream || !stream->release) return;
    delete state_of(stream);
    stream->release = nullptr;
}

// ---------------------------------------------------------------------------------------
// Text renderings of a batch: CSV and JSON lines
// ---------------------------------------------------------------------------------------

std::string_view dictionary_text(const ColumnBuilder& c, int64_t row) {
    const int32_t k = c.i32[static_cast<size_t>(row)];
    const int32_t from = c.dict_offsets[static_cast<size_t>(k)];
    const int32_t to = c.dict_offsets[static_cast<size_t>(k) + 1];
    return std::string_view(c.dict_data)
        .substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

std::string_view string_text(const ColumnBuilder& c, int64_t row) {
    const int64_t from = c.i64[static_cast<size_t>(row)];
    const int64_t to = c.i64[static_cast<size_t>(row) + 1];
    return c.data.view().substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

bool is_valid(const ColumnBuilder& c, int64_t row) {
    return c.null_count == 0 || ((c.validity[static_cast<size_t>(row / 8)] >> (row % 8)) & 1);
}

// A CSV cell: quoted (quotes doubled) when it holds a comma, a quote, a line feed or a carriage
// return, so that every reader splits rows only between them. A lone surrogate becomes U+FFFD:
// the file is UTF-8.
void append_csv_cell(std::string& out, std::string_view text) {
    const size_t start = out.size();
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        out.append(text.data(), text.size());
    } else {
        out += '"';
        for (char ch : text) {
            if (ch == '"') out += '"';
            out += ch;
        }
        out += '"';
    }
    replace_lone_surrogates(&out[0] + start, &out[0] + out.size());
}

// Appends the rows of a batch whose columns are all in the shown form (texts and integers).
void append_csv(std::string& out, const BatchData& batch) {
    std::string number;
    for (int64_t r = 0; r < batch.length; ++r) {
        for (size_t c = 0; c < batch.columns.size(); ++c) {
            const ColumnBuilder& col = batch.columns[c];
            if (c > 0) out += ',';
            std::string_view text;
            if (!is_valid(col, r)) {
                // an unreadable event (only its index is known), or a lost process table
            } else if (col.layout == Layout::kDictionary) {
                text = dictionary_text(col, r);
            } else if (col.layout == Layout::kString) {
                text = string_text(col, r);
            } else {
                number.clear();
                const int64_t v = col.i64[static_cast<size_t>(r)];
                if (v < 0) number += '-';
                append_decimal(number, v < 0 ? 0 - static_cast<uint64_t>(v) : v);
                text = number;
            }
            // A row that is one empty field is written as "" so that it is not an empty line.
            if (batch.columns.size() == 1 && text.empty()) {
                out += "\"\"";
            } else {
                append_csv_cell(out, text);
            }
        }
        out += '\n';
    }
}

// Appends the rows of a batch as JSON objects, one per line, as json.dumps writes the rows of
// batch reading: the same keys in the same order, the same values.
void append_json_lines(std::string& out, const BatchData& batch,
                       const std::vector<ColumnChoice>& columns) {
    size_t next_unreadable = 0;
    for (int64_t r = 0; r < batch.length; ++r) {
        const bool unreadable = next_unreadable < batch.unreadable_rows.size() &&
                                batch.unreadable_rows[next_unreadable] == r;
        if (unreadable) ++next_unreadable;
        out += '{';
        for (size_t c = 0; c < batch.columns.size(); ++c) {
            const ColumnBuilder& col = batch.columns[c];
            if (c > 0) out += ", ";
            out += '"';
            append_json_string(out, columns[c].name);
            out += "\": ";
            if ((unreadable || col.missing) && col.field_id != FID_EVENT_INDEX) {
                out += "null";
                continue;
            }
            switch (col.layout) {
                case Layout::kDictionary:
                    out += '"';
                    append_json_string(out, dictionary_text(col, r));
                    out += '"';
                    break;
                case Layout::kString:
                    if (col.field_id == FID_DETAIL && !col.shown) {
                        append_json_detail(out, string_text(col, r));
                    } else {
                        out += '"';
                        append_json_string(out, string_text(col, r));
                        out += '"';
                    }
                    break;
                case Layout::kBool:
                    // Rows give "n/a" for a flag that is neither 0 nor 1.
                    if (!is_valid(col, r)) {
                        out += "\"n/a\"";
                    } else {
                        out += (col.bits[static_cast<size_t>(r / 8)] >> (r % 8)) & 1 ? "true"
                                                                                     : "false";
                    }
                    break;
                case Layout::kFrames: {
                    out += '[';
                    const int32_t from = col.i32[static_cast<size_t>(r)];
                    const int32_t to = col.i32[static_cast<size_t>(r) + 1];
                    for (int32_t k = from; k < to; ++k) {
                        if (k > from) out += ", ";
                        append_decimal(out, col.frames[static_cast<size_t>(k)]);
                    }
                    out += ']';
                    break;
                }
                default: {
                    const int64_t v = col.i64[static_cast<size_t>(r)];
                    if (v < 0) out += '-';
                    append_decimal(out, v < 0 ? 0 - static_cast<uint64_t>(v) : v);
                    break;
                }
            }
        }
        out += "}\n";
    }
}

}  // namespace

void open_columnar_stream(std::shared_ptr<const Vantrel> facade,
                          std::shared_ptr<const PmlReader> reader,
                          const std::vector<std::string>& columns, Selection selection,
                          const ColumnarOptions& options, ArrowArrayStream* out) {
    auto state = std::make_unique<StreamState>();
    state->queue = make_queue(std::move(facade), std::move(reader), columns, std::move(selection),
                              options, true);
    state->queue->src.options.watch->watch(state->queue);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_last_error;
    out->release = stream_release;
    out->private_data = state.release();
}

TextChunks::TextChunks(std::shared_ptr<const Vantrel> facade,
                       std::shared_ptr<const PmlReader> reader,
                       const std::vector<std::string>& columns, Selection selection,
                       ColumnarOptions options, TextFormat format)
    : format_(format) {
    if (format == TextFormat::kCsv) {
        options.form = ColumnForm::kShown;
        options.shown_columns.clear();
    } else {
        // Rows hold times and durations as texts, everything else typed.
        options.form = ColumnForm::kTyped;
        options.shown_columns = {"timestamp", "duration"};
    }
    queue_ = make_queue(std::move(facade), std::move(reader), columns, std::move(selection),
                        options, false);
}

TextChunks::~TextChunks() = default;

int64_t TextChunks::unreadable() const {
    return queue_->src.options.watch->unreadable();
}

bool TextChunks::wait_next(int ms) const {
    return queue_->wait_next(ms);
}

bool StreamWatch::wait_next(int ms) const {
    std::shared_ptr<BatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = queue_.lock();
    }
    return !queue || queue->wait_next(ms);
}

void StreamWatch::watch(const std::shared_ptr<BatchQueue>& queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = queue;
}

bool TextChunks::next(std::string& out, int64_t& rows) {
    out.clear();
    const std::shared_ptr<BatchData> batch = queue_->pop();
    if (!batch) return false;
    rows = batch->length;
    if (format_ == TextFormat::kCsv) {
        append_csv(out, *batch);
    } else {
        append_json_lines(out, *batch, queue_->src.columns);
    }
    return true;
}
