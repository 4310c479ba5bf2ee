/*
 * Turns one raw event record into the values that are shown or filtered on: path, operation,
 * result, category, endpoints, transfer length and stack modules. The path code locates the detail
 * from the event's offset and header, then picks a locator by event class; for the classes that
 * store text, the locator returns a StoredText that points into the log instead of a copy.
 * append_path converts that text to UTF-8 while path_test_ascii compares the stored bytes, so both
 * must agree on where a text ends. Operation naming has two steps: operation_key packs what the
 * name depends on, and append_operation turns the key into text. Stack modules need an index from
 * make_module_index, set in the ScanContext beforehand; without it frames print as addresses.
 */
#include "pml_resolve.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pml_detail_common.h"
#include "pml_preprocess.h"
#include "pml_schema.h"
#include "pml_utils.h"

namespace {

using namespace pml_event;

// A detail string where it lies: `count` ASCII bytes or UTF-16 units at `data`. Without data the
// text is empty.
struct StoredText {
    // Points into the detail that was passed in and owns nothing, so a StoredText must not outlive
    // that buffer.
    const uint8_t* data = nullptr;
    // Units, not bytes: five UTF-16 units take ten bytes at `data`.
    int32_t count = 0;
    bool ascii = false;
};

// A text that would pass the end of the detail is dropped whole, not cut short. With dsz 40 and
// pos 30, six UTF-16 units need 12 bytes and would end at 42, so the result is empty.
StoredText stored_text(const uint8_t* d, int32_t dsz, int64_t pos, uint16_t info) {
    const StringInfo si = string_info(info);
    // pos is 64-bit, so a large offset added to the byte length cannot wrap around and slip past
    // the check. Callers must pass a pos that is not negative.
    if (si.count == 0 || pos > dsz || pos + si.byte_length() > dsz) return StoredText{};
    return StoredText{d + pos, si.count, si.is_ascii};
}

// The string whose info word sits at info_pos and whose text starts at text_pos.
StoredText stored_text_at(const uint8_t* d, int32_t dsz, int64_t info_pos, int64_t text_pos) {
    // The two bytes of the info word must lie in the detail before they are read; the text itself
    // is checked afterwards by stored_text.
    if (info_pos + 2 > dsz) return StoredText{};
    return stored_text(d, dsz, text_pos, rd_u16(d + info_pos));
}

// Appends the text as read_pml_string reads it: UTF-16 ends at a zero unit, and trailing zero
// bytes of this piece are dropped.
template <typename Out>
void append_stored(Out& out, const StoredText& t, Utf8Form form) {
    if (!t.data) return;
    // Marks where this piece begins, so that the trimming below stops there and cannot remove what
    // the caller had already put in `out`.
    const size_t start = out.size();
    if (t.ascii) {
        append_latin1_as_utf8(out, t.data, static_cast<size_t>(t.count));
    } else {
        append_utf16le_as_utf8(out, t.data, t.count, form);
    }
    while (out.size() > start && out.back() == '\0') out.pop_back();
}

// Process start and definition events share one layout and image loads have another; every other
// process operation has no path and gives the empty text.
StoredText process_path_text(const uint8_t* d, int32_t dsz, uint16_t operation,
                             int32_t pvoid_size) {
    if (operation == kProcessDefined || operation == kProcessCreate) {
        if (dsz < kProcessPathBase) return StoredText{};
        // Two one-byte sizes tell how much variable data lies between the fixed part and the path.
        // Sizes 28 and 12 put the path 40 bytes past kProcessPathBase.
        const int64_t skipped =
            static_cast<int64_t>(d[kProcessSkipSizesAt]) + d[kProcessSkipSizesAt + 1];
        return stored_text_at(d, dsz, kProcessPathInfoAt, kProcessPathBase + skipped);
    }
    if (operation == kLoadImage) {
        // The info word's place depends on the log's pointer size; the text begins four bytes
        // after it.
        const int64_t info_at = load_image_path_info_at(pvoid_size);
        if (dsz < info_at + 4) return StoredText{};
        return stored_text_at(d, dsz, info_at, info_at + 4);
    }
    return StoredText{};
}

// The info word comes first in the detail. The key text starts after a gap whose size depends on
// the operation, so a wrong operation number would read the text from the wrong place.
StoredText registry_path_text(const uint8_t* d, int32_t dsz, uint16_t operation) {
    if (dsz < 2) return StoredText{};
    return stored_text_at(d, dsz, 0,
                          kRegistryKeyAt + static_cast<int64_t>(registry_skip_bytes(operation)));
}

// Both the info word and the text move with the log's pointer size, so pvoid_size must be that of
// the log and not of the running program.
StoredText filesystem_path_text(const uint8_t* d, int32_t dsz, int32_t pvoid_size) {
    const int64_t info_pos = fs_path_info_at(pvoid_size);
    if (dsz < info_pos + 4) return StoredText{};
    return stored_text(d, dsz, fs_path_at(pvoid_size), rd_u16(d + info_pos));
}

// A directory listing names the directory, then the searched pattern in a second string.
bool is_directory_listing(const uint8_t* d, uint16_t operation) {
    // Reads d[0] for directory control events, so the detail must hold at least one byte by then.
    return operation == kFsDirectoryControl && d[0] == kQueryDirectory;
}

template <typename Out>
void append_filesystem_path(Out& out, const uint8_t* d, int32_t dsz, uint16_t operation,
                            int32_t pvoid_size, Utf8Form form) {
    const size_t start = out.size();
    append_stored(out, filesystem_path_text(d, dsz, pvoid_size), form);
    // The emptiness test comes first: a path that produced text proves that the detail has bytes,
    // so d[0] can be read.
    if (out.size() == start || !is_directory_listing(d, operation)) return;
    const int64_t info_pos = fs_path_info_at(pvoid_size);
    // The second string's info word follows the first text directly. Its place comes from the
    // stored byte length, not from what was appended, because conversion may have stopped at a
    // zero unit or dropped trailing zeros.
    const int64_t name_info_pos =
        fs_path_at(pvoid_size) + string_info(rd_u16(d + info_pos)).byte_length();
    if (dsz < name_info_pos + 2) return;
    const uint16_t name_info = rd_u16(d + name_info_pos);
    if (string_info(name_info).count == 0) return;
    // Kept so that the separator can be taken back when the second string turns out to be out of
    // bounds or to hold nothing but zeros.
    const size_t dir_size = out.size();
    if (out.back() != '\\') out += '\\';
    const size_t name_start = out.size();
    append_stored(out, stored_text(d, dsz, name_info_pos + 2, name_info), form);
    if (out.size() == name_start) out.resize(dir_size);  // no name: no separator either
}

struct ControlCodeCategory {
    uint32_t code;
    Category category;
};

// File-system control codes whose category is their own, not FileSystemControl's.
constexpr ControlCodeCategory kControlCodeCategories[] = {
    {0x900BB, Category::kReadMetadata},  {0x900C0, Category::kReadMetadata},
    {0x900EB, Category::kReadMetadata},  {0x900F4, Category::kReadMetadata},
    {0x90078, Category::kReadMetadata},  {0x940CF, Category::kReadMetadata},
    {0x900A8, Category::kRead},          {0x900A4, Category::kWriteMetadata},
    {0x900C4, Category::kWriteMetadata}, {0x900D7, Category::kWriteMetadata},
    {0x9C040, Category::kWriteMetadata},
};

// Whether the flag after a SetDisposition event's path asks for the file's deletion.
bool deletes(const ScanContext& ctx, const uint8_t* d, int64_t dsz, uint8_t sub_op) {
    const int64_t info_pos = fs_path_info_at(ctx.pvoid_size);
    if (dsz < info_pos + 4) return false;
    // The flag has no fixed offset: it follows the path text, whose stored byte length must be
    // added first.
    const int64_t flag_pos =
        fs_path_at(ctx.pvoid_size) + string_info(rd_u16(d + info_pos)).byte_length();
    // The plain form holds a one-byte flag where any nonzero value means deletion. The Ex form
    // holds a 32-bit word in which only the lowest bit counts, so 0x13 deletes and 0x12 does not.
    // A flag cut off by the end of the detail counts as no deletion.
    if (sub_op == kSetDispositionInformation) return flag_pos < dsz && d[flag_pos] != 0;
    return flag_pos + 4 <= dsz && (rd_u32(d + flag_pos) & 1);
}

// Category of a file-system sub-operation event; `base` when the sub-operation has none of
// its own.
Category sub_op_category(const ScanContext& ctx, const uint8_t* d, int64_t dsz, uint16_t operation,
                         uint8_t sub_op, Category base) {
    // For directory control only queries and change notifications are metadata reads; its other
    // sub-operations keep the base category.
    if (operation == kFsDirectoryControl)
        return sub_op == kQueryDirectory || sub_op == kNotifyChangeDirectory
                   ? Category::kReadMetadata
                   : base;
    if (operation != kFsSetInformationFile) return base;
    switch (sub_op) {
        case kSetDispositionInformation:
        case kSetDispositionInformationEx:
            // The same sub-operation can also clear the deletion mark, which leaves the base
            // category, so the flag has to be read.
            return deletes(ctx, d, dsz, sub_op) ? Category::kWrite : base;
        case kSetRenameInformation:
        case kSetRenameInformationEx:
        case kSetRenameInformationExBypassAccessCheck:
        case kSetLinkInformation:
            return Category::kWrite;
        default:
            return base;
    }
}

// Decides whether a create or open counts as a write. The result in the extra block takes
// precedence; the requested disposition in the detail is used only when that block is missing or
// shorter than four bytes.
Category create_file_category(const uint8_t* d, int64_t dsz, const Block& extra, int32_t pvoid_size,
                              Category base) {
    // With a result present the function returns either way: a result of 1 gives the base category
    // even if the requested disposition alone would have meant a write.
    if (extra.data && extra.size >= 4) {
        const uint32_t open_result = rd_u32(extra.data);
        return open_result == 0 || open_result == 2 || open_result == 3 ? Category::kWrite : base;
    }
    const int64_t pos = fs_create_options_at(pvoid_size);
    if (dsz < pos + 4) return base;
    // The disposition is the top byte of the options word. 0x05000020 gives 5 and so a write;
    // 0x01000000 gives 1 and keeps the base, as does any value above 5.
    const uint32_t disposition = rd_u32(d + pos) >> 24;
    return disposition != 1 && disposition <= 5 ? Category::kWrite : base;
}

// Looks the event's control code up in the table above: 0x900A4 becomes kWriteMetadata, while a
// code without a row keeps the base category. The table is short and unsorted, so rows can be
// added in any order.
Category control_code_category(const uint8_t* d, int64_t dsz, int32_t pvoid_size, Category base) {
    if (dsz < 40) return base;
    const uint32_t code = rd_u32(d + fs_control_code_at(pvoid_size));
    for (const auto& row : kControlCodeCategories)
        if (row.code == code) return row.category;
    return base;
}

}  // namespace

