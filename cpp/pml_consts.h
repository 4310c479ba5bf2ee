// Name tables as literal rows: event classes, operations by event class, file-system
// sub-operations, result codes and categories. The facade builds its lookup maps from these rows
// once (NameTables); the binding hands the same rows to Python (vocabulary()), so that no other
// part restates a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>

#include "pml_event.h"

using NameLut = std::unordered_map<uint32_t, std::string>;

// Key of a (high, low) pair: an operation is 16 bits and a sub-operation 8 bits, so the
// two halves never overlap.
inline uint32_t lut_key(uint32_t high, uint32_t low) {
    // High 3 and low 20 give 0x30014, while the swapped pair gives 0x140003, so the order of the
    // arguments matters. Nothing is masked: a low half of 0x10000 with high 0 would equal the key
    // of high 1 and low 0, and a high half above 16 bits would lose its upper bits.
    return (high << 16) | low;
}

// One numbered name: a sub-operation or a result code and its name.
struct Entry {
    // Unsigned over the full 32 bits, because result codes such as 0xC0000022 have the top bit set
    // and would not fit a signed value of that width.
    uint32_t val;
    // Points to a string literal, which lives as long as the program, so rows can be copied freely
    // and nothing is released.
    const char* name;
};

// ---------------------------------------------------------------------------------------
// Event classes and operations
// ---------------------------------------------------------------------------------------

// Event class names by class number.
constexpr const char* kEventClassNames[] = {"Unknown",     "Process",   "Registry",
                                            "File System", "Profiling", "Network"};
// Taken from the array, so it follows when a name is added. With six names the valid class numbers
// are 0 to 5, and a number read from a log has to be compared with this count before it indexes
// the names.
constexpr uint32_t kEventClassCount = static_cast<uint32_t>(std::size(kEventClassNames));

