// Column texts of the event table: times, classes, durations, logon ids.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "pml_consts.h"
#include "pml_time.h"
#include "pml_utils.h"

namespace pml_fmt {

// `width` decimal digits of v, zero-padded; returns the position after them.
inline char* put_digits(char* w, int64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) {
        w[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w + width;
}

// Appends the timestamp column's text. Written digit by digit: the C library's calendar takes
// a time zone lock on every call, and this runs once per row.
inline void append_timestamp(std::string& out, uint64_t filetime, int32_t tz_offset_seconds) {
    // Values of 2^63 and above lie beyond any calendar we print; show the raw number instead,
    // and so for times before 1970, which no capture holds.
    if (filetime <= pml_time::kUnixEpochTicks || filetime > static_cast<uint64_t>(INT64_MAX)) {
        append_decimal(out, filetime);
        return;
    }
    const pml_time::CivilTime t =
        pml_time::civil_time(pml_time::unix_seconds(filetime) + tz_offset_seconds);
    // Four-digit years, and five past 9999 (the largest FILETIME falls in 30828).
    char buf[28];
    char* w = put_digits(buf, t.date.year, t.date.year > 9999 ? 5 : 4);
    *w++ = '-';
    w = put_digits(w, t.date.month, 2);
    *w++ = '-';
    w = put_digits(w, t.date.day, 2);
    *w++ = 'T';
    w = put_digits(w, t.hour, 2);
    *w++ = ':';
    w = put_digits(w, t.minute, 2);
    *w++ = ':';
    w = put_digits(w, t.second, 2);
    *w++ = '.';
    w = put_digits(w, static_cast<int64_t>(filetime % pml_time::kTicksPerSecond), 7);
    out.append(buf, static_cast<size_t>(w - buf));
}

inline std::string format_timestamp(uint64_t filetime, int32_t tz_offset_seconds) {
    std::string out;
    append_timestamp(out, filetime, tz_offset_seconds);
    return out;
}

// The time part of the timestamp text (after the 'T'); a raw number (an undated event) whole.
inline void append_time_of_day(std::string& out, uint64_t filetime, int32_t tz_offset_seconds) {
    const size_t start = out.size();
    append_timestamp(out, filetime, tz_offset_seconds);
    const size_t t = out.find('T', start);
    if (t != std::string::npos) out.erase(start, t + 1 - start);
}

// The event class column: the class's name, or its number when it has none.
inline void append_event_class(std::string& out, uint32_t event_class) {
    if (event_class < kEventClassCount) {
        out += kEventClassNames[event_class];
    } else {
        append_decimal(out, event_class);
    }
}

// Whether an event's duration is shown: not while its result is pending.
inline bool duration_shown(uint32_t result_code) {
    return result_code != kResultPending;
}

// Appends the duration column's text: seconds with seven decimals, nothing while pending.
inline void append_duration(std::string& out, uint64_t duration_ticks, uint32_t result_code) {
    if (!duration_shown(result_code)) return;
    // Below 10^15 ticks the double that "%.7f" prints lies within 2e-8 of ticks / 10^7, so the
    // text is the exact decimal of the ticks and is written without printf.
    constexpr uint64_t kExactBelow = 1000000000000000ULL;
    if (duration_ticks >= kExactBelow) {
        char buf[32];
        const int n =
            std::snprintf(buf, sizeof buf, "%.7f",
                          static_cast<double>(duration_ticks) / pml_time::kTicksPerSecond);
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    append_decimal(out, duration_ticks / pml_time::kTicksPerSecond);
    char frac[8];
    frac[0] = '.';
    put_digits(frac + 1, static_cast<int64_t>(duration_ticks % pml_time::kTicksPerSecond), 7);
    out.append(frac, sizeof frac);
}

// The logon session id column: "high:low", each half as eight hexadecimal digits.
inline void append_auth_id(std::string& out, uint64_t auth_id) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<uint32_t>(auth_id >> 32),
                                static_cast<uint32_t>(auth_id & 0xFFFFFFFFu));
    out.append(buf, static_cast<size_t>(n));
}

}  // namespace pml_fmt
