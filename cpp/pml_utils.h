// Little-endian byte readers and UTF-16LE to UTF-8 conversion shared by every decoder.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

// Asks for huge pages under a large buffer that has not been touched yet: a page fault costs
// microseconds in a virtual machine, and the offsets of a 10M-event log span 20,000 small
// pages. Only the 2 MiB-aligned inner part can be advised; the request is a hint, and only
// Linux takes it.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
inline void advise_huge_pages(void* data, int64_t bytes) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    if (bytes < static_cast<int64_t>(2 * kHugePage)) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end =
        (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(bytes)) & ~(kHugePage - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), static_cast<size_t>(end - begin), MADV_HUGEPAGE);
}
#else
inline void advise_huge_pages(void*, int64_t) {}
#endif

// Unaligned little-endian reads. No bounds checks: every caller checks first.
inline uint16_t rd_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads a header field of width 2, 4 or 8; any other width reads as 0.
inline uint64_t read_header_field(const uint8_t* evt, int32_t offset, int32_t size) {
    switch (size) {
        case 2:
            return rd_u16(evt + offset);
        case 4:
            return rd_u32(evt + offset);
        case 8:
            return rd_u64(evt + offset);
        default:
            return 0;
    }
}

// A UTF-16 unit with ASCII capitals folded to lower case; every other unit unchanged.
inline uint16_t ascii_fold_unit(uint16_t u) {
    return (u >= 'A' && u <= 'Z') ? static_cast<uint16_t>(u + ('a' - 'A')) : u;
}

inline char* put_utf8_3(char* w, uint32_t c) {
    w[0] = static_cast<char>(0xE0 | (c >> 12));
    w[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (c & 0x3F));
    return w + 3;
}

// What a lone UTF-16 surrogate becomes in UTF-8: its own three-byte form, so that no unit is
// lost (Python reads it back with "surrogatepass"), or U+FFFD for consumers that accept only
// valid UTF-8 (Arrow strings).
enum class Utf8Form { kLossless, kStrict };

// The bytes of a string column: std::string's interface for appending, without the zero fill
// of resize, since every byte is written once by the value that holds it. Grows by doubling.
class TextBuffer {
  public:
    void reserve(size_t n) {
        if (n > capacity_) grow_to(n);
    }
    // Room for `n` more bytes, written through the pointer returned; `trim_to` sets the end.
    char* room(size_t n) {
        if (capacity_ - size_ < n) grow_to(std::max(2 * capacity_, size_ + n));
        return bytes_.get() + size_;
    }
    void trim_to(const char* end) { size_ = static_cast<size_t>(end - bytes_.get()); }
    void append(const char* text, size_t n) {
        char* w = room(n);
        if (n != 0) std::memcpy(w, text, n);
        size_ += n;
    }
    TextBuffer& operator+=(char c) {
        *room(1) = c;
        ++size_;
        return *this;
    }
    TextBuffer& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    void push_back(char c) { *this += c; }
    void resize(size_t n) {  // shrinks only
        if (n < size_) size_ = n;
    }
    char back() const { return bytes_.get()[size_ - 1]; }
    void pop_back() { --size_; }
    size_t size() const { return size_; }
    const char* data() const { return bytes_.get(); }
    char* data() { return bytes_.get(); }
    std::string_view view() const { return std::string_view(bytes_.get(), size_); }

  private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    void grow_to(size_t capacity) {
        char* p = static_cast<char*>(std::realloc(bytes_.get(), capacity));
        if (!p) throw std::bad_alloc();
        static_cast<void>(bytes_.release());
        bytes_.reset(p);
        capacity_ = capacity;
    }

