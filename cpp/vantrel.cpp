#include "vantrel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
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
    reader_ = std::make_shared<const PmlReader>(file_path);
}

void Vantrel::close() {
    std::shared_ptr<const PmlReader> dropped;
    {
        std::lock_guard<std::mutex> lock(reader_mutex_);
        dropped = std::move(reader_);
    }
    // The mapping is released here unless a running filter still holds the reader; then it
    // goes when that filter returns.
}

std::shared_ptr<const PmlReader> Vantrel::acquire_reader() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_;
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

EventBatch Vantrel::read_events_batch(const std::vector<int64_t>& indices,
                                      const std::vector<std::string>& select_fields,
                                      int32_t tz_offset_seconds) const {
    EventBatch batch;
    if (!reader_ || indices.empty()) return batch;
    const std::vector<FieldSpec> fields = resolve_fields(select_fields);
    batch.columns.push_back("event_index");
    for (const FieldSpec& f : fields)
        if (f.field_id != pml_pre::FID_EVENT_INDEX) batch.columns.push_back(f.name);
    std::vector<EventRow>& rows = batch.rows;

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

        EventRow row;
        row.reserve(batch.columns.size());
        row.emplace_back(event_index);
        for (const FieldSpec& f : fields) {
            using namespace pml_pre;
            switch (f.field_id) {
                case FID_EVENT_INDEX:
                    continue;
                case FID_EVENT_CLASS:
                    row.emplace_back(pml_fmt::format_event_class(h.event_class));
                    break;
                case FID_OPERATION_EXACT:
                case FID_OPERATION_REGEX:
                    row.emplace_back(
                        pml_fmt::format_operation(h.event_class, h.operation, sub_operation,
                                                  h.event_class == 3 && fs_has_sub_op(h.operation),
                                                  net_protocol, op_lut_, sub_op_lut_));
                    break;
                case FID_DURATION:
                    row.emplace_back(pml_fmt::format_duration(h.duration, h.result_code, err_lut_));
                    break;
                case FID_TIMESTAMP:
                    row.emplace_back(pml_fmt::format_timestamp(h.date_filetime, tz_offset_seconds));
                    break;
                case FID_RESULT_EXACT:
                case FID_RESULT_REGEX:
                    row.emplace_back(pml_fmt::format_result(h.result_code, err_lut_));
                    break;
                case FID_TID:
                    row.emplace_back(static_cast<int64_t>(h.tid));
                    break;
                case FID_PROCESS_INDEX:
                    row.emplace_back(static_cast<int64_t>(h.process_index));
                    break;
                case FID_PROCESS_NAME:
                    row.emplace_back(proc ? proc->process_name : std::string());
                    break;
                case FID_PID:
                    row.emplace_back(static_cast<int64_t>(proc ? proc->process_id : 0));
                    break;
                case FID_PARENT_PID:
                    row.emplace_back(static_cast<int64_t>(proc ? proc->parent_process_id : 0));
                    break;
                case FID_IMAGE_PATH:
                    row.emplace_back(proc ? proc->image_path : std::string());
                    break;
                case FID_COMMAND_LINE:
                    row.emplace_back(proc ? proc->command_line : std::string());
                    break;
                case FID_USER:
                    row.emplace_back(proc ? proc->user : std::string());
                    break;
                case FID_COMPANY:
                    row.emplace_back(proc ? proc->company : std::string());
                    break;
                case FID_VERSION:
                    row.emplace_back(proc ? proc->version : std::string());
                    break;
                case FID_DESCRIPTION:
                    row.emplace_back(proc ? proc->description : std::string());
                    break;
                case FID_INTEGRITY:
                    row.emplace_back(proc ? proc->integrity : std::string());
                    break;
                case FID_SESSION:
                    row.emplace_back(static_cast<int64_t>(proc ? proc->session_number : 0));
                    break;
                case FID_AUTHENTICATION_ID:
                    row.emplace_back(pml_fmt::format_auth_id(proc ? proc->authentication_id : 0));
                    break;
                case FID_VIRTUALIZED:
                    row.emplace_back(virtualized_value(proc));
                    break;
                case FID_IS_64_BIT:
                    row.emplace_back(proc ? proc->is_64bit : false);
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
                    row.emplace_back(path.text);
                    break;
                case FID_CATEGORY:
                    if (!category.done) {
                        category.done = true;
                        category.text = resolve_category_detailed(
                            ctx, buf, buf_len, off, h.event_class, h.operation, h.stacktrace_depth,
                            h.details_size, h.extra_details_offset);
                    }
                    row.emplace_back(category.text);
                    break;
                case FID_DETAIL:
                    if (!detail.done) {
                        detail.done = true;
                        detail.text = extract_detail_json(
                            buf, buf_len, off, h.event_class, h.operation, h.tid,
                            h.stacktrace_depth, h.details_size, pvoid_size, tz_offset_seconds);
                    }
                    row.emplace_back(detail.text);
                    break;
                default:
                    row.emplace_back(
                        read_stacktrace(buf, buf_len, off, h.stacktrace_depth, pvoid_size));
                    break;
            }
        }
        rows.push_back(std::move(row));
    }
    return batch;
}