namespace {

// Takes the four bytes in stored order, so C0 A8 00 01 becomes 192.168.0.1.
template <typename Out>
void append_ipv4(Out& out, const uint8_t* raw) {
    for (int k = 0; k < 4; ++k) {
        if (k > 0) out.push_back('.');
        append_decimal(out, raw[k]);
    }
}

// Eight groups of four lower-case hex digits, as "%02x%02x:..." prints them.
template <typename Out>
void append_ipv6(Out& out, const uint8_t* raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
        // A colon goes before every even byte but the first. Nothing is shortened, so the loopback
        // address comes out as 0000:0000:0000:0000:0000:0000:0000:0001.
        if (k > 0 && k % 2 == 0) out.push_back(':');
        out.push_back(kHex[raw[k] >> 4]);
        out.push_back(kHex[raw[k] & 0xF]);
    }
}

// The endpoint of `side` in a network detail of at least kNetParametersAt bytes.
NetEndpoint endpoint_at(const uint8_t* detail, NetSide side) {
    // The side's numeric value is the index into the address pair, the port pair and the IPv4 flag
    // bits, so NetSide must keep kLocal at 0 and kRemote at 1. The remote end's flag is the bit
    // just above the local end's.
    const int k = static_cast<int>(side);
    const uint16_t flags = rd_u16(detail);
    return NetEndpoint{detail + kNetAddressAt + 16 * k, (flags & (kNetSourceIpv4 << k)) != 0,
                       rd_u16(detail + kNetPortAt + 2 * k)};
}