    std::unique_ptr<char, Free> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The same room and end for a std::string, which zero-fills the room first.
inline char* room_in(std::string& out, size_t n) {
    const size_t start = out.size();
    out.resize(start + n);
    return &out[start];
}
inline void trim_to(std::string& out, const char* end) {
    out.resize(static_cast<size_t>(end - out.data()));
}
inline char* room_in(TextBuffer& out, size_t n) {
    return out.room(n);
}
inline void trim_to(TextBuffer& out, const char* end) {
    out.trim_to(end);
}

// The number of leading UTF-16LE units, of at most `count`, that are ASCII and not zero. Four
// units are tested at a time in a 64-bit word (the host is little-endian, as the file is).
inline int32_t ascii_units(const uint8_t* data, int32_t count) {
    constexpr uint64_t kOnes = 0x0001000100010001ull;
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    constexpr uint64_t kNotAscii = 0xFF80FF80FF80FF80ull;
    int32_t n = 0;
    for (; n + 4 <= count; n += 4) {
        const uint64_t v = rd_u64(data + 2 * static_cast<int64_t>(n));
        if ((v & kNotAscii) != 0 || ((v - kOnes) & ~v & kHigh) != 0) break;  // a zero unit
    }
    while (n < count && rd_u16(data + 2 * static_cast<int64_t>(n)) - 1u < 0x7Fu) ++n;
    return n;
}

// Writes `count` ASCII units (as ascii_units found them) as bytes, four at a time.
inline void narrow_ascii(char* out, const uint8_t* data, int32_t count) {
    int32_t j = 0;
    for (; j + 4 <= count; j += 4) {
        uint64_t v = rd_u64(data + 2 * static_cast<int64_t>(j));
        v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
        const uint32_t bytes = static_cast<uint32_t>(v | (v >> 16));
        std::memcpy(out + j, &bytes, sizeof bytes);
    }
    for (; j < count; ++j) out[j] = static_cast<char>(data[2 * static_cast<int64_t>(j)]);
}

// Appends UTF-8 for at most char_count UTF-16LE units; stops at the first zero unit.
// A run of ASCII units (most paths are all ASCII) is measured first and narrowed straight into
// the string; the rest is written through a pointer into room for the longest result (three
// bytes per unit) and trimmed afterwards: a capacity check per byte dominated the conversion.
template <typename Out>
void append_utf16le_as_utf8(Out& out, const uint8_t* data, int32_t char_count,
                            Utf8Form form = Utf8Form::kLossless) {
    if (char_count <= 0) return;
    const int32_t ascii = ascii_units(data, char_count);
    const bool ends = ascii == char_count || rd_u16(data + 2 * static_cast<int64_t>(ascii)) == 0;
    char* const first = room_in(
        out, static_cast<size_t>(ascii) + (ends ? 0 : 3 * static_cast<size_t>(char_count - ascii)));
    narrow_ascii(first, data, ascii);
    char* w = first + ascii;
    if (ends) {
        trim_to(out, w);
        return;
    }
    for (int32_t j = ascii; j < char_count; ++j) {
        const uint32_t c = rd_u16(data + 2 * static_cast<int64_t>(j));
        if (c - 1 < 0x7F) {
            *w++ = static_cast<char>(c);
        } else if (c == 0) {
            break;
        } else if (c < 0x800) {
            w[0] = static_cast<char>(0xC0 | (c >> 6));
            w[1] = static_cast<char>(0x80 | (c & 0x3F));
            w += 2;
        } else if (c < 0xD800 || c > 0xDFFF) {
            w = put_utf8_3(w, c);
        } else {
            const uint32_t d = c <= 0xDBFF && j + 1 < char_count
                                   ? rd_u16(data + 2 * static_cast<int64_t>(j + 1))
                                   : 0;
            if (d >= 0xDC00 && d <= 0xDFFF) {
                const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                w[0] = static_cast<char>(0xF0 | (cp >> 18));
                w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                w[3] = static_cast<char>(0x80 | (cp & 0x3F));
                w += 4;
                ++j;
            } else {
                w = put_utf8_3(w, form == Utf8Form::kStrict ? 0xFFFD : c);
            }
        }
    }
    trim_to(out, w);
}

inline std::string utf16le_to_utf8(const uint8_t* data, int32_t char_count) {
    std::string out;
    if (char_count <= 0) return out;
    out.reserve(static_cast<size_t>(char_count));
    append_utf16le_as_utf8(out, data, char_count);
    return out;
}

// A fixed-size field: the text ends at the first zero unit or at the field's end.
inline std::string read_utf16le_fixed(const uint8_t* data, int32_t max_bytes) {
    int32_t max_chars = max_bytes / 2;
    int32_t len = 0;
    while (len < max_chars && rd_u16(data + 2 * static_cast<int64_t>(len)) != 0) ++len;
    return utf16le_to_utf8(data, len);
}

// A length-prefixed string: byte_count / 2 units, cut at the first zero unit.
// Appends `n` one-byte characters, as stored by the ASCII form of detail strings, as UTF-8. Bytes
// above 0x7F are taken as Latin-1 code points, so that every text handed on is valid UTF-8.
template <typename Out>
void append_latin1_as_utf8(Out& out, const uint8_t* data, size_t n) {
    size_t plain = 0;
    while (plain < n && data[plain] < 0x80) ++plain;
    out.append(reinterpret_cast<const char*>(data), plain);
    for (size_t i = plain; i < n; ++i) {
        const uint8_t c = data[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

inline std::string latin1_to_utf8(const uint8_t* data, size_t n) {
    std::string out;
    out.reserve(n);
    append_latin1_as_utf8(out, data, n);
    return out;
}

inline std::string read_utf16le_bounded(const uint8_t* data, int64_t byte_count) {
    if (byte_count <= 0) return std::string();
    int64_t chars = byte_count / 2;
    if (chars > INT32_MAX) chars = INT32_MAX;
    return utf16le_to_utf8(data, static_cast<int32_t>(chars));
}

// "0x" and the lower-case hexadecimal digits of v, without leading zeros.
inline void append_hex_address(std::string& out, uint64_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "0x";
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Decimal digits of v appended without a format call.
template <typename Out>
void append_decimal(Out& out, uint64_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

// Whether bytes at `p` (with at least 3 left) are the three-byte form of a lone UTF-16
// surrogate, which the conversion writes so that no unit is lost but which is not UTF-8.
inline bool is_lone_surrogate(const char* p) {
    return static_cast<unsigned char>(p[0]) == 0xED &&
           (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0;
}

// Replaces every lone surrogate in [begin, end) by U+FFFD (also three bytes), for consumers
// that accept only UTF-8.
inline void replace_lone_surrogates(char* begin, char* end) {
    for (char* p = begin; end - p >= 3; ++p) {
        p = static_cast<char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p)));
        if (!p || end - p < 3) return;
        if (is_lone_surrogate(p)) {
            p[0] = static_cast<char>(0xEF);
            p[1] = static_cast<char>(0xBF);
            p[2] = static_cast<char>(0xBD);
            p += 2;
        }
    }
}
