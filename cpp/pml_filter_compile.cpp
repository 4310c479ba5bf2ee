#include "pml_filter_compile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "pml_event.h"
#include "pml_utils.h"
#include "pml_values.h"

namespace {

using namespace pml_event;

// A number truncated toward zero, when it is finite and fits 64 bits.
std::optional<int64_t> truncated(double v) {
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Integer value of a rule on event_index, pid, parent_pid, tid or session.
int64_t integer_value(const RawFilterNode& node, const std::string& canonical,
                      const std::string& text) {
    if (node.value_is_num) {
        if (auto v = truncated(node.value_num)) return *v;
        throw pml_pre::invalid_integer_error(canonical, text);
    }
    const int64_t v = pml_pre::convert_int(text);
    if (v == -1 && pml_pre::trim(text) != "-1")
        throw pml_pre::invalid_integer_error(canonical, text);
    return v;
}

int64_t bool_value(const RawFilterNode& node, const std::string& canonical,
                   const std::string& text) {
    if (node.value_is_bool) return node.value_bool ? 1 : 0;
    if (node.value_is_num) return node.value_num != 0 ? 1 : 0;  // NaN counts as not 0
    const int32_t v = pml_pre::convert_bool(text);
    if (v < 0) throw pml_pre::invalid_bool_error(canonical, text);
    return v;
}

// The text of a numeric value that arrived without one.
std::string number_text(double v) {
    if (auto t = truncated(v)) return std::to_string(*t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// An operation whose table name every row of it shows unchanged: network operations are shown
// with their protocol, and file-system operations with sub-operations by the sub-operation's
// name, so a name pattern for those is tested against the shown text instead.
bool operation_name_is_shown(uint32_t event_class, uint32_t operation) {
    if (event_class == kClassNetwork) return false;
    return !(event_class == kClassFileSystem && fs_has_sub_op(static_cast<uint16_t>(operation)));
}

bool compare_signed(int64_t v, int64_t value, int32_t op_id) {
    switch (op_id) {
        case pml_pre::OP_ID_EQ:
            return v == value;
        case pml_pre::OP_ID_NE:
            return v != value;
        case pml_pre::OP_ID_LE:
            return v <= value;
        case pml_pre::OP_ID_GE:
            return v >= value;
        case pml_pre::OP_ID_LT:
            return v < value;
        case pml_pre::OP_ID_GT:
            return v > value;
        default:
            return false;
    }
}

// A number against a leaf's value or, for a list relation, its values.
bool number_holds(const PreprocessedLeaf& leaf, int64_t v) {
    if (pml_pre::is_list_op(leaf.op_id))
        return (leaf.op_id == pml_pre::OP_ID_IN) ==
               std::binary_search(leaf.int_values.begin(), leaf.int_values.end(), v);
    return compare_signed(v, leaf.int_value, leaf.op_id);
}

TextRelation text_relation(int32_t op_id) {
    switch (op_id) {
        case pml_pre::OP_ID_EQUALS_TEXT:
        case pml_pre::OP_ID_NOT_EQUALS_TEXT:
            return TextRelation::kEquals;
        case pml_pre::OP_ID_BEGINS_WITH:
            return TextRelation::kBegins;
        case pml_pre::OP_ID_ENDS_WITH:
            return TextRelation::kEnds;
        default:
            return TextRelation::kContains;
    }
}

// How a text rule tests one text: a literal relation, a set, or the pattern (whose plain
// substrings are searched without the regex engine). Negated relations are answered by the
// caller.
struct TextTest {
    bool is_plain = false;
    TextRelation relation = TextRelation::kContains;
    PlainText plain;
    bool is_set = false;
    TextSet set;
    const Pattern* regex = nullptr;
};

TextTest text_test_of(const PreprocessedLeaf& leaf) {
    TextTest test;
    if (pml_pre::is_list_op(leaf.op_id)) {
        test.is_set = true;
        test.set = make_text_set(leaf.str_values);
    } else if (pml_pre::is_literal_text_op(leaf.op_id)) {
        test.is_plain = true;
        test.relation = text_relation(leaf.op_id);
        test.plain = make_plain_text(leaf.str_value);
    } else if (auto substr = pml_pre::is_plain_substring(leaf.str_value)) {
        test.is_plain = true;
        test.plain = make_plain_text(*substr);
    } else {
        test.regex = &leaf.regex;
    }
    return test;
}

bool text_holds(const TextTest& test, std::string_view text, PatternScratch& scratch,
                std::string& key) {
    if (test.is_plain) return plain_test(test.plain, text, test.relation);
    if (test.is_set) return text_set_contains(test.set, text, key);
    return pattern_search(*test.regex, text, scratch);
}

// Yes/no per process index for a process-property rule. A log without processes gets a mask
// that no event passes: no process there satisfies the rule.
// Largest byte mask a process rule may use, given the number of processes; sound logs number
// their processes densely from 0.
size_t dense_mask_limit(size_t process_count) {
    return std::max<size_t>(65536, 16 * process_count);
}

// A text column over the log's processes, each distinct text once: rule sets test many texts
// against few processes, most of which share their texts.
struct ProcessColumn {
    std::vector<std::string_view> texts;           // distinct, as the column shows them
    std::vector<std::vector<uint32_t>> processes;  // the indices of the processes showing each
    std::string lowered;                           // every text with ASCII letters lowered, in turn
    std::vector<size_t> ends;                      // where each text ends in `lowered`
};

const ProcessColumn& process_column(std::unordered_map<int32_t, ProcessColumn>& columns,
                                    const ProcessMap& processes, int32_t field_id) {
    auto [at, fresh] = columns.try_emplace(field_id);
    ProcessColumn& column = at->second;
    if (!fresh) return column;
    std::unordered_map<std::string_view, size_t> seen;
    for (const auto& [index, proc] : processes) {
        const std::string_view text = process_text(&proc, field_id);
        const auto [found, added] = seen.try_emplace(text, column.texts.size());
        if (added) {
            column.texts.push_back(text);
            column.processes.emplace_back();
            column.lowered.append(text);
            column.ends.push_back(column.lowered.size());
        }
        column.processes[found->second].push_back(index);
    }
    for (char& c : column.lowered) c = pml_pre::ascii_lower(c);
    return column;
}

// Which of a column's texts hold the ASCII `needle` (in lower case): one search through them
// all, where a find that runs over a text's end does not count.
void mark_containing(const ProcessColumn& column, std::string_view needle,
                     std::vector<uint8_t>& hits) {
    if (needle.empty()) {
        std::fill(hits.begin(), hits.end(), 1);
        return;
    }
    const std::string_view all = column.lowered;
    size_t from = 0;
    for (;;) {
        const size_t at = all.find(needle, from);
        if (at == std::string_view::npos) return;
        const auto t = static_cast<size_t>(
            std::upper_bound(column.ends.begin(), column.ends.end(), at) - column.ends.begin());
        if (at + needle.size() <= column.ends[t]) {
            hits[t] = 1;
            from = column.ends[t];
        } else {
            from = at + 1;
        }
    }
}

// The process test of a rule: a byte per process index, or the sorted passing indices when the
// indices are too sparse for that. Each distinct text is tested once, here.
void build_process_mask(TreeRule& rule, const ProcessMap& processes, const PreprocessedLeaf& leaf,
                        std::unordered_map<int32_t, ProcessColumn>& columns) {
    uint32_t max_index = 0;
    for (const auto& kv : processes) max_index = std::max(max_index, kv.first);
    rule.proc_mask_sparse = static_cast<size_t>(max_index) >= dense_mask_limit(processes.size());
    std::vector<uint8_t>& mask = rule.proc_mask_data;
    if (!rule.proc_mask_sparse)
        mask.assign(processes.empty() ? 1 : static_cast<size_t>(max_index) + 1, 0);
    auto pass = [&rule, &mask](uint32_t index) {
        if (rule.proc_mask_sparse) {
            rule.proc_matches.push_back(index);
        } else {
            mask[index] = 1;
        }
    };
    if (!leaf.is_text) {
        for (const auto& [index, proc] : processes)
            if (number_holds(leaf, process_number(&proc, leaf.field_id))) pass(index);
        return;
    }
    const ProcessColumn& column = process_column(columns, processes, leaf.field_id);
    const TextTest test = text_test_of(leaf);
    std::vector<uint8_t> hits(column.texts.size(), 0);
    if (test.is_plain && test.plain.folded.empty() && test.relation == TextRelation::kContains) {
        mark_containing(column, test.plain.ascii_lower, hits);
    } else if (test.is_plain && test.relation == TextRelation::kContains &&
               !test.plain.ascii_run.empty()) {
        // Only the texts that hold the text's longest ASCII run may hold the text.
        mark_containing(column, test.plain.ascii_run, hits);
        for (size_t t = 0; t < column.texts.size(); ++t)
            if (hits[t]) hits[t] = plain_search(test.plain, column.texts[t]);
    } else {
        PatternScratch scratch;
        std::string key;
        for (size_t t = 0; t < column.texts.size(); ++t)
            hits[t] = text_holds(test, column.texts[t], scratch, key);
    }
    const bool negate = pml_pre::is_negated_op(leaf.op_id);
    for (size_t t = 0; t < column.texts.size(); ++t)
        if (negate != static_cast<bool>(hits[t]))
            for (const uint32_t index : column.processes[t]) pass(index);
    std::sort(rule.proc_matches.begin(), rule.proc_matches.end());
}

int32_t add_rule_node(CompiledFilter& out, TreeRule rule) {
    out.rules.push_back(std::move(rule));
    TreeNode node;
    node.type = NODE_RULE;
    node.rule_idx = static_cast<int32_t>(out.rules.size() - 1);
    out.nodes.push_back(std::move(node));
    return static_cast<int32_t>(out.nodes.size() - 1);
}

// The time of day of the event's timestamp on the clock of the rule's zone.
TreeRule time_of_day_rule(const PreprocessedLeaf& leaf) {
    TreeRule rule;
    rule.type = RULE_TIME_OF_DAY;
    rule.op_id = leaf.op_id;
    rule.int_value = static_cast<uint64_t>(leaf.int_value);
    rule.numbers = leaf.int_values;
    rule.zone_seconds = leaf.zone_seconds;
    return rule;
}

TreeRule header_rule(int32_t offset, int32_t size, int32_t op_id, uint64_t value) {
    TreeRule rule;
    rule.type = RULE_HEADER;
    rule.field_offset = offset;
    rule.field_size = size;
    rule.op_id = op_id;
    rule.int_value = value;
    return rule;
}

TreeRule list_header_rule(int32_t offset, int32_t size, const PreprocessedLeaf& leaf) {
    TreeRule rule = header_rule(offset, size, leaf.op_id, static_cast<uint64_t>(leaf.int_value));
    rule.numbers = leaf.int_values;
    return rule;
}

// A text rule on a column; rules on the same column share the event's text.
TreeRule text_rule(CompiledFilter& out, const PreprocessedLeaf& leaf) {
    TreeRule rule;
    rule.type = RULE_TEXT;
    rule.column = column_values(leaf.field_id);
    const auto slot = std::find(out.text_fields.begin(), out.text_fields.end(), leaf.field_id);
    rule.text_slot = static_cast<int32_t>(slot - out.text_fields.begin());
    if (slot == out.text_fields.end()) out.text_fields.push_back(leaf.field_id);
    rule.op_id = leaf.op_id;
    TextTest test = text_test_of(leaf);
    rule.is_plain = test.is_plain;
    rule.relation = test.relation;
    rule.plain = std::move(test.plain);
    rule.is_set = test.is_set;
    rule.set = std::move(test.set);
    rule.negate = pml_pre::is_negated_op(leaf.op_id);
    if (test.regex) {
        rule.regex = leaf.regex;
        rule.has_regex = leaf.has_regex;
        rule.regex_literal = required_literal(leaf.str_value);
    }
    return rule;
}

// A rule on a column's typed number, for numbers that the event header does not hold.
TreeRule number_rule(const PreprocessedLeaf& leaf) {
    TreeRule rule;
    rule.type = RULE_NUMBER;
    rule.column = column_values(leaf.field_id);
    rule.op_id = leaf.op_id;
    rule.int_value = static_cast<uint64_t>(leaf.int_value);
    rule.numbers = leaf.int_values;
    return rule;
}

uint64_t timestamp_key(const PmlReader& reader, int64_t index) {
    const int64_t off = reader.event_offsets()[static_cast<size_t>(index)];
    if (!header_fits(off, reader.mmap_size())) return 0;
    return rd_u64(reader.mmap_data() + off + kTimestampAt);
}

// First index of [lo, hi) whose timestamp is at least (or, with `strict`, above) threshold.
// Unreadable events count as earlier than any threshold.
int64_t bisect_timestamp(const PmlReader& reader, int64_t lo, int64_t hi, uint64_t threshold,
                         bool strict) {
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const uint64_t ts = timestamp_key(reader, mid);
        if (strict ? ts > threshold : ts >= threshold) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Leaves (by tree-order index) that every match must satisfy: reached from the root through
// AND nodes only. Walks the whole tree so that leaf numbering matches compilation.
void collect_required_leaves(const RawFilterNode& node, bool required, size_t& leaf_counter,
                             std::vector<size_t>& out) {
    switch (node.type) {
        case RawFilterNode::AND:
        case RawFilterNode::OR:
            for (const RawFilterNode& child : node.children)
                collect_required_leaves(child, required && node.type == RawFilterNode::AND,
                                        leaf_counter, out);
            break;
        case RawFilterNode::NOT:
            if (!node.children.empty())
                collect_required_leaves(node.children[0], false, leaf_counter, out);
            break;
        case RawFilterNode::LEAF:
            if (required) out.push_back(leaf_counter);
            ++leaf_counter;
            break;
    }
}

// A name (of "^Name$", or of an equality rule) naming an operation whose shown name is its table
// name: the (class, operation).
// A name that more than one table entry carries (in any class, or as a sub-operation) is shown
// by events of several numbers, so it stays a pattern.
// The exact-name pattern also finds a name written with '_' for its blanks; an equality rule
// (`underscores` false) finds the name only as written.
bool exact_operation(const ExactNames& exact, const std::string& name, bool underscores,
                     std::pair<uint32_t, uint32_t>& out) {
    std::string key = pml_pre::to_upper(name);
    const auto count = exact.operation_counts.find(key);
    if (count != exact.operation_counts.end() && count->second > 1) return false;
    // The reverse map also holds each name with '_' for its blanks: an equality rule takes
    // only names that rows show.
    if (!underscores && count == exact.operation_counts.end()) return false;
    auto it = exact.operations.find(key);
    if (it == exact.operations.end() && underscores) {
        std::replace(key.begin(), key.end(), ' ', '_');
        it = exact.operations.find(key);
    }
    if (it == exact.operations.end()) return false;
    if (!operation_name_is_shown(it->second.first, it->second.second)) return false;
    out = it->second;
    return true;
}

// The file-system operation whose events alone show a sub-operation name, when no other
// operation or sub-operation has that name.
std::optional<uint32_t> sub_operation_parent(const ExactNames& exact, const std::string& name) {
    const std::string key = pml_pre::to_upper(name);
    const auto count = exact.operation_counts.find(key);
    if (count == exact.operation_counts.end() || count->second != 1) return std::nullopt;
    const auto parent = exact.sub_operation_parents.find(key);
    if (parent == exact.sub_operation_parents.end()) return std::nullopt;
    return parent->second;
}

// A name naming exactly one result code. Names shared by several codes stay patterns so
// that every code of that name matches.
bool exact_result(const ExactNames& exact, const std::string& name, uint32_t& out) {
    const std::string key = pml_pre::to_upper(name);
    auto it = exact.results.find(key);
    if (it == exact.results.end()) return false;
    auto count = exact.result_counts.find(key);
    if (count != exact.result_counts.end() && count->second > 1) return false;
    out = it->second;
    return true;
}

// The number a comparable column's rule compares with, from one value of the rule.
int64_t number_value(const RawFilterNode& value, int32_t field_id, const std::string& canonical,
                     int32_t tz_offset_seconds) {
    using namespace pml_pre;
    std::string text = value.value_str;
    if (value.value_is_num && text.empty()) text = number_text(value.value_num);
    switch (field_id) {
        case FID_EVENT_CLASS: {
            int64_t v = -1;
            if (value.value_is_num) {
                const std::optional<int64_t> n = truncated(value.value_num);
                if (n && *n >= 0 && *n <= INT32_MAX) v = *n;
            } else {
                v = convert_event_class(text);
            }
            if (v < 0) throw unknown_event_class_error(text);
            return v;
        }
        case FID_DURATION: {
            const int64_t ticks = value.value_is_num ? seconds_to_ticks(value.value_num)
                                                     : convert_duration_to_ticks(text);
            if (ticks < 0) throw invalid_duration_error(text);
            return ticks;
        }
        case FID_TIMESTAMP: {
            const uint64_t ft = convert_timestamp_to_filetime(text, tz_offset_seconds);
            if (ft == 0) throw invalid_timestamp_error(text);
            return static_cast<int64_t>(ft);
        }
        case FID_AUTHENTICATION_ID:
            if (!value.value_is_num) {
                // A text that is no logon id was compared as -1 before; it is refused now.
                const int64_t v = convert_authentication_id(text);
                if (v == -1 && trim(text) != "-1") throw invalid_integer_error(canonical, text);
                return v;
            }
            return integer_value(value, canonical, text);
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT:
            return bool_value(value, canonical, text);
        default:
            // The event index, process numbers, the thread and every typed number column.
            return integer_value(value, canonical, text);
    }
}

// A text a literal or list relation looks for: UTF-8, as the texts it is tested on.
std::string literal_text(const RawFilterNode& value, const std::string& canonical) {
    std::string text = value.value_str;
    if (value.value_is_num && text.empty()) text = number_text(value.value_num);
    if (!is_utf8(text))
        throw CoreValueError(ErrorKind::kBadFilter,
                             "Text for '" + canonical + "' is not valid UTF-8");
    return text;
}

// A regular expression rule, or an equality rule, on the operation or the result: turned into a
// number compare when the name stands for one number and rows show it unchanged.
bool exact_name_leaf(const ExactNames& exact, const std::string& name, bool from_pattern,
                     PreprocessedLeaf& leaf) {
    using namespace pml_pre;
    const int32_t op_id = leaf.op_id == OP_ID_NOT_EQUALS_TEXT ? OP_ID_NE : OP_ID_EQ;
    if (leaf.field_id == FID_OPERATION_REGEX) {
        std::pair<uint32_t, uint32_t> value;
        if (!exact_operation(exact, name, from_pattern, value)) return false;
        // Both halves are needed: operation numbers repeat across event classes.
        leaf.field_id = FID_OPERATION_EXACT;
        leaf.op_id = op_id;
        leaf.int_value = static_cast<int64_t>(lut_key(value.first, value.second));
        return true;
    }
    if (leaf.field_id == FID_RESULT_REGEX) {
        uint32_t code = 0;
        if (!exact_result(exact, name, code)) return false;
        leaf.field_id = FID_RESULT_EXACT;
        leaf.op_id = op_id;
        leaf.int_value = code;
        return true;
    }
    return false;
}

void text_leaf(const RawFilterNode& node, const ExactNames& exact, const std::string& canonical,
               PreprocessedLeaf& leaf) {
    using namespace pml_pre;
    leaf.is_text = true;
    if (is_list_op(leaf.op_id)) {
        for (const RawFilterNode& item : node.items)
            leaf.str_values.push_back(literal_text(item, canonical));
        return;
    }
    if (leaf.op_id != OP_ID_REGEX) {
        leaf.str_value = literal_text(node, canonical);
        if (leaf.op_id == OP_ID_EQUALS_TEXT || leaf.op_id == OP_ID_NOT_EQUALS_TEXT)
            exact_name_leaf(exact, leaf.str_value, false, leaf);
        return;
    }
    std::string text = node.value_str;
    if (node.value_is_num && text.empty()) text = number_text(node.value_num);
    if (const std::optional<std::string> name = is_exact_regex(text))
        if (exact_name_leaf(exact, *name, true, leaf)) return;
    leaf.str_value = text;
    leaf.regex = compile_pattern(text);
    leaf.has_regex = true;
}

// A time of day of one value of a rule, and the zone whose clock the text reads.
int64_t time_of_day_value(const RawFilterNode& value, int32_t tz_offset_seconds,
                          int32_t& zone_seconds) {
    std::string text = value.value_str;
    if (value.value_is_num && text.empty()) text = number_text(value.value_num);
    const int64_t ticks = pml_pre::convert_time_of_day(text, tz_offset_seconds, zone_seconds);
    if (ticks < 0) throw pml_pre::invalid_time_of_day_error(text);
    return ticks;
}

// A time-of-day rule compares on the clock of the zone its value names (else the display zone).
// The values of a list are moved to the display zone's clock, where equal instants stay equal.
void time_of_day_leaf(const RawFilterNode& node, int32_t tz_offset_seconds,
                      PreprocessedLeaf& leaf) {
    leaf.zone_seconds = tz_offset_seconds;
    if (!node.value_is_list) {
        leaf.int_value = time_of_day_value(node, tz_offset_seconds, leaf.zone_seconds);
        return;
    }
    constexpr int64_t kDay = static_cast<int64_t>(pml_time::kTicksPerDay);
    for (const RawFilterNode& item : node.items) {
        int32_t zone = 0;
        const int64_t ticks = time_of_day_value(item, tz_offset_seconds, zone);
        const int64_t shift = (int64_t{tz_offset_seconds} - zone) * pml_time::kTicksPerSecond;
        leaf.int_values.push_back(((ticks + shift) % kDay + kDay) % kDay);
    }
    std::sort(leaf.int_values.begin(), leaf.int_values.end());
}

PreprocessedLeaf preprocess_leaf(const RawFilterNode& node, const ExactNames& exact,
                                 int32_t tz_offset_seconds) {
    using namespace pml_pre;
    const std::string canonical = normalize_field_name(node.field_name);
    if (canonical.empty()) throw unknown_field_error(node.field_name);
    const FieldMeta* meta = get_field_meta(canonical);
    if (!meta) throw unknown_field_error(node.field_name);
    if (!meta->filterable) throw not_filterable_error(node.field_name);
    const int32_t op_id = parse_operator(node.op);
    if (op_id < 0) throw unknown_operator_error(node.op);
    if (!op_allowed(*meta, op_id)) throw unsupported_operator_error(node.op, node.field_name);
    if (is_list_op(op_id) != node.value_is_list) throw list_value_error(node.op, is_list_op(op_id));

    PreprocessedLeaf leaf;
    leaf.field_id = meta->field_id;
    leaf.op_id = op_id;
    if (meta->allows_regex) {
        text_leaf(node, exact, canonical, leaf);
    } else if (meta->field_id == FID_TIME_OF_DAY) {
        time_of_day_leaf(node, tz_offset_seconds, leaf);
    } else if (node.value_is_list) {
        for (const RawFilterNode& item : node.items)
            leaf.int_values.push_back(
                number_value(item, meta->field_id, canonical, tz_offset_seconds));
        std::sort(leaf.int_values.begin(), leaf.int_values.end());
    } else {
        leaf.int_value = number_value(node, meta->field_id, canonical, tz_offset_seconds);
    }
    return leaf;
}

int32_t add_node(CompiledFilter& out, int32_t type, std::vector<int32_t> children) {
    TreeNode node;
    node.type = type;
    node.children = std::move(children);
    out.nodes.push_back(std::move(node));
    return static_cast<int32_t>(out.nodes.size() - 1);
}

// Rule sets repeat rules (selections shared by many detections): a rule written alike is
// converted once per compile, and its leaf and single rule copied for each later occurrence.
struct SeenLeaf {
    size_t leaf = 0;
    int32_t rule = -1;  // the rule it became, when it became exactly one rule node
};
using LeafMemo = std::unordered_map<std::string, SeenLeaf>;

// What one compile learns once for all its rules.
struct CompileState {
    LeafMemo memo;
    std::unordered_map<int32_t, ProcessColumn> process_columns;
};

void append_value_key(const RawFilterNode& value, std::string& key) {
    const auto flags = static_cast<char>(value.value_is_num | value.value_is_bool << 1 |
                                         value.value_bool << 2 | value.value_is_list << 3);
    key += flags;
    char number[sizeof(double)];
    std::memcpy(number, &value.value_num, sizeof number);
    key.append(number, sizeof number);
    const uint64_t size = value.value_str.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key += value.value_str;
}

// The same key for two leaves exactly when they have the same field, operator and value(s).
std::string leaf_key(const RawFilterNode& node) {
    std::string key = node.field_name;
    key += '\0';
    key += node.op;
    key += '\0';
    append_value_key(node, key);
    for (const RawFilterNode& item : node.items) append_value_key(item, key);
    return key;
}

int32_t add_memo_rule(CompiledFilter& out, SeenLeaf* seen, TreeRule rule) {
    const int32_t n = add_rule_node(out, std::move(rule));
    if (seen) seen->rule = out.nodes[static_cast<size_t>(n)].rule_idx;
    return n;
}

// The nodes of one rule; returns the first of them.
int32_t convert_leaf(const RawFilterNode& node, const ExactNames& exact, int32_t tz_offset_seconds,
                     const PmlReader& reader, CompiledFilter& out, CompileState& state) {
    using namespace pml_pre;
    auto [found, fresh] = state.memo.try_emplace(leaf_key(node));
    SeenLeaf* seen = &found->second;
    if (fresh) {
        seen->leaf = out.leaves.size();
        out.leaves.push_back(preprocess_leaf(node, exact, tz_offset_seconds));
    } else {
        PreprocessedLeaf copy = out.leaves[seen->leaf];
        out.leaves.push_back(std::move(copy));
        if (seen->rule >= 0) {
            TreeRule rule = out.rules[static_cast<size_t>(seen->rule)];
            return add_rule_node(out, std::move(rule));
        }
        seen = nullptr;  // made of several nodes: converted again from its leaf
    }
    const PreprocessedLeaf& leaf = out.leaves.back();
    const int32_t fid = leaf.field_id;
    const int32_t m = static_cast<int32_t>(out.nodes.size());
    if (fid == FID_OPERATION_EXACT) {
        // Event class and operation number, both equal (or, for "not equal", not both).
        const uint64_t key = static_cast<uint64_t>(leaf.int_value);
        const bool negated = leaf.op_id == OP_ID_NE;
        if (negated) add_node(out, NODE_NOT, {m + 1});
        const int32_t and_node = add_node(out, NODE_AND, {});
        const int32_t class_node =
            add_rule_node(out, header_rule(kEventClassAt, 4, OP_ID_EQ, key >> 16));
        const int32_t op_node =
            add_rule_node(out, header_rule(kOperationAt, 2, OP_ID_EQ, key & 0xFFFF));
        out.nodes[static_cast<size_t>(and_node)].children = {class_node, op_node};
        return m;
    }
    if (fid == FID_TIME_OF_DAY) return add_rule_node(out, time_of_day_rule(leaf));
    if (fid == FID_EVENT_INDEX) return add_rule_node(out, list_header_rule(-1, 0, leaf));
    const auto& positions = header_field_spec();
    if (auto it = positions.find(fid); it != positions.end())
        return add_rule_node(out, list_header_rule(it->second.first, it->second.second, leaf));
    if (is_process_property(fid)) {
        TreeRule rule;
        rule.type = RULE_PROCESS_MASK;
        rule.op_id = leaf.op_id;
        build_process_mask(rule, reader.process_table(), leaf, state.process_columns);
        return add_memo_rule(out, seen, std::move(rule));
    }
    if (leaf.is_text && fid == FID_OPERATION_REGEX && leaf.op_id == pml_pre::OP_ID_EQUALS_TEXT) {
        if (const std::optional<uint32_t> parent = sub_operation_parent(exact, leaf.str_value)) {
            // The name shows only on events of its file-system operation: their class and
            // number, read from the header, are tested before the name.
            const int32_t and_node = add_node(out, NODE_AND, {});
            const int32_t class_node = add_rule_node(
                out, header_rule(kEventClassAt, 4, OP_ID_EQ, pml_event::kClassFileSystem));
            const int32_t op_node =
                add_rule_node(out, header_rule(kOperationAt, 2, OP_ID_EQ, *parent));
            const int32_t name_node = add_rule_node(out, text_rule(out, leaf));
            out.nodes[static_cast<size_t>(and_node)].children = {class_node, op_node, name_node};
            return m;
        }
    }
    if (leaf.is_text) return add_memo_rule(out, seen, text_rule(out, leaf));
    return add_memo_rule(out, seen, number_rule(leaf));
}

// Converts the tree without recursion: a parent's node is placed before its children's, and
// children are converted in order, so that rules are compiled (and fail) in tree order.
int32_t convert_tree(const RawFilterNode& root, const ExactNames& exact, int32_t tz_offset_seconds,
                     const PmlReader& reader, CompiledFilter& out) {
    struct Pending {
        const RawFilterNode* node;
        int32_t parent;  // the node index whose children it joins, or -1 for the root
        int32_t depth;
    };
    std::vector<Pending> stack = {{&root, -1, 0}};
    CompileState state;
    int32_t root_index = 0;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        if (p.depth > kMaxFilterDepth) throw filter_depth_error();
        const RawFilterNode& node = *p.node;
        int32_t index;
        if (node.type == RawFilterNode::LEAF) {
            index = convert_leaf(node, exact, tz_offset_seconds, reader, out, state);
        } else {
            const int32_t type = node.type == RawFilterNode::AND  ? NODE_AND
                                 : node.type == RawFilterNode::OR ? NODE_OR
                                                                  : NODE_NOT;
            index = add_node(out, type, {});
            const size_t count = node.type == RawFilterNode::NOT
                                     ? std::min<size_t>(node.children.size(), 1)
                                     : node.children.size();
            for (size_t i = count; i-- > 0;)
                stack.push_back({&node.children[i], index, p.depth + 1});
        }
        if (p.parent < 0) {
            root_index = index;
        } else {
            out.nodes[static_cast<size_t>(p.parent)].children.push_back(index);
        }
    }
    return root_index;
}

}  // namespace

ExactNames build_exact_names(const NameTables& names) {
    ExactNames out;
    out.operations = pml_pre::build_op_name_to_value(names.operations);
    out.results = pml_pre::build_result_name_to_code(names.results);
    for (const auto& kv : names.results) ++out.result_counts[pml_pre::to_upper(kv.second)];
    for (const auto& kv : names.operations) ++out.operation_counts[pml_pre::to_upper(kv.second)];
    for (const auto& kv : names.sub_operations) {
        ++out.operation_counts[pml_pre::to_upper(kv.second)];
        out.sub_operation_parents[pml_pre::to_upper(kv.second)] = kv.first >> 16;
    }
    return out;
}

CompiledFilter compile_filter(const RawFilterNode& tree, const ExactNames& exact,
                              int32_t tz_offset_seconds, const PmlReader& reader) {
    CompiledFilter out;
    out.root = convert_tree(tree, exact, tz_offset_seconds, reader, out);
    return out;
}

namespace {

bool is_literal_rule(const TreeRule& rule) {
    return rule.type == RULE_TEXT && rule.is_plain && rule.plain.folded.empty() && !rule.negate &&
           !rule.is_set && !rule.literals;
}

// The positions among `node`'s children of the literal rules, by their text slot.
std::map<int32_t, std::vector<size_t>> literal_children(const CompiledFilter& compiled,
                                                        const TreeNode& node) {
    std::map<int32_t, std::vector<size_t>> by_slot;
    for (size_t k = 0; k < node.children.size(); ++k) {
        const TreeNode& child = compiled.nodes[static_cast<size_t>(node.children[k])];
        if (child.type != NODE_RULE || child.rule_idx < 0) continue;
        const TreeRule& rule = compiled.rules[static_cast<size_t>(child.rule_idx)];
        if (is_literal_rule(rule)) by_slot[rule.text_slot].push_back(k);
    }
    return by_slot;
}

}  // namespace

namespace {

// A subtree's answer for each process index below the size of `below`, and for any index past.
struct ProcessAnswer {
    std::vector<uint8_t> below;
    uint8_t beyond = 0;
    uint8_t at(size_t index) const { return index < below.size() ? below[index] : beyond; }
};

// The answer of a rule that holds or not by the event's process alone: a byte-mask process rule,
// or a rule on the event index that no index (never negative) can change.
std::optional<ProcessAnswer> process_answer(const TreeRule& rule) {
    using namespace pml_pre;
    if (rule.type == RULE_PROCESS_MASK && !rule.proc_mask_sparse)
        return rule.proc_mask_data.empty() ? ProcessAnswer{{}, 1}
                                           : ProcessAnswer{rule.proc_mask_data, 0};
    if (rule.type != RULE_HEADER || rule.field_offset >= 0 || is_list_op(rule.op_id))
        return std::nullopt;
    const int64_t bound = static_cast<int64_t>(rule.int_value);
    if ((rule.op_id == OP_ID_LT && bound <= 0) || (rule.op_id == OP_ID_LE && bound < 0))
        return ProcessAnswer{{}, 0};
    if ((rule.op_id == OP_ID_GE && bound <= 0) || (rule.op_id == OP_ID_GT && bound < 0))
        return ProcessAnswer{{}, 1};
    return std::nullopt;
}

ProcessAnswer combine(int32_t type, const std::vector<std::optional<ProcessAnswer>>& parts) {
    size_t size = 0;
    for (const auto& p : parts) size = std::max(size, p->below.size());
    auto value = [&](auto at) -> uint8_t {
        if (type == NODE_NOT) return !at(*parts.front());
        const bool all = type == NODE_AND;
        for (const auto& p : parts)
            if (static_cast<bool>(at(*p)) != all) return !all;
        return all;
    };
    ProcessAnswer out;
    out.below.resize(size);
    for (size_t i = 0; i < size; ++i)
        out.below[i] = value([i](const ProcessAnswer& p) { return p.at(i); });
    out.beyond = value([](const ProcessAnswer& p) { return p.beyond; });
    return out;
}

// Makes node `n` one process rule with `answer` (which holds for no index past its bytes).
void become_process_rule(CompiledFilter& compiled, int32_t n, ProcessAnswer answer) {
    TreeRule rule;
    rule.type = RULE_PROCESS_MASK;
    rule.proc_mask_data = std::move(answer.below);
    if (rule.proc_mask_data.empty()) rule.proc_mask_data.assign(1, 0);  // empty: every process
    compiled.rules.push_back(std::move(rule));
    TreeNode& node = compiled.nodes[static_cast<size_t>(n)];
    node.type = NODE_RULE;
    node.rule_idx = static_cast<int32_t>(compiled.rules.size() - 1);
    node.children.clear();
}

std::optional<ProcessAnswer> fold_node(CompiledFilter& compiled, int32_t n, int32_t root) {
    const TreeNode& node = compiled.nodes[static_cast<size_t>(n)];
    if (node.type == NODE_RULE)
        return node.rule_idx < 0
                   ? std::nullopt
                   : process_answer(compiled.rules[static_cast<size_t>(node.rule_idx)]);
    const std::vector<int32_t> children = node.children;
    const int32_t type = node.type;
    std::vector<std::optional<ProcessAnswer>> parts;
    parts.reserve(children.size());
    for (const int32_t child : children) parts.push_back(fold_node(compiled, child, root));
    const bool whole = !children.empty() && n != root &&
                       std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p; });
    if (whole) return combine(type, parts);
    for (size_t k = 0; k < children.size(); ++k) {
        const bool folds = parts[k] && parts[k]->beyond == 0 &&
                           compiled.nodes[static_cast<size_t>(children[k])].type != NODE_RULE;
        if (folds) become_process_rule(compiled, children[k], std::move(*parts[k]));
    }
    return std::nullopt;
}

// A value that every event a candidate passes has: a header field's, or a column's ASCII
// text (in lower case) that the candidate requires it to equal.
struct Known {
    int32_t offset = 0;
    int32_t size = 0;
    uint64_t value = 0;
    const ColumnValues* column = nullptr;  // set for a text
    std::string text;
};

bool is_header_equality(const TreeRule& rule) {
    return rule.type == RULE_HEADER && rule.field_offset >= 0 &&
           (rule.op_id == pml_pre::OP_ID_EQ || rule.op_id == pml_pre::OP_ID_NE);
}

// A test of one ASCII text: known in full, it decides the rule.
bool is_ascii_text_rule(const TreeRule& rule) {
    return rule.type == RULE_TEXT && rule.is_plain && rule.plain.folded.empty() && !rule.is_set &&
           !rule.literals;
}

void collect_known(const CompiledFilter& compiled, int32_t n, std::vector<Known>& out) {
    const TreeNode& node = compiled.nodes[static_cast<size_t>(n)];
    if (node.type == NODE_AND) {
        for (const int32_t child : node.children) collect_known(compiled, child, out);
        return;
    }
    if (node.type != NODE_RULE || node.rule_idx < 0) return;
    const TreeRule& rule = compiled.rules[static_cast<size_t>(node.rule_idx)];
    if (is_header_equality(rule) && rule.op_id == pml_pre::OP_ID_EQ) {
        Known known;
        known.offset = rule.field_offset;
        known.size = rule.field_size;
        known.value = rule.int_value;
        out.push_back(std::move(known));
    } else if (is_ascii_text_rule(rule) && !rule.negate && rule.relation == TextRelation::kEquals) {
        Known known;
        known.column = rule.column;
        known.text = rule.plain.ascii_lower;
        out.push_back(std::move(known));
    }
}

// A rule's answer where a known value decides it.
std::optional<bool> known_answer(const TreeRule& rule, const std::vector<Known>& known) {
    const bool header = is_header_equality(rule);
    const bool text = is_ascii_text_rule(rule);
    if (!header && !text) return std::nullopt;
    for (const Known& k : known) {
        if (header && !k.column && k.offset == rule.field_offset && k.size == rule.field_size)
            return (k.value == rule.int_value) == (rule.op_id == pml_pre::OP_ID_EQ);
        if (text && k.column && k.column == rule.column)
            return rule.negate != ascii_test(rule.plain.ascii_lower, k.text, rule.relation);
    }
    return std::nullopt;
}

void make_constant(TreeNode& node, bool value) {
    node.type = value ? NODE_AND : NODE_OR;
    node.rule_idx = -1;
    node.children.clear();
}

std::optional<bool> settle(CompiledFilter& compiled, int32_t n, const std::vector<Known>& known) {
    TreeNode& node = compiled.nodes[static_cast<size_t>(n)];
    std::optional<bool> value;
    if (node.type == NODE_RULE) {
        if (node.rule_idx >= 0)
            value = known_answer(compiled.rules[static_cast<size_t>(node.rule_idx)], known);
    } else if (node.type == NODE_NOT) {
        if (node.children.size() == 1) {
            value = settle(compiled, node.children[0], known);
            if (value) value = !*value;
        }
    } else if (node.type == NODE_AND || node.type == NODE_OR) {
        // A child equal to the node's neutral value leaves; one equal to the other decides it.
        const bool neutral = node.type == NODE_AND;
        std::vector<int32_t> kept;
        for (const int32_t child : node.children) {
            const std::optional<bool> part = settle(compiled, child, known);
            if (!part) {
                kept.push_back(child);
            } else if (*part != neutral) {
                value = !neutral;
                break;
            }
        }
        if (!value && kept.empty() && !node.children.empty()) value = neutral;
        if (!value) node.children = std::move(kept);
    }
    if (value && node.type != NODE_RULE) make_constant(node, *value);
    return value;
}

}  // namespace

void settle_by_candidate(CompiledFilter& compiled, int32_t candidate,
                         const std::vector<int32_t>& trees) {
    std::vector<Known> known;
    if (candidate >= 0) collect_known(compiled, candidate, known);
    if (known.empty()) return;
    for (const int32_t tree : trees) {
        const std::optional<bool> value = settle(compiled, tree, known);
        if (value) make_constant(compiled.nodes[static_cast<size_t>(tree)], *value);
    }
}

void fold_process_subtrees(CompiledFilter& compiled, int32_t root) {
    if (root >= 0 && static_cast<size_t>(root) < compiled.nodes.size())
        fold_node(compiled, root, root);
}

void merge_literal_alternatives(CompiledFilter& compiled, int32_t root) {
    for (size_t n = 0; n < compiled.nodes.size(); ++n) {
        TreeNode& node = compiled.nodes[n];
        if (node.type != NODE_OR || static_cast<int32_t>(n) == root) continue;
        std::vector<bool> merged(node.children.size(), false);
        for (const auto& [slot, positions] : literal_children(compiled, node)) {
            if (positions.size() < kMinLiterals) continue;
            auto rule_at = [&](size_t k) -> TreeRule& {
                const int32_t child = node.children[k];
                return compiled.rules[static_cast<size_t>(
                    compiled.nodes[static_cast<size_t>(child)].rule_idx)];
            };
            auto set = std::make_shared<LiteralSet>();
            for (const size_t k : positions)
                set->add(rule_at(k).plain.ascii_lower, rule_at(k).relation);
            set->finish();
            // The first alternative's rule tests them all; the others leave the node.
            rule_at(positions.front()).literals = std::move(set);
            for (size_t j = 1; j < positions.size(); ++j) merged[positions[j]] = true;
        }
        size_t kept = 0;
        for (size_t k = 0; k < node.children.size(); ++k)
            if (!merged[k]) node.children[kept++] = node.children[k];
        node.children.resize(kept);
    }
}

bool timestamps_in_order(const PmlReader& reader) {
    const int64_t n = reader.usable_event_count();
    uint64_t prev = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t ts = timestamp_key(reader, i);
        if (ts < prev) return false;
        prev = ts;
    }
    return true;
}

