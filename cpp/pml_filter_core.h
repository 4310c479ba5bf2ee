// Event resolution: path, network endpoints, names, category and the detail dispatch.
#pragma once

#include <cstdint>
#include <string>

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds);
