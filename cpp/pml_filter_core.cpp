#include "pml_filter_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace {

constexpr uint32_t kClassProcess = 1;
constexpr uint32_t kClassRegistry = 2;
constexpr uint32_t kClassFileSystem = 3;
constexpr uint32_t kClassNetwork = 5;

constexpr uint16_t kOpCreateFile = 20;
constexpr uint16_t kOpFileSystemControl = 33;
constexpr uint16_t kOpDirectoryControl = 32;
constexpr uint8_t kSubOpQueryDirectory = 1;

// A detail string where it lies: `count` ASCII bytes or UTF-16 units at `data`. Without data the
// text is empty.
struct StoredText {
    const uint8_t* data = nullptr;
    int32_t count = 0;
    bool ascii = false;
};

StoredText stored_text(const uint8_t* d, int32_t dsz, int64_t pos, uint16_t info) {
    const StringInfo si = string_info(info);
    if (si.count == 0 || pos > dsz || pos + si.byte_length() > dsz) return StoredText{};
    return StoredText{d + pos, si.count, si.is_ascii};
}

// The string whose info word sits at info_pos and whose text starts at text_pos.
StoredText stored_text_at(const uint8_t* d, int32_t dsz, int64_t info_pos, int64_t text_pos) {
    if (info_pos + 2 > dsz) return StoredText{};
    return stored_text(d, dsz, text_pos, rd_u16(d + info_pos));
}

// Appends the text as read_pml_string reads it: UTF-16 ends at a zero unit, and trailing zero
// bytes of this piece are dropped.
void append_stored(std::string& out, const StoredText& t) {
    if (!t.data) return;
    const size_t start = out.size();
    if (t.ascii) {
        append_latin1_as_utf8(out, t.data, static_cast<size_t>(t.count));
    } else {
        append_utf16le_as_utf8(out, t.data, t.count);
    }
    while (out.size() > start && out.back() == '\0') out.pop_back();
}

StoredText process_path_text(const uint8_t* d, int32_t dsz, uint16_t operation,
                             int32_t pvoid_size) {
    if (operation == 0 || operation == 1) {
        if (dsz < 52) return StoredText{};
        return stored_text_at(d, dsz, 46, 52 + static_cast<int64_t>(d[44]) + d[45]);
    }
    if (operation == 5) {
        if (dsz < pvoid_size + 8) return StoredText{};
        return stored_text_at(d, dsz, pvoid_size + 4, pvoid_size + 8);
    }
    return StoredText{};
}

StoredText registry_path_text(const uint8_t* d, int32_t dsz, uint16_t operation) {
    if (dsz < 2) return StoredText{};
    return stored_text_at(d, dsz, 0, 2 + static_cast<int64_t>(registry_skip_bytes(operation)));
}

int64_t filesystem_info_pos(int32_t pvoid_size) {
    return 5 * static_cast<int64_t>(pvoid_size) + 24;
}

StoredText filesystem_path_text(const uint8_t* d, int32_t dsz, int32_t pvoid_size) {
    const int64_t info_pos = filesystem_info_pos(pvoid_size);
    if (dsz < info_pos + 4) return StoredText{};
    return stored_text(d, dsz, info_pos + 4, rd_u16(d + info_pos));
}

// A directory listing names the directory, then the searched pattern in a second string.
bool is_directory_listing(const uint8_t* d, uint16_t operation) {
    return operation == kOpDirectoryControl && d[0] == kSubOpQueryDirectory;
}

void filesystem_path_into(std::string& out, const uint8_t* d, int32_t dsz, uint16_t operation,
                          int32_t pvoid_size) {
    append_stored(out, filesystem_path_text(d, dsz, pvoid_size));
    if (out.empty() || !is_directory_listing(d, operation)) return;
    const int64_t info_pos = filesystem_info_pos(pvoid_size);
    const int64_t name_info_pos = info_pos + 4 + string_info(rd_u16(d + info_pos)).byte_length();
    if (dsz < name_info_pos + 2) return;
    const uint16_t name_info = rd_u16(d + name_info_pos);
    if (string_info(name_info).count == 0) return;
    const size_t dir_size = out.size();
    if (out.back() != '\\') out += '\\';
    const size_t name_start = out.size();
    append_stored(out, stored_text(d, dsz, name_info_pos + 2, name_info));
    if (out.size() == name_start) out.resize(dir_size);  // no name: no separator either
}

// The detail block of an event, or none when it is empty or does not fit the file.
struct DetailBlock {
    const uint8_t* data = nullptr;
    int32_t size = 0;
};

