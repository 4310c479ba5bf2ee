// Choice of the class decoder for one event, and the detail's text renderings.
#include <climits>

#include "pml_detail.h"
#include "pml_event.h"

void decode_detail(DetailSink& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                   int32_t pvoid_size, int32_t tz_offset_seconds) {
    using namespace pml_event;
    const EventHeader h = read_header(buf + event_offset);
    const Block detail =
        detail_block(buf, buf_len, event_offset, h.stack_depth, h.details_size, pvoid_size);
    // Returning before the sink gets a member leaves JSON as "{}" and the "Key: Value" text as it
    // was.
    if (!detail.data) return;
    const Block extra = extra_block(buf, buf_len, event_offset, h.extra_offset);
    // Registry values may run from the extra block to the end of the file.
    int32_t extra_avail = -1;
    if (extra.data) {
        // Measured from the block's first byte, so it may exceed extra.size: a block at 900 in a
        // buffer of 1000 has 100 bytes. The cap matters for files above 2 GiB, whose distances do
        // not fit an int32_t. Without an extra block the value stays -1.
        const int64_t avail = buf_len - (extra.data - buf);
        extra_avail = avail > INT32_MAX ? INT32_MAX : static_cast<int32_t>(avail);
    }
    switch (h.event_class) {
        case kClassProcess:
            decode_process_detail(out, detail.data, detail.size, h.operation, h.tid, pvoid_size);
            break;
        case kClassRegistry:
            decode_registry_detail(out, detail.data, detail.size, h.operation, extra.data,
                                   extra.size, extra_avail);
            break;
        case kClassFileSystem:
            decode_filesystem_detail(out, detail.data, detail.size, h.operation, extra.data,
                                     extra.size, pvoid_size, tz_offset_seconds);
            break;
        case kClassProfiling:
            decode_profiling_detail(out, detail.data, detail.size);
            break;
        case kClassNetwork:
            decode_network_detail(out, detail.data, detail.size, h.operation);
            break;
        default:
            break;
    }
}

void detail_json_into(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                      int32_t pvoid_size, int32_t tz_offset_seconds) {
    // Must come before the sink is built, since its constructor already writes the opening brace.
    out.clear();
    JsonTextSink sink(out);
    decode_detail(sink, buf, buf_len, event_offset, pvoid_size, tz_offset_seconds);
    sink.finish();
}

void append_detail_text(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                        int32_t pvoid_size, int32_t tz_offset_seconds) {
    // No clear here: the pairs follow what `out` already holds. The separator depends on the
    // sink's own count, not on `out`, so the first pair gets no leading comma.
    KeyValueTextSink sink(out);
    decode_detail(sink, buf, buf_len, event_offset, pvoid_size, tz_offset_seconds);
}
