// Runs random filter trees over a valid log and checks the scan against a plain evaluation of
// the same tree: every rule tested on every event through the column values (the typed value,
// the rule text, the process's property), texts folded and compared by simple loops, and the
// tree combined by recursion. Only the conversion of each rule's value is shared with the scan
// (a rule compiled alone gives its converted numbers); the fast paths, the sets, the process
// masks, the header plan and the range narrowing are what the two disagree on if they are wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "fuzz_tree.h"
#include "pml_casefold.h"
#include "pml_values.h"

namespace {

using namespace pml_pre;

const fuzz::Vocabulary& vocabulary() {
    static const fuzz::Vocabulary vocab = fuzz::build_vocabulary(fuzz::embedded_log());
    return vocab;
}

const ExactNames& exact_names() {
    static const ExactNames exact = build_exact_names(build_name_tables());
    return exact;
}

// Code points of a UTF-8 text, folded; a three-byte surrogate reads as U+FFFD, and any other byte
// that starts no character reads as a value past Unicode (no folded needle holds one).
std::u32string folded(const std::string& text) {
    std::u32string out;
    size_t i = 0;
    auto cont = [&](size_t k) {
        return k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
    };
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0x110000 + b;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
            c = (b & 0x1Fu) << 6 | (text[i + 1] & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
            const uint32_t v =
                (b & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3F);
            if (v >= 0x800) {
                c = v >= 0xD800 && v <= 0xDFFF ? 0xFFFD : v;
                len = 3;
            }
        } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const uint32_t v = (b & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 |
                               (text[i + 2] & 0x3Fu) << 6 | (text[i + 3] & 0x3F);
            if (v >= 0x10000 && v <= 0x10FFFF) {
                c = v;
                len = 4;
            }
        }
        out.push_back(c <= 0x10FFFF ? pml_casefold::fold(c) : c);
        i += len;
    }
    return out;
}

// The literal relation `op_id` of folded texts (negations included).
bool text_relation(int32_t op_id, const std::u32string& text, const std::u32string& needle) {
    const bool fits = needle.size() <= text.size();
    switch (op_id) {
        case OP_ID_EQUALS_TEXT:
            return text == needle;
        case OP_ID_NOT_EQUALS_TEXT:
            return text != needle;
        case OP_ID_BEGINS_WITH:
            return fits && std::equal(needle.begin(), needle.end(), text.begin());
        case OP_ID_ENDS_WITH:
            return fits && std::equal(needle.rbegin(), needle.rend(), text.rbegin());
        case OP_ID_CONTAINS:
        case OP_ID_EXCLUDES:
        case OP_ID_REGEX: {
            // An empty needle is in every text, the empty one too.
            const bool found =
                needle.empty() ||
                std::search(text.begin(), text.end(), needle.begin(), needle.end()) != text.end();
            return op_id == OP_ID_EXCLUDES ? !found : found;
        }
        default:
            std::abort();
    }
}

