/*
 * Workers claim batch numbers in rising order, fill them without the lock and park the results in
 * a map, from which pop takes them in order. One condition variable wakes both sides: workers
 * waiting for room and the consumer waiting for its batch. A failure stops further claims, but the
 * batches before it are still delivered, and its exception is rethrown once the consumer gets
 * there. pop reads next_out_ before it locks, so it relies on a single consumer.
 */
#include "pml_batch_queue.h"

#include <algorithm>

int32_t thread_count(int32_t requested) {
    int64_t n = requested;
    // The hardware count may be reported as 0 when it is unknown, which becomes one thread. A
    // request of 0 on 128 hardware threads gives 64.
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : hw;
    }
    return static_cast<int32_t>(std::min<int64_t>(n, 64));
}

BatchQueue::BatchQueue(std::unique_ptr<StreamSource> source, int32_t threads, int64_t batch_events)
    : source_(std::move(source)), threads_(threads), batch_events_(batch_events) {
    // Rounds up, so 10 events in batches of 4 make 3 batches, the last one [8, 10). An empty
    // selection makes none. batch_events_ must be positive.
    batch_count_ = (source_->selection.size() + batch_events_ - 1) / batch_events_;
}

BatchQueue::~BatchQueue() {
    source_->abandoned = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so a worker that has just tested the wait condition cannot miss the
        // wake-up.
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& w : workers_) w.join();
}

std::shared_ptr<BatchData> BatchQueue::fill(int64_t b) {
    const int64_t total = source_->selection.size();
    return fill_batch(*source_, b * batch_events_, std::min(total, (b + 1) * batch_events_));
}

void BatchQueue::work() {
    for (;;) {
        int64_t b = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // With 2 workers and next_out_ at 0, batches 0 to 3 can be claimed; batch 4 waits for
            // the first pop.
            changed_.wait(lock, [&] {
                return stopping_ || error_ || next_claim_ >= batch_count_ ||
                       next_claim_ < next_out_ + 2 * static_cast<int64_t>(threads_);
            });
            if (stopping_ || error_ || next_claim_ >= batch_count_) return;
            b = next_claim_++;
        }
        std::shared_ptr<BatchData> batch;
        std::exception_ptr failure;
        try {
            batch = fill(b);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried to
            // the consumer.
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure) {
                // The lowest failed number wins: if batch 5 fails and then batch 3, the consumer
                // meets 3 first.
                if (b < error_batch_) {
                    error_ = failure;
                    error_batch_ = b;
                }
            } else {
                filled_.emplace(b, std::move(batch));
            }
        }
        changed_.notify_all();
    }
}

// Starts the workers, once.
void BatchQueue::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!workers_.empty() || next_out_ >= batch_count_) return;
    const int64_t n = std::min<int64_t>(threads_, batch_count_);
    workers_.reserve(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) workers_.emplace_back([this] { work(); });
}

// Call with mutex_ held.
bool BatchQueue::next_ready() const {
    return next_out_ >= batch_count_ || filled_.count(next_out_) != 0 || error_batch_ <= next_out_;
}

bool BatchQueue::wait_next(int ms) {
    start();
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return next_ready(); });
}

std::shared_ptr<BatchData> BatchQueue::pop(const Deadline* deadline) {
    if (next_out_ >= batch_count_) return nullptr;
    if (deadline) deadline->check();
    start();
    std::unique_lock<std::mutex> lock(mutex_);
    if (deadline) {
        while (!changed_.wait_for(lock, kPollInterval, [&] { return next_ready(); })) {
            // Unlocked during the check so that workers can hand over batches meanwhile.
            lock.unlock();
            deadline->check();
            lock.lock();
        }
    } else {
        changed_.wait(lock, [&] { return next_ready(); });
    }
    // Comes before the lookup, since a failed batch has no entry in `filled_`.
    if (error_batch_ <= next_out_) std::rethrow_exception(error_);
    auto it = filled_.find(next_out_);
    std::shared_ptr<BatchData> batch = std::move(it->second);
    filled_.erase(it);
    ++next_out_;
    lock.unlock();
    // The advance of next_out_ opens room for another claim, so waiting workers must be woken.
    changed_.notify_all();
    return batch;
}