// Appends "source -> destination", each "host:port"; nothing when the block is too short.
template <typename Out>
void append_network_path(Out& out, const uint8_t* detail, int32_t detail_size,
                         const HostnameLut* hostname_lut, const PortLut* port_lut, Utf8Form form) {
    if (detail_size < kNetParametersAt) return;
    // Becomes the lowest bit of the port table's key, because the same port number may have
    // different names for TCP and UDP.
    const uint32_t tcp = (rd_u16(detail) & kNetTcp) ? 1 : 0;
    for (const NetSide side : {NetSide::kLocal, NetSide::kRemote}) {
        const NetEndpoint end = endpoint_at(detail, side);
        if (side == NetSide::kRemote) out += " -> ";
        const std::string* host = nullptr;
        if (hostname_lut && !hostname_lut->empty()) {
            IpAddress key;
            std::memcpy(key.data(), end.address, key.size());
            auto it = hostname_lut->find(key);
            // An entry with an empty name is treated like no entry, so the numeric address is
            // shown and the host part is never blank.
            if (it != hostname_lut->end() && !it->second.empty()) host = &it->second;
        }
        if (host) {
            const size_t start = out.size();
            out += std::string_view(*host);
            // Works in place on the name just appended, from `start` on, so that a name from the
            // table follows the same surrogate rule as converted path text.
            if (form == Utf8Form::kStrict)
                replace_lone_surrogates(out.data() + start, out.data() + out.size());
        } else if (end.ipv4) {
            append_ipv4(out, end.address);
        } else {
            append_ipv6(out, end.address);
        }
        out += ':';
        const std::string* port = nullptr;
        if (port_lut && !port_lut->empty()) {
            // The key is the port doubled plus the protocol bit: TCP 443 is 887 and UDP 443 is
            // 886. The port is widened first, since 65535 * 2 + 1 does not fit in 16 bits.
            auto it = port_lut->find(uint32_t{end.port} * 2 + tcp);
            if (it != port_lut->end()) port = &it->second;
        }
        if (port) {
            out += std::string_view(*port);
        } else {
            append_decimal(out, end.port);
        }
    }
}

