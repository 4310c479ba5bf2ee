// Hardware floors for the benchmarks: the least work each measured operation must do, written as
// plain loops over the same mapping with the same compiler flags as the extension.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Must be defined before pcre2.h is included: it makes the plain pcre2_ names mean the 8-bit
// library, which matches the UTF-8 std::string texts handed to it below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pml_detail.h"
#include "pml_event.h"
#include "pml_portable.h"
#include "pml_reader.h"
#include "pml_time.h"
#include "pml_utils.h"

namespace py = pybind11;

namespace {

// How many events ahead a scan requests a header. Detail blocks are requested at half this
// distance, because finding one means reading a header that should have arrived by then.
constexpr int64_t kPrefetchDistance = 16;

// A plain handle without a destructor: copies share the same mapping and descriptor, and one
// unmap_file call releases them. The defaults mean "nothing open".
struct Mapping {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int fd = -1;
};

// Maps the whole file read-only. The caller owns the result and must pass it to unmap_file.
Mapping map_file(const std::string& path) {
    Mapping m;
    m.fd = ::open(path.c_str(), O_RDONLY);
    if (m.fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st;
    ::fstat(m.fd, &st);
    m.size = st.st_size;
    // mmap refuses a length of zero, so an empty file ends in the "cannot map" exception and never
    // yields an empty mapping.
    void* p = ::mmap(nullptr, static_cast<size_t>(m.size), PROT_READ, MAP_PRIVATE, m.fd, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    m.data = static_cast<const uint8_t*>(p);
    return m;
}

// Putting the defaults back at the end makes a second call on the same object do nothing.
void unmap_file(Mapping& m) {
    if (m.data) ::munmap(const_cast<uint8_t*>(m.data), static_cast<size_t>(m.size));
    if (m.fd >= 0) ::close(m.fd);
    m = Mapping{};
}

// Expands the file's packed event offsets, five bytes each, into one int64 per event. The event
// count is read at 0x234 and the position of the array at 0x248.
std::vector<int64_t> decode_offsets(const Mapping& m) {
    const uint32_t n = rd_u32(m.data + 0x234);
    const uint8_t* p = m.data + rd_u64(m.data + 0x248);
    std::vector<int64_t> out;
    out.reserve(n);
    // The advice has to come between reserve and resize: reserve obtains the memory without
    // writing to it, and resize then zeroes it, which is when its pages are faulted in.
    advise_huge_pages(out.data(), static_cast<int64_t>(n) * 8);
    out.resize(n);
    // Each entry is a 32-bit low part and a fifth byte of which only the lowest bit counts, as bit
    // 32. A low part of 0x10 with a fifth byte of 0x03 gives 0x100000010.
    for (uint32_t i = 0; i < n; ++i, p += 5)
        out[i] = static_cast<int64_t>(rd_u32(p)) + (static_cast<int64_t>(p[4] & 1) << 32);
    return out;
}

// Open, map, decode the offsets array into a fresh buffer (on huge pages, as the reader's), unmap.
uint64_t open_floor(const std::string& path) {
    // No Python object is touched from here on, so other Python threads can run during the page
    // faults and the decoding.
    py::gil_scoped_release nogil;
    Mapping m = map_file(path);
    const std::vector<int64_t> offsets = decode_offsets(m);
    unmap_file(m);
    return offsets.size();
}

// Lower-cases ASCII letters only: 'A' (65) becomes 'a' (97). Bytes from 0x80 up pass unchanged, so
// the bytes of a multi-byte UTF-8 character are never altered.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Folds only the haystack while comparing, so the needle must already be lower case, as lowered()
// returns it. An empty needle matches every text, even an empty one.
bool contains_folded(const std::string& hay, const std::string& needle_lower) {
    if (needle_lower.empty()) return true;
    if (hay.size() < needle_lower.size()) return false;
    // The length test above keeps this unsigned subtraction from wrapping. A text of 10 bytes and
    // a needle of 4 leave start positions 0 to 6.
    const size_t last = hay.size() - needle_lower.size();
    for (size_t i = 0; i <= last; ++i) {
        if (fold(hay[i]) != needle_lower[0]) continue;
        size_t k = 1;
        while (k < needle_lower.size() && fold(hay[i + k]) == needle_lower[k]) ++k;
        if (k == needle_lower.size()) return true;
    }
    return false;
}

// ASCII needle searched case-insensitively directly on UTF-16LE units.
bool contains_utf16_folded(const uint8_t* units, int32_t count, const std::string& needle_lower) {
    // Lengths here are in UTF-16 units, and `count` is too; only the address passed to rd_u16 is
    // doubled to bytes. An empty needle matches at position 0.
    const int32_t n = static_cast<int32_t>(needle_lower.size());
    for (int32_t i = 0; i + n <= count; ++i) {
        int32_t k = 0;
        while (k < n) {
            const uint16_t u = rd_u16(units + 2 * (i + k));
            // The range test must come before the cast to char. Without it the unit 0x0141 would
            // be cut to 0x41, 'A', and wrongly match an 'a' in the needle.
            if (u > 0x7F || fold(static_cast<char>(u)) != needle_lower[k]) break;
            ++k;
        }
        if (k == n) return true;
    }
    return false;
}

// Points into the mapping and copies nothing, so it is usable only while the file stays mapped.
// `count` is in characters or UTF-16 units, not bytes, and a null `text` means the event has no
// usable path.
struct PathRef {
    const uint8_t* text = nullptr;
    int32_t count = 0;
    bool ascii = false;
};

// Where the path of a file-system or registry event lies (other classes: none).
PathRef locate_path(const uint8_t* buf, int64_t buf_len, int64_t off, int32_t p) {
    PathRef r;
    using namespace pml_event;
    const uint32_t cls = rd_u32(buf + off + kEventClassAt);
    const uint16_t op = rd_u16(buf + off + kOperationAt);
    const uint32_t dsz = rd_u32(buf + off + kDetailsSizeAt);
    const int64_t d = detail_offset(off, rd_u16(buf + off + kStackDepthAt), p);
    // An event without details, or with a block that leaves the file, has no path. Once this
    // passes, positions inside the block need checking against dsz only.
    if (dsz == 0 || d < 0 || d + dsz > buf_len) return r;
    int64_t info_pos, text_pos;
    if (cls == kClassFileSystem) {
        info_pos = fs_path_info_at(p);
        text_pos = fs_path_at(p);
    } else if (cls == kClassRegistry) {
        info_pos = 0;
        text_pos = kRegistryKeyAt + registry_skip_bytes(op);
    } else {
        return r;
    }
    // The two bytes of the info word must lie inside the block before they are read.
    if (info_pos + 2 > dsz) return r;
    const uint16_t info = rd_u16(buf + d + info_pos);
    // The low 15 bits are the length and the high bit selects one-byte characters. 0x8005 is five
    // characters in 5 bytes, 0x0005 is five units in 10 bytes.
    r.count = info & 0x7FFF;
    r.ascii = (info & 0x8000) != 0;
    const int64_t bytes = r.ascii ? r.count : 2 * r.count;
    // A fresh PathRef is returned because r already carries a count and a flag, which must not go
    // out without a text.
    if (text_pos + bytes > dsz) return PathRef{};
    r.text = buf + d + text_pos;
    return r;
}

// Replaces the content of `out` but lets it keep its capacity, so a scan reusing one string seldom
// allocates. An event without a path gives an empty string.
void path_to_utf8(const PathRef& r, std::string& out) {
    out.clear();
    if (!r.text) return;
    if (r.ascii) {
        out.append(reinterpret_cast<const char*>(r.text), static_cast<size_t>(r.count));
    } else {
        append_utf16le_as_utf8(out, r.text, r.count);
    }
}

// ---------------------------------------------------------------------------------------
// Typed columns: timestamp, duration, tid, pid, process_name, operation, result, path
// ---------------------------------------------------------------------------------------

constexpr uint32_t kStatusPending = 0x103;
// FILETIME counts ticks of 100 ns from 1601; this is the tick count at the start of 1970, the zero
// of the timestamp column.
constexpr uint64_t kFiletimeUnixEpoch = pml_time::kUnixEpochTicks;
// FILETIMEs whose nanoseconds since 1970 fit an int64: epoch +- INT64_MAX / 100 ticks.
constexpr uint64_t kFiletimeReach = static_cast<uint64_t>(INT64_MAX / 100);
// Lower end of the accepted range. fill_columns subtracts it from a timestamp and checks both ends
// of the range with one unsigned comparison.
constexpr uint64_t kFiletimeLowest = kFiletimeUnixEpoch - kFiletimeReach;
// The largest duration that survives the multiplication by 100: 92233720368547758 ticks give
// 9223372036854775800 ns, just below INT64_MAX.
constexpr uint64_t kMaxDurationTicks = static_cast<uint64_t>(INT64_MAX / 100);
// The operation key's tag: the sub-operation byte (file system), the protocol (network).
constexpr uint64_t kOperationSub = 0x100;
// The protocol tags lie above the range 0x100 to 0x1FF that kOperationSub and its byte can
// produce, so the three kinds never collide. All of them fit the 16 bits below the operation
// number.
constexpr uint64_t kOperationUdp = 0x200;
constexpr uint64_t kOperationTcp = 0x400;

// A 16-byte network address as stored in the detail and in the host table.
struct Address {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool operator==(const Address& o) const { return lo == o.lo && hi == o.hi; }
};

// `hi` is multiplied before the two halves are combined. With a bare xor, every address whose
// halves are equal would hash to 0.
struct AddressHash {
    size_t operator()(const Address& a) const {
        return static_cast<size_t>((a.lo ^ (a.hi * 0x9E3779B97F4A7C15ULL)) * 0xC2B2AE3D27D4EB4FULL);
    }
};

// Both the host table's keys and the addresses in event details are loaded through this function,
// so equal bytes give equal Address values.
Address address_at(const uint8_t* p) {
    return {rd_u64(p), rd_u64(p + 8)};
}

// What the columns need from the log's tables, read once: pid and name index by process index,
// and the host and port names of network endpoints.
class EventTables {
  public:
    // `name` is a dictionary index and not text; 0 stands for the empty name.
    struct Process {
        int64_t pid = 0;
        int32_t name = 0;
    };

    // The reader lives only during construction; what the columns need is kept in this object's
    // own containers. Nothing changes them afterwards, so the fill threads can share one instance
    // without a lock.
    explicit EventTables(const std::string& path) {
        PmlReader reader(path);
        // The empty name is entered first to reserve index 0, which the gaps in processes_,
        // unknown_ and the rows of unreadable headers all use.
        std::unordered_map<std::string, int32_t> names{{"", 0}};
        // A first pass finds the highest process index, so that the lookup per event is a plain
        // array access. Indices absent from the table keep the default Process.
        uint32_t top = 0;
        for (const auto& [index, p] : reader.process_table()) top = std::max(top, index + 1);
        processes_.assign(top, Process{});
        for (const auto& [index, p] : reader.process_table()) {
            // The size is taken before emplace inserts, so a new name gets the next number and a
            // known one keeps its own. Processes named a, b, a receive 1, 2, 1.
            const auto it = names.emplace(p.process_name, static_cast<int32_t>(names.size())).first;
            processes_[index] = {p.process_id, it->second};
        }
        // Eight groups of four digits and seven colons make 32 + 7 = 39 characters, more than the
        // 15 of the longest dotted IPv4 address.
        size_t longest_host = 39;  // eight groups of four hex digits
        for (const auto& [key, name] : reader.hostnames()) {
            // An empty name is left out so that host() returns null for it and the address itself
            // is printed.
            if (name.empty()) continue;
            hosts_[address_at(key.data())] = name;
            longest_host = std::max(longest_host, name.size());
        }
        // A port without a name is printed as a number of at most five digits, 65535.
        size_t longest_port = 5;
        for (const auto& [key, name] : reader.ports()) {
            ports_[key] = name;
            longest_port = std::max(longest_port, name.size());
        }
        // Two endpoints, each a host, a colon and a port, and the four characters of " -> ". With
        // no longer names in the tables this is 2 * (39 + 1 + 5) + 4 = 94 bytes. append_path
        // writes without further checks, so any change to the text format must be reflected here.
        endpoints_room_ = 2 * (longest_host + 1 + longest_port) + 4;
    }

    // An index beyond the table gives unknown_ instead of failing. The reference stays good as
    // long as the EventTables object lives.
    const Process& process(uint32_t index) const {
        return index < processes_.size() ? processes_[index] : unknown_;
    }
    // Null means that no name is known and the caller must print the address. The pointer leads
    // into the map, so it lasts as long as this object.
    const std::string* host(const Address& a) const {
        const auto it = hosts_.find(a);
        return it == hosts_.end() ? nullptr : &it->second;
    }
    // The key is the port number doubled, plus one for TCP; append_path builds it that way.
    const std::string* port(uint32_t key) const {
        const auto it = ports_.find(key);
        return it == ports_.end() ? nullptr : &it->second;
    }
    // The longest "source -> destination" text these tables can give.
    size_t endpoints_room() const { return endpoints_room_; }

  private:
    std::vector<Process> processes_;
    Process unknown_{};  // pid 0, the empty name
    std::unordered_map<Address, std::string, AddressHash> hosts_;
    std::unordered_map<uint32_t, std::string> ports_;
    size_t endpoints_room_ = 0;
};

// Dictionary indices of numeric keys, in order of first sight: open addressing with linear
// probing, doubled at half full (a log holds a few dozen operations and result codes).
class KeyIndex {
  public:
    // The slot count must be a power of two, since masking with size - 1 replaces a modulo.
    // Doubling in grow() keeps it so.
    KeyIndex() : slots_(64) {}

    // Returns the key's index and assigns the next free one when the key is new. At least half of
    // the slots are empty, so the probing always reaches either the key or a free slot.
    int32_t index_of(uint64_t key) {
        for (size_t s = slot_of(key);; s = (s + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[s];
            // Occupancy is judged by the index, not by the key, because 0 is a real key:
            // fill_columns looks it up for unreadable events.
            if (slot.index >= 0) {
                if (slot.key == key) return slot.index;
                continue;
            }
            // Checked only when a key is about to be added. In 64 slots the 32nd key still fits (2
            // * 32 = 64), while the 33rd first doubles the table to 128.
            if (2 * (keys_.size() + 1) > slots_.size()) {
                grow();
                // grow() replaces the slots, which leaves the reference `slot` dangling and the
                // probe position meaningless, so the search starts again. It recurses once at
                // most, as the doubled table has room.
                return index_of(key);
            }
            slot = {key, static_cast<int32_t>(keys_.size())};
            keys_.push_back(key);
            return slot.index;
        }
    }
    const std::vector<uint64_t>& keys() const { return keys_; }

  private:
    struct Slot {
        uint64_t key = 0;
        int32_t index = -1;
    };

    size_t slot_of(uint64_t key) const {
        // Takes the slot from bit 32 of the product upwards. The low bits of a product depend only
        // on the low bits of the key, and operation keys that differ only in their class differ
        // from bit 32 up.
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1);
    }
    // Rebuilds the slots from keys_, where a key's position is its index, so indices already
    // written to a column stay correct. The keys are distinct, so finding an empty slot is enough
    // and no comparison is needed.
    void grow() {
        slots_.assign(2 * slots_.size(), Slot{});
        for (size_t k = 0; k < keys_.size(); ++k) {
            size_t s = slot_of(keys_[k]);
            while (slots_[s].index >= 0) s = (s + 1) & (slots_.size() - 1);
            slots_[s] = {keys_[k], static_cast<int32_t>(k)};
        }
    }

    std::vector<Slot> slots_;
    std::vector<uint64_t> keys_;
};

// String bytes, written through a pointer: room is asked for once per value, never per byte.
class ByteBuffer {
  public:
    // The minimum keeps the capacity above zero, which the doubling in room() builds on, and means
    // data_ is never null after construction.
    explicit ByteBuffer(size_t capacity) { grow_to(std::max<size_t>(capacity, 4096)); }
    ~ByteBuffer() { std::free(data_); }
    // The buffer owns data_ and frees it, so a member-wise copy would free the same block twice.
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Returns a place where n bytes may be written. They count only after commit(), and a later
    // room() call may move the block, so a pointer must not be kept across it. Growing at least
    // twofold keeps the total copying proportional to the bytes stored.
    char* room(size_t n) {
        if (capacity_ - size_ < n) grow_to(std::max(2 * capacity_, size_ + n));
        return data_ + size_;
    }
    // `end` must derive from the pointer that the latest room() returned; passing that pointer
    // back unmoved adds nothing.
    void commit(const char* end) { size_ = static_cast<size_t>(end - data_); }
    // Meant for going back to an earlier size; the memory is kept.
    void truncate(size_t size) { size_ = size; }
    size_t size() const { return size_; }
    const char* data() const { return data_; }

  private:
    void grow_to(size_t capacity) {
        // With a null data_ this acts as malloc. When it fails the old block is still valid and
        // still owned by data_, so the destructor can free it.
        void* p = std::realloc(data_, capacity);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
    }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Validity bits, one byte stored every eight values.
class BitWriter {
  public:
    explicit BitWriter(uint8_t* out) : out_(out) {}
    void put(int64_t k, bool on) {
        // The first value goes into the lowest bit, the order Arrow prescribes for validity
        // bitmaps.
        acc_ |= static_cast<uint8_t>(on) << (k & 7);
        if ((k & 7) == 7) {
            out_[k >> 3] = acc_;
            acc_ = 0;
        }
    }
    void finish(int64_t n) {
        // For 10 values, put() stored byte 0 at position 7 and this stores byte 1 with two bits
        // used. When the count is a multiple of 8 nothing is left over.
        if (n & 7) out_[n >> 3] = acc_;
    }

  private:
    uint8_t* out_;
    uint8_t acc_ = 0;
};

// Plain new[] leaves the numbers unset, so allocating does not write to the memory and its first
// write is the column fill itself. Every element has to be written before it is read.
template <typename T>
std::unique_ptr<T[]> uninitialized(int64_t n) {
    return std::unique_ptr<T[]>(new T[static_cast<size_t>(std::max<int64_t>(n, 1))]);
}

// The eight columns of a run of events, as Arrow lays them out: int64 nanoseconds with validity
// bits, int64 integers, int32 dictionary indices, int64 string offsets and UTF-8 bytes. The
// dictionaries' own texts (a few dozen short names) are left out.
struct ColumnChunk {
    // `capacity` must stay the first member declared, since the other initializers use it. The
    // offsets need one entry more than the events, and capacity / 8 + 1 bytes always hold the
    // bits: 10 events get 2 bytes. The 64 path bytes per event are only a starting size, as the
    // buffer grows.
    explicit ColumnChunk(int64_t events)
        : capacity(events),
          timestamp(uninitialized<int64_t>(capacity)),
          duration(uninitialized<int64_t>(capacity)),
          tid(uninitialized<int64_t>(capacity)),
          pid(uninitialized<int64_t>(capacity)),
          path_offsets(uninitialized<int64_t>(capacity + 1)),
          timestamp_valid(uninitialized<uint8_t>(capacity / 8 + 1)),
          duration_valid(uninitialized<uint8_t>(capacity / 8 + 1)),
          process_name(uninitialized<int32_t>(capacity)),
          operation(uninitialized<int32_t>(capacity)),
          result(uninitialized<int32_t>(capacity)),
          path(static_cast<size_t>(capacity) * 64) {}

    // Empties the chunk for `events` values (at most its capacity) and fresh dictionaries.
    void reset(int64_t events) {
        n = events;
        // Drops the length but keeps the memory, so a reused chunk seldom has to grow its path
        // buffer again. The other columns need no clearing because fill_columns writes every row.
        path.truncate(0);
        operations = KeyIndex();
        results = KeyIndex();
    }

    int64_t capacity;
    int64_t n = 0;
    std::unique_ptr<int64_t[]> timestamp, duration, tid, pid, path_offsets;
    std::unique_ptr<uint8_t[]> timestamp_valid, duration_valid;
    std::unique_ptr<int32_t[]> process_name, operation, result;
    ByteBuffer path;
    // These dictionaries belong to this chunk alone: the same index can mean different keys in two
    // chunks.
    KeyIndex operations, results;
};

// Events per record batch of the project's tables.
constexpr int64_t kTableBatch = 65536;

// Column buffers, one set per thread. A table handed to the caller lives in memory obtained
// for it: the freed memory of an earlier table goes back to the system (large blocks are
// unmapped, arenas trimmed), so its pages are faulted in and zeroed again. The floor of such a
// read therefore fills fresh buffers (`fresh`); buffers kept from one fill to the next measure
// the loop alone.
struct ChunkPool {
    std::mutex busy;  // one fill at a time
    // Indexed by thread number. It must be resized before the threads start, as they call take()
    // at the same time and each may touch only its own element.
    std::vector<std::unique_ptr<ColumnChunk>> chunks;

    // The chunk of thread `slot` (sized beforehand), emptied for `events` values.
    ColumnChunk& take(size_t slot, int64_t events) {
        std::unique_ptr<ColumnChunk>& c = chunks[slot];
        // A chunk that is large enough is reused, otherwise a new one replaces it. Capacity never
        // shrinks from one fill to the next.
        if (!c || c->capacity < events) c = std::make_unique<ColumnChunk>(events);
        c->reset(events);
        return *c;
    }
};

ChunkPool& chunk_pool() {
    // One pool for the whole process, created on first use and shared by all LogView objects,
    // which is why its mutex is needed.
    static ChunkPool pool;
    return pool;
}

// Reads the bit order that BitWriter writes, lowest bit first.
bool bit(const uint8_t* bits, int64_t k) {
    return (bits[k >> 3] >> (k & 7)) & 1;
}

// UTF-16LE units as UTF-8 up to the first zero unit, into room for three bytes a unit. A lone
// surrogate becomes U+FFFD: Arrow strings are valid UTF-8.
char* put_utf16(char* w, const uint8_t* s, int32_t count) {
    for (int32_t j = 0; j < count; ++j) {
        const uint32_t c = rd_u16(s + 2 * static_cast<int64_t>(j));
        // One comparison covers 1 to 0x7F: for a zero unit the unsigned subtraction wraps to
        // 0xFFFFFFFF and fails the test, so zero reaches the next branch.
        if (c - 1 < 0x7F) {
            *w++ = static_cast<char>(c);
        } else if (c == 0) {
            break;
        } else if (c < 0x800) {
            // Two bytes carry 5 + 6 bits: 0xE9 becomes 0xC3 0xA9.
            w[0] = static_cast<char>(0xC0 | (c >> 6));
            w[1] = static_cast<char>(0x80 | (c & 0x3F));
            w += 2;
        } else if (c < 0xD800 || c > 0xDFFF) {
            w = put_utf8_3(w, c);
        } else {
            // A high surrogate in the last position gets 0 as its partner, which fails the test
            // below without reading past the string.
            const uint32_t low = j + 1 < count ? rd_u16(s + 2 * static_cast<int64_t>(j) + 2) : 0;
            // True for a low surrogate that comes first and for a high one without a low one
            // behind it. Only this unit is consumed, so the next one is still converted on its
            // own.
            if (c > 0xDBFF || (low & 0xFC00) != 0xDC00) {
                w = put_utf8_3(w, 0xFFFD);
                continue;
            }
            // Each surrogate gives ten bits. 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600, written as F0 9F 98 80. Four bytes for two units stay within the three
            // bytes a unit that the caller reserved.
            const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            w[0] = static_cast<char>(0xF0 | (cp >> 18));
            w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            w[3] = static_cast<char>(0x80 | (cp & 0x3F));
            w += 4;
            // Skips the low surrogate just used; without this it would be seen again as a lone
            // one.
            ++j;
        }
    }
    return w;
}

// One-byte characters as UTF-8 (Latin-1), without their trailing zero bytes.
char* put_latin1(char* w, const uint8_t* s, int32_t count) {
    while (count > 0 && s[count - 1] == 0) --count;
    // Zero bytes in front of the last nonzero one are kept, whereas put_utf16 stops at the first
    // zero. A character takes two bytes at most.
    for (int32_t j = 0; j < count; ++j) {
        const uint8_t c = s[j];
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
        } else {
            w[0] = static_cast<char>(0xC0 | (c >> 6));
            w[1] = static_cast<char>(0x80 | (c & 0x3F));
            w += 2;
        }
    }
    return w;
}

// Digits come out lowest first, so they are collected and then copied backwards. The array holds
// the ten digits of the largest uint32, and the do loop makes 0 print as "0".
char* put_decimal(char* w, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *w++ = digits[--n];
    return w;
}

// Like the other put_ functions it writes no terminating zero, checks no room and returns the
// position after its last byte, so that calls can be chained.
char* put_text(char* w, const std::string& s) {
    std::memcpy(w, s.data(), s.size());
    return w + s.size();
}

// Uses only the first 4 bytes of the 16-byte address field and writes 15 characters at most.
char* put_ipv4(char* w, const uint8_t* raw) {
    for (int k = 0; k < 4; ++k) {
        if (k > 0) *w++ = '.';
        w = put_decimal(w, raw[k]);
    }
    return w;
}

// Eight groups of four lower-case hex digits.
char* put_ipv6(char* w, const uint8_t* raw) {
    // Zero groups are neither shortened nor dropped, so the length is always 39: fifteen zero
    // bytes and a 1 print as seven groups of 0000 and then 0001.
    static constexpr char kHex[] = "0123456789abcdef";
    for (int k = 0; k < 16; ++k) {
        if (k > 0 && k % 2 == 0) *w++ = ':';
        *w++ = kHex[raw[k] >> 4];
        *w++ = kHex[raw[k] & 0xF];
    }
    return w;
}

// A detail string (info word: count, high bit for one-byte characters) stored at `pos` of a
// block of `size` bytes, as UTF-8; nothing when it is empty or runs past the block.
void put_stored(ByteBuffer& out, const uint8_t* block, int64_t size, int64_t pos, uint16_t info) {
    const int32_t count = info & 0x7FFF;
    const bool one_byte = (info & 0x8000) != 0;
    // The byte length is worked out in 64 bits before it is compared with the block size.
    // Returning here leaves `out` unchanged, and append_path detects that by comparing sizes.
    if (count == 0 || pos + (one_byte ? count : 2 * static_cast<int64_t>(count)) > size) return;
    // Three bytes a unit is the worst case for UTF-16 and more than the two that Latin-1 needs, so
    // one request serves both forms.
    char* w = out.room(3 * static_cast<size_t>(count));
    out.commit(one_byte ? put_latin1(w, block + pos, count) : put_utf16(w, block + pos, count));
}

// Owns the compiled pattern. Matching does not modify it, so all threads of a scan share one
// Regex.
struct Regex {
    pcre2_code* code = nullptr;
    explicit Regex(const std::string& pattern) {
        int err = 0;
        PCRE2_SIZE at = 0;
        // The length is passed explicitly, so a zero byte does not end the pattern. Without a UTF
        // option the matching works on bytes, and DOLLAR_ENDONLY makes `$` match only at the very
        // end, not before a final newline.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &err, &at, nullptr);
        if (!code) throw std::runtime_error("bad pattern");
        // The result can be ignored: when no JIT code is produced, pcre2_match interprets the
        // pattern and finds the same matches, only more slowly.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    ~Regex() { pcre2_code_free(code); }
};

// Holds the mapping and the decoded offsets for its whole life. The scans split the offsets among
// threads, test each header with valid() or header_fits before reading it, and add up one partial
// result per thread.
class LogView {
  public:
    explicit LogView(const std::string& path)
        : map_(map_file(path)), offsets_(decode_offsets(map_)) {
        // A nonzero header word selects 8, zero selects 4. The helpers that compute positions
        // inside detail blocks take this value, so it must be set before any scan.
        pvoid_ = rd_u32(map_.data + 0x008) != 0 ? 8 : 4;
    }
    ~LogView() { unmap_file(map_); }

    // Reads the header fields a header-only filter needs and applies the same test.
    uint64_t header_scan(uint32_t event_class, uint16_t operation, py::bytes mask_bytes,
                         int threads) {
        // Copied while the GIL is still held, because parallel() releases it and the threads must
        // not touch a Python object.
        const std::string mask = mask_bytes;
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                // Requested before the current header is tested, so that skipped events do not
                // interrupt the stream of requests.
                prefetch(i + kPrefetchDistance, hi);
                const int64_t off = offsets_[i];
                if (!pml_event::header_fits(off, map_.size)) continue;
                const uint8_t* e = map_.data + off;
                const uint32_t proc = rd_u32(e + pml_event::kProcessIndexAt);
                // The mask has one byte per process index and a nonzero byte selects that process.
                // The length test must come before mask[proc]: an index beyond the mask counts as
                // not selected.
                if (rd_u32(e + pml_event::kEventClassAt) == event_class &&
                    rd_u16(e + pml_event::kOperationAt) == operation && proc < mask.size() &&
                    mask[proc])
                    ++hits;
            }
            return hits;
        });
    }

    uint64_t path_substring_scan(const std::string& needle, int threads) {
        // Lowered once here, since contains_folded folds only the haystack.
        const std::string lower = lowered(needle);
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            // One string per thread, reused for all its events, so the scan is not dominated by
            // allocations.
            std::string text;
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                // An event without a path gives an empty text, which is still tested, so an empty
                // needle counts every event with a readable header.
                path_to_utf8(locate_path(map_.data, map_.size, offsets_[i], pvoid_), text);
                hits += contains_folded(text, lower);
            }
            return hits;
        });
    }

    uint64_t path_utf16_scan(const std::string& needle, int threads) {
        // Compares UTF-16 paths where they lie in the mapping, without converting them first. Each
        // needle byte is compared with one unit that must be below 0x80, so a needle with other
        // characters finds nothing in such paths.
        const std::string lower = lowered(needle);
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                const PathRef r = locate_path(map_.data, map_.size, offsets_[i], pvoid_);
                // Events without a path are skipped here, so an empty needle does not count them.
                if (!r.text) continue;
                if (r.ascii) {
                    hits += contains_folded(
                        std::string(reinterpret_cast<const char*>(r.text), r.count), lower);
                } else {
                    hits += contains_utf16_folded(r.text, r.count, lower);
                }
            }
            return hits;
        });
    }

    uint64_t path_regex_scan(const std::string& pattern, int threads) {
        // Compiled once on the calling thread before any worker starts, so a bad pattern raises
        // its exception there.
        Regex re(pattern);
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            // Match data is written by every match, so each thread needs its own, while the
            // compiled pattern is shared. Creating it from the pattern gives it room for all
            // capture groups.
            pcre2_match_data* md = pcre2_match_data_create_from_pattern(re.code, nullptr);
            std::string text;
            uint64_t hits = 0;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                path_to_utf8(locate_path(map_.data, map_.size, offsets_[i], pvoid_), text);
                // Zero or more means a match. "No match" and every error are negative, so both
                // count as no hit.
                hits += pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                    0, 0, md, nullptr) >= 0;
            }
            pcre2_match_data_free(md);
            return hits;
        });
    }

    // Builds every event's detail text once, matching nothing.
    uint64_t detail_build_scan(int threads) {
        return parallel(threads, [&](int64_t lo, int64_t hi) {
            uint64_t bytes = 0;
            std::string text;
            for (int64_t i = lo; i < hi; ++i) {
                prefetch_detail(i, hi);
                if (!valid(i)) continue;
                detail_json_into(text, map_.data, map_.size, offsets_[i], pvoid_, 0);
                bytes += text.size();
            }
            return bytes;
        });
    }

    // Fills the eight typed columns of every event, one chunk of events per thread, and returns
    // the path bytes written. `fresh`: into new buffers of kTableBatch events each, kept until
    // the call ends and then freed, as a table of record batches is made and later dropped.
    uint64_t columns_fill(const EventTables& tables, int threads, bool fresh) {
        // The GIL is released before the wait for the mutex and, as locals are destroyed in
        // reverse order, taken back after the mutex is free. A thread waiting with the GIL held
        // would stop the current owner from getting it back.
        py::gil_scoped_release nogil;
        if (fresh) return fill_fresh(tables, threads);
        ChunkPool& pool = chunk_pool();
        const std::lock_guard<std::mutex> hold(pool.busy);
        return fill_pool(pool, tables, threads);
    }

    // The same fill, then sums and counts over the filled columns, to compare with the
    // project's table: rows, tid and pid sums, timestamp range, nulls, path bytes, and the
    // events of each operation key, result code and process name.
    py::dict columns_summary(const EventTables& tables, int threads) {
        ChunkPool& pool = chunk_pool();
        // The lock is taken later, inside the block without the GIL, but declared out here so that
        // it also covers the reading of the chunks. Otherwise another fill could overwrite them
        // during the summary.
        std::unique_lock<std::mutex> hold(pool.busy, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            hold.lock();
            fill_pool(pool, tables, threads);
        }
        std::vector<const ColumnChunk*> chunks;
        // Only the chunks of this fill are read, with the same lower limit of one as in fill_pool.
        // The pool can hold more chunks, with old rows, from an earlier call with more threads.
        for (size_t t = 0; t < static_cast<size_t>(std::max(1, threads)); ++t)
            chunks.push_back(pool.chunks[t].get());
        int64_t rows = 0, tid_sum = 0, pid_sum = 0, duration_sum = 0;
        int64_t timestamp_nulls = 0, duration_nulls = 0;
        // When every timestamp is null these starting values are returned unchanged, with the
        // minimum above the maximum.
        int64_t timestamp_min = INT64_MAX, timestamp_max = INT64_MIN;
        uint64_t path_bytes = 0, path_byte_sum = 0;
        std::unordered_map<uint64_t, int64_t> operations, results, names;
        for (const auto& c : chunks) {
            rows += c->n;
            // Rows are counted by index in small arrays first and translated to keys once per
            // chunk, since each chunk numbers its operations and results by itself. This also
            // spares a hash lookup per row for both columns.
            std::vector<int64_t> op_count(c->operations.keys().size());
            std::vector<int64_t> result_count(c->results.keys().size());
            for (int64_t k = 0; k < c->n; ++k) {
                tid_sum += c->tid[k];
                pid_sum += c->pid[k];
                // The value under a null is stored as 0, which would spoil the minimum if the bit
                // were not tested first.
                if (bit(c->timestamp_valid.get(), k)) {
                    timestamp_min = std::min(timestamp_min, c->timestamp[k]);
                    timestamp_max = std::max(timestamp_max, c->timestamp[k]);
                } else {
                    ++timestamp_nulls;
                }
                if (bit(c->duration_valid.get(), k)) {
                    duration_sum += c->duration[k];
                } else {
                    ++duration_nulls;
                }
                ++op_count[c->operation[k]];
                ++result_count[c->result[k]];
                // Name indices come from EventTables and mean the same in all chunks, so they can
                // be added up without translation.
                ++names[static_cast<uint64_t>(c->process_name[k])];
            }
            for (size_t j = 0; j < op_count.size(); ++j)
                operations[c->operations.keys()[j]] += op_count[j];
            for (size_t j = 0; j < result_count.size(); ++j)
                results[c->results.keys()[j]] += result_count[j];
            // The offset after the last value is the number of path bytes in the chunk.
            path_bytes += static_cast<uint64_t>(c->path_offsets[c->n]);
            // A sum over all bytes reveals differing content even when the lengths agree, and it
            // does not depend on how the events were split into chunks.
            for (size_t j = 0; j < c->path.size(); ++j)
                path_byte_sum += static_cast<uint8_t>(c->path.data()[j]);
        }
        py::dict out;
        out["rows"] = rows;
        out["tid_sum"] = tid_sum;
        out["pid_sum"] = pid_sum;
        out["timestamp_nulls"] = timestamp_nulls;
        out["timestamp_min"] = timestamp_min;
        out["timestamp_max"] = timestamp_max;
        out["duration_nulls"] = duration_nulls;
        out["duration_sum"] = duration_sum;
        out["path_bytes"] = path_bytes;
        out["path_byte_sum"] = path_byte_sum;
        out["operation_counts"] = as_dict(operations);
        out["result_counts"] = as_dict(results);
        out["process_name_counts"] = as_dict(names);
        return out;
    }

  private:
    // Requests the header of event i early: the scans wait on memory, not on arithmetic.
    void prefetch(int64_t i, int64_t hi) const {
        // `hi` bounds the look-ahead, and the header test keeps the requested addresses inside the
        // mapping.
        if (i >= hi || !valid(i)) return;
        PML_PREFETCH(map_.data + offsets_[i]);
        // A header can straddle two cache lines, so its last byte is requested as well.
        PML_PREFETCH(map_.data + offsets_[i] + pml_event::kHeaderSize - 1);
    }

    // Also requests the detail block of event i, whose header was requested earlier.
    void prefetch_detail(int64_t i, int64_t hi) const {
        prefetch(i + kPrefetchDistance, hi);
        // Eight events ahead: the header of this event was requested eight steps earlier, so
        // reading its stack depth here should seldom wait.
        const int64_t near = i + kPrefetchDistance / 2;
        if (near >= hi || !valid(near)) return;
        const int64_t d = pml_event::detail_offset(
            offsets_[near], rd_u16(map_.data + offsets_[near] + pml_event::kStackDepthAt), pvoid_);
        if (d + 128 > map_.size) return;
        // The first byte, the 64th and the last of 128 bytes touch every 64-byte cache line of
        // that range, however the block is aligned.
        PML_PREFETCH(map_.data + d);
        PML_PREFETCH(map_.data + d + 64);
        PML_PREFETCH(map_.data + d + 127);
    }

    // The scans must ask this before they read a header field; it tests the header only and says
    // nothing about the detail block.
    bool valid(int64_t i) const { return pml_event::header_fits(offsets_[i], map_.size); }

    // Fills the pool's chunks, one per thread; returns the path bytes.
    uint64_t fill_pool(ChunkPool& pool, const EventTables& tables, int threads) {
        threads = std::max(1, threads);
        // Resizing must be finished before the threads start, because it can move the elements
        // that take() uses. The vector only grows, so chunks of earlier fills are kept.
        if (pool.chunks.size() < static_cast<size_t>(threads)) pool.chunks.resize(threads);
        std::vector<uint64_t> bytes(threads, 0);
        each_chunk(threads, [&](int t, int64_t lo, int64_t hi) {
            // Called even for an empty range, so each of the first `threads` chunks exists and has
            // a current row count afterwards; columns_summary depends on this.
            ColumnChunk& c = pool.take(t, hi - lo);
            fill_columns(tables, lo, hi, c);
            bytes[t] = c.path.size();
        });
        uint64_t total = 0;
        for (uint64_t b : bytes) total += b;
        return total;
    }

    uint64_t fill_fresh(const EventTables& tables, int threads) {
        threads = std::max(1, threads);
        // Holds every batch until the function returns, so memory freed by one batch cannot be
        // reused for the next. Each thread appends only to its own inner vector.
        std::vector<std::vector<std::unique_ptr<ColumnChunk>>> made(threads);
        std::vector<uint64_t> bytes(threads, 0);
        each_chunk(threads, [&](int t, int64_t lo, int64_t hi) {
            // A range of 150000 events gives batches of 65536, 65536 and 18928; an empty range
            // gives none. Batches start anew at each thread's range.
            for (int64_t a = lo; a < hi; a += kTableBatch) {
                const int64_t b = std::min(hi, a + kTableBatch);
                made[t].push_back(std::make_unique<ColumnChunk>(b - a));
                ColumnChunk& c = *made[t].back();
                c.reset(b - a);
                fill_columns(tables, a, b, c);
                bytes[t] += c.path.size();
            }
        });
        uint64_t total = 0;
        for (uint64_t n : bytes) total += n;
        return total;
    }

    // The events [lo, hi) into `c`. A header outside the file gives a row of nulls and zeros.
    void fill_columns(const EventTables& tables, int64_t lo, int64_t hi, ColumnChunk& c) const {
        using namespace pml_event;
        BitWriter timestamp_valid(c.timestamp_valid.get());
        BitWriter duration_valid(c.duration_valid.get());
        // Value k occupies the bytes from offset k to offset k + 1, so the first offset is 0 and
        // each row below writes only its end.
        c.path_offsets[0] = 0;
        for (int64_t i = lo; i < hi; ++i) {
            prefetch_detail(i, hi);
            const int64_t k = i - lo;
            // An unreadable event still gets a complete row, because row k must be event lo + k in
            // every column. Each BitWriter also needs exactly one put() per row.
            if (!valid(i)) {
                c.timestamp[k] = c.duration[k] = c.tid[k] = c.pid[k] = 0;
                timestamp_valid.put(k, false);
                duration_valid.put(k, false);
                c.process_name[k] = 0;
                // Looking up key 0 enters it in the chunk's dictionary if it is new, so the stored
                // index always refers to an existing key.
                c.operation[k] = c.operations.index_of(0);
                c.result[k] = c.results.index_of(0);
                c.path_offsets[k + 1] = static_cast<int64_t>(c.path.size());
                continue;
            }
            const int64_t off = offsets_[i];
            const EventHeader h = read_header(map_.data + off);
            // One unsigned comparison tests both ends: a timestamp below the lowest accepted one
            // wraps to a huge number and fails just as one beyond the upper end does.
            const bool dated = h.timestamp - kFiletimeLowest <= 2 * kFiletimeReach;
            // The cast turns the wrapped difference of a date before 1970 into a negative number:
            // 3 ticks before the epoch give -300 ns, 5 ticks after it give 500 ns.
            c.timestamp[k] =
                dated ? static_cast<int64_t>(h.timestamp - kFiletimeUnixEpoch) * 100 : 0;
            timestamp_valid.put(k, dated);
            // An operation still pending has no final duration, so its value is null, as is one
            // too long for int64 nanoseconds.
            const bool timed = h.result_code != kStatusPending && h.duration <= kMaxDurationTicks;
            c.duration[k] = timed ? static_cast<int64_t>(h.duration) * 100 : 0;
            duration_valid.put(k, timed);
            c.tid[k] = h.tid;
            const EventTables::Process& proc = tables.process(h.process_index);
            c.pid[k] = proc.pid;
            c.process_name[k] = proc.name;
            // Not checked here: operation_key and append_path each test it against the file before
            // they read the block.
            const int64_t d = detail_offset(off, h.stack_depth, pvoid_);
            c.operation[k] = c.operations.index_of(operation_key(h, d));
            c.result[k] = c.results.index_of(h.result_code);
            append_path(tables, h, d, c.path);
            // Written whether or not append_path added anything; a row without a path repeats the
            // previous end and so is an empty string.
            c.path_offsets[k + 1] = static_cast<int64_t>(c.path.size());
        }
        // c.n was set by reset() and must equal hi - lo, or the last partial byte of the bits
        // would go to the wrong place.
        timestamp_valid.finish(c.n);
        duration_valid.finish(c.n);
    }

    // Event class, operation, and the sub-operation byte (file system) or protocol (network).
    uint64_t operation_key(const pml_event::EventHeader& h, int64_t d) const {
        using namespace pml_event;
        // Stays 0 for other classes and when the detail is missing or outside the file, so such an
        // event still gets a usable key.
        uint64_t tag = 0;
        if (h.event_class == kClassNetwork && h.details_size >= 2 && d >= 0 && d + 2 <= map_.size)
            tag = (rd_u16(map_.data + d) & kNetTcp) ? kOperationTcp : kOperationUdp;
        if (h.event_class == kClassFileSystem && h.details_size != 0 && d >= 0 && d < map_.size)
            tag = kOperationSub | map_.data[d];
        // The three parts occupy separate bits: the class from bit 32, the operation in bits 16 to
        // 31, the tag below. Class 1 with operation 2 and no tag gives 0x100020000.
        return (static_cast<uint64_t>(h.event_class) << 32) |
               (static_cast<uint64_t>(h.operation) << 16) | tag;
    }

    // The path of an event whose detail block starts at `d`: the stored string of file-system,
    // registry and process events (a directory listing adds its pattern), the endpoints of
    // network events.
    void append_path(const EventTables& tables, const pml_event::EventHeader& h, int64_t d,
                     ByteBuffer& out) const {
        using namespace pml_event;
        const int64_t size = h.details_size;
        // The single test of the block against the file. Everything below compares positions with
        // `size` only, which is enough once this has passed.
        if (size == 0 || size > INT32_MAX || d < 0 || d + size > map_.size) return;
        const uint8_t* b = map_.data + d;
        switch (h.event_class) {
            case kClassFileSystem: {
                const int64_t info_at = fs_path_info_at(pvoid_);
                if (size < info_at + 4) return;
                const uint16_t info = rd_u16(b + info_at);
                // Remembered because put_stored gives no result: an unchanged size means that no
                // path was written.
                const size_t start = out.size();
                put_stored(out, b, size, fs_path_at(pvoid_), info);
                if (out.size() == start || h.operation != kFsDirectoryControl ||
                    b[0] != kQueryDirectory)
                    return;
                // The search pattern has its own info word directly behind the directory's text,
                // so the byte length of that text is added: 6 for an info word of 0x8006, 12 for
                // 0x0006.
                const int64_t name_info_at =
                    fs_path_at(pvoid_) + ((info & 0x8000) ? (info & 0x7FFF) : 2 * (info & 0x7FFF));
                if (size < name_info_at + 2) return;
                const uint16_t name_info = rd_u16(b + name_info_at);
                if ((name_info & 0x7FFF) == 0) return;
                // The length without the separator, to return to if the pattern cannot be read.
                const size_t dir_end = out.size();
                char* w = out.room(1);
                if (w[-1] != '\\') *w++ = '\\';
                out.commit(w);
                const size_t name_start = out.size();
                put_stored(out, b, size, name_info_at + 2, name_info);
                // The pattern ran past the block or was blank, so the separator is removed again
                // and the plain directory remains.
                if (out.size() == name_start) out.truncate(dir_end);
                return;
            }
            case kClassRegistry:
                // The info word of a registry path is at the very start of the block, so two bytes
                // are needed.
                if (size < 2) return;
                put_stored(out, b, size, kRegistryKeyAt + registry_skip_bytes(h.operation),
                           rd_u16(b));
                return;
            case kClassProcess:
                if (h.operation == kProcessDefined || h.operation == kProcessCreate) {
                    if (size < kProcessPathBase) return;
                    // Two fields of variable length lie before the path, and their sizes are
                    // stored in one byte each. Sizes of 28 and 12 place the text 40 bytes after
                    // the base.
                    const int64_t skipped =
                        static_cast<int64_t>(b[kProcessSkipSizesAt]) + b[kProcessSkipSizesAt + 1];
                    put_stored(out, b, size, kProcessPathBase + skipped,
                               rd_u16(b + kProcessPathInfoAt));
                } else if (h.operation == kLoadImage) {
                    const int64_t info_at = load_image_path_info_at(pvoid_);
                    if (size < info_at + 4) return;
                    // The text starts four bytes after the start of its info word.
                    put_stored(out, b, size, info_at + 4, rd_u16(b + info_at));
                }
                return;
            case kClassNetwork: {
                // The flags, addresses and ports below are read without another size test, so
                // these fields have to lie in front of kNetParametersAt.
                if (size < kNetParametersAt) return;
                const uint16_t flags = rd_u16(b);
                const uint32_t tcp = (flags & kNetTcp) ? 1 : 0;
                // Requested once for both endpoints. The put_ functions do not check room, so this
                // size has to cover the longest text the tables allow.
                char* w = out.room(tables.endpoints_room());
                for (int side = 0; side < 2; ++side) {
                    const uint8_t* addr = b + kNetAddressAt + 16 * side;
                    if (side == 1) w = std::copy_n(" -> ", 4, w);
                    // A known host name takes precedence over the printed address, whichever
                    // address family it has.
                    if (const std::string* host = tables.host(address_at(addr))) {
                        w = put_text(w, *host);
                    } else if (flags & (kNetSourceIpv4 << side)) {
                        // The destination's IPv4 flag is the bit next above the source's, hence
                        // the shift by `side`.
                        w = put_ipv4(w, addr);
                    } else {
                        w = put_ipv6(w, addr);
                    }
                    *w++ = ':';
                    const uint32_t port = rd_u16(b + kNetPortAt + 2 * side);
                    // Port 443 is looked up as 887 for TCP and as 886 for UDP, so the two
                    // protocols can have different names for one number.
                    if (const std::string* name = tables.port(port * 2 + tcp)) {
                        w = put_text(w, *name);
                    } else {
                        w = put_decimal(w, port);
                    }
                }
                out.commit(w);
                return;
            }
            default:
                return;
        }
    }

    // Creates Python objects, so the GIL must be held.
    static py::dict as_dict(const std::unordered_map<uint64_t, int64_t>& counts) {
        py::dict out;
        for (const auto& [key, count] : counts) out[py::int_(key)] = count;
        return out;
    }

    static std::string lowered(const std::string& s) {
        std::string out = s;
        for (char& c : out) c = fold(c);
        return out;
    }

    // Runs fn(t, lo, hi) over `threads` contiguous chunks of the events, the last one taking the
    // remainder; a single chunk runs on the calling thread.
    template <typename Fn>
    void each_chunk(int threads, Fn fn) {
        // Ten events on 4 threads are split into [0,2), [2,4), [4,6) and [6,10). With fewer events
        // than threads the chunk size is 0 and the last thread gets them all, while fn still runs
        // for the empty ranges.
        const int64_t n = static_cast<int64_t>(offsets_.size());
        threads = std::max(1, threads);
        if (threads == 1) {
            fn(0, 0, n);
            return;
        }
        std::vector<std::thread> pool;
        const int64_t chunk = n / threads;
        for (int t = 0; t < threads; ++t) {
            const int64_t lo = t * chunk;
            const int64_t hi = t == threads - 1 ? n : lo + chunk;
            // t, lo and hi are captured by value because they change or end with each turn of the
            // loop. `fn` may be taken by reference since all threads are joined before this
            // function returns.
            pool.emplace_back([&, t, lo, hi] { fn(t, lo, hi); });
        }
        for (auto& th : pool) th.join();
    }

    // Runs fn(lo, hi) on each chunk and adds up the results. The GIL is released throughout, so fn
    // must not use Python objects.
    template <typename Fn>
    uint64_t parallel(int threads, Fn fn) {
        py::gil_scoped_release nogil;
        threads = std::max(1, threads);
        std::vector<uint64_t> partial(threads, 0);
        // Each thread writes its own element once, at the end of its chunk, so no lock or atomic
        // is needed.
        each_chunk(threads, [&](int t, int64_t lo, int64_t hi) { partial[t] = fn(lo, hi); });
        uint64_t total = 0;
        for (uint64_t v : partial) total += v;
        return total;
    }

    // Declared before offsets_ because members are initialized in this order and the offsets are
    // decoded from the mapping.
    Mapping map_;
    std::vector<int64_t> offsets_;
    int32_t pvoid_ = 8;
};

