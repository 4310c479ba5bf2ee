// Detail of registry events: the call's parameters from the detail bytes and its outcome
// (granted access, value type and data, key counts) from the extra detail block.
#include <algorithm>
#include <cctype>
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_enums.h"

namespace {

// The largest int32_t, so the length test in join_multi_sz passes for every non-empty string.
constexpr int32_t kNoEntryLimit = 2147483647;
// Longest single string of a multi-string value shown in an enumeration line.
constexpr int32_t kEnumMultiSzEntryLimit = 48;
// Query-value data longer than this is not shown when more bytes follow it.
constexpr uint32_t kQueryValueDataLimit = 192;

constexpr uint16_t kOpOpenKey = 0;
constexpr uint16_t kOpCreateKey = 1;
constexpr uint16_t kOpQueryKey = 3;
constexpr uint16_t kOpSetValue = 4;
constexpr uint16_t kOpQueryValue = 5;
constexpr uint16_t kOpEnumValue = 6;
constexpr uint16_t kOpEnumKey = 7;
constexpr uint16_t kOpSetInfoKey = 8;
constexpr uint16_t kOpLoadKey = 12;
constexpr uint16_t kOpRenameKey = 14;

// The numeric codes of the Windows registry value types. Plain strings, code 1, have no constant
// here and appear as a literal in read_reg_data.
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;
// The Windows access bit that asks for whatever rights the caller can get; the rights actually
// given are then worth showing.
constexpr uint32_t kMaximumAllowed = 0x2000000;

// Fixed fields are read at their own offsets, so a short block never shifts a later field
// onto the bytes of an earlier one; a field that does not fit reads as 0.
uint32_t u32_at(const uint8_t* data, int32_t size, int64_t off) {
    // The offset is 64-bit, so adding the field width cannot overflow before it is compared with
    // the size.
    if (off < 0 || off + 4 > size) return 0;
    return rd_u32(data + off);
}

uint16_t u16_at(const uint8_t* data, int32_t size, int64_t off) {
    if (off < 0 || off + 2 > size) return 0;
    return rd_u16(data + off);
}

bool reader_holds(const DetailReader& r, uint64_t n) {
    // Needs pos to be no greater than size: a negative difference would become a huge unsigned
    // number and every length would seem to fit.
    return n <= static_cast<uint64_t>(r.size - r.pos);
}

// What the handlers share about one event. They read fixed fields by absolute offset and build
// their own readers for data, so none of them depends on the position of dr. It is held by
// reference and must outlive the context.
struct RegDetailCtx {
    DetailReader& dr;
    const uint8_t* extra_data;
    int32_t extra_size;
    // Bytes available from the start of the extra block, which can exceed extra_size; a value that
    // is not positive makes write_full_value fall back to extra_size.
    int32_t extra_buf_avail;
    bool path_is_ascii;
    int32_t path_count;
    uint16_t operation;

    int32_t path_bytes() const { return path_is_ascii ? path_count : 2 * path_count; }
    // Position just past the key path that follows `fixed_end` bytes of fixed fields.
    int32_t after_path(int32_t fixed_end) const {
        // Clamped to the detail size, so a path that overruns gives exactly dr.size and callers
        // need only compare with that. With 16 fixed bytes and 20 wide characters the result is
        // 56, or 50 in a 50-byte detail.
        return static_cast<int32_t>(
            std::min<int64_t>(static_cast<int64_t>(fixed_end) + path_bytes(), dr.size));
    }
    uint32_t detail_u32(int64_t off) const { return u32_at(dr.data, dr.size, off); }
    // Works with a null extra block too, because its size is then 0 and the bounds test returns
    // before the pointer is used.
    uint32_t extra_u32(int64_t off) const { return u32_at(extra_data, extra_size, off); }
};

// Two lower-case digits per byte without separators: 0x0A 0xFF gives 0aff. The count must not be
// negative, since it is converted to size_t for the reservation.
std::string hex_bytes(const uint8_t* p, int32_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xF];
    }
    return out;
}

