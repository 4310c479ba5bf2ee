#include "pml_filter_core.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "pml_detail.h"
#include "pml_event.h"
#include "pml_portable.h"
#include "pml_preprocess.h"
#include "pml_resolve.h"
#include "pml_time.h"
#include "pml_utils.h"

// ---------------------------------------------------------------------------------------
// Filter scan
// ---------------------------------------------------------------------------------------

namespace {

constexpr int64_t kMinEventsPerWorker = 200000;
constexpr int32_t kMaxWorkers = 64;
constexpr int64_t kStopCheckInterval = 1024;

// The text a pattern rule is tested against, resolved at most once per event: the text the
// event's row shows.
std::optional<std::string_view> text_of(const TreeRule& rule, const FilterScan& scan,
                                        EventData& ev) {
    LazyEventText& slot = ev.texts[static_cast<size_t>(rule.text_slot)];
    if (!slot.resolved) {
        const EventSource src{scan.ctx, ev.event_index, ev.ref, nullptr};
        const ColumnValues& column = *rule.column;
        if (column.append_text) {
            // The path, the text most rules test, straight into its buffer.
            slot.bytes.resize(0);
            column.append_text(slot.bytes, src, Utf8Form::kLossless);
            slot.text = slot.bytes.view();
        } else {
            slot.text = rule_text(column, src, slot.scratch);
        }
        slot.resolved = true;
    }
    return slot.text;
}

template <typename T>
bool compare(T v, T value, int32_t op_id) {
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
            return true;
    }
}

// A number against a rule's value or, for a list relation, its values.
bool number_holds(const TreeRule& rule, int64_t v) {
    if (pml_pre::is_list_op(rule.op_id))
        return (rule.op_id == pml_pre::OP_ID_IN) ==
               std::binary_search(rule.numbers.begin(), rule.numbers.end(), v);
    return compare<int64_t>(v, static_cast<int64_t>(rule.int_value), rule.op_id);
}

bool header_rule_holds(const TreeRule& rule, const EventData& ev) {
    // The event index is compared signed, as the range narrowing reads it, so that
    // "event_index >= -1" holds for every event.
    if (rule.field_offset < 0) return number_holds(rule, ev.event_index);
    const uint64_t v = read_header_field(ev.evt, rule.field_offset, rule.field_size);
    if (pml_pre::is_list_op(rule.op_id)) return number_holds(rule, static_cast<int64_t>(v));
    return compare<uint64_t>(v, rule.int_value, rule.op_id);
}

bool number_rule_holds(const TreeRule& rule, const FilterScan& scan, EventData& ev) {
    const EventSource src{scan.ctx, ev.event_index, ev.ref, nullptr};
    const Value v = rule.column->typed(src, ev.number_scratch);
    if (v.kind != ValueKind::kInt && v.kind != ValueKind::kBool) return false;
    return number_holds(rule, v.number);
}

// The text of a rule's column with its ASCII letters in lower case, as ascii_test compares it.
std::optional<std::string_view> lowered_text_of(const TreeRule& rule, const FilterScan& scan,
                                                EventData& ev) {
    const std::optional<std::string_view> text = text_of(rule, scan, ev);
    if (!text) return std::nullopt;
    LazyEventText& slot = ev.texts[static_cast<size_t>(rule.text_slot)];
    if (!slot.lowered) {
        slot.lower.assign(text->data(), text->size());
        for (char& c : slot.lower) c = pml_pre::ascii_lower(c);
        slot.lowered = true;
    }
    return std::string_view(slot.lower);
}

// ascii_test on a text already in lower case: byte comparisons.
bool lowered_test(std::string_view needle, std::string_view text, TextRelation relation) {
    const size_t n = needle.size();
    switch (relation) {
        case TextRelation::kContains:
            return text.find(needle) != std::string_view::npos;
        case TextRelation::kEquals:
            return text == needle;
        case TextRelation::kBegins:
            return text.size() >= n && std::memcmp(text.data(), needle.data(), n) == 0;
        case TextRelation::kEnds:
            return text.size() >= n &&
                   std::memcmp(text.data() + (text.size() - n), needle.data(), n) == 0;
    }
    return false;
}

