/*
 * Turns fuzzer bytes into random filter trees and supplies the fixed log they are scanned against.
 * A vocabulary joins the hand-written tables below with texts read from that log, so that many
 * leaves name something the log holds. The tree builder recurses down to leaves, and each leaf
 * draws its field, then its operator, then a value whose shape depends on that operator. Every
 * choice draws from the same FuzzedDataProvider, so the order of the draws and the lengths of the
 * tables decide which tree an input yields; changing either gives saved inputs another meaning.
 * The remaining functions print a tree on request and check the indices a scan returns.
 */
#include "fuzz_tree.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "filter_log_data.h"
#include "fuzz_common.h"

namespace fuzz {

namespace {

// Field names in several spellings: with a space or an underscore, in other letter case, padded
// with blanks, empty, and one that says it does not exist. Repeating a field under two spellings
// also makes it more likely to be drawn.
const std::vector<std::string> kFields = {"event_index",   "event_class",
                                          "event class",   "operation",
                                          "duration",      "timestamp",
                                          "date",          "time",
                                          "result",        "tid",
                                          "thread id",     "process_index",
                                          "process_name",  "Process Name",
                                          "pid",           "process_id",
                                          "parent_pid",    "image_path",
                                          "command_line",  "user",
                                          "company",       "version",
                                          "description",   "integrity",
                                          "session",       "authentication_id",
                                          "virtualized",   "is_64_bit",
                                          "architecture",  "path",
                                          "category",      "detail",
                                          "details",       "detail_text",
                                          "time_of_day",   "stacktrace",
                                          " PID ",         "",
                                          "no_such_field", "local_address",
                                          "local_port",    "remote_address",
                                          "remote_port"};

// The same relation appears under several names, such as "==", "is" and "equals", so that the
// operator parser is exercised along with the comparison. Padded, upper-case and empty entries
// test how it normalizes its text.
const std::vector<std::string> kOperators = {"==",          "is",
                                             "equals",      "!=",
                                             "is_not",      "not_equals",
                                             "<=",          "le",
                                             "less_equal",  ">=",
                                             "ge",          "more_equal",
                                             "regex",       " REGEX ",
                                             "IS",          "<",
                                             ">",           "",
                                             "less_than",   "more_than",
                                             "in",          "not_in",
                                             " IN ",        "equals_text",
                                             "EQUALS_TEXT", "not_equals_text",
                                             "contains",    "excludes",
                                             "begins_with", "ends_with"};

// Values are drawn without regard to the field, so a date can meet a pid and a duration an
// address. Many sit on a boundary: 9223372036854775807 is the largest int64_t,
// 18446744073709551616 is one more than the largest uint64_t, and 2147483648 is one more than the
// largest int32_t. Others are almost well formed, such as "0X" with no digits or month 13 in a
// timestamp.
const std::vector<std::string> kValues = {"0",
                                          "1",
                                          "-1",
                                          "4",
                                          "0x10",
                                          "0X",
                                          "12abc",
                                          "9223372036854775807",
                                          "-9223372036854775808",
                                          "18446744073709551616",
                                          "0xffffffffffffffff",
                                          "true",
                                          "FALSE",
                                          " 1 ",
                                          "yes",
                                          "0.5",
                                          "1e-7",
                                          "inf",
                                          "nan",
                                          "-0.0",
                                          "1e300",
                                          "PROCESS",
                                          "registry",
                                          "File System",
                                          "FILE_SYSTEM",
                                          "profiling",
                                          "NETWORK",
                                          "UNKNOWN",
                                          "5.000000",
                                          "2147483648",
                                          "0:3e7",
                                          "0:3E7",
                                          ":",
                                          "ffff:",
                                          "1:2:3",
                                          "2024-03-05T09:30:00.1234567",
                                          "2024-03-05 09:30:00",
                                          "1601-01-01T00:00:00",
                                          "30827-12-31T23:59:59.9999999",
                                          "2024-13-45T99:99:99",
                                          "2024-03-05T09:30:00.5Z",
                                          "2024-03-05T09:30:00.-5",
                                          "2024-03-05",
                                          "2024-03-05T09:30:00+05:30",
                                          "2024-03-05T09:30:00 -2359",
                                          "2024-03-05T09:30:00+24",
                                          "09:30",
                                          "09:30:05.25",
                                          "23:59:59.9999999Z",
                                          "00:00-00:01",
                                          "50ms",
                                          "1.5 s",
                                          "5 \xC2\xB5s",
                                          "1MIN",
                                          "1e19ns",
                                          "-5ms",
                                          "5h",
                                          "::1",
                                          "443",
                                          "n/a",
                                          "",
                                          " ",
                                          "SUCCESS",
                                          "NAME NOT FOUND",
                                          "RegOpenKey",
                                          "CreateFile",
                                          "Process_Create",
                                          "TCP Connect",
                                          "Read",
                                          "Write",
                                          "C:\\Windows",
                                          "\\\\?\\",
                                          "High",
                                          "System"};

// Some patterns are plain or anchored literals, some cannot compile, such as the unclosed "[" and
// "(", and some backtrack heavily, such as "(a+)+$". The last kind can reach a match limit while
// scanning, which the thread target expects to fail with the same message on one thread and on
// several.
const std::vector<std::string> kPatterns = {"^RegOpenKey$",
                                            "^CreateFile$",
                                            "^TCP_Connect$",
                                            "^SUCCESS$",
                                            "^NAME NOT FOUND$",
                                            "^$",
                                            "^Reg.*$",
                                            ".*",
                                            "",
                                            "dll",
                                            "\\.dll$",
                                            "(?i)WINDOWS",
                                            "[",
                                            "(",
                                            "\\",
                                            "a{2,1}",
                                            "(?<n>a)\\k<n>",
                                            "(a+)+$",
                                            "(a|a)*b",
                                            "(.*a){12}",
                                            "^(\\w+\\s?)*$",
                                            "(x+x+)+y",
                                            "(?=a)*",
                                            "\\p{L}+",
                                            "\\x{10FFFF}",
                                            "[\\x{D800}]",
                                            "(*LIMIT_MATCH=1)a",
                                            "(*UTF)",
                                            "\xff\xfe",
                                            "é",
                                            "\\d{3,}",
                                            "^\\\\Device",
                                            "(?R)",
                                            "a**",
                                            "{",
                                            "}",
                                            "|",
                                            "^",
                                            "$"};

// The list must not be empty: size() - 1 would wrap around to the largest size_t and the index
// would run past the end. The result refers into the list, so it lives only as long as the list
// does.
template <typename T>
const T& pick(FuzzedDataProvider& fdp, const std::vector<T>& items) {
    return items[fdp.ConsumeIntegralInRange<size_t>(0, items.size() - 1)];
}

// At most 64 bytes of any kind, NUL and invalid UTF-8 included; empty once the input is used up.
std::string random_text(FuzzedDataProvider& fdp) {
    return fdp.ConsumeRandomLengthString(64);
}

// Draws 0 to 4 build on the vocabulary and 5 falls to the default, raw text.
std::string pattern(FuzzedDataProvider& fdp, const Vocabulary& vocab) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return pick(fdp, vocab.patterns);
        case 1:
            // Values go in unescaped, so their own characters can act as regex syntax:
            // "C:\Windows" becomes "^C:\Windows$", where \W is a character class and not a letter.
            return "^" + pick(fdp, vocab.values) + "$";
        case 2: {
            const std::string& v = pick(fdp, vocab.values);
            // The start may equal the size, which substr accepts and which leaves an empty
            // pattern. With "Read" and a = 1, the length is drawn from 0 to 3, giving anything
            // from "" to "ead".
            const size_t a = fdp.ConsumeIntegralInRange<size_t>(0, v.size());
            return v.substr(a, fdp.ConsumeIntegralInRange<size_t>(0, v.size() - a));
        }
        case 3:
            return ".*" + pick(fdp, vocab.values) + ".*";
        case 4:
            // Joining two entries can make a pattern neither would be alone: "(" and "443" give
            // the unclosed "(443".
            return pick(fdp, vocab.patterns) + pick(fdp, vocab.values);
        default:
            return random_text(fdp);
    }
}

