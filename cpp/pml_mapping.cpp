#include "pml_mapping.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifndef MAP_ANONYMOUS
#define MAP_ANONYMOUS MAP_ANON
#endif
#endif

std::string printable_path(const std::string& path) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(path.data());
    const size_t n = path.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        // Overlong two-byte forms, surrogates and code points past U+10FFFF are not UTF-8.
        bool ok = len > 0 && i + len <= n && !(len == 2 && c < 0xC2) && !(len == 4 && c > 0xF4) &&
                  !(len == 3 && c == 0xED && s[i + 1] >= 0xA0);
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok) {
            out.append(path, i, len);
            i += len;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
        }
    }
    return out;
}

namespace {

[[noreturn]] void cannot_open(const std::string& message) {
    throw CoreError(ErrorKind::kCannotOpen, message);
}

// An empty file cannot be mapped (and holds no log).
[[noreturn]] void empty_file(const std::string& path) {
    throw CoreError(ErrorKind::kCannotOpen, "File is empty: " + path);
}

// A NUL byte would end the path early and open another file.
void refuse_nul(const std::string& raw_path, const std::string& path) {
    if (raw_path.find('\0') == std::string::npos) return;
    std::string shown;  // the NUL written as \0, since a message ends at a NUL byte
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    throw CoreError(ErrorKind::kCannotOpen,
                    "Cannot open file: " + shown + ": the path holds a NUL byte");
}

}  // namespace

#ifdef _WIN32

namespace {

int64_t filetime_value(const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

std::string utf8_of(const wchar_t* text, int length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
    return out;
}

// The UTF-16 name of a UTF-8 path; false for bytes that are not UTF-8.
bool wide_path(const std::string& utf8, std::wstring& out) {
    out.clear();
    if (utf8.empty()) return true;
    if (utf8.size() > 0x7FFFFFFF) return false;
    const int length = static_cast<int>(utf8.size());
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, &out[0], n) == n;
}

// The reason of a failed file call, worded as the C library words the POSIX errors, so that a
// message reads the same on every system.
std::string reason_text(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return "Permission denied";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "In use by another process";
        case ERROR_DIRECTORY:
            return "Not a directory";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return "Invalid argument";
        case ERROR_FILENAME_EXCED_RANGE:
            return "File name too long";
        case ERROR_TOO_MANY_OPEN_FILES:
            return "Too many open files";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_COMMITMENT_LIMIT:
            return "Cannot allocate memory";
        default:
            break;
    }
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? utf8_of(text, static_cast<int>(n)) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "Windows error " + std::to_string(error) : out;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    id.mtime = filetime_value(info.ftLastWriteTime);
    return id;
}

// A handle that is closed when it goes out of scope.
struct OwnedHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~OwnedHandle() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
};

// Backup semantics let a directory open, so that it can be named as one. Other programs may keep
// writing: Windows refuses to cut a file short while a view of it is mapped.
HANDLE open_shared(const std::wstring& name, DWORD access) {
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring full_path(const std::wstring& name) {
    const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) return name;
    std::wstring out(static_cast<size_t>(n), L'\0');
    const DWORD written = GetFullPathNameW(name.c_str(), n, &out[0], nullptr);
    if (written == 0 || written >= n) return name;
    out.resize(written);
    return out;
}

}  // namespace

MappedFile::MappedFile(const std::string& raw_path) : shown_path_(printable_path(raw_path)) {
    const std::string& path = shown_path_;
    refuse_nul(raw_path, path);
    std::wstring name;
    if (!wide_path(raw_path, name))
        cannot_open("Cannot open file: " + path + ": the name is not valid UTF-8");
    OwnedHandle file{open_shared(name, GENERIC_READ)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        cannot_open("Cannot open file: " + path + ": " + reason_text(error));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.handle, &info)) {
        const DWORD error = GetLastError();
        cannot_open("Cannot stat file: " + path + ": " + reason_text(error));
    }
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory || GetFileType(file.handle) != FILE_TYPE_DISK)
        cannot_open("Cannot open file: " + path + ": " +
                    (directory ? "Is a directory" : "Not a regular file"));
    identity_ = identity_of(info);
    if (identity_.size <= 0) empty_file(path);
    // The view keeps the file and the mapping object alive once both handles are closed.
    OwnedHandle mapping{CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr)};
    const void* view =
        mapping.handle ? MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (!view) {
        const DWORD error = GetLastError();
        cannot_open("Cannot mmap file: " + path + ": " + reason_text(error));
    }
    data_ = static_cast<const uint8_t*>(view);
    size_ = identity_.size;
    watched_path_ = full_path(name);
}

