#include "vantrel.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace {

struct FieldSpec {
    std::string name;
    int32_t field_id;
    pml_pre::FieldCategory category;
};

std::vector<FieldSpec> resolve_fields(const std::vector<std::string>& select_fields) {
    std::vector<FieldSpec> specs;
    specs.reserve(select_fields.size());
    for (const std::string& requested : select_fields) {
        const std::string canonical = pml_pre::normalize_field_name(requested);
        const pml_pre::FieldMeta* meta =
            canonical.empty() ? nullptr : pml_pre::get_field_meta(canonical);
        if (!meta) throw std::invalid_argument("Unknown field: '" + requested + "'");
        specs.push_back({canonical, meta->field_id, pml_pre::get_field_category(meta->field_id)});
    }
    return specs;
}

// Header fields of one event, read once when the event is entered.
struct EventHeader {
    uint32_t process_index;
    uint32_t tid;
    uint32_t event_class;
    uint16_t operation;
    uint64_t duration;
    uint64_t date_filetime;
    uint32_t result_code;
    uint16_t stacktrace_depth;
    uint32_t details_size;
    uint32_t extra_details_offset;
};

EventHeader read_event_header(const uint8_t* evt) {
    return {rd_u32(evt + 0),  rd_u32(evt + 4),  rd_u32(evt + 8),  rd_u16(evt + 12),
            rd_u64(evt + 20), rd_u64(evt + 28), rd_u32(evt + 36), rd_u16(evt + 40),
            rd_u32(evt + 44), rd_u32(evt + 48)};
}

// Derived texts of one event, each computed on first request.
struct LazyText {
    bool done = false;
    std::string text;
};

OutputValue virtualized_value(const PmlProcessInfo* proc) {
    if (!proc || proc->is_virtualized == 0) return false;
    if (proc->is_virtualized == 1) return true;
    return std::string("n/a");
}

std::vector<uint64_t> read_stacktrace(const uint8_t* buf, int64_t buf_len, int64_t off,
                                      uint16_t depth, int32_t pvoid_size) {
    std::vector<uint64_t> frames(depth, 0);
    for (uint16_t s = 0; s < depth; ++s) {
        const int64_t pos = off + kEventHeaderSize + static_cast<int64_t>(s) * pvoid_size;
        if (pos + pvoid_size > buf_len) break;
        frames[s] = pvoid_size == 8 ? rd_u64(buf + pos) : rd_u32(buf + pos);
    }
    return frames;
}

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

