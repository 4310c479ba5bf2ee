/*
 * Builds CSV text in the caller's string: the line function writes separators and hands the cells
 * to the cell function, which repairs just the bytes it added.
 */
#include "pml_csv.h"

#include "pml_utils.h"

void append_csv_cell(std::string& out, std::string_view text) {
    const size_t start = out.size();
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        out.append(text.data(), text.size());
    } else {
        out += '"';
        for (char ch : text) {
            if (ch == '"') out += '"';
            out += ch;
        }
        out += '"';
    }
    replace_lone_surrogates(&out[0] + start, &out[0] + out.size());
}

void append_csv_line(std::string& out, const std::string_view* cells, size_t count) {
    // Handled here because append_csv_cell writes nothing for an empty text.
    if (count == 1 && cells[0].empty()) {
        out += "\"\"\n";
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) out += ',';
        append_csv_cell(out, cells[k]);
    }
    out += '\n';
}