void MappedFile::release() {
    if (data_) UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
}

bool MappedFile::changed() const {
    if (cut_.load(std::memory_order_acquire)) return true;
    OwnedHandle file{open_shared(watched_path_, FILE_READ_ATTRIBUTES)};
    BY_HANDLE_FILE_INFORMATION info;
    if (file.handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file.handle, &info))
        return true;
    return identity_of(info) != identity_;
}

#else  // POSIX

namespace {

int64_t mtime_of(const struct stat& st) {
#ifdef __APPLE__
    const struct timespec& t = st.st_mtimespec;
#else
    const struct timespec& t = st.st_mtim;
#endif
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.file = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime = mtime_of(st);
    return id;
}

// A descriptor that is closed when it goes out of scope.
struct OwnedDescriptor {
    int fd = -1;
    ~OwnedDescriptor() {
        if (fd != -1) ::close(fd);
    }
};

// The absolute path of an existing file, symbolic links resolved; the path as given when the
// system cannot tell.
std::string absolute_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The fault handler's table of mappings: blocks of slots, allocated as mappings need them and
// never freed, so that the handler, which must not lock, can read every block it finds. Each
// slot is claimed by a compare-and-swap of `flag` and written under a sequence count (odd while
// it changes), so the handler reads only whole entries. A mapping stays in the table while any
// read of it can run.
struct GuardSlot {
    std::atomic<uint32_t> seq{0};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<std::atomic<bool>*> flag{nullptr};
};
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "the fault handler needs lock-free atomics");

constexpr int kSlotsPerBlock = 1024;
// As many mappings as a process may usually hold (Linux's default vm.max_map_count is 65530).
constexpr int kGuardBlocks = 64;
struct GuardBlock {
    GuardSlot slots[kSlotsPerBlock];
};
std::atomic<GuardBlock*> g_blocks[kGuardBlocks];
std::mutex g_blocks_mutex;  // held while a block is added, never by the handler
std::atomic<uintptr_t> g_page_size{4096};
// The handler found when ours was installed, for faults that are not ours. Written once, before
// ours is installed, and never again.
struct sigaction g_previous;
std::once_flag g_install_once;

void write_slot(GuardSlot& slot, uintptr_t begin, uintptr_t end) {
    const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(end, std::memory_order_relaxed);
    slot.seq.store(seq + 2, std::memory_order_release);
}

GuardSlot& slot_at(int slot) {
    return g_blocks[slot / kSlotsPerBlock]
        .load(std::memory_order_acquire)
        ->slots[slot % kSlotsPerBlock];
}

// The end and flag of the registered mapping holding `addr`, if there is one.
bool find_mapping(uintptr_t addr, uintptr_t& end, std::atomic<bool>*& flag) {
    for (std::atomic<GuardBlock*>& entry : g_blocks) {
        GuardBlock* block = entry.load(std::memory_order_acquire);
        if (block == nullptr) return false;
        for (GuardSlot& slot : block->slots) {
            const uint32_t seq = slot.seq.load(std::memory_order_acquire);
            if (seq & 1) continue;
            std::atomic<bool>* f = slot.flag.load(std::memory_order_relaxed);
            const uintptr_t b = slot.begin.load(std::memory_order_relaxed);
            const uintptr_t e = slot.end.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.seq.load(std::memory_order_relaxed) != seq) continue;
            if (f && addr >= b && addr < e) {
                end = e;
                flag = f;
                return true;
            }
        }
    }
    return false;
}