namespace pml_names {

// The position is the operation value, so rows may only be added at the end. Taking out "Process
// Exit", for example, would make value 3 read "Thread Exit" instead of "Thread Create", and
// nothing at compile time would notice. The numbers in the trailing comments are there to check
// positions by eye.
constexpr const char* kProcessOperations[] = {
    "Process Defined",     // 0
    "Process Create",      // 1
    "Process Exit",        // 2
    "Thread Create",       // 3
    "Thread Exit",         // 4
    "Load Image",          // 5
    "Thread Profile",      // 6
    "Process Start",       // 7
    "Process Statistics",  // 8
    "System Statistics",   // 9
};
// The two unknown names hold places 18 and 20, which keeps "RegRestorekey" at 19.
// kOperationCategories refers to these positions by plain number, so a shift here would also move
// categories onto the wrong operations without any error.
constexpr const char* kRegistryOperations[] = {
    "RegOpenKey",                // 0
    "RegCreateKey",              // 1
    "RegCloseKey",               // 2
    "RegQueryKey",               // 3
    "RegSetValue",               // 4
    "RegQueryValue",             // 5
    "RegEnumValue",              // 6
    "RegEnumKey",                // 7
    "RegSetInfoKey",             // 8
    "RegDeleteKey",              // 9
    "RegDeleteValue",            // 10
    "RegFlushKey",               // 11
    "RegLoadKey",                // 12
    "RegUnloadKey",              // 13
    "RegRenameKey",              // 14
    "RegQueryMultipleValueKey",  // 15
    "RegSetKeySecurity",         // 16
    "RegQueryKeySecurity",       // 17
    "Unknown1",                  // 18
    "RegRestorekey",             // 19
    "Unknown3",                  // 20
};
// A number inside a name is not its position: "IRP_MJ_12" is operation 8 and "IRP_MJ_8" is
// operation 12, with the five names running backwards from 8 to 12. "ReadFile2" and "WriteFile2"
// are operations of their own, apart from "ReadFile" at 23 and "WriteFile" at 24; only the latter
// two have a row in kOperationCategories. That table uses positions from this one as plain numbers
// too.
constexpr const char* kFileSystemOperations[] = {
    "VolumeDismount",                              // 0
    "VolumeMount",                                 // 1
    "FASTIO_MDL_WRITE_COMPLETE",                   // 2
    "WriteFile2",                                  // 3
    "FASTIO_MDL_READ_COMPLETE",                    // 4
    "ReadFile2",                                   // 5
    "QueryOpen",                                   // 6
    "FASTIO_CHECK_IF_POSSIBLE",                    // 7
    "IRP_MJ_12",                                   // 8
    "IRP_MJ_11",                                   // 9
    "IRP_MJ_10",                                   // 10
    "IRP_MJ_9",                                    // 11
    "IRP_MJ_8",                                    // 12
    "FASTIO_NOTIFY_STREAM_FO_CREATION",            // 13
    "FASTIO_RELEASE_FOR_CC_FLUSH",                 // 14
    "FASTIO_ACQUIRE_FOR_CC_FLUSH",                 // 15
    "FASTIO_RELEASE_FOR_MOD_WRITE",                // 16
    "FASTIO_ACQUIRE_FOR_MOD_WRITE",                // 17
    "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION",  // 18
    "CreateFileMapping",                           // 19
    "CreateFile",                                  // 20
    "CreatePipe",                                  // 21
    "IRP_MJ_CLOSE",                                // 22
    "ReadFile",                                    // 23
    "WriteFile",                                   // 24
    "QueryInformationFile",                        // 25
    "SetInformationFile",                          // 26
    "QueryEAFile",                                 // 27
    "SetEAFile",                                   // 28
    "FlushBuffersFile",                            // 29
    "QueryVolumeInformation",                      // 30
    "SetVolumeInformation",                        // 31
    "DirectoryControl",                            // 32
    "FileSystemControl",                           // 33
    "DeviceIoControl",                             // 34
    "InternalDeviceIoControl",                     // 35
    "Shutdown",                                    // 36
    "LockUnlockFile",                              // 37
    "CloseFile",                                   // 38
    "CreateMailSlot",                              // 39
    "QuerySecurityFile",                           // 40
    "SetSecurityFile",                             // 41
    "Power",                                       // 42
    "SystemControl",                               // 43
    "DeviceChange",                                // 44
    "QueryFileQuota",                              // 45
    "SetFileQuota",                                // 46
    "PlugAndPlay",                                 // 47
};
// Values from 3 up have no name here, so a lookup for them finds nothing. No profiling operation
// has a plain category either.
constexpr const char* kProfilingOperations[] = {
    "Thread Profiling",        // 0
    "Process Profiling",       // 1
    "Debug Output Profiling",  // 2
};
// Value 0 has the real entry "Unknown", so looking it up succeeds, unlike a value of 10 or more,
// which is missing from the map. A caller that treats a miss in a special way will not see that
// for value 0.
constexpr const char* kNetworkOperations[] = {
    "Unknown",     // 0
    "Other",       // 1
    "Send",        // 2
    "Receive",     // 3
    "Accept",      // 4
    "Connect",     // 5
    "Disconnect",  // 6
    "Reconnect",   // 7
    "Retransmit",  // 8
    "TCPCopy",     // 9
};

// The values have gaps, so each row carries its number instead of relying on position, and a value
// without a row, such as 8, has no name. Row order does not matter for lookups, but a value must
// occur once: building the map keeps the first row for a key and drops later ones silently.
constexpr Entry kQueryInformationFile[] = {
    {4, "QueryBasicInformationFile"},
    {5, "QueryStandardInformationFile"},
    {6, "QueryFileInternalInformationFile"},
    {7, "QueryEaInformationFile"},
    {9, "QueryNameInformationFile"},
    {14, "QueryPositionInformationFile"},
    {18, "QueryAllInformationFile"},
    {20, "QueryEndOfFile"},
    {22, "QueryStreamInformationFile"},
    {28, "QueryCompressionInformationFile"},
    {29, "QueryId"},
    {31, "QueryMoveClusterInformationFile"},
    {34, "QueryNetworkOpenInformationFile"},
    {35, "QueryAttributeTagFile"},
    {37, "QueryIdBothDirectory"},
    {39, "QueryValidDataLength"},
    {40, "QueryShortNameInformationFile"},
    {43, "QueryIoPiorityHint"},
    {46, "QueryLinks"},
    {48, "QueryNormalizedNameInformationFile"},
    {49, "QueryNetworkPhysicalNameInformationFile"},
    {50, "QueryIdGlobalTxDirectoryInformation"},
    {51, "QueryIsRemoteDeviceInformation"},
    {52, "QueryAttributeCacheInformation"},
    {53, "QueryNumaNodeInformation"},
    {54, "QueryStandardLinkInformation"},
    {55, "QueryRemoteProtocolInformation"},
    {56, "QueryRenameInformationBypassAccessCheck"},
    {57, "QueryLinkInformationBypassAccessCheck"},
    {58, "QueryVolumeNameInformation"},
    {59, "QueryIdInformation"},
    {60, "QueryIdExtdDirectoryInformation"},
    {62, "QueryHardLinkFullIdInformation"},
    {63, "QueryIdExtdBothDirectoryInformation"},
    {67, "QueryDesiredStorageClassInformation"},
    {68, "QueryStatInformation"},
    {69, "QueryMemoryPartitionInformation"},
    {70, "QuerySatLxInformation"},
    {71, "QueryCaseSensitiveInformation"},
    {72, "QueryLinkInformationEx"},
    {73, "QueryLinkInfomraitonBypassAccessCheck"},
    {74, "QueryStorageReservedIdInformation"},
    {75, "QueryCaseSensitiveInformationForceAccessCheck"},
};
// Shares numbers with kQueryInformationFile under other names: 4 is "SetBasicInformationFile" here
// and "QueryBasicInformationFile" there, and 74 also occurs in both. The operation forms the high
// half of the key, which keeps them apart; one merged table would lose names.
constexpr Entry kSetInformationFile[] = {
    {4, "SetBasicInformationFile"},
    {10, "SetRenameInformationFile"},
    {11, "SetLinkInformationFile"},
    {13, "SetDispositionInformationFile"},
    {14, "SetPositionInformationFile"},
    {19, "SetAllocationInformationFile"},
    {20, "SetEndOfFileInformationFile"},
    {22, "SetFileStreamInformation"},
    {23, "SetPipeInformation"},
    {39, "SetValidDataLengthInformationFile"},
    {40, "SetShortNameInformation"},
    {61, "SetReplaceCompletionInformation"},
    {64, "SetDispositionInformationEx"},
    {65, "SetRenameInformationEx"},
    {66, "SetRenameInformationExBypassAccessCheck"},
    {74, "SetStorageReservedIdInformation"},
};
// Numbering starts at 1, so sub-operation 0 has no name.
constexpr Entry kQueryVolumeInformation[] = {
    {1, "QueryInformationVolume"},          {2, "QueryLabelInformationVolume"},
    {3, "QuerySizeInformationVolume"},      {4, "QueryDeviceInformationVolume"},
    {5, "QueryAttributeInformationVolume"}, {6, "QueryControlInformationVolume"},
    {7, "QueryFullSizeInformationVolume"},  {8, "QueryObjectIdInformationVolume"},
};
// Do not carry numbers over from the query table. The label is 2 and the object id 8 in both, but
// the control information is 1 here and 6 there, where 1 stands for "QueryInformationVolume".
constexpr Entry kSetVolumeInformation[] = {
    {1, "SetControlInformationVolume"},
    {2, "SetLabelInformationVolume"},
    {8, "SetObjectIdInformationVolume"},
};
// Only 1 and 2 are named; any other value is missing from the map.
constexpr Entry kDirectoryControl[] = {
    {1, "QueryDirectory"},
    {2, "NotifyChangeDirectory"},
};
constexpr Entry kLockUnlockFile[] = {
    {1, "LockFile"},
    {2, "UnlockFileSingle"},
    {3, "UnlockFileAll"},
    {4, "UnlockFileByKey"},
};
// Zero is a real sub-operation here, "StartDevice", so a zero cannot be taken to mean that there
// is none. Value 14 has no row. Value 19 is "QueryId2", which keeps its text distinct from the
// "QueryId" of kQueryInformationFile.
constexpr Entry kPlugAndPlay[] = {
    {0, "StartDevice"},
    {1, "QueryRemoveDevice"},
    {2, "RemoveDevice"},
    {3, "CancelRemoveDevice"},
    {4, "StopDevice"},
    {5, "QueryStopDevice"},
    {6, "CancelStopDevice"},
    {7, "QueryDeviceRelations"},
    {8, "QueryInterface"},
    {9, "QueryCapabilities"},
    {10, "QueryResources"},
    {11, "QueryResourceRequirements"},
    {12, "QueryDeviceText"},
    {13, "FilterResourceRequirements"},
    {15, "ReadConfig"},
    {16, "WriteConfig"},
    {17, "Eject"},
    {18, "SetLock"},
    {19, "QueryId2"},
    {20, "QueryPnpDeviceState"},
    {21, "QueryBusInformation"},
    {22, "DeviceUsageNotification"},
    {23, "SurpriseRemoval"},
    {24, "QueryLegacyBusInformation"},
};

}  // namespace pml_names