// The text test of a text rule, before its negation; none where the event has no text.
std::optional<bool> text_rule_holds(const TreeRule& rule, const FilterScan& scan, EventData& ev) {
    if (rule.literals) {
        const std::optional<std::string_view> lowered = lowered_text_of(rule, scan, ev);
        if (!lowered) return std::nullopt;
        return rule.literals->any_in(*lowered);
    }
    if (scan.shared_texts && rule.is_plain && rule.plain.folded.empty()) {
        const std::optional<std::string_view> lowered = lowered_text_of(rule, scan, ev);
        if (!lowered) return std::nullopt;
        return lowered_test(rule.plain.ascii_lower, *lowered, rule.relation);
    }
    if (rule.column->field_id == pml_schema::FID_PATH &&
        !ev.texts[static_cast<size_t>(rule.text_slot)].resolved) {
        // An ASCII text is tested on the stored path without converting it, and so is the text
        // every match of a pattern holds: a path without it is not converted for the engine.
        if (rule.is_plain && rule.plain.folded.empty()) {
            const int hit =
                path_test_ascii(scan.ctx, ev.ref, rule.plain.ascii_lower, rule.relation);
            if (hit >= 0) return hit == 1;
        } else if (!rule.regex_literal.empty() &&
                   path_test_ascii(scan.ctx, ev.ref, rule.regex_literal, TextRelation::kContains) ==
                       0) {
            return false;
        }
    }
    const std::optional<std::string_view> value = text_of(rule, scan, ev);
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    if (rule.is_plain) return plain_test(rule.plain, text, rule.relation);
    if (rule.is_set) return text_set_contains(rule.set, text, ev.set_key);
    return pattern_search(rule.regex, text, ev.pattern_scratch);
}

void enter_event(EventData& ev, int64_t index, const uint8_t* buf, int64_t off) {
    ev.event_index = index;
    ev.evt = buf + off;
    ev.ref.offset = off;
    ev.ref.h = pml_event::read_header(ev.evt);
    for (LazyEventText& text : ev.texts) text.resolved = text.lowered = false;
}

}  // namespace

int32_t compute_thread_count(int64_t range_size, int32_t requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : hw;
    }
    int64_t by_size = range_size / kMinEventsPerWorker;
    if (by_size <= 0) by_size = 1;
    n = std::min({n, by_size, static_cast<int64_t>(kMaxWorkers), range_size});
    return n < 1 ? 1 : static_cast<int32_t>(n);
}

bool eval_tree_rule(const TreeRule& rule, const FilterScan& scan, EventData& ev) {
    switch (rule.type) {
        case RULE_HEADER:
            return header_rule_holds(rule, ev);
        case RULE_PROCESS_MASK:
            if (rule.proc_mask_sparse)
                return std::binary_search(rule.proc_matches.begin(), rule.proc_matches.end(),
                                          ev.ref.h.process_index);
            if (rule.proc_mask_data.empty()) return true;
            return ev.ref.h.process_index < rule.proc_mask_data.size() &&
                   rule.proc_mask_data[ev.ref.h.process_index] != 0;
        case RULE_TIME_OF_DAY:
            return number_holds(rule, static_cast<int64_t>(pml_time::time_of_day_ticks(
                                          ev.ref.h.timestamp, rule.zone_seconds)));
        case RULE_TEXT: {
            // A rule on a text the event does not have never holds, negated or not.
            const std::optional<bool> hit = text_rule_holds(rule, scan, ev);
            return hit && rule.negate != *hit;
        }
        case RULE_NUMBER:
            return number_rule_holds(rule, scan, ev);
        default:
            return true;
    }
}

bool eval_tree(const FilterScan& scan, int32_t node_index, EventData& ev) {
    if (node_index < 0 || static_cast<size_t>(node_index) >= scan.nodes.size()) return true;
    const TreeNode& node = scan.nodes[static_cast<size_t>(node_index)];
    switch (node.type) {
        case NODE_AND:
            for (int32_t child : node.children)
                if (!eval_tree(scan, child, ev)) return false;
            return true;
        case NODE_OR:
            for (int32_t child : node.children)
                if (eval_tree(scan, child, ev)) return true;
            return false;
        case NODE_NOT:
            return node.children.empty() || !eval_tree(scan, node.children[0], ev);
        case NODE_RULE:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= scan.rules.size())
                return true;
            return eval_tree_rule(scan.rules[static_cast<size_t>(node.rule_idx)], scan, ev);
        default:
            return true;
    }
}

