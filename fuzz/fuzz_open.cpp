// Opens arbitrary bytes as a log. When the reader accepts them, reads every column of every event
// and walks the processes and their modules, checking that every text is valid UTF-8 (lone
// surrogates allowed), that the detail column is a flat JSON object and that its three renderings
// (JSON text, typed pairs, "Key: Value" text) agree; then runs a few filters,
// whose scan resolves the same texts through its own paths, with one and with several threads.
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "fuzz_common.h"
#include "fuzz_read.h"
#include "vantrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemFile& file = fuzz::shared_mem_file();
    fuzz::store(file, data, size);
    try {
        const auto shared = std::make_shared<Vantrel>(file.path);
        fuzz::read_everything(shared, data, size);
        shared->close();
        if (shared->event_count() != 0 || !shared->process_table()->empty())
            fuzz::fail("closed log not empty", "");
    } catch (const std::runtime_error&) {
        // Refused at open: the expected outcome for most random bytes.
    }
    return 0;
}
