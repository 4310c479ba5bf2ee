// When each process of a capture ended, from its Process Exit events.
#pragma once

#include <cstdint>
#include <vector>

#include "pml_reader.h"
#include "pml_stop.h"

// The first Process Exit event of one process (by event index): its time as FILETIME ticks and
// the exit status of its detail (`has_status` is false when the detail is too short to hold
// one).
struct ProcessExit {
    uint32_t process_index = 0;
    int64_t event_index = 0;
    uint64_t time = 0;
    uint32_t exit_status = 0;
    bool has_status = false;
};

// The first Process Exit event of every process that has one, by ascending process index. One
// parallel pass over the event headers; events whose record lies outside the file are skipped.
// Stops as run_workers says (with a `deadline`). Thread-safe: reads the mapping only.
std::vector<ProcessExit> process_exits(const PmlReader& reader, int32_t num_threads,
                                       const Deadline* deadline = nullptr);
