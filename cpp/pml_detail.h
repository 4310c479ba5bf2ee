// Per-class decoders of the detail column; each hands the members it finds to a sink, and
// detail_dispatch chooses the decoder for an event.
#pragma once

#include <cstdint>
#include <string>

#include "pml_detail_common.h"

void decode_process_detail(DetailSink& out, const uint8_t* detail_data, int32_t detail_size,
                           uint16_t operation, uint32_t tid, int32_t pvoid_size);

void decode_registry_detail(DetailSink& out, const uint8_t* detail_data, int32_t detail_size,
                            uint16_t operation, const uint8_t* extra_data, int32_t extra_size,
                            int32_t buf_avail);

void decode_filesystem_detail(DetailSink& out, const uint8_t* detail_data, int32_t detail_size,
                              uint16_t operation, const uint8_t* extra_data, int32_t extra_size,
                              int32_t pvoid_size, int32_t tz_offset_seconds);

void decode_profiling_detail(DetailSink& out, const uint8_t* detail_data, int32_t detail_size);

void decode_network_detail(DetailSink& out, const uint8_t* detail_data, int32_t detail_size,
                           uint16_t operation);

// The detail of the event at `event_offset` (whose header lies inside the file), into `out`.
void decode_detail(DetailSink& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                   int32_t pvoid_size, int32_t tz_offset_seconds);

// The detail as JSON object text ("{}" when there is none), written into `out`.
void detail_json_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                      int32_t pvoid_size, int32_t tz_offset_seconds);

// The detail as "Key: Value, Key: Value" text, appended to `out`.
void append_detail_text(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                        int32_t pvoid_size, int32_t tz_offset_seconds);
