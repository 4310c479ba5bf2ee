// Filter compilation: a rule tree checked against the vocabulary and turned into the flat form
// the scan evaluates, and the narrowing of the scanned range by the rules every match obeys.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_consts.h"
#include "pml_filter_core.h"
#include "pml_pattern.h"
#include "pml_preprocess.h"
#include "pml_reader.h"

// How deep a filter tree may nest: its root lies at depth 0, and a node deeper than this is
// refused ("nested too deeply") before any recursion over the tree could exhaust the stack.
constexpr int32_t kMaxFilterDepth = 1000;

inline CoreValueError filter_depth_error() {
    return CoreValueError(ErrorKind::kBadFilter, "Filter tree is nested too deeply");
}

// Uncompiled filter tree as the caller wrote it: AND/OR with two or more children, NOT with
// one, LEAF a rule [field, op, value] with its value classified; the value of a list relation
// ("in", "not_in") is `items`, each item a LEAF holding one value.
struct RawFilterNode {
    enum Type { AND = 0, OR = 1, NOT = 2, LEAF = 3 };
    Type type = LEAF;
    std::vector<RawFilterNode> children;
    std::string field_name;
    std::string op;
    std::string value_str;
    double value_num = 0;
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
    bool value_is_list = false;
    std::vector<RawFilterNode> items;
};

// The names an exact-name rule ("^Name$") may be turned into a number by: built once per
// facade from its name tables.
struct ExactNames {
    pml_pre::OpNameMap operations;
    pml_pre::ResultNameMap results;
    // How many table entries carry each (upper-case) name: operations and sub-operations, and
    // result codes.
    std::unordered_map<std::string, uint32_t> operation_counts;
    std::unordered_map<std::string, uint32_t> result_counts;
    // Each (upper-case) sub-operation name to the file-system operation whose events show it.
    std::unordered_map<std::string, uint32_t> sub_operation_parents;
};
ExactNames build_exact_names(const NameTables& names);

// One converted filter rule, before it becomes a TreeRule.
struct PreprocessedLeaf {
    int32_t field_id = 0;
    int32_t op_id = 0;
    int64_t int_value = 0;
    int32_t zone_seconds = 0;  // a time-of-day rule: the zone whose clock it reads
    std::string str_value;
    std::vector<int64_t> int_values;      // a list relation's numbers, ascending
    std::vector<std::string> str_values;  // a list relation's texts
    bool is_text = false;                 // a rule on a column's text (else on a number)
    Pattern regex;
    bool has_regex = false;
};

// Node and rule vectors the workers evaluate, and the leaves in tree order.
struct CompiledFilter {
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    std::vector<int32_t> text_fields;  // the column of each text slot
    int32_t root = 0;
};

// Compiles a tree against an open log; raises the vocabulary errors, and filter_depth_error for
// a tree deeper than kMaxFilterDepth.
CompiledFilter compile_filter(const RawFilterNode& tree, const ExactNames& exact,
                              int32_t tz_offset_seconds, const PmlReader& reader);

// Merges, in every OR node but `root`, the alternatives that test plain ASCII texts on the same
// column (not negated) into one rule holding a LiteralSet of their texts, when there are at
// least kMinLiterals of them: one pass over the event's text instead of a comparison each. The
// merged rule reads the text in lower case (FilterScan::shared_texts).
constexpr size_t kMinLiterals = 4;
void merge_literal_alternatives(CompiledFilter& compiled, int32_t root);

// Folds, below `root`, each largest subtree whose rules all test the event's process (or
// nothing an event can change) into one process rule: its answer per process, computed here
// once, instead of the subtree walked for every event. A subtree that would hold for process
// indices beyond the log's processes stays as it is.
void fold_process_subtrees(CompiledFilter& compiled, int32_t root);

// Settles, in the trees at `trees`, the rules on values that the AND chain at `candidate`
// requires to equal something (a header field: event class, operation number, result; or a
// column's ASCII text, as the operation's name): each is true or false on every event the
// candidate passes, and the parts it decides are folded away (a decided tree becomes an empty
// AND, always true, or an empty OR, never). The trees must be evaluated only on events the
// candidate passes, and their nodes must be theirs alone.
void settle_by_candidate(CompiledFilter& compiled, int32_t candidate,
                         const std::vector<int32_t>& trees);

// Whether the log's event timestamps never decrease (a pass over every header).
bool timestamps_in_order(const PmlReader& reader);

// Narrows [lo, hi) by the event-index rules, and by the timestamp rules when `ordered()` says
// the timestamps never decrease (asked only for such a rule), that every match must satisfy.
void narrow_range(const RawFilterNode& tree, const CompiledFilter& compiled,
                  const PmlReader& reader, const std::function<bool()>& ordered, int64_t& lo,
                  int64_t& hi);