// The strings of a multi-string joined with ", "; strings longer than `entry_limit` characters
// and empty strings leave their place empty, and trailing empty places are dropped.
std::string join_multi_sz(const uint8_t* p, int32_t units, int32_t entry_limit) {
    std::string text;
    int32_t start = 0;
    // Runs one step past the last unit so that a final string without a NUL is still emitted. For
    // a, NUL, b, NUL, NUL the five units first give "a, b, , ", and the trimming below leaves "a,
    // b".
    for (int32_t i = 0; i <= units; ++i) {
        if (i < units && rd_u16(p + 2 * static_cast<int64_t>(i)) != 0) continue;
        const int32_t len = i - start;
        // The separator depends on text already being there, so empty strings at the very start
        // leave no mark.
        if (!text.empty()) text += ", ";
        if (len >= 1 && len <= entry_limit) {
            text += utf16le_to_utf8(p + 2 * static_cast<int64_t>(start), len);
        }
        start = i + 1;
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) {
        text.resize(text.size() - 2);
    }
    return text;
}

// Writes "Data" for a value of `reg_type` whose `length` bytes start at the reader's position.
void read_reg_data(DetailReader& dr, DetailSink& jb, uint32_t reg_type, uint32_t length,
                   int32_t multi_sz_entry_limit) {
    // A type without a name still gets a Data line, left empty, and its bytes are not interpreted.
    if (reg_type_name(reg_type) == nullptr) {
        jb.add_str("Data", "");
        return;
    }
    const uint8_t* p = dr.data + dr.pos;
    switch (reg_type) {
        case 1:
        case kRegExpandSz: {
            // Text that does not fit whole is left out, with no Data line at all, whereas binary
            // data below is cut to what the reader holds.
            if (!reader_holds(dr, length)) return;
            std::string s = utf16le_to_utf8(p, static_cast<int32_t>(length / 2));
            dr.skip(static_cast<int32_t>(length));
            while (!s.empty() && s.back() == '\0') s.pop_back();
            jb.add_str("Data", s);
            return;
        }
        case kRegBinary: {
            const int32_t n = static_cast<int32_t>(std::min<uint64_t>(length, dr.size - dr.pos));
            if (n >= 1) jb.add_str("Data", hex_bytes(p, n));
            return;
        }
        case kRegDword:
            // Fewer than four bytes cannot hold the number, so no Data line is written.
            if (length > 3) jb.add_uint("Data", dr.u32());
            return;
        case kRegQword:
            if (length >= 8) jb.add_str("Data", "");
            return;
        case kRegMultiSz: {
            if (!reader_holds(dr, length)) return;
            const int32_t units = static_cast<int32_t>(length / 2);
            dr.skip(static_cast<int32_t>(length));
            jb.add_str("Data", join_multi_sz(p, units, multi_sz_entry_limit));
            return;
        }
        default:
            return;
    }
}

void add_disposition(DetailSink& jb, uint32_t disposition) {
    // Codes without a name add no line.
    const char* name = reg_disposition_name(disposition);
    if (name != nullptr) jb.add_str("Disposition", name);
}

void handle_reg_open_create(RegDetailCtx& ctx, DetailSink& jb) {
    const uint32_t desired = ctx.detail_u32(4);
    jb.add_str("Desired Access", get_reg_access_mask_string(desired));
    // Eight bytes hold the granted access followed by the disposition. A block of 4 to 7 bytes
    // holds the disposition alone, at offset 0.
    if (ctx.extra_size >= 8) {
        const uint32_t granted = ctx.extra_u32(0);
        // Compares the whole mask, not the one bit. A request of 0x2000000 that was given 0x20019
        // shows the granted rights; a request of 0x2020019 does not.
        if (desired == kMaximumAllowed && granted != desired) {
            jb.add_str("Granted Access", get_reg_access_mask_string(granted));
        }
        add_disposition(jb, ctx.extra_u32(4));
    } else if (ctx.extra_size >= 4) {
        add_disposition(jb, ctx.extra_u32(0));
    }
}

