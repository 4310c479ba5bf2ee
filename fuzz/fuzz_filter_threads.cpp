// Differential target: a random filter tree scanned with one thread and with several threads
// must return the same indices; and random trees scanned together behind a random candidate
// (filter_many), or in groups behind their candidates (filter_groups), must each return what one
// scan of the candidate and that tree returns.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_tree.h"

namespace {

const fuzz::Vocabulary& vocabulary() {
    static const fuzz::Vocabulary vocab = fuzz::build_vocabulary(fuzz::embedded_log());
    return vocab;
}

// The conjunction of a candidate and a tree, as filter_many evaluates them.
RawFilterNode behind(const RawFilterNode* candidate, const RawFilterNode& tree) {
    if (!candidate) return tree;
    RawFilterNode both;
    both.type = RawFilterNode::AND;
    both.children = {*candidate, tree};
    return both;
}

void check_many(FuzzedDataProvider& fdp, int32_t threads, int32_t tz) {
    const Vantrel& log = fuzz::embedded_log();
    const bool has_candidate = fdp.ConsumeBool();
    const RawFilterNode candidate = fuzz::random_tree(fdp, vocabulary());
    std::vector<RawFilterNode> trees;
    const size_t count = fdp.ConsumeIntegralInRange<size_t>(1, 4);
    for (size_t k = 0; k < count; ++k) trees.push_back(fuzz::random_tree(fdp, vocabulary()));
    const RawFilterNode* first = has_candidate ? &candidate : nullptr;
    std::vector<std::vector<int64_t>> alone;
    try {
        for (const RawFilterNode& tree : trees) {
            const RawFilterNode both = behind(first, tree);
            alone.push_back(log.filter_events(&both, tz, 1));
        }
    } catch (const std::exception&) {
        // A tree the single scans refuse: the many-tree scan must refuse the set too.
        try {
            log.filter_many(trees, first, tz, threads);
        } catch (const std::exception&) {
            return;
        }
        std::fprintf(stderr, "filter_many accepted trees that a single scan refuses\n");
        std::abort();
    }
    if (log.filter_many(trees, first, tz, threads) != alone) {
        std::fprintf(stderr, "filter_many disagrees with one scan per tree (%d threads)\n",
                     threads);
        std::abort();
    }
    // The same trees in two groups of one scan, behind the candidate and behind none.
    std::vector<FilterGroup> groups(2);
    groups[0].candidate = first;
    groups[0].trees = trees;
    groups[1].trees = trees;
    // Without a candidate the single scans above are already those of the bare trees: each
    // tree's patterns may cost up to their match budget per event, so none is scanned twice.
    std::vector<std::vector<int64_t>> bare = alone;
    if (first) {
        bare.clear();
        for (const RawFilterNode& tree : trees) bare.push_back(log.filter_events(&tree, tz, 1));
    }
    const std::vector<std::vector<std::vector<int64_t>>> grouped =
        log.filter_groups(groups, tz, threads);
    if (grouped.size() != 2 || grouped[0] != alone || grouped[1] != bare) {
        std::fprintf(stderr, "filter_groups disagrees with one scan per tree (%d threads)\n",
                     threads);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kThreads[] = {0, 2, 3, 4, 7, 16, 64, 65, -1};
    const Vantrel& log = fuzz::embedded_log();
    FuzzedDataProvider fdp(data, size);
    const int32_t threads = kThreads[fdp.ConsumeIntegralInRange<size_t>(0, 8)];
    const int32_t tz = fdp.ConsumeIntegralInRange<int32_t>(-50400, 50400);
    const RawFilterNode tree = fuzz::random_tree(fdp, vocabulary());
    fuzz::print_tree_if_asked(tree, tz);
    std::vector<int64_t> single;
    try {
        single = log.filter_events(&tree, tz, 1);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::runtime_error& e) {
        // A pattern that fails on one thread must fail the same way on several.
        try {
            log.filter_events(&tree, tz, threads);
        } catch (const std::runtime_error& again) {
            if (std::string(e.what()) == again.what()) return 0;
        }
        std::fprintf(stderr, "1 thread raised '%s', %d threads did not\n", e.what(), threads);
        std::abort();
    }
    const std::vector<int64_t> several = log.filter_events(&tree, tz, threads);
    fuzz::check_indices(single, log.event_count());
    if (single != several) {
        std::fprintf(stderr, "1 thread found %zu events, %d threads found %zu\n", single.size(),
                     threads, several.size());
        std::abort();
    }
    check_many(fdp, threads, tz);
    return 0;
}