// ---------------------------------------------------------------------------------------
// Filtering: compilation of a rule tree, range narrowing and the scan
// ---------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kClassFileSystem = 3;
constexpr uint32_t kClassNetwork = 5;
constexpr int32_t kEventClassOffset = 8;
constexpr int32_t kOperationOffset = 12;
constexpr int32_t kTimestampOffset = 28;

// A number truncated toward zero, when it is finite and fits 64 bits.
std::optional<int64_t> truncated(double v) {
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Integer value of a rule on event_index, pid, parent_pid, tid or session.
int64_t integer_value(const RawFilterNode& node, const std::string& canonical,
                      const std::string& text) {
    if (node.value_is_num) {
        if (auto v = truncated(node.value_num)) return *v;
        throw pml_pre::invalid_integer_error(canonical, text);
    }
    const int64_t v = pml_pre::convert_int(text);
    if (v == -1 && pml_pre::trim(text) != "-1")
        throw pml_pre::invalid_integer_error(canonical, text);
    return v;
}

int64_t bool_value(const RawFilterNode& node, const std::string& canonical,
                   const std::string& text) {
    if (node.value_is_bool) return node.value_bool ? 1 : 0;
    if (node.value_is_num) return node.value_num != 0 ? 1 : 0;  // NaN counts as not 0
    const int32_t v = pml_pre::convert_bool(text);
    if (v < 0) throw pml_pre::invalid_bool_error(canonical, text);
    return v;
}

// The text of a numeric value that arrived without one.
std::string number_text(double v) {
    if (auto t = truncated(v)) return std::to_string(*t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// An operation whose name a row shows unchanged: network operations are shown with their
// protocol and file-system operations with sub-operations by the sub-operation's name, so a
// name pattern for those must be tested against the shown name instead.
bool operation_name_is_shown(uint32_t event_class, uint32_t operation) {
    if (event_class == kClassNetwork) return false;
    return !(event_class == kClassFileSystem && fs_has_sub_op(static_cast<uint16_t>(operation)));
}

const std::string& process_text(const PmlProcessInfo& p, int32_t field_id) {
    static const std::string kEmpty;
    using namespace pml_pre;
    switch (field_id) {
        case FID_PROCESS_NAME:
            return p.process_name;
        case FID_IMAGE_PATH:
            return p.image_path;
        case FID_COMMAND_LINE:
            return p.command_line;
        case FID_USER:
            return p.user;
        case FID_COMPANY:
            return p.company;
        case FID_VERSION:
            return p.version;
        case FID_DESCRIPTION:
            return p.description;
        case FID_INTEGRITY:
            return p.integrity;
        default:
            return kEmpty;
    }
}

int64_t process_number(const PmlProcessInfo& p, int32_t field_id) {
    using namespace pml_pre;
    switch (field_id) {
        case FID_PID:
            return p.process_id;
        case FID_PARENT_PID:
            return p.parent_process_id;
        case FID_SESSION:
            return p.session_number;
        case FID_AUTHENTICATION_ID:
            return static_cast<int64_t>(p.authentication_id);
        case FID_VIRTUALIZED:
            return p.is_virtualized;
        case FID_IS_64_BIT:
            return p.is_64bit ? 1 : 0;
        default:
            return 0;
    }
}

bool compare_signed(int64_t v, int64_t value, int32_t op_id) {
    switch (op_id) {
        case pml_pre::OP_ID_EQ:
            return v == value;
        case pml_pre::OP_ID_NE:
            return v != value;
        case pml_pre::OP_ID_LE:
            return v <= value;
        case pml_pre::OP_ID_GE:
            return v >= value;
        default:
            return false;
    }
}

// Yes/no per process index for a process-property rule. A log without processes gets a mask
// that no event passes: no process there satisfies the rule.
// Largest byte mask a process rule may use, given the number of processes; sound logs number
// their processes densely from 0.
size_t dense_mask_limit(size_t process_count) {
    return std::max<size_t>(65536, 16 * process_count);
}

// The process test of a rule: a byte per process index, or the sorted passing indices when the
// indices are too sparse for that.
void build_process_mask(TreeRule& rule, const ProcessMap& processes, int32_t field_id,
                        int32_t op_id, const std::string& str_value, int64_t int_value,
                        const Pattern* regex) {
    uint32_t max_index = 0;
    for (const auto& kv : processes) max_index = std::max(max_index, kv.first);
    rule.proc_mask_sparse = static_cast<size_t>(max_index) >= dense_mask_limit(processes.size());
    std::vector<uint8_t>& mask = rule.proc_mask_data;
    if (!rule.proc_mask_sparse)
        mask.assign(processes.empty() ? 1 : static_cast<size_t>(max_index) + 1, 0);
    const std::optional<std::string> substr = pml_pre::is_plain_substring(str_value);
    PatternScratch scratch;
    for (const auto& [index, proc] : processes) {
        bool hit;
        if (regex) {
            const std::string& text = process_text(proc, field_id);
            hit = substr ? pml_pre::ci_contains(text, *substr)
                         : pattern_search(*regex, text, scratch);
        } else {
            hit = compare_signed(process_number(proc, field_id), int_value, op_id);
        }
        if (!hit) continue;
        if (rule.proc_mask_sparse) {
            rule.proc_matches.push_back(index);
        } else {
            mask[index] = 1;
        }
    }
    std::sort(rule.proc_matches.begin(), rule.proc_matches.end());
}

int32_t add_rule_node(Vantrel::CompiledFilter& out, TreeRule rule) {
    out.rules.push_back(std::move(rule));
    TreeNode node;
    node.type = NODE_RULE;
    node.rule_idx = static_cast<int32_t>(out.rules.size() - 1);
    out.nodes.push_back(std::move(node));
    return static_cast<int32_t>(out.nodes.size() - 1);
}

TreeRule header_rule(int32_t offset, int32_t size, int32_t op_id, uint64_t value) {
    TreeRule rule;
    rule.type = RULE_HEADER;
    rule.field_offset = offset;
    rule.field_size = size;
    rule.op_id = op_id;
    rule.int_value = value;
    return rule;
}

TreeRule pattern_rule(int32_t type, const Vantrel::PreprocessedLeaf& leaf) {
    TreeRule rule;
    rule.type = type;
    rule.op_id = leaf.op_id;
    if (auto plain = pml_pre::is_plain_substring(leaf.str_value)) {
        rule.is_substr = true;
        rule.plain_substr = *plain;
        if (std::all_of(plain->begin(), plain->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            rule.ascii_substr_lower = *plain;
            for (char& c : rule.ascii_substr_lower) c = pml_pre::ascii_lower(c);
        }
    } else {
        rule.regex = leaf.regex;
        rule.has_regex = leaf.has_regex;
    }
    return rule;
}

uint64_t timestamp_key(const PmlReader& reader, int64_t index) {
    const int64_t off = reader.event_offsets()[static_cast<size_t>(index)];
    if (off < 0 || off > reader.mmap_size() - kEventHeaderSize) return 0;
    return rd_u64(reader.mmap_data() + off + kTimestampOffset);
}

// First index of [lo, hi) whose timestamp is at least (or, with `strict`, above) threshold.
// Unreadable events count as earlier than any threshold.
int64_t bisect_timestamp(const PmlReader& reader, int64_t lo, int64_t hi, uint64_t threshold,
                         bool strict) {
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const uint64_t ts = timestamp_key(reader, mid);
        if (strict ? ts > threshold : ts >= threshold) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

int64_t usable_event_count(const PmlReader& reader) {
    return std::min<int64_t>(reader.event_count(),
                             static_cast<int64_t>(reader.event_offsets().size()));
}

// Leaves (by tree-order index) that every match must satisfy: reached from the root through
// AND nodes only. Walks the whole tree so that leaf numbering matches compilation.
void collect_required_leaves(const RawFilterNode& node, bool required, size_t& leaf_counter,
                             std::vector<size_t>& out) {
    switch (node.type) {
        case RawFilterNode::AND:
        case RawFilterNode::OR:
            for (const RawFilterNode& child : node.children)
                collect_required_leaves(child, required && node.type == RawFilterNode::AND,
                                        leaf_counter, out);
            break;
        case RawFilterNode::NOT:
            if (!node.children.empty())
                collect_required_leaves(node.children[0], false, leaf_counter, out);
            break;
        case RawFilterNode::LEAF:
            if (required) out.push_back(leaf_counter);
            ++leaf_counter;
            break;
    }
}

}  // namespace

void Vantrel::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
        for (const auto& kv : err_lut_) ++result_name_counts_[pml_pre::to_upper(kv.second)];
    });
}

// "^Name$" naming an operation whose shown name is its table name: the (class, operation).
bool Vantrel::exact_operation(const std::string& pattern,
                              std::pair<uint32_t, uint32_t>& out) const {
    const std::optional<std::string> name = pml_pre::is_exact_regex(pattern);
    if (!name) return false;
    std::string key = pml_pre::to_upper(*name);
    auto it = op_name_to_value_.find(key);
    if (it == op_name_to_value_.end()) {
        std::replace(key.begin(), key.end(), ' ', '_');
        it = op_name_to_value_.find(key);
    }
    if (it == op_name_to_value_.end()) return false;
    if (!operation_name_is_shown(it->second.first, it->second.second)) return false;
    out = it->second;
    return true;
}

// "^Name$" naming exactly one result code. Names shared by several codes stay patterns so
// that every code of that name matches.
bool Vantrel::exact_result(const std::string& pattern, uint32_t& out) const {
    const std::optional<std::string> name = pml_pre::is_exact_regex(pattern);
    if (!name) return false;
    const std::string key = pml_pre::to_upper(*name);
    auto it = result_name_to_code_.find(key);
    if (it == result_name_to_code_.end()) return false;
    auto count = result_name_counts_.find(key);
    if (count != result_name_counts_.end() && count->second > 1) return false;
    out = it->second;
    return true;
}

Vantrel::PreprocessedLeaf Vantrel::preprocess_leaf(const RawFilterNode& node,
                                                   int32_t tz_offset_seconds) const {
    using namespace pml_pre;
    ensure_reverse_maps();
    const std::string canonical = normalize_field_name(node.field_name);
    if (canonical.empty()) throw unknown_field_error(node.field_name);
    const FieldMeta* meta = get_field_meta(canonical);
    if (!meta) throw unknown_field_error(node.field_name);
    if (!meta->filterable) throw not_filterable_error(node.field_name);
    const int32_t op_id = parse_operator(node.op);
    if (op_id < 0) throw unknown_operator_error(node.op);
    if ((op_id <= OP_ID_GE && !meta->allows_comparison) ||
        (op_id == OP_ID_REGEX && !meta->allows_regex))
        throw unsupported_operator_error(node.op, node.field_name);

    PreprocessedLeaf leaf;
    leaf.field_id = meta->field_id;
    leaf.op_id = op_id;
    std::string text = node.value_str;
    if (node.value_is_num && text.empty()) text = number_text(node.value_num);

    auto compile_text = [&] {
        leaf.str_value = text;
        leaf.regex = compile_pattern(text);
        leaf.has_regex = true;
    };

    switch (meta->field_id) {
        case FID_EVENT_CLASS: {
            const int32_t v = convert_event_class(text);
            if (v < 0) throw unknown_event_class_error(text);
            leaf.int_value = v;
            break;
        }
        case FID_OPERATION_REGEX: {
            std::pair<uint32_t, uint32_t> value;
            if (exact_operation(text, value)) {
                // Both halves are needed: operation numbers repeat across event classes.
                leaf.field_id = FID_OPERATION_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.int_value = static_cast<int64_t>(lut_key(value.first, value.second));
            } else {
                compile_text();
            }
            break;
        }
        case FID_RESULT_REGEX: {
            uint32_t code = 0;
            if (exact_result(text, code)) {
                leaf.field_id = FID_RESULT_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.int_value = code;
            } else {
                compile_text();
            }
            break;
        }
        case FID_DURATION: {
            const int64_t ticks = node.value_is_num ? seconds_to_ticks(node.value_num)
                                                    : convert_duration_to_ticks(text);
            if (ticks < 0) throw invalid_duration_error(text);
            leaf.int_value = ticks;
            break;
        }
        case FID_TIMESTAMP: {
            const uint64_t ft = convert_timestamp_to_filetime(text, tz_offset_seconds);
            if (ft == 0) throw invalid_timestamp_error(text);
            leaf.int_value = static_cast<int64_t>(ft);
            break;
        }
        case FID_EVENT_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION:
            leaf.int_value = integer_value(node, canonical, text);
            break;
        case FID_AUTHENTICATION_ID:
            if (node.value_is_num) {
                leaf.int_value = integer_value(node, canonical, text);
            } else {
                leaf.int_value = convert_authentication_id(text);
            }
            break;
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT:
            leaf.int_value = bool_value(node, canonical, text);
            break;
        default:
            compile_text();
            break;
    }
    return leaf;
}

int32_t Vantrel::convert_tree_recursive(const RawFilterNode& node, int32_t tz_offset_seconds,
                                        const PmlReader& reader, CompiledFilter& out) const {
    using namespace pml_pre;
    const int32_t m = static_cast<int32_t>(out.nodes.size());
    if (node.type == RawFilterNode::AND || node.type == RawFilterNode::OR ||
        node.type == RawFilterNode::NOT) {
        out.nodes.emplace_back();  // placeholder: a parent precedes its descendants
        std::vector<int32_t> children;
        const size_t count = node.type == RawFilterNode::NOT
                                 ? std::min<size_t>(node.children.size(), 1)
                                 : node.children.size();
        for (size_t i = 0; i < count; ++i)
            children.push_back(
                convert_tree_recursive(node.children[i], tz_offset_seconds, reader, out));
        TreeNode& placed = out.nodes[static_cast<size_t>(m)];
        placed.type = node.type == RawFilterNode::AND  ? NODE_AND
                      : node.type == RawFilterNode::OR ? NODE_OR
                                                       : NODE_NOT;
        placed.children = std::move(children);
        return m;
    }

    out.leaves.push_back(preprocess_leaf(node, tz_offset_seconds));
    const PreprocessedLeaf& leaf = out.leaves.back();
    const int32_t fid = leaf.field_id;
    if (fid == FID_OPERATION_EXACT) {
        // Event class and operation number, both equal.
        const uint64_t key = static_cast<uint64_t>(leaf.int_value);
        out.nodes.emplace_back();
        const int32_t class_node =
            add_rule_node(out, header_rule(kEventClassOffset, 4, OP_ID_EQ, key >> 16));
        const int32_t op_node =
            add_rule_node(out, header_rule(kOperationOffset, 2, OP_ID_EQ, key & 0xFFFF));
        out.nodes[static_cast<size_t>(m)].type = NODE_AND;
        out.nodes[static_cast<size_t>(m)].children = {class_node, op_node};
        return m;
    }
    if (fid == FID_EVENT_INDEX)
        return add_rule_node(out,
                             header_rule(-1, 0, leaf.op_id, static_cast<uint64_t>(leaf.int_value)));
    const auto& positions = header_field_spec();
    if (auto it = positions.find(fid); it != positions.end())
        return add_rule_node(out, header_rule(it->second.first, it->second.second, leaf.op_id,
                                              static_cast<uint64_t>(leaf.int_value)));
    switch (fid) {
        case FID_OPERATION_REGEX:
            return add_rule_node(out, pattern_rule(RULE_OPERATION, leaf));
        case FID_RESULT_REGEX:
            return add_rule_node(out, pattern_rule(RULE_RESULT, leaf));
        case FID_PATH:
            return add_rule_node(out, pattern_rule(RULE_PATH, leaf));
        case FID_CATEGORY:
            return add_rule_node(out, pattern_rule(RULE_CATEGORY, leaf));
        case FID_DETAIL:
            return add_rule_node(out, pattern_rule(RULE_DETAIL, leaf));
        default:
            break;
    }
    TreeRule rule;
    if (get_field_category(fid) == CAT_PROCESS) {
        rule.type = RULE_PROCESS_MASK;
        rule.op_id = leaf.op_id;
        build_process_mask(rule, reader.process_table(), fid, leaf.op_id, leaf.str_value,
                           leaf.int_value, leaf.has_regex ? &leaf.regex : nullptr);
    }
    return add_rule_node(out, std::move(rule));
}

Vantrel::CompiledFilter Vantrel::convert_tree(const RawFilterNode& tree, int32_t tz_offset_seconds,
                                              const PmlReader& reader) const {
    CompiledFilter out;
    out.root = convert_tree_recursive(tree, tz_offset_seconds, reader, out);
    return out;
}

bool Vantrel::timestamps_ordered(const PmlReader& reader) const {
    std::call_once(timestamp_order_once_, [&] {
        const int64_t n = usable_event_count(reader);
        uint64_t prev = 0;
        bool ordered = true;
        for (int64_t i = 0; i < n && ordered; ++i) {
            const uint64_t ts = timestamp_key(reader, i);
            ordered = ts >= prev;
            prev = ts;
        }
        timestamps_ordered_ = ordered;
    });
    return timestamps_ordered_;
}

void Vantrel::narrow_range(const RawFilterNode& tree, const CompiledFilter& compiled,
                           const PmlReader& reader, int64_t& lo, int64_t& hi) const {
    using namespace pml_pre;
    std::vector<size_t> required;
    size_t counter = 0;
    collect_required_leaves(tree, true, counter, required);
    for (size_t k : required) {
        if (lo >= hi) return;
        const PreprocessedLeaf& leaf = compiled.leaves[k];
        if (leaf.field_id == FID_TIMESTAMP) {
            // Binary search is only sound over timestamps that never decrease.
            if (!timestamps_ordered(reader)) continue;
            const uint64_t v = static_cast<uint64_t>(leaf.int_value);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE)
                lo = bisect_timestamp(reader, lo, hi, v, false);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE)
                hi = bisect_timestamp(reader, lo, hi, v, true);
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            const int64_t v = leaf.int_value;
            const int64_t next = v == std::numeric_limits<int64_t>::max() ? v : v + 1;
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE) lo = std::max(lo, v);
            if (leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_LE) hi = std::min(hi, next);
        }
    }
}

