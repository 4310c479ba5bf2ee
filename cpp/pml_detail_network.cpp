// Detail of network events (transfer length and named parameters) and of profiling events.
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_event.h"

namespace {

// The parameter list of a network event starts after the flags, length and endpoints.
constexpr int32_t KV_OFFSET = static_cast<int32_t>(pml_event::kNetParametersAt);

// One NUL-ended UTF-16LE string of the parameter list, never scanning past `avail` bytes.
struct KvString {
    std::string text;
    int32_t units = 0;  // code units before the NUL (or up to the end when none was found)
};

KvString scan_kv_string(const uint8_t* p, int32_t avail) {
    KvString s;
    const int32_t max_units = avail / 2;
    while (s.units < max_units && rd_u16(p + 2 * static_cast<int64_t>(s.units)) != 0) ++s.units;
    s.text = utf16le_to_utf8(p, s.units);
    return s;
}

bool is_all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

uint64_t parse_decimal_wrapping(const std::string& s) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// A parameter whose value is all digits is a number (wrapping past 64 bits, as it always has).
void add_param(DetailSink& jb, const std::string& key, const std::string& val) {
    if (is_all_digits(val)) {
        jb.add_uint(key, parse_decimal_wrapping(val));
    } else {
        jb.add_str(key, val);
    }
}

// Connection bookkeeping parameters that accept and connect events do not show.
bool is_hidden_param(uint16_t operation, const std::string& key) {
    if (operation != 4 && operation != 5) return false;
    return key == "sndwinscale" || key == "seqnum" || key == "connid";
}

void walk_parameters(const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                     DetailSink& jb) {
    int32_t pos = KV_OFFSET;
    int32_t remaining = detail_size - KV_OFFSET;
    while (remaining > 1) {
        const KvString key = scan_kv_string(detail_data + pos, remaining);
        if (key.units == 0) break;
        pos += 2 * key.units + 2;
        remaining -= 2 * key.units + 2;
        if (remaining <= 1) break;
        const KvString val = scan_kv_string(detail_data + pos, remaining);
        pos += 2 * val.units + 2;
        remaining -= 2 * val.units + 2;
        if (key.text.empty() || is_hidden_param(operation, key.text)) continue;
        add_param(jb, key.text, val.text);
    }
}

}  // namespace

void decode_network_detail(DetailSink& jb, const uint8_t* detail_data, int32_t detail_size,
                           uint16_t operation) {
    if (detail_data == nullptr || detail_size < 8) return;
    jb.add_uint("Length", rd_u32(detail_data + pml_event::kNetLengthAt));
    if (detail_size > KV_OFFSET + 1) walk_parameters(detail_data, detail_size, operation, jb);
}

void decode_profiling_detail(DetailSink& jb, const uint8_t* detail_data, int32_t detail_size) {
    if (detail_data == nullptr || detail_size < 32) return;
    jb.add_str("User Time", format_profiling_ticks(rd_u64(detail_data)));
    jb.add_str("Kernel Time", format_profiling_ticks(rd_u64(detail_data + 8)));
    jb.add_str("Private Bytes", std::to_string(rd_u64(detail_data + 24)));
    jb.add_str("Working Set", std::to_string(rd_u64(detail_data + 16)));
}
