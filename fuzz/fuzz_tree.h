// Random filter trees for the filter fuzz targets and the race test: fields, operators and values
// drawn from the filter vocabulary and from the texts of a real log, mixed with random bytes.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

#include "vantrel.h"

namespace fuzz {

struct Vocabulary {
    std::vector<std::string> fields;
    std::vector<std::string> operators;
    std::vector<std::string> values;    // texts and numbers a rule may compare with
    std::vector<std::string> patterns;  // regular expressions, sound and broken
};

// Words of the filter language plus the column texts of every event of `log`.
Vocabulary build_vocabulary(const Vantrel& log);

RawFilterNode random_tree(FuzzedDataProvider& fdp, const Vocabulary& vocab, int depth = 0);

// The tree as Python filter data, for reproducing a finding (set FUZZ_PRINT_TREE=1).
std::string describe(const RawFilterNode& node);
void print_tree_if_asked(const RawFilterNode& node, int32_t tz);

// The valid log embedded in the fuzz targets, opened once from a memory file.
const Vantrel& embedded_log();

// Checks that `indices` are strictly ascending event indices of a log of `count` events.
void check_indices(const std::vector<int64_t>& indices, int64_t count);

}  // namespace fuzz
