// Read-only mapping of a whole file, on POSIX systems and on Windows, and the guard that notices
// the file changing while it is mapped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pml_errors.h"

// A file name as a message can carry it: valid UTF-8 as it is, other bytes as \xNN (file names
// are bytes, and messages reach Python as UTF-8 text).
std::string printable_path(const std::string& path);

// What tells one state of a file from another: the file itself (device and inode, or volume and
// file index), its size and its modification time, in the system's own units.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t file = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    bool operator==(const FileIdentity& o) const {
        return device == o.device && file == o.file && size == o.size && mtime == o.mtime;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The whole of one regular file, mapped read-only. Opening refuses directories, other non-regular
// files and empty files with messages that name the file, such as "Cannot open file: PATH:
// REASON" (CoreError of kind kCannotOpen).
//
// No descriptor or handle stays open once the file is mapped (the mapping alone keeps its pages),
// so that thousands of logs can be open at once under a small descriptor limit. Changes are seen
// by looking the path up again: the file counts as changed once the path names another file, or
// none, or one of another size or modification time.
//
// A file cut short under a POSIX mapping makes reads past its new end fault (SIGBUS). Every
// mapping is registered with a process-wide SIGBUS handler that maps zero pages over the rest of
// the mapping and marks it changed, so the read carries on over zeros; the caller asks changed()
// after the read and discards what it got. The handler is installed once, when the first file is
// mapped, and passes every other fault to the handler that was in place then. Windows refuses to
// cut a file that has a mapped view.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }

    // True once the file is no longer as it was opened: a read found it cut short, or the path
    // now names another file, none, or one of another size or modification time. One lookup of
    // the path; safe from any thread.
    bool changed() const;
    // Throws FileChangedError when changed().
    void check_unchanged() const;

  private:
    // Unmaps whatever is mapped; the destructor and failed openings share it.
    void release();

    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    std::string shown_path_;
    // The absolute path looked up by changed(), so that a change of working directory does not
    // make it name another file.
#ifdef _WIN32
    std::wstring watched_path_;
#else
    std::string watched_path_;
#endif
    FileIdentity identity_;  // at opening
    // Set by the fault handler when a read went past the end of the cut file.
    std::atomic<bool> cut_{false};
#ifndef _WIN32
    int slot_ = -1;  // entry in the fault handler's table, -1 when the table was full
#endif
};