DetailBlock detail_block(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                         uint16_t stacktrace_depth, uint32_t details_size, int32_t pvoid_size) {
    if (details_size == 0) return DetailBlock{};
    const int64_t off = detail_offset(event_offset, stacktrace_depth, pvoid_size);
    if (off < 0 || off + static_cast<int64_t>(details_size) > buf_len) return DetailBlock{};
    if (details_size > static_cast<uint32_t>(INT32_MAX)) return DetailBlock{};
    return DetailBlock{buf + off, static_cast<int32_t>(details_size)};
}

struct ControlCodeCategory {
    uint32_t code;
    const char* category;
};

constexpr ControlCodeCategory kControlCodeCategories[] = {
    {0x900BB, "Read Metadata"},  {0x900C0, "Read Metadata"},  {0x900EB, "Read Metadata"},
    {0x900F4, "Read Metadata"},  {0x90078, "Read Metadata"},  {0x940CF, "Read Metadata"},
    {0x900A8, "Read"},           {0x900A4, "Write Metadata"}, {0x900C4, "Write Metadata"},
    {0x900D7, "Write Metadata"}, {0x9C040, "Write Metadata"},
};

struct ExtraBlock {
    const uint8_t* data = nullptr;
    int64_t size = 0;
};

ExtraBlock locate_extra(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                        uint32_t extra_details_offset) {
    ExtraBlock e;
    if (extra_details_offset == 0) return e;
    const int64_t abs = event_offset + extra_details_offset;
    if (abs < 0 || abs + 2 > buf_len) return e;
    const uint16_t sz = rd_u16(buf + abs);
    if (sz == 0 || abs + 2 + sz > buf_len) return e;
    e.data = buf + abs + 2;
    e.size = sz;
    return e;
}

// Category of a file-system sub-operation event; `base` when no row applies.
std::string sub_op_category(const ScanContext& ctx, const uint8_t* d, int64_t dsz,
                            uint16_t operation, uint8_t sub_op, const std::string& base) {
    auto it = ctx.sub_op_lut.find(lut_key(operation, sub_op));
    if (it == ctx.sub_op_lut.end()) return base;
    const std::string& name = it->second;
    const int64_t info_pos = 5 * static_cast<int64_t>(ctx.pvoid_size) + 24;
    if (name == "SetDispositionInformationFile" || name == "SetDispositionInformationEx") {
        if (dsz < info_pos + 4) return base;
        const int64_t flag_pos = info_pos + 4 + string_info(rd_u16(d + info_pos)).byte_length();
        if (name == "SetDispositionInformationFile") {
            return flag_pos < dsz && d[flag_pos] != 0 ? "Write" : base;
        }
        return flag_pos + 4 <= dsz && (rd_u32(d + flag_pos) & 1) ? "Write" : base;
    }
    if (name == "SetRenameInformationFile" || name == "SetRenameInformationEx" ||
        name == "SetRenameInformationExBypassAccessCheck" || name == "SetLinkInformationFile")
        return "Write";
    if (name == "QueryDirectory" || name == "NotifyChangeDirectory") return "Read Metadata";
    return base;
}

std::string create_file_category(const uint8_t* d, int64_t dsz, const ExtraBlock& extra,
                                 int32_t pvoid_size, const std::string& base) {
    if (extra.data && extra.size >= 4) {
        const uint32_t open_result = rd_u32(extra.data);
        return open_result == 0 || open_result == 2 || open_result == 3 ? "Write" : base;
    }
    const int64_t pos = pvoid_size == 8 ? 24 : 20;
    if (dsz < pos + 4) return base;
    const uint32_t disposition = rd_u32(d + pos) >> 24;
    return disposition != 1 && disposition <= 5 ? "Write" : base;
}

std::string control_code_category(const uint8_t* d, int64_t dsz, int32_t pvoid_size,
                                  const std::string& base) {
    if (dsz < 40) return base;
    const uint32_t code = rd_u32(d + (pvoid_size == 8 ? 32 : 24));
    for (const auto& row : kControlCodeCategories)
        if (row.code == code) return row.category;
    return base;
}

}  // namespace

bool fs_has_sub_op(uint16_t op) {
    return op == 25 || op == 26 || op == 30 || op == 31 || op == 32 || op == 37 || op == 47;
}

uint32_t registry_skip_bytes(uint16_t operation) {
    static constexpr uint8_t kSkip[21] = {6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,
                                          0, 2, 0, 2,  0,  0,  0,  6,  6,  6};
    return operation < 21 ? kSkip[operation] : 0;
}

