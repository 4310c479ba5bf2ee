/*
 * Answers queries about one opened log and wraps Arrow streams so that they fail once the log's
 * file has changed. A query first takes its own shared reference to the reader, so close() can
 * drop the facade's reference while the query runs. Column reads and compiled filters run inside
 * guarded_read. A filter tree is compiled, its index range or its nodes are reduced, and the scan
 * then works on a ScanContext that points into the reader. The exact names and the timestamp order
 * are computed on first use and kept.
 */
#include "vantrel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace {

std::string operating_system_text(const PmlHeader& h) {
    const uint32_t ma = h.windows_major_number;
    const uint32_t mi = h.windows_minor_number;
    std::string name;
    if (ma == 6 && mi == 0) {
        name = "Windows Vista";
    } else if (ma == 6 && mi == 1) {
        name = "Windows 7";
    } else if (ma == 6 && mi == 2) {
        name = "Windows 8";
    } else if (ma == 6 && mi == 3) {
        name = "Windows 8.1";
    } else if (ma == 10 && mi == 0) {
        // Windows 11 still reports version 10.0, so the build number decides: 19045 gives "Windows
        // 10", 22000 gives "Windows 11".
        name = h.windows_build_number > 21999 ? "Windows 11" : "Windows 10";
    } else {
        name = "Windows " + std::to_string(ma) + "." + std::to_string(mi);
    }
    // For version 6.1 with "Service Pack 1", build 7601 and 0 after the decimal, the text becomes
    // "Windows 7, Service Pack 1 (build 7601.0)".
    if (!h.service_pack_name.empty()) name += ", " + h.service_pack_name;
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

std::string memory_text(uint64_t ram_bytes) {
    double g = static_cast<double>(ram_bytes) * (1.0 / 1073741824.0);
    // Cuts to hundredths without rounding: 17100000000 bytes are 15.925..., cut to 15.92 and
    // printed as "16 GB".
    g = static_cast<double>(static_cast<int64_t>(g * 100)) / 100;
    char buf[32];
    // Two significant digits, except that from 99.5 up "%.2g" turns to exponent form
    // ("1.3e+02 GB"): whole gigabytes there.
    if (g < 99.5) {
        std::snprintf(buf, sizeof buf, "%.2g GB", g);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f GB", g);
    }
    return buf;
}

// Heap state behind the wrapped stream's private_data. It owns the inner stream and a share of the
// reader, so the mapping outlives batches still being filled.
struct GuardedStream {
    ArrowArrayStream inner;
    std::shared_ptr<const PmlReader> reader;
    std::shared_ptr<StreamWatch> watch;
    std::string error;  // set once the file is found changed
};

GuardedStream& guarded_of(ArrowArrayStream* stream) {
    return *static_cast<GuardedStream*>(stream->private_data);
}

bool found_changed(GuardedStream& g) {
    // Without a reader there is no file to check, and the inner stream's results pass through
    // unchanged.
    if (g.reader == nullptr) return false;
    try {
        g.reader->check_unchanged();
        return false;
    } catch (const FileChangedError& e) {
        g.error = e.what();
        // Only FileChangedError carries a kind to report. Any other exception from the check also
        // fails the stream, but the watch is not told.
        if (g.watch) g.watch->failed(e.kind);
        return true;
    } catch (const std::exception& e) {
        g.error = e.what();
        return true;
    }
}

int guarded_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    GuardedStream& g = guarded_of(stream);
    // The inner callback must get the inner struct, because it finds its own state through that
    // struct's private_data.
    return g.inner.get_schema(&g.inner, out);
}

int guarded_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    GuardedStream& g = guarded_of(stream);
    const int rc = g.inner.get_next(&g.inner, out);
    // Checked after the fetch, so that a change made while the batch was being read is caught too.
    // An end of stream, which is rc 0 with a null release, also becomes an error here.
    if (!found_changed(g)) return rc;
    if (rc == 0 && out->release) out->release(out);
    // A null release marks the array as empty, so the consumer does not release it a second time.
    out->release = nullptr;
    return EIO;
}

