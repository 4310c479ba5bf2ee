// The container reader of a PML file: its header and tables, over a read-only mapping.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_mapping.h"
#include "pml_types.h"

std::string rstrip(const std::string& s);
std::string strip(const std::string& s);

// The strings table while the reader is being built. Only the entries whose offset slot lies in
// the region are kept; every later index shares the text found at region offset 0, which is what
// an unread (zero) offset points at. Each distinct offset is decoded once (`texts`, with the empty
// text first) and string indices refer to it (`slots`). `text_budget` is the number of text bytes
// that opening may still produce, so that a damaged log whose slots, strings or records overlap
// cannot make a small file grow into a large amount of memory; once it runs out, texts read as
// empty.
struct StringsTable {
    std::vector<std::string> texts;
    std::vector<uint32_t> slots;
    uint64_t count = 0;
    uint32_t unread_slot_text = 0;
    int64_t text_budget = 0;
};

std::string strings_lookup(StringsTable& table, uint32_t idx);

// How a log is opened: whole, refusing any damage to its structure, or as a capture that ended
// abruptly (its writer died), reading what it holds.
enum class OpenMode { kWhole, kRecover };

// What opening a capture that ended abruptly found. Events come from the offsets array when it is
// whole, else from walking the event records in file order from the first one; the process table
// and the strings are used only when both are whole (a process is its texts as much as its
// numbers); the host-name and port tables keep the entries that are whole.
struct Recovery {
    int64_t events = 0;         // events read
    int64_t header_events = 0;  // the count the header gives (0 when it was never written)
    bool walked = false;        // events found by walking the records
    int64_t unread_bytes = 0;   // bytes of the event region after the last whole record
    // Tables missing, cut short or unusable, by name: "event offsets", "processes", "strings",
    // "host names", "ports".
    std::vector<std::string> missing;
    // Whether anything of the capture was lost.
    bool lost() const { return unread_bytes > 0 || !missing.empty(); }
};

class PmlReader {
  public:
    explicit PmlReader(const std::string& file_path, OpenMode mode = OpenMode::kWhole);
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
    bool is_64bit() const { return header_.is_64bit; }
    int32_t pvoid_size() const { return header_.is_64bit ? 8 : 4; }
    const uint8_t* mmap_data() const { return mmap_ ? mmap_->data() : nullptr; }
    int64_t mmap_size() const { return mmap_ ? mmap_->size() : 0; }
    const std::vector<int64_t>& event_offsets() const { return event_offsets_; }
    // The events that have an offsets entry: a damaged header may claim more than the array holds.
    // Whether a record at `offset` has its header between the file header and the end of the
    // event records.
    bool in_event_region(int64_t offset) const;
    int64_t usable_event_count() const {
        return std::min<int64_t>(event_count(), static_cast<int64_t>(event_offsets_.size()));
    }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }
    // Where the event records end: the offsets array, or the end of the last record a walk read.
    int64_t events_end() const { return events_end_; }
    const ProcessMap& process_table() const { return processes_; }
    // False when the process table was lost (a capture that ended abruptly): no event's process
    // is known, and process columns are null instead of showing an unknown process.
    bool processes_known() const { return processes_known_; }
    // What recovery found, when the log was opened with OpenMode::kRecover.
    const std::optional<Recovery>& recovery() const { return recovery_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;
    const HostnameMap& hostnames() const { return hostnames_; }
    const std::unordered_map<uint32_t, std::string>& ports() const { return ports_; }

    // FileChangedError when the file changed since it was opened; callers ask before and after
    // each read of events, never per event.
    void check_unchanged() const {
        if (mmap_) mmap_->check_unchanged();
    }

  private:
    void parse_header(OpenMode mode);
    void parse_event_offsets();
    void parse_strings_table(StringsTable& strings);
    void parse_process_table(StringsTable& strings);
    // Whether the host-name and the port tables were read whole.
    std::pair<bool, bool> parse_hostnames_and_ports();
    void recover_tables();
    bool offsets_array_whole() const;
    // Whether every offset read from the array has its record's header between the file header
    // and the array: an array the writer never filled reads as zeros.
    bool offsets_sound() const;
    int64_t walk_event_records(int64_t start, int64_t end);

    std::unique_ptr<MappedFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    int64_t events_end_ = 0;
    ProcessMap processes_;
    bool processes_known_ = true;
    std::optional<Recovery> recovery_;
    HostnameMap hostnames_;
    std::unordered_map<uint32_t, std::string> ports_;
};
