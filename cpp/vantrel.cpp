#include "vantrel.h"

#include <cstdio>

#include "pml_format.h"
#include "pml_utils.h"

namespace {

constexpr int64_t kEventHeaderSize = 52;

std::string operating_system_text(const PmlHeader& h) {
    const uint32_t ma = h.windows_major_number;
    const uint32_t mi = h.windows_minor_number;
    std::string name;
    if (ma == 6 && mi == 0) {
        name = "Windows Vista";
    } else if (ma == 6 && mi == 1) {
        name = "Windows 7";
    } else if (ma == 6 && mi == 2) {
        name = "Windows 8";
    } else if (ma == 6 && mi == 3) {
        name = "Windows 8.1";
    } else if (ma == 10 && mi == 0) {
        name = h.windows_build_number > 21999 ? "Windows 11" : "Windows 10";
    } else {
        name = "Windows " + std::to_string(ma) + "." + std::to_string(mi);
    }
    if (!h.service_pack_name.empty()) name += ", " + h.service_pack_name;
    name += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return name;
}

std::string memory_text(uint64_t ram_bytes) {
    double g = static_cast<double>(ram_bytes) * (1.0 / 1073741824.0);
    g = static_cast<double>(static_cast<int64_t>(g * 100)) / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", g);
    return buf;
}

}  // namespace

Vantrel::Vantrel(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_unique<PmlReader>(file_path);
}

void Vantrel::close() {
    if (!reader_) return;
    reader_->close();
    reader_.reset();
}

const ProcessMap& Vantrel::process_table() const {
    static const ProcessMap kEmpty;
    return reader_ ? reader_->process_table() : kEmpty;
}

std::unordered_map<std::string, std::string> Vantrel::system_details() const {
    std::unordered_map<std::string, std::string> out;
    if (!reader_) return out;
    const PmlHeader& h = reader_->header();
    out["Computer Name"] = h.computer_name;
    out["Operating System"] = operating_system_text(h);
    out["System Root"] = h.system_root;
    out["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    out["Memory (RAM)"] = memory_text(h.ram_memory_size);
    out["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return out;
}

uint64_t Vantrel::get_event_timestamp(int64_t index) const {
    if (!reader_ || index < 0 || index >= static_cast<int64_t>(reader_->event_count())) return 0;
    const int64_t off = reader_->event_offsets()[static_cast<size_t>(index)];
    if (off < 0 || off + kEventHeaderSize > reader_->mmap_size()) return 0;
    return rd_u64(reader_->mmap_data() + off + 28);
}

std::vector<EventOutput> Vantrel::read_events_batch(const std::vector<int64_t>&,
                                                    const std::vector<std::string>&,
                                                    int32_t) const {
    return {};
}
