#include "pml_filter_core.h"

#include "pml_detail.h"
#include "pml_utils.h"

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size,
                                int32_t pvoid_size, int32_t tz_offset_seconds) {
    if (details_size == 0) return "{}";
    const int64_t detail_off =
        event_offset + 52 + static_cast<int64_t>(stacktrace_depth) * pvoid_size;
    if (detail_off < 0 || detail_off + static_cast<int64_t>(details_size) > buf_len) return "{}";
    // A detail block larger than 2 GiB cannot be described by the decoders' signed sizes.
    if (details_size > static_cast<uint32_t>(INT32_MAX)) return "{}";

    const uint8_t* extra_data = nullptr;
    int32_t extra_size = 0;
    int32_t extra_buf_avail = -1;
    if (event_offset >= 0 && event_offset + 52 <= buf_len) {
        const uint32_t extra_rel = rd_u32(buf + event_offset + 48);
        const int64_t abs_extra = event_offset + extra_rel;
        if (extra_rel != 0 && abs_extra >= 0 && abs_extra + 2 <= buf_len) {
            const uint16_t esz = rd_u16(buf + abs_extra);
            if (esz != 0 && abs_extra + 2 + esz <= buf_len) {
                extra_data = buf + abs_extra + 2;
                extra_size = esz;
                const int64_t avail = buf_len - abs_extra - 2;
                extra_buf_avail = avail > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avail);
            }
        }
    }

    const uint8_t* detail_data = buf + detail_off;
    const int32_t detail_size = static_cast<int32_t>(details_size);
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