namespace {

// A process rule over sparse process numbers has no byte mask; it goes through eval_tree_rule.
// A list rule searches its values, which the inline test does not hold.
bool is_header_rule(const TreeRule& rule) {
    return (rule.type == RULE_HEADER && !pml_pre::is_list_op(rule.op_id)) ||
           rule.type == RULE_ALWAYS || (rule.type == RULE_PROCESS_MASK && !rule.proc_mask_sparse);
}

HeaderTest header_test_of(const TreeRule& rule) {
    HeaderTest t;
    t.op_id = rule.op_id;
    t.int_value = rule.int_value;
    if (rule.type == RULE_HEADER) {
        t.field_offset = rule.field_offset;
        t.field_size = rule.field_offset < 0 ? 8 : rule.field_size;
    } else if (rule.type == RULE_PROCESS_MASK && !rule.proc_mask_data.empty()) {
        t.mask = rule.proc_mask_data.data();
        t.mask_size = rule.proc_mask_data.size();
    }
    return t;
}

// The operands of the AND chain at `node`, in evaluation order.
void flatten_and(const FilterScan& scan, int32_t node, std::vector<int32_t>& out) {
    if (node >= 0 && static_cast<size_t>(node) < scan.nodes.size() &&
        scan.nodes[static_cast<size_t>(node)].type == NODE_AND) {
        for (int32_t child : scan.nodes[static_cast<size_t>(node)].children)
            flatten_and(scan, child, out);
        return;
    }
    out.push_back(node);
}

const TreeRule* rule_of_node(const FilterScan& scan, int32_t node) {
    if (node < 0 || static_cast<size_t>(node) >= scan.nodes.size()) return nullptr;
    const TreeNode& n = scan.nodes[static_cast<size_t>(node)];
    if (n.type != NODE_RULE || n.rule_idx < 0 ||
        static_cast<size_t>(n.rule_idx) >= scan.rules.size())
        return nullptr;
    return &scan.rules[static_cast<size_t>(n.rule_idx)];
}

// Same answers as eval_tree_rule for a header rule.
inline bool passes(const HeaderTest& t, const uint8_t* evt, int64_t index) {
    if (t.field_size == 0) {
        if (!t.mask) return true;
        const uint32_t proc = rd_u32(evt + pml_event::kProcessIndexAt);
        return proc < t.mask_size && t.mask[proc] != 0;
    }
    if (t.field_offset < 0)
        return compare<int64_t>(index, static_cast<int64_t>(t.int_value), t.op_id);
    return compare<uint64_t>(read_header_field(evt, t.field_offset, t.field_size), t.int_value,
                             t.op_id);
}

inline bool passes_all(const ScanPlan& plan, const uint8_t* evt, int64_t index) {
    for (const HeaderWordTest& w : plan.word_tests)
        if ((rd_u64(evt + w.offset) & w.mask) != w.value) return false;
    for (const HeaderTest& t : plan.header_tests)
        if (!passes(t, evt, index)) return false;
    return true;
}

// An equality test of a header field whose value fits the field's width.
bool is_mergeable(const HeaderTest& t) {
    if (t.field_offset < 0 || t.op_id != 0) return false;
    if (t.field_size != 2 && t.field_size != 4 && t.field_size != 8) return false;
    if (t.field_offset + t.field_size > pml_event::kHeaderSize) return false;
    return t.field_size == 8 || t.int_value < (uint64_t{1} << (8 * t.field_size));
}

// Merges the equality tests into word tests; the others stay as they are. A test asking a
// byte for another value than an earlier merged one stays separate (and the two never hold).
void merge_equality_tests(ScanPlan& plan) {
    uint8_t mask[pml_event::kHeaderSize] = {};
    uint8_t value[pml_event::kHeaderSize] = {};
    std::vector<HeaderTest> others;
    for (const HeaderTest& t : plan.header_tests) {
        bool merged = is_mergeable(t);
        for (int32_t b = 0; merged && b < t.field_size; ++b) {
            const uint8_t v = static_cast<uint8_t>(t.int_value >> (8 * b));
            const int32_t at = t.field_offset + b;
            merged = !mask[at] || value[at] == v;
        }
        if (!merged) {
            others.push_back(t);
            continue;
        }
        for (int32_t b = 0; b < t.field_size; ++b) {
            mask[t.field_offset + b] = 0xFF;
            value[t.field_offset + b] = static_cast<uint8_t>(t.int_value >> (8 * b));
        }
    }
    // Words at 0, 8, ..., 40 and a last one ending with the header cover it without reading
    // past it.
    static constexpr int32_t kWords[] = {0, 8, 16, 24, 32, 40, pml_event::kHeaderSize - 8};
    for (int32_t w : kWords) {
        HeaderWordTest word;
        word.offset = w;
        for (int32_t b = 0; b < 8; ++b) {
            word.mask |= static_cast<uint64_t>(mask[w + b]) << (8 * b);
            word.value |= static_cast<uint64_t>(value[w + b]) << (8 * b);
            mask[w + b] = 0;  // each byte tested once
        }
        if (word.mask != 0) plan.word_tests.push_back(word);
    }
    plan.header_tests = std::move(others);
}

}  // namespace