namespace {

// Decimal digits of v (below 65536 * 65536) appended without a format call.
void append_decimal(std::string& out, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

void append_ipv4(std::string& out, const uint8_t* raw) {
    for (int k = 0; k < 4; ++k) {
        if (k > 0) out.push_back('.');
        append_decimal(out, raw[k]);
    }
}

// Eight groups of four lower-case hex digits, as "%02x%02x:..." prints them.
void append_ipv6(std::string& out, const uint8_t* raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
        if (k > 0 && k % 2 == 0) out.push_back(':');
        out.push_back(kHex[raw[k] >> 4]);
        out.push_back(kHex[raw[k] & 0xF]);
    }
}

// Appends "source -> destination", each "host:port"; nothing when the block is too short.
void append_network_path(std::string& out, const uint8_t* detail, int32_t detail_size,
                         const HostnameLut* hostname_lut, const PortLut* port_lut) {
    if (detail_size < 44) return;
    const uint16_t flags = rd_u16(detail);
    const uint32_t tcp = (flags & 4) ? 1 : 0;
    const uint32_t ports[2] = {rd_u16(detail + 40), rd_u16(detail + 42)};
    for (int side = 0; side < 2; ++side) {
        const uint8_t* addr = detail + 8 + 16 * side;
        if (side == 1) out += " -> ";
        const std::string* host = nullptr;
        if (hostname_lut && !hostname_lut->empty()) {
            auto it = hostname_lut->find(std::string(reinterpret_cast<const char*>(addr), 16));
            if (it != hostname_lut->end() && !it->second.empty()) host = &it->second;
        }
        if (host) {
            out += *host;
        } else if (flags & (1u << side)) {
            append_ipv4(out, addr);
        } else {
            append_ipv6(out, addr);
        }
        out += ':';
        const std::string* port = nullptr;
        if (port_lut && !port_lut->empty()) {
            auto it = port_lut->find(ports[side] * 2 + tcp);
            if (it != port_lut->end()) port = &it->second;
        }
        if (port) {
            out += *port;
        } else {
            append_decimal(out, ports[side]);
        }
    }
}

}  // namespace

void extract_path_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                       uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                       uint32_t details_size, int32_t pvoid_size) {
    out.clear();
    const DetailBlock block =
        detail_block(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (!block.data) return;
    const uint8_t* d = block.data;
    const int32_t dsz = block.size;
    switch (event_class) {
        case kClassProcess:
            append_stored(out, process_path_text(d, dsz, operation, pvoid_size));
            break;
        case kClassRegistry:
            append_stored(out, registry_path_text(d, dsz, operation));
            break;
        case kClassFileSystem:
            filesystem_path_into(out, d, dsz, operation, pvoid_size);
            break;
        case kClassNetwork:
            append_network_path(out, d, dsz, nullptr, nullptr);
            break;
        default:
            break;
    }
}

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                         uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                         uint32_t details_size, int32_t pvoid_size) {
    std::string out;
    extract_path_into(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth,
                      details_size, pvoid_size);
    return out;
}

namespace {

// The same answer as pml_pre::ci_contains (ASCII letters fold, other bytes compare as they
// are), finding candidate starts with memchr: details and paths are long, and a needle's first
// letter is rare in them.
bool fast_ci_contains(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    const char lower = pml_pre::ascii_lower(needle[0]);
    const bool letter = lower >= 'a' && lower <= 'z';
    const char upper = letter ? static_cast<char>(lower - ('a' - 'A')) : lower;
    const char* const begin = hay.data();
    const char* const last = begin + (hay.size() - needle.size());  // last possible start
    auto find = [last](const char* from, char c) -> const char* {
        if (from > last) return nullptr;
        return static_cast<const char*>(std::memchr(from, c, static_cast<size_t>(last - from) + 1));
    };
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
        if (at == next_lower) next_lower = find(at + 1, lower);
        if (at == next_upper) next_upper = find(at + 1, upper);
    }
}

// Case-insensitive search of an ASCII needle (lower case) in UTF-16 units that end at the
// first zero unit. Converting to UTF-8 first would give the same answer: non-ASCII units
// become bytes above 0x7F there, which no ASCII needle byte equals.
bool utf16_contains_ascii(const uint8_t* units, int32_t count, std::string_view needle) {
    int32_t len = 0;
    while (len < count && rd_u16(units + 2 * static_cast<int64_t>(len)) != 0) ++len;
    const int32_t n = static_cast<int32_t>(needle.size());
    const uint16_t first = static_cast<uint8_t>(needle[0]);
    for (int32_t i = 0; i + n <= len; ++i) {
        if (ascii_fold_unit(rd_u16(units + 2 * static_cast<int64_t>(i))) != first) continue;
        int32_t k = 1;
        while (k < n && ascii_fold_unit(rd_u16(units + 2 * static_cast<int64_t>(i + k))) ==
                            static_cast<uint8_t>(needle[k]))
            ++k;
        if (k == n) return true;
    }
    return false;
}