// Fills the value members the way the Python binding classifies a bool, an int, a float or a
// string.
void one_value(FuzzedDataProvider& fdp, const Vocabulary& vocab, RawFilterNode& node) {
    // Draws 5 and 6 both reach the default, so a vocabulary value comes up twice as often as each
    // other kind. The string cases set neither type flag and rely on a freshly made node.
    switch (fdp.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
            // Half of the integers cover the whole 64-bit range; the others stay between -2 and
            // 70000, nearer to values such as process ids and ports.
            const int64_t v = fdp.ConsumeBool() ? fdp.ConsumeIntegral<int64_t>()
                                                : fdp.ConsumeIntegralInRange<int64_t>(-2, 70000);
            node.value_is_num = true;
            // A double holds integers exactly only up to 2^53, so a larger one may be rounded here
            // while value_str keeps every digit.
            node.value_num = static_cast<double>(v);
            node.value_str = std::to_string(v);
            break;
        }
        case 1: {
            // The longest "%f" text of a finite double has a sign, 309 digits, a point and 6
            // decimals, 317 characters in all, so 400 bytes hold it with its terminator.
            char text[400];
            node.value_is_num = true;
            node.value_num = fdp.ConsumeFloatingPoint<double>();
            std::snprintf(text, sizeof text, "%f", node.value_num);
            node.value_str = text;
            break;
        }
        case 2:
            node.value_is_bool = true;
            node.value_bool = fdp.ConsumeBool();
            node.value_str = node.value_bool ? "True" : "False";
            break;
        case 3:
            node.value_str = random_text(fdp);
            break;
        case 4:
            node.value_str = pattern(fdp, vocab);
            break;
        default:
            node.value_str = pick(fdp, vocab.values);
    }
}