ScanPlan plan_scan(const FilterScan& scan) {
    std::vector<int32_t> operands;
    flatten_and(scan, scan.root, operands);
    ScanPlan plan;
    size_t k = 0;
    for (; k < operands.size(); ++k) {
        const TreeRule* rule = rule_of_node(scan, operands[k]);
        if (!rule || !is_header_rule(*rule)) break;
        plan.header_tests.push_back(header_test_of(*rule));
    }
    plan.rest.assign(operands.begin() + static_cast<std::ptrdiff_t>(k), operands.end());
    merge_equality_tests(plan);
    return plan;
}

namespace {

// Calls on_event(i, off) for each event of [lo, hi) that passes the plan's header tests, in
// order, prefetching the headers ahead, and (with `prefetch_detail`) the detail blocks of the
// events whose arrived header `wants_detail` says their detail may be read; stops when `stop` is
// set (looked at every kStopCheckInterval events) or on_event returns false.
template <typename WantsDetail, typename OnEvent>
void for_each_passing(const ScanContext& ctx, const ScanPlan& plan, int64_t lo, int64_t hi,
                      bool prefetch_detail, WantsDetail&& wants_detail,
                      const std::atomic<bool>& stop, OnEvent&& on_event) {
    const int64_t last_header = ctx.buf_len - pml_event::kHeaderSize;
    using pml_event::kPrefetchDistance;
    const int64_t prefetch_end = hi - kPrefetchDistance;
    for (int64_t block = lo; block < hi; block += kStopCheckInterval) {
        if (stop.load(std::memory_order_relaxed)) return;
        const int64_t block_end = std::min(hi, block + kStopCheckInterval);
        for (int64_t i = block; i < block_end; ++i) {
            if (i < prefetch_end) {
                const int64_t ahead = ctx.offsets[i + kPrefetchDistance];
                if (ahead >= 0 && ahead <= last_header) {
                    PML_PREFETCH(ctx.buf + ahead);
                    PML_PREFETCH(ctx.buf + ahead + pml_event::kHeaderSize - 1);
                }
                // Rules past the header read the detail block, which lies after the stack
                // trace: its start is known once the (already requested) header has arrived.
                if (prefetch_detail) {
                    const int64_t near = ctx.offsets[i + kPrefetchDistance / 2];
                    if (near >= 0 && near <= last_header && wants_detail(ctx.buf + near)) {
                        const int64_t d = pml_event::detail_offset(
                            near, rd_u16(ctx.buf + near + pml_event::kStackDepthAt),
                            ctx.pvoid_size);
                        if (d + 128 <= ctx.buf_len) {
                            PML_PREFETCH(ctx.buf + d);
                            PML_PREFETCH(ctx.buf + d + 64);
                            PML_PREFETCH(ctx.buf + d + 127);
                        }
                    }
                }
            }
            const int64_t off = ctx.offsets[i];
            if (off < 0 || off > last_header) continue;
            if (!passes_all(plan, ctx.buf + off, i)) continue;
            if (!on_event(i, off)) return;
        }
    }
}

// Splits [lo, hi) into n chunks of nearly equal size.
template <typename Chunk>
std::vector<Chunk> chunks_of(int64_t lo, int64_t hi, int32_t n) {
    const int64_t size = (hi - lo) / n;
    std::vector<Chunk> out(static_cast<size_t>(n));
    for (int32_t t = 0; t < n; ++t) {
        out[t].lo = lo + t * size;
        out[t].hi = t + 1 == n ? hi : lo + (t + 1) * size;
    }
    return out;
}

// Whether every operand of `rest` holds for the entered event.
bool rest_holds(const FilterScan& scan, const std::vector<int32_t>& rest, EventData& ev) {
    for (int32_t node : rest)
        if (!eval_tree(scan, node, ev)) return false;
    return true;
}

}  // namespace

