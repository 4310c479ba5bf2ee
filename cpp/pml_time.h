// Time as the log holds it: FILETIME values (100-nanosecond ticks since 1601-01-01 UTC), and the
// one calendar conversion (proleptic Gregorian) that every reader of times uses: the time
// columns, the times inside detail values, filter values and the time histogram.
#pragma once

#include <cstdint>

namespace pml_time {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
// The FILETIME of 1970-01-01 00:00:00 UTC, and the same instant in seconds since 1601.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr int64_t kUnixEpochSeconds = static_cast<int64_t>(kUnixEpochTicks) / kTicksPerSecond;

// Division rounding toward minus infinity.
inline int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct CivilDate {
    int64_t year;
    int64_t month;  // 1 to 12
    int64_t day;    // 1 to 31
};

// The date of a day count since 1970-01-01 (era method).
inline CivilDate civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - 146097 * era;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + 400 * era + (month <= 2 ? 1 : 0), month, day};
}

// Days from 1970-01-01 to a date (month 1 to 12); the inverse of civil_from_days.
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline int32_t days_in_month(int64_t year, int32_t month) {
    static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A moment as a wall clock shows it.
struct CivilTime {
    CivilDate date;
    int64_t hour;
    int64_t minute;
    int64_t second;
};

// The wall-clock time of `seconds` since 1970-01-01 00:00:00 (already shifted to the zone).
inline CivilTime civil_time(int64_t seconds) {
    const int64_t days = floor_div(seconds, kSecondsPerDay);
    const int64_t sod = seconds - days * kSecondsPerDay;
    return {civil_from_days(days), sod / 3600, sod / 60 % 60, sod % 60};
}

constexpr uint64_t kTicksPerDay = static_cast<uint64_t>(kSecondsPerDay * kTicksPerSecond);

// Ticks since midnight of a FILETIME on the clock of a zone `zone_seconds` east of UTC, for any
// 64-bit value (FILETIME's day starts at midnight).
inline uint64_t time_of_day_ticks(uint64_t filetime, int32_t zone_seconds) {
    constexpr int64_t kDay = static_cast<int64_t>(kTicksPerDay);
    const int64_t zone = int64_t{zone_seconds} * kTicksPerSecond;
    const int64_t shift = zone - floor_div(zone, kDay) * kDay;  // the zone's offset, in [0, a day)
    return (filetime % kTicksPerDay + static_cast<uint64_t>(shift)) % kTicksPerDay;
}

// Whole seconds since 1970 of a FILETIME (rounded down), for any 64-bit value: the unsigned
// difference wraps into the signed range the same way for every value.
inline int64_t unix_seconds(uint64_t filetime) {
    return floor_div(static_cast<int64_t>(filetime - kUnixEpochTicks), kTicksPerSecond);
}

// Nanoseconds since 1970 of a FILETIME, when they fit 64 bits. The distance from 1970 is taken
// unsigned on either side so that nothing overflows: both signs fit while it is at most
// floor(2^63 / 100) ticks (2^63 itself is not a multiple of 100).
inline bool filetime_ns(uint64_t filetime, int64_t& out) {
    constexpr uint64_t kMaxTicks = static_cast<uint64_t>(INT64_MAX) / 100;
    const bool after = filetime >= kUnixEpochTicks;
    const uint64_t ticks = after ? filetime - kUnixEpochTicks : kUnixEpochTicks - filetime;
    if (ticks > kMaxTicks) return false;
    const int64_t ns = static_cast<int64_t>(ticks * 100);
    out = after ? ns : -ns;
    return true;
}

}  // namespace pml_time