bool stored_contains_ascii(const StoredText& t, std::string_view needle) {
    if (!t.data) return fast_ci_contains(std::string_view(), needle);
    if (t.ascii) {
        size_t len = static_cast<size_t>(t.count);
        while (len > 0 && t.data[len - 1] == 0) --len;
        return fast_ci_contains(std::string_view(reinterpret_cast<const char*>(t.data), len),
                                needle);
    }
    return utf16_contains_ascii(t.data, t.count, needle);
}

}  // namespace

int path_contains_ascii(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                        uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                        uint32_t details_size, int32_t pvoid_size, std::string_view needle_lower) {
    if (needle_lower.empty()) return 1;
    const DetailBlock block =
        detail_block(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (!block.data) return 0;
    const uint8_t* d = block.data;
    const int32_t dsz = block.size;
    switch (event_class) {
        case kClassProcess:
            return stored_contains_ascii(process_path_text(d, dsz, operation, pvoid_size),
                                         needle_lower);
        case kClassRegistry:
            return stored_contains_ascii(registry_path_text(d, dsz, operation), needle_lower);
        case kClassFileSystem:
            if (is_directory_listing(d, operation)) return -1;
            return stored_contains_ascii(filesystem_path_text(d, dsz, pvoid_size), needle_lower);
        case kClassNetwork:
            return -1;
        default:
            return 0;
    }
}

std::string extract_network_path_resolved(const uint8_t* detail, int32_t detail_size,
                                          const HostnameLut* hostname_lut,
                                          const PortLut* port_lut) {
    std::string out;
    append_network_path(out, detail, detail_size, hostname_lut, port_lut);
    return out;
}

std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint16_t stacktrace_depth, uint32_t details_size) {
    auto it = ctx.op_lut.find(lut_key(event_class, operation));
    if (it == ctx.op_lut.end()) {
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "<Unknown: %u>", static_cast<unsigned>(operation));
        return tmp;
    }
    const int64_t off = detail_offset(event_offset, stacktrace_depth, ctx.pvoid_size);
    if (event_class == kClassFileSystem && fs_has_sub_op(operation) && details_size > 0) {
        if (off < 0 || off >= buf_len) return it->second;
        const uint8_t sub = buf[off];
        if (sub == 0) return it->second;
        auto sit = ctx.sub_op_lut.find(lut_key(operation, sub));
        return sit != ctx.sub_op_lut.end() ? sit->second : "<Unknown>";
    }
    if (event_class == kClassNetwork && details_size >= 2) {
        if (off < 0 || off + 2 > buf_len) return it->second;
        return ((rd_u16(buf + off) & 4) ? "TCP " : "UDP ") + it->second;
    }
    return it->second;
}

std::string resolve_result_name(const ScanContext& ctx, uint32_t result_code) {
    auto it = ctx.err_lut.find(result_code);
    if (it != ctx.err_lut.end()) return it->second;
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "0x%X", result_code);
    return tmp;
}

std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation) {
    auto it = ctx.category_lut.find(lut_key(event_class, operation));
    return it != ctx.category_lut.end() ? it->second : std::string();
}