// The IPv6 text of RFC 5952: groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) as "::", and an IPv4-mapped address with its IPv4 part in
// dotted decimal.
void append_ipv6_canonical(std::string& out, const uint8_t* raw) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(raw, kMapped, sizeof kMapped) == 0) {
        out += "::ffff:";
        append_ipv4(out, raw + 12);
        return;
    }
    uint32_t groups[8];
    // Groups are stored high byte first: the bytes 20 01 form 0x2001.
    for (int k = 0; k < 8; ++k) groups[k] = (uint32_t{raw[2 * k]} << 8) | raw[2 * k + 1];
    int run_at = -1;
    int run_length = 1;  // a single zero group is not compressed
    // Finds the longest run of zero groups. In 2001:db8:0:0:1:0:0:1 the run at group 2 has length
    // 2 and is taken; the run at group 5 is no longer and is ignored, which gives
    // 2001:db8::1:0:0:1.
    for (int k = 0; k < 8;) {
        int end = k;
        while (end < 8 && groups[end] == 0) ++end;
        // Strictly greater, so the first of two equal runs wins.
        if (end - k > run_length) {
            run_at = k;
            run_length = end - k;
        }
        // A nonzero group leaves end equal to k and would loop forever without the step of one;
        // after a run the scan continues behind it.
        k = end == k ? k + 1 : end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 8; ++k) {
        if (k == run_at) {
            out += "::";
            // The loop's own increment passes the last group of the run, hence one less here.
            k += run_length - 1;
            continue;
        }
        // The group right after "::" needs no colon of its own. Without a run the sum is -1 + 1 =
        // 0, which k > 0 already excludes, so no colon is lost.
        if (k > 0 && k != run_at + run_length) out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const uint32_t digit = (groups[k] >> shift) & 0xF;
            // Leading zeros are skipped, but the last digit is always written: 0x0DB8 prints as
            // db8 and a zero group as 0.
            started = started || digit != 0 || shift == 0;
            if (started) out += kHex[digit];
        }
    }
}

// One body for both output types, so the std::string and TextBuffer overloads of append_path
// cannot drift apart. An event without a readable detail, or of a class without paths, appends
// nothing.
template <typename Out>
void append_path_to(Out& out, const ScanContext& ctx, const EventRef& ev,
                    const HostnameLut* hostnames, const PortLut* ports, Utf8Form form) {
    const EventHeader& h = ev.h;
    const Block block = detail_block(ctx.buf, ctx.buf_len, ev.offset, h.stack_depth, h.details_size,
                                     ctx.pvoid_size);
    if (!block.data) return;
    const uint8_t* d = block.data;
    const int32_t dsz = block.size;
    switch (h.event_class) {
        case kClassProcess:
            append_stored(out, process_path_text(d, dsz, h.operation, ctx.pvoid_size), form);
            break;
        case kClassRegistry:
            append_stored(out, registry_path_text(d, dsz, h.operation), form);
            break;
        case kClassFileSystem:
            append_filesystem_path(out, d, dsz, h.operation, ctx.pvoid_size, form);
            break;
        case kClassNetwork:
            append_network_path(out, d, dsz, hostnames, ports, form);
            break;
        default:
            break;
    }
}

}  // namespace

void append_path(std::string& out, const ScanContext& ctx, const EventRef& ev,
                 const HostnameLut* hostnames, const PortLut* ports, Utf8Form form) {
    append_path_to(out, ctx, ev, hostnames, ports, form);
}

void append_path(TextBuffer& out, const ScanContext& ctx, const EventRef& ev,
                 const HostnameLut* hostnames, const PortLut* ports, Utf8Form form) {
    append_path_to(out, ctx, ev, hostnames, ports, form);
}

// Whether `hay` holds `needle` with ASCII letters folded and other bytes compared as they are,
// finding candidate starts with memchr: details and paths are long, and a needle's first letter
// is rare in them. For an ASCII needle this is the full case-insensitive answer in any UTF-8
// text, since no other character folds to an ASCII letter (pml_casefold.h).
bool fast_ci_contains(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    // Must come before `last` is computed: the unsigned difference would wrap for a needle longer
    // than the text.
    if (needle.size() > hay.size()) return false;
    const char lower = pml_pre::ascii_lower(needle[0]);
    const bool letter = lower >= 'a' && lower <= 'z';
    const char upper = letter ? static_cast<char>(lower - ('a' - 'A')) : lower;
    const char* const begin = hay.data();
    const char* const last = begin + (hay.size() - needle.size());  // last possible start
    // Searches only the starts that leave room for the whole needle, which is why the comparison
    // below can read at[k] without a bounds check.
    auto find = [last](const char* from, char c) -> const char* {
        if (from > last) return nullptr;
        return static_cast<const char*>(std::memchr(from, c, static_cast<size_t>(last - from) + 1));
    };
    // Two cursors hold the next occurrence of the first character in each case, and the nearer one
    // is tried first. For "ab" in "Axab" the upper cursor is at 0 and the lower at 2; 0 fails,
    // then 2 matches. A first character that is not a letter needs just one cursor.
    const char* next_lower = find(begin, lower);
    const char* next_upper = letter ? find(begin, upper) : nullptr;
    for (;;) {
        const char* at = !next_upper               ? next_lower
                         : !next_lower             ? next_upper
                         : next_lower < next_upper ? next_lower
                                                   : next_upper;
        if (!at) return false;
        size_t k = 1;
        while (k < needle.size() && pml_pre::ascii_lower(at[k]) == pml_pre::ascii_lower(needle[k]))
            ++k;
        if (k == needle.size()) return true;
        // Only the cursor that was tried moves on; the other still points ahead. The text is
        // therefore scanned at most once for each case, however many candidates fail.
        if (at == next_lower) next_lower = find(at + 1, lower);
        if (at == next_upper) next_upper = find(at + 1, upper);
    }
}

