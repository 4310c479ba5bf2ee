// Races for ThreadSanitizer: (1) two first filters on a fresh log, both building the reverse name
// maps; (2) several threads filtering one open log while another thread closes it. Exits non-zero
// on a wrong result; ThreadSanitizer reports data races itself (and fails the run with
// TSAN_OPTIONS=halt_on_error=1).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "filter_log_data.h"
#include "fuzz_common.h"
#include "vantrel.h"

namespace {

RawFilterNode leaf(const char* field, const char* op, const char* value) {
    RawFilterNode node;
    node.field_name = field;
    node.op = op;
    node.value_str = value;
    return node;
}

RawFilterNode node_of(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode node;
    node.type = type;
    node.children = std::move(children);
    return node;
}

// Exact operation and result names go through the reverse name maps; the detail and path
// patterns make each event cost a little, so that scans overlap with the close.
RawFilterNode name_tree() {
    return node_of(RawFilterNode::OR,
                   {leaf("operation", "regex", "^RegOpenKey$"), leaf("result", "regex", "^SUCCESS$"),
                    leaf("operation", "regex", "^TCP Connect$")});
}

RawFilterNode busy_tree() {
    return node_of(RawFilterNode::OR, {leaf("detail", "regex", "z{3}|q.*q.*q"),
                                       leaf("path", "regex", "windows"),
                                       node_of(RawFilterNode::NOT, {leaf("pid", ">=", "0")})});
}

void fail(const char* what) {
    std::fprintf(stderr, "race_test: %s\n", what);
    std::exit(1);
}

std::unique_ptr<Vantrel> open_log(const fuzz::MemFile& file) {
    return std::make_unique<Vantrel>(file.path);
}

void first_filters_race(const fuzz::MemFile& file, int rounds) {
    const RawFilterNode tree = name_tree();
    const std::vector<int64_t> expected = open_log(file)->filter_events(&tree, 0, 1);
    if (expected.empty()) fail("the name filter matches nothing");
    for (int r = 0; r < rounds; ++r) {
        const std::unique_ptr<Vantrel> log = open_log(file);
        std::atomic<int> ready{0};
        std::vector<int64_t> got[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                got[t] = log->filter_events(&tree, 0, 1 + t);
            });
        }
        for (std::thread& th : threads) th.join();
        if (got[0] != expected || got[1] != expected) fail("racing first filters disagree");
    }
}

void filter_while_closing(const fuzz::MemFile& file, int rounds) {
    const RawFilterNode tree = busy_tree();
    const std::vector<int64_t> expected = open_log(file)->filter_events(&tree, 0, 1);
    if (expected.empty()) fail("the busy filter matches nothing");
    for (int r = 0; r < rounds; ++r) {
        const std::unique_ptr<Vantrel> log = open_log(file);
        std::atomic<bool> stop{false};
        std::atomic<int> scans{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!stop.load()) {
                    const std::vector<int64_t> got = log->filter_events(&tree, 0, 1 + t);
                    // A scan sees either the whole open log or, once closed, an empty one.
                    if (got != expected && !got.empty()) fail("a scan during close went wrong");
                    scans.fetch_add(1);
                }
            });
        }
        while (scans.load() < 4 * (r % 3)) std::this_thread::yield();
        log->close();
        if (!log->filter_events(&tree, 0, 2).empty()) fail("a closed log still matches events");
        stop.store(true);
        for (std::thread& th : threads) th.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    fuzz::MemFile& file = fuzz::shared_mem_file();
    fuzz::store(file, kFilterLog, sizeof kFilterLog);
    first_filters_race(file, rounds);
    filter_while_closing(file, rounds);
    std::printf("race_test: %d rounds passed\n", rounds);
    return 0;
}