std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class,
                                      uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_details_offset) {
    const std::string base = resolve_category(ctx, event_class, operation);
    if (details_size == 0) return base;
    const int64_t off = detail_offset(event_offset, stacktrace_depth, ctx.pvoid_size);
    const int64_t dsz = details_size;
    if (off < 0 || off + dsz > buf_len) return base;
    const uint8_t* d = buf + off;
    const ExtraBlock extra = locate_extra(buf, buf_len, event_offset, extra_details_offset);
    if (event_class == kClassRegistry) {
        if ((operation == 0 || operation == 1) && extra.data && extra.size >= 8)
            return rd_u32(extra.data + 4) == 1 ? "Write" : base;
        return base;
    }
    if (event_class != kClassFileSystem) return base;
    if (d[0] != 0 && fs_has_sub_op(operation))
        return sub_op_category(ctx, d, dsz, operation, d[0], base);
    if (operation == kOpCreateFile)
        return create_file_category(d, dsz, extra, ctx.pvoid_size, base);
    if (operation == kOpFileSystemControl)
        return control_code_category(d, dsz, ctx.pvoid_size, base);
    return base;
}

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds) {
    // Decoders take signed sizes, so a block of 2 GiB or more reads as absent too.
    const DetailBlock block =
        detail_block(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (!block.data) return "{}";
    const uint32_t extra_rel = event_offset >= 0 && event_offset + kEventHeaderSize <= buf_len
                                   ? rd_u32(buf + event_offset + 48)
                                   : 0;
    const ExtraBlock extra = locate_extra(buf, buf_len, event_offset, extra_rel);
    const uint8_t* extra_data = extra.data;
    const int32_t extra_size = static_cast<int32_t>(extra.size);
    int32_t extra_buf_avail = -1;
    if (extra.data) {
        const int64_t avail = buf_len - (extra.data - buf);
        extra_buf_avail = avail > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avail);
    }
    const uint8_t* detail_data = block.data;
    const int32_t detail_size = block.size;
    switch (event_class) {
        case 1:
            return extract_process_detail_json(detail_data, detail_size, operation, tid,
                                               pvoid_size);
        case 2:
            return extract_registry_detail_json(detail_data, detail_size, operation, extra_data,
                                                extra_size, extra_buf_avail);
        case 3:
            return extract_filesystem_detail_json(detail_data, detail_size, operation, extra_data,
                                                  extra_size, pvoid_size, tz_offset_seconds);
        case 4:
            return extract_profiling_detail_json(detail_data, detail_size);
        case 5:
            return extract_network_detail_json(detail_data, detail_size, operation);
        default:
            return "{}";
    }
}

// ---------------------------------------------------------------------------------------
// Filter scan
// ---------------------------------------------------------------------------------------

namespace {

constexpr int64_t kMinEventsPerWorker = 200000;
constexpr int32_t kMaxWorkers = 64;
constexpr int64_t kStopCheckInterval = 1024;

// The path a rule tests. Network endpoints stay numeric here, so a rule can name an address or
// port number even where the row shows a host or service name.
void rule_path(const FilterScan& scan, const EventData& ev, std::string& out) {
    const ScanContext& ctx = scan.ctx;
    extract_path_into(out, ctx.buf, ctx.buf_len, ev.event_offset, ev.event_class, ev.operation,
                      ev.stacktrace_depth, ev.details_size, ctx.pvoid_size);
}

// A plain ASCII substring rule on the path, answered on the stored bytes where possible.
int rule_path_contains(const FilterScan& scan, const EventData& ev, const TreeRule& rule) {
    const ScanContext& ctx = scan.ctx;
    return path_contains_ascii(ctx.buf, ctx.buf_len, ev.event_offset, ev.event_class, ev.operation,
                               ev.stacktrace_depth, ev.details_size, ctx.pvoid_size,
                               rule.ascii_substr_lower);
}

// The text a pattern rule is tested against, resolved at most once per event.
const std::string& rule_text(int32_t type, const FilterScan& scan, EventData& ev) {
    const ScanContext& ctx = scan.ctx;
    LazyEventText* slot = nullptr;
    switch (type) {
        case RULE_OPERATION:
            slot = &ev.op_name;
            if (!slot->resolved)
                slot->text =
                    resolve_op_name(ctx, ev.event_class, ev.operation, ctx.buf, ctx.buf_len,
                                    ev.event_offset, ev.stacktrace_depth, ev.details_size);
            break;
        case RULE_RESULT:
            slot = &ev.result_name;
            if (!slot->resolved) slot->text = resolve_result_name(ctx, ev.result_code);
            break;
        case RULE_PATH:
            slot = &ev.path;
            if (!slot->resolved) rule_path(scan, ev, slot->text);
            break;
        case RULE_CATEGORY:
            // The refined category, as rows show it; the header bounds were checked on entry.
            slot = &ev.category;
            if (!slot->resolved)
                slot->text = resolve_category_detailed(
                    ctx, ctx.buf, ctx.buf_len, ev.event_offset, ev.event_class, ev.operation,
                    ev.stacktrace_depth, ev.details_size, rd_u32(ev.evt + 48));
            break;
        default:
            slot = &ev.detail_json;
            if (!slot->resolved)
                slot->text = extract_detail_json(
                    ctx.buf, ctx.buf_len, ev.event_offset, ev.event_class, ev.operation, ev.tid,
                    ev.stacktrace_depth, ev.details_size, ctx.pvoid_size, ctx.tz_offset_seconds);
            break;
    }
    slot->resolved = true;
    return slot->text;
}

template <typename T>
bool compare(T v, T value, int32_t op_id) {
    switch (op_id) {
        case 0:
            return v == value;
        case 1:
            return v != value;
        case 2:
            return v <= value;
        case 3:
            return v >= value;
        default:
            return true;
    }
}

void enter_event(EventData& ev, int64_t index, const uint8_t* buf, int64_t off) {
    const uint8_t* evt = buf + off;
    ev.event_index = index;
    ev.event_offset = off;
    ev.evt = evt;
    ev.proc_idx = rd_u32(evt + 0);
    ev.tid = rd_u32(evt + 4);
    ev.event_class = rd_u32(evt + 8);
    ev.operation = rd_u16(evt + 12);
    ev.result_code = rd_u32(evt + 36);
    ev.stacktrace_depth = rd_u16(evt + 40);
    ev.details_size = rd_u32(evt + 44);
    ev.op_name.resolved = false;
    ev.result_name.resolved = false;
    ev.path.resolved = false;
    ev.category.resolved = false;
    ev.detail_json.resolved = false;
}

}  // namespace