// A list of values for a list relation (and now and then for another, which refuses it), else
// one value.
void leaf_value(FuzzedDataProvider& fdp, const Vocabulary& vocab, RawFilterNode& node) {
    // Reads node.op, so the operator must be set before this is called.
    const bool list_op = pml_pre::is_list_op(pml_pre::parse_operator(node.op));
    // A draw of 0, one in sixteen, swaps the shapes: a list operator then gets a single value and
    // any other operator gets a list. The other fifteen draws give each operator the shape it
    // takes.
    if (fdp.ConsumeIntegralInRange<int>(0, 15) != 0 ? !list_op : list_op) {
        one_value(fdp, vocab, node);
        return;
    }
    node.value_is_list = true;
    // Zero items is a valid draw, so empty lists are tried too. Items never nest, because
    // one_value fills only scalar members.
    node.items.resize(fdp.ConsumeIntegralInRange<size_t>(0, 5));
    for (RawFilterNode& item : node.items) one_value(fdp, vocab, item);
}

// The set drops duplicates and keeps its texts sorted, so the same log gives the same vocabulary
// order on each run. Texts of 200 bytes or more are skipped, and once 2000 are held nothing more
// is added.
void collect(std::set<std::string>& out, const std::string& text) {
    if (out.size() < 2000 && text.size() < 200) out.insert(text);
}

}  // namespace

Vocabulary build_vocabulary(const Vantrel& log) {
    // The initializers are positional and must follow the order of Vocabulary's members.
    Vocabulary vocab{kFields, kOperators, kValues, kPatterns};
    std::set<std::string> texts;
    std::vector<int64_t> all;
    for (int64_t i = 0; i < log.event_count(); ++i) all.push_back(i);
    for (const EventRow& row : log.read_events_batch(all, all_columns(), 0).rows) {
        for (const OutputValue& value : row) {
            // Only texts and integers are collected; a cell of another type, such as a null, adds
            // nothing.
            if (const auto* s = std::get_if<std::string>(&value)) {
                collect(texts, *s);
            } else if (const auto* n = std::get_if<int64_t>(&value)) {
                collect(texts, std::to_string(*n));
            }
        }
    }
    // Process texts come after the event cells, so they are left out if the events have already
    // filled the set.
    for (const auto& [index, p] : *log.process_table())
        for (const std::string* t : {&p.process_name, &p.image_path, &p.command_line, &p.user})
            collect(texts, *t);
    // Appending leaves the hand-written values at the front, at the same positions whatever the
    // log holds.
    vocab.values.insert(vocab.values.end(), texts.begin(), texts.end());
    return vocab;
}

