// Detail text of file-system events: splits the detail bytes into the sub-operation, the
// pointer-width-dependent parameter block, the path and what follows it, then lets the handler
// chosen by operation and sub-operation write the members.
#include <cstdint>
#include <cstdio>
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_enums.h"
#include "pml_event.h"
#include "pml_utils.h"

namespace {

using namespace pml_event;

// What build_fs_ctx works out once for the handlers, which get it read-only. The data pointers
// borrow the caller's buffers, so a context must not outlive the call. Positions count bytes from
// detail_data.
struct FsDetailCtx {
    const uint8_t* detail_data = nullptr;
    int32_t detail_size = 0;
    // May be null; extra_size is then 0, so a handler's size test also covers the pointer.
    const uint8_t* extra_data = nullptr;
    int32_t extra_size = 0;
    uint8_t sub_op = 0;
    uint16_t operation = 0;
    int32_t details_io_offset = 0;
    int32_t details_io_size = 0;
    bool path_is_ascii = false;
    // Characters as declared in the event, not bytes: a UTF-16 path takes twice as many. The count
    // is not reduced when the path is cut short.
    int32_t path_count = 0;
    int32_t path_start_pos = 0;
    // First byte behind the path, where creates, locks and set operations keep further fields.
    // Equals detail_size when the path is missing or runs past the end.
    int32_t after_path_pos = 0;
    int32_t pvoid_size = 8;
    int32_t tz_offset_seconds = 0;
};

using FsHandler = void (*)(const FsDetailCtx&, DetailSink&);

struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;  // kAnySub: any sub-operation
    FsHandler handler;
};
// Lies outside 0 to 255, the range of a sub-operation byte, so it cannot be mistaken for a real
// one. The sub_op column is signed for this reason.
constexpr int16_t kAnySub = -1;

// ---------------------------------------------------------------------------------------------
// Readers positioned inside one area; a position past the area's end reads as 0.

// Moves a fresh reader to `off`, or to its end when `off` lies past it.
DetailReader reader_at(const uint8_t* data, int32_t size, int64_t off) {
    DetailReader r(data, size);
    // A negative offset also goes to the end, so that a bad position yields zeros and not the
    // bytes at the start.
    r.pos = off < 0 ? r.size : (off > r.size ? r.size : static_cast<int32_t>(off));
    return r;
}

DetailReader detail_at(const FsDetailCtx& c, int64_t off) {
    return reader_at(c.detail_data, c.detail_size, off);
}

// The parameter block, never longer than the detail bytes that follow its start.
DetailReader io_at(const FsDetailCtx& c, int64_t off) {
    // Not negative, because build_fs_ctx keeps details_io_offset within detail_size. With 60
    // detail bytes and a block starting at 4, 56 remain, and a longer block is cut to 56.
    const int32_t remaining = c.detail_size - c.details_io_offset;
    const int32_t size = c.details_io_size < remaining ? c.details_io_size : remaining;
    return reader_at(c.detail_data + c.details_io_offset, size, off);
}

// Without extra data the size is 0, so reads return 0 and do not touch the null pointer.
DetailReader extra_at(const FsDetailCtx& c, int64_t off) {
    return reader_at(c.extra_data, c.extra_size, off);
}

// Usable length after the cut made by io_at; details_io_size is the nominal length and may be
// larger.
int32_t io_size(const FsDetailCtx& c) {
    return io_at(c, 0).size;
}

// Chooses between the two sets of field offsets. build_fs_ctx lets through 8 and 4 alone, so false
// means 4-byte pointers.
bool is64(const FsDetailCtx& c) {
    return c.pvoid_size == 8;
}

// Numbers formatted here or by sdec reach the sink as texts and are quoted in JSON, while add_uint
// writes them bare. Swapping one for the other changes the type readers get.
std::string dec(uint64_t v) {
    return std::to_string(v);
}
// For signed fields: eight bytes of 0xFF print as -1, where dec would print 18446744073709551615.
std::string sdec(int64_t v) {
    return std::to_string(v);
}

