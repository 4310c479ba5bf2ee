// Event resolution: path, network endpoints, names, category and the detail dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "pml_consts.h"

// Read-only view of one open log and its name tables, shared by every resolver and scan worker.
struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    const NameLut& op_lut;
    const NameLut& sub_op_lut;
    const NameLut& err_lut;
    const NameLut& category_lut;
    int32_t pvoid_size = 0;
    int32_t tz_offset_seconds = 0;
};

using HostnameLut = std::unordered_map<std::string, std::string>;
using PortLut = std::unordered_map<uint32_t, std::string>;

constexpr int64_t kEventHeaderSize = 52;

// File offset of an event's detail block.
inline int64_t detail_offset(int64_t event_offset, uint16_t stacktrace_depth, int32_t pvoid_size) {
    return event_offset + kEventHeaderSize + static_cast<int64_t>(stacktrace_depth) * pvoid_size;
}

bool fs_has_sub_op(uint16_t op);
uint32_t registry_skip_bytes(uint16_t operation);

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                         uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth,
                         uint32_t details_size, int32_t pvoid_size);

std::string format_ipv4(const uint8_t* raw);
std::string format_ipv6(const uint8_t* raw);
std::string extract_network_path(const uint8_t* detail, int32_t detail_size);
std::string extract_network_path_resolved(const uint8_t* detail, int32_t detail_size,
                                          const HostnameLut* hostname_lut, const PortLut* port_lut);

std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint16_t stacktrace_depth, uint32_t details_size);
std::string resolve_result_name(const ScanContext& ctx, uint32_t result_code);
std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation);
std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class,
                                      uint16_t operation, uint16_t stacktrace_depth,
                                      uint32_t details_size, uint32_t extra_details_offset);

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds);
