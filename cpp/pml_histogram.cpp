#include "pml_histogram.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "pml_event.h"
#include "pml_filter_core.h"
#include "pml_time.h"

namespace {

// Events a header is prefetched ahead: the loop reads eight bytes of each, so it runs further
// ahead than the scans that do more per event.
constexpr int64_t kPrefetchAhead = 64;
// Workers look for a stop this often (events).
constexpr int64_t kStopCheckEvents = 4096;

// One worker's share of the selection: positions [lo, hi).
struct Share {
    int64_t lo = 0;
    int64_t hi = 0;
};

std::vector<Share> shares(int64_t size, int32_t num_threads) {
    const int32_t n = compute_thread_count(size, num_threads);
    std::vector<Share> out(static_cast<size_t>(n));
    const int64_t each = size / n;
    for (int32_t t = 0; t < n; ++t) {
        out[t].lo = t * each;
        out[t].hi = t + 1 == n ? size : (t + 1) * each;
    }
    return out;
}

// Calls `each(ns)` for the dated events at positions [share.lo, share.hi) of the selection.
template <typename Each>
void for_dated(const PmlReader& reader, const Selection& selection, Share share,
               const std::atomic<bool>& stop, Each each) {
    const uint8_t* buf = reader.mmap_data();
    const int64_t size = reader.mmap_size();
    const std::vector<int64_t>& offsets = reader.event_offsets();
    const int64_t prefetch_end = share.hi - kPrefetchAhead;
    for (int64_t k = share.lo; k < share.hi; ++k) {
        if ((k & (kStopCheckEvents - 1)) == 0 && stop.load(std::memory_order_relaxed)) return;
        if (k < prefetch_end) {
            const int64_t ahead = selection.at(k + kPrefetchAhead);
            pml_event::prefetch_header(buf, size, offsets[static_cast<size_t>(ahead)]);
        }
        const int64_t off = offsets[static_cast<size_t>(selection.at(k))];
        if (!pml_event::header_fits(off, size)) continue;
        int64_t ns = 0;
        if (pml_time::filetime_ns(rd_u64(buf + off + pml_event::kTimestampAt), ns)) each(ns);
    }
}

// The dated events met: how many, the first and the last time.
struct Range {
    int64_t dated = 0;
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t high = std::numeric_limits<int64_t>::min();

    void add(int64_t ns) {
        ++dated;
        low = std::min(low, ns);
        high = std::max(high, ns);
    }
    void add(const Range& other) {
        dated += other.dated;
        low = std::min(low, other.low);
        high = std::max(high, other.high);
    }
};

// The times of the first and the last dated event of the selection (none when it has no
// dated event).
Range edge_range(const PmlReader& reader, const Selection& selection) {
    Range out;
    const std::atomic<bool> never{false};
    const auto first_dated = [&](int64_t from, int64_t to, int64_t step) {
        for (int64_t k = from; k != to; k += step) {
            bool found = false;
            for_dated(reader, selection, Share{k, k + 1}, never, [&](int64_t ns) {
                out.add(ns);
                found = true;
            });
            if (found) return k;
        }
        return to;
    };
    const int64_t first = first_dated(0, selection.size(), 1);
    if (first < selection.size()) first_dated(selection.size() - 1, first, -1);
    return out;
}

// Counts the selection into `out.counts` over the range `range`, setting out.low, out.high and
// out.width from it; returns the range of the times it met.
Range count_pass(const PmlReader& reader, const Selection& selection,
                 const std::vector<Share>& parts, const Range& range, TimeHistogram& out,
                 const Deadline* deadline) {
    out.low = range.low;
    out.high = range.high;
    // The span as an unsigned difference is exact for any two int64 values.
    const uint64_t span = static_cast<uint64_t>(range.high) - static_cast<uint64_t>(range.low);
    const uint64_t count = out.counts.size();
    const uint64_t width = std::max<uint64_t>(1, span / count + (span % count != 0));
    out.width = static_cast<int64_t>(std::min<uint64_t>(width, INT64_MAX));
    std::vector<std::vector<int64_t>> counts(parts.size(), std::vector<int64_t>(count, 0));
    std::vector<Range> seen(parts.size());
    run_workers(static_cast<int32_t>(parts.size()), deadline,
                [&](int32_t t, const std::atomic<bool>& stop) {
                    std::vector<int64_t>& mine = counts[t];
                    Range& met = seen[t];
                    const uint64_t origin = static_cast<uint64_t>(range.low);
                    for_dated(reader, selection, parts[t], stop, [&](int64_t ns) {
                        met.add(ns);
                        const uint64_t slot = (static_cast<uint64_t>(ns) - origin) / width;
                        ++mine[std::min(slot, count - 1)];
                    });
                });
    std::fill(out.counts.begin(), out.counts.end(), 0);
    Range all;
    for (size_t t = 0; t < parts.size(); ++t) {
        all.add(seen[t]);
        for (size_t i = 0; i < count; ++i) out.counts[i] += counts[t][i];
    }
    return all;
}

}  // namespace

TimeHistogram time_histogram(const PmlReader& reader, const Selection& selection, int32_t buckets,
                             int32_t num_threads, const Deadline* deadline) {
    TimeHistogram out;
    out.counts.assign(static_cast<size_t>(std::max(buckets, 1)), 0);
    const Selection chosen = selection.clipped(reader.usable_event_count());
    const std::vector<Share> parts = shares(chosen.size(), num_threads);
    // Captures are nearly always in time order: the first and last dated events give the
    // range, and one pass counts. A pass that meets a time outside it is done again over the
    // true range it found.
    Range guess = edge_range(reader, chosen);
    if (guess.dated == 0) return out;
    Range seen = count_pass(reader, chosen, parts, guess, out, deadline);
    if (seen.low < guess.low || seen.high > guess.high)
        seen = count_pass(reader, chosen, parts, seen, out, deadline);
    out.dated = seen.dated;
    return out;
}
