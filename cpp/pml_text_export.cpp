/*
 * Turns a column-wise batch into text one row at a time, appending to the caller's string. Both
 * writers walk the rows and pick each value by its column's layout. The CSV writer gathers a row's
 * cells as views and hands them over as one line, with an empty cell for an invalid value. The
 * JSON writer appends directly and tells null, an unknown flag and a real value apart.
 */
#include "pml_text_export.h"

#include <string_view>
#include <vector>

#include "pml_csv.h"
#include "pml_json.h"
#include "pml_values.h"

namespace {

void append_signed(std::string& out, int64_t v) {
    if (v < 0) out += '-';
    // Negated as unsigned, because the lowest int64_t has no positive counterpart: -2^63 becomes
    // 2^63, whose digits follow the minus sign.
    append_decimal(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}

}  // namespace

void append_csv_rows(std::string& out, const BatchData& batch) {
    const size_t n = batch.columns.size();
    std::vector<std::string_view> cells(n);
    // Owns the digits that cells only point to. It is sized once and each column has its own
    // string, so the views hold until the line is written.
    std::vector<std::string> numbers(n);
    for (int64_t r = 0; r < batch.length; ++r) {
        for (size_t c = 0; c < n; ++c) {
            const ColumnBuilder& col = batch.columns[c];
            if (!col.is_valid(r)) {
                // an unreadable event (only its index is known), or a lost process table
                cells[c] = std::string_view();
            } else if (col.layout == Layout::kDictionary || col.layout == Layout::kString) {
                cells[c] = col.text_at(r);
            } else {
                numbers[c].clear();
                append_signed(numbers[c], col.i64[static_cast<size_t>(r)]);
                cells[c] = numbers[c];
            }
        }
        append_csv_line(out, cells.data(), n);
    }
}

void append_json_rows(std::string& out, const BatchData& batch,
                      const std::vector<StreamColumn>& columns) {
    using pml_schema::FID_DETAIL;
    using pml_schema::FID_EVENT_INDEX;
    size_t next_unreadable = 0;
    for (int64_t r = 0; r < batch.length; ++r) {
        // A single cursor follows the rows, so unreadable_rows must be ascending: with {5, 2}, row
        // 2 would be missed.
        const bool unreadable = next_unreadable < batch.unreadable_rows.size() &&
                                batch.unreadable_rows[next_unreadable] == r;
        if (unreadable) ++next_unreadable;
        out += '{';
        for (size_t c = 0; c < batch.columns.size(); ++c) {
            const ColumnBuilder& col = batch.columns[c];
            if (c > 0) out += ", ";
            out += '"';
            // The name comes from columns and the value from batch.columns at the same position,
            // so both must have the same order and length.
            append_json_string(out, columns[c].choice.name, LoneSurrogates::kEscape);
            out += "\": ";
            // Tested before the layout, so a flag of an unreadable event is null and not
            // kUnknownFlagText.
            if ((unreadable || col.missing) && col.field_id != FID_EVENT_INDEX) {
                out += "null";
                continue;
            }
            // A value the event does not have (an endpoint of an event without one); a flag
            // that is neither 0 nor 1 is written below.
            if (!col.is_valid(r) && col.layout != Layout::kBool) {
                out += "null";
                continue;
            }
            switch (col.layout) {
                case Layout::kDictionary:
                case Layout::kString:
                    // This text is already JSON and goes in unquoted; quoting it would turn the
                    // object into a string.
                    if (col.field_id == FID_DETAIL && !col.shown) {
                        append_json_escaping_surrogates(out, col.text_at(r));
                    } else {
                        out += '"';
                        append_json_string(out, col.text_at(r), LoneSurrogates::kEscape);
                        out += '"';
                    }
                    break;
                case Layout::kBool:
                    // Rows give "n/a" for a flag that is neither 0 nor 1.
                    if (!col.is_valid(r)) {
                        out += '"';
                        out += kUnknownFlagText;
                        out += '"';
                    } else {
                        out += col.bool_at(r) ? "true" : "false";
                    }
                    break;
                case Layout::kFrames: {
                    out += '[';
                    // Row r owns frames [i32[r], i32[r + 1]), so i32 needs one entry more than
                    // there are rows: 0, 3, 3 gives three frames, then an empty list.
                    const int32_t from = col.i32[static_cast<size_t>(r)];
                    const int32_t to = col.i32[static_cast<size_t>(r) + 1];
                    for (int32_t k = from; k < to; ++k) {
                        if (k > from) out += ", ";
                        append_decimal(out, col.frames[static_cast<size_t>(k)]);
                    }
                    out += ']';
                    break;
                }
                default:
                    append_signed(out, col.i64[static_cast<size_t>(r)]);
                    break;
            }
        }
        out += "}\n";
    }
}
