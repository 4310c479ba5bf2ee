// Races for ThreadSanitizer: (1) two first filters on a fresh log, both building the reverse name
// maps; (2) several threads filtering one open log while another thread closes it; (3) every
// public method of the facade at once, one thread each (batch reads of every column with the
// detail as JSON text and as pairs, system details, the process table walked in full, the counts,
// the pointer width, the reader and a first filter), while another thread closes the log. Each
// answer must be the whole answer of the open log, computed beforehand on a second facade of the
// same file, or the empty answer of a closed log, and once a thread has seen the closed log it
// must never see the open one again. Last, a process table and a reader taken before close() must
// stay whole after it. Exits non-zero on a wrong result; ThreadSanitizer reports data races itself
// (and fails the run with TSAN_OPTIONS=halt_on_error=1).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "filter_log_data.h"
#include "fuzz_common.h"
#include "pml_columnar.h"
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
    return node_of(RawFilterNode::OR, {leaf("operation", "regex", "^RegOpenKey$"),
                                       leaf("result", "regex", "^SUCCESS$"),
                                       leaf("operation", "regex", "^TCP Connect$")});
}

RawFilterNode busy_tree() {
    return node_of(RawFilterNode::OR,
                   {leaf("detail", "regex", "z{3}|q.*q.*q"), leaf("path", "regex", "windows"),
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

// The whole answers of the open log, taken on a facade that is never closed.
struct OpenAnswers {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    uint32_t events = 0;
    uint32_t processes = 0;
    bool is_64bit = false;
    int32_t pvoid_size = 0;
    std::unordered_map<std::string, std::string> details;
    std::string table;
    std::vector<int64_t> indices;
    EventBatch json_batch;
    EventBatch pairs_batch;
    std::vector<int64_t> names;
    std::vector<int64_t> busy;
};

enum class Answer { kOpen, kClosed, kWrong };

bool same_pairs(const DetailPairs& a, const DetailPairs& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].text != b[i].text || a[i].number != b[i].number ||
            a[i].is_number != b[i].is_number)
            return false;
    }
    return true;
}

bool same_value(const OutputValue& a, const OutputValue& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, DetailPairs>) {
                return same_pairs(x, std::get<DetailPairs>(b));
            } else {
                return x == std::get<T>(b);
            }
        },
        a);
}

bool same_batch(const EventBatch& a, const EventBatch& b) {
    if (a.columns != b.columns || a.rows.size() != b.rows.size()) return false;
    for (size_t r = 0; r < a.rows.size(); ++r) {
        if (a.rows[r].size() != b.rows[r].size()) return false;
        for (size_t c = 0; c < a.rows[r].size(); ++c)
            if (!same_value(a.rows[r][c], b.rows[r][c])) return false;
    }
    return true;
}

// Every text and number of every process and module, in process-index order. Yields between
// entries so that a walk started before close() is still going when the close lands.
std::string table_text(const ProcessMap& table) {
    std::vector<uint32_t> keys;
    for (const auto& entry : table) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (uint32_t key : keys) {
        const PmlProcessInfo& p = table.at(key);
        for (uint64_t n : {uint64_t{key}, uint64_t{p.process_index}, uint64_t{p.process_id},
                           uint64_t{p.parent_process_id}, uint64_t{p.parent_process_index},
                           p.authentication_id, uint64_t{p.session_number}, p.start_time,
                           p.end_time, uint64_t{p.is_virtualized}, uint64_t{p.is_64bit}})
            out += std::to_string(n) + ",";
        for (const std::string* s : {&p.integrity, &p.user, &p.process_name, &p.image_path,
                                     &p.command_line, &p.company, &p.version, &p.description})
            out += *s + "|";
        for (const PmlModuleInfo& m : p.modules) {
            std::this_thread::yield();
            out += "[" + std::to_string(m.base_address) + "," + std::to_string(m.size) + "," +
                   std::to_string(m.timestamp) + "," + m.path + "|" + m.version + "|" + m.company +
                   "|" + m.description + "]";
        }
        out += "\n";
        std::this_thread::yield();
    }
    return out;
}

