// Opens arbitrary bytes as a capture that ended abruptly (OpenMode::kRecover). Only a file that
// is no log at all may be refused; what recovery reports must hold (every event walked lies whole
// before the end of the event records, which lies inside the file; a lost process table leaves
// no process and null process columns), and a file that also opens whole must read the same
// events (unless its offsets array names records outside the event region, or none) and
// processes. Then everything is read as the open target reads it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_read.h"
#include "pml_event.h"
#include "vantrel.h"

namespace {

bool lists(const Recovery& r, const char* table) {
    return std::find(r.missing.begin(), r.missing.end(), table) != r.missing.end();
}

// The records that a walk found: in file order, each whole before the end of the event records.
void check_walked(const PmlReader& reader) {
    const std::vector<int64_t>& offsets = reader.event_offsets();
    const int64_t end = reader.events_end();
    if (end > reader.mmap_size()) fuzz::fail("event records end past the file", "");
    int64_t next = 936;  // the header's size: records start after it
    for (const int64_t at : offsets) {
        if (at < next) fuzz::fail("walked records overlap", std::to_string(at));
        const int64_t length =
            pml_event::record_length(reader.mmap_data() + at, end - at, reader.pvoid_size());
        if (length < pml_event::kHeaderSize) fuzz::fail("walked record does not fit", "");
        next = at + length;
    }
    if (!offsets.empty() && next != end) fuzz::fail("event records end elsewhere", "");
}

void check_recovery(const Vantrel& log, const Vantrel* whole) {
    const std::shared_ptr<const PmlReader> reader = log.reader();
    const std::optional<Recovery> found = log.recovery();
    if (!found) fuzz::fail("no recovery report", "");
    const Recovery& r = *found;
    if (r.events != log.event_count() || r.events != reader->usable_event_count())
        fuzz::fail("recovered event count", std::to_string(r.events));
    if (r.walked != lists(r, "event offsets")) fuzz::fail("walk not reported", "");
    if (r.walked) check_walked(*reader);
    if (!reader->processes_known()) {
        if (!log.process_table()->empty()) fuzz::fail("processes of a lost table", "");
        if (!lists(r, "processes")) fuzz::fail("lost processes not reported", "");
        if (log.event_count() > 0) {
            const EventBatch batch = log.read_events_batch({0}, {"pid", "process_name"}, 0);
            for (size_t c = 1; c < batch.rows.at(0).size(); ++c)
                if (!std::holds_alternative<std::monostate>(batch.rows[0][c]))
                    fuzz::fail("process column of a lost table is not null", "");
        }
    }
    if (whole == nullptr) return;
    // A log that opens whole has every table the header names: recovery reads the same, unless
    // its offsets array names a record outside the event region, or none after records (a
    // count never written), which the walk replaces.
    const std::shared_ptr<const PmlReader> sound = whole->reader();
    if (r.walked) {
        const std::vector<int64_t>& offsets = sound->event_offsets();
        if (!offsets.empty() && std::all_of(offsets.begin(), offsets.end(),
                                            [&](int64_t at) { return sound->in_event_region(at); }))
            fuzz::fail("recovery walked past a sound offsets array", "");
    } else if (reader->event_offsets() != sound->event_offsets()) {
        fuzz::fail("recovery read other offsets than the whole log", "");
    }
    if (!reader->processes_known() || log.process_table()->size() != whole->process_table()->size())
        fuzz::fail("recovery read other processes than the whole log", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemFile& file = fuzz::shared_mem_file();
    fuzz::store(file, data, size);
    std::shared_ptr<Vantrel> whole;
    try {
        whole = std::make_shared<Vantrel>(file.path);
    } catch (const std::runtime_error&) {
        // Damaged or no log: recovery says which.
    }
    std::shared_ptr<Vantrel> recovered;
    try {
        recovered = std::make_shared<Vantrel>(file.path, OpenMode::kRecover);
    } catch (const CoreError& e) {
        if (e.kind != ErrorKind::kNotALog && e.kind != ErrorKind::kCannotOpen)
            fuzz::fail("recovery refused a log", e.what());
        if (whole) fuzz::fail("recovery refused a log that opens whole", e.what());
        return 0;
    }
    check_recovery(*recovered, whole.get());
    fuzz::read_everything(recovered, data, size);
    return 0;
}
