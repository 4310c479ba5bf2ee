// The chosen events of a columnar read or a histogram: the events [lo, hi) of the log, or, with
// `indices`, the events at positions [lo, hi) of that list (shared, so that a stream keeps it
// alive).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct Selection {
    std::shared_ptr<const std::vector<int64_t>> indices;
    int64_t lo = 0;
    int64_t hi = INT64_MAX;

    int64_t size() const { return hi - lo; }
    // This selection clipped to a log of `events` events (or to its list of indices); throws
    // std::out_of_range for a listed index outside the log.
    Selection clipped(int64_t events) const;
    // The event index at position k of the selection.
    int64_t at(int64_t k) const {
        return indices ? (*indices)[static_cast<size_t>(lo + k)] : lo + k;
    }
};
