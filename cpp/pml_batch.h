// Batch reading: the requested columns of chosen events as rows, each value the row form of the
// column's value (pml_values.h).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pml_detail_common.h"
#include "pml_reader.h"
#include "pml_resolve.h"

using DetailPairs = std::vector<DetailPair>;
// One value of a row; std::monostate is a missing value (None in Python): a process column of an
// event whose process table was lost.
using OutputValue =
    std::variant<std::string, int64_t, bool, std::vector<uint64_t>, DetailPairs, std::monostate>;
using EventRow = std::vector<OutputValue>;

// Rows of a batch: each row holds one value per column, in the order of `columns`.
struct EventBatch {
    std::vector<std::string> columns;
    std::vector<EventRow> rows;
};

// How the detail column is handed over: as JSON object text, or as typed pairs.
enum class DetailForm { kJsonText, kPairs };

// One requested column: its canonical name and field identifier.
struct ColumnChoice {
    std::string name;
    int32_t field_id;
};

// Resolves requested names (aliases, any case) to columns; std::invalid_argument
// "Unknown field: '<name>'" for a name that is not a column.
std::vector<ColumnChoice> resolve_columns(const std::vector<std::string>& requested);

// The rows of the events at `indices`, "event_index" first. std::out_of_range for an index
// outside the log, UnreadableEventError for an event whose header lies outside the file.
EventBatch read_batch(const PmlReader& reader, const ScanContext& ctx,
                      const std::vector<int64_t>& indices, const std::vector<ColumnChoice>& columns,
                      DetailForm detail_form);
