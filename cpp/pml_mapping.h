// Read-only mapping of a whole file, on POSIX systems and on Windows, and the guard that notices
// the file changing while it is mapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

// A mapped file that was truncated, grown or rewritten after it was opened: what was read from it
// may be a mix of old bytes, new bytes and zeros.
struct FileChangedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file name as a message can carry it: valid UTF-8 as it is, other bytes as \xNN (file names
// are bytes, and messages reach Python as UTF-8 text).
std::string printable_path(const std::string& path);

// The whole of one regular file, mapped read-only. Opening refuses directories, other non-regular
// files and empty files with messages of the form "Cannot open file: PATH: REASON".
//
// A file cut short under a POSIX mapping makes reads past its new end fault (SIGBUS). Every
// mapping is registered with a process-wide SIGBUS handler that maps zero pages over the rest of
// the mapping and marks it changed, so the read carries on over zeros; the caller asks changed()
// after the read and discards what it got. Windows refuses to cut a file that has a mapped view.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }

    // True once the file is no longer as it was opened: a read found it cut short, or its size or
    // modification time differ. One system call; safe from any thread.
    bool changed() const;
    // Throws FileChangedError when changed(). On POSIX systems it also puts the fault handler
    // back if another one replaced it since (Python's faulthandler, for one).
    void check_unchanged() const;

  private:
    // Unmaps and closes whatever is held; the destructor and failed openings share it.
    void release();

    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    std::string shown_path_;
    // Modification time at opening, in the system's own units.
    int64_t mtime_ = 0;
    // Set by the fault handler when a read went past the end of the cut file.
    std::atomic<bool> cut_{false};
#ifdef _WIN32
    void* file_ = nullptr;     // HANDLE
    void* mapping_ = nullptr;  // HANDLE
#else
    int fd_ = -1;
    int slot_ = -1;  // entry in the fault handler's table, -1 when the table was full
#endif
};