// "Name" from key information: needs `min_size` bytes, the byte length at `len_at` and the
// UTF-16LE name at `name_at`, all inside the extra block.
void add_key_name(const RegDetailCtx& ctx, DetailSink& jb, int32_t min_size, int32_t len_at,
                  int32_t name_at) {
    // min_size guards the length field and the next test guards the name, adding in 64 bits so a
    // huge length cannot wrap. With the name at 16 and a length of 10, the block must hold 26
    // bytes and yields 5 characters.
    if (ctx.extra_size < min_size) return;
    const uint32_t name_len = ctx.extra_u32(len_at);
    if (name_len == 0 || ctx.extra_size < static_cast<int64_t>(name_len) + name_at) return;
    jb.add_str("Name",
               utf16le_to_utf8(ctx.extra_data + name_at, static_cast<int32_t>(name_len / 2)));
}

void handle_reg_enum_key(RegDetailCtx& ctx, DetailSink& jb) {
    const uint32_t length = ctx.detail_u32(4);
    const uint32_t index = ctx.detail_u32(8);
    const uint32_t cls = ctx.detail_u32(12);
    jb.add_str("Index", std::to_string(index));
    // Without returned data there is no name to show, so the length given in the call is shown
    // instead.
    if (ctx.extra_size <= 0) {
        jb.add_str("Length", std::to_string(length));
        return;
    }
    // The offsets follow the Windows key information structures: basic (0), node (1) and name (3).
    // Node carries a class offset and length ahead of the name length, which moves it from 12 to
    // 20.
    switch (cls) {
        case 0:
            add_key_name(ctx, jb, 16, 12, 16);
            break;
        case 1:
            add_key_name(ctx, jb, 24, 20, 24);
            break;
        case 3:
            add_key_name(ctx, jb, 4, 0, 4);
            break;
        default:
            jb.add_str("Length", std::to_string(length));
    }
}

void handle_reg_query_key(RegDetailCtx& ctx, DetailSink& jb) {
    const uint32_t length = ctx.detail_u32(4);
    const uint32_t cls = ctx.detail_u32(8);
    const char* class_name = reg_key_info_class_name(cls);
    // A class without a name ends the detail here, before any line is added.
    if (class_name == nullptr) return;
    jb.add_str("Query", class_name);
    if (ctx.extra_size <= 0) {
        if (cls <= 7) jb.add_str("Length", std::to_string(length));
        return;
    }
    switch (cls) {
        case 0:
            add_key_name(ctx, jb, 16, 12, 16);
            break;
        case 1:
            add_key_name(ctx, jb, 24, 20, 24);
            break;
        case 2:
            if (ctx.extra_size >= 28) {
                jb.add_uint("SubKeys", ctx.extra_u32(20));
                jb.add_uint("Values", ctx.extra_u32(32));
            }
            break;
        // The cached form (4) lacks the class offset and length that the full form (2) has before
        // its subkey count, and the maximum class length before its value count. Hence 12 and 20
        // here against 20 and 32 above.
        case 4:
            if (ctx.extra_size >= 20) {
                jb.add_uint("SubKeys", ctx.extra_u32(12));
                jb.add_uint("Values", ctx.extra_u32(20));
            }
            break;
        case 5:
            jb.add_hex("UserFlags", ctx.extra_u32(0));
            break;
        case 7:
            jb.add_hex("HandleTags", ctx.extra_u32(0));
            break;
        default:
            break;
    }
}

void handle_reg_query_enum_key(RegDetailCtx& ctx, DetailSink& jb) {
    // The two calls need separate handlers because enumeration has an index at offset 8, which
    // pushes the information class from 8 to 12.
    if (ctx.operation == kOpEnumKey) {
        handle_reg_enum_key(ctx, jb);
    } else {
        handle_reg_query_key(ctx, jb);
    }
}