bool in_list(const std::vector<int64_t>& values, int64_t v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

template <typename T>
bool number_relation(const PreprocessedLeaf& leaf, T v) {
    const T value = static_cast<T>(leaf.int_value);
    switch (leaf.op_id) {
        case OP_ID_EQ:
            return v == value;
        case OP_ID_NE:
            return v != value;
        case OP_ID_LE:
            return v <= value;
        case OP_ID_GE:
            return v >= value;
        case OP_ID_LT:
            return v < value;
        case OP_ID_GT:
            return v > value;
        case OP_ID_IN:
            return in_list(leaf.int_values, static_cast<int64_t>(v));
        case OP_ID_NOT_IN:
            return !in_list(leaf.int_values, static_cast<int64_t>(v));
        default:
            std::abort();
    }
}

struct Event {
    int64_t index;
    EventRef ref;
    const PmlProcessInfo* proc;
};

struct Reference {
    const ScanContext& ctx;
    const PmlReader& reader;
    int32_t tz;
    ValueScratch scratch;
    PatternScratch pattern_scratch;

    bool text_holds(const PreprocessedLeaf& leaf, const std::string& text) {
        const std::u32string subject = folded(text);
        if (is_list_op(leaf.op_id)) {
            bool found = false;
            for (const std::string& item : leaf.str_values)
                found = found || folded(item) == subject;
            return found == (leaf.op_id == OP_ID_IN);
        }
        if (leaf.op_id == OP_ID_REGEX && !is_plain_substring(leaf.str_value))
            return pattern_search(leaf.regex, text, pattern_scratch);
        return text_relation(leaf.op_id, subject, folded(leaf.str_value));
    }

    // The text a rule tests; none where the event has no value of the column.
    std::optional<std::string> shown_text(int32_t field_id, const Event& e) {
        const EventSource src{ctx, e.index, e.ref, e.proc};
        const std::optional<std::string_view> text =
            rule_text(*column_values(field_id), src, scratch);
        if (!text) return std::nullopt;
        return std::string(*text);
    }

    bool leaf_holds(const RawFilterNode& node, const PreprocessedLeaf& leaf, const Event& e) {
        const pml_event::EventHeader& h = e.ref.h;
        switch (leaf.field_id) {
            case FID_OPERATION_EXACT:
            case FID_RESULT_EXACT: {
                // An equality rule means the shown name; a "^Name$" pattern the number it names
                // (it also takes '_' for a blank).
                if (parse_operator(node.op) != OP_ID_REGEX) {
                    const int32_t shown = leaf.field_id == FID_OPERATION_EXACT ? FID_OPERATION_REGEX
                                                                               : FID_RESULT_REGEX;
                    const bool same =
                        folded(shown_text(shown, e).value_or("")) == folded(node.value_str);
                    return same == (leaf.op_id == OP_ID_EQ);
                }
                const uint64_t v = leaf.field_id == FID_RESULT_EXACT
                                       ? h.result_code
                                       : lut_key(h.event_class, h.operation);
                return number_relation<uint64_t>(leaf, v);
            }
            case FID_EVENT_INDEX:
                return number_relation<int64_t>(leaf, e.index);
            case FID_EVENT_CLASS:
                return number_relation<uint64_t>(leaf, h.event_class);
            case FID_DURATION:
                return number_relation<uint64_t>(leaf, h.duration);
            case FID_TIMESTAMP:
                return number_relation<uint64_t>(leaf, h.timestamp);
            case FID_TID:
                return number_relation<uint64_t>(leaf, h.tid);
            case FID_TIME_OF_DAY: {
                // The ticks since midnight on the rule's zone's clock: the day's ticks in UTC
                // (FILETIME's day starts at midnight) moved by the zone, taken modulo a day.
                constexpr int64_t kDay = int64_t{86400} * 10000000;
                int64_t ticks = static_cast<int64_t>(h.timestamp % static_cast<uint64_t>(kDay)) +
                                int64_t{leaf.zone_seconds} * 10000000;
                ticks %= kDay;
                if (ticks < 0) ticks += kDay;
                return number_relation<int64_t>(leaf, ticks);
            }
            default:
                break;
        }
        if (is_process_property(leaf.field_id)) {
            // An event whose process the table lacks passes no process rule.
            if (!e.proc) return false;
            if (leaf.is_text) return text_holds(leaf, process_text(e.proc, leaf.field_id));
            return number_relation<int64_t>(leaf, process_number(e.proc, leaf.field_id));
        }
        if (leaf.is_text) {
            // A rule on a text the event does not have never holds, negated or not.
            const std::optional<std::string> text = shown_text(leaf.field_id, e);
            return text && text_holds(leaf, *text);
        }
        const EventSource src{ctx, e.index, e.ref, e.proc};
        const Value v = column_values(leaf.field_id)->typed(src, scratch);
        if (v.kind != ValueKind::kInt && v.kind != ValueKind::kBool) return false;
        return number_relation<int64_t>(leaf, v.number);
    }

    bool holds(const RawFilterNode& node, const std::vector<PreprocessedLeaf>& leaves,
               size_t& next_leaf, const Event& e) {
        switch (node.type) {
            case RawFilterNode::LEAF:
                return leaf_holds(node, leaves[next_leaf++], e);
            case RawFilterNode::NOT:
                return node.children.empty() || !holds(node.children[0], leaves, next_leaf, e);
            case RawFilterNode::AND:
            case RawFilterNode::OR: {
                // Every child is evaluated, so that the leaves keep their tree order.
                bool all = true;
                bool any = false;
                for (const RawFilterNode& child : node.children) {
                    const bool h = holds(child, leaves, next_leaf, e);
                    all = all && h;
                    any = any || h;
                }
                return node.type == RawFilterNode::AND ? all : any;
            }
        }
        return false;
    }
};

// The converted value of each leaf in tree order, each compiled alone.
void collect_leaves(const RawFilterNode& node, int32_t tz, const PmlReader& reader,
                    std::vector<PreprocessedLeaf>& out) {
    if (node.type != RawFilterNode::LEAF) {
        const size_t count = node.type == RawFilterNode::NOT
                                 ? std::min<size_t>(node.children.size(), 1)
                                 : node.children.size();
        for (size_t i = 0; i < count; ++i) collect_leaves(node.children[i], tz, reader, out);
        return;
    }
    out.push_back(compile_filter(node, exact_names(), tz, reader).leaves.at(0));
}

std::vector<int64_t> brute_force(const Vantrel& log, const RawFilterNode& tree, int32_t tz) {
    const std::shared_ptr<const PmlReader> reader = log.reader();
    std::vector<PreprocessedLeaf> leaves;
    collect_leaves(tree, tz, *reader, leaves);
    // Rules test the texts rows show, network endpoints named by the log's tables.
    const ScanContext ctx = log.scan_context(*reader, tz);
    Reference ref{ctx, *reader, tz, {}, {}};
    const ProcessMap& processes = reader->process_table();
    std::vector<int64_t> out;
    for (int64_t i = 0; i < reader->usable_event_count(); ++i) {
        const int64_t off = reader->event_offsets()[static_cast<size_t>(i)];
        if (!pml_event::header_fits(off, reader->mmap_size())) continue;
        Event e{i, {}, nullptr};
        e.ref.offset = off;
        e.ref.h = pml_event::read_header(reader->mmap_data() + off);
        const auto proc = processes.find(e.ref.h.process_index);
        if (proc != processes.end()) e.proc = &proc->second;
        size_t next_leaf = 0;
        if (ref.holds(tree, leaves, next_leaf, e)) out.push_back(i);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Vantrel& log = fuzz::embedded_log();
    FuzzedDataProvider fdp(data, size);
    const int32_t tz = fdp.ConsumeIntegralInRange<int32_t>(-50400, 50400);
    RawFilterNode tree = fuzz::random_tree(fdp, vocabulary());
    fuzz::print_tree_if_asked(tree, tz);
    std::vector<int64_t> hits;
    std::vector<int64_t> expected;
    try {
        hits = log.filter_events(&tree, tz, fdp.ConsumeIntegralInRange<int32_t>(1, 2));
        expected = brute_force(log, tree, tz);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;  // a regular expression that does not compile or exceeds its limits
    }
    if (hits != expected) {
        std::fprintf(stderr, "the scan found %zu events, the plain evaluation %zu\n", hits.size(),
                     expected.size());
        for (size_t i = 0; i < std::max(hits.size(), expected.size()); ++i) {
            const long long a = i < hits.size() ? hits[i] : -1;
            const long long b = i < expected.size() ? expected[i] : -1;
            if (a != b) {
                std::fprintf(stderr, "first difference at position %zu: %lld vs %lld\n", i, a, b);
                break;
            }
        }
        std::fprintf(stderr, "tz %d tree %s\n", tz, fuzz::describe(tree).c_str());
        std::abort();
    }
    return 0;
}