// Callers start at the default depth, and each level of children adds one. From depth 5 on, only
// leaves are made, which bounds the recursion: starting at 0, a tree has at most 4^5 = 1024
// leaves. Input that runs out cannot make it endless either, since each further draw then returns
// its lowest value: kind 0 with two children per node, ending in 2^5 = 32 leaves.
RawFilterNode random_tree(FuzzedDataProvider& fdp, const Vocabulary& vocab, int depth) {
    RawFilterNode node;
    // Kinds 0 to 2 are the inner node types and 3 to 5 all mean a leaf, so above the depth limit
    // either is equally likely.
    const int kind = depth >= 5 ? 3 : fdp.ConsumeIntegralInRange<int>(0, 5);
    if (kind < 3) {
        // The cast relies on the three inner types having the enum values 0, 1 and 2.
        node.type = static_cast<RawFilterNode::Type>(kind);
        // The binding refuses an AND or OR with fewer than two children.
        const int children = kind == RawFilterNode::NOT ? 1 : fdp.ConsumeIntegralInRange<int>(2, 4);
        for (int i = 0; i < children; ++i)
            node.children.push_back(random_tree(fdp, vocab, depth + 1));
        return node;
    }
    node.type = RawFilterNode::LEAF;
    // One field in sixteen is raw text instead of a known name, and the same holds for the
    // operator below. Most leaves thus get past name lookup and reach the comparison code.
    node.field_name =
        fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? random_text(fdp) : pick(fdp, vocab.fields);
    node.op =
        fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? random_text(fdp) : pick(fdp, vocab.operators);
    leaf_value(fdp, vocab, node);
    return node;
}

// Renders a tree as the Python literal for it, calling itself for children. A leaf reads like
// ['pid', '==', 4] and an inner node like {"AND": [..., ...]}.
std::string describe(const RawFilterNode& node) {
    // Indexed by node.type, so the order must match the enum values of the inner types.
    static const char* const kKeys[] = {"AND", "OR", "NOT"};
    if (node.type != RawFilterNode::LEAF) {
        std::string out = std::string("{\"") + kKeys[node.type] + "\": [";
        for (size_t i = 0; i < node.children.size(); ++i)
            out += (i ? ", " : "") + describe(node.children[i]);
        return out + "]}";
    }
    auto quoted = [](const std::string& s) {
        std::string out = "'";
        // The byte is taken as unsigned so that one above 0x7F prints as two hex digits: 0xC3
        // becomes \xc3. A negative char would widen to eight digits and be cut short by tmp.
        for (const unsigned char c : s) {
            char tmp[8];
            std::snprintf(tmp, sizeof tmp,
                          c < 0x20 || c >= 0x7F || c == '\'' || c == '\\' ? "\\x%02x" : "%c", c);
            out += tmp;
        }
        return out + "'";
    };
    auto value_of = [&](const RawFilterNode& v) {
        // Booleans and numbers are printed bare and strings quoted, which keeps the number 4
        // distinct from the text '4' in the output.
        if (v.value_is_bool) return std::string(v.value_bool ? "True" : "False");
        if (v.value_is_num) return v.value_str;
        return quoted(v.value_str);
    };
    std::string value = value_of(node);
    // For a list, the text made from the node's own value members is replaced by that of its
    // items.
    if (node.value_is_list) {
        value = "[";
        for (size_t i = 0; i < node.items.size(); ++i)
            value += (i ? ", " : "") + value_of(node.items[i]);
        value += "]";
    }
    return "[" + quoted(node.field_name) + ", " + quoted(node.op) + ", " + value + "]";
}

void print_tree_if_asked(const RawFilterNode& node, int32_t tz) {
    // Only the presence of the variable counts, so setting it to 0 prints as well. The tree is
    // rendered only when asked for, which spares normal runs the cost.
    if (std::getenv("FUZZ_PRINT_TREE"))
        std::fprintf(stderr, "tz %d tree %s\n", tz, describe(node).c_str());
}

// The log is opened on the first call and shared by all later ones. It lives in the file from
// shared_mem_file(), the same one the open and recover targets store their inputs in, so a target
// using this log should store nothing else there.
const Vantrel& embedded_log() {
    static const std::unique_ptr<Vantrel> log = [] {
        MemFile& file = shared_mem_file();
        // sizeof gives the byte count only while kFilterLog is an array of bytes; for a pointer it
        // would give the pointer's size.
        store(file, kFilterLog, sizeof kFilterLog);
        return std::make_unique<Vantrel>(file.path);
    }();
    return *log;
}

// Indices must lie in 0 to count - 1 and strictly ascend, which also rules out duplicates: {3, 3}
// aborts at position 1. An empty list passes.
void check_indices(const std::vector<int64_t>& indices, int64_t count) {
    for (size_t i = 0; i < indices.size(); ++i) {
        // The i > 0 test comes first so that the first index is not compared with one before the
        // list.
        if (indices[i] < 0 || indices[i] >= count || (i > 0 && indices[i] <= indices[i - 1])) {
            std::fprintf(stderr, "bad index list at %zu: %lld\n", i,
                         static_cast<long long>(indices[i]));
            std::abort();
        }
    }
}

}  // namespace fuzz