std::vector<int64_t> first_n(uint32_t n) {
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(i);
    return out;
}

bool has_pairs(const EventBatch& batch) {
    for (const EventRow& row : batch.rows)
        for (const OutputValue& v : row)
            if (const auto* pairs = std::get_if<DetailPairs>(&v); pairs && !pairs->empty())
                return true;
    return false;
}

OpenAnswers open_answers(const fuzz::MemFile& file, const uint8_t* bytes, size_t size) {
    const std::unique_ptr<Vantrel> log = open_log(file);
    OpenAnswers want;
    want.bytes = bytes;
    want.size = size;
    want.events = log->event_count();
    want.processes = log->process_count();
    want.is_64bit = log->is_64bit();
    want.pvoid_size = log->pvoid_size();
    want.details = log->system_details();
    want.table = table_text(*log->process_table());
    want.indices = first_n(want.events);
    want.json_batch = log->read_events_batch(want.indices, fuzz::all_columns(), 0);
    want.pairs_batch =
        log->read_events_batch(want.indices, fuzz::all_columns(), 0, DetailForm::kPairs);
    const RawFilterNode tree = name_tree();
    want.names = log->filter_events(&tree, 0, 1);
    const RawFilterNode busy = busy_tree();
    want.busy = log->filter_events(&busy, 0, 1);
    // Every open answer must differ from the closed one, or a worker could not tell them apart.
    if (want.events == 0 || want.processes == 0 || !want.is_64bit || want.pvoid_size != 8 ||
        want.details.empty() || want.table.find('[') == std::string::npos ||
        want.json_batch.rows.size() != want.events || !has_pairs(want.pairs_batch) ||
        want.names.empty())
        fail("an answer of the open race log looks like the closed log's");
    return want;
}

Answer judge(bool open, bool closed) {
    return open ? Answer::kOpen : closed ? Answer::kClosed : Answer::kWrong;
}

Answer ask_json_batch(const Vantrel& log, const OpenAnswers& want) {
    const EventBatch got = log.read_events_batch(want.indices, fuzz::all_columns(), 0);
    return judge(same_batch(got, want.json_batch), got.columns.empty() && got.rows.empty());
}

Answer ask_pairs_batch(const Vantrel& log, const OpenAnswers& want) {
    const EventBatch got =
        log.read_events_batch(want.indices, fuzz::all_columns(), 0, DetailForm::kPairs);
    return judge(same_batch(got, want.pairs_batch), got.columns.empty() && got.rows.empty());
}

Answer ask_details(const Vantrel& log, const OpenAnswers& want) {
    const auto got = log.system_details();
    return judge(got == want.details, got.empty());
}

Answer ask_table(const Vantrel& log, const OpenAnswers& want) {
    const std::shared_ptr<const ProcessMap> table = log.process_table();
    if (!table) return Answer::kWrong;
    if (table->empty()) return Answer::kClosed;
    return judge(table_text(*table) == want.table, false);
}

Answer ask_event_count(const Vantrel& log, const OpenAnswers& want) {
    const uint32_t got = log.event_count();
    return judge(got == want.events, got == 0);
}

Answer ask_process_count(const Vantrel& log, const OpenAnswers& want) {
    const uint32_t got = log.process_count();
    return judge(got == want.processes, got == 0);
}

Answer ask_is_64bit(const Vantrel& log, const OpenAnswers& want) {
    const bool got = log.is_64bit();
    return judge(got == want.is_64bit, !got);
}

Answer ask_pvoid_size(const Vantrel& log, const OpenAnswers& want) {
    const int32_t got = log.pvoid_size();
    return judge(got == want.pvoid_size, got == 0);
}

// A held reader must still map the whole file, whatever close() does meanwhile.
Answer ask_reader(const Vantrel& log, const OpenAnswers& want) {
    const std::shared_ptr<const PmlReader> r = log.reader();
    if (!r) return Answer::kClosed;
    return judge(r->event_count() == want.events &&
                     static_cast<size_t>(r->mmap_size()) == want.size &&
                     std::memcmp(r->mmap_data(), want.bytes, want.size) == 0,
                 false);
}