void worker_tree(const FilterScan& scan, const ScanPlan& plan, WorkerResult& result,
                 const std::atomic<bool>& stop) {
    result.results.reserve(static_cast<size_t>(std::min<int64_t>(result.hi - result.lo, 65536)));
    EventData ev;
    ev.texts.resize(static_cast<size_t>(scan.text_slots));
    for_each_passing(
        scan.ctx, plan, result.lo, result.hi, !plan.rest.empty(),
        [](const uint8_t*) { return true; }, stop,
        [&](int64_t i, int64_t off) {
            if (!plan.rest.empty()) {
                // Rules past the header may take long per event: look for a stop
                // each time.
                if (stop.load(std::memory_order_relaxed)) return false;
                enter_event(ev, i, scan.ctx.buf, off);
                if (!rest_holds(scan, plan.rest, ev)) return true;
            }
            result.results.push_back(i);
            return true;
        });
}

void worker_groups(const FilterScan& scan, const std::vector<ScanGroup>& groups,
                   const GroupDispatch& dispatch, ManyResult& result,
                   const std::atomic<bool>& stop) {
    size_t tree_count = 0;
    for (const ScanGroup& g : groups) tree_count = std::max(tree_count, g.first + g.trees.size());
    result.results.assign(tree_count, {});
    EventData ev;
    ev.texts.resize(static_cast<size_t>(scan.text_slots));
    // The trees a group's gates let through for the current event, each once: a tree is in
    // `fired` when its `seen` entry holds the current stamp.
    std::vector<uint32_t> seen(tree_count, 0);
    uint32_t stamp = 0;
    std::vector<int32_t> fired;
    auto evaluate = [&](const ScanGroup& g, int32_t k, int64_t i) {
        if (eval_tree(scan, g.trees[static_cast<size_t>(k)], ev))
            result.results[g.first + static_cast<size_t>(k)].push_back(i);
    };
    auto open_gates = [&](const ScanGroup& g) {
        if (++stamp == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            stamp = 1;
        }
        fired.clear();
        // A tree may be listed under several gates (texts of two columns, a process): each
        // is evaluated once.
        auto fire = [&](int32_t k) {
            uint32_t& mark = seen[g.first + static_cast<size_t>(k)];
            if (mark == stamp) return;
            mark = stamp;
            fired.push_back(k);
        };
        const uint32_t process = ev.ref.h.process_index;
        if (process < g.by_process.size())
            for (const int32_t k : g.by_process[process]) fire(k);
        for (const TreeGate& gate : g.gates) {
            const std::optional<std::string_view> text = lowered_text_of(*gate.reader, scan, ev);
            if (!text) continue;
            gate.texts.each_in(*text, fire);
            if (!gate.wide.empty() && !is_ascii(*text))
                for (const int32_t k : gate.wide) fire(k);
        }
    };
    const ScanPlan every;
    // Only the events some group may take have their detail read.
    auto wants_detail = [&dispatch](const uint8_t* evt) {
        if (!dispatch.always.empty()) return true;
        const uint32_t event_class = rd_u32(evt + pml_event::kEventClassAt);
        const uint32_t operation = rd_u16(evt + pml_event::kOperationAt);
        return event_class < dispatch.classes && operation < dispatch.operations &&
               !dispatch.table[event_class * dispatch.operations + operation].empty();
    };
    for_each_passing(scan.ctx, every, result.lo, result.hi, true, wants_detail, stop,
                     [&](int64_t i, int64_t off) {
                         if (stop.load(std::memory_order_relaxed)) return false;
                         const uint8_t* evt = scan.ctx.buf + off;
                         bool entered = false;
                         auto visit = [&](uint32_t at) {
                             const ScanGroup& g = groups[at];
                             if (!passes_all(g.candidate, evt, i)) return;
                             // One entry per event: every group's trees share its texts.
                             if (!entered) enter_event(ev, i, scan.ctx.buf, off);
                             entered = true;
                             if (!rest_holds(scan, g.candidate.rest, ev)) return;
                             open_gates(g);
                             for (const int32_t k : g.ungated) evaluate(g, k, i);
                             for (const int32_t k : fired) evaluate(g, k, i);
                         };
                         for (const uint32_t at : dispatch.always) visit(at);
                         const uint32_t event_class = rd_u32(evt + pml_event::kEventClassAt);
                         const uint32_t operation = rd_u16(evt + pml_event::kOperationAt);
                         if (event_class < dispatch.classes && operation < dispatch.operations)
                             for (const uint32_t at :
                                  dispatch.table[event_class * dispatch.operations + operation])
                                 visit(at);
                         return true;
                     });
}