int32_t compute_thread_count(int64_t range_size, int32_t requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : hw;
    }
    int64_t by_size = range_size / kMinEventsPerWorker;
    if (by_size <= 0) by_size = 1;
    n = std::min({n, by_size, static_cast<int64_t>(kMaxWorkers), range_size});
    return n < 1 ? 1 : static_cast<int32_t>(n);
}

bool eval_tree_rule(const TreeRule& rule, const FilterScan& scan, EventData& ev) {
    switch (rule.type) {
        case RULE_HEADER:
            // The event index is compared signed, as the range narrowing reads it, so that
            // "event_index >= -1" holds for every event.
            if (rule.field_offset < 0)
                return compare<int64_t>(ev.event_index, static_cast<int64_t>(rule.int_value),
                                        rule.op_id);
            return compare<uint64_t>(read_header_field(ev.evt, rule.field_offset, rule.field_size),
                                     rule.int_value, rule.op_id);
        case RULE_PROCESS_MASK:
            if (rule.proc_mask_sparse)
                return std::binary_search(rule.proc_matches.begin(), rule.proc_matches.end(),
                                          ev.proc_idx);
            if (rule.proc_mask_data.empty()) return true;
            return ev.proc_idx < rule.proc_mask_data.size() &&
                   rule.proc_mask_data[ev.proc_idx] != 0;
        case RULE_OPERATION:
        case RULE_RESULT:
        case RULE_PATH:
        case RULE_CATEGORY:
        case RULE_DETAIL: {
            if (rule.type == RULE_PATH && !rule.ascii_substr_lower.empty() && !ev.path.resolved) {
                const int hit = rule_path_contains(scan, ev, rule);
                if (hit >= 0) return hit == 1;
            }
            const std::string& text = rule_text(rule.type, scan, ev);
            if (rule.is_substr) return fast_ci_contains(text, rule.plain_substr);
            return pattern_search(rule.regex, text, ev.pattern_scratch);
        }
        default:
            return true;
    }
}

bool eval_tree(const FilterScan& scan, int32_t node_index, EventData& ev) {
    if (node_index < 0 || static_cast<size_t>(node_index) >= scan.nodes.size()) return true;
    const TreeNode& node = scan.nodes[static_cast<size_t>(node_index)];
    switch (node.type) {
        case NODE_AND:
            for (int32_t child : node.children)
                if (!eval_tree(scan, child, ev)) return false;
            return true;
        case NODE_OR:
            for (int32_t child : node.children)
                if (eval_tree(scan, child, ev)) return true;
            return false;
        case NODE_NOT:
            return node.children.empty() || !eval_tree(scan, node.children[0], ev);
        case NODE_RULE:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= scan.rules.size())
                return true;
            return eval_tree_rule(scan.rules[static_cast<size_t>(node.rule_idx)], scan, ev);
        default:
            return true;
    }
}

