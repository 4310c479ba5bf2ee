/*
 * Decides when a long call gives up and throws the reason as CallStopped. check() takes a cause
 * from due() and hands it to stop(), which chooses the message. The clock starts when a Deadline
 * is constructed, and the copies made by named() and interrupted_by() keep that start, so time
 * already spent still counts.
 */
#include "pml_stop.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

const char* const kCancelledMessage = "the call was cancelled";

namespace {

ErrorKind kind_of(StopCause cause) {
    return cause == StopCause::kTimeLimit ? ErrorKind::kTimedOut : ErrorKind::kStopped;
}

}  // namespace

CallStopped::CallStopped(StopCause why, const std::string& message)
    : CoreError(kind_of(why), message), cause(why) {}

std::string time_limit_message(const std::string& call, double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", seconds);
    return "the " + call + " took longer than its time limit of " + text + " s";
}

Deadline::Deadline(std::optional<double> limit, CancelFlag cancel, std::string call)
    : limit_(limit), cancel_(std::move(cancel)), call_(std::move(call)) {
    // Written as a negated >= so that NaN, which fails the comparison, is refused along with
    // negative numbers; zero passes.
    if (limit_ && !(*limit_ >= 0))
        throw std::invalid_argument("timeout must be a number of seconds >= 0");
}

Deadline Deadline::named(std::string call) const {
    Deadline out = *this;
    out.call_ = std::move(call);
    return out;
}

Deadline Deadline::interrupted_by(std::function<bool()> interrupted) const {
    Deadline out = *this;
    out.interrupted_ = std::move(interrupted);
    return out;
}

std::optional<double> Deadline::remaining() const {
    if (!limit_) return std::nullopt;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_;
    // Never negative: a limit of 2 with 2.5 seconds spent gives 0.
    return *limit_ > spent.count() ? *limit_ - spent.count() : 0.0;
}

std::optional<StopCause> Deadline::due() const {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) return StopCause::kCancel;
    if (limit_) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started_;
        if (spent.count() > *limit_) return StopCause::kTimeLimit;
    }
    // Asked last, so the hook does not run once a cancel or the time limit has decided.
    if (interrupted_ && interrupted_()) return StopCause::kInterrupt;
    return std::nullopt;
}

void Deadline::check() const {
    if (const std::optional<StopCause> cause = due()) stop(*cause);
}

void Deadline::stop(StopCause cause) const {
    switch (cause) {
        case StopCause::kTimeLimit:
            throw CallStopped(cause, time_limit_message(call_, limit_.value_or(0)));
        case StopCause::kCancel:
            throw CallStopped(cause, kCancelledMessage);
        default:
            throw CallStopped(cause, "the call was interrupted");
    }
}
