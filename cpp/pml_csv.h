// CSV text, written one way for everything the core and the package write as CSV: exported
// events, and the tables the package lists (processes, modules, counts).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends one CSV cell: quoted (quotes doubled) when it holds a comma, a quote, a line feed or
// a carriage return, so that every reader splits rows only between them. A lone surrogate
// becomes U+FFFD: the text is UTF-8.
void append_csv_cell(std::string& out, std::string_view text);

// Appends one CSV line of `count` cells and its line feed. A line that is one empty cell is
// written as "" so that it is not an empty line.
void append_csv_line(std::string& out, const std::string_view* cells, size_t count);
