/*
 * Appends one value at a time to buffers laid out for Arrow, and reads texts back from them. A
 * string or frame column keeps one offset more than it has values, so reserve, which writes the
 * leading 0, must run once before the first value. A null takes a slot like any other value, which
 * keeps row numbers and buffer positions in step. Repeating texts are stored once and found again
 * through a hash table of entry indices.
 */
#include "pml_builders.h"

Layout layout_of(pml_schema::ColumnType type, ColumnForm form) {
    using namespace pml_schema;
    // Integers and names are settled before the form is looked at, so they keep their layout when
    // shown as text; a shown boolean or timestamp becomes a string.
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

void ColumnBuilder::reserve(int64_t n) {
    const size_t count = static_cast<size_t>(n);
    if (layout == Layout::kString) {
        i64.reserve(count + 1);
        // Row r spans i64[r] to i64[r + 1]; a second call would add another 0 and shift every row.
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

void ColumnBuilder::add_null() {
    // Must run before `length` grows, as the bit position comes from it. A first null at length 10
    // writes 0xFF and 0x03, leaving bit 2 of the second byte clear.
    valid(false);
    switch (layout) {
        case Layout::kString:
            // Repeats the current end, so the null has zero length.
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

int32_t ColumnBuilder::index_of_clean_text(std::string_view text) {
    const uint64_t hash = std::hash<std::string_view>{}(text);
    // Keeps the table at most half full, so probing always ends at a free slot. 64 slots double
    // before the 33rd entry, and the first call makes the table, without which the mask would be
    // wrong.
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

void ColumnBuilder::grow_text_slots() {
    text_slots.assign(std::max<size_t>(64, 2 * text_slots.size()), -1);
    const size_t mask = text_slots.size() - 1;
    // Entries are distinct, so stored hashes suffice and no text is compared. Their indices stay
    // the same, so those already in `i32` remain valid.
    for (size_t at = 0; at < dict_hashes.size(); ++at) {
        size_t i = dict_hashes[at] & mask;
        while (text_slots[i] >= 0) i = (i + 1) & mask;
        text_slots[i] = static_cast<int32_t>(at);
    }
}

void ColumnBuilder::add_frames(const std::vector<uint64_t>& event_frames) {
    // Checked before anything is appended; the limit also keeps the offsets within 32 bits.
    if (frames.size() + event_frames.size() > kMaxFramesPerBatch)
        throw std::runtime_error("stack traces of one batch hold more than " +
                                 std::to_string(kMaxFramesPerBatch) +
                                 " frames; read fewer events per batch");
    frames.insert(frames.end(), event_frames.begin(), event_frames.end());
    valid(true);
    i32.push_back(static_cast<int32_t>(frames.size()));
    ++length;
}

std::string_view ColumnBuilder::text_at(int64_t row) const {
    const size_t r = static_cast<size_t>(row);
    // A null row holds the placeholder index 0, so ask is_valid first.
    if (layout == Layout::kDictionary) return dict_text(i32[r]);
    return data.view().substr(static_cast<size_t>(i64[r]),
                              static_cast<size_t>(i64[r + 1] - i64[r]));
}