// The operation names of one event class: a name's position is its operation value.
struct ClassOperations {
    // Becomes the high half of the lookup key, with the name's position as the low half.
    uint32_t event_class;
    // Points to the first element of a static array. The pointer carries no length, so `count` has
    // to come from the same array; a larger count would make build_name_tables read past its end.
    const char* const* names;
    size_t count;
};

// Operation names by event class; class 0 has none.
constexpr ClassOperations kOperationNames[] = {
    {pml_event::kClassProcess, pml_names::kProcessOperations,
     std::size(pml_names::kProcessOperations)},
    {pml_event::kClassRegistry, pml_names::kRegistryOperations,
     std::size(pml_names::kRegistryOperations)},
    {pml_event::kClassFileSystem, pml_names::kFileSystemOperations,
     std::size(pml_names::kFileSystemOperations)},
    {pml_event::kClassProfiling, pml_names::kProfilingOperations,
     std::size(pml_names::kProfilingOperations)},
    {pml_event::kClassNetwork, pml_names::kNetworkOperations,
     std::size(pml_names::kNetworkOperations)},
};

// The sub-operation names of one file-system operation.
struct SubOperations {
    // Used twice: as the high half of the key in build_name_tables, and by
    // sub_operation_tables_match to pair this row with its counterpart in pml_event.
    pml_event::FsOperation operation;
    const Entry* rows;
    // The number of rows, not the highest sub-operation value: kQueryInformationFile has values up
    // to 75 but far fewer rows.
    size_t count;
};

