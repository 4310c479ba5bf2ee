#include "pml_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "pml_errors.h"
#include "pml_event.h"
#include "pml_utils.h"

namespace {

constexpr int64_t kHeaderSize = 936;
constexpr uint32_t kMaxProcesses = 1000000;
constexpr uint32_t kMaxModules = 100000;
constexpr uint32_t kMaxHosts = 1000000;
constexpr uint32_t kMaxPorts = 1000000;
// Text bytes that opening may produce, per byte of file. Real logs need a few bytes of text per
// byte of table (UTF-8 from UTF-16 and the module texts each process repeats); only damaged
// tables whose entries overlap come near this.
constexpr int64_t kTextBytesPerFileByte = 16;
// Smallest process record that holds a module count (64-bit layout); real records never overlap,
// so a region holds at most this many of them.
constexpr int64_t kMinProcessRecord = 0x6C;

bool is_trimmed(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True when a field of `width` bytes at `off` lies wholly inside a region of `size` bytes.
bool fits(int64_t off, int64_t width, int64_t size) {
    return off >= 0 && off + width <= size;
}

// Length of [start, end) when it is a region of a file of `size` bytes, else -1. Checked before
// subtracting: wild offsets read from a damaged header would overflow the difference.
int64_t region_size(int64_t start, int64_t end, int64_t size) {
    if (start < 0 || end > size || end < start) return -1;
    return end - start;
}

uint32_t region_u32(const uint8_t* base, int64_t size, int64_t off) {
    return fits(off, 4, size) ? rd_u32(base + off) : 0;
}

uint64_t region_u64(const uint8_t* base, int64_t size, int64_t off) {
    return fits(off, 8, size) ? rd_u64(base + off) : 0;
}

[[noreturn]] void not_a_log(const std::string& message) {
    throw CoreError(ErrorKind::kNotALog, message);
}

[[noreturn]] void damaged(const std::string& message) {
    throw CoreError(ErrorKind::kDamaged, message);
}

// Whether the table between header offsets `start` and `end` lies whole inside the file with
// more than its count word; 0 is the offset of a table never written.
bool table_whole(uint64_t start, uint64_t end, int64_t size) {
    return start > 0 && start < end && end - start > 4 && end <= static_cast<uint64_t>(size);
}

// Whether the record at `evt` is one a writer wrote: a known event class, and not zeros (space
// the file system allocated that the dying writer never filled).
bool written_record(const uint8_t* evt) {
    if (rd_u32(evt + pml_event::kEventClassAt) > pml_event::kClassNetwork) return false;
    for (int64_t k = 0; k < pml_event::kHeaderSize; ++k)
        if (evt[k] != 0) return true;
    return false;
}

}  // namespace

std::string rstrip(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && is_trimmed(s[end - 1])) --end;
    return s.substr(0, end);
}