namespace {

// Whether UTF-16 units that end at the first zero unit (or after `count`) hold an ASCII needle
// (lower case), ignoring ASCII case: one pass, the end found while searching. Four units are
// looked at a time in a 64-bit word until one of them is the needle's first letter (in either
// case) or zero; paths are long and that letter is rare in them.
bool utf16_contains_ascii(const uint8_t* units, int32_t count, std::string_view needle) {
    const int32_t n = static_cast<int32_t>(needle.size());
    if (n == 0) return true;
    auto unit = [units](int32_t i) { return rd_u16(units + 2 * static_cast<int64_t>(i)); };
    constexpr uint64_t kOnes = 0x0001000100010001ull;
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    // Tells whether any of the four 16-bit lanes is zero. Subtracting one sets a zero lane's top
    // bit, and ~v discards lanes that had it set before. A borrow can wrongly mark a lane only
    // above one that really is zero, so the yes or no is exact, but which lane it was is not
    // known.
    auto any_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    const uint16_t first = static_cast<uint8_t>(needle[0]);
    const uint16_t first_upper =
        first >= 'a' && first <= 'z' ? static_cast<uint16_t>(first - ('a' - 'A')) : first;
    // The letter repeated in all four lanes: 'a' gives 0x0061006100610061. XOR with the text turns
    // a matching lane into zero, so any_zero serves for the letter as well as for the terminator.
    const uint64_t lower4 = kOnes * first;
    const uint64_t upper4 = kOnes * first_upper;
    for (int32_t i = 0;; ++i) {
        // Breaking leaves i at the start of the word, and the code below examines that unit alone.
        // If it neither matches nor ends the text, the outer loop resumes one unit further. The
        // last three or fewer units are always checked singly.
        for (; i + 4 <= count; i += 4) {
            const uint64_t v = rd_u64(units + 2 * static_cast<int64_t>(i));
            if (any_zero(v) || any_zero(v ^ lower4) || any_zero(v ^ upper4)) break;
        }
        if (i >= count) return false;
        const uint16_t u = unit(i);
        if (u == 0) return false;
        if (ascii_fold_unit(u) != first) continue;
        int32_t k = 1;
        // A match may not run across a zero unit or past count, since the text ends at whichever
        // comes first.
        while (k < n && i + k < count && unit(i + k) != 0 &&
               ascii_fold_unit(unit(i + k)) == static_cast<uint8_t>(needle[k]))
            ++k;
        if (k == n) return true;
    }
}

// An ASCII needle (lower case) where `relation` says, in UTF-16 units that end at the first
// zero unit, ignoring ASCII case. Converting to UTF-8 first would give the same answer:
// non-ASCII units become bytes above 0x7F there, which no ASCII needle byte equals, and none of
// them folds to an ASCII letter; so a needle's bytes line up with units at the start, at the end
// or anywhere exactly when they line up with the converted bytes.
bool utf16_test_ascii(const uint8_t* units, int32_t count, std::string_view needle,
                      TextRelation relation) {
    if (relation == TextRelation::kContains) return utf16_contains_ascii(units, count, needle);
    // The other relations depend on the true length, so the end has to be found before comparing.
    int32_t len = 0;
    while (len < count && rd_u16(units + 2 * static_cast<int64_t>(len)) != 0) ++len;
    const int32_t n = static_cast<int32_t>(needle.size());
    // Does no bounds check: i + n must not exceed len, which the cases below ensure by testing the
    // lengths first.
    auto matches_at = [&](int32_t i) {
        for (int32_t k = 0; k < n; ++k)
            if (ascii_fold_unit(rd_u16(units + 2 * static_cast<int64_t>(i + k))) !=
                static_cast<uint8_t>(needle[k]))
                return false;
        return true;
    };
    switch (relation) {
        case TextRelation::kEquals:
            return len == n && matches_at(0);
        case TextRelation::kBegins:
            return len >= n && matches_at(0);
        case TextRelation::kEnds:
            // The needle is laid against the tail: with 11 units and a needle of 4, comparison
            // starts at unit 7.
            return len >= n && matches_at(len - n);
        case TextRelation::kContains:
            break;
    }
    return false;
}

bool stored_test_ascii(const StoredText& t, std::string_view needle, TextRelation relation) {
    // A missing text is compared as an empty one, so the relation still decides the answer instead
    // of a fixed false.
    if (!t.data) return ascii_test(needle, std::string_view(), relation);
    if (t.ascii) {
        // Drops trailing zeros as append_stored does but keeps zeros inside the text. Changing one
        // without the other would make filters disagree with the displayed path.
        size_t len = static_cast<size_t>(t.count);
        while (len > 0 && t.data[len - 1] == 0) --len;
        const std::string_view text(reinterpret_cast<const char*>(t.data), len);
        // The substring search, the most frequent relation, without a call between.
        if (relation == TextRelation::kContains) return fast_ci_contains(text, needle);
        // Takes the needle first, the reverse of fast_ci_contains.
        return ascii_test(needle, text, relation);
    }
    return utf16_test_ascii(t.data, t.count, needle, relation);
}

}  // namespace

