// Column texts of the event table: times, classes, durations, logon ids.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "pml_consts.h"
#include "pml_utils.h"

namespace pml_fmt {

constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// Nanoseconds since 1970 of a FILETIME, when they fit 64 bits. The distance from 1970 is taken
// unsigned on either side so that nothing overflows: both signs fit while it is at most
// floor(2^63 / 100) ticks (2^63 itself is not a multiple of 100).
inline bool filetime_ns(uint64_t filetime, int64_t& out) {
    constexpr uint64_t kMaxTicks = static_cast<uint64_t>(INT64_MAX) / 100;
    const bool after = filetime >= kFiletimeUnixEpoch;
    const uint64_t ticks = after ? filetime - kFiletimeUnixEpoch : kFiletimeUnixEpoch - filetime;
    if (ticks > kMaxTicks) return false;
    const int64_t ns = static_cast<int64_t>(ticks * 100);
    out = after ? ns : -ns;
    return true;
}

// `width` decimal digits of v, zero-padded; returns the position after them.
inline char* put_digits(char* w, int64_t v, int width) {
    for (int k = width - 1; k >= 0; --k) {
        w[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w + width;
}

// Dates outside four-digit years, which no capture holds, go through the C library's calendar.
inline std::string format_timestamp_general(uint64_t filetime, int32_t tz_offset_seconds) {
    const int64_t ft = static_cast<int64_t>(filetime);
    const int64_t unix_secs = (ft - static_cast<int64_t>(kFiletimeUnixEpoch)) / 10000000;
    const time_t t = static_cast<time_t>(unix_secs + tz_offset_seconds);
    struct tm tmv;
#ifdef _WIN32
    // Windows' form, arguments swapped; it refuses years past 3000, which then show as the raw
    // number.
    if (gmtime_s(&tmv, &t) != 0) return std::to_string(filetime);
#else
    if (gmtime_r(&t, &tmv) == nullptr) return std::to_string(filetime);
#endif
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<long long>(ft % 10000000));
    return buf;
}

// Appends the timestamp column's text. Written digit by digit: the C library's calendar takes
// a time zone lock on every call, and this runs once per row.
inline void append_timestamp(std::string& out, uint64_t filetime, int32_t tz_offset_seconds) {
    // Values of 2^63 and above lie beyond any calendar we print; show the raw number instead.
    if (filetime <= kFiletimeUnixEpoch || filetime > static_cast<uint64_t>(INT64_MAX)) {
        append_decimal(out, filetime);
        return;
    }
    const int64_t ft = static_cast<int64_t>(filetime);
    const int64_t local =
        (ft - static_cast<int64_t>(kFiletimeUnixEpoch)) / 10000000 + tz_offset_seconds;
    const int64_t days = floor_div(local, 86400);
    const int64_t sod = local - days * 86400;
    const CivilDate date = civil_from_days(days);
    if (date.year < 1000 || date.year > 9999) {
        out += format_timestamp_general(filetime, tz_offset_seconds);
        return;
    }
    char buf[27];
    char* w = put_digits(buf, date.year, 4);
    *w++ = '-';
    w = put_digits(w, date.month, 2);
    *w++ = '-';
    w = put_digits(w, date.day, 2);
    *w++ = 'T';
    w = put_digits(w, sod / 3600, 2);
    *w++ = ':';
    w = put_digits(w, sod / 60 % 60, 2);
    *w++ = ':';
    w = put_digits(w, sod % 60, 2);
    *w++ = '.';
    put_digits(w, ft % 10000000, 7);
    out.append(buf, sizeof buf);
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

inline std::string format_event_class(uint32_t ec) {
    static const char* const kNames[] = {"Unknown",     "Process",   "Registry",
                                         "File System", "Profiling", "Network"};
    if (ec < 6) return kNames[ec];
    return std::to_string(ec);
}

// Whether an event's duration is shown: not while its result is pending (a result whose name
// is empty).
inline bool duration_shown(uint32_t result_code, const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    return it == err_lut.end() || !it->second.empty();
}

// Appends the duration column's text: seconds with seven decimals, nothing while pending.
inline void append_duration(std::string& out, uint64_t duration_ticks, uint32_t result_code,
                            const NameLut& err_lut) {
    if (!duration_shown(result_code, err_lut)) return;
    // Below 10^15 ticks the double that "%.7f" prints lies within 2e-8 of ticks / 10^7, so the
    // text is the exact decimal of the ticks and is written without printf.
    constexpr uint64_t kExactBelow = 1000000000000000ULL;
    if (duration_ticks >= kExactBelow) {
        char buf[32];
        const int n = std::snprintf(buf, sizeof buf, "%.7f",
                                    static_cast<double>(duration_ticks) / 10000000.0);
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    append_decimal(out, duration_ticks / 10000000);
    char frac[8];
    frac[0] = '.';
    put_digits(frac + 1, static_cast<int64_t>(duration_ticks % 10000000), 7);
    out.append(frac, sizeof frac);
}

inline std::string format_duration(uint64_t duration_ticks, uint32_t result_code,
                                   const NameLut& err_lut) {
    std::string out;
    append_duration(out, duration_ticks, result_code, err_lut);
    return out;
}

inline std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<uint32_t>(auth_id >> 32),
                  static_cast<uint32_t>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
