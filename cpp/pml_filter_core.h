// The filter scan: compiled rules, per-event state and the chunk workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pml_literals.h"
#include "pml_pattern.h"
#include "pml_resolve.h"
#include "pml_stop.h"
#include "pml_values.h"

// ---------------------------------------------------------------------------------------
// Filter scan: compiled rules, per-event state and the chunk workers
// ---------------------------------------------------------------------------------------

// Rule types of a compiled filter.
enum RuleType : int32_t {
    RULE_HEADER = 0,        // header value (or event index) compared with int_value or numbers
    RULE_PROCESS_MASK = 1,  // per-process yes/no byte
    RULE_TEXT = 2,          // a text test on a column's text (column_values' rule_text)
    RULE_NUMBER = 3,        // a column's typed number compared; never holds without a number
    RULE_TIME_OF_DAY = 4,   // the timestamp's time of day in a zone, compared like a number
    RULE_ALWAYS = 5,        // always true
};

// One leaf of a compiled filter.
struct TreeRule {
    int32_t type = RULE_ALWAYS;
    // A text rule: the column whose text it tests, and that text's slot in EventData::texts
    // (rules on the same column share one).
    const ColumnValues* column = nullptr;
    int32_t text_slot = -1;
    int32_t field_offset = 0;  // header offset, or -1 for the event index
    int32_t field_size = 0;    // 2, 4 or 8
    int32_t op_id = 0;
    uint64_t int_value = 0;
    int32_t zone_seconds = 0;  // a time-of-day rule: the zone whose clock it reads
    // The values of a list relation, ascending; header values are compared as their bits.
    std::vector<int64_t> numbers;
    Pattern regex;
    bool has_regex = false;
    // A text every match of the pattern holds (required_literal): a path without it is not
    // converted for the engine, and a grouped scan's gates look for it in any column.
    std::string regex_literal;
    // A text rule tests `plain` where `relation` says, or (is_set) whether the text is one of
    // `set`, or else the pattern; `negate` turns its answer.
    bool is_plain = false;
    TextRelation relation = TextRelation::kContains;
    PlainText plain;
    bool is_set = false;
    TextSet set;
    // Alternatives merged into this rule (merge_literal_alternatives): the rule holds when any
    // of their texts stands where its relation says; then `plain` and `relation` are unused.
    std::shared_ptr<const LiteralSet> literals;
    bool negate = false;
    std::vector<uint8_t> proc_mask_data;  // indexed by process index; non-zero passes
    // When the process indices are too sparse for a byte per index (a damaged index can be near
    // 2^32), the passing indices in ascending order take the mask's place.
    bool proc_mask_sparse = false;
    std::vector<uint32_t> proc_matches;
};

enum TreeNodeType : int32_t { NODE_AND = 0, NODE_OR = 1, NODE_RULE = 2, NODE_NOT = 3 };

// Boolean structure of a compiled filter; a parent always precedes its descendants.
struct TreeNode {
    int32_t type = NODE_AND;
    int32_t rule_idx = -1;
    std::vector<int32_t> children;
};

// One lazily resolved text of the current event; the scratch and the buffer keep their storage
// between events.
struct LazyEventText {
    bool resolved = false;
    std::optional<std::string_view> text;  // none: the event has no value of the column
    ValueScratch scratch;
    TextBuffer bytes;  // the path, written without the zero fill of a std::string
    // The text with its ASCII letters in lower case, made at most once per event when rules
    // share it (FilterScan::shared_texts); its storage is kept between events.
    bool lowered = false;
    std::string lower;
};

// The event a worker is looking at, reused for every event of its chunk.
struct EventData {
    int64_t event_index = 0;
    const uint8_t* evt = nullptr;
    EventRef ref;
    std::vector<LazyEventText> texts;  // by text slot
    PatternScratch pattern_scratch;    // this worker's regex match state
    std::string set_key;               // the folded key of a text looked up in a set
    ValueScratch number_scratch;       // storage of typed number reads
};

// Everything the workers of one filter call share, read-only.
struct FilterScan {
    const ScanContext& ctx;
    const std::vector<TreeNode>& nodes;
    const std::vector<TreeRule>& rules;
    int32_t root = 0;
    int32_t text_slots = 0;  // distinct columns whose texts rules test
    // Many rules test each text (a scan of many trees): a text is read and put in lower case
    // once per event, and each plain rule compares bytes, instead of each rule reading the
    // stored text and folding as it compares.
    bool shared_texts = false;
};

// A rule that reads only the event header or its index: no text, no allocation, never throws.
struct HeaderTest {
    int32_t field_offset = 0;  // header offset, or -1 for the event index
    int32_t field_size = 0;    // 2, 4 or 8; 0 for a process mask or an always-true rule
    int32_t op_id = 0;
    uint64_t int_value = 0;
    const uint8_t* mask = nullptr;  // process mask, when field_size is 0
    uint64_t mask_size = 0;
};

// How a worker evaluates the tree: the root flattened into the ordered operands of its AND
// chain, split into the leading header tests (checked inline) and the remaining operands
// (evaluated as subtrees, in order). The split keeps the evaluation order, so every rule that
// ran before still runs, in the same order, on the same events.
// The header tests are side-effect free, so among them the order is free: equality tests
// are merged into masked compares of 8-byte header words, checked first.
struct HeaderWordTest {
    int32_t offset = 0;
    uint64_t mask = 0;
    uint64_t value = 0;
};

