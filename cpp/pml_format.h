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
    if (gmtime_r(&t, &tmv) == nullptr) return std::to_string(filetime);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                  static_cast<long long>(ft % 10000000));
    return buf;
}

// The timestamp column. Written digit by digit: the C library's calendar takes a time zone lock
// on every call, and this runs once per row.
inline std::string format_timestamp(uint64_t filetime, int32_t tz_offset_seconds) {
    if (filetime <= kFiletimeUnixEpoch) return std::to_string(filetime);
    // Values of 2^63 and above lie beyond any calendar we print; show the raw number instead.
    if (filetime > static_cast<uint64_t>(INT64_MAX)) return std::to_string(filetime);
    const int64_t ft = static_cast<int64_t>(filetime);
    const int64_t local =
        (ft - static_cast<int64_t>(kFiletimeUnixEpoch)) / 10000000 + tz_offset_seconds;
    const int64_t days = floor_div(local, 86400);
    const int64_t sod = local - days * 86400;
    const CivilDate date = civil_from_days(days);
    if (date.year < 1000 || date.year > 9999)
        return format_timestamp_general(filetime, tz_offset_seconds);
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
    return std::string(buf, sizeof buf);
}

inline std::string format_event_class(uint32_t ec) {
    static const char* const kNames[] = {"Unknown",     "Process",   "Registry",
                                         "File System", "Profiling", "Network"};
    if (ec < 6) return kNames[ec];
    return std::to_string(ec);
}

inline std::string format_duration(uint64_t duration_ticks, uint32_t result_code,
                                   const NameLut& err_lut) {
    auto it = err_lut.find(result_code);
    if (it != err_lut.end() && it->second.empty()) return std::string();
    // Below 10^15 ticks the double that "%.7f" prints lies within 2e-8 of ticks / 10^7, so the
    // text is the exact decimal of the ticks and is written without printf.
    constexpr uint64_t kExactBelow = 1000000000000000ULL;
    if (duration_ticks >= kExactBelow) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(duration_ticks) / 10000000.0);
        return buf;
    }
    std::string whole = std::to_string(duration_ticks / 10000000);
    char frac[8];
    frac[0] = '.';
    put_digits(frac + 1, static_cast<int64_t>(duration_ticks % 10000000), 7);
    return whole.append(frac, sizeof frac);
}

inline std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<uint32_t>(auth_id >> 32),
                  static_cast<uint32_t>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
