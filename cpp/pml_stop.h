// Stopping long calls. One Deadline carries a call's time limit and its cancel token; every long
// call of the core (filter scans, the time histogram, Arrow and text streams) polls it while it
// waits, every kPollInterval, and stops with CallStopped, whose message says why in the words
// defined here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pml_errors.h"

// How often a waiting call looks whether it is to stop.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr double kPollSeconds = std::chrono::duration<double>(kPollInterval).count();

// A cancel token: any thread may set it, and the calls given it stop.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

enum class StopCause {
    kTimeLimit,  // the call ran past its time limit
    kCancel,     // its cancel token was set
    kInterrupt,  // the host asked (the interpreter's signals); the host holds its own error
};

// Raised by a call that stopped; its kind is kTimedOut past a time limit, else kStopped.
struct CallStopped : CoreError {
    CallStopped(StopCause why, const std::string& message);
    StopCause cause;
};

// "the <call> took longer than its time limit of <seconds> s"
std::string time_limit_message(const std::string& call, double seconds);
// The message of a cancelled call.
extern const char* const kCancelledMessage;

// When a call gives up: `limit` seconds after the deadline was made, once `cancel` is set, or
// when the host's `interrupted` hook says so. Copies share the cancel token. The default
// deadline never stops.
class Deadline {
  public:
    Deadline() = default;
    // Throws std::invalid_argument for a limit that is not a number of seconds >= 0.
    Deadline(std::optional<double> limit, CancelFlag cancel, std::string call = "call");

    std::optional<double> limit() const { return limit_; }
    const CancelFlag& cancel() const { return cancel_; }
    // The same deadline, naming `call` in its time-limit message.
    Deadline named(std::string call) const;
    // The same deadline, also asking `interrupted` (on the waiting thread) whether to stop.
    Deadline interrupted_by(std::function<bool()> interrupted) const;

    // Seconds left before the time limit; none without a limit.
    std::optional<double> remaining() const;
    // Why the call is to stop now, if it is: a cancel first, then the time limit, then the host.
    std::optional<StopCause> due() const;
    // Throws CallStopped when the call is to stop.
    void check() const;
    [[noreturn]] void stop(StopCause cause) const;

  private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::optional<double> limit_;
    CancelFlag cancel_;
    std::string call_ = "call";
    std::function<bool()> interrupted_;
};