std::vector<int64_t> Vantrel::run_filter(const PmlReader& reader, const CompiledFilter& compiled,
                                         int64_t lo, int64_t hi, int32_t num_threads,
                                         int32_t tz_offset_seconds) const {
    lo = std::max<int64_t>(lo, 0);
    hi = std::min(hi, usable_event_count(reader));
    std::vector<int64_t> out;
    if (lo >= hi) return out;
    if (compiled.rules.empty()) {
        out.reserve(static_cast<size_t>(hi - lo));
        for (int64_t i = lo; i < hi; ++i) out.push_back(i);
        return out;
    }
    const ScanContext ctx{reader.mmap_data(),
                          reader.mmap_size(),
                          reader.event_offsets_data(),
                          op_lut_,
                          sub_op_lut_,
                          err_lut_,
                          cat_lut_,
                          reader.pvoid_size(),
                          tz_offset_seconds};
    const FilterScan scan{ctx, compiled.nodes, compiled.rules, compiled.root};
    return run_scan(scan, lo, hi, num_threads);
}

std::vector<int64_t> Vantrel::filter_events(const RawFilterNode* filter_tree,
                                            int32_t tz_offset_seconds, int32_t num_threads) const {
    // The local reference keeps the log mapped for the whole call, even across close().
    const std::shared_ptr<const PmlReader> reader = acquire_reader();
    std::vector<int64_t> out;
    if (!reader) return out;
    const int64_t n = usable_event_count(*reader);
    if (n <= 0) return out;
    if (!filter_tree) {
        out.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out.push_back(i);
        return out;
    }
    const CompiledFilter compiled = convert_tree(*filter_tree, tz_offset_seconds, *reader);
    int64_t lo = 0;
    int64_t hi = n;
    narrow_range(*filter_tree, compiled, *reader, lo, hi);
    if (lo >= hi) return out;
    return run_filter(*reader, compiled, lo, hi, num_threads, tz_offset_seconds);
}