// The rows must stand in the same order as kFsOperationsWithSubOperation, because the check below
// compares position by position. To give another operation sub-operation names, add its name
// table, a row here and the operation in that list at the same place.
constexpr SubOperations kSubOperationNames[] = {
    {pml_event::kFsQueryInformationFile, pml_names::kQueryInformationFile,
     std::size(pml_names::kQueryInformationFile)},
    {pml_event::kFsSetInformationFile, pml_names::kSetInformationFile,
     std::size(pml_names::kSetInformationFile)},
    {pml_event::kFsQueryVolumeInformation, pml_names::kQueryVolumeInformation,
     std::size(pml_names::kQueryVolumeInformation)},
    {pml_event::kFsSetVolumeInformation, pml_names::kSetVolumeInformation,
     std::size(pml_names::kSetVolumeInformation)},
    {pml_event::kFsDirectoryControl, pml_names::kDirectoryControl,
     std::size(pml_names::kDirectoryControl)},
    {pml_event::kFsLockUnlockFile, pml_names::kLockUnlockFile,
     std::size(pml_names::kLockUnlockFile)},
    {pml_event::kFsPlugAndPlay, pml_names::kPlugAndPlay, std::size(pml_names::kPlugAndPlay)},
};

// Every operation that carries a sub-operation has its names, and only those do.
constexpr bool sub_operation_tables_match() {
    // Comparing the sizes first makes each index of the loop below valid for both arrays.
    if (std::size(kSubOperationNames) != std::size(pml_event::kFsOperationsWithSubOperation))
        return false;
    // Stricter than comparing sets: the same operations in another order fail as well.
    for (size_t k = 0; k < std::size(kSubOperationNames); ++k)
        if (kSubOperationNames[k].operation != pml_event::kFsOperationsWithSubOperation[k])
            return false;
    return true;
}
// Stops the build when one list changes without the other. It looks at operations only, so a row
// that paired an operation with the wrong name table would still pass.
static_assert(sub_operation_tables_match(),
              "sub-operation names and kFsOperationsWithSubOperation disagree");

