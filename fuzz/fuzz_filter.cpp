// Compiles and runs random filter trees over a valid log. A tree either fails with one of the
// filter language's errors or returns ascending event indices; when it runs, its negation must
// return exactly the other events.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fuzz_tree.h"

namespace {

const fuzz::Vocabulary& vocabulary() {
    static const fuzz::Vocabulary vocab = fuzz::build_vocabulary(fuzz::embedded_log());
    return vocab;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Vantrel& log = fuzz::embedded_log();
    FuzzedDataProvider fdp(data, size);
    const int32_t tz = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int32_t>()
                                         : fdp.ConsumeIntegralInRange<int32_t>(-50400, 50400);
    RawFilterNode tree = fuzz::random_tree(fdp, vocabulary());
    fuzz::print_tree_if_asked(tree, tz);
    const int64_t count = log.event_count();
    std::vector<int64_t> hits;
    try {
        hits = log.filter_events(&tree, tz, 1);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;  // a regular expression that does not compile or exceeds its limits
    }
    fuzz::check_indices(hits, count);

    RawFilterNode negation;
    negation.type = RawFilterNode::NOT;
    negation.children.push_back(std::move(tree));
    std::vector<int64_t> misses;
    try {
        misses = log.filter_events(&negation, tz, 1);
    } catch (const std::runtime_error&) {
        // The tree alone may scan a narrowed range, its negation scans every event; a pattern
        // that fails while matching can fail only on the events outside that range.
        return 0;
    }
    fuzz::check_indices(misses, count);
    size_t h = 0, m = 0;
    for (int64_t i = 0; i < count; ++i) {
        const bool in_hits = h < hits.size() && hits[h] == i;
        const bool in_misses = m < misses.size() && misses[m] == i;
        if (in_hits == in_misses) {
            std::fprintf(stderr, "event %lld is %s by a tree and by its negation\n",
                         static_cast<long long>(i), in_hits ? "matched" : "missed");
            std::abort();
        }
        h += in_hits;
        m += in_misses;
    }
    return 0;
}