Answer ask_names(const Vantrel& log, const OpenAnswers& want) {
    const RawFilterNode tree = name_tree();
    const std::vector<int64_t> got = log.filter_events(&tree, 0, 2);
    return judge(got == want.names, got.empty());
}

// The name tree and the busy tree in one scan, behind a candidate that every event passes:
// each finds what it finds alone.
Answer ask_many(const Vantrel& log, const OpenAnswers& want) {
    const std::vector<RawFilterNode> trees = {name_tree(), busy_tree()};
    const RawFilterNode every = leaf("event_index", ">=", "0");
    const std::vector<std::vector<int64_t>> got = log.filter_many(trees, &every, 0, 2);
    return judge(got.size() == 2 && got[0] == want.names && got[1] == want.busy,
                 got.size() == 2 && got[0].empty() && got[1].empty());
}

struct Probe {
    const char* method;
    Answer (*ask)(const Vantrel&, const OpenAnswers&);
};

const Probe kProbes[] = {
    {"read_events_batch (JSON text)", ask_json_batch},
    {"read_events_batch (pairs)", ask_pairs_batch},
    {"system_details", ask_details},
    {"process_table", ask_table},
    {"event_count", ask_event_count},
    {"process_count", ask_process_count},
    {"is_64bit", ask_is_64bit},
    {"pvoid_size", ask_pvoid_size},
    {"reader", ask_reader},
    {"filter_events", ask_names},
    {"filter_many", ask_many},
};
constexpr int kProbeCount = sizeof kProbes / sizeof kProbes[0];

void fail_probe(const Probe& probe, const char* what) {
    fail((std::string(probe.method) + ": " + what).c_str());
}

// Asks one method again and again until `stop`; counts in `warm` once it has answered `warmup`
// times.
void ask_until_stopped(const Vantrel& log, const OpenAnswers& want, const Probe& probe, int warmup,
                       std::atomic<int>& warm, const std::atomic<bool>& stop) {
    bool seen_closed = false;
    for (int calls = 1; !stop.load(); ++calls) {
        const Answer got = probe.ask(log, want);
        if (got == Answer::kWrong) fail_probe(probe, "neither the open log's answer nor empty");
        if (got == Answer::kOpen && seen_closed)
            fail_probe(probe, "answered for the open log after answering for the closed one");
        seen_closed = seen_closed || got == Answer::kClosed;
        if (calls == warmup) warm.fetch_add(1);
    }
}

void every_method_while_closing(const fuzz::MemFile& file, const OpenAnswers& want, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        const std::unique_ptr<Vantrel> log = open_log(file);
        // Close before any answer, or once every method has answered once or twice.
        const int warmup = r % 3;
        std::atomic<int> warm{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (const Probe& probe : kProbes) {
            threads.emplace_back(
                [&, &probe = probe] { ask_until_stopped(*log, want, probe, warmup, warm, stop); });
        }
        while (warmup > 0 && warm.load() < kProbeCount) std::this_thread::yield();
        log->close();
        for (const Probe& probe : kProbes)
            if (probe.ask(*log, want) != Answer::kClosed)
                fail_probe(probe, "a closed log still answers");
        stop.store(true);
        for (std::thread& th : threads) th.join();
    }
}

// A table or reader taken before close() stays whole after it, even when nothing else holds the
// log any more. Each is taken from its own log so that neither keeps the other's log alive.
void held_across_close(const fuzz::MemFile& file, const OpenAnswers& want) {
    const std::unique_ptr<Vantrel> table_log = open_log(file);
    const std::shared_ptr<const ProcessMap> table = table_log->process_table();
    table_log->close();
    if (table_text(*table) != want.table) fail("a table held across close() changed");
    const std::unique_ptr<Vantrel> reader_log = open_log(file);
    const std::shared_ptr<const PmlReader> reader = reader_log->reader();
    reader_log->close();
    if (static_cast<size_t>(reader->mmap_size()) != want.size ||
        std::memcmp(reader->mmap_data(), want.bytes, want.size) != 0)
        fail("a reader held across close() lost its mapping");
}

}  // namespace