// Rows copied out of Python once, so the timed part only builds Python objects.
struct ReadyValue {
    // The order of the alternatives matters: to_python switches on their position, so adding or
    // moving one means changing its cases too.
    std::variant<std::string, int64_t, bool, std::vector<uint64_t>,
                 std::vector<std::pair<std::string, std::string>>>
        v;
};
using ReadyRow = std::vector<std::pair<std::string, ReadyValue>>;

class ReadyRows {
  public:
    // Converts everything to C++ values and keeps no reference to the Python rows. A value that
    // cannot be cast raises an exception here and not in build().
    explicit ReadyRows(const py::list& rows) {
        for (const py::handle row : rows) {
            ReadyRow out;
            for (const auto& kv : py::reinterpret_borrow<py::dict>(row)) {
                out.emplace_back(py::cast<std::string>(kv.first), to_ready(kv.second));
            }
            rows_.push_back(std::move(out));
        }
    }

    // The same list of dicts, built with the C API from native values.
    py::list build() const {
        // A list created with a size has empty slots, which must all be filled before Python code
        // sees it. PyList_SET_ITEM takes over the reference to each dict, so those are not
        // released here.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows_.size()));
        for (size_t r = 0; r < rows_.size(); ++r) {
            PyObject* d = PyDict_New();
            for (const auto& [key, value] : rows_[r]) {
                PyObject* k =
                    PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
                PyObject* v = to_python(value);
                // PyDict_SetItem takes references of its own, so the ones created here must be
                // released or every key and value would leak.
                PyDict_SetItem(d, k, v);
                Py_DECREF(k);
                Py_DECREF(v);
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), d);
        }
        // The reference from PyList_New passes to the returned object without being counted again.
        return py::reinterpret_steal<py::list>(list);
    }

  private:
    static ReadyValue to_ready(const py::handle& h) {
        // Must be tested before int, because bool is a subclass of int in Python and True would
        // otherwise be stored as the number 1.
        if (py::isinstance<py::bool_>(h)) return {py::cast<bool>(h)};
        if (py::isinstance<py::int_>(h)) return {py::cast<int64_t>(h)};
        if (py::isinstance<py::str>(h)) return {py::cast<std::string>(h)};
        if (py::isinstance<py::list>(h)) return {py::cast<std::vector<uint64_t>>(h)};
        // Whatever is left is treated as a dict, whose values are turned into text with str().
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& kv : py::reinterpret_borrow<py::dict>(h))
            members.emplace_back(py::cast<std::string>(kv.first),
                                 py::str(kv.second).cast<std::string>());
        return {members};
    }

    static PyObject* str(const std::string& s) {
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }

    // Returns a new reference that the caller must release or hand on.
    static PyObject* to_python(const ReadyValue& value) {
        switch (value.v.index()) {
            case 0:
                return str(std::get<0>(value.v));
            case 1:
                return PyLong_FromLongLong(std::get<1>(value.v));
            case 2:
                return PyBool_FromLong(std::get<2>(value.v));
            case 3: {
                const auto& frames = std::get<3>(value.v);
                // SET_ITEM takes over each new integer, so nothing is released in this loop.
                PyObject* l = PyList_New(static_cast<Py_ssize_t>(frames.size()));
                for (size_t i = 0; i < frames.size(); ++i)
                    PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i),
                                    PyLong_FromUnsignedLongLong(frames[i]));
                return l;
            }
            // Index 4, the list of string pairs, becomes a dict again in its stored order.
            default: {
                PyObject* d = PyDict_New();
                for (const auto& [k, v] : std::get<4>(value.v)) {
                    PyObject* ko = str(k);
                    PyObject* vo = str(v);
                    PyDict_SetItem(d, ko, vo);
                    Py_DECREF(ko);
                    Py_DECREF(vo);
                }
                return d;
            }
        }
    }

    std::vector<ReadyRow> rows_;
};

}  // namespace

PYBIND11_MODULE(_pml_bench, m) {
    m.doc() = "Floors for the Vantrel benchmarks.\n";
    m.def("open_floor", &open_floor, py::arg("path"));
    // Only the constructor is exposed: Python builds the tables once and passes them to
    // columns_fill and columns_summary, which keeps reading them out of the fill time.
    py::class_<EventTables>(m, "EventTables").def(py::init<const std::string&>());
    py::class_<LogView>(m, "LogView")
        .def(py::init<const std::string&>())
        .def("header_scan", &LogView::header_scan)
        .def("path_substring_scan", &LogView::path_substring_scan)
        .def("path_utf16_scan", &LogView::path_utf16_scan)
        .def("path_regex_scan", &LogView::path_regex_scan)
        .def("detail_build_scan", &LogView::detail_build_scan)
        .def("columns_fill", &LogView::columns_fill, py::arg("tables"), py::arg("threads"),
             py::arg("fresh") = false)
        .def("columns_summary", &LogView::columns_summary);
    py::class_<ReadyRows>(m, "ReadyRows")
        .def(py::init<const py::list&>())
        .def("build", &ReadyRows::build);
}