// On false `out` is left untouched. On true its address points into the log buffer and is not a
// copy.
bool network_endpoint(const ScanContext& ctx, const EventRef& ev, NetSide side, NetEndpoint& out) {
    const EventHeader& h = ev.h;
    if (h.event_class != kClassNetwork) return false;
    const Block block = detail_block(ctx.buf, ctx.buf_len, ev.offset, h.stack_depth, h.details_size,
                                     ctx.pvoid_size);
    if (!block.data || block.size < kNetParametersAt) return false;
    out = endpoint_at(block.data, side);
    return true;
}

// IPv6 is shortened here but not in the path text, so the same endpoint can read ::1 here and
// 0000:0000:0000:0000:0000:0000:0000:0001 in a path. The two texts must not be compared with each
// other.
void append_address_text(std::string& out, const NetEndpoint& endpoint) {
    if (endpoint.ipv4) {
        append_ipv4(out, endpoint.address);
    } else {
        append_ipv6_canonical(out, endpoint.address);
    }
}

// Uses the same locators as append_path_to, so a new class or layout has to be added to both. On
// -1 the caller has to build the path text and test that instead.
int path_test_ascii(const ScanContext& ctx, const EventRef& ev, std::string_view needle_lower,
                    TextRelation relation) {
    const EventHeader& h = ev.h;
    const Block block = detail_block(ctx.buf, ctx.buf_len, ev.offset, h.stack_depth, h.details_size,
                                     ctx.pvoid_size);
    if (!block.data) return ascii_test(needle_lower, std::string_view(), relation) ? 1 : 0;
    const uint8_t* d = block.data;
    const int32_t dsz = block.size;
    switch (h.event_class) {
        case kClassProcess:
            return stored_test_ascii(process_path_text(d, dsz, h.operation, ctx.pvoid_size),
                                     needle_lower, relation);
        case kClassRegistry:
            return stored_test_ascii(registry_path_text(d, dsz, h.operation), needle_lower,
                                     relation);
        case kClassFileSystem:
            // Checked before the text is located, because the stored directory alone would lack
            // the separator and pattern that the full path shows.
            if (is_directory_listing(d, h.operation)) return -1;
            return stored_test_ascii(filesystem_path_text(d, dsz, ctx.pvoid_size), needle_lower,
                                     relation);
        case kClassNetwork:
            return -1;
        default:
            return ascii_test(needle_lower, std::string_view(), relation) ? 1 : 0;
    }
}

// Packs the class from bit 32 up, the operation in bits 16 to 31 and the tag in the low 16 bits.
// Operation 20 with sub-operation byte 1 has the low 32 bits 0x00140101. The tag stays 0 when the
// detail is absent or out of reach.
uint64_t operation_key(const ScanContext& ctx, const EventRef& ev) {
    const EventHeader& h = ev.h;
    uint64_t tag = 0;
    const int64_t d = detail_offset(ev.offset, h.stack_depth, ctx.pvoid_size);
    // Only the bytes read here must lie in the file: the sub-operation byte, the flags word.
    if (h.event_class == kClassNetwork && h.details_size >= 2 && d >= 0 && d + 2 <= ctx.buf_len)
        tag = (rd_u16(ctx.buf + d) & kNetTcp) ? kOperationTcp : kOperationUdp;
    // A sub-operation byte of 0 is tagged too, which keeps it distinct from an event without a
    // detail; append_operation falls back to the operation's own name if 0 has none.
    if (h.event_class == kClassFileSystem && h.details_size != 0 && d >= 0 && d < ctx.buf_len)
        tag = kOperationSub | ctx.buf[d];
    return (static_cast<uint64_t>(h.event_class) << 32) |
           (static_cast<uint64_t>(h.operation) << 16) | tag;
}

void append_operation(std::string& out, const ScanContext& ctx, uint64_t key) {
    const uint32_t event_class = static_cast<uint32_t>(key >> 32);
    const uint16_t operation = static_cast<uint16_t>(key >> 16);
    const uint64_t tag = key & 0xFFFF;
    if (tag == kOperationTcp) out += "TCP ";
    if (tag == kOperationUdp) out += "UDP ";
    if (tag & kOperationSub) {
        const uint8_t sub = static_cast<uint8_t>(tag);
        // A sub-operation's name replaces the operation's name rather than being added to it.
        auto it = ctx.names.sub_operations.find(lut_key(operation, sub));
        if (it != ctx.names.sub_operations.end()) {
            out += it->second;
            return;
        }
        // For an operation without sub-operations the byte is just the start of its detail, so the
        // code falls through to the operation's name. The same happens for a byte of 0.
        if (sub != 0 && fs_has_sub_op(operation)) {
            out += "<Unknown>";
            return;
        }
    }
    auto it = ctx.names.operations.find(lut_key(event_class, operation));
    if (it != ctx.names.operations.end()) {
        out += it->second;
        return;
    }
    out += "<Unknown: ";
    out += std::to_string(operation);
    out += '>';
}

