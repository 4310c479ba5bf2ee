// The builders of one record batch: one column's values in Arrow's memory layout, with the
// dictionary of a column of repeating texts kept by a hash of its texts. The Arrow export hands
// their buffers over; the text export reads them back as rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pml_schema.h"
#include "pml_utils.h"

// How a column's values lie in memory, in Arrow's terms.
enum class Layout { kInt64, kTimestamp, kDuration, kBool, kString, kDictionary, kFrames };

// How values are given: typed (timestamps and durations in nanoseconds, booleans, stack frames
// as lists, the detail as JSON text), or as the texts that rows and the CSV export show (times
// in the caller's zone, "True"/"False"/"n/a", frames as hexadecimal, the detail as "Key: Value"
// pairs). Integers stay integers and names stay dictionary-encoded in both.
enum class ColumnForm { kTyped, kShown };

Layout layout_of(pml_schema::ColumnType type, ColumnForm form);

// More stack frames than this in one batch end the read: a damaged log can claim 65535 frames
// for every event, and the frames of one batch must fit in memory.
constexpr size_t kMaxFramesPerBatch = size_t{1} << 26;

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
    // Dictionary values (offsets into dict_data) and the index of each distinct key and text.
    std::vector<int32_t> dict_offsets{0};
    std::string dict_data;
    std::unordered_map<uint64_t, int32_t> key_index;
    static constexpr uint64_t kFlatKeys = 4096;
    std::vector<int32_t> flat_index;
    // Open addressing over the dictionary's texts: each slot holds an entry's index or -1.
    std::vector<int32_t> text_slots;
    std::vector<uint64_t> dict_hashes;  // the hash of each entry's text

    struct CacheSlot {
        uint64_t key = 0;
        int32_t index = -1;
    };
    static constexpr int kCacheBits = 8;
    CacheSlot key_cache[1 << kCacheBits];

    void reserve(int64_t n);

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
    // A value that is missing: the event's record could not be read, its process is unknown,
    // or the value has none (a pending duration, a flag neither 0 nor 1).
    void add_null();

    void add_int(int64_t v) {
        valid(true);
        i64.push_back(v);
        ++length;
    }
    void add_bool(bool v) {
        valid(true);
        put_bit(bits, v);
        ++length;
    }
    // A text value, plain or as its index in the batch's dictionary.
    void add_text(std::string_view text) {
        if (encoded) {
            // The bytes of an encoded column are free: the text is made UTF-8 there.
            data.append(text.data(), text.size());
            if (utf8_only) replace_lone_surrogates(data.data(), data.data() + data.size());
            add_index(index_of_clean_text(data.view()));
            data.resize(0);
            return;
        }
        // end_text marks the value valid: once, or a validity byte too many would follow.
        const size_t start = data.size();
        data.append(text.data(), text.size());
        if (utf8_only) replace_lone_surrogates(data.data() + start, data.data() + data.size());
        end_text();
    }
    // Ends a text that was written straight into `data` (UTF-8 already).
    void end_text() {
        valid(true);
        i64.push_back(static_cast<int64_t>(data.size()));
        ++length;
    }
    void add_index(int32_t index) {
        valid(true);
        i32.push_back(index);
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
            add_index(slot);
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
        add_index(slot.index);
    }
    // The dictionary index of `text`, added when new. With `utf8_only`, lone surrogates are
    // replaced in place first, so that a text and its dictionary entry stay equal.
    int32_t index_of_text(std::string& text) {
        if (utf8_only) replace_lone_surrogates(&text[0], &text[0] + text.size());
        return index_of_clean_text(text);
    }
    // The same for a text that is UTF-8 already, or need not be.
    int32_t index_of_clean_text(std::string_view text);
    std::string_view dict_text(int32_t at) const {
        const size_t k = static_cast<size_t>(at);
        return std::string_view(dict_data.data() + dict_offsets[k],
                                static_cast<size_t>(dict_offsets[k + 1] - dict_offsets[k]));
    }
    void grow_text_slots();
    // One event's stack frames.
    void add_frames(const std::vector<uint64_t>& event_frames);

    // Reading values back (the text export).
    bool is_valid(int64_t row) const {
        return null_count == 0 || ((validity[static_cast<size_t>(row / 8)] >> (row % 8)) & 1);
    }
    std::string_view text_at(int64_t row) const;  // a string or dictionary column's text
    bool bool_at(int64_t row) const {
        return (bits[static_cast<size_t>(row / 8)] >> (row % 8)) & 1;
    }
};