void handle_reg_set_value(RegDetailCtx& ctx, DetailSink& jb) {
    const uint32_t type = ctx.detail_u32(4);
    const uint32_t length = ctx.detail_u32(8);
    const uint16_t data_length = u16_at(ctx.dr.data, ctx.dr.size, 12);
    const int32_t data_pos = ctx.after_path(16);
    const char* tn = reg_type_name(type);
    jb.add_str("Type", format_reg_type_str(tn, type));
    jb.add_str("Length", std::to_string(length));
    if (tn == nullptr) return;
    // Length shows the full size from the call, while only the smaller of the two sizes is read.
    // With a length of 5000 and a data_length of 2048, at most 2048 bytes reach Data.
    const uint32_t n = std::min<uint32_t>(data_length, length);
    // An extra block takes precedence as the data source; without one the data lies in the detail,
    // right behind the key path.
    if (ctx.extra_size < 1) {
        if (data_pos < ctx.dr.size && n != 0) {
            DetailReader r(ctx.dr.data, ctx.dr.size);
            r.skip(data_pos);
            read_reg_data(r, jb, type, n, kNoEntryLimit);
            return;
        }
    } else if (n != 0) {
        DetailReader r(ctx.extra_data, ctx.extra_size);
        read_reg_data(r, jb, type, n, kNoEntryLimit);
        return;
    }
    // Reached when there were no bytes to read. A value with a non-zero length still gets an empty
    // Data line, and a zero-length value gets none.
    if (length != 0) jb.add_str("Data", "");
}

bool path_mentions_default(const RegDetailCtx& ctx, int32_t fixed_end) {
    if (ctx.path_count == 0) return false;
    // A path that does not fit whole counts as not matching, so no part of it is searched.
    if (static_cast<int64_t>(fixed_end) + ctx.path_bytes() > ctx.dr.size) return false;
    std::string path =
        read_pml_string(ctx.dr.data, fixed_end, ctx.dr.size, ctx.path_is_ascii, ctx.path_count);
    // The cast to unsigned char is required: UTF-8 bytes from 0x80 up may be negative as char, and
    // std::tolower is undefined for such values.
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return path.find(".default") != std::string::npos;
}

