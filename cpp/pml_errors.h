// The kinds of failure the core reports. Each exception the core raises on purpose says which
// kind it is, so that callers (the Python package above all) tell failures apart by kind and
// never by the words of a message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

enum class ErrorKind : int32_t {
    kCannotOpen,       // the file cannot be opened, examined or mapped (an empty one included)
    kNotALog,          // the file is not a PML version 9 log (too small, no signature)
    kDamaged,          // the log's structure is damaged or incomplete (its tables, its header)
    kBadFilter,        // a filter that the vocabulary refuses, or a tree of the wrong shape
    kPattern,          // a regular expression that does not compile or ran out of its budget
    kUnreadableEvent,  // an event whose record lies outside the file
    kFileChanged,      // the file changed while it was read
    kStopped,          // the call was cancelled
    kTimedOut,         // the call ran past its time limit
};

// A failure of the given kind that Python sees as RuntimeError.
struct CoreError : std::runtime_error {
    CoreError(ErrorKind k, const std::string& message) : std::runtime_error(message), kind(k) {}
    ErrorKind kind;
};

// A value the core refuses (a filter rule, a tree): Python sees ValueError.
struct CoreValueError : std::invalid_argument {
    CoreValueError(ErrorKind k, const std::string& message)
        : std::invalid_argument(message), kind(k) {}
    ErrorKind kind;
};

// A mapped file that was truncated, grown or rewritten after it was opened: what was read from it
// may be a mix of old bytes, new bytes and zeros.
struct FileChangedError : CoreError {
    explicit FileChangedError(const std::string& message)
        : CoreError(ErrorKind::kFileChanged, message) {}
};

// An event whose fixed header does not lie inside the file: a damaged offsets entry.
struct UnreadableEventError : CoreError {
    UnreadableEventError(int64_t index, int64_t file_offset)
        : CoreError(ErrorKind::kUnreadableEvent,
                    "event " + std::to_string(index) + " has invalid offset"),
          event_index(index),
          offset(file_offset) {}
    int64_t event_index;
    int64_t offset;  // the file offset its entry gives
};