const char* guarded_last_error(ArrowArrayStream* stream) {
    GuardedStream& g = guarded_of(stream);
    // The message about the file wins over the inner stream's own, and nothing clears it once it
    // is set.
    return g.error.empty() ? g.inner.get_last_error(&g.inner) : g.error.c_str();
}

void guarded_release(ArrowArrayStream* stream) {
    GuardedStream* g = &guarded_of(stream);
    // The inner stream goes first, while `g` still holds the reader; deleting `g` then drops that
    // reference.
    if (g->inner.release) g->inner.release(&g->inner);
    delete g;
    stream->release = nullptr;
}

}  // namespace

// Rewires the caller's struct in place, so the stream must be live on entry. If the allocation
// throws, the stream has already been released and the caller has nothing left to free.
void guard_stream(std::shared_ptr<const PmlReader> reader, ArrowArrayStream* stream,
                  std::shared_ptr<StreamWatch> watch) {
    GuardedStream* g = nullptr;
    try {
        // The struct is copied before its callbacks are replaced below; copied later, the inner
        // stream would call the wrapper itself.
        g = new GuardedStream{*stream, std::move(reader), std::move(watch), std::string()};
    } catch (...) {
        stream->release(stream);
        throw;
    }
    // The wrapper owns the inner stream now (streams move by copying the struct).
    stream->get_schema = guarded_get_schema;
    stream->get_next = guarded_get_next;
    stream->get_last_error = guarded_last_error;
    stream->release = guarded_release;
    stream->private_data = g;
}

Vantrel::Vantrel(const std::string& file_path, OpenMode mode) : names_(build_name_tables()) {
    reader_ = std::make_shared<const PmlReader>(file_path, mode);
    // Needs the open reader, as the index is built from its process table.
    modules_ = make_module_index(reader_->process_table());
}

void Vantrel::close() {
    // Declared outside the locked block so that a last reference, and the unmapping with it, is
    // dropped after the mutex is free. A second close() moves a null pointer and does nothing.
    std::shared_ptr<const PmlReader> dropped;
    {
        std::lock_guard<std::mutex> lock(reader_mutex_);
        dropped = std::move(reader_);
    }
    // The mapping is released here unless a running call still holds the reader; then it goes
    // when that call returns.
}

std::shared_ptr<const PmlReader> Vantrel::reader() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_;
}

uint32_t Vantrel::event_count() const {
    // One local copy serves both the test and the use; a second call to reader() could return null
    // if close() ran in between.
    const auto r = reader();
    return r ? r->event_count() : 0;
}

uint32_t Vantrel::process_count() const {
    const auto r = reader();
    return r ? static_cast<uint32_t>(r->process_table().size()) : 0;
}

bool Vantrel::is_64bit() const {
    const auto r = reader();
    return r ? r->is_64bit() : false;
}

int32_t Vantrel::pvoid_size() const {
    const auto r = reader();
    return r ? r->pvoid_size() : 0;
}

std::shared_ptr<const ProcessMap> Vantrel::process_table() const {
    static const ProcessMap kEmpty;
    const auto r = reader();
    // Aliasing an empty owner gives a non-null pointer that owns nothing, which is fine because
    // the static map lives until the program exits.
    if (!r) return std::shared_ptr<const ProcessMap>(std::shared_ptr<const ProcessMap>(), &kEmpty);
    // Shares ownership of the reader: the table lives as long as the pointer.
    return std::shared_ptr<const ProcessMap>(r, &r->process_table());
}

std::optional<Recovery> Vantrel::recovery() const {
    const auto r = reader();
    return r ? r->recovery() : std::nullopt;
}