int64_t decimal_digits(uint64_t v) {
    // Starts at 1 because zero is still written with one digit; 1234 gives 4.
    int64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Whether full value information shows its data, and an estimate of the data text's length
// that decides whether an enumerated value's name still fits on the line.
struct DataShow {
    bool show = false;
    int64_t est = 0;
};

// How decide_show_data hands its verdict to apply_show_rule: hide, show unless the 0xFF marker
// follows, show as a string, or show with an estimate that depends on the type.
enum class ShowRule { kHide, kFf, kStr, kType };

DataShow string_show(uint32_t data_len) {
    // Half the bytes, less one for the terminator: 22 bytes give 10 characters. Two bytes or fewer
    // hold at most the terminator and give 0.
    return {true, data_len > 2 ? static_cast<int64_t>(data_len / 2) - 1 : 0};
}

DataShow apply_show_rule(ShowRule rule, const RegDetailCtx& ctx, uint32_t rtype, uint32_t off,
                         uint32_t data_len) {
    switch (rule) {
        case ShowRule::kHide:
            return {};
        case ShowRule::kFf: {
            // Two 0xFF bytes right after the data mark a string that was not captured.
            const int64_t end = static_cast<int64_t>(off) + data_len;
            // Requiring exactly two bytes after the data also keeps both reads inside the block.
            // Data of 20 bytes at offset 40 in a 62-byte block is checked at 60 and 61.
            if (ctx.extra_size - end == 2 && ctx.extra_data[end] == 0xFF &&
                ctx.extra_data[end + 1] == 0xFF) {
                return {};
            }
            return string_show(data_len);
        }
        case ShowRule::kStr:
            return string_show(data_len);
        case ShowRule::kType:
            switch (rtype) {
                case kRegBinary:
                    return {true, 3 * static_cast<int64_t>(data_len)};
                case kRegDword:
                    // The longest 32-bit decimal, 4294967295, has ten digits.
                    return {true, 10};
                case kRegQword:
                    return {true, 0};
                case kRegMultiSz:
                    // A multi-string ends with two NULs, its last string's and the list's, so two
                    // characters come off: 20 bytes give 8.
                    return {true, data_len > 4 ? static_cast<int64_t>(data_len / 2) - 2 : 0};
                default:
                    return string_show(data_len);
            }
    }
    return {};
}

DataShow decide_show_data(const RegDetailCtx& ctx, uint32_t rtype, uint32_t off, uint32_t data_len,
                          bool is_hku_default) {
    if (data_len == 0 || static_cast<int64_t>(off) >= ctx.extra_size) return {};
    // True when the data ends precisely at the end of the block. Bytes left over afterwards, or
    // data running past the end, both count as not exact.
    const bool exact = static_cast<int64_t>(off) + data_len == ctx.extra_size;
    const bool small = data_len <= 128;
    ShowRule rule = ShowRule::kHide;
    if (ctx.operation == kOpQueryValue) {
        // A query shows exact data of any length, but other data only up to 128 bytes. Expandable
        // strings that are not exact must also pass the 0xFF check.
        if (!exact && small) {
            rule = rtype == kRegExpandSz ? ShowRule::kFf : ShowRule::kType;
        } else if (exact) {
            rule = ShowRule::kType;
        }
    } else if (rtype == kRegMultiSz) {
        rule = ShowRule::kType;
    } else if (rtype == kRegExpandSz) {
        // Applies to enumeration only. A 100-byte expandable string is shown when it is not exact
        // and the path is ordinary, subject to the 0xFF check; it is hidden when exact, or when
        // the path mentions .default.
        const uint32_t threshold = (is_hku_default || exact) ? 80 : 128;
        if (!exact && data_len <= threshold) {
            rule = ShowRule::kFf;
        } else if (data_len <= threshold) {
            rule = ShowRule::kStr;
        }
    } else if ((!exact && small) || exact) {
        rule = ShowRule::kType;
    }
    return apply_show_rule(rule, ctx, rtype, off, data_len);
}

// Value name of full information, left empty when the line it belongs to would grow too long.
std::string enum_value_name(const RegDetailCtx& ctx, uint32_t rtype, const std::string& type_s,
                            uint32_t index, uint32_t data_len, int64_t data_est) {
    const uint32_t name_len = ctx.extra_u32(16);
    // In full value information the name length is at 16 and the name at 20, and the name must lie
    // wholly inside the block.
    if (name_len == 0 || ctx.extra_size < static_cast<int64_t>(name_len) + 20) return "";
    std::string name = utf16le_to_utf8(ctx.extra_data + 20, static_cast<int32_t>(name_len / 2));
    // Multi-strings ignore the estimate and use a flat limit of 80 UTF-8 bytes.
    if (rtype == kRegMultiSz) {
        if (name.size() > 80) name.clear();
        return name;
    }
    const int64_t overhead = 41 + static_cast<int64_t>(type_s.size()) + decimal_digits(index) +
                             decimal_digits(data_len) + data_est;
    // The line has a budget of 200. A six-character type, a one-digit index, a two-digit length
    // and an estimate of 10 give 41 + 6 + 1 + 2 + 10 = 60, so a name of 140 bytes stays and one of
    // 141 is dropped whole.
    if (200 - overhead < static_cast<int64_t>(name.size())) name.clear();
    return name;
}

void write_full_value(RegDetailCtx& ctx, DetailSink& jb, uint32_t rtype, const std::string& type_s,
                      uint32_t index, bool is_hku_default) {
    if (ctx.extra_size < 20) return;
    const uint32_t off = ctx.extra_u32(8);
    const uint32_t data_len = ctx.extra_u32(12);
    const bool is_enum = ctx.operation == kOpEnumValue;
    // Must come before the name is written, because its estimate decides whether the name still
    // fits.
    const DataShow ds = decide_show_data(ctx, rtype, off, data_len, is_hku_default);
    if (is_enum) {
        jb.add_str("Name", enum_value_name(ctx, rtype, type_s, index, data_len, ds.est));
    }
    jb.add_str("Type", type_s);
    jb.add_str("Length", std::to_string(data_len));
    if (!ds.show) {
        jb.add_str("Data", "");
        return;
    }
    // The data may run past the declared block (its size word is only 16 bits wide), so it
    // is bounded by the file bytes that follow the block's start.
    const uint32_t cap = std::min<uint32_t>(data_len, static_cast<uint32_t>(ctx.extra_size - 24));
    const int64_t base = ctx.extra_buf_avail > 0 ? ctx.extra_buf_avail : ctx.extra_size;
    // Signed 64-bit arithmetic, so an offset beyond the available bytes gives a negative count,
    // and the test below returns without a Data line.
    const int64_t n = std::min<int64_t>(cap, base - off);
    if (n < 1) return;
    // The reader spans just these n bytes and the same n is passed as the length, so text that was
    // cut short passes the fit test in read_reg_data instead of being dropped.
    DetailReader r(ctx.extra_data + off, static_cast<int32_t>(n));
    read_reg_data(r, jb, rtype, static_cast<uint32_t>(n),
                  is_enum ? kEnumMultiSzEntryLimit : kNoEntryLimit);
}

void handle_reg_query_enum_value(RegDetailCtx& ctx, DetailSink& jb) {
    const bool is_enum = ctx.operation == kOpEnumValue;
    const uint32_t length = ctx.detail_u32(4);
    // Enumeration has an index at 8, so its class is at 12 and its path at 16; a query has the
    // class at 8 and the path at 12.
    const uint32_t index = is_enum ? ctx.detail_u32(8) : 0;
    const uint32_t cls = ctx.detail_u32(is_enum ? 12 : 8);
    const bool is_hku_default = path_mentions_default(ctx, is_enum ? 16 : 12);
    if (is_enum) jb.add_str("Index", std::to_string(index));
    if (ctx.extra_size <= 0) {
        jb.add_str("Length", std::to_string(length));
        return;
    }
    // Twelve bytes cover the type at 4 and the word at 8, which is the data offset in full
    // information and the data length in partial information.
    if (ctx.extra_size < 12) return;
    const uint32_t rtype = ctx.extra_u32(4);
    const std::string type_s = format_reg_type_str(reg_type_name(rtype), rtype);
    if (cls == 1) {
        write_full_value(ctx, jb, rtype, type_s, index, is_hku_default);
        return;
    }
    jb.add_str("Type", type_s);
    // Class 2 is partial information: length at 8, data from 12. A query reads any class other
    // than full with this layout, while an enumeration of another class stops after the type.
    if (cls != 2 && ctx.operation != kOpQueryValue) return;
    const uint32_t len = ctx.extra_u32(8);
    jb.add_str("Length", std::to_string(len));
    // In a 300-byte block 288 bytes follow the header. A length of 200 leaves bytes over and
    // exceeds 192, so Data is empty; a length of 288 fills the block and is shown. Multi-strings
    // are exempt.
    if (static_cast<int64_t>(len) < ctx.extra_size - 12 && rtype != kRegMultiSz &&
        len > kQueryValueDataLimit) {
        jb.add_str("Data", "");
    } else if (len != 0) {
        DetailReader r(ctx.extra_data, ctx.extra_size);
        r.skip(12);
        read_reg_data(r, jb, rtype, len, kNoEntryLimit);
    }
}

void handle_reg_set_info_key(RegDetailCtx& ctx, DetailSink& jb) {
    const uint32_t cls = ctx.detail_u32(4);
    const uint16_t length = u16_at(ctx.dr.data, ctx.dr.size, 8);
    // The key path follows four unread bytes after the length, where path extraction reads it.
    const int32_t info_pos = ctx.after_path(16);
    jb.add_str("KeySetInformationClass", reg_set_info_class_name(cls));
    jb.add_uint("Length", length);
    // With no information bytes there is nothing to decode, so only the class and the length are
    // shown.
    if (length == 0) return;
    DetailReader src;
    // As for a set value, the extra block wins and the bytes behind the key path are the fallback.
    // A path reaching the end of the detail leaves nothing to read.
    if (ctx.extra_size < 1) {
        if (info_pos >= ctx.dr.size) return;
        src = DetailReader(ctx.dr.data + info_pos, ctx.dr.size - info_pos);
    } else {
        src = DetailReader(ctx.extra_data, ctx.extra_size);
    }
    // The write time is a 64-bit field and the two others are 32-bit; the remaining classes add
    // nothing beyond the lines above.
    switch (cls) {
        case 0:
            jb.add_uint("LastWriteTime", src.u64());
            break;
        case 1:
            jb.add_uint("Wow64Flags", src.u32());
            break;
        case 5:
            jb.add_uint("HandleTags", src.u32());
            break;
        default:
            break;
    }
}

// Second string of RegLoadKey and RegRenameKey, stored after the key path.
void add_second_path(const RegDetailCtx& ctx, DetailSink& jb, const char* key) {
    if (ctx.dr.size < 4) return;
    // The info word at offset 2 describes the second string. Both strings follow the 4 fixed
    // bytes, so after a 10-character ASCII key path the second one starts at 14.
    const StringInfo info = string_info(u16_at(ctx.dr.data, ctx.dr.size, 2));
    if (info.count == 0) return;
    const int32_t pos = ctx.after_path(4);
    // An overrunning key path was clamped to the detail size, so any second string fails this test
    // and no line is added.
    if (pos + info.byte_length() > ctx.dr.size) return;
    jb.add_str(key, read_pml_string(ctx.dr.data, pos, ctx.dr.size, info.is_ascii, info.count));
}

void handle_reg_load_key(RegDetailCtx& ctx, DetailSink& jb) {
    add_second_path(ctx, jb, "Hive Path");
}

void handle_reg_rename_key(RegDetailCtx& ctx, DetailSink& jb) {
    add_second_path(ctx, jb, "New Name");
}

}  // namespace