void append_result(std::string& out, const NameLut& results, uint32_t result_code) {
    auto it = results.find(result_code);
    if (it != results.end()) {
        out += it->second;
        return;
    }
    // Large enough for "0x", eight hex digits and the terminator, 11 characters in all, so
    // snprintf never truncates and n is the full length.
    char tmp[16];
    const int n = std::snprintf(tmp, sizeof tmp, "0x%X", result_code);
    out.append(tmp, static_cast<size_t>(n));
}

// Starts from the table's category for the class and operation, then lets the detail or the extra
// block change it. Whenever the needed bytes are absent or too short, the table's category stands.
Category category_of(const ScanContext& ctx, const EventRef& ev) {
    const EventHeader& h = ev.h;
    auto it = ctx.names.categories.find(lut_key(h.event_class, h.operation));
    const Category base = it != ctx.names.categories.end() ? it->second : Category::kNone;
    if (h.details_size == 0) return base;
    const int64_t off = detail_offset(ev.offset, h.stack_depth, ctx.pvoid_size);
    const int64_t dsz = h.details_size;
    // The whole detail must lie in the file, unlike in operation_key, because the helpers below
    // check their reads against dsz alone.
    if (off < 0 || off + dsz > ctx.buf_len) return base;
    const uint8_t* d = ctx.buf + off;
    const Block extra = extra_block(ctx.buf, ctx.buf_len, ev.offset, h.extra_offset);
    if (h.event_class == kClassRegistry) {
        // The second 32-bit word of the extra block decides: 1 makes the open or create a write,
        // any other value or a block under eight bytes keeps the base.
        if ((h.operation == kRegOpenKey || h.operation == kRegCreateKey) && extra.data &&
            extra.size >= 8)
            return rd_u32(extra.data + 4) == 1 ? Category::kWrite : base;
        return base;
    }
    if (h.event_class != kClassFileSystem) return base;
    // Comes before the checks on the operation itself, so a nonzero sub-operation byte takes
    // precedence wherever the operation has sub-operations.
    if (d[0] != 0 && fs_has_sub_op(h.operation))
        return sub_op_category(ctx, d, dsz, h.operation, d[0], base);
    if (h.operation == kFsCreateFile)
        return create_file_category(d, dsz, extra, ctx.pvoid_size, base);
    if (h.operation == kFsFileSystemControl)
        return control_code_category(d, dsz, ctx.pvoid_size, base);
    return base;
}

uint16_t frames_in_record(const ScanContext& ctx, int64_t index, int64_t event_offset,
                          uint16_t depth) {
    int64_t end = ctx.buf_len;
    if (ctx.events_end > event_offset) end = std::min(end, ctx.events_end);
    // A next offset that does not lie beyond this event is ignored, so a damaged offsets array
    // cannot shrink the record to nothing.
    if (index + 1 < ctx.event_total && ctx.offsets[index + 1] > event_offset)
        end = std::min(end, ctx.offsets[index + 1]);
    const int64_t first = event_offset + kHeaderSize;
    // Also keeps the division below from a zero pointer size.
    if (end <= first || ctx.pvoid_size <= 0) return 0;
    // A partial frame at the end is not counted: 100 bytes with 8-byte pointers hold 12 frames,
    // even if the header claims 40. The result never exceeds depth, so it fits in 16 bits.
    return static_cast<uint16_t>(std::min<int64_t>(depth, (end - first) / ctx.pvoid_size));
}

void append_stack_frames(std::vector<uint64_t>& out, const ScanContext& ctx, int64_t index,
                         int64_t event_offset, uint16_t depth) {
    const int32_t p = ctx.pvoid_size;
    const uint16_t n = frames_in_record(ctx, index, event_offset, depth);
    // No reserve of exactly the new size: the list of a whole batch grows here, and growing it
    // by each event's frames alone would copy it once per event.
    for (uint16_t k = 0; k < n; ++k) {
        const uint8_t* at = ctx.buf + stack_frame_offset(event_offset, k, p);
        // Four-byte frames are extended with zeros, not with the sign, so 0x80001000 keeps its
        // value and compares correctly with module bases.
        out.push_back(p == 8 ? rd_u64(at) : rd_u32(at));
    }
}

int64_t transfer_length(const ScanContext& ctx, const EventRef& ev) {
    const EventHeader& h = ev.h;
    const bool network = h.event_class == kClassNetwork;
    const bool io = h.event_class == kClassFileSystem &&
                    (h.operation == kFsReadFile || h.operation == kFsWriteFile ||
                     h.operation == kFsFastIoRead || h.operation == kFsFastIoWrite);
    if (!network && !io) return 0;
    const Block block = detail_block(ctx.buf, ctx.buf_len, ev.offset, h.stack_depth, h.details_size,
                                     ctx.pvoid_size);
    if (network) return block.size >= 8 ? rd_u32(block.data + kNetLengthAt) : 0;
    // The detail: sub-operation, 3 bytes, then the I/O parameters with the length at 12.
    const Block extra = extra_block(ctx.buf, ctx.buf_len, ev.offset, h.extra_offset);
    // The length in the extra block wins over the one in the detail when both are present.
    if (extra.size >= 4) return rd_u32(extra.data);
    // The length sits at bytes 16 to 19 of the detail, so 20 bytes are exactly enough.
    return block.size >= 4 + 16 ? rd_u32(block.data + 4 + 12) : 0;
}

