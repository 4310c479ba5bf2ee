// Helpers shared by the fuzz targets and the race test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// An anonymous in-memory file whose path can be handed to the reader. Its content is replaced by
// each call to `store`.
struct MemFile {
    int fd = -1;
    std::string path;
};

MemFile& shared_mem_file();
void store(MemFile& file, const uint8_t* data, size_t size);

// Every column name that batch reading accepts, in canonical form.
const std::vector<std::string>& all_columns();

// True when `text` is one JSON object whose members have string keys and scalar values.
bool is_flat_json_object(const std::string& text);

// True when `text` is well-formed UTF-8, allowing the three-byte forms of lone surrogates that
// the UTF-16 conversion writes for unpaired units.
bool is_utf8_with_surrogates(const std::string& text);

}  // namespace fuzz
