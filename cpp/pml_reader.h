// The container reader of a PML file: its header and tables, over a read-only mapping.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

class PmlReader {
  public:
    explicit PmlReader(const std::string& file_path);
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
    int64_t usable_event_count() const {
        return std::min<int64_t>(event_count(), static_cast<int64_t>(event_offsets_.size()));
    }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }
    const ProcessMap& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;
    const HostnameMap& hostnames() const { return hostnames_; }
    const std::unordered_map<uint32_t, std::string>& ports() const { return ports_; }

    // FileChangedError when the file changed since it was opened; callers ask before and after
    // each read of events, never per event.
    void check_unchanged() const {
        if (mmap_) mmap_->check_unchanged();
    }
    bool file_changed() const { return mmap_ && mmap_->changed(); }

    void close();

  private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table(StringsTable& strings);
    void parse_process_table(StringsTable& strings);
    void parse_hostnames_and_ports();

    std::unique_ptr<MappedFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    ProcessMap processes_;
    HostnameMap hostnames_;
    std::unordered_map<uint32_t, std::string> ports_;
};
