// Batches of a stream in selection order, filled on worker threads ahead of the consumer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pml_fill.h"
#include "pml_stop.h"

// Threads a stream fills batches on: the requested number, or every hardware thread; 64 at most.
int32_t thread_count(int32_t requested);

// Batches in selection order. Workers fill batches ahead of the consumer (at most two per
// worker beyond the one it waits for), so that filling, and the consumer's own work on earlier
// batches, overlap; batches are always filled on threads of their own, so that the consumer's
// thread only waits, and can wait in steps (wait_next, or a deadline). The lock guards the
// hand-over of whole batches only; events are filled without it.
class BatchQueue {
  public:
    // `batch_events` events per batch, on `threads` workers.
    BatchQueue(std::unique_ptr<StreamSource> source, int32_t threads, int64_t batch_events);
    ~BatchQueue();
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    const StreamSource& source() const { return *source_; }

    // Whether pop() would return at once, after waiting up to `ms` milliseconds.
    bool wait_next(int ms);
    // The next batch, or null at the end. With a `deadline`, a due deadline stops the call
    // (CallStopped), before the batch or while waiting for it; the batch stays for a later call.
    std::shared_ptr<BatchData> pop(const Deadline* deadline = nullptr);

  private:
    std::shared_ptr<BatchData> fill(int64_t b);
    void work();
    void start();
    bool next_ready() const;

    std::unique_ptr<StreamSource> source_;
    int32_t threads_ = 1;
    int64_t batch_events_ = 1;
    int64_t batch_count_ = 0;
    int64_t next_out_ = 0;  // the batch the consumer takes next

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::map<int64_t, std::shared_ptr<BatchData>> filled_;  // finished batches by number
    int64_t next_claim_ = 0;                                // the batch a worker takes next
    std::exception_ptr error_;                              // the first batch that failed
    int64_t error_batch_ = INT64_MAX;
    bool stopping_ = false;
};