// `fmt` must hold exactly one conversion, for an unsigned int. The result is cut at 31 characters,
// which leaves room for "SyncType" and ten digits.
std::string fmt_u32(const char* fmt, uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string fmt_hex64(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// UTF-16LE text of `len_bytes` / 2 units at `off` of an area, empty when it does not fit.
std::string utf16_in(const uint8_t* data, int32_t size, int64_t off, int64_t len_bytes) {
    // A text that does not fit gives an empty string, not a shortened one, so callers that want a
    // shortened text reduce the length first. The sum is 64-bit and cannot wrap for a 32-bit
    // length. An odd last byte is dropped: 7 bytes give 3 units.
    if (data == nullptr || off < 0 || len_bytes < 0 || off + len_bytes > size) return std::string();
    return utf16le_to_utf8(data + off, static_cast<int32_t>(len_bytes / 2));
}

// For members that are shown even without attributes; handle_fs_create_file leaves the member out
// instead and so does not use this.
std::string attr_text(uint32_t attr) {
    std::string s = format_file_attributes(attr);
    return s.empty() ? std::string("n/a") : s;
}

// ---------------------------------------------------------------------------------------------
// Name tables

constexpr FlagName kReadWritePriorities[] = {
    {1, "Very Low"}, {2, "Low"}, {3, "Normal"}, {4, "High"}, {5, "Critical"},
};

// Looked up by the whole code, not bit by bit, although the rows are of type FlagName. A code
// without a row is printed in its parts by handle_fs_sys_dev_ioctl.
constexpr FlagName kControlCodes[] = {
    {0x0011C017, "FSCTL_PIPE_TRANSCEIVE"},
    {0x001401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
    {0x001401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
    {0x001401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
    {0x001401C4, "FSCTL_LMR_GET_HINT_SIZE"},
    {0x00140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
    {0x004D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x004D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
    {0x004D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x004D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
    {0x004D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
    {0x004D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
    {0x006D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
    {0x006D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
    {0x006D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
    {0x006D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
    {0x00060194, "FSCTL_DFS_GET_REFERRALS"},
    {0x00090028, "FSCTL_IS_VOLUME_MOUNTED"},
    {0x00090078, "FSCTL_IS_VOLUME_DIRTY"},
    {0x000900A4, "FSCTL_SET_REPARSE_POINT"},
    {0x000900A8, "FSCTL_GET_REPARSE_POINT"},
    {0x000900BB, "FSCTL_READ_USN_JOURNAL"},
    {0x000900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
    {0x000900C4, "FSCTL_SET_SPARSE"},
    {0x000900D7, "FSCTL_SET_ENCRYPTION"},
    {0x000900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
    {0x000900EB, "FSCTL_READ_FILE_USN_DATA"},
    {0x000900F4, "FSCTL_QUERY_USN_JOURNAL"},
    {0x00090240, "FSCTL_REQUEST_OPLOCK"},
    {0x000940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
    {0x0009C040, "FSCTL_SET_COMPRESSION"},
};
// Must stay equal to the table's FSCTL_PIPE_TRANSCEIVE row: the handler compares with it to decide
// whether to show the lengths.
constexpr uint32_t kPipeTransceive = 0x0011C017;

constexpr FlagName kSecurityInformation[] = {
    {0x1, "Owner"},
    {0x2, "Group"},
    {0x4, "DACL"},
    {0x8, "SACL"},
    {0x10, "Label"},
    {0x20, "Attribute"},
    {0x40, "Scope"},
    {0x80, "Process Trust Label"},
    {0x100, "Access Filter"},
    {0x1000, "Backup"},
    {0x2000, "Protected DACL"},
    {0x4000, "Protected SACL"},
    {0x10000, "Unprotected DACL"},
    {0x20000, "Unprotected SACL"},
};

constexpr FlagName kNotifyFilters[] = {
    {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},      {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
    {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},     {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
    {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},    {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
    {0x40, "FILE_NOTIFY_CHANGE_CREATION"},      {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
    {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},  {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
    {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
};

// Rows are not in numeric order. handle_fs_query_attribute_vol also combines their values to find
// bits without a name, so a row added here takes its bit out of the hexadecimal remainder.
constexpr FlagName kFsAttributes[] = {
    {0x2, "Case Preserved"}, {0x1, "Case Sensitive"}, {0x4, "Unicode"},
    {0x8, "ACLs"},           {0x10, "Compression"},   {0x40000, "Named Streams"},
    {0x20000, "EFS"},        {0x10000, "Object IDs"}, {0x80, "Reparse Points"},
    {0x40, "Sparse Files"},  {0x20, "Quotas"},        {0x200000, "Transactions"},
};

constexpr FlagName kDeviceCharacteristics[] = {
    {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"},   {0x8, "Write-Once"},
    {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
};

// Device types 1 to 45, in order.
constexpr const char* kDeviceTypes[] = {
    "Beep",
    "CD-ROM",
    "CD-ROM File System",
    "Controller",
    "Datalink",
    "DFS",
    "Disk",
    "Disk File System",
    "File System",
    "Inport Port",
    "Keyboard",
    "Mailslot",
    "MIDI In",
    "MIDI Out",
    "Mouse",
    "Multi UNC Provider",
    "Named Pipe",
    "Network",
    "Network Browser",
    "Network File System",
    "NULL",
    "Parallel Port",
    "Physical Netcard",
    "Printer",
    "Scanner",
    "Serial Mouse Port",
    "Serial Port",
    "Screen",
    "Sound",
    "Streams",
    "Tape",
    "Tape File System",
    "Transport",
    "Unknown",
    "Video",
    "Virtual Disk",
    "Wave In",
    "Wave Out",
    "8042 Port",
    "Network Redirector",
    "Battery",
    "Bus Extender",
    "Filter",
    "Human Interface Device",
    "ACPI",
};
// Taken from the array, so the handler's range test follows the table. Names are found by
// position: a row inserted in the middle would shift the names of the types after it.
constexpr uint32_t kDeviceTypeCount = sizeof kDeviceTypes / sizeof kDeviceTypes[0];

// Where the name lies in one entry of a directory listing. Both offsets count bytes from the start
// of the entry: name_len_at leads to a 32-bit length in bytes, name_at to the UTF-16 text.
struct DirClass {
    uint32_t id;
    const char* name;
    int32_t name_len_at;
    int32_t name_at;
};

// The name need not follow its length directly: in class 3 the length takes bytes 60 to 63 and the
// name starts at 94, while in class 12 they are at 8 and 12.
constexpr DirClass kDirClasses[] = {
    {1, "FileDirectoryInformation", 60, 64},         {2, "FileFullDirectoryInformation", 60, 68},
    {3, "FileBothDirectoryInformation", 60, 94},     {12, "FileNamesInformation", 8, 12},
    {37, "FileIdBothDirectoryInformation", 60, 104}, {38, "FileIdFullDirectoryInformation", 60, 76},
};
// Counts names written, not entries passed, so entries without a name do not use it up.
constexpr int kMaxListedNames = 6;

// Null for a class whose layout is not listed. The caller then shows the bare number and lists no
// names, as it cannot tell where they are.
const DirClass* find_dir_class(uint32_t id) {
    for (const DirClass& dc : kDirClasses) {
        if (dc.id == id) return &dc;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// I/O operations

void handle_fs_read_write(const FsDetailCtx& c, DetailSink& jb) {
    const uint32_t flags = io_at(c, 4).u32();
    uint32_t length = io_at(c, 12).u32();
    // The offset moves with the pointer width, 28 or 20, while flags and length stay at 4 and 12.
    const int64_t offset = io_at(c, is64(c) ? 28 : 20).i64();
    // The mask leaves out bits 17 to 19, which hold the priority, so that they are not reported as
    // I/O flags. Flags of 0x00060000 give no I/O flags and priority 3, "Normal".
    const uint32_t io_flags = flags & 0x00E000FF;
    const uint32_t priority = (flags >> 17) & 7;
    // The first word of the extra data, when present, replaces the length from the parameter
    // block, so this has to happen before Length is written.
    if (c.extra_size >= 4) length = extra_at(c, 0).u32();

    jb.add_str("Offset", sdec(offset));
    jb.add_str("Length", dec(length));
    if (io_flags != 0) {
        const std::string text = get_io_flags_string(io_flags);
        if (!text.empty()) jb.add_str("I/O Flags", text);
    }
    if (priority != 0) {
        const char* name =
            lookup_name(priority, kReadWritePriorities, table_len(kReadWritePriorities));
        if (name) {
            jb.add_str("Priority", name);
        } else {
            // Reached for 6 and 7, which fit the three bits but have no row.
            jb.add_hex("Priority", priority);
        }
    }
}

// Gathers one event from three areas: access mask and SID length from behind the path, options and
// sharing from the parameter block, the result from the extra data. The first two are read without
// a length test, so missing fields count as 0.
void handle_fs_create_file(const FsDetailCtx& c, DetailSink& jb) {
    const uint32_t access = detail_at(c, c.after_path_pos).u32();
    const uint8_t sid_len = detail_at(c, static_cast<int64_t>(c.after_path_pos) + 4).u8();
    const bool w = is64(c);
    const uint32_t create_word = io_at(c, w ? 20 : 16).u32();
    // Attributes and share mode are two 16-bit halves of one 32-bit slot, at 28 and 30 or at 20
    // and 22.
    const uint16_t attributes = io_at(c, w ? 28 : 20).u16();
    const uint16_t share = io_at(c, w ? 30 : 22).u16();
    const uint32_t allocation = io_at(c, w ? 52 : 36).u32();
    // One word carries both values: 0x01000020 gives disposition 1 and options 0x20.
    const uint32_t disposition = create_word >> 24;
    const uint32_t options = create_word & 0xFFFFFF;

    jb.add_str("Desired Access", format_file_desired_access(access));
    jb.add_str("Disposition", fs_disposition_name(disposition));
    jb.add_str("Options", format_file_options(options));
    const std::string attr = format_file_attributes(attributes);
    if (!attr.empty()) jb.add_str("Attributes", attr);
    jb.add_str("ShareMode", format_file_share_mode(share));
    // Disposition 1 is FILE_OPEN, which creates no file, so an allocation size has no meaning. The
    // member is a text here and a number otherwise.
    if (disposition == 1) {
        jb.add_str("AllocationSize", "n/a");
    } else {
        jb.add_uint("AllocationSize", allocation);
    }

    if (sid_len != 0) {
        // The SID follows the length byte and three bytes of padding.
        const int64_t sid_pos = static_cast<int64_t>(c.after_path_pos) + 8;
        // A SID that runs past the detail bytes is not formatted. The return below still applies,
        // so a nonzero length byte is enough to leave out OpenResult.
        if (sid_pos + sid_len <= c.detail_size) {
            const std::string name = format_sid_name(c.detail_data + sid_pos, sid_len);
            if (!name.empty()) jb.add_str("Impersonating", name);
        }
        return;
    }
    if (c.extra_size >= 4) jb.add_str("OpenResult", fs_open_result_name(extra_at(c, 0).u32()));
}

void handle_fs_create_file_mapping(const FsDetailCtx& c, DetailSink& jb) {
    const uint32_t sync = io_at(c, 12).u32();
    const uint32_t prot = io_at(c, 20).u32();
    const char* sync_name = sync_type_name(sync);
    // A type without a name keeps its number, in the form "SyncType9".
    jb.add_str("SyncType", sync_name ? std::string(sync_name) : fmt_u32("SyncType%u", sync));
    // Just the low ten bits are looked at; when they are 0 the member is left out, whatever the
    // higher bits hold.
    if ((prot & 0x3FF) != 0) {
        jb.add_str("PageProtection", format_section_page_protection(prot & 0x3FF));
    }
}

void handle_fs_query_open(const FsDetailCtx& c, DetailSink& jb) {
    // Six 8-byte values and one 4-byte value make 52. Testing this first means that the reads
    // below cannot run short and slip out of step.
    if (c.extra_size < 52) return;
    DetailReader r = extra_at(c, 0);
    const uint64_t creation = r.u64();
    const uint64_t access = r.u64();
    const uint64_t write = r.u64();
    const uint64_t change = r.u64();
    const uint64_t allocation = r.u64();
    const uint64_t eof = r.u64();
    const uint32_t attr = r.u32();
    const int32_t tz = c.tz_offset_seconds;
    // The false argument makes a stored time of 0 appear as "n/a" and not as a date in 1601.
    jb.add_str("CreationTime", format_filetime_local(creation, tz, false));
    jb.add_str("LastAccessTime", format_filetime_local(access, tz, false));
    jb.add_str("LastWriteTime", format_filetime_local(write, tz, false));
    jb.add_str("ChangeTime", format_filetime_local(change, tz, false));
    jb.add_str("AllocationSize", dec(allocation));
    jb.add_str("EndOfFile", dec(eof));
    jb.add_str("FileAttributes", attr_text(attr));
}

void handle_fs_mdl_complete(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader r = io_at(c, 12);
    // A position other than 12 means that the block ends before it, since reader_at stops at the
    // end. The second test requires a whole pointer; otherwise a missing one would be shown as
    // 0x0.
    if (r.pos != 12 || !r.has(c.pvoid_size)) return;
    const uint64_t mdl = is64(c) ? r.u64() : r.u32();
    jb.add_str("MDL", fmt_hex64(mdl));
}

void handle_fs_check_if_possible(const FsDetailCtx& c, DetailSink& jb) {
    // The last field starts at 36 and takes 4 bytes. The offsets in this handler are the same for
    // both pointer widths.
    if (io_size(c) < 40) return;
    const int64_t offset = io_at(c, 12).i64();
    const int64_t length = io_at(c, 20).i64();
    const uint32_t op = io_at(c, 36).u32();
    jb.add_str("Operation", op == 1 ? "Read" : "Write");
    jb.add_str("Offset", sdec(offset));
    jb.add_str("Length", sdec(length));
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader r = detail_at(c, c.after_path_pos);
    // Without this test missing bytes would be shown as an offset of 0.
    if (!r.has(4)) return;
    jb.add_str("EndingOffset", dec(r.u32()));
}

void handle_fs_sys_dev_ioctl(const FsDetailCtx& c, DetailSink& jb) {
    const uint32_t write_length = io_at(c, 8).u32();
    const uint32_t read_length = io_at(c, 12).u32();
    const uint32_t code = io_at(c, is64(c) ? 28 : 20).u32();
    const char* name = lookup_name(code, kControlCodes, table_len(kControlCodes));
    if (name) {
        jb.add_str("Control", name);
    } else {
        char buf[96];
        // Splits the code as Windows control codes are built: device from bit 16 up, function in
        // bits 2 to 13, method in bits 0 and 1. 0x90018 gives device 0x9, function 6 and method 0.
        // The access bits 14 and 15 appear in the full code alone.
        std::snprintf(buf, sizeof buf, "0x%x (Device:0x%x Function:%u Method: %u)", code,
                      code >> 16, (code >> 2) & 0xFFF, code & 3);
        jb.add_str("Control", buf);
    }
    if (code == kPipeTransceive) {
        jb.add_str("WriteLength", dec(write_length));
        jb.add_str("ReadLength", dec(read_length));
    }
}

void handle_fs_lock_unlock(const FsDetailCtx& c, DetailSink& jb) {
    const int32_t p = c.pvoid_size;
    const int32_t avail = io_size(c);
    bool fail_immediately = false;
    bool exclusive = false;
    // The two flags are the bytes at 4p + 12 and 4p + 13: 44 and 45 with 8-byte pointers, 28 and
    // 29 with 4-byte ones. The block must therefore hold 46 or 30 bytes; in a shorter one both
    // flags stay false.
    if (avail >= 4 * p + 14) {
        fail_immediately = io_at(c, 4 * p + 12).u8() != 0;
        exclusive = io_at(c, 4 * p + 13).u8() != 0;
    }
    // Eight bytes at 3p + 4, so 28 to 35 or 16 to 23. The length is not beside it in the block but
    // behind the path.
    const int64_t offset = avail >= 3 * p + 12 ? io_at(c, 3 * p + 4).i64() : 0;
    const int64_t length = detail_at(c, c.after_path_pos).i64();
    // The other sub-operations of this operation share the handler and show just the range,
    // without the two lock flags.
    const bool is_lock = c.sub_op == kLockFile;

    if (is_lock) jb.add_bool_str("Exclusive", exclusive);
    jb.add_str("Offset", sdec(offset));
    jb.add_str("Length", sdec(length));
    if (is_lock) jb.add_bool_str("Fail Immediately", fail_immediately);
}

// Serves both the query and the set operation, whose mask lies at the same place for both pointer
// widths. A block too short for the mask adds no member.
void handle_fs_query_set_security(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader r = io_at(c, 12);
    if (r.pos != 12 || !r.has(4)) return;
    const std::string text =
        list_set_bits(r.u32(), kSecurityInformation, table_len(kSecurityInformation));
    if (!text.empty()) jb.add_str("Information", text);
}

void handle_fs_notify_change_dir(const FsDetailCtx& c, DetailSink& jb) {
    const uint32_t filter = io_at(c, is64(c) ? 20 : 16).u32();
    std::string text = list_set_bits(filter, kNotifyFilters, table_len(kNotifyFilters));
    // Keeps the member informative when no name comes back: a filter of 0x80, which has no row, is
    // shown as "0x80".
    if (text.empty()) text = fmt_u32("0x%x", filter);
    jb.add_str("Filter", text);
}

// ---------------------------------------------------------------------------------------------
// Volume information (results in the extra data)

void handle_fs_query_info_vol(const FsDetailCtx& c, DetailSink& jb) {
    // Covers the fields up to the flag byte at 16. The label starts at 18 and may be missing.
    if (c.extra_size < 17) return;
    const uint64_t creation = extra_at(c, 0).u64();
    const uint32_t serial = extra_at(c, 8).u32();
    const uint32_t label_len = extra_at(c, 12).u32();
    const uint8_t supports = extra_at(c, 16).u8();

    // The true argument prints a creation time of 0 as a date, unlike the file queries, which show
    // "n/a".
    jb.add_str("VolumeCreationTime", format_filetime_local(creation, c.tz_offset_seconds, true));
    char buf[16];
    // The halves are padded to four digits: 0x12AB00CD becomes "12AB-00CD".
    std::snprintf(buf, sizeof buf, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    jb.add_str("VolumeSerialNumber", buf);
    jb.add_bool_str("SupportsObjects", supports != 0);

    std::string label;
    // Is -1 when the extra data ends right after the flag byte, hence the test for a positive
    // value below.
    const int32_t avail = c.extra_size - 18;
    const int32_t declared = static_cast<int32_t>(label_len);
    if (label_len != 0 && avail > 0 && declared > 0) {
        // A label longer than the data is shortened to whole UTF-16 units, so 9 available bytes
        // give 8. Passing the declared length on would make utf16_in return an empty text.
        // VolumeLabel is written even when it is empty.
        const int32_t n = declared <= avail ? declared : (avail & ~1);
        label = utf16_in(c.extra_data, c.extra_size, 18, n);
    }
    jb.add_str("VolumeLabel", label);
}

void handle_fs_query_size_vol(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 24) return;
    DetailReader r = extra_at(c, 0);
    const uint64_t total = r.u64();
    const uint64_t available = r.u64();
    const uint32_t sectors = r.u32();
    const uint32_t bytes = r.u32();
    jb.add_str("TotalAllocationUnits", dec(total));
    jb.add_str("AvailableAllocationUnits", dec(available));
    jb.add_str("SectorsPerAllocationUnit", dec(sectors));
    jb.add_str("BytesPerSector", dec(bytes));
}

void handle_fs_query_full_size_vol(const FsDetailCtx& c, DetailSink& jb) {
    // One 8-byte count more than handle_fs_query_size_vol reads, hence 32 and not 24.
    if (c.extra_size < 32) return;
    DetailReader r = extra_at(c, 0);
    const uint64_t total = r.u64();
    const uint64_t caller_available = r.u64();
    const uint64_t actual_available = r.u64();
    const uint32_t sectors = r.u32();
    const uint32_t bytes = r.u32();
    jb.add_str("TotalAllocationUnits", dec(total));
    jb.add_str("CallerAvailableAllocationUnits", dec(caller_available));
    jb.add_str("ActualAvailableAllocationUnits", dec(actual_available));
    jb.add_str("SectorsPerAllocationUnit", dec(sectors));
    jb.add_str("BytesPerSector", dec(bytes));
}

void handle_fs_query_device_info_vol(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 8) return;
    const uint32_t type = extra_at(c, 0).u32();
    const uint32_t characteristics = extra_at(c, 4).u32();
    // The table begins with type 1, so type 7 is found at index 6, "Disk". Type 0 and types above
    // 45 are shown in hexadecimal.
    if (type >= 1 && type <= kDeviceTypeCount) {
        jb.add_str("DeviceType", kDeviceTypes[type - 1]);
    } else {
        jb.add_str("DeviceType", fmt_u32("0x%x", type));
    }
    const std::string text =
        list_set_bits(characteristics, kDeviceCharacteristics, table_len(kDeviceCharacteristics));
    if (!text.empty()) jb.add_str("Characteristics", text);
}

void handle_fs_query_attribute_vol(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 12) return;
    const uint32_t attrs = extra_at(c, 0).u32();
    const int32_t max_len = static_cast<int32_t>(extra_at(c, 4).u32());
    const uint32_t name_len = extra_at(c, 8).u32();

    std::string text = list_set_bits(attrs, kFsAttributes, table_len(kFsAttributes));
    uint32_t known = 0;
    for (const FlagName& row : kFsAttributes) known |= row.value;
    // Bits without a row are collected into one hexadecimal number at the end, so none is lost:
    // attributes of 0x01000003 end in "0x1000000" after the names.
    if ((attrs & ~known) != 0) {
        if (!text.empty()) text += ", ";
        text += fmt_u32("0x%x", attrs & ~known);
    }
    jb.add_str("FileSystemAttributes", text.empty() ? std::string("n/a") : text);
    jb.add_str("MaximumComponentNameLength", sdec(max_len));
    // The subtraction cannot go negative, because at least 12 bytes were required above. A name
    // that does not fit is left out, not shortened as a volume label is.
    if (name_len != 0 && name_len <= static_cast<uint32_t>(c.extra_size - 12)) {
        jb.add_str("FileSystemName", utf16_in(c.extra_data, c.extra_size, 12, name_len));
    }
}

// ---------------------------------------------------------------------------------------------
// File information

void emit_basic_info(DetailReader& r, DetailSink& jb, int32_t tz, bool allow_epoch) {
    // The caller sets the reader's position and must have made sure of 36 bytes, four times and
    // one attribute word. With fewer, a failed 8-byte read would leave the position unchanged and
    // the attribute word could be taken from the middle of a time.
    const uint64_t creation = r.u64();
    const uint64_t access = r.u64();
    const uint64_t write = r.u64();
    const uint64_t change = r.u64();
    const uint32_t attr = r.u32();
    jb.add_str("CreationTime", format_filetime_local(creation, tz, allow_epoch));
    jb.add_str("LastAccessTime", format_filetime_local(access, tz, allow_epoch));
    jb.add_str("LastWriteTime", format_filetime_local(write, tz, allow_epoch));
    jb.add_str("ChangeTime", format_filetime_local(change, tz, allow_epoch));
    jb.add_str("FileAttributes", attr_text(attr));
}

void handle_fs_query_basic_info(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 36) return;
    DetailReader r = extra_at(c, 0);
    emit_basic_info(r, jb, c.tz_offset_seconds, false);
}

void handle_fs_query_standard_info(const FsDetailCtx& c, DetailSink& jb) {
    // Exactly the five fields: 8 + 8 + 4 + 1 + 1 would be 22 with all of them, so the test admits
    // data that ends inside the last three.
    if (c.extra_size < 18) return;
    // Sequential reads: a field that does not fit reads as 0 and the next one is taken from
    // the same position.
    DetailReader r = extra_at(c, 0);
    const uint64_t allocation = r.u64();
    const uint64_t eof = r.u64();
    const uint32_t links = r.u32();
    const uint8_t delete_pending = r.u8();
    const uint8_t directory = r.u8();
    jb.add_str("AllocationSize", dec(allocation));
    jb.add_str("EndOfFile", dec(eof));
    jb.add_str("NumberOfLinks", dec(links));
    jb.add_bool_str("DeletePending", delete_pending != 0);
    jb.add_bool_str("Directory", directory != 0);
}

void handle_fs_query_internal_info(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 8) return;
    jb.add_str("IndexNumber", fmt_hex64(extra_at(c, 0).u64()));
}

void handle_fs_query_name_info(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 4) return;
    const uint32_t name_len = extra_at(c, 0).u32();
    if (name_len == 0 || c.extra_size == 4) return;
    const int64_t room = c.extra_size - 4;
    // Shortens the name to the bytes present: a length of 100 with 44 extra bytes gives 40 bytes,
    // or 20 units.
    const int64_t n = name_len < room ? name_len : room;
    // A single byte is no whole UTF-16 unit and would add an empty Name.
    if (n == 1) return;
    jb.add_str("Name", utf16_in(c.extra_data, c.extra_size, 4, n));
}

void handle_fs_query_all_info(const FsDetailCtx& c, DetailSink& jb) {
    // Four times, the attributes, the padding and two sizes: 32 + 4 + 4 + 16.
    if (c.extra_size < 56) return;
    DetailReader r = extra_at(c, 0);
    const int32_t tz = c.tz_offset_seconds;
    // The reads happen inside the calls, so the order of these statements is the order of the
    // stored fields. Moving one to change the output would also change the bytes it reads.
    jb.add_str("CreationTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("LastAccessTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("LastWriteTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("ChangeTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("FileAttributes", attr_text(r.u32()));
    r.skip(4);  // padding before the sizes
    jb.add_str("AllocationSize", dec(r.u64()));
    jb.add_str("EndOfFile", dec(r.u64()));
}

void handle_fs_query_network_open_info(const FsDetailCtx& c, DetailSink& jb) {
    // The same values as in handle_fs_query_all_info, but with the attributes last and no padding,
    // hence 52 bytes and a different member order.
    if (c.extra_size < 52) return;
    DetailReader r = extra_at(c, 0);
    const int32_t tz = c.tz_offset_seconds;
    jb.add_str("CreationTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("LastAccessTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("LastWriteTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("ChangeTime", format_filetime_local(r.u64(), tz, false));
    jb.add_str("AllocationSize", dec(r.u64()));
    jb.add_str("EndOfFile", dec(r.u64()));
    jb.add_str("FileAttributes", attr_text(r.u32()));
}

void handle_fs_query_attribute_tag(const FsDetailCtx& c, DetailSink& jb) {
    if (c.extra_size < 8) return;
    jb.add_str("Attributes", attr_text(extra_at(c, 0).u32()));
    jb.add_str("ReparseTag", fmt_u32("0x%x", extra_at(c, 4).u32()));
}

// ---------------------------------------------------------------------------------------------
// Set information (new values in the detail bytes after the path)

void handle_fs_set_basic_info(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader r = detail_at(c, c.after_path_pos);
    if (!r.has(36)) return;
    // Passes true where the query passes false: a time of 0 in a set request is shown as a date
    // and not as "n/a".
    emit_basic_info(r, jb, c.tz_offset_seconds, true);
}

void handle_fs_set_allocation(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader r = detail_at(c, c.after_path_pos);
    // A missing value adds no member, since a size of 0 would look like a real request to empty
    // the file.
    if (!r.has(8)) return;
    jb.add_str("AllocationSize", sdec(r.i64()));
}

void handle_fs_set_eof(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader r = detail_at(c, c.after_path_pos);
    if (!r.has(8)) return;
    jb.add_str("EndOfFile", sdec(r.i64()));
}

void handle_fs_set_disposition(const FsDetailCtx& c, DetailSink& jb) {
    // There is no length test: a missing byte reads as 0 and is shown as "False".
    jb.add_bool_str("Delete", detail_at(c, c.after_path_pos).u8() != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& c, DetailSink& jb) {
    // The request is a 32-bit flag word here, and bit 0 alone decides: 0x3 gives "True", 0x2 gives
    // "False".
    jb.add_bool_str("Delete", (detail_at(c, c.after_path_pos).u32() & 0x1) != 0);
}

// The event's own path, empty when its characters do not lie inside the detail bytes.
std::string event_path(const FsDetailCtx& c) {
    if (c.path_count <= 0) return std::string();
    if (c.path_is_ascii) {
        // Tested again because path_count is the declared count: build_fs_ctx stops its position
        // at the end but keeps the count. latin1_to_utf8 gets just a pointer and a length, so it
        // cannot detect the end itself.
        if (static_cast<int64_t>(c.path_start_pos) + c.path_count > c.detail_size) return {};
        return latin1_to_utf8(c.detail_data + c.path_start_pos, static_cast<size_t>(c.path_count));
    }
    return utf16_in(c.detail_data, c.detail_size, c.path_start_pos,
                    2 * static_cast<int64_t>(c.path_count));
}

// Shared by rename, its two extended forms and link creation. ReplaceIfExists is written first and
// remains the sole member when the name is missing or does not fit.
void handle_fs_set_rename_link(const FsDetailCtx& c, DetailSink& jb) {
    DetailReader flag = detail_at(c, c.after_path_pos);
    if (!flag.has(1)) return;
    jb.add_bool_str("ReplaceIfExists", flag.u8() != 0);

    // Flag byte, padding to pointer alignment and one pointer-sized field precede the length.
    const int64_t len_pos = static_cast<int64_t>(c.after_path_pos) + (is64(c) ? 16 : 8);
    const uint32_t name_len = detail_at(c, len_pos).u32();
    if (len_pos + 4 > c.detail_size || name_len == 0) return;
    // Summed in 64 bits, so a length close to 4 GiB cannot wrap round and pass.
    if (len_pos + 4 + name_len > c.detail_size) return;
    std::string name = utf16_in(c.detail_data, c.detail_size, len_pos + 4, name_len);
    // A name without a leading backslash is taken as relative to the event's directory: "new.txt"
    // for the path C:\dir\old.txt gives C:\dir\new.txt. When the path is empty or has no
    // backslash, the name stays as it is.
    if (!name.empty() && name[0] != '\\') {
        const std::string path = event_path(c);
        const size_t slash = path.rfind('\\');
        if (slash != std::string::npos) name = path.substr(0, slash + 1) + name;
    }
    jb.add_str("FileName", name);
}

// ---------------------------------------------------------------------------------------------
// Directory listing

void list_directory_names(const FsDetailCtx& c, const DirClass& dc, bool has_filter,
                          DetailSink& jb) {
    const int64_t size = c.extra_size;
    const int64_t len_end = static_cast<int64_t>(dc.name_len_at) + 4;
    int64_t entry = 0;
    // Numbers the entries, including those whose name is empty or does not fit, so the keys can
    // have gaps.
    uint64_t k = 1;
    int written = 0;
    // Makes sure that both words read below lie inside the data: the first needs 4 bytes, the name
    // length ends at len_end, which is 12 for class 12 and 64 for the other listed classes.
    while (entry + 8 <= size && entry + len_end <= size) {
        const uint32_t next = rd_u32(c.extra_data + entry);
        const uint32_t name_len = rd_u32(c.extra_data + entry + dc.name_len_at);
        if (name_len != 0) {
            const std::string name =
                utf16_in(c.extra_data, c.extra_size, entry + dc.name_at, name_len);
            if (!name.empty()) {
                if (written == kMaxListedNames) return;
                // The filter counts as the first item, so the first entry gets the key "2" when a
                // filter was written and "1" otherwise.
                jb.add_str(std::to_string(k + (has_filter ? 1 : 0)).c_str(), name);
                ++written;
            }
        }
        // The first word of an entry is the distance to the next one, and 0 marks the last. As it
        // is unsigned and not 0 here, `entry` grows with each step and the loop must end.
        if (next == 0 || entry + next >= size) return;
        entry += next;
        ++k;
    }
}

void handle_fs_query_directory(const FsDetailCtx& c, DetailSink& jb) {
    const uint32_t cls = io_at(c, is64(c) ? 28 : 20).u32();
    const DirClass* dc = find_dir_class(cls);
    if (dc) {
        jb.add_str("FileInformationClass", dc->name);
    } else {
        jb.add_uint("FileInformationClass", cls);
    }

    bool has_filter = false;
    DetailReader r = detail_at(c, c.after_path_pos);
    if (r.has(2)) {
        // The pattern's info word stands directly behind the event's path. Reading it moves r.pos
        // by 2, to the pattern's first character, which is why r.pos is passed on below.
        const StringInfo info = string_info(r.u16());
        if (info.count != 0) {
            const std::string pattern =
                read_pml_string(c.detail_data, r.pos, c.detail_size, info.is_ascii, info.count);
            if (!pattern.empty()) {
                jb.add_str("Filter", pattern);
                // Set just when Filter was really written, so that the numbering of the names
                // agrees with the members shown.
                has_filter = true;
            }
        }
    }
    // Names can be located just for a class with a known layout, hence the test of `dc`.
    if (c.extra_size > 0 && c.extra_data != nullptr && dc) {
        list_directory_names(c, *dc, has_filter, jb);
    }
}

// ---------------------------------------------------------------------------------------------
// Handler table: the first row whose operation matches and whose sub-operation is kAnySub or
// equal wins.

constexpr FsOpEntry fs_handlers[] = {
    {kFsQueryVolumeInformation, kQueryFullSizeInformationVolume, handle_fs_query_full_size_vol},
    {kFsQueryVolumeInformation, kQueryDeviceInformationVolume, handle_fs_query_device_info_vol},
    {kFsQueryVolumeInformation, kQuerySizeInformationVolume, handle_fs_query_size_vol},
    {kFsQueryVolumeInformation, kQueryAttributeInformationVolume, handle_fs_query_attribute_vol},
    {kFsQueryVolumeInformation, kQueryInformationVolume, handle_fs_query_info_vol},
    {kFsDirectoryControl, kQueryDirectory, handle_fs_query_directory},
    {kFsDirectoryControl, kNotifyChangeDirectory, handle_fs_notify_change_dir},
    {kFsSetInformationFile, kSetBasicInformation, handle_fs_set_basic_info},
    {kFsSetInformationFile, kSetAllocationInformation, handle_fs_set_allocation},
    {kFsSetInformationFile, kSetEndOfFileInformation, handle_fs_set_eof},
    {kFsSetInformationFile, kSetRenameInformation, handle_fs_set_rename_link},
    {kFsSetInformationFile, kSetRenameInformationEx, handle_fs_set_rename_link},
    {kFsSetInformationFile, kSetRenameInformationExBypassAccessCheck, handle_fs_set_rename_link},
    {kFsSetInformationFile, kSetLinkInformation, handle_fs_set_rename_link},
    {kFsSetInformationFile, kSetDispositionInformation, handle_fs_set_disposition},
    {kFsSetInformationFile, kSetDispositionInformationEx, handle_fs_set_disposition_ex},
    {kFsQueryInformationFile, kQueryBasicInformation, handle_fs_query_basic_info},
    {kFsQueryInformationFile, kQueryAllInformation, handle_fs_query_all_info},
    {kFsQueryInformationFile, kQueryStandardInformation, handle_fs_query_standard_info},
    {kFsQueryInformationFile, kQueryInternalInformation, handle_fs_query_internal_info},
    {kFsQueryInformationFile, kQueryNetworkOpenInformation, handle_fs_query_network_open_info},
    {kFsQueryInformationFile, kQueryNameInformation, handle_fs_query_name_info},
    {kFsQueryInformationFile, kQueryAttributeTag, handle_fs_query_attribute_tag},
    {kFsReadFile, kAnySub, handle_fs_read_write},
    {kFsWriteFile, kAnySub, handle_fs_read_write},
    {kFsFastIoRead, kAnySub, handle_fs_read_write},
    {kFsFastIoWrite, kAnySub, handle_fs_read_write},
    {kFsCreateFile, kAnySub, handle_fs_create_file},
    {kFsCreateFileMapping, kAnySub, handle_fs_create_file_mapping},
    {kFsQueryOpen, kAnySub, handle_fs_query_open},
    {kFsMdlWriteComplete, kAnySub, handle_fs_mdl_complete},
    {kFsMdlReadComplete, kAnySub, handle_fs_mdl_complete},
    {kFsCheckIfPossible, kAnySub, handle_fs_check_if_possible},
    {kFsAcquireForModWrite, kAnySub, handle_fs_acquire_mod_write},
    {kFsFileSystemControl, kAnySub, handle_fs_sys_dev_ioctl},
    {kFsDeviceIoControl, kAnySub, handle_fs_sys_dev_ioctl},
    {kFsLockUnlockFile, kAnySub, handle_fs_lock_unlock},
    {kFsQuerySecurityFile, kAnySub, handle_fs_query_set_security},
    {kFsSetSecurityFile, kAnySub, handle_fs_query_set_security},
};

// Scans from the top, so a row for one sub-operation must stand before a kAnySub row of the same
// operation, or it would not be reached. Null means that the event gets no members.
FsHandler find_fs_handler(uint16_t operation, uint8_t sub_op) {
    for (const FsOpEntry& row : fs_handlers) {
        if (row.operation == operation && (row.sub_op < 0 || row.sub_op == sub_op)) {
            return row.handler;
        }
    }
    return nullptr;
}

// Walks the detail bytes once, in stored order: sub-operation byte, three skipped bytes, parameter
// block, path info word, two skipped bytes, path, remaining fields. Skips stop at the end, so
// short input leaves the later positions at detail_size and not beyond it.
FsDetailCtx build_fs_ctx(const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                         const uint8_t* extra_data, int32_t extra_size, int32_t pvoid_size,
                         int32_t tz_offset_seconds) {
    FsDetailCtx c;
    c.detail_data = detail_data;
    // A null pointer or a negative size becomes 0 here, so the readers and handlers need to test
    // sizes alone.
    c.detail_size = detail_data != nullptr && detail_size > 0 ? detail_size : 0;
    c.extra_data = extra_data;
    c.extra_size = extra_data != nullptr && extra_size > 0 ? extra_size : 0;
    c.operation = operation;
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;

    DetailReader r(c.detail_data, c.detail_size);
    c.sub_op = r.u8();
    r.skip(3);
    c.details_io_offset = r.pos;
    // Depends on the pointer width alone and may exceed the bytes present; io_at makes the cut
    // when the block is read.
    c.details_io_size = static_cast<int32_t>(pml_event::fs_io_params_size(c.pvoid_size));
    r.skip(c.details_io_size);
    if (r.has(2)) {
        const StringInfo info = string_info(r.u16());
        r.skip(2);
        c.path_is_ascii = info.is_ascii;
        c.path_count = info.count;
        c.path_start_pos = r.pos;
        // The count has 15 bits, so doubling it gives at most 65534.
        r.skip(c.path_is_ascii ? c.path_count : 2 * c.path_count);
        c.after_path_pos = r.pos;
    } else {
        // Without a path both positions go to the end, where reads return 0 and has() fails, so
        // handlers need no separate test for this case.
        c.path_start_pos = c.detail_size;
        c.after_path_pos = c.detail_size;
    }
    return c;
}

}  // namespace

void decode_filesystem_detail(DetailSink& jb, const uint8_t* detail_data, int32_t detail_size,
                              uint16_t operation, const uint8_t* extra_data, int32_t extra_size,
                              int32_t pvoid_size, int32_t tz_offset_seconds) {
    const FsDetailCtx ctx = build_fs_ctx(detail_data, detail_size, operation, extra_data,
                                         extra_size, pvoid_size, tz_offset_seconds);
    // The context comes first because the sub-operation used in the lookup is read from the detail
    // bytes. An operation without a row leaves the sink untouched.
    if (FsHandler handler = find_fs_handler(ctx.operation, ctx.sub_op)) handler(ctx, jb);
}
