// The reading that the open and recover fuzz targets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vantrel.h"

namespace fuzz {

// Reports a fault found in the reader's output and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(const char* what, const std::string& text);

// Reads everything of an opened log: the system details and the processes, every column of
// every event through the batch reader (checking that texts are UTF-8 and that the detail's three
// renderings agree) and the columnar reader (Arrow in both forms, CSV and JSON lines, the time
// histogram), then a few filters, whose results must not depend on the number of threads.
// `data` is the log's bytes: a field the reader never reads chooses the time zone.
void read_everything(const std::shared_ptr<Vantrel>& log, const uint8_t* data, size_t size);

}  // namespace fuzz
