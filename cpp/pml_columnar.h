// Columnar reading: chosen columns of chosen events as typed Arrow arrays, filled on several
// threads and handed over through the Arrow C stream interface, one record batch at a time, or
// as CSV or JSON-lines text. The parts live beside this one: the events chosen
// (pml_selection), the batch builders (pml_builders), their filling (pml_fill), the worker
// queue (pml_batch_queue), the Arrow export (pml_arrow_export) and the text export
// (pml_text_export).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow_c.h"
#include "pml_batch.h"
#include "pml_builders.h"
#include "pml_errors.h"
#include "pml_selection.h"
#include "pml_stop.h"

class Vantrel;
class BatchQueue;

// What the caller of a read learns while another consumer (pyarrow, polars, DuckDB) takes its
// batches: the events met whose record lies outside the file (their rows hold the event index
// and nulls), the kind of failure that ended the stream (the C stream interface carries only
// its message), and whether the next batch is ready, so that the caller waits where it can
// still act on an interrupt, a time limit or a cancel. Thread-safe.
class StreamWatch {
  public:
    int64_t unreadable() const { return unreadable_.load(); }
    void add_unreadable(int64_t n) { unreadable_ += n; }
    // The kind of the failure that ended the stream, if one did and had a kind.
    std::optional<ErrorKind> failure() const {
        const int32_t kind = failure_.load();
        return kind < 0 ? std::nullopt : std::optional<ErrorKind>(static_cast<ErrorKind>(kind));
    }
    void failed(ErrorKind kind) { failure_.store(static_cast<int32_t>(kind)); }
    // Waits up to `ms` milliseconds for the next batch of the stream opened last (or for its
    // end or failure); true when the consumer's next get_next will not wait.
    bool wait_next(int ms) const;
    void watch(const std::shared_ptr<BatchQueue>& queue);

  private:
    std::atomic<int64_t> unreadable_{0};
    std::atomic<int32_t> failure_{-1};
    mutable std::mutex mutex_;
    std::weak_ptr<BatchQueue> queue_;
};

struct ColumnarOptions {
    int32_t tz_offset_seconds = 0;
    int32_t num_threads = 0;  // 0: every hardware thread
    int64_t batch_size = 65536;
    ColumnForm form = ColumnForm::kTyped;
    // Columns (canonical names) given in the shown form whatever `form` says.
    std::vector<std::string> shown_columns;
    // Text columns (canonical names) given dictionary-encoded, each batch with a dictionary of
    // its distinct texts: a consumer that groups by them hashes each text once per batch.
    std::vector<std::string> dictionary_columns;
    std::shared_ptr<StreamWatch> watch;  // made by the reader when not given
    // When set, a batch waited for past it ends the stream (CallStopped).
    std::optional<Deadline> deadline;
};

// Opens a stream of record batches over `selection` into `out` (an ArrowArrayStream the caller
// owns and releases). The stream keeps the facade and the log mapped until it is released, so
// it outlives close(); worker threads fill batches ahead of the consumer.
// Throws std::invalid_argument for an unknown column and std::out_of_range for an index outside
// the log. An event whose record lies outside the file gives a row of its index and nulls, and
// is counted in `options.watch`.
void open_columnar_stream(std::shared_ptr<const Vantrel> facade,
                          std::shared_ptr<const PmlReader> reader,
                          const std::vector<std::string>& columns, Selection selection,
                          const ColumnarOptions& options, ArrowArrayStream* out);

enum class TextFormat { kCsv, kJsonLines };

// The rows of chosen events as text, one chunk per batch, filled as the stream fills them:
// CSV cells of the texts rows show (no header), or JSON lines as json.dumps writes the rows of
// batch reading. Not thread-safe: one consumer at a time.
class TextChunks {
  public:
    TextChunks(std::shared_ptr<const Vantrel> facade, std::shared_ptr<const PmlReader> reader,
               const std::vector<std::string>& columns, Selection selection,
               ColumnarOptions options, TextFormat format);
    ~TextChunks();
    TextChunks(const TextChunks&) = delete;
    TextChunks& operator=(const TextChunks&) = delete;

    // The next chunk into `out` and its number of rows; false at the end. With a `deadline`,
    // waiting for the chunk stops when it is due (CallStopped).
    bool next(std::string& out, int64_t& rows, const Deadline* deadline = nullptr);
    // Events met so far whose record lies outside the file (their rows hold only the index).
    int64_t unreadable() const;
    // Waits up to `ms` milliseconds for the next chunk; true when next() will not wait.
    bool wait_next(int ms) const;

  private:
    TextFormat format_;
    std::shared_ptr<BatchQueue> queue_;
};