namespace {

// Events ahead of the current one whose header is requested from memory early; the scan is
// bound by memory latency, and a plain sequential prefetcher cannot follow variable-size events.
constexpr int64_t kPrefetchDistance = 16;

// A process rule over sparse process numbers has no byte mask; it goes through eval_tree_rule.
bool is_header_rule(const TreeRule& rule) {
    return rule.type == RULE_HEADER || rule.type == RULE_ALWAYS ||
           (rule.type == RULE_PROCESS_MASK && !rule.proc_mask_sparse);
}

HeaderTest header_test_of(const TreeRule& rule) {
    HeaderTest t;
    t.op_id = rule.op_id;
    t.int_value = rule.int_value;
    if (rule.type == RULE_HEADER) {
        t.field_offset = rule.field_offset;
        t.field_size = rule.field_offset < 0 ? 8 : rule.field_size;
    } else if (rule.type == RULE_PROCESS_MASK && !rule.proc_mask_data.empty()) {
        t.mask = rule.proc_mask_data.data();
        t.mask_size = rule.proc_mask_data.size();
    }
    return t;
}

// The operands of the AND chain at `node`, in evaluation order.
void flatten_and(const FilterScan& scan, int32_t node, std::vector<int32_t>& out) {
    if (node >= 0 && static_cast<size_t>(node) < scan.nodes.size() &&
        scan.nodes[static_cast<size_t>(node)].type == NODE_AND) {
        for (int32_t child : scan.nodes[static_cast<size_t>(node)].children)
            flatten_and(scan, child, out);
        return;
    }
    out.push_back(node);
}

const TreeRule* rule_of_node(const FilterScan& scan, int32_t node) {
    if (node < 0 || static_cast<size_t>(node) >= scan.nodes.size()) return nullptr;
    const TreeNode& n = scan.nodes[static_cast<size_t>(node)];
    if (n.type != NODE_RULE || n.rule_idx < 0 ||
        static_cast<size_t>(n.rule_idx) >= scan.rules.size())
        return nullptr;
    return &scan.rules[static_cast<size_t>(n.rule_idx)];
}

// Same answers as eval_tree_rule for a header rule.
inline bool passes(const HeaderTest& t, const uint8_t* evt, int64_t index) {
    if (t.field_size == 0) {
        if (!t.mask) return true;
        const uint32_t proc = rd_u32(evt);
        return proc < t.mask_size && t.mask[proc] != 0;
    }
    if (t.field_offset < 0)
        return compare<int64_t>(index, static_cast<int64_t>(t.int_value), t.op_id);
    return compare<uint64_t>(read_header_field(evt, t.field_offset, t.field_size), t.int_value,
                             t.op_id);
}

inline bool passes_all(const ScanPlan& plan, const uint8_t* evt, int64_t index) {
    for (const HeaderWordTest& w : plan.word_tests)
        if ((rd_u64(evt + w.offset) & w.mask) != w.value) return false;
    for (const HeaderTest& t : plan.header_tests)
        if (!passes(t, evt, index)) return false;
    return true;
}

// An equality test of a header field whose value fits the field's width.
bool is_mergeable(const HeaderTest& t) {
    if (t.field_offset < 0 || t.op_id != 0) return false;
    if (t.field_size != 2 && t.field_size != 4 && t.field_size != 8) return false;
    if (t.field_offset + t.field_size > kEventHeaderSize) return false;
    return t.field_size == 8 || t.int_value < (uint64_t{1} << (8 * t.field_size));
}

// Merges the equality tests into word tests; the others stay as they are. A test asking a
// byte for another value than an earlier merged one stays separate (and the two never hold).
void merge_equality_tests(ScanPlan& plan) {
    uint8_t mask[kEventHeaderSize] = {};
    uint8_t value[kEventHeaderSize] = {};
    std::vector<HeaderTest> others;
    for (const HeaderTest& t : plan.header_tests) {
        bool merged = is_mergeable(t);
        for (int32_t b = 0; merged && b < t.field_size; ++b) {
            const uint8_t v = static_cast<uint8_t>(t.int_value >> (8 * b));
            const int32_t at = t.field_offset + b;
            merged = !mask[at] || value[at] == v;
        }
        if (!merged) {
            others.push_back(t);
            continue;
        }
        for (int32_t b = 0; b < t.field_size; ++b) {
            mask[t.field_offset + b] = 0xFF;
            value[t.field_offset + b] = static_cast<uint8_t>(t.int_value >> (8 * b));
        }
    }
    // Words at 0, 8, ..., 40 and a last one at 44 cover the header without reading past it.
    static constexpr int32_t kWords[] = {0, 8, 16, 24, 32, 40, 44};
    for (int32_t w : kWords) {
        HeaderWordTest word;
        word.offset = w;
        for (int32_t b = 0; b < 8; ++b) {
            word.mask |= static_cast<uint64_t>(mask[w + b]) << (8 * b);
            word.value |= static_cast<uint64_t>(value[w + b]) << (8 * b);
            mask[w + b] = 0;  // each byte tested once
        }
        if (word.mask != 0) plan.word_tests.push_back(word);
    }
    plan.header_tests = std::move(others);
}

}  // namespace

