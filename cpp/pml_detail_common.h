// Shared pieces of detail decoding: a bounded byte cursor, the sink of detail members and its
// renderings, detail strings and the time texts used inside detail values.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pml_json.h"
#include "pml_time.h"
#include "pml_utils.h"

// Little-endian cursor that never reads past `size`; a read that does not fit returns 0 and
// leaves `pos` unchanged so a narrower read can still succeed at the same place.
struct DetailReader {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t pos = 0;

    DetailReader() = default;
    DetailReader(const uint8_t* d, int32_t s) : data(d), size(s < 0 ? 0 : s), pos(0) {}

    bool has(int32_t n) const { return n >= 0 && static_cast<int64_t>(pos) + n <= size; }
    void skip(int32_t n) {
        if (n < 0) return;
        pos = static_cast<int64_t>(pos) + n > size ? size : pos + n;
    }
    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() {
        if (!has(2)) return 0;
        uint16_t v = rd_u16(data + pos);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        if (!has(4)) return 0;
        uint32_t v = rd_u32(data + pos);
        pos += 4;
        return v;
    }
    uint64_t u64() {
        if (!has(8)) return 0;
        uint64_t v = rd_u64(data + pos);
        pos += 8;
        return v;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void read_path_info(uint16_t& out_info) { out_info = u16(); }
};

// Info word of a detail string: bit 15 set means one byte per character, bits 0-14 the count.
struct StringInfo {
    bool is_ascii;
    int32_t count;
    int64_t byte_length() const { return is_ascii ? count : 2 * static_cast<int64_t>(count); }
};

inline StringInfo string_info(uint16_t info) {
    return {(info & 0x8000) != 0, info & 0x7FFF};
}

// Receiver of a detail's members: (key, value) pairs in the order the decoders find them. One
// decoding feeds several renderings: the JSON object text, the "Key: Value" text that people
// read, and the typed pairs from which the binding builds a dict. Values are texts or unsigned
// integers; hexadecimal numbers and flags are texts.
class DetailSink {
  public:
    virtual ~DetailSink() = default;
    virtual void add_str(std::string_view key, std::string_view value) = 0;
    virtual void add_uint(std::string_view key, uint64_t value) = 0;

    void add_hex(std::string_view key, uint64_t value) {
        char tmp[24];
        const int n = std::snprintf(tmp, sizeof tmp, "0x%" PRIx64, value);
        add_str(key, std::string_view(tmp, static_cast<size_t>(n)));
    }
    void add_bool_str(std::string_view key, bool value) { add_str(key, value ? "True" : "False"); }
};

// The detail as one flat JSON object text: members in call order, ", " between them, ": "
// after keys. Appends to a caller's string so that its storage can be reused.
class JsonTextSink final : public DetailSink {
  public:
    explicit JsonTextSink(std::string& out) : out_(out) { out_ += '{'; }
    void add_str(std::string_view key, std::string_view value) override {
        put_key(key);
        out_ += '"';
        append_json_string(out_, value);
        out_ += '"';
    }
    void add_uint(std::string_view key, uint64_t value) override {
        put_key(key);
        append_decimal(out_, value);
    }
    // Closes the object; call once, after the last member.
    void finish() { out_ += '}'; }

  private:
    void put_key(std::string_view key) {
        if (count_++ > 0) out_ += ", ";
        out_ += '"';
        append_json_string(out_, key);
        out_ += "\": ";
    }
    std::string& out_;
    int32_t count_ = 0;
};

// The detail as people read it: "Key: Value" pairs joined by ", ", appended.
class KeyValueTextSink final : public DetailSink {
  public:
    explicit KeyValueTextSink(std::string& out) : out_(out) {}
    void add_str(std::string_view key, std::string_view value) override {
        put_key(key);
        out_.append(value.data(), value.size());
    }
    void add_uint(std::string_view key, uint64_t value) override {
        put_key(key);
        append_decimal(out_, value);
    }

  private:
    void put_key(std::string_view key) {
        if (count_++ > 0) out_ += ", ";
        out_.append(key.data(), key.size());
        out_ += ": ";
    }
    std::string& out_;
    int32_t count_ = 0;
};

// One member of a detail, typed.
struct DetailPair {
    std::string key;
    std::string text;  // the value when it is a text
    uint64_t number = 0;
    bool is_number = false;
};

// The detail as typed pairs, in order.
class PairSink final : public DetailSink {
  public:
    explicit PairSink(std::vector<DetailPair>& out) : out_(out) { out_.clear(); }
    void add_str(std::string_view key, std::string_view value) override {
        out_.push_back(DetailPair{std::string(key), std::string(value), 0, false});
    }
    void add_uint(std::string_view key, uint64_t value) override {
        out_.push_back(DetailPair{std::string(key), std::string(), value, true});
    }

  private:
    std::vector<DetailPair>& out_;
};

// A string stored in detail bytes: `char_count` ASCII bytes or UTF-16LE units at data + offset,
// empty when it would pass max_bytes; trailing NULs are dropped.
inline std::string read_pml_string(const uint8_t* data, int32_t offset, int32_t max_bytes,
                                   bool is_ascii, int32_t char_count) {
    if (offset < 0 || char_count < 0) return std::string();
    const int64_t needed = is_ascii ? char_count : 2 * static_cast<int64_t>(char_count);
    if (static_cast<int64_t>(offset) + needed > max_bytes) return std::string();
    std::string s;
    if (is_ascii) {
        s = latin1_to_utf8(data + offset, static_cast<size_t>(char_count));
    } else {
        s = utf16le_to_utf8(data + offset, char_count);
    }
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Local wall-clock text "M/D/YYYY h:mm:ss AM" of a FILETIME, shifted by the caller's offset.
inline std::string format_filetime_local(uint64_t ft, int32_t tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";
    const pml_time::CivilTime t =
        pml_time::civil_time(pml_time::unix_seconds(ft) + tz_offset_seconds);
    const int64_t hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf,
                  "%" PRId64 "/%" PRId64 "/%" PRId64 " %" PRId64 ":%02" PRId64 ":%02" PRId64 " %s",
                  t.date.month, t.date.day, t.date.year, hour12, t.minute, t.second,
                  t.hour < 12 ? "AM" : "PM");
    return buf;
}

inline std::string format_cpu_ticks(uint64_t ticks) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%07" PRIu64, ticks / pml_time::kTicksPerSecond,
                  ticks % pml_time::kTicksPerSecond);
    return buf;
}

inline std::string format_profiling_ticks(uint64_t ticks) {
    return format_cpu_ticks(ticks) + " seconds";
}
