// Per-class decoders of the detail column; each returns one flat JSON object text.
#pragma once

#include <cstdint>
#include <string>

std::string extract_process_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation, uint32_t tid, int32_t pvoid_size);

std::string extract_registry_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                         uint16_t operation, const uint8_t* extra_data,
                                         int32_t extra_size, int32_t buf_avail);

std::string extract_filesystem_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                           uint16_t operation, const uint8_t* extra_data,
                                           int32_t extra_size, int32_t pvoid_size,
                                           int32_t tz_offset_seconds);

std::string extract_profiling_detail_json(const uint8_t* detail_data, int32_t detail_size);

std::string extract_network_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation);