std::vector<EventOutput> Vantrel::read_events_batch(const std::vector<int64_t>& indices,
                                                    const std::vector<std::string>& select_fields,
                                                    int32_t tz_offset_seconds) const {
    std::vector<EventOutput> rows;
    if (!reader_ || indices.empty()) return rows;
    const std::vector<FieldSpec> fields = resolve_fields(select_fields);

    const uint8_t* buf = reader_->mmap_data();
    const int64_t buf_len = reader_->mmap_size();
    const int64_t n_total = static_cast<int64_t>(reader_->event_offsets().size());
    const int32_t pvoid_size = reader_->pvoid_size();
    const ScanContext ctx{buf,      buf_len,     reader_->event_offsets_data(),
                          op_lut_,  sub_op_lut_, err_lut_,
                          cat_lut_, pvoid_size,  tz_offset_seconds};
    rows.reserve(indices.size());

    for (const int64_t event_index : indices) {
        if (event_index < 0 || event_index >= n_total)
            throw std::out_of_range("event index " + std::to_string(event_index) +
                                    " out of range [0, " + std::to_string(n_total) + ")");
        const int64_t off = reader_->event_offsets()[static_cast<size_t>(event_index)];
        if (off < 0 || off + kEventHeaderSize > buf_len)
            throw std::runtime_error("event " + std::to_string(event_index) +
                                     " has invalid offset");
        const EventHeader h = read_event_header(buf + off);
        const int64_t detail_off = detail_offset(off, h.stacktrace_depth, pvoid_size);

        int32_t sub_operation = -1;
        std::optional<std::string> net_protocol;
        if (h.event_class == 3 && h.details_size != 0) {
            if (detail_off >= 0 && detail_off < buf_len) sub_operation = buf[detail_off];
        } else if (h.event_class == 5 && h.details_size >= 2) {
            if (detail_off >= 0 && detail_off + 2 <= buf_len)
                net_protocol = (rd_u16(buf + detail_off) & 4) ? "TCP" : "UDP";
        }
        const PmlProcessInfo* proc = reader_->get_process(h.process_index);
        LazyText path, category, detail;

        EventOutput row;
        row.reserve(fields.size() + 1);
        row.emplace_back("event_index", event_index);
        for (const FieldSpec& f : fields) {
            using namespace pml_pre;
            switch (f.field_id) {
                case FID_EVENT_INDEX:
                    continue;
                case FID_EVENT_CLASS:
                    row.emplace_back(f.name, pml_fmt::format_event_class(h.event_class));
                    break;
                case FID_OPERATION_EXACT:
                case FID_OPERATION_REGEX:
                    row.emplace_back(f.name, pml_fmt::format_operation(
                                                 h.event_class, h.operation, sub_operation,
                                                 h.event_class == 3 && fs_has_sub_op(h.operation),
                                                 net_protocol, op_lut_, sub_op_lut_));
                    break;
                case FID_DURATION:
                    row.emplace_back(f.name,
                                     pml_fmt::format_duration(h.duration, h.result_code, err_lut_));
                    break;
                case FID_TIMESTAMP:
                    row.emplace_back(f.name,
                                     pml_fmt::format_timestamp(h.date_filetime, tz_offset_seconds));
                    break;
                case FID_RESULT_EXACT:
                case FID_RESULT_REGEX:
                    row.emplace_back(f.name, pml_fmt::format_result(h.result_code, err_lut_));
                    break;
                case FID_TID:
                    row.emplace_back(f.name, static_cast<int64_t>(h.tid));
                    break;
                case FID_PROCESS_INDEX:
                    row.emplace_back(f.name, static_cast<int64_t>(h.process_index));
                    break;
                case FID_PROCESS_NAME:
                    row.emplace_back(f.name, proc ? proc->process_name : std::string());
                    break;
                case FID_PID:
                    row.emplace_back(f.name, static_cast<int64_t>(proc ? proc->process_id : 0));
                    break;
                case FID_PARENT_PID:
                    row.emplace_back(f.name,
                                     static_cast<int64_t>(proc ? proc->parent_process_id : 0));
                    break;
                case FID_IMAGE_PATH:
                    row.emplace_back(f.name, proc ? proc->image_path : std::string());
                    break;
                case FID_COMMAND_LINE:
                    row.emplace_back(f.name, proc ? proc->command_line : std::string());
                    break;
                case FID_USER:
                    row.emplace_back(f.name, proc ? proc->user : std::string());
                    break;
                case FID_COMPANY:
                    row.emplace_back(f.name, proc ? proc->company : std::string());
                    break;
                case FID_VERSION:
                    row.emplace_back(f.name, proc ? proc->version : std::string());
                    break;
                case FID_DESCRIPTION:
                    row.emplace_back(f.name, proc ? proc->description : std::string());
                    break;
                case FID_INTEGRITY:
                    row.emplace_back(f.name, proc ? proc->integrity : std::string());
                    break;
                case FID_SESSION:
                    row.emplace_back(f.name, static_cast<int64_t>(proc ? proc->session_number : 0));
                    break;
                case FID_AUTHENTICATION_ID:
                    row.emplace_back(f.name,
                                     pml_fmt::format_auth_id(proc ? proc->authentication_id : 0));
                    break;
                case FID_VIRTUALIZED:
                    row.emplace_back(f.name, virtualized_value(proc));
                    break;
                case FID_IS_64_BIT:
                    row.emplace_back(f.name, proc ? proc->is_64bit : false);
                    break;
                case FID_PATH:
                    if (!path.done) {
                        path.done = true;
                        if (h.event_class == 5 && h.details_size != 0) {
                            if (detail_off >= 0 &&
                                detail_off + static_cast<int64_t>(h.details_size) <= buf_len &&
                                h.details_size <= static_cast<uint32_t>(INT32_MAX))
                                path.text = extract_network_path_resolved(
                                    buf + detail_off, static_cast<int32_t>(h.details_size),
                                    &reader_->hostnames(), &reader_->ports());
                        } else {
                            path.text =
                                extract_path(buf, buf_len, off, h.event_class, h.operation,
                                             h.stacktrace_depth, h.details_size, pvoid_size);
                        }
                    }
                    row.emplace_back(f.name, path.text);
                    break;
                case FID_CATEGORY:
                    if (!category.done) {
                        category.done = true;
                        category.text = resolve_category_detailed(
                            ctx, buf, buf_len, off, h.event_class, h.operation, h.stacktrace_depth,
                            h.details_size, h.extra_details_offset);
                    }
                    row.emplace_back(f.name, category.text);
                    break;
                case FID_DETAIL:
                    if (!detail.done) {
                        detail.done = true;
                        detail.text = extract_detail_json(
                            buf, buf_len, off, h.event_class, h.operation, h.tid,
                            h.stacktrace_depth, h.details_size, pvoid_size, tz_offset_seconds);
                    }
                    row.emplace_back(f.name, detail.text);
                    break;
                default:
                    row.emplace_back(
                        f.name, read_stacktrace(buf, buf_len, off, h.stacktrace_depth, pvoid_size));
                    break;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