void narrow_range(const RawFilterNode& tree, const CompiledFilter& compiled,
                  const PmlReader& reader, const std::function<bool()>& ordered, int64_t& lo,
                  int64_t& hi) {
    using namespace pml_pre;
    std::vector<size_t> required;
    size_t counter = 0;
    collect_required_leaves(tree, true, counter, required);
    for (size_t k : required) {
        if (lo >= hi) return;
        const PreprocessedLeaf& leaf = compiled.leaves[k];
        if (leaf.field_id == FID_TIMESTAMP) {
            // Binary search is only sound over timestamps that never decrease.
            if (!ordered()) continue;
            const uint64_t v = static_cast<uint64_t>(leaf.int_value);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE || leaf.op_id == OP_ID_GT)
                lo = bisect_timestamp(reader, lo, hi, v, leaf.op_id == OP_ID_GT);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE || leaf.op_id == OP_ID_LT)
                hi = bisect_timestamp(reader, lo, hi, v, leaf.op_id != OP_ID_LT);
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            const int64_t v = leaf.int_value;
            const int64_t next = v == std::numeric_limits<int64_t>::max() ? v : v + 1;
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE) lo = std::max(lo, v);
            // Nothing lies past the largest index.
            if (leaf.op_id == OP_ID_GT) lo = next == v ? hi : std::max(lo, next);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE) hi = std::min(hi, next);
            if (leaf.op_id == OP_ID_LT) hi = std::min(hi, v);
        }
    }
}