// Builds, for each process, the sorted spans that module_at searches. The index holds its own
// copies of the names, so it does not depend on `processes` afterwards.
ModuleIndex make_module_index(const ProcessMap& processes) {
    ModuleIndex index;
    for (const auto& [process_index, process] : processes) {
        std::vector<ModuleSpan> spans;
        spans.reserve(process.modules.size());
        for (const PmlModuleInfo& m : process.modules) {
            // An empty module covers no address, and m.size - 1 below would wrap to a huge range.
            if (m.size == 0) continue;
            const size_t slash = m.path.find_last_of("\\/");
            std::string name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
            // A range that would pass the top of the address space ends there.
            const uint64_t last = m.size - 1 > UINT64_MAX - m.base_address
                                      ? UINT64_MAX
                                      : m.base_address + (m.size - 1);
            // `reach` starts as the span's own end and gets its final value after sorting.
            spans.push_back(ModuleSpan{m.base_address, last, last, std::move(name)});
        }
        std::sort(spans.begin(), spans.end(),
                  [](const ModuleSpan& a, const ModuleSpan& b) { return a.base < b.base; });
        // Needs the sorted order, as each reach builds on the one before. With spans 0x1000 to
        // 0x8FFF and 0x2000 to 0x2FFF, the second one's reach becomes 0x8FFF.
        for (size_t k = 1; k < spans.size(); ++k)
            spans[k].reach = std::max(spans[k].last, spans[k - 1].reach);
        index.by_process.emplace(process_index, std::move(spans));
    }
    return index;
}

namespace {

// The module whose range holds `address`: of the modules starting at or below it, the nearest
// one that reaches it (ranges may overlap in a damaged table); null when none does.
const ModuleSpan* module_at(const std::vector<ModuleSpan>& spans, uint64_t address) {
    // Gives the first module that starts above the address, so the candidates are those before it,
    // walked from nearest to farthest.
    auto it = std::upper_bound(spans.begin(), spans.end(), address,
                               [](uint64_t a, const ModuleSpan& m) { return a < m.base; });
    while (it != spans.begin()) {
        --it;
        // Bounds the walk back. With spans 0x1000 to 0x8FFF and 0x2000 to 0x2FFF, address 0x5000
        // passes over the second and is found in the first, while 0x9500 stops at once because the
        // reach is 0x8FFF.
        if (it->reach < address) return nullptr;  // no module at or below reaches it
        if (address <= it->last) return &*it;
    }
    return nullptr;
}

}  // namespace

void append_stack_modules(std::string& out, const ScanContext& ctx, const EventRef& ev,
                          int64_t index, std::vector<uint64_t>& frames) {
    // Earlier contents are discarded but the capacity stays, so passing the same vector for many
    // events avoids repeated allocation.
    frames.clear();
    append_stack_frames(frames, ctx, index, ev.offset, ev.h.stack_depth);
    const std::vector<ModuleSpan>* spans = nullptr;
    if (ctx.modules) {
        // A process missing from the index leaves `spans` null, and all its frames are then
        // written as addresses.
        auto it = ctx.modules->by_process.find(ev.h.process_index);
        if (it != ctx.modules->by_process.end()) spans = &it->second;
    }
    for (size_t k = 0; k < frames.size(); ++k) {
        if (k > 0) out += ", ";
        const ModuleSpan* m = spans ? module_at(*spans, frames[k]) : nullptr;
        if (m) {
            out += m->name;
        } else {
            append_hex_address(out, frames[k]);
        }
    }
}

// Returns a reference into the process record, valid as long as that record is. For a null process
// or a field that is not text it refers to a static empty string, so callers need no null check.
const std::string& process_text(const PmlProcessInfo* p, int32_t field_id) {
    static const std::string kEmpty;
    if (!p) return kEmpty;
    using namespace pml_schema;
    switch (field_id) {
        case FID_PROCESS_NAME:
            return p->process_name;
        case FID_IMAGE_PATH:
            return p->image_path;
        case FID_COMMAND_LINE:
            return p->command_line;
        case FID_USER:
            return p->user;
        case FID_COMPANY:
            return p->company;
        case FID_VERSION:
            return p->version;
        case FID_DESCRIPTION:
            return p->description;
        case FID_INTEGRITY:
            return p->integrity;
        default:
            return kEmpty;
    }
}

// A missing process and a field that is not a number both give 0, which callers cannot tell from a
// stored 0.
int64_t process_number(const PmlProcessInfo* p, int32_t field_id) {
    if (!p) return 0;
    using namespace pml_schema;
    switch (field_id) {
        case FID_PID:
            return p->process_id;
        case FID_PARENT_PID:
            return p->parent_process_id;
        case FID_SESSION:
            return p->session_number;
        case FID_AUTHENTICATION_ID:
            return static_cast<int64_t>(p->authentication_id);
        case FID_VIRTUALIZED:
            return p->is_virtualized;
        case FID_IS_64_BIT:
            return p->is_64bit ? 1 : 0;
        default:
            return 0;
    }
}