void run_workers(int32_t n, const Deadline* deadline,
                 const std::function<void(int32_t, const std::atomic<bool>&)>& work) {
    // A call asked to stop before it starts does not start.
    if (deadline) deadline->check();
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    std::mutex done_mutex;
    std::condition_variable done_changed;
    int32_t done = 0;
    auto run_one = [&](int32_t t) {
        try {
            work(t, stop);
        } catch (...) {
            errors[t] = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
        {
            std::lock_guard<std::mutex> lock(done_mutex);
            ++done;
        }
        done_changed.notify_all();
    };
    if (n == 1 && !deadline) {
        run_one(0);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(n));
        try {
            for (int32_t t = 0; t < n; ++t) threads.emplace_back(run_one, t);
        } catch (...) {
            // A thread that cannot be started ends the call, after the started ones finish.
            stop.store(true, std::memory_order_relaxed);
            for (std::thread& th : threads) th.join();
            throw;
        }
        // The calling thread waits, and with a deadline looks every kPollInterval whether the
        // call is to stop.
        std::optional<StopCause> stopped;
        {
            std::unique_lock<std::mutex> lock(done_mutex);
            while (done < n) {
                done_changed.wait_for(lock, kPollInterval);
                if (done >= n || !deadline || stopped) continue;
                lock.unlock();
                stopped = deadline->due();
                lock.lock();
                if (stopped) stop.store(true, std::memory_order_relaxed);
            }
        }
        for (std::thread& th : threads) th.join();
        if (stopped) deadline->stop(*stopped);
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

std::vector<int64_t> run_scan(const FilterScan& scan, int64_t lo, int64_t hi, int32_t num_threads,
                              const Deadline* deadline) {
    std::vector<int64_t> out;
    if (lo >= hi) return out;
    const int32_t n = compute_thread_count(hi - lo, num_threads);
    std::vector<WorkerResult> workers = chunks_of<WorkerResult>(lo, hi, n);
    const ScanPlan plan = plan_scan(scan);
    run_workers(n, deadline, [&](int32_t t, const std::atomic<bool>& stop) {
        worker_tree(scan, plan, workers[t], stop);
    });
    size_t total = 0;
    for (const WorkerResult& w : workers) total += w.results.size();
    out.reserve(total);
    for (const WorkerResult& w : workers) out.insert(out.end(), w.results.begin(), w.results.end());
    return out;
}

namespace {

// What a node needs of an event, one of which must hold: texts of some columns (each with a
// rule that reads its column; `wide` when a text beyond ASCII would do, which needs a byte of
// 0x80 or above), or processes (the byte masks of process rules).
struct ColumnNeeds {
    const TreeRule* reader = nullptr;
    std::vector<std::pair<std::string, TextRelation>> texts;
    bool wide = false;
};
struct Needs {
    std::vector<ColumnNeeds> columns;
    std::vector<const TreeRule*> masks;
};

ColumnNeeds& column_needs(Needs& out, const TreeRule& rule) {
    for (ColumnNeeds& c : out.columns)
        if (c.reader->text_slot == rule.text_slot) return c;
    out.columns.push_back({&rule, {}, false});
    return out.columns.back();
}

// A rule that holds only where one of its plain texts stands, or only for some processes. No
// character beyond ASCII folds to an ASCII one, so such a text stands only in a column that
// holds one.
bool add_rule_needs(const TreeRule& rule, Needs& out) {
    if (rule.type == RULE_PROCESS_MASK) {
        if (rule.proc_mask_sparse || rule.proc_mask_data.empty()) return false;
        out.masks.push_back(&rule);
        return true;
    }
    if (rule.type != RULE_TEXT || rule.negate) return false;
    if (!rule.literals && !rule.is_set && !rule.is_plain && rule.regex_literal.empty())
        return false;
    ColumnNeeds& column = column_needs(out, rule);
    if (rule.literals) {
        column.texts.insert(column.texts.end(), rule.literals->texts().begin(),
                            rule.literals->texts().end());
    } else if (rule.is_set) {
        // A key is the text with ASCII letters lowered and other characters folded.
        for (const std::string& key : rule.set.keys) {
            if (is_ascii(key)) {
                column.texts.emplace_back(key, TextRelation::kEquals);
            } else {
                column.wide = true;
            }
        }
    } else if (!rule.is_plain) {
        column.texts.emplace_back(rule.regex_literal, TextRelation::kContains);
    } else if (rule.plain.folded.empty()) {
        column.texts.emplace_back(rule.plain.ascii_lower, rule.relation);
    } else {
        column.wide = true;
    }
    return true;
}

// Adds what a node needs to `out`: a rule's needs, those of the first operand of an AND that
// has some, or those of every alternative of an OR; false (`out` then partly filled) when
// the node has none.
bool add_needs(const FilterScan& scan, int32_t node, Needs& out) {
    if (node < 0 || static_cast<size_t>(node) >= scan.nodes.size()) return false;
    if (const TreeRule* rule = rule_of_node(scan, node)) return add_rule_needs(*rule, out);
    const TreeNode& n = scan.nodes[static_cast<size_t>(node)];
    if (n.type == NODE_AND) {
        const Needs before = out;
        for (const int32_t child : n.children) {
            if (add_needs(scan, child, out)) return true;
            out = before;
        }
        return false;
    }
    if (n.type != NODE_OR || n.children.empty()) return false;
    for (const int32_t child : n.children)
        if (!add_needs(scan, child, out)) return false;
    return true;
}

// What a tree needs: of its AND chain, the first operand that needs only texts, or else the
// first that needs anything (processes among it); nothing when no operand has needs.
std::optional<Needs> tree_needs(const FilterScan& scan, int32_t tree) {
    std::vector<int32_t> operands;
    flatten_and(scan, tree, operands);
    std::optional<Needs> first;
    for (const int32_t operand : operands) {
        Needs needs;
        if (!add_needs(scan, operand, needs)) continue;
        if (needs.masks.empty()) return needs;
        if (!first) first = std::move(needs);
    }
    return first;
}

// The process-gate entries that listing a tree under each process its masks pass takes.
size_t process_entries_of(const Needs& needs) {
    size_t count = 0;
    for (const TreeRule* mask : needs.masks)
        count += static_cast<size_t>(std::count_if(mask->proc_mask_data.begin(),
                                                   mask->proc_mask_data.end(),
                                                   [](uint8_t b) { return b != 0; }));
    return count;
}

// Sorts a group's trees into those gates let through (any of the texts or processes the tree
// needs, within the budget of process entries) and those always evaluated.
void add_gates(const FilterScan& scan, ScanGroup& group, size_t& process_entries) {
    for (size_t k = 0; k < group.trees.size(); ++k) {
        const auto at = static_cast<int32_t>(k);
        const std::optional<Needs> needs = tree_needs(scan, group.trees[k]);
        const size_t entries = needs ? process_entries_of(*needs) : 0;
        if (!needs || process_entries + entries > kMaxProcessGateEntries) {
            group.ungated.push_back(at);
            continue;
        }
        process_entries += entries;
        for (const TreeRule* mask : needs->masks) {
            const std::vector<uint8_t>& passes = mask->proc_mask_data;
            if (group.by_process.size() < passes.size()) group.by_process.resize(passes.size());
            for (size_t p = 0; p < passes.size(); ++p)
                if (passes[p]) group.by_process[p].push_back(at);
        }
        for (const ColumnNeeds& column : needs->columns) {
            const int32_t slot = column.reader->text_slot;
            auto gate =
                std::find_if(group.gates.begin(), group.gates.end(),
                             [slot](const TreeGate& g) { return g.reader->text_slot == slot; });
            if (gate == group.gates.end()) {
                group.gates.emplace_back();
                gate = group.gates.end() - 1;
                gate->reader = column.reader;
            }
            for (const auto& [text, relation] : column.texts) gate->texts.add(text, relation, at);
            if (column.wide) gate->wide.push_back(at);
        }
    }
    for (TreeGate& gate : group.gates) gate.texts.finish();
}

// The value a node's AND chain requires of a header field, when one of its rules is an equality
// on it.
std::optional<uint64_t> required_header(const FilterScan& scan, int32_t node, int32_t offset) {
    std::vector<int32_t> operands;
    flatten_and(scan, node, operands);
    for (const int32_t operand : operands) {
        const TreeRule* rule = rule_of_node(scan, operand);
        if (rule && rule->type == RULE_HEADER && rule->field_offset == offset &&
            rule->op_id == pml_pre::OP_ID_EQ)
            return rule->int_value;
    }
    return std::nullopt;
}

GroupDispatch dispatch_of(const FilterScan& scan, const std::vector<GroupNodes>& groups) {
    GroupDispatch out;
    std::vector<std::pair<uint32_t, uint64_t>> keyed;  // group, class << 16 | operation
    for (size_t g = 0; g < groups.size(); ++g) {
        const int32_t candidate = groups[g].candidate;
        const auto event_class = candidate < 0
                                     ? std::nullopt
                                     : required_header(scan, candidate, pml_event::kEventClassAt);
        const auto operation = candidate < 0
                                   ? std::nullopt
                                   : required_header(scan, candidate, pml_event::kOperationAt);
        if (!event_class || !operation || *event_class > 0xFFFF || *operation > 0xFFFF) {
            out.always.push_back(static_cast<uint32_t>(g));
            continue;
        }
        keyed.emplace_back(static_cast<uint32_t>(g), (*event_class << 16) | *operation);
        out.classes = std::max(out.classes, static_cast<uint32_t>(*event_class) + 1);
        out.operations = std::max(out.operations, static_cast<uint32_t>(*operation) + 1);
    }
    if (size_t{out.classes} * out.operations > kMaxDispatchCells) {
        for (const auto& [g, key] : keyed) out.always.push_back(g);
        std::sort(out.always.begin(), out.always.end());
        out.classes = out.operations = 0;
        return out;
    }
    out.table.resize(size_t{out.classes} * out.operations);
    for (const auto& [g, key] : keyed)
        out.table[(key >> 16) * out.operations + (key & 0xFFFF)].push_back(g);
    return out;
}

}  // namespace

std::vector<std::vector<std::vector<int64_t>>> run_group_scan(const FilterScan& scan,
                                                              const std::vector<GroupNodes>& groups,
                                                              int64_t lo, int64_t hi,
                                                              int32_t num_threads,
                                                              const Deadline* deadline) {
    std::vector<std::vector<std::vector<int64_t>>> out(groups.size());
    std::vector<ScanGroup> plans(groups.size());
    size_t tree_count = 0;
    size_t process_entries = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        out[g].resize(groups[g].trees.size());
        if (groups[g].candidate >= 0) {
            FilterScan from_candidate = scan;
            from_candidate.root = groups[g].candidate;
            plans[g].candidate = plan_scan(from_candidate);
        }
        plans[g].trees = groups[g].trees;
        plans[g].first = tree_count;
        add_gates(scan, plans[g], process_entries);
        tree_count += groups[g].trees.size();
    }
    if (lo >= hi || tree_count == 0) return out;
    const GroupDispatch dispatch = dispatch_of(scan, groups);
    const int32_t n = compute_thread_count(hi - lo, num_threads);
    std::vector<ManyResult> workers = chunks_of<ManyResult>(lo, hi, n);
    run_workers(n, deadline, [&](int32_t t, const std::atomic<bool>& stop) {
        worker_groups(scan, plans, dispatch, workers[t], stop);
    });
    for (size_t g = 0; g < groups.size(); ++g) {
        for (size_t k = 0; k < out[g].size(); ++k) {
            const size_t at = plans[g].first + k;
            size_t total = 0;
            for (const ManyResult& w : workers) total += w.results[at].size();
            out[g][k].reserve(total);
            for (const ManyResult& w : workers)
                out[g][k].insert(out[g][k].end(), w.results[at].begin(), w.results[at].end());
        }
    }
    return out;
}