// ---------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------

// The result of an operation still pending: its name is empty, and its duration is not shown.
constexpr uint32_t kResultPending = 0x103;

// Result names by NTSTATUS code.
constexpr Entry kResultNames[] = {
    {0x00000000, "SUCCESS"},
    {kResultPending, ""},
    {0x00000104, "REPARSE"},
    {0x00000105, "MORE ENTRIES"},
    {0x00000108, "OPLOCK BREAK IN PROGRESS"},
    {0x0000010B, "NOTIFY CLEANUP"},
    {0x0000010C, "NOTIFY ENUM DIR"},
    {0x0000012A, "FILE LOCKED WITH ONLY READERS"},
    {0x0000012B, "FILE LOCKED WITH WRITERS"},
    {0x00000215, "OPLOCK SWITCHED TO NEW HANDLE"},
    {0x00000216, "OPLOCK HANDLE CLOSED"},
    {0x00000367, "WAIT FOR OPLOCK"},
    {0x40000016, "PREDEFINED HANDLE"},
    {0x80000002, "DATATYPE MISALIGNMENT"},
    {0x80000005, "BUFFER OVERFLOW"},
    {0x80000006, "NO MORE FILES"},
    {0x80000015, "INVALID EA FLAG"},
    {0x8000001A, "NO MORE ENTRIES"},
    {0xC0000001, "UNSUCCESSFUL"},
    {0xC0000002, "NOT IMPLEMENTED"},
    {0xC0000003, "INVALID INFO CLASS"},
    {0xC0000004, "INFO LENGTH MISMATCH"},
    {0xC0000005, "ACCESS VIOLATION"},
    {0xC0000006, "IN PAGE ERROR"},
    {0xC0000008, "INVALID HANDLE"},
    {0xC000000D, "INVALID PARAMETER"},
    {0xC000000E, "NO SUCH DEVICE"},
    {0xC000000F, "NO SUCH FILE"},
    {0xC0000010, "INVALID DEVICE REQUEST"},
    {0xC0000011, "END OF FILE"},
    {0xC0000012, "WRONG VOLUME"},
    {0xC0000013, "NO MEDIA"},
    {0xC0000015, "NONEXISTENT SECTOR"},
    {0xC0000017, "NO MEMORY"},
    {0xC0000021, "ALREADY COMMITED"},
    {0xC0000022, "ACCESS DENIED"},
    {0xC0000023, "BUFFER TOO SMALL"},
    {0xC0000024, "OBJECT TYPE MISMATCH"},
    {0xC0000032, "DISK CORRUPT"},
    {0xC0000033, "NAME INVALID"},
    {0xC0000034, "NAME NOT FOUND"},
    {0xC0000035, "NAME COLLISION"},
    {0xC0000039, "OBJECT PATH INVALID"},
    {0xC000003A, "PATH NOT FOUND"},
    {0xC000003B, "PATH SYNTAX BAD"},
    {0xC000003C, "DATA OVERRUN"},
    {0xC000003F, "CRC ERROR"},
    {0xC0000043, "SHARING VIOLATION"},
    {0xC0000044, "QUOTA EXCEEDED"},
    {0xC000004F, "EAS NOT SUPPORTED"},
    {0xC0000050, "EA TOO LARGE"},
    {0xC0000051, "NONEXISTENT EA ENTRY"},
    {0xC0000052, "NO EAS ON FILE"},
    {0xC0000053, "EA CORRUPTED ERROR"},
    {0xC0000054, "FILE LOCK CONFLICT"},
    {0xC0000055, "NOT GRANTED"},
    {0xC0000056, "DELETE PENDING"},
    {0xC0000061, "PRIVILEGE NOT HELD"},
    {0xC000006D, "LOGON FAILURE"},
    {0xC000007E, "RANGE NOT LOCKED"},
    {0xC000007F, "DISK FULL"},
    {0xC0000098, "FILE INVALID"},
    {0xC000009A, "INSUFFICIENT RESOURCES"},
    {0xC000009C, "DEVICE DATA ERROR"},
    {0xC000009D, "DEVICE NOT CONNECTED"},
    {0xC00000A2, "MEDIA WRITE PROTECTED"},
    {0xC00000A5, "BAD IMPERSONATION"},
    {0xC00000AB, "INSTANCE NOT AVAILABLE"},
    {0xC00000AC, "PIPE NOT AVAILABLE"},
    {0xC00000AD, "INVALID PIPE STATE"},
    {0xC00000AE, "PIPE BUSY"},
    {0xC00000B0, "PIPE DISCONNECTED"},
    {0xC00000B1, "PIPE CLOSING"},
    {0xC00000B2, "PIPE CONNECTED"},
    {0xC00000B3, "PIPE LISTENING"},
    {0xC00000B4, "INVALID READ MODE"},
    {0xC00000B5, "IO TIMEOUT"},
    {0xC00000BA, "IS DIRECTORY"},
    {0xC00000BB, "NOT SUPPORTED"},
    {0xC00000BD, "DUPLICATE NAME"},
    {0xC00000BE, "BAD NETWORK PATH"},
    {0xC00000C1, "BAD NETWORK PATH"},
    {0xC00000C3, "INVALID NETWORK RESPONSE"},
    {0xC00000C4, "NETWORK ERROR"},
    {0xC00000CC, "BAD NETWORK NAME"},
    {0xC00000D4, "BAD NETWORK NAME"},
    {0xC00000D8, "CANT WAIT"},
    {0xC00000D9, "PIPE EMPTY"},
    {0xC00000DB, "CSC OBJECT PATH NOT FOUND"},
    {0xC00000E2, "OPLOCK NOT GRANTED"},
    {0xC00000EF, "INVALID PARAMETER 1"},
    {0xC00000F0, "INVALID PARAMETER 2"},
    {0xC00000F1, "INVALID PARAMETER 3"},
    {0xC00000F2, "INVALID PARAMETER 4"},
    {0xC00000FB, "REDIRECTOR NOT STARTED"},
    {0xC0000101, "NOT EMPTY"},
    {0xC0000102, "FILE CORRUPT"},
    {0xC0000103, "NOT A DIRECTORY"},
    {0xC0000107, "FILES OPEN"},
    {0xC000010D, "CANNOT IMPERSONATE"},
    {0xC0000120, "CANCELLED"},
    {0xC0000121, "CANNOT DELETE"},
    {0xC0000123, "FILE DELETED"},
    {0xC0000128, "FILE CLOSED"},
    {0xC000012A, "THREAD NOT IN PROCESS"},
    {0xC0000148, "INVALID LEVEL"},
    {0xC000014B, "PIPE BROKEN"},
    {0xC000014C, "REGISTRY CORRUPT"},
    {0xC000014D, "IO FAILED"},
    {0xC000017C, "KEY DELETED"},
    {0xC0000181, "CHILD MUST BE VOLATILE"},
    {0xC0000184, "INVALID DEVICE STATE"},
    {0xC0000185, "IO DEVICE ERROR"},
    {0xC0000188, "LOG FILE FULL"},
    {0xC000019C, "FS DRIVER REQUIRED"},
    {0xC0000205, "INSUFFICIENT SERVER RESOURCES"},
    {0xC0000207, "INVALID ADDRESS COMPONENT"},
    {0xC000020C, "DISCONNECTED"},
    {0xC0000225, "NOT FOUND"},
    {0xC0000243, "USER MAPPED FILE"},
    {0xC0000248, "LOGIN WKSTA RESTRICTION"},
    {0xC0000257, "PATH NOT COVERED"},
    {0xC000026D, "DFS UNAVAILABLE"},
    {0xC0000273, "NO MORE MATCHES"},
    {0xC0000275, "NOT REPARSE POINT"},
    {0xC00002EA, "CANNOT MAKE"},
    {0xC00002F0, "OBJECTID NOT FOUND"},
    {0xC0000388, "DOWNGRADE DETECTED"},
    {0xC0000425, "HIVE UNLOADED"},
    {0xC0000427, "FILE SYSTEM LIMITATION"},
    {0xC0000463, "DEVICE FEATURE NOT SUPPORTED"},
    {0xC000046D, "OBJECT NOT EXTERNALLY BACKED"},
    {0xC0000909, "CANNOT BREAK OPLOCK"},
    {0xC0190001, "TRANSACTIONAL CONFLICT"},
    {0xC0190002, "INVALID TRANSACTION"},
    {0xC0190003, "TRANSACTION_NOT_ACTIVE"},
    {0xC019003E, "EFS NOT ALLOWED IN TRANSACTION"},
    {0xC019003F, "TRANSACTIONAL OPEN NOT ALLOWED"},
    {0xC0190040, "TRANSACTED MAPPING UNSUPPORTED REMOTE"},
    {0xC0190044, "CANNOT EXECUTE FILE IN TRANSACTION"},
    {0xC0190049, "SPARSE NOT ALLOWED IN TRANSACTION"},
    {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
    {0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
    {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC01C0004, "FAST IO DISALLOWED"},
};

// ---------------------------------------------------------------------------------------
// Categories
// ---------------------------------------------------------------------------------------

// What an operation does to what it touches; kNone shows as the empty text.
enum class Category : uint8_t { kNone, kRead, kWrite, kReadMetadata, kWriteMetadata };

// Category names by Category value.
constexpr const char* kCategoryNames[] = {"", "Read", "Write", "Read Metadata", "Write Metadata"};

// Indexes without a range check, so the value must be one of the enumerators; a number cast from
// elsewhere has to be tested first. kReadMetadata is 3 and gives "Read Metadata", which holds only
// while the enum and kCategoryNames keep the same order. kNone gives an empty string and not a
// null pointer, so the result can be used as text directly.
inline const char* category_name(Category category) {
    return kCategoryNames[static_cast<size_t>(category)];
}

// One row per operation. An operation that is left out has no category, which is why no row names
// kNone.
struct OperationCategory {
    uint32_t event_class;
    // Sixteen bits wide like the low half of the key, so it cannot spill into the class.
    uint16_t operation;
    Category category;
};

// Plain categories by (event class, operation); every other operation has none. Some are
// refined by the event's detail (pml_resolve.cpp).
constexpr OperationCategory kOperationCategories[] = {
    {pml_event::kClassRegistry, 0, Category::kRead},              // RegOpenKey
    {pml_event::kClassRegistry, 1, Category::kRead},              // RegCreateKey
    {pml_event::kClassRegistry, 3, Category::kRead},              // RegQueryKey
    {pml_event::kClassRegistry, 5, Category::kRead},              // RegQueryValue
    {pml_event::kClassRegistry, 6, Category::kRead},              // RegEnumValue
    {pml_event::kClassRegistry, 7, Category::kRead},              // RegEnumKey
    {pml_event::kClassRegistry, 15, Category::kRead},             // RegQueryMultipleValueKey
    {pml_event::kClassRegistry, 4, Category::kWrite},             // RegSetValue
    {pml_event::kClassRegistry, 9, Category::kWrite},             // RegDeleteKey
    {pml_event::kClassRegistry, 10, Category::kWrite},            // RegDeleteValue
    {pml_event::kClassRegistry, 14, Category::kWrite},            // RegRenameKey
    {pml_event::kClassRegistry, 8, Category::kWriteMetadata},     // RegSetInfoKey
    {pml_event::kClassRegistry, 16, Category::kWriteMetadata},    // RegSetKeySecurity
    {pml_event::kClassRegistry, 17, Category::kReadMetadata},     // RegQueryKeySecurity
    {pml_event::kClassFileSystem, 23, Category::kRead},           // ReadFile
    {pml_event::kClassFileSystem, 24, Category::kWrite},          // WriteFile
    {pml_event::kClassFileSystem, 25, Category::kReadMetadata},   // QueryInformationFile
    {pml_event::kClassFileSystem, 40, Category::kReadMetadata},   // QuerySecurityFile
    {pml_event::kClassFileSystem, 27, Category::kReadMetadata},   // QueryEAFile
    {pml_event::kClassFileSystem, 26, Category::kWriteMetadata},  // SetInformationFile
    {pml_event::kClassFileSystem, 41, Category::kWriteMetadata},  // SetSecurityFile
    {pml_event::kClassFileSystem, 28, Category::kWriteMetadata},  // SetEAFile
};

using CategoryLut = std::unordered_map<uint32_t, Category>;

// ---------------------------------------------------------------------------------------
// The lookup maps, built once per facade and only read afterwards, so that threads share them
// without locks
// ---------------------------------------------------------------------------------------

struct NameTables {
    // Operations beyond a class's table are absent, so a lookup can miss and has to allow for it.
    // Use find(), since operator[] would insert an empty name on a miss, and such a write would
    // break the sharing between threads.
    NameLut operations;      // by lut_key(event class, operation)
    // The event class is not part of this key, so ask only for file-system events; an operation of
    // another class with the same number could otherwise pick up a file-system name. Operation 25
    // with sub-operation 4 has the key 0x190004. It is a map of its own because the same number
    // could mean a class and an operation in the map above.
    NameLut sub_operations;  // by lut_key(operation, sub-operation)
    // The code takes all 32 bits, so it is the key as it stands, without lut_key. A pending result
    // is found and has an empty name, which differs from a code that is not in the map at all:
    // test whether the entry exists, not whether its text is empty.
    NameLut results;         // by result code
    // A miss means the operation has no plain category and should be read as kNone.
    CategoryLut categories;  // by lut_key(event class, operation)
};

// Fills the four maps from the literal rows and returns them by value, so each call builds an
// independent set. emplace leaves an existing entry alone, so if a key occurred twice the earlier
// row would win without notice. The names are copied into std::string, which costs memory per set
// and is a reason to build once and share.
inline NameTables build_name_tables() {
    NameTables t;
    // The position becomes the low half of the key: with class number 2, position 4 is stored
    // under 0x20004. Class 0 has no row in kOperationNames, so none of its operations gets an
    // entry.
    for (const ClassOperations& c : kOperationNames)
        for (size_t op = 0; op < c.count; ++op)
            t.operations.emplace(lut_key(c.event_class, static_cast<uint32_t>(op)), c.names[op]);
    // Here the low half is the number written in the row, not the loop index: the first row of
    // kQueryInformationFile goes in under 4.
    for (const SubOperations& s : kSubOperationNames)
        for (size_t k = 0; k < s.count; ++k)
            t.sub_operations.emplace(lut_key(s.operation, s.rows[k].val), s.rows[k].name);
    // Different codes may share a text, as 0xC00000BE and 0xC00000C1 both read "BAD NETWORK PATH".
    // The map therefore works in one direction only: a name does not lead back to a single code.
    for (const Entry& row : kResultNames) t.results.emplace(row.val, row.name);
    // Uses the same key as `operations`, so one computed key serves both lookups for an event.
    for (const OperationCategory& row : kOperationCategories)
        t.categories.emplace(lut_key(row.event_class, row.operation), row.category);
    return t;
}