std::string strip(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && is_trimmed(s[begin])) ++begin;
    while (end > begin && is_trimmed(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::string strings_lookup(StringsTable& table, uint32_t idx) {
    uint32_t id = 0;
    if (idx < table.slots.size()) {
        id = table.slots[idx];
    } else if (idx < table.count) {
        id = table.unread_slot_text;
    }
    const std::string& text = table.texts[id];
    if (static_cast<int64_t>(text.size()) > table.text_budget) return std::string();
    table.text_budget -= static_cast<int64_t>(text.size());
    return text;
}

PmlReader::PmlReader(const std::string& file_path, OpenMode mode)
    : mmap_(std::make_unique<MappedFile>(file_path)) {
    try {
        parse_header(mode);
        if (mode == OpenMode::kRecover) {
            recover_tables();
        } else {
            StringsTable strings;
            parse_event_offsets();
            parse_strings_table(strings);
            parse_process_table(strings);
            parse_hostnames_and_ports();
        }
    } catch (const std::exception&) {
        // Tables read from a file cut short meanwhile fail in arbitrary ways: name the cause.
        mmap_->check_unchanged();
        throw;
    }
    mmap_->check_unchanged();
}

const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::parse_header(OpenMode mode) {
    const int64_t size = mmap_->size();
    const uint8_t* d = mmap_->data();
    if (size < kHeaderSize) not_a_log("File too small to contain a valid PML header.");
    if (std::memcmp(d, "PML_", 4) != 0)
        not_a_log("Not a Process Monitor backing file (signature missing).");
    PmlHeader& h = header_;
    h.version = rd_u32(d + 0x004);
    if (h.version != 9)
        not_a_log("PML version " + std::to_string(h.version) + " is not supported (only v9).");
    h.is_64bit = rd_u32(d + 0x008) != 0;
    h.computer_name = read_utf16le_fixed(d + 0x00C, 32);
    h.system_root = read_utf16le_fixed(d + 0x02C, 520);
    h.number_of_events = rd_u32(d + 0x234);
    h.events_offset = rd_u64(d + 0x240);
    h.events_offsets_array_offset = rd_u64(d + 0x248);
    h.process_table_offset = rd_u64(d + 0x250);
    h.strings_table_offset = rd_u64(d + 0x258);
    h.icon_table_offset = rd_u64(d + 0x260);
    h.windows_major_number = rd_u32(d + 0x274);
    h.windows_minor_number = rd_u32(d + 0x278);
    h.windows_build_number = rd_u32(d + 0x27C);
    h.windows_build_number_after_decimal = rd_u32(d + 0x280);
    h.service_pack_name = read_utf16le_fixed(d + 0x284, 50);
    h.number_of_logical_processors = rd_u32(d + 0x38C);
    h.ram_memory_size = rd_u64(d + 0x390);
    h.header_size = rd_u64(d + 0x398);
    h.hosts_and_ports_tables_offset = rd_u64(d + 0x3A0);
    // A capture whose writer died never got the offsets of the tables it did not write.
    if (mode == OpenMode::kRecover) return;
    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 || h.process_table_offset == 0 ||
        h.strings_table_offset == 0 || h.icon_table_offset == 0)
        damaged("PML was not closed cleanly during capture and is corrupt.");
    if (h.hosts_and_ports_tables_offset == 0 || h.header_size != static_cast<uint64_t>(kHeaderSize))
        damaged("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    const int64_t n = header_.number_of_events;
    const int64_t a = static_cast<int64_t>(header_.events_offsets_array_offset);
    // An offset above 2^63 wraps negative; it can never describe a place in the file.
    if (a < 0 || a + 5 * n > mmap_->size()) damaged("Event offsets array extends beyond file.");
    events_end_ = a;
    event_offsets_.reserve(static_cast<size_t>(n));
    advise_huge_pages(event_offsets_.data(), n * static_cast<int64_t>(sizeof(int64_t)));
    event_offsets_.resize(static_cast<size_t>(n));
    const uint8_t* p = mmap_->data() + a;
    int64_t* out = event_offsets_.data();
    for (int64_t i = 0; i < n; ++i, p += 5) {
        out[i] = static_cast<int64_t>(rd_u32(p)) + (static_cast<int64_t>(p[4] & 1) << 32);
    }
}

void PmlReader::parse_strings_table(StringsTable& table) {
    const int64_t start = static_cast<int64_t>(header_.strings_table_offset);
    const int64_t end = static_cast<int64_t>(header_.icon_table_offset);
    const int64_t data_size = region_size(start, end, mmap_->size());
    if (data_size <= 4) damaged("Invalid strings table region.");
    const uint8_t* base = mmap_->data() + start;
    const uint32_t n = rd_u32(base);
    // Offset slots that lie outside the region read as 0; keep only the slots that fit.
    const int64_t slots_that_fit = (data_size - 4) / 4;
    const int64_t kept = std::min<int64_t>(n, slots_that_fit);

    table.count = n;
    table.texts.assign(1, std::string());
    table.slots.clear();
    table.slots.reserve(static_cast<size_t>(kept));
    table.text_budget = kTextBytesPerFileByte * mmap_->size();
    // Each distinct offset is decoded once; the length word bounds what decoding may allocate, so
    // it is what the budget is charged.
    std::unordered_map<uint32_t, uint32_t> text_of_offset;
    auto text_at = [&](uint32_t off) -> uint32_t {
        const auto found = text_of_offset.find(off);
        if (found != text_of_offset.end()) return found->second;
        uint32_t id = 0;
        const int64_t o = off;
        if (o + 4 <= data_size) {
            const uint32_t len = rd_u32(base + o);
            const int64_t bytes = static_cast<int32_t>(len);  // a top-bit length reads as empty
            if (bytes > 0 && o + 4 + static_cast<int64_t>(len) <= data_size &&
                bytes <= table.text_budget) {
                table.text_budget -= bytes;
                std::string text = read_utf16le_bounded(base + o + 4, bytes);
                if (!text.empty()) {
                    text.shrink_to_fit();
                    id = static_cast<uint32_t>(table.texts.size());
                    table.texts.push_back(std::move(text));
                }
            }
        }
        text_of_offset.emplace(off, id);
        return id;
    };
    for (int64_t i = 0; i < kept; ++i) table.slots.push_back(text_at(rd_u32(base + 4 + 4 * i)));
    table.unread_slot_text = kept < n ? text_at(0) : 0;
}

namespace {

PmlModuleInfo decode_module(const uint8_t* base, int64_t size, int64_t r, int32_t p,
                            StringsTable& strings) {
    PmlModuleInfo m;
    m.base_address = p == 8 ? region_u64(base, size, r + p) : region_u32(base, size, r + p);
    m.size = region_u32(base, size, r + 2 * p);
    m.path = strings_lookup(strings, region_u32(base, size, r + 2 * p + 4));
    m.version = strings_lookup(strings, region_u32(base, size, r + 2 * p + 8));
    m.company = strings_lookup(strings, region_u32(base, size, r + 2 * p + 12));
    m.description = strings_lookup(strings, region_u32(base, size, r + 2 * p + 16));
    m.timestamp = region_u32(base, size, r + 2 * p + 20);
    return m;
}

// `modules_end` is where the next process record starts (or the region's end): a record's
// modules lie between its fixed part and the next record.
PmlProcessInfo decode_process(const uint8_t* base, int64_t size, int64_t q, int32_t p,
                              StringsTable& strings, int64_t modules_end) {
    PmlProcessInfo pr;
    auto u32 = [&](int64_t off) { return region_u32(base, size, q + off); };
    auto text = [&](int64_t off) { return strings_lookup(strings, u32(off)); };
    pr.process_index = u32(0x00);
    pr.process_id = u32(0x04);
    pr.parent_process_id = u32(0x08);
    pr.parent_process_index = u32(0x0C);
    pr.authentication_id = region_u64(base, size, q + 0x10);
    pr.session_number = u32(0x18);
    pr.start_time = region_u64(base, size, q + 0x20);
    pr.end_time = region_u64(base, size, q + 0x28);
    pr.is_virtualized = u32(0x30);
    pr.is_64bit = u32(0x34) != 0;
    pr.integrity = rstrip(text(0x38));
    pr.user = rstrip(text(0x3C));
    pr.process_name = rstrip(text(0x40));
    pr.image_path = rstrip(text(0x44));
    pr.command_line = strip(text(0x48));
    pr.company = rstrip(text(0x4C));
    pr.version = rstrip(text(0x50));
    pr.description = rstrip(text(0x54));

    const int64_t mc = q + 0x60 + p;
    if (mc + 4 > size) return pr;
    const uint32_t m = rd_u32(base + mc);
    if (m > kMaxModules) return pr;
    // Only module records starting before the next process record are decoded: a damaged
    // count then cannot make every process re-read the records of all the processes after it,
    // which would cost memory quadratic in the table size.
    const int64_t rec = 2 * static_cast<int64_t>(p) + 48;
    const int64_t first = mc + 4;
    const int64_t inside = first < modules_end ? (modules_end - first + rec - 1) / rec : 0;
    const int64_t count = std::min<int64_t>(m, inside);
    pr.modules.reserve(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k)
        pr.modules.push_back(decode_module(base, size, first + k * rec, p, strings));
    return pr;
}

}  // namespace

void PmlReader::parse_process_table(StringsTable& strings) {
    const int64_t start = static_cast<int64_t>(header_.process_table_offset);
    const int64_t end = static_cast<int64_t>(header_.strings_table_offset);
    const int64_t data_size = region_size(start, end, mmap_->size());
    if (data_size <= 4) damaged("Invalid process table region.");
    const uint8_t* base = mmap_->data() + start;
    const uint32_t n = rd_u32(base);
    if (n > kMaxProcesses) damaged("Corrupt PML: process count too large");
    if (n == 0) return;

    // Only the offset slots that lie inside the region are kept; every later slot reads as offset
    // 0. A damaged count therefore costs no more than the bytes that hold the slots.
    const int64_t pos = 4 + 4 * static_cast<int64_t>(n);
    const int64_t slots_that_fit = data_size > pos ? (data_size - pos) / 4 : 0;
    const int64_t kept = std::min<int64_t>(n, slots_that_fit);
    std::vector<uint32_t> offsets;
    offsets.reserve(static_cast<size_t>(kept) + 1);
    for (int64_t i = 0; i < kept; ++i) offsets.push_back(rd_u32(base + pos + 4 * i));
    if (kept < n) offsets.push_back(0);  // stands for all the unread slots, which come last
    // Distinct record offsets inside the region, ascending: each record's modules end where the
    // next record starts.
    std::vector<uint32_t> starts;
    starts.reserve(offsets.size());
    for (const uint32_t q : offsets)
        if (static_cast<int64_t>(q) < data_size) starts.push_back(q);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    auto next_record = [&](uint32_t q) -> int64_t {
        auto it = std::upper_bound(starts.begin(), starts.end(), q);
        return it == starts.end() ? data_size : static_cast<int64_t>(*it);
    };

    // The last record with a given index wins. Walking backwards and keeping the first record
    // seen per index gives the same map, and lets a repeated offset be decoded once instead of
    // once per slot.
    const int32_t p = pvoid_size();
    // Records of a sound table lie side by side, so the region bounds how many it holds;
    // overlapping records of a damaged table stop at that bound.
    int64_t process_budget = data_size / kMinProcessRecord + 1;
    std::unordered_set<uint32_t> decoded_offsets;
    for (int64_t i = static_cast<int64_t>(offsets.size()) - 1; i >= 0; --i) {
        const uint32_t q = offsets[static_cast<size_t>(i)];
        if (static_cast<int64_t>(q) >= data_size) continue;
        if (!decoded_offsets.insert(q).second) continue;
        const uint32_t index = region_u32(base, data_size, q);
        if (processes_.count(index)) continue;
        if (process_budget-- == 0) break;
        processes_.emplace(index, decode_process(base, data_size, q, p, strings, next_record(q)));
    }
}

std::pair<bool, bool> PmlReader::parse_hostnames_and_ports() {
    const int64_t start = static_cast<int64_t>(header_.hosts_and_ports_tables_offset);
    // 0: a capture that ended before the tables were written.
    if (start <= 0 || start > mmap_->size()) return {false, false};
    const int64_t total = mmap_->size() - start;
    if (total <= 4) return {false, false};
    const uint8_t* base = mmap_->data() + start;
    const uint32_t h = rd_u32(base);
    if (h > kMaxHosts) return {false, false};
    int64_t pos = 4;
    bool hosts_whole = false;
    for (uint32_t i = 0;; ++i) {
        if (i == h) {
            hosts_whole = true;
            break;
        }
        if (pos + 16 > total) break;
        IpAddress key;
        std::memcpy(key.data(), base + pos, key.size());
        pos += 16;
        if (pos + 4 > total) break;
        const uint32_t len = rd_u32(base + pos);
        pos += 4;
        if (pos + static_cast<int64_t>(len) > total) break;
        hostnames_[key] = read_utf16le_bounded(base + pos, len);
        pos += len;
    }
    // The port table is read from where the host names stopped.
    if (pos + 4 > total) return {hosts_whole, false};
    const uint32_t n = rd_u32(base + pos);
    if (n == 0) return {hosts_whole, true};
    if (n > kMaxPorts) return {hosts_whole, false};
    pos += 4;
    for (uint32_t i = 0; i < n; ++i) {
        if (pos + 8 > total) return {hosts_whole, false};
        const uint32_t port = rd_u16(base + pos);
        const uint32_t tcp = rd_u16(base + pos + 2) != 0 ? 1 : 0;
        const uint32_t len = rd_u32(base + pos + 4);
        if (pos + 8 + static_cast<int64_t>(len) > total) return {hosts_whole, false};
        ports_[port * 2 + tcp] = read_utf16le_bounded(base + pos + 8, len);
        pos += 8 + len;
    }
    return {hosts_whole, true};
}

bool PmlReader::in_event_region(int64_t offset) const {
    return offset >= kHeaderSize && offset <= events_end_ - pml_event::kHeaderSize;
}

bool PmlReader::offsets_sound() const {
    if (event_offsets_.empty()) return header_.number_of_events == 0 && events_end_ > 0;
    for (const int64_t at : event_offsets_)
        if (!in_event_region(at)) return false;
    return true;
}

bool PmlReader::offsets_array_whole() const {
    const PmlHeader& h = header_;
    const uint64_t a = h.events_offsets_array_offset;
    const uint64_t size = static_cast<uint64_t>(mmap_->size());
    // Compared without adding to `a`, which a damaged header may set near 2^64.
    if (a < static_cast<uint64_t>(kHeaderSize) || a > size ||
        5 * static_cast<uint64_t>(h.number_of_events) > size - a)
        return false;
    // An array of no entries after records is a header the writer never brought up to date.
    return h.number_of_events > 0 || a <= h.events_offset;
}

int64_t PmlReader::walk_event_records(int64_t start, int64_t end) {
    const uint8_t* d = mmap_->data();
    const int32_t p = pvoid_size();
    // The header counts events in 32 bits.
    constexpr size_t kMaxEvents = std::numeric_limits<uint32_t>::max();
    // A header brought up to date before the writer died knows about how many records follow;
    // no more fit than headers in the region.
    const int64_t room = std::max<int64_t>(end - start, 0) / pml_event::kHeaderSize;
    event_offsets_.reserve(static_cast<size_t>(std::min<int64_t>(header_.number_of_events, room)));
    int64_t at = start;
    while (at + pml_event::kHeaderSize <= end && event_offsets_.size() < kMaxEvents) {
        if (!written_record(d + at)) break;
        const int64_t length = pml_event::record_length(d + at, end - at, p);
        if (length < 0) break;
        event_offsets_.push_back(at);
        at += length;
    }
    return at;
}

void PmlReader::recover_tables() {
    PmlHeader& h = header_;
    const int64_t size = mmap_->size();
    Recovery r;
    r.header_events = h.number_of_events;
    if (offsets_array_whole()) parse_event_offsets();
    if (!offsets_sound()) {
        event_offsets_.clear();
        // The records run from the first event to the first table the header places after it,
        // or to the end of the file.
        const uint64_t first = h.events_offset;
        const int64_t start =
            first >= static_cast<uint64_t>(kHeaderSize) && first <= static_cast<uint64_t>(size)
                ? static_cast<int64_t>(first)
                : kHeaderSize;
        int64_t end = size;
        for (const uint64_t table :
             {h.events_offsets_array_offset, h.process_table_offset, h.strings_table_offset,
              h.icon_table_offset, h.hosts_and_ports_tables_offset}) {
            if (table > static_cast<uint64_t>(start) && table < static_cast<uint64_t>(end))
                end = static_cast<int64_t>(table);
        }
        events_end_ = walk_event_records(start, end);
        h.number_of_events = static_cast<uint32_t>(event_offsets_.size());
        r.walked = true;
        r.unread_bytes = end - events_end_;
        r.missing.push_back("event offsets");
    }
    r.events = static_cast<int64_t>(event_offsets_.size());

    const bool processes_whole = table_whole(h.process_table_offset, h.strings_table_offset, size);
    const bool strings_whole = table_whole(h.strings_table_offset, h.icon_table_offset, size);
    if (processes_whole && strings_whole) {
        try {
            StringsTable strings;
            parse_strings_table(strings);
            parse_process_table(strings);
        } catch (const CoreError&) {
            processes_.clear();
            processes_known_ = false;
        }
    } else {
        processes_known_ = false;
    }
    if (!processes_known_) r.missing.push_back("processes");
    if (!strings_whole) r.missing.push_back("strings");

    const auto [hosts_whole, ports_whole] = parse_hostnames_and_ports();
    if (!hosts_whole) r.missing.push_back("host names");
    if (!ports_whole) r.missing.push_back("ports");
    recovery_ = std::move(r);
}