struct ScanPlan {
    std::vector<HeaderWordTest> word_tests;
    std::vector<HeaderTest> header_tests;
    std::vector<int32_t> rest;
};

ScanPlan plan_scan(const FilterScan& scan);

// One worker's chunk [lo, hi) and its ascending matches.
struct WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
};

// One worker's chunk [lo, hi) and, per tree of a many-tree scan, its ascending matches.
struct ManyResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<std::vector<int64_t>> results;
};

// Workers: at most min(requested or hardware threads, 64, range / 200000), at least 1.
int32_t compute_thread_count(int64_t range_size, int32_t requested);

bool eval_tree_rule(const TreeRule& rule, const FilterScan& scan, EventData& event);
bool eval_tree(const FilterScan& scan, int32_t node_index, EventData& event);

// Scans one chunk into result.results. Stops early (with partial results) once `stop` is set
// by a failing worker; its own failures propagate as exceptions.
void worker_tree(const FilterScan& scan, const ScanPlan& plan, WorkerResult& result,
                 const std::atomic<bool>& stop);

// The trees of a group that each need one of some plain texts in one column (an operand of
// their AND chain tests them): one pass over the column's text finds the trees that may hold.
struct TreeGate {
    const TreeRule* reader = nullptr;  // a rule on the column: where its text comes from
    LiteralSet texts;                  // ids: the trees' positions in the group
    std::vector<int32_t> wide;         // trees let through by any byte of 0x80 or above
};

// A group of a grouped scan: the plan of its candidate (empty: every event) and the nodes of
// its trees, whose matches go to the worker's results from `first` on. A tree that needs a text
// is evaluated only on the events whose texts hold it (`gates`), one that needs its event's
// process to be one of some only on their events (`by_process`), the others always.
struct ScanGroup {
    ScanPlan candidate;
    std::vector<int32_t> trees;
    size_t first = 0;
    std::vector<TreeGate> gates;
    std::vector<std::vector<int32_t>> by_process;  // by process index: positions in `trees`
    std::vector<int32_t> ungated;
};
// Most (tree, process) pairs that the process gates of one scan list.
constexpr size_t kMaxProcessGateEntries = size_t{1} << 22;

// Scans one chunk for the trees of every group at once: an event that passes a group's
// candidate (its header tests, then its remaining operands) has each tree of the group
// evaluated on it; an event is entered once, whatever the groups it passes, so all trees share
// its resolved texts. The matches of a group's tree k go to result.results[first + k].
// The groups an event may pass, by its event class and operation number read from its header:
// a group whose candidate needs one class and operation is listed under them, the others are
// tried on every event.
struct GroupDispatch {
    uint32_t classes = 0;                      // rows of the table: class numbers below this
    uint32_t operations = 0;                   // columns: operation numbers below this
    std::vector<std::vector<uint32_t>> table;  // by class * operations + operation
    std::vector<uint32_t> always;
};
// Largest table a dispatch uses; beyond it every group is tried on every event.
constexpr size_t kMaxDispatchCells = size_t{1} << 16;

void worker_groups(const FilterScan& scan, const std::vector<ScanGroup>& groups,
                   const GroupDispatch& dispatch, ManyResult& result,
                   const std::atomic<bool>& stop);

// Runs work(t, stop) for t in [0, n), each on its own thread (on the calling one when n is 1
// and there is no deadline); nothing when the deadline is due before the start. A failing
// worker sets `stop` for the others, and its exception is rethrown here once every worker has
// returned. With a `deadline`, this thread waits and polls it every kPollInterval; a stop sets
// `stop` and throws CallStopped once the workers have returned, so workers look at `stop` every
// few thousand events at most.
void run_workers(int32_t n, const Deadline* deadline,
                 const std::function<void(int32_t, const std::atomic<bool>&)>& work);

// Scans [lo, hi) on up to compute_thread_count workers and returns the ascending matches.
// A worker's failure is rethrown here after every worker has been joined. With a `deadline`,
// the workers run on their own threads while this one waits and polls it; a stop throws
// CallStopped once every worker has returned (within a few milliseconds: workers look for
// it at every event that needs more than the header).
std::vector<int64_t> run_scan(const FilterScan& scan, int64_t lo, int64_t hi, int32_t num_threads,
                              const Deadline* deadline = nullptr);

// The nodes of one group of a grouped scan: its candidate (-1 for none) and its trees.
struct GroupNodes {
    int32_t candidate = -1;
    std::vector<int32_t> trees;
};

// Scans [lo, hi) once for every tree of every group (nodes of `scan`), each group's trees
// evaluated on the events that pass its candidate, and returns per group, per tree, the
// ascending matches. Threads, failures and stops as run_scan.
std::vector<std::vector<std::vector<int64_t>>> run_group_scan(const FilterScan& scan,
                                                              const std::vector<GroupNodes>& groups,
                                                              int64_t lo, int64_t hi,
                                                              int32_t num_threads,
                                                              const Deadline* deadline = nullptr);
