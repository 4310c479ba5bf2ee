// Event resolution: the texts an event shows (operation, result, path, network endpoints,
// category), each computed by one function that rows, filters and every later rendering share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pml_consts.h"
#include "pml_event.h"
#include "pml_pattern.h"
#include "pml_types.h"
#include "pml_utils.h"

struct ModuleIndex;

using HostnameLut = HostnameMap;
using PortLut = std::unordered_map<uint32_t, std::string>;

// Read-only view of one open log and its name tables, shared by every resolver and scan worker.
struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    const NameTables& names;
    int32_t pvoid_size = 0;
    int32_t tz_offset_seconds = 0;
    int64_t event_total = 0;               // entries of `offsets` that name events
    int64_t events_end = 0;                // where the event records end (PmlReader::events_end)
    const ModuleIndex* modules = nullptr;  // for stack_modules; none: addresses only
    // The log's host and port names for network endpoints in paths (rows and filter rules
    // alike); none: endpoints stay numeric.
    const HostnameLut* hostnames = nullptr;
    const PortLut* ports = nullptr;
};

// One event as every resolver sees it: its file offset and its header (which lies inside the
// file).
struct EventRef {
    int64_t offset = 0;
    pml_event::EventHeader h{};
};

// A module's address range [base, last] (inclusive, so that a module may end at the top of the
// address space) and its file name.
struct ModuleSpan {
    uint64_t base = 0;
    uint64_t last = 0;
    uint64_t reach = 0;  // the highest `last` of this span and those below it
    std::string name;
};

// The modules of each process (by process index), sorted by base, for resolving stack frames.
struct ModuleIndex {
    std::unordered_map<uint32_t, std::vector<ModuleSpan>> by_process;
};
ModuleIndex make_module_index(const ProcessMap& processes);

// Appends the module of each of the event's stack frames (those inside its record), in frame
// order and separated by ", ": the file name of the module of the event's process whose range
// holds the frame, else the frame's address ("0x7ff6a0001000"). `frames` is scratch.
void append_stack_modules(std::string& out, const ScanContext& ctx, const EventRef& ev,
                          int64_t index, std::vector<uint64_t>& frames);

// Bytes the event moved, as its detail's Length says: file reads and writes (the extra block's
// length where there is one) and network events; 0 for every other event.
int64_t transfer_length(const ScanContext& ctx, const EventRef& ev);

// Everything the operation text depends on, as one number (event class, operation, and the
// sub-operation byte or the protocol), so that readers of many events can name each distinct
// operation once.
uint64_t operation_key(const ScanContext& ctx, const EventRef& ev);
constexpr uint64_t kOperationSub = 0x100;  // low byte: the sub-operation byte
constexpr uint64_t kOperationUdp = 0x200;
constexpr uint64_t kOperationTcp = 0x400;
// Appends the operation text of an operation key: the sub-operation's name for file-system
// events that carry one, the protocol before network operations, "<Unknown: N>" for numbers
// without a name.
void append_operation(std::string& out, const ScanContext& ctx, uint64_t key);
// Appends the result text: the result code's name, else "0x%X".
void append_result(std::string& out, const NameLut& results, uint32_t result_code);
// The category: the operation's own, refined by the detail (writes, metadata reads).
Category category_of(const ScanContext& ctx, const EventRef& ev);

// Appends the path text of an event. Network endpoints are numeric unless host and port tables
// are given, in which case known names replace them; `form` says what a lone surrogate becomes.
void append_path(std::string& out, const ScanContext& ctx, const EventRef& ev,
                 const HostnameLut* hostnames = nullptr, const PortLut* ports = nullptr,
                 Utf8Form form = Utf8Form::kLossless);
void append_path(TextBuffer& out, const ScanContext& ctx, const EventRef& ev,
                 const HostnameLut* hostnames, const PortLut* ports, Utf8Form form);

// One end of a network event's connection, as its detail holds it. The local end is the path's
// first endpoint, the remote end its second.
enum class NetSide { kLocal = 0, kRemote = 1 };
struct NetEndpoint {
    const uint8_t* address = nullptr;  // 16 bytes; an IPv4 address fills the first 4
    bool ipv4 = false;
    uint16_t port = 0;
};

// The endpoint of a network event; false for another event, or where the detail is too short
// to hold both endpoints (a damaged event has none rather than a guessed one).
bool network_endpoint(const ScanContext& ctx, const EventRef& ev, NetSide side, NetEndpoint& out);

// Appends an endpoint's address as numeric text: IPv4 in dotted decimal, IPv6 in the canonical
// form of RFC 5952 (lower case, no leading zeros, the longest run of two or more zero groups,
// the first of equals, as "::"; an IPv4-mapped address as ::ffff: and dotted decimal).
void append_address_text(std::string& out, const NetEndpoint& endpoint);

// Whether the event's path (as append_path gives it without names) holds the ASCII, lower-case
// needle where `relation` says, ignoring ASCII case, decided on the stored bytes without
// converting them: 1 or 0, or -1 where the path is not a single stored string (network
// endpoints, directory listings).
int path_test_ascii(const ScanContext& ctx, const EventRef& ev, std::string_view needle_lower,
                    TextRelation relation);

// How many of an event's stack frames lie inside its record: before the next record starts,
// before the offsets array and inside the file. A damaged depth cannot make the stack take in
// other records' bytes or more memory than the log holds.
uint16_t frames_in_record(const ScanContext& ctx, int64_t index, int64_t event_offset,
                          uint16_t depth);

// Appends to `out` the stack frames of event `index` that lie inside its record (as
// frames_in_record counts them), each widened to 64 bits.
void append_stack_frames(std::vector<uint64_t>& out, const ScanContext& ctx, int64_t index,
                         int64_t event_offset, uint16_t depth);

// A property of an event's process by field identifier: the text columns, and the numbers as
// filters compare them (virtualized 0, 1 or another value; is_64_bit 0 or 1). Without a
// process (an index the table does not hold), the empty text or 0.
const std::string& process_text(const PmlProcessInfo* p, int32_t field_id);
int64_t process_number(const PmlProcessInfo* p, int32_t field_id);

// Case-insensitive substring test with ASCII folding (other bytes compare as they are); exact
// for an ASCII needle, which only ASCII letters equal.
bool fast_ci_contains(std::string_view hay, std::string_view needle);
