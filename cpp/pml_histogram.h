// Counts of chosen events over time, from the event headers alone.
#pragma once

#include <cstdint>
#include <vector>

#include "pml_reader.h"
#include "pml_selection.h"
#include "pml_stop.h"

// `counts[i]` events fall at or after low + i * width and before low + (i + 1) * width
// (nanoseconds since 1970, UTC); the last bucket also holds `high`. Only dated events count:
// those whose record lies inside the file and whose time fits 64-bit nanoseconds. Without
// any, `dated` is 0, low and high are 0 and every count is 0.
struct TimeHistogram {
    int64_t dated = 0;
    int64_t low = 0;
    int64_t high = 0;
    int64_t width = 1;  // at least one nanosecond
    std::vector<int64_t> counts;
};

// The histogram of `selection` in `buckets` (>= 1) equal spans from its first to its last
// time: one parallel pass over the headers finds the range, a second counts. Stops as
// run_workers says (with a `deadline`). Thread-safe: reads the mapping only.
TimeHistogram time_histogram(const PmlReader& reader, const Selection& selection, int32_t buckets,
                             int32_t num_threads, const Deadline* deadline = nullptr);