void call_previous(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: restore it and let the fault happen again on return (a sent signal
    // is sent again), which ends the process as it would have without us.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

// A read past the end of a mapped file that was cut short: zero pages replace the rest of that
// mapping, the mapping is marked changed and the read resumes. Anything else goes to the
// handler that was there before.
void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    // Only faults (si_code > 0) carry the address; a SIGBUS sent with kill() is not ours.
    if (info != nullptr && info->si_code > 0) {
        const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
        uintptr_t end = 0;
        std::atomic<bool>* flag = nullptr;
        if (find_mapping(addr, end, flag)) {
            const uintptr_t page = addr & ~(g_page_size.load(std::memory_order_relaxed) - 1);
            void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros != MAP_FAILED) {
                flag->store(true, std::memory_order_release);
                errno = saved_errno;
                return;
            }
        }
    }
    errno = saved_errno;
    call_previous(sig, info, context);
}

// A free slot of the table, adding a block when every slot is taken; -1 when the table is full.
int register_mapping(const void* data, int64_t size, std::atomic<bool>* flag) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    for (int b = 0; b < kGuardBlocks; ++b) {
        GuardBlock* block = g_blocks[b].load(std::memory_order_acquire);
        if (block == nullptr) {
            std::lock_guard<std::mutex> lock(g_blocks_mutex);
            block = g_blocks[b].load(std::memory_order_acquire);
            if (block == nullptr) {
                block = new GuardBlock();
                g_blocks[b].store(block, std::memory_order_release);
            }
        }
        for (int i = 0; i < kSlotsPerBlock; ++i) {
            GuardSlot& slot = block->slots[i];
            if (slot.flag.load(std::memory_order_relaxed) != nullptr) continue;
            std::atomic<bool>* expected = nullptr;
            if (slot.flag.compare_exchange_strong(expected, flag, std::memory_order_acq_rel)) {
                write_slot(slot, begin, begin + static_cast<uintptr_t>(size));
                return b * kSlotsPerBlock + i;
            }
        }
    }
    return -1;  // table full: this mapping goes unguarded, changed() still sees the new size
}

void unregister_mapping(int slot) {
    if (slot < 0) return;
    GuardSlot& entry = slot_at(slot);
    write_slot(entry, 0, 0);
    entry.flag.store(nullptr, std::memory_order_release);
}

// Installs the fault handler, once per process. The handler in place then is the one faults
// that are not ours go to. Ours is never put back over a handler installed later: two handlers
// that each chain to the other would pass an unrelated fault between them for ever.
void install_fault_handler() {
    std::call_once(g_install_once, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) g_page_size.store(static_cast<uintptr_t>(page), std::memory_order_relaxed);
        struct sigaction ours;
        std::memset(&ours, 0, sizeof ours);
        ours.sa_sigaction = on_sigbus;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        ::sigaction(SIGBUS, &ours, &g_previous);
    });
}

}  // namespace

MappedFile::MappedFile(const std::string& raw_path) : shown_path_(printable_path(raw_path)) {
    const std::string& path = shown_path_;
    refuse_nul(raw_path, path);
    // Without blocking: opening a FIFO would otherwise wait for a writer forever.
    OwnedDescriptor file{::open(raw_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        const int error = errno;
        cannot_open("Cannot open file: " + path + ": " + std::strerror(error));
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0) {
        const int error = errno;
        cannot_open("Cannot stat file: " + path + ": " + std::strerror(error));
    }
    if (!S_ISREG(st.st_mode))
        cannot_open("Cannot open file: " + path + ": " +
                    (S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file"));
    identity_ = identity_of(st);
    if (identity_.size <= 0) empty_file(path);
    install_fault_handler();
    // The mapping keeps the file's pages; the descriptor closes when this returns.
    void* p =
        ::mmap(nullptr, static_cast<size_t>(identity_.size), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (p == MAP_FAILED) {
        const int error = errno;
        cannot_open("Cannot mmap file: " + path + ": " + std::strerror(error));
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = identity_.size;
    watched_path_ = absolute_path(raw_path);
    slot_ = register_mapping(data_, size_, &cut_);
}

void MappedFile::release() {
    // Out of the handler's table before the pages go, so that no fault can reach them after.
    unregister_mapping(slot_);
    slot_ = -1;
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
}

bool MappedFile::changed() const {
    if (cut_.load(std::memory_order_acquire)) return true;
    struct stat st;
    if (::stat(watched_path_.c_str(), &st) != 0) return true;
    return identity_of(st) != identity_;
}

#endif

MappedFile::~MappedFile() {
    release();
}

void MappedFile::check_unchanged() const {
    if (changed()) throw FileChangedError("File changed while it was read: " + shown_path_);
}
