// Detail of process events: process and thread creation and exit, image loads, process start.
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"

namespace {

// Fixed fields are read at their own offsets so that a short detail never shifts a later field
// onto the bytes of an earlier one.
uint32_t u32_at(const uint8_t* data, int32_t size, int32_t off) {
    DetailReader r(data, size);
    r.skip(off);
    return r.u32();
}

uint64_t u64_at(const uint8_t* data, int32_t size, int32_t off) {
    DetailReader r(data, size);
    r.skip(off);
    return r.u64();
}

// Reads a string of `count` characters at the reader's position when it fits, advancing past it;
// otherwise returns false and leaves the position alone.
bool take_string(DetailReader& dr, uint16_t info, std::string& out) {
    // A zero count and a string that runs past the detail both return false with out untouched, so
    // a caller may reuse one variable for several strings if it reads it only after true.
    const StringInfo si = string_info(info);
    if (si.count == 0) return false;
    const int32_t needed = static_cast<int32_t>(si.byte_length());
    if (!dr.has(needed)) return false;
    out = read_pml_string(dr.data, dr.pos, dr.size, si.is_ascii, si.count);
    dr.skip(needed);
    return true;
}

void handle_process_defined_create(const uint8_t* detail_data, int32_t detail_size,
                                   DetailSink& jb) {
    // Added ahead of the size test, so a detail too short to hold the string info words still gets
    // its PID line.
    jb.add_uint("PID", u32_at(detail_data, detail_size, 4));
    // Image path and command line info words end at offset 50.
    if (detail_size < 50) return;
    DetailReader dr(detail_data, detail_size);
    dr.skip(44);
    const uint8_t size_a = dr.u8();
    const uint8_t size_b = dr.u8();
    const uint16_t path_info = dr.u16();
    const uint16_t cmd_info = dr.u16();
    // The two one-byte sizes cover variable blocks between the fixed fields and the strings. With
    // sizes 12 and 16, skipping 12 + 16 + 2 from offset 50 puts the image path at 80.
    dr.skip(size_a + size_b + 2);
    // The image path is stepped over, not shown. The command line starts right behind it, so a
    // 40-byte path at 80 puts the command line at 120.
    dr.skip(static_cast<int32_t>(string_info(path_info).byte_length()));
    std::string cmd;
    if (take_string(dr, cmd_info, cmd)) jb.add_str("Command line", cmd);
}

void handle_process_exit_stats(const uint8_t* detail_data, int32_t detail_size, DetailSink& jb) {
    jb.add_uint("Exit Status", u32_at(detail_data, detail_size, 0));
    // The fields are packed behind the 4-byte status, kernel time at 4 and user time at 12, then
    // working set, its peak, private bytes and its peak at 20, 28, 36 and 44. Lines are added in
    // display order, which differs from that storage order.
    jb.add_str("User Time", format_profiling_ticks(u64_at(detail_data, detail_size, 12)));
    jb.add_str("Kernel Time", format_profiling_ticks(u64_at(detail_data, detail_size, 4)));
    jb.add_str("Private Bytes", std::to_string(u64_at(detail_data, detail_size, 36)));
    jb.add_str("Peak Private Bytes", std::to_string(u64_at(detail_data, detail_size, 44)));
    jb.add_str("Working Set", std::to_string(u64_at(detail_data, detail_size, 20)));
    jb.add_str("Peak Working Set", std::to_string(u64_at(detail_data, detail_size, 28)));
}

void handle_thread_create(const uint8_t* detail_data, int32_t detail_size, DetailSink& jb) {
    jb.add_uint("Thread ID", u32_at(detail_data, detail_size, 0));
}

void handle_thread_exit(const uint8_t* detail_data, int32_t detail_size, uint32_t tid,
                        DetailSink& jb) {
    // The ID comes from the event itself, since the detail holds the exit status and times, not
    // the thread ID. Kernel time again precedes user time, but the formatter differs from the one
    // for process exit.
    jb.add_uint("Thread ID", tid);
    jb.add_str("User Time", format_cpu_ticks(u64_at(detail_data, detail_size, 12)));
    jb.add_str("Kernel Time", format_cpu_ticks(u64_at(detail_data, detail_size, 4)));
}

void handle_load_image(const uint8_t* detail_data, int32_t detail_size, int32_t pvoid_size,
                       DetailSink& jb) {
    // The base address is as wide as a pointer in the traced system, so it also moves the size
    // field: offset 8 after a 64-bit base, 4 after a 32-bit one. A pvoid_size other than 8 takes
    // the 32-bit layout.
    const bool wide = pvoid_size == 8;
    const uint64_t base =
        wide ? u64_at(detail_data, detail_size, 0) : u32_at(detail_data, detail_size, 0);
    jb.add_hex("Image Base", base);
    jb.add_hex("Image Size", u32_at(detail_data, detail_size, wide ? 8 : 4));
}

// Environment block: NUL-ended UTF-16LE entries, the block ended by an empty entry. Each entry
// is shown on its own line after a blank line and a tab.
std::string read_environment(const uint8_t* block, int32_t units) {
    // Positions count 16-bit units, not bytes. For A=1, NUL, B=2, NUL, NUL (9 units) the entries
    // span 0 to 3 and 4 to 7; the scan from 8 finds a zero length and stops. A last entry without
    // a NUL ends at units.
    std::string env;
    int32_t start = 0;
    while (start < units) {
        int32_t end = start;
        while (end < units && rd_u16(block + 2 * static_cast<int64_t>(end)) != 0) ++end;
        const int32_t len = end - start;
        if (len <= 0) break;
        env += "\n\n\t";
        env += utf16le_to_utf8(block + 2 * static_cast<int64_t>(start), len);
        start = end + 1;
    }
    return env;
}

void handle_process_start(const uint8_t* detail_data, int32_t detail_size, DetailSink& jb) {
    DetailReader dr(detail_data, detail_size);
    jb.add_uint("Parent PID", dr.u32());
    // The fixed header is 12 bytes: parent PID, two string info words and the environment's unit
    // count. The strings and the environment follow it back to back, so they must be taken in this
    // order.
    if (detail_size < 12) return;
    const uint16_t cmd_info = dr.u16();
    const uint16_t dir_info = dr.u16();
    const uint32_t env_units = dr.u32();
    std::string text;
    if (take_string(dr, cmd_info, text)) jb.add_str("Command line", text);
    if (take_string(dr, dir_info, text)) jb.add_str("Current directory", text);
    // The doubling is done in 64 bits because a count of 0x80000000 would wrap to 0 in 32 bits and
    // pass the test. Passing it also means the count fits the int32_t cast below.
    if (env_units == 0 || 2 * static_cast<int64_t>(env_units) > dr.size - dr.pos) return;
    const std::string env = read_environment(dr.data + dr.pos, static_cast<int32_t>(env_units));
    if (!env.empty()) jb.add_str("Environment", env);
}

}  // namespace

void decode_process_detail(DetailSink& jb, const uint8_t* detail_data, int32_t detail_size,
                           uint16_t operation, uint32_t tid, int32_t pvoid_size) {
    // A null detail becomes an empty one instead of ending the call, so the handlers still run and
    // add the lines that do not depend on a size test, such as the thread ID on exit.
    if (detail_data == nullptr || detail_size < 0) detail_size = 0;
    switch (operation) {
        case 0:
        case 1:
            handle_process_defined_create(detail_data, detail_size, jb);
            break;
        case 2:
        case 8:
            handle_process_exit_stats(detail_data, detail_size, jb);
            break;
        case 3:
            handle_thread_create(detail_data, detail_size, jb);
            break;
        case 4:
            handle_thread_exit(detail_data, detail_size, tid, jb);
            break;
        case 5:
            handle_load_image(detail_data, detail_size, pvoid_size, jb);
            break;
        case 7:
            handle_process_start(detail_data, detail_size, jb);
            break;
        default:
            break;
    }
}
