// The facade through which one opened log is seen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow_c.h"
#include "pml_batch.h"
#include "pml_columnar.h"
#include "pml_consts.h"
#include "pml_filter_compile.h"
#include "pml_filter_core.h"
#include "pml_reader.h"
#include "pml_stop.h"

// Runs `read`, a read of `reader`'s events, and reports a file that changed since it was opened
// as FileChangedError instead of the read's result or its error: bytes read from a file cut short
// or rewritten meanwhile are not the log's. The file is checked before and after the whole read,
// never per event; a stop (CallStopped) goes through as it is.
template <typename Read>
auto guarded_read(const PmlReader& reader, Read&& read) -> decltype(read()) {
    reader.check_unchanged();
    auto result = [&] {
        try {
            return read();
        } catch (const CallStopped&) {
            throw;
        } catch (const std::exception&) {
            reader.check_unchanged();
            throw;
        }
    }();
    reader.check_unchanged();
    return result;
}

// Wraps an open stream of record batches over `reader` so that a batch read after the file
// changed fails with the FileChangedError message, as does the end of the stream, and `watch`
// (when given) learns the kind. The stream's workers fill batches ahead; each is checked as it
// is handed over.
void guard_stream(std::shared_ptr<const PmlReader> reader, ArrowArrayStream* stream,
                  std::shared_ptr<StreamWatch> watch);

// Trees evaluated together on the events that pass one candidate (every event when null).
struct FilterGroup {
    const RawFilterNode* candidate = nullptr;
    std::vector<RawFilterNode> trees;
};

// One opened log. Thread safety: every method may be called from any thread, concurrently with
// any other, close() included. Each method takes the log's reader once at entry and keeps the
// mapping alive until it returns, so none of them needs the Python interpreter lock; after
// close() every method answers as for an empty log.
class Vantrel {
  public:
    explicit Vantrel(const std::string& file_path, OpenMode mode = OpenMode::kWhole);
    Vantrel(const Vantrel&) = delete;
    Vantrel& operator=(const Vantrel&) = delete;

    // Drops the facade's reference to the log; the mapping goes once no running call holds it.
    void close();
    // The open log, or null after close(). Holding it keeps the mapping and tables alive.
    std::shared_ptr<const PmlReader> reader() const;

    std::unordered_map<std::string, std::string> system_details() const;
    // What recovery found, for a log opened with OpenMode::kRecover (none after close()).
    std::optional<Recovery> recovery() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int32_t pvoid_size() const;
    // The process table, kept alive by the returned pointer (an empty table after close()).
    std::shared_ptr<const ProcessMap> process_table() const;

    // Indices of the events that satisfy `filter_tree` (every event when it is null), in
    // ascending order. With a `deadline`, the scan stops when it is due (CallStopped).
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                       int32_t num_threads,
                                       const Deadline* deadline = nullptr) const;
    // The same over the events from `start` up to `stop` only (clamped to the log), so that
    // pieces of one log can be filtered apart, on different machines.
    std::vector<int64_t> filter_range(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                      int64_t start, int64_t stop, int32_t num_threads,
                                      const Deadline* deadline = nullptr) const;

    // Per tree of `trees`, the ascending indices of the events that satisfy it, from one scan of
    // the log: an event is tested against the `candidate` tree first (when not null), and the
    // trees are evaluated on the events that pass it, sharing each event's resolved texts.
    std::vector<std::vector<int64_t>> filter_many(const std::vector<RawFilterNode>& trees,
                                                  const RawFilterNode* candidate,
                                                  int32_t tz_offset_seconds, int32_t num_threads,
                                                  const Deadline* deadline = nullptr) const;

    // Per group, per tree of the group, the ascending indices of the events that satisfy the
    // tree and the group's candidate (every event when null), from one scan of the log; each
    // event is entered once, so that all trees of all groups share its resolved texts. The
    // groups are taken by value: their trees move into the one tree compiled for the scan.
    std::vector<std::vector<std::vector<int64_t>>> filter_groups(
        std::vector<FilterGroup> groups, int32_t tz_offset_seconds, int32_t num_threads,
        const Deadline* deadline = nullptr) const;

    // The requested columns of the events at `indices`; "event_index" always comes first, and
    // the detail column holds the detail as JSON object text or as typed pairs.
    EventBatch read_events_batch(const std::vector<int64_t>& indices,
                                 const std::vector<std::string>& columns, int32_t tz_offset_seconds,
                                 DetailForm detail_form = DetailForm::kJsonText) const;

    // The read-only view of `reader` with this facade's name tables, for resolvers and scans;
    // network endpoints in paths are named by the log's host and port tables.
    ScanContext scan_context(const PmlReader& reader, int32_t tz_offset_seconds) const;

  private:
    const ExactNames& exact_names() const;
    bool timestamps_ordered(const PmlReader& reader) const;

    // The names exact-name rules are looked up by, built once on first use.
    mutable std::once_flag exact_names_once_;
    mutable ExactNames exact_names_;

    // Whether event timestamps never decrease, checked once per open log.
    mutable std::once_flag timestamp_order_once_;
    mutable bool timestamps_ordered_ = false;

    // Shared so that a running filter keeps the log mapped while close() drops the facade's
    // reference; reader_mutex_ guards the pointer itself against that race.
    mutable std::mutex reader_mutex_;
    std::shared_ptr<const PmlReader> reader_;
    NameTables names_;
    ModuleIndex modules_;  // set once at open, read-only after
};