void decode_registry_detail(DetailSink& jb, const uint8_t* detail_data, int32_t detail_size,
                            uint16_t operation, const uint8_t* extra_data, int32_t extra_size,
                            int32_t buf_avail) {
    if (detail_data == nullptr || detail_size < 0) detail_size = 0;
    // From here on a missing block has one form, null with size 0 and no available bytes, so
    // handlers need only test extra_size.
    if (extra_data == nullptr || extra_size <= 0) {
        extra_data = nullptr;
        extra_size = 0;
        buf_avail = -1;
    }
    DetailReader dr(detail_data, detail_size);
    uint16_t info = 0;
    dr.read_path_info(info);
    const StringInfo path = string_info(info);
    // The path's encoding and length are worked out once here, because handlers need them to find
    // what lies behind the key path.
    RegDetailCtx ctx{dr, extra_data, extra_size, buf_avail, path.is_ascii, path.count, operation};
    switch (operation) {
        case kOpOpenKey:
        case kOpCreateKey:
            handle_reg_open_create(ctx, jb);
            break;
        case kOpQueryKey:
        case kOpEnumKey:
            handle_reg_query_enum_key(ctx, jb);
            break;
        case kOpSetValue:
            handle_reg_set_value(ctx, jb);
            break;
        case kOpQueryValue:
        case kOpEnumValue:
            handle_reg_query_enum_value(ctx, jb);
            break;
        case kOpSetInfoKey:
            handle_reg_set_info_key(ctx, jb);
            break;
        case kOpLoadKey:
            handle_reg_load_key(ctx, jb);
            break;
        case kOpRenameKey:
            handle_reg_rename_key(ctx, jb);
            break;
        default:
            break;
    }
}
