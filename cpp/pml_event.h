// The event record: where every field of an event lies, named once. Every reader of events
// (batch columns, detail decoders, paths and categories, the filter scan) locates fields here.
//
//   offset  width  field
//        0      4  process index (key into the process table)
//        4      4  thread id
//        8      4  event class
//       12      2  operation (within the class)
//       20      8  duration, 100 ns ticks
//       28      8  timestamp, FILETIME
//       36      4  result code (NTSTATUS)
//       40      2  stack depth (frames of P bytes after the header)
//       44      4  size of the detail block
//       48      4  offset of the extra detail block from the record start, 0 for none
//       52         stack frames, then the detail block
//
// P is the pointer width of the captured system (8 or 4).
#pragma once

#include <algorithm>
#include <cstdint>

#include "pml_portable.h"
#include "pml_utils.h"

namespace pml_event {

constexpr int64_t kHeaderSize = 52;

// Byte offsets of the header fields.
constexpr int32_t kProcessIndexAt = 0;
constexpr int32_t kThreadIdAt = 4;
constexpr int32_t kEventClassAt = 8;
constexpr int32_t kOperationAt = 12;
constexpr int32_t kDurationAt = 20;
constexpr int32_t kTimestampAt = 28;
constexpr int32_t kResultAt = 36;
constexpr int32_t kStackDepthAt = 40;
constexpr int32_t kDetailsSizeAt = 44;
constexpr int32_t kExtraOffsetAt = 48;

// Event classes (0 is the unknown class).
constexpr uint32_t kClassProcess = 1;
constexpr uint32_t kClassRegistry = 2;
constexpr uint32_t kClassFileSystem = 3;
constexpr uint32_t kClassProfiling = 4;
constexpr uint32_t kClassNetwork = 5;

// Operation numbers that change how an event is read.
constexpr uint16_t kProcessDefined = 0;
constexpr uint16_t kProcessCreate = 1;
constexpr uint16_t kLoadImage = 5;
constexpr uint16_t kRegOpenKey = 0;
constexpr uint16_t kRegCreateKey = 1;

// File-system operations by number: those whose events are read in their own way, and every
// one whose first detail byte names a sub-operation (kFsOperationsWithSubOperation). The name
// tables, the detail decoders, paths and categories all name them through this enumeration.
enum FsOperation : uint16_t {
    kFsMdlWriteComplete = 2,
    kFsFastIoWrite = 3,  // shown as WriteFile2
    kFsMdlReadComplete = 4,
    kFsFastIoRead = 5,  // shown as ReadFile2
    kFsQueryOpen = 6,
    kFsCheckIfPossible = 7,
    kFsAcquireForModWrite = 17,
    kFsCreateFileMapping = 19,
    kFsCreateFile = 20,
    kFsReadFile = 23,
    kFsWriteFile = 24,
    kFsQueryInformationFile = 25,
    kFsSetInformationFile = 26,
    kFsQueryVolumeInformation = 30,
    kFsSetVolumeInformation = 31,
    kFsDirectoryControl = 32,
    kFsFileSystemControl = 33,
    kFsDeviceIoControl = 34,
    kFsLockUnlockFile = 37,
    kFsQuerySecurityFile = 40,
    kFsSetSecurityFile = 41,
    kFsPlugAndPlay = 47,
};

// The file-system operations whose first detail byte names a sub-operation, in the order of
// their name tables.
constexpr FsOperation kFsOperationsWithSubOperation[] = {
    kFsQueryInformationFile, kFsSetInformationFile, kFsQueryVolumeInformation,
    kFsSetVolumeInformation, kFsDirectoryControl,   kFsLockUnlockFile,
    kFsPlugAndPlay,
};

constexpr bool fs_has_sub_op(uint16_t op) {
    for (const FsOperation with_sub : kFsOperationsWithSubOperation)
        if (with_sub == op) return true;
    return false;
}

// Sub-operations that change how an event is read (its detail, its category), by operation.
// Their names are in the sub-operation name table.
enum FsQueryInformationSub : uint8_t {
    kQueryBasicInformation = 4,
    kQueryStandardInformation = 5,
    kQueryInternalInformation = 6,
    kQueryNameInformation = 9,
    kQueryAllInformation = 18,
    kQueryNetworkOpenInformation = 34,
    kQueryAttributeTag = 35,
};
enum FsSetInformationSub : uint8_t {
    kSetBasicInformation = 4,
    kSetRenameInformation = 10,
    kSetLinkInformation = 11,
    kSetDispositionInformation = 13,
    kSetAllocationInformation = 19,
    kSetEndOfFileInformation = 20,
    kSetDispositionInformationEx = 64,
    kSetRenameInformationEx = 65,
    kSetRenameInformationExBypassAccessCheck = 66,
};
enum FsQueryVolumeSub : uint8_t {
    kQueryInformationVolume = 1,
    kQuerySizeInformationVolume = 3,
    kQueryDeviceInformationVolume = 4,
    kQueryAttributeInformationVolume = 5,
    kQueryFullSizeInformationVolume = 7,
};
enum FsDirectoryControlSub : uint8_t {
    kQueryDirectory = 1,
    kNotifyChangeDirectory = 2,
};
enum FsLockUnlockSub : uint8_t {
    kLockFile = 1,
};

// The fixed header of one event, read in one go.
struct EventHeader {
    uint32_t process_index;
    uint32_t tid;
    uint32_t event_class;
    uint16_t operation;
    uint64_t duration;
    uint64_t timestamp;
    uint32_t result_code;
    uint16_t stack_depth;
    uint32_t details_size;
    uint32_t extra_offset;
};

// `evt` must have kHeaderSize readable bytes.
inline EventHeader read_header(const uint8_t* evt) {
    return {rd_u32(evt + kProcessIndexAt), rd_u32(evt + kThreadIdAt),
            rd_u32(evt + kEventClassAt),   rd_u16(evt + kOperationAt),
            rd_u64(evt + kDurationAt),     rd_u64(evt + kTimestampAt),
            rd_u32(evt + kResultAt),       rd_u16(evt + kStackDepthAt),
            rd_u32(evt + kDetailsSizeAt),  rd_u32(evt + kExtraOffsetAt)};
}

// Whether a record at `event_offset` has its whole header inside a file of `file_size` bytes.
inline bool header_fits(int64_t event_offset, int64_t file_size) {
    return event_offset >= 0 && event_offset <= file_size - kHeaderSize;
}

// File offset of stack frame `frame`.
inline int64_t stack_frame_offset(int64_t event_offset, int64_t frame, int32_t pvoid_size) {
    return event_offset + kHeaderSize + frame * pvoid_size;
}

// File offset of an event's detail block: after the header and the stack frames.
inline int64_t detail_offset(int64_t event_offset, uint16_t stack_depth, int32_t pvoid_size) {
    return stack_frame_offset(event_offset, stack_depth, pvoid_size);
}

// Reads over many events wait on memory, not arithmetic, and a sequential prefetcher cannot
// follow variable-size records: the header of an event some way ahead is requested early, and
// the start of its detail block once that header has arrived.
constexpr int64_t kPrefetchDistance = 16;

inline void prefetch_header(const uint8_t* buf, int64_t buf_len, int64_t event_offset) {
    if (!header_fits(event_offset, buf_len)) return;
    PML_PREFETCH(buf + event_offset);
    PML_PREFETCH(buf + event_offset + kHeaderSize - 1);
}

inline void prefetch_detail(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            int32_t pvoid_size) {
    if (!header_fits(event_offset, buf_len)) return;
    const int64_t d =
        detail_offset(event_offset, rd_u16(buf + event_offset + kStackDepthAt), pvoid_size);
    if (d + 128 > buf_len) return;
    PML_PREFETCH(buf + d);
    PML_PREFETCH(buf + d + 64);
    PML_PREFETCH(buf + d + 127);
}

// A block of bytes inside the mapping; empty when absent or outside the file.
struct Block {
    const uint8_t* data = nullptr;
    int32_t size = 0;
};

// The detail block, or none when it is empty or does not fit the file. Decoders take signed
// sizes, so a block of 2 GiB or more counts as absent too.
inline Block detail_block(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                          uint16_t stack_depth, uint32_t details_size, int32_t pvoid_size) {
    if (details_size == 0 || details_size > static_cast<uint32_t>(INT32_MAX)) return Block{};
    const int64_t off = detail_offset(event_offset, stack_depth, pvoid_size);
    if (off < 0 || off + static_cast<int64_t>(details_size) > buf_len) return Block{};
    return Block{buf + off, static_cast<int32_t>(details_size)};
}

// The extra detail block: a 16-bit size and that many bytes at the record's extra offset.
inline Block extra_block(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                         uint32_t extra_offset) {
    if (extra_offset == 0) return Block{};
    const int64_t at = event_offset + extra_offset;
    if (at < 0 || at + 2 > buf_len) return Block{};
    const uint16_t size = rd_u16(buf + at);
    if (size == 0 || at + 2 + size > buf_len) return Block{};
    return Block{buf + at + 2, size};
}

// The length of the record at `evt` as its header gives it: the header, the stack frames, the
// detail block and, when there is one, the extra detail block (its size word and bytes), which
// a writer places after the detail. -1 when that length passes the `room` bytes from `evt` on.
// `evt` must have kHeaderSize readable bytes.
inline int64_t record_length(const uint8_t* evt, int64_t room, int32_t pvoid_size) {
    const int64_t frames = static_cast<int64_t>(rd_u16(evt + kStackDepthAt)) * pvoid_size;
    int64_t length = kHeaderSize + frames + rd_u32(evt + kDetailsSizeAt);
    const int64_t extra = rd_u32(evt + kExtraOffsetAt);
    if (extra != 0) {
        if (extra + 2 > room) return -1;
        length = std::max<int64_t>(length, extra + 2 + rd_u16(evt + extra));
    }
    return length <= room ? length : -1;
}

// ---------------------------------------------------------------------------------------
// Positions inside detail blocks that more than the class decoders read
// ---------------------------------------------------------------------------------------

// File system: the first detail byte is the sub-operation; after it come the I/O parameters
// (5 pointers and 20 bytes), the path's info word at 5P + 24, two reserved bytes, the path.
inline int64_t fs_io_params_size(int32_t pvoid_size) {
    return 5 * static_cast<int64_t>(pvoid_size) + 20;
}
inline int64_t fs_path_info_at(int32_t pvoid_size) {
    return fs_io_params_size(pvoid_size) + 4;
}
inline int64_t fs_path_at(int32_t pvoid_size) {
    return fs_path_info_at(pvoid_size) + 4;
}
// CreateFile: the disposition is the top byte of the options word.
inline int64_t fs_create_options_at(int32_t pvoid_size) {
    return pvoid_size == 8 ? 24 : 20;
}
// FileSystemControl: the control code.
inline int64_t fs_control_code_at(int32_t pvoid_size) {
    return pvoid_size == 8 ? 32 : 24;
}

// Process create and process start: the sizes of two blocks at 44 and 45 that precede the
// image path, whose info word lies at 46 and whose text starts at 52 plus those sizes.
constexpr int64_t kProcessSkipSizesAt = 44;
constexpr int64_t kProcessPathInfoAt = 46;
constexpr int64_t kProcessPathBase = 52;
// Load image: the path's info word after the image base (P bytes) and size (4 bytes).
inline int64_t load_image_path_info_at(int32_t pvoid_size) {
    return static_cast<int64_t>(pvoid_size) + 4;
}

// Registry: the key's info word opens the block; its text follows after a number of bytes that
// depends on the operation.
inline uint32_t registry_skip_bytes(uint16_t operation) {
    static constexpr uint8_t kSkip[21] = {6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0,
                                          0, 2, 0, 2,  0,  0,  0,  6,  6,  6};
    return operation < 21 ? kSkip[operation] : 0;
}
constexpr int64_t kRegistryKeyAt = 2;

// Network: a flags word (bit 0 / 1: source / destination is IPv4; bit 2: TCP), the length,
// the two 16-byte addresses at 8 and 24, the two ports at 40 and 42, then the parameters.
constexpr uint16_t kNetSourceIpv4 = 1;
constexpr uint16_t kNetTcp = 4;
constexpr int64_t kNetLengthAt = 4;
constexpr int64_t kNetAddressAt = 8;
constexpr int64_t kNetPortAt = 40;
constexpr int64_t kNetParametersAt = 44;

}  // namespace pml_event
