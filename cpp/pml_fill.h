// Filling a record batch: the chosen columns of a run of chosen events, each value read through
// the column-value table (pml_values.h) into the batch's builders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pml_batch.h"
#include "pml_builders.h"
#include "pml_reader.h"
#include "pml_selection.h"

class Vantrel;
class StreamWatch;

// One record batch: a builder per column.
struct BatchData {
    int64_t length = 0;
    std::vector<ColumnBuilder> columns;
    std::vector<int64_t> unreadable_rows;  // rows whose event record lies outside the file
};

// One column of a stream: which it is, how its values lie, and their form.
struct StreamColumn {
    ColumnChoice choice;
    Layout layout = Layout::kString;
    bool shown = false;    // as the text rows show
    bool encoded = false;  // a text column given dictionary-encoded
};

// Everything a stream reads from, shared by its workers (read-only while they run).
struct StreamSource {
    std::shared_ptr<const Vantrel> facade;
    std::shared_ptr<const PmlReader> reader;
    std::vector<StreamColumn> columns;
    bool utf8_only = true;  // lone surrogates become U+FFFD in strings
    int32_t tz_offset_seconds = 0;
    // The process of each index, for the dense process indices of a sound log.
    std::vector<const PmlProcessInfo*> process_by_index;
    Selection selection;
    std::shared_ptr<StreamWatch> watch;  // learns of unreadable events
    // Set when the stream is released early: workers drop the batch they are filling.
    std::atomic<bool> abandoned{false};
};

// Fills the events at selection positions [k0, k1) into one batch.
std::shared_ptr<BatchData> fill_batch(const StreamSource& src, int64_t k0, int64_t k1);