std::unordered_map<std::string, std::string> Vantrel::system_details() const {
    std::unordered_map<std::string, std::string> out;
    const auto r = reader();
    // After close() the map has no keys at all, rather than keys with empty values.
    if (!r) return out;
    const PmlHeader& h = r->header();
    out["Computer Name"] = h.computer_name;
    out["Operating System"] = operating_system_text(h);
    out["System Root"] = h.system_root;
    out["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    out["Memory (RAM)"] = memory_text(h.ram_memory_size);
    out["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return out;
}

// The context holds raw pointers into `reader` and to modules_, so the caller must keep both the
// reader and this object alive while using it.
ScanContext Vantrel::scan_context(const PmlReader& reader, int32_t tz_offset_seconds) const {
    return ScanContext{reader.mmap_data(),
                       reader.mmap_size(),
                       reader.event_offsets_data(),
                       names_,
                       reader.pvoid_size(),
                       tz_offset_seconds,
                       reader.usable_event_count(),
                       reader.events_end(),
                       &modules_,
                       &reader.hostnames(),
                       &reader.ports()};
}

const ExactNames& Vantrel::exact_names() const {
    // Concurrent first callers wait for one build. If it throws, the flag stays unset and the next
    // caller tries again.
    std::call_once(exact_names_once_, [this] { exact_names_ = build_exact_names(names_); });
    return exact_names_;
}

// The first answer is kept for good, which holds because reader_ is only ever dropped, never
// replaced by another log.
bool Vantrel::timestamps_ordered(const PmlReader& reader) const {
    std::call_once(timestamp_order_once_,
                   [&] { timestamps_ordered_ = timestamps_in_order(reader); });
    return timestamps_ordered_;
}

EventBatch Vantrel::read_events_batch(const std::vector<int64_t>& indices,
                                      const std::vector<std::string>& columns,
                                      int32_t tz_offset_seconds, DetailForm detail_form) const {
    const auto r = reader();
    if (!r || indices.empty()) return EventBatch{};
    // Resolved outside guarded_read, so a bad column name is reported as such and never replaced
    // by a file error.
    const std::vector<ColumnChoice> chosen = resolve_columns(columns);
    return guarded_read(*r, [&] {
        return read_batch(*r, scan_context(*r, tz_offset_seconds), indices, chosen, detail_form);
    });
}

std::vector<int64_t> Vantrel::filter_events(const RawFilterNode* filter_tree,
                                            int32_t tz_offset_seconds, int32_t num_threads,
                                            const Deadline* deadline) const {
    return filter_range(filter_tree, tz_offset_seconds, 0, std::numeric_limits<int64_t>::max(),
                        num_threads, deadline);
}

std::vector<int64_t> Vantrel::filter_range(const RawFilterNode* filter_tree,
                                           int32_t tz_offset_seconds, int64_t start, int64_t stop,
                                           int32_t num_threads, const Deadline* deadline) const {
    // The local reference keeps the log mapped for the whole call, even across close().
    const std::shared_ptr<const PmlReader> r = reader();
    std::vector<int64_t> out;
    if (!r) return out;
    const int64_t n = r->usable_event_count();
    // With 1000 usable events, -5 to 200 becomes 0 to 200, 900 to 5000 becomes 900 to 1000, and a
    // start of 1000 selects nothing.
    const int64_t first = std::max<int64_t>(start, 0);
    const int64_t end = std::min(stop, n);
    if (first >= end) return out;
    if (!filter_tree) {
        out.reserve(static_cast<size_t>(end - first));
        for (int64_t i = first; i < end; ++i) out.push_back(i);
        return out;
    }
    return guarded_read(*r, [&] {
        const CompiledFilter compiled =
            compile_filter(*filter_tree, exact_names(), tz_offset_seconds, *r);
        int64_t lo = first;
        int64_t hi = end;
        // May shrink lo and hi. The order check is passed as a callable, so its cost is paid only
        // if narrowing asks for it.
        narrow_range(*filter_tree, compiled, *r, [&] { return timestamps_ordered(*r); }, lo, hi);
        // With no rules to test, the range left after narrowing is the answer and no event is
        // scanned.
        if (lo >= hi || compiled.rules.empty()) {
            for (int64_t i = lo; i < hi; ++i) out.push_back(i);
            return out;
        }
        // Rules test the texts rows show: network endpoints by the log's host and port names.
        const ScanContext ctx = scan_context(*r, tz_offset_seconds);
        const FilterScan scan{ctx, compiled.nodes, compiled.rules, compiled.root,
                              static_cast<int32_t>(compiled.text_fields.size())};
        return run_scan(scan, lo, hi, num_threads, deadline);
    });
}

std::vector<std::vector<int64_t>> Vantrel::filter_many(const std::vector<RawFilterNode>& trees,
                                                       const RawFilterNode* candidate,
                                                       int32_t tz_offset_seconds,
                                                       int32_t num_threads,
                                                       const Deadline* deadline) const {
    std::vector<FilterGroup> one(1);
    one[0].candidate = candidate;
    // Copied, because filter_groups moves the trees out of the groups it is given.
    one[0].trees = trees;
    return std::move(filter_groups(std::move(one), tz_offset_seconds, num_threads, deadline)[0]);
}

std::vector<std::vector<std::vector<int64_t>>> Vantrel::filter_groups(
    std::vector<FilterGroup> groups, int32_t tz_offset_seconds, int32_t num_threads,
    const Deadline* deadline) const {
    // The result for a closed log keeps the full shape: groups of 2 and 0 trees give two empty
    // lists, then none. filter_many relies on this when it takes element 0.
    std::vector<std::vector<std::vector<int64_t>>> empty(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) empty[g].resize(groups[g].trees.size());
    const std::shared_ptr<const PmlReader> r = reader();
    size_t tree_count = 0;
    for (const FilterGroup& g : groups) tree_count += g.trees.size();
    if (!r || tree_count == 0) return empty;
    // One combined tree, compiled once, so that rules on a column share its text slot: the
    // root's children are, group after group, its candidate (when given), then its trees.
    RawFilterNode combined;
    combined.type = RawFilterNode::OR;
    combined.children.reserve(tree_count + groups.size());
    for (FilterGroup& g : groups) {
        if (g.candidate) combined.children.push_back(*g.candidate);
        // Moves the elements but leaves the vector's length alone; the split of the root's
        // children below still reads trees.size().
        for (RawFilterNode& tree : g.trees) combined.children.push_back(std::move(tree));
    }
    return guarded_read(*r, [&] {
        CompiledFilter compiled = compile_filter(combined, exact_names(), tz_offset_seconds, *r);
        const std::vector<int32_t>& roots =
            compiled.nodes[static_cast<size_t>(compiled.root)].children;
        std::vector<GroupNodes> nodes(groups.size());
        auto next = roots.begin();
        // Walks the children in the order they were added. If group 0 has a candidate and two
        // trees and group 1 only one tree, children a, b, c, d split into candidate a with trees b
        // and c, then tree d.
        for (size_t g = 0; g < groups.size(); ++g) {
            if (groups[g].candidate) nodes[g].candidate = *next++;
            const auto end = next + static_cast<std::ptrdiff_t>(groups[g].trees.size());
            nodes[g].trees.assign(next, end);
            next = end;
        }
        // A group's trees are evaluated only on events its candidate passes, and each group
        // has its own copy of its trees.
        for (const GroupNodes& g : nodes) settle_by_candidate(compiled, g.candidate, g.trees);
        fold_process_subtrees(compiled, compiled.root);
        merge_literal_alternatives(compiled, compiled.root);
        const ScanContext ctx = scan_context(*r, tz_offset_seconds);
        // Built after the passes above, since it takes the nodes, rules and text field count they
        // leave in `compiled`.
        const FilterScan scan{ctx,
                              compiled.nodes,
                              compiled.rules,
                              compiled.root,
                              static_cast<int32_t>(compiled.text_fields.size()),
                              true};
        return run_group_scan(scan, nodes, 0, r->usable_event_count(), num_threads, deadline);
    });
}
