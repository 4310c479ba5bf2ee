#include "pml_filter_compile.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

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
        default:
            return false;
    }
}

// Yes/no per process index for a process-property rule. A log without processes gets a mask
// that no event passes: no process there satisfies the rule.
// Largest byte mask a process rule may use, given the number of processes; sound logs number
// their processes densely from 0.
size_t dense_mask_limit(size_t process_count) {
    return std::max<size_t>(65536, 16 * process_count);
}

// The process test of a rule: a byte per process index, or the sorted passing indices when the
// indices are too sparse for that.
void build_process_mask(TreeRule& rule, const ProcessMap& processes, int32_t field_id,
                        int32_t op_id, const std::string& str_value, int64_t int_value,
                        const Pattern* regex) {
    uint32_t max_index = 0;
    for (const auto& kv : processes) max_index = std::max(max_index, kv.first);
    rule.proc_mask_sparse = static_cast<size_t>(max_index) >= dense_mask_limit(processes.size());
    std::vector<uint8_t>& mask = rule.proc_mask_data;
    if (!rule.proc_mask_sparse)
        mask.assign(processes.empty() ? 1 : static_cast<size_t>(max_index) + 1, 0);
    const std::optional<std::string> substr = pml_pre::is_plain_substring(str_value);
    const PlainText plain = substr ? make_plain_text(*substr) : PlainText();
    PatternScratch scratch;
    for (const auto& [index, proc] : processes) {
        bool hit;
        if (regex) {
            const std::string& text = process_text(&proc, field_id);
            hit = substr ? plain_search(plain, text) : pattern_search(*regex, text, scratch);
        } else {
            hit = compare_signed(process_number(&proc, field_id), int_value, op_id);
        }
        if (!hit) continue;
        if (rule.proc_mask_sparse) {
            rule.proc_matches.push_back(index);
        } else {
            mask[index] = 1;
        }
    }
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

// A pattern rule on a text column; rules on the same column share the event's text.
TreeRule pattern_rule(CompiledFilter& out, const PreprocessedLeaf& leaf) {
    TreeRule rule;
    rule.type = RULE_TEXT;
    rule.column = column_values(leaf.field_id);
    const auto slot = std::find(out.text_fields.begin(), out.text_fields.end(), leaf.field_id);
    rule.text_slot = static_cast<int32_t>(slot - out.text_fields.begin());
    if (slot == out.text_fields.end()) out.text_fields.push_back(leaf.field_id);
    rule.op_id = leaf.op_id;
    if (auto plain = pml_pre::is_plain_substring(leaf.str_value)) {
        rule.is_substr = true;
        rule.plain = make_plain_text(*plain);
    } else {
        rule.regex = leaf.regex;
        rule.has_regex = leaf.has_regex;
    }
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

// "^Name$" naming an operation whose shown name is its table name: the (class, operation).
// A name that more than one table entry carries (in any class, or as a sub-operation) is shown
// by events of several numbers, so it stays a pattern.
bool exact_operation(const ExactNames& exact, const std::string& pattern,
                     std::pair<uint32_t, uint32_t>& out) {
    const std::optional<std::string> name = pml_pre::is_exact_regex(pattern);
    if (!name) return false;
    std::string key = pml_pre::to_upper(*name);
    if (auto count = exact.operation_counts.find(key);
        count != exact.operation_counts.end() && count->second > 1)
        return false;
    auto it = exact.operations.find(key);
    if (it == exact.operations.end()) {
        std::replace(key.begin(), key.end(), ' ', '_');
        it = exact.operations.find(key);
    }
    if (it == exact.operations.end()) return false;
    if (!operation_name_is_shown(it->second.first, it->second.second)) return false;
    out = it->second;
    return true;
}

// "^Name$" naming exactly one result code. Names shared by several codes stay patterns so
// that every code of that name matches.
bool exact_result(const ExactNames& exact, const std::string& pattern, uint32_t& out) {
    const std::optional<std::string> name = pml_pre::is_exact_regex(pattern);
    if (!name) return false;
    const std::string key = pml_pre::to_upper(*name);
    auto it = exact.results.find(key);
    if (it == exact.results.end()) return false;
    auto count = exact.result_counts.find(key);
    if (count != exact.result_counts.end() && count->second > 1) return false;
    out = it->second;
    return true;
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
    if ((op_id <= OP_ID_GE && !meta->allows_comparison) ||
        (op_id == OP_ID_REGEX && !meta->allows_regex))
        throw unsupported_operator_error(node.op, node.field_name);

    PreprocessedLeaf leaf;
    leaf.field_id = meta->field_id;
    leaf.op_id = op_id;
    std::string text = node.value_str;
    if (node.value_is_num && text.empty()) text = number_text(node.value_num);

    auto compile_text = [&] {
        leaf.str_value = text;
        leaf.regex = compile_pattern(text);
        leaf.has_regex = true;
    };

    switch (meta->field_id) {
        case FID_EVENT_CLASS: {
            int64_t v = -1;
            if (node.value_is_num) {
                const std::optional<int64_t> n = truncated(node.value_num);
                if (n && *n >= 0 && *n <= INT32_MAX) v = *n;
            } else {
                v = convert_event_class(text);
            }
            if (v < 0) throw unknown_event_class_error(text);
            leaf.int_value = v;
            break;
        }
        case FID_OPERATION_REGEX: {
            std::pair<uint32_t, uint32_t> value;
            if (exact_operation(exact, text, value)) {
                // Both halves are needed: operation numbers repeat across event classes.
                leaf.field_id = FID_OPERATION_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.int_value = static_cast<int64_t>(lut_key(value.first, value.second));
            } else {
                compile_text();
            }
            break;
        }
        case FID_RESULT_REGEX: {
            uint32_t code = 0;
            if (exact_result(exact, text, code)) {
                leaf.field_id = FID_RESULT_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.int_value = code;
            } else {
                compile_text();
            }
            break;
        }
        case FID_DURATION: {
            const int64_t ticks = node.value_is_num ? seconds_to_ticks(node.value_num)
                                                    : convert_duration_to_ticks(text);
            if (ticks < 0) throw invalid_duration_error(text);
            leaf.int_value = ticks;
            break;
        }
        case FID_TIMESTAMP: {
            const uint64_t ft = convert_timestamp_to_filetime(text, tz_offset_seconds);
            if (ft == 0) throw invalid_timestamp_error(text);
            leaf.int_value = static_cast<int64_t>(ft);
            break;
        }
        case FID_TIME_OF_DAY:
            leaf.int_value = convert_time_of_day(text, tz_offset_seconds, leaf.zone_seconds);
            if (leaf.int_value < 0) throw invalid_time_of_day_error(text);
            break;
        case FID_EVENT_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION:
            leaf.int_value = integer_value(node, canonical, text);
            break;
        case FID_AUTHENTICATION_ID:
            if (node.value_is_num) {
                leaf.int_value = integer_value(node, canonical, text);
            } else {
                // A text that is no logon id was compared as -1 before; it is refused now.
                leaf.int_value = convert_authentication_id(text);
                if (leaf.int_value == -1 && trim(text) != "-1")
                    throw invalid_integer_error(canonical, text);
            }
            break;
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT:
            leaf.int_value = bool_value(node, canonical, text);
            break;
        default:
            compile_text();
            break;
    }
    return leaf;
}

int32_t convert_tree_recursive(const RawFilterNode& node, const ExactNames& exact,
                               int32_t tz_offset_seconds, const PmlReader& reader,
                               CompiledFilter& out) {
    using namespace pml_pre;
    const int32_t m = static_cast<int32_t>(out.nodes.size());
    if (node.type == RawFilterNode::AND || node.type == RawFilterNode::OR ||
        node.type == RawFilterNode::NOT) {
        out.nodes.emplace_back();  // placeholder: a parent precedes its descendants
        std::vector<int32_t> children;
        const size_t count = node.type == RawFilterNode::NOT
                                 ? std::min<size_t>(node.children.size(), 1)
                                 : node.children.size();
        for (size_t i = 0; i < count; ++i)
            children.push_back(
                convert_tree_recursive(node.children[i], exact, tz_offset_seconds, reader, out));
        TreeNode& placed = out.nodes[static_cast<size_t>(m)];
        placed.type = node.type == RawFilterNode::AND  ? NODE_AND
                      : node.type == RawFilterNode::OR ? NODE_OR
                                                       : NODE_NOT;
        placed.children = std::move(children);
        return m;
    }

    out.leaves.push_back(preprocess_leaf(node, exact, tz_offset_seconds));
    const PreprocessedLeaf& leaf = out.leaves.back();
    const int32_t fid = leaf.field_id;
    if (fid == FID_OPERATION_EXACT) {
        // Event class and operation number, both equal.
        const uint64_t key = static_cast<uint64_t>(leaf.int_value);
        out.nodes.emplace_back();
        const int32_t class_node =
            add_rule_node(out, header_rule(kEventClassAt, 4, OP_ID_EQ, key >> 16));
        const int32_t op_node =
            add_rule_node(out, header_rule(kOperationAt, 2, OP_ID_EQ, key & 0xFFFF));
        out.nodes[static_cast<size_t>(m)].type = NODE_AND;
        out.nodes[static_cast<size_t>(m)].children = {class_node, op_node};
        return m;
    }
    if (fid == FID_TIME_OF_DAY) return add_rule_node(out, time_of_day_rule(leaf));
    if (fid == FID_EVENT_INDEX)
        return add_rule_node(out,
                             header_rule(-1, 0, leaf.op_id, static_cast<uint64_t>(leaf.int_value)));
    const auto& positions = header_field_spec();
    if (auto it = positions.find(fid); it != positions.end())
        return add_rule_node(out, header_rule(it->second.first, it->second.second, leaf.op_id,
                                              static_cast<uint64_t>(leaf.int_value)));
    if (get_field_category(fid) != CAT_PROCESS && leaf.has_regex)
        return add_rule_node(out, pattern_rule(out, leaf));
    TreeRule rule;
    if (get_field_category(fid) == CAT_PROCESS) {
        rule.type = RULE_PROCESS_MASK;
        rule.op_id = leaf.op_id;
        build_process_mask(rule, reader.process_table(), fid, leaf.op_id, leaf.str_value,
                           leaf.int_value, leaf.has_regex ? &leaf.regex : nullptr);
    }
    return add_rule_node(out, std::move(rule));
}

}  // namespace

ExactNames build_exact_names(const NameTables& names) {
    ExactNames out;
    out.operations = pml_pre::build_op_name_to_value(names.operations);
    out.results = pml_pre::build_result_name_to_code(names.results);
    for (const auto& kv : names.results) ++out.result_counts[pml_pre::to_upper(kv.second)];
    for (const auto& kv : names.operations) ++out.operation_counts[pml_pre::to_upper(kv.second)];
    for (const auto& kv : names.sub_operations)
        ++out.operation_counts[pml_pre::to_upper(kv.second)];
    return out;
}

CompiledFilter compile_filter(const RawFilterNode& tree, const ExactNames& exact,
                              int32_t tz_offset_seconds, const PmlReader& reader) {
    CompiledFilter out;
    out.root = convert_tree_recursive(tree, exact, tz_offset_seconds, reader, out);
    return out;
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
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE)
                lo = bisect_timestamp(reader, lo, hi, v, false);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE)
                hi = bisect_timestamp(reader, lo, hi, v, true);
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            const int64_t v = leaf.int_value;
            const int64_t next = v == std::numeric_limits<int64_t>::max() ? v : v + 1;
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE) lo = std::max(lo, v);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE) hi = std::min(hi, next);
        }
    }
}
