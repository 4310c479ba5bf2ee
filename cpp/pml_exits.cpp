#include "pml_exits.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "pml_event.h"
#include "pml_filter_core.h"

namespace {

// Workers look for a stop this often (events).
constexpr int64_t kStopCheckEvents = 4096;
// The operation of a Process Exit event within the process class.
constexpr uint16_t kProcessExit = 2;
// Bytes of the exit status at the start of a Process Exit detail.
constexpr int32_t kExitStatusSize = 4;

// The Process Exit events among the events [lo, hi), in event order. Only exits are kept, so
// the list grows with them, never per event.
void find_exits(const PmlReader& reader, int64_t lo, int64_t hi, const std::atomic<bool>& stop,
                std::vector<ProcessExit>& out) {
    const uint8_t* buf = reader.mmap_data();
    const int64_t size = reader.mmap_size();
    const int32_t pvoid = reader.pvoid_size();
    const std::vector<int64_t>& offsets = reader.event_offsets();
    for (int64_t i = lo; i < hi; ++i) {
        if ((i & (kStopCheckEvents - 1)) == 0 && stop.load(std::memory_order_relaxed)) return;
        const int64_t off = offsets[static_cast<size_t>(i)];
        if (!pml_event::header_fits(off, size)) continue;
        const uint8_t* evt = buf + off;
        if (rd_u32(evt + pml_event::kEventClassAt) != pml_event::kClassProcess ||
            rd_u16(evt + pml_event::kOperationAt) != kProcessExit)
            continue;
        ProcessExit exit;
        exit.process_index = rd_u32(evt + pml_event::kProcessIndexAt);
        exit.event_index = i;
        exit.time = rd_u64(evt + pml_event::kTimestampAt);
        const pml_event::Block detail =
            pml_event::detail_block(buf, size, off, rd_u16(evt + pml_event::kStackDepthAt),
                                    rd_u32(evt + pml_event::kDetailsSizeAt), pvoid);
        if (detail.size >= kExitStatusSize) {
            exit.exit_status = rd_u32(detail.data);
            exit.has_status = true;
        }
        out.push_back(exit);
    }
}

}  // namespace

std::vector<ProcessExit> process_exits(const PmlReader& reader, int32_t num_threads,
                                       const Deadline* deadline) {
    const int64_t events = reader.usable_event_count();
    if (events <= 0) return {};
    const int32_t n = compute_thread_count(events, num_threads);
    std::vector<std::vector<ProcessExit>> found(static_cast<size_t>(n));
    run_workers(n, deadline, [&](int32_t t, const std::atomic<bool>& stop) {
        find_exits(reader, events * t / n, events * (t + 1) / n, stop, found[t]);
    });
    // The workers' lists in turn are in event order: the first exit of a process is kept.
    std::vector<ProcessExit> out;
    std::unordered_set<uint32_t> seen;
    for (const std::vector<ProcessExit>& part : found)
        for (const ProcessExit& exit : part)
            if (seen.insert(exit.process_index).second) out.push_back(exit);
    std::sort(out.begin(), out.end(), [](const ProcessExit& a, const ProcessExit& b) {
        return a.process_index < b.process_index;
    });
    return out;
}