// Rows a columnar stream reads in full, on two threads with small batches.
int64_t stream_rows(const std::shared_ptr<Vantrel>& log) {
    ColumnarOptions options;
    options.num_threads = 2;
    options.batch_size = 5;
    ArrowArrayStream stream;
    open_columnar_stream(log, log->reader(), fuzz::all_columns(), Selection{}, options, &stream);
    int64_t rows = 0;
    for (;;) {
        ArrowArray batch;
        if (stream.get_next(&stream, &batch) != 0) fail("a stream failed");
        if (!batch.release) break;
        rows += batch.length;
        batch.release(&batch);
    }
    stream.release(&stream);
    return rows;
}

// Columnar streams opened before a close read the whole log; streams opened after it read none.
void streams_while_closing(const fuzz::MemFile& file, int rounds) {
    const int64_t events = open_log(file)->event_count();
    for (int r = 0; r < rounds; ++r) {
        const auto log = std::make_shared<Vantrel>(file.path);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!stop.load()) {
                    const int64_t rows = stream_rows(log);
                    if (rows != events && rows != 0) fail("a stream during close went wrong");
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (r % 4)));
        log->close();
        stop.store(true);
        for (std::thread& th : threads) th.join();
        if (stream_rows(log) != 0) fail("a closed log still streams rows");
    }
}

// Streams released after a few batches while another thread waits on their watch: the
// workers drop the batch they are filling, and the watch answers for a released stream too.
void streams_released_early(const fuzz::MemFile& file, int rounds) {
    const auto log = std::make_shared<Vantrel>(file.path);
    for (int r = 0; r < rounds; ++r) {
        ColumnarOptions options;
        options.num_threads = 2;
        options.batch_size = 3;
        options.watch = std::make_shared<StreamWatch>();
        ArrowArrayStream stream;
        open_columnar_stream(log, log->reader(), fuzz::all_columns(), Selection{}, options,
                             &stream);
        std::atomic<bool> stop{false};
        std::thread waiter([&] {
            while (!stop.load()) options.watch->wait_next(1);
        });
        for (int k = 0; k < r % 4; ++k) {
            if (!options.watch->wait_next(1000)) fail("a stream's next batch never came");
            ArrowArray batch;
            if (stream.get_next(&stream, &batch) != 0) fail("a stream failed");
            if (!batch.release) break;
            batch.release(&batch);
        }
        stream.release(&stream);
        stop.store(true);
        waiter.join();
        if (!options.watch->wait_next(0)) fail("a released stream is waited for");
    }
}

// Scans stopped from another thread (a cancel, the host's interruption) end with CallStopped or
// finish whole; never anything else, and every worker is joined either way.
void stops_while_scanning(const fuzz::MemFile& file, int rounds) {
    const RawFilterNode tree = busy_tree();
    const std::vector<int64_t> expected = open_log(file)->filter_events(&tree, 0, 1);
    const std::unique_ptr<Vantrel> log = open_log(file);
    for (int r = 0; r < rounds; ++r) {
        const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
        int polls = 0;
        const Deadline deadline =
            Deadline(std::nullopt, cancel).interrupted_by([&] { return ++polls > r % 3; });
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (r % 5)));
            cancel->store(true);
        });
        try {
            if (log->filter_events(&tree, 0, 2, &deadline) != expected) fail("a stopped scan");
        } catch (const CallStopped&) {
        }
        stopper.join();
    }
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    fuzz::MemFile& file = fuzz::shared_mem_file();
    fuzz::store(file, kFilterLog, sizeof kFilterLog);
    first_filters_race(file, rounds);
    filter_while_closing(file, rounds);
    const OpenAnswers want = open_answers(file, kFilterLog, sizeof kFilterLog);
    every_method_while_closing(file, want, rounds);
    held_across_close(file, want);
    streams_while_closing(file, rounds);
    streams_released_early(file, rounds);
    stops_while_scanning(file, rounds);
    std::printf("race_test: %d rounds passed\n", rounds);
    return 0;
}
