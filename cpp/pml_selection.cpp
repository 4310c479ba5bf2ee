/*
 * Brings a requested range within what exists before it is used.
 */
#include "pml_selection.h"

#include <algorithm>
#include <stdexcept>
#include <string>

Selection Selection::clipped(int64_t events) const {
    Selection out = *this;
    const int64_t limit = indices ? static_cast<int64_t>(indices->size()) : events;
    out.lo = std::min(std::max<int64_t>(0, lo), limit);
    // hi is clipped against the new lo, so size() cannot go negative: lo 5, hi 3 and 10 events
    // give [5, 5).
    out.hi = std::min(std::max(hi, out.lo), limit);
    for (int64_t k = 0; out.indices && k < out.size(); ++k) {
        const int64_t i = out.at(k);
        if (i < 0 || i >= events)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                    std::to_string(events) + ")");
    }
    return out;
}