ScanPlan plan_scan(const FilterScan& scan) {
    std::vector<int32_t> operands;
    flatten_and(scan, scan.root, operands);
    ScanPlan plan;
    size_t k = 0;
    for (; k < operands.size(); ++k) {
        const TreeRule* rule = rule_of_node(scan, operands[k]);
        if (!rule || !is_header_rule(*rule)) break;
        plan.header_tests.push_back(header_test_of(*rule));
    }
    plan.rest.assign(operands.begin() + static_cast<std::ptrdiff_t>(k), operands.end());
    merge_equality_tests(plan);
    return plan;
}

void worker_tree(const FilterScan& scan, const ScanPlan& plan, WorkerResult& result,
                 const std::atomic<bool>& stop) {
    const ScanContext& ctx = scan.ctx;
    result.results.reserve(static_cast<size_t>(std::min<int64_t>(result.hi - result.lo, 65536)));
    const int64_t last_header = ctx.buf_len - kEventHeaderSize;
    const int64_t prefetch_end = result.hi - kPrefetchDistance;
    const bool prefetch_detail = !plan.rest.empty();
    EventData ev;
    for (int64_t block = result.lo; block < result.hi; block += kStopCheckInterval) {
        if (stop.load(std::memory_order_relaxed)) return;
        const int64_t block_end = std::min(result.hi, block + kStopCheckInterval);
        for (int64_t i = block; i < block_end; ++i) {
            if (i < prefetch_end) {
                const int64_t ahead = ctx.offsets[i + kPrefetchDistance];
                if (ahead >= 0 && ahead <= last_header) {
                    __builtin_prefetch(ctx.buf + ahead);
                    __builtin_prefetch(ctx.buf + ahead + kEventHeaderSize - 1);
                }
                // Rules past the header read the detail block, which lies after the stack
                // trace: its start is known once the (already requested) header has arrived.
                if (prefetch_detail) {
                    const int64_t near = ctx.offsets[i + kPrefetchDistance / 2];
                    if (near >= 0 && near <= last_header) {
                        const int64_t d =
                            detail_offset(near, rd_u16(ctx.buf + near + 40), ctx.pvoid_size);
                        if (d + 128 <= ctx.buf_len) {
                            __builtin_prefetch(ctx.buf + d);
                            __builtin_prefetch(ctx.buf + d + 64);
                            __builtin_prefetch(ctx.buf + d + 127);
                        }
                    }
                }
            }
            const int64_t off = ctx.offsets[i];
            if (off < 0 || off > last_header) continue;
            const uint8_t* evt = ctx.buf + off;
            if (!passes_all(plan, evt, i)) continue;
            if (!plan.rest.empty()) {
                enter_event(ev, i, ctx.buf, off);
                bool hit = true;
                for (int32_t node : plan.rest)
                    if (!(hit = eval_tree(scan, node, ev))) break;
                if (!hit) continue;
            }
            result.results.push_back(i);
        }
    }
}

std::vector<int64_t> run_scan(const FilterScan& scan, int64_t lo, int64_t hi, int32_t num_threads) {
    std::vector<int64_t> out;
    if (lo >= hi) return out;
    const int32_t n = compute_thread_count(hi - lo, num_threads);
    const int64_t size = (hi - lo) / n;
    std::vector<WorkerResult> workers(static_cast<size_t>(n));
    for (int32_t t = 0; t < n; ++t) {
        workers[t].lo = lo + t * size;
        workers[t].hi = t + 1 == n ? hi : lo + (t + 1) * size;
    }
    const ScanPlan plan = plan_scan(scan);
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    auto run_one = [&](int32_t t) {
        try {
            worker_tree(scan, plan, workers[t], stop);
        } catch (...) {
            errors[t] = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    };
    if (n == 1) {
        run_one(0);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(n));
        try {
            for (int32_t t = 0; t < n; ++t) threads.emplace_back(run_one, t);
        } catch (...) {
            // A thread that cannot be started ends the call, after the started ones finish.
            stop.store(true, std::memory_order_relaxed);
            for (std::thread& th : threads) th.join();
            throw;
        }
        for (std::thread& th : threads) th.join();
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    size_t total = 0;
    for (const WorkerResult& w : workers) total += w.results.size();
    out.reserve(total);
    for (const WorkerResult& w : workers) out.insert(out.end(), w.results.begin(), w.results.end());
    return out;
}
