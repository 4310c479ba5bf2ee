// The facade through which one opened log is seen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_consts.h"
#include "pml_reader.h"

using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

class Vantrel {
  public:
    explicit Vantrel(const std::string& file_path);
    Vantrel(const Vantrel&) = delete;
    Vantrel& operator=(const Vantrel&) = delete;

    void close();
    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const { return reader_ ? reader_->event_count() : 0; }
    uint32_t process_count() const {
        return reader_ ? static_cast<uint32_t>(reader_->process_table().size()) : 0;
    }
    bool is_64bit() const { return reader_ ? reader_->is_64bit() : false; }
    int32_t pvoid_size() const { return reader_ ? reader_->pvoid_size() : 0; }
    const ProcessMap& process_table() const;

    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int32_t tz_offset_seconds) const;

  private:
    uint64_t get_event_timestamp(int64_t index) const;

    std::unique_ptr<PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};
