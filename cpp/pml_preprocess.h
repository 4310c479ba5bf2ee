// Filter vocabulary: field identifiers and names, operators, event class names, value
// converters and the cheap replacements for simple regular expressions.
//
// Every table is a function-local constant built on first use (thread-safe one-time
// initialisation) and never modified, so all functions here may run on any thread.
// Names of fields, operators and values fold ASCII only, on single bytes, and never consult the
// process locale, so the answers do not change when the host application switches locales.
// (Text rules fold every script: pml_pattern.h.)
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "pml_consts.h"
#include "pml_errors.h"
#include "pml_event.h"
#include "pml_schema.h"
#include "pml_time.h"

namespace pml_pre {

// ---------------------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------------------

// Field identifiers and categories come from the column schema.
using namespace pml_schema;

enum FieldCategory : int32_t {
    CAT_DIRECT_HEADER = 0,
    CAT_PROCESS = 1,
    CAT_DETAIL = 2,
    CAT_STACKTRACE = 3,
};

enum OpId : int32_t {
    OP_ID_EQ = 0,
    OP_ID_NE = 1,
    OP_ID_LE = 2,
    OP_ID_GE = 3,
    OP_ID_REGEX = 4,
    // Relations beside the comparisons and the regex: strict comparisons and lists for numbers,
    // literal texts and lists for text columns.
    OP_ID_LT = 5,
    OP_ID_GT = 6,
    OP_ID_IN = 7,
    OP_ID_NOT_IN = 8,
    OP_ID_EQUALS_TEXT = 9,
    OP_ID_NOT_EQUALS_TEXT = 10,
    OP_ID_CONTAINS = 11,
    OP_ID_EXCLUDES = 12,
    OP_ID_BEGINS_WITH = 13,
    OP_ID_ENDS_WITH = 14,
};

// Whether a relation's value is a list of values.
constexpr bool is_list_op(int32_t op_id) {
    return op_id == OP_ID_IN || op_id == OP_ID_NOT_IN;
}

// Whether a relation is the negation of another: it holds exactly when that one does not.
constexpr bool is_negated_op(int32_t op_id) {
    return op_id == OP_ID_NOT_IN || op_id == OP_ID_NOT_EQUALS_TEXT || op_id == OP_ID_EXCLUDES;
}

// A literal text relation: the whole text, a part of it, its start or its end.
constexpr bool is_literal_text_op(int32_t op_id) {
    return op_id >= OP_ID_EQUALS_TEXT && op_id <= OP_ID_ENDS_WITH;
}

// Category follows from the identifier's range; values that name no field fall into the
// stack trace category.
inline FieldCategory get_field_category(int32_t field_id) {
    if (field_id >= 0 && field_id <= 9) return CAT_DIRECT_HEADER;
    if (field_id >= 20 && field_id <= 34) return CAT_PROCESS;
    if (field_id >= 40 && field_id <= 49) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

// Header fields that a numeric rule compares directly: identifier to (offset, width) in
// the 52-byte event header. The event index is not stored in the record and has no row.
using HeaderFieldMap = std::unordered_map<int32_t, std::pair<int32_t, int32_t>>;

inline const HeaderFieldMap& header_field_spec() {
    using namespace pml_event;
    static const HeaderFieldMap positions = {
        {FID_EVENT_CLASS, {kEventClassAt, 4}}, {FID_OPERATION_EXACT, {kOperationAt, 2}},
        {FID_DURATION, {kDurationAt, 8}},      {FID_TIMESTAMP, {kTimestampAt, 8}},
        {FID_RESULT_EXACT, {kResultAt, 4}},    {FID_TID, {kThreadIdAt, 4}},
    };
    return positions;
}

// ---------------------------------------------------------------------------------------
// Byte-level text helpers
// ---------------------------------------------------------------------------------------

inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

inline bool ascii_alnum(char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Removes leading and trailing space, tab, carriage return and line feed.
inline std::string trim(const std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

inline std::string to_upper(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

inline std::string to_lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Hash and equality for case-insensitive text keys.
struct CaseInsensitiveHash {
    std::size_t operator()(const std::string& key) const noexcept {
        uint64_t h = 0;
        for (char c : key) h = h * 31 + static_cast<unsigned char>(ascii_lower(c));
        return static_cast<std::size_t>(h);
    }
};

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
        }
        return true;
    }
};

template <typename V>
using CiMap = std::unordered_map<std::string, V, CaseInsensitiveHash, CaseInsensitiveEqual>;

// ---------------------------------------------------------------------------------------
// Vocabulary tables
// ---------------------------------------------------------------------------------------

// Every accepted spelling of a field name, mapped to its canonical name.
inline const CiMap<std::string>& field_name_aliases() {
    static const CiMap<std::string> table = [] {
        CiMap<std::string> out;
        for (const ColumnDef& c : kColumns) {
            out.emplace(c.name, c.name);
            for_each_alias(c, [&](std::string_view alias) { out.emplace(alias, c.name); });
        }
        return out;
    }();
    return table;
}

// What a field allows in a filter rule. Comparison means ==, !=, <= and >=.
struct FieldMeta {
    int32_t field_id;
    bool filterable;
    bool allows_comparison;
    bool allows_regex;
};

// Canonical field name to its identifier and filter properties. Text fields take only
// "regex"; numeric, boolean and time fields only the comparisons.
inline const CiMap<FieldMeta>& field_registry() {
    static const CiMap<FieldMeta> table = [] {
        CiMap<FieldMeta> out;
        for (const ColumnDef& c : kColumns)
            out.emplace(c.name, FieldMeta{c.field_id, c.filter != FILTER_NONE,
                                          c.filter == FILTER_COMPARE, c.filter == FILTER_REGEX});
        return out;
    }();
    return table;
}

// Operator spellings: the comparisons and the regex, then the relations added beside them.
// The strict comparisons have word names only: "<" and ">" stay unknown operators.
inline const CiMap<int32_t>& operator_aliases() {
    static const CiMap<int32_t> table = {
        {"==", OP_ID_EQ},
        {"is", OP_ID_EQ},
        {"equals", OP_ID_EQ},
        {"!=", OP_ID_NE},
        {"is_not", OP_ID_NE},
        {"not_equals", OP_ID_NE},
        {"<=", OP_ID_LE},
        {"le", OP_ID_LE},
        {"less_equal", OP_ID_LE},
        {">=", OP_ID_GE},
        {"ge", OP_ID_GE},
        {"more_equal", OP_ID_GE},
        {"regex", OP_ID_REGEX},
        {"less_than", OP_ID_LT},
        {"more_than", OP_ID_GT},
        {"in", OP_ID_IN},
        {"not_in", OP_ID_NOT_IN},
        {"equals_text", OP_ID_EQUALS_TEXT},
        {"not_equals_text", OP_ID_NOT_EQUALS_TEXT},
        {"contains", OP_ID_CONTAINS},
        {"excludes", OP_ID_EXCLUDES},
        {"begins_with", OP_ID_BEGINS_WITH},
        {"ends_with", OP_ID_ENDS_WITH},
    };
    return table;
}

// Whether a column takes a relation: comparable columns take the comparisons and lists, text
// columns the regex, the literal text relations and lists.
inline bool op_allowed(const FieldMeta& meta, int32_t op_id) {
    if (is_list_op(op_id)) return meta.allows_comparison || meta.allows_regex;
    if (op_id == OP_ID_REGEX || is_literal_text_op(op_id)) return meta.allows_regex;
    return meta.allows_comparison;
}

// Event class names (any case), with '_' for a space as well: "file_system".
inline const CiMap<int32_t>& event_class_name_to_value() {
    static const CiMap<int32_t> table = [] {
        CiMap<int32_t> out;
        for (uint32_t k = 0; k < kEventClassCount; ++k) {
            std::string name = kEventClassNames[k];
            out.emplace(name, static_cast<int32_t>(k));
            for (char& c : name)
                if (c == ' ') c = '_';
            out.emplace(std::move(name), static_cast<int32_t>(k));
        }
        return out;
    }();
    return table;
}

// Canonical name of a field as the user wrote it; empty when the name is unknown.
inline std::string normalize_field_name(const std::string& name) {
    const auto& aliases = field_name_aliases();
    auto it = aliases.find(to_lower(trim(name)));
    return it == aliases.end() ? std::string() : it->second;
}

// Registry entry of a canonical name (any case), or nullptr.
inline const FieldMeta* get_field_meta(const std::string& canonical) {
    const auto& registry = field_registry();
    auto it = registry.find(canonical);
    return it == registry.end() ? nullptr : &it->second;
}

// OpId of an operator text, or -1 when unknown.
inline int32_t parse_operator(const std::string& op) {
    const auto& ops = operator_aliases();
    auto it = ops.find(to_lower(trim(op)));
    return it == ops.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------------------
// Pattern tests
// ---------------------------------------------------------------------------------------

// "^Name$" where Name holds only letters, digits, '_' and spaces: the inner name, which
// can be looked up in a name table instead of running a regex.
inline std::optional<std::string> is_exact_regex(const std::string& pattern) {
    if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') {
        return std::nullopt;
    }
    for (std::size_t i = 1; i + 1 < pattern.size(); ++i) {
        const char c = pattern[i];
        if (!ascii_alnum(c) && c != '_' && c != ' ') return std::nullopt;
    }
    return pattern.substr(1, pattern.size() - 2);
}

// The bytes that give a pattern regex syntax; a pattern without any is a plain text.
constexpr std::string_view kPatternSyntax = "$()*+.?[\\]^{|}";

// A non-empty pattern without regex syntax bytes: searching it as a case-insensitive regex
// means searching for the text itself (plain_search in pml_pattern.h, which folds a few
// compatibility characters differently), so the pattern itself is returned for that test.
// Bytes above 0x7F are ordinary.
inline std::optional<std::string> is_plain_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    if (pattern.find_first_of(kPatternSyntax) != std::string::npos) return std::nullopt;
    return pattern;
}

// ---------------------------------------------------------------------------------------
// Number readers (locale-independent). Each value of a rule must be exactly one number:
// blanks around it are allowed, anything else is refused.
// ---------------------------------------------------------------------------------------

namespace detail {

// White space as the "C" locale's isspace sees it.
inline bool c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline void skip_space(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && c_space(s[pos])) ++pos;
}

// True when only white space remains from pos.
inline bool only_space_after(std::string_view s, std::size_t pos) {
    skip_space(s, pos);
    return pos == s.size();
}

// Signed decimal at pos: optional sign, then digits up to the first non-digit. False when
// there is no digit or the value leaves the int64 range. On success pos is just past the last
// digit.
inline bool read_signed_dec(std::string_view s, std::size_t& pos, int64_t& out) {
    std::size_t p = pos;
    bool neg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = (s[p++] == '-');
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t mag = 0;
    std::size_t start = p;
    for (; p < s.size() && ascii_digit(s[p]); ++p) {
        const uint64_t d = static_cast<uint64_t>(s[p] - '0');
        if (mag > (limit - d) / 10) return false;
        mag = mag * 10 + d;
    }
    if (p == start) return false;
    out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    pos = p;
    return true;
}

// The whole of `s` as unsigned hexadecimal: optional sign (a minus negates modulo 2^64),
// optional 0x/0X prefix, then hex digits only. False when there is no digit, another byte
// follows, or the value exceeds 64 bits.
inline bool read_unsigned_hex(std::string_view s, uint64_t& out) {
    std::size_t p = 0;
    bool neg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = (s[p++] == '-');
    if (p + 2 < s.size() && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) p += 2;
    uint64_t v = 0;
    const std::size_t start = p;
    for (; p < s.size() && hex_value(s[p]) >= 0; ++p) {
        if (v >> 60) return false;
        v = (v << 4) | static_cast<uint64_t>(hex_value(s[p]));
    }
    if (p == start || p != s.size()) return false;
    out = neg ? 0 - v : v;
    return true;
}

// 32-bit signed decimal at pos; false on no digits or out of range.
inline bool read_int32(std::string_view s, std::size_t& pos, int32_t& out) {
    int64_t v = 0;
    std::size_t p = pos;
    if (!read_signed_dec(s, p, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    pos = p;
    return true;
}

// One separator between timestamp parts: white space alone, or one byte that is not a digit
// (with white space around it allowed). "2024-03-01 10:15:00" separates its date and time
// with the blank alone.
inline bool read_separator(std::string_view s, std::size_t& pos) {
    std::size_t p = pos;
    skip_space(s, p);
    if (p > pos && p < s.size() && ascii_digit(s[p])) {
        pos = p;
        return true;
    }
    if (p >= s.size() || ascii_digit(s[p])) return false;
    ++p;
    skip_space(s, p);
    pos = p;
    return true;
}

// Ticks of a ".digits" fraction of a second at pos: the first seven digits, exact; further
// digits are below a tick and are read but dropped. Moves pos past the fraction.
inline uint64_t fraction_ticks(std::string_view s, std::size_t& pos) {
    if (pos >= s.size() || s[pos] != '.') return 0;
    ++pos;
    uint64_t ticks = 0;
    int n = 0;
    for (; pos < s.size() && ascii_digit(s[pos]); ++pos, ++n)
        if (n < 7) ticks = ticks * 10 + static_cast<uint64_t>(s[pos] - '0');
    for (; n < 7; ++n) ticks *= 10;
    return ticks;
}

// The whole text as one floating-point number (white space around it allowed), with '.' as
// the decimal point whatever the process locale. Hexadecimal forms are not read.
inline bool read_double(std::string_view s, double& out) {
    std::size_t p = 0;
    skip_space(s, p);
    if (p < s.size() && s[p] == '+') {
        ++p;
        if (p < s.size() && s[p] == '-') return false;
    }
    const char* first = s.data() + p;
    const auto res = std::from_chars(first, s.data() + s.size(), out);
    if (res.ec != std::errc() || res.ptr == first) return false;
    return only_space_after(s, static_cast<std::size_t>(res.ptr - s.data()));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Value converters. None of them throws; each returns its failure value.
// ---------------------------------------------------------------------------------------

// Integer: "0x..." is unsigned hexadecimal reinterpreted as signed; anything else signed
// decimal. The text must be the number alone (blanks around it allowed). -1 on failure.
inline int64_t convert_int(const std::string& value) {
    const std::string s = trim(value);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        uint64_t v = 0;
        return detail::read_unsigned_hex(s, v) ? static_cast<int64_t>(v) : -1;
    }
    int64_t v = 0;
    std::size_t pos = 0;
    if (!detail::read_signed_dec(s, pos, v) || pos != s.size()) return -1;
    return v;
}

// Logon session id: "high:low" in hexadecimal (as the column shows it, each half at
// most 32 bits), or a plain integer. -1 on failure.
inline int64_t convert_authentication_id(const std::string& value) {
    const std::string s = trim(value);
    const std::size_t colon = s.find(':');
    if (colon == std::string::npos) return convert_int(s);
    uint64_t high = 0;
    uint64_t low = 0;
    const std::string_view sv(s);
    if (!detail::read_unsigned_hex(sv.substr(0, colon), high) ||
        !detail::read_unsigned_hex(sv.substr(colon + 1), low)) {
        return -1;
    }
    // A half wider than 32 bits would silently alias another id.
    if (high > UINT32_MAX || low > UINT32_MAX) return -1;
    return static_cast<int64_t>((high << 32) | low);
}

// "TRUE"/"1" give 1, "FALSE"/"0" give 0 (any case, blanks around allowed); else -1.
inline int32_t convert_bool(const std::string& value) {
    const std::string s = to_upper(trim(value));
    if (s == "TRUE" || s == "1") return 1;
    if (s == "FALSE" || s == "0") return 0;
    return -1;
}

// Event class by name (any case) or by number; -1 when neither, or the number leaves the
// 32-bit range.
inline int32_t convert_event_class(const std::string& value) {
    const auto& names = event_class_name_to_value();
    const std::string s = trim(value);
    auto it = names.find(s);
    if (it != names.end()) return it->second;
    int32_t v = 0;
    std::size_t pos = 0;
    return detail::read_int32(s, pos, v) && pos == s.size() ? v : -1;
}

// A number of some unit to 100-nanosecond ticks, truncated toward zero; -1 when not finite
// or out of range. A unit is ticks_num / ticks_den ticks (both whole). When the double is the
// nearest one to a whole tick count one step further from zero, that count is meant:
// 0.0000003 s (3 ticks, as the duration column writes it) multiplies to 2.9999999999999996 and
// would otherwise truncate to 2.
inline int64_t units_to_ticks(double value, double ticks_num, double ticks_den) {
    const double scaled = value * ticks_num / ticks_den;
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return -1;
    int64_t ticks = static_cast<int64_t>(scaled);
    const int64_t next = ticks + (value < 0 ? -1 : 1);
    if (static_cast<double>(next) * ticks_den / ticks_num == value) ticks = next;
    return ticks;
}

inline int64_t seconds_to_ticks(double seconds) {
    return units_to_ticks(seconds, static_cast<double>(pml_time::kTicksPerSecond), 1);
}

// A unit a duration may carry, as ticks_num / ticks_den ticks.
struct DurationUnit {
    std::string_view name;
    double ticks_num;
    double ticks_den;
};

// "\xC2\xB5" is the micro sign, "\xCE\xBC" the Greek small mu that keyboards often give.
constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1, 100},   {"us", 10, 1}, {"\xC2\xB5s", 10, 1}, {"\xCE\xBCs", 10, 1},
    {"ms", 10000, 1}, {"s", 1e7, 1}, {"min", 6e8, 1},
};

// A duration: a number, then blanks and a unit of kDurationUnits (ASCII letters in any case);
// a number alone is seconds. Ticks, or -1 when it is no such text or out of range.
inline int64_t convert_duration_to_ticks(const std::string& value) {
    const std::string s = trim(value);
    std::size_t end = s.size();
    while (end > 0 && !ascii_digit(s[end - 1]) && s[end - 1] != '.' && !detail::c_space(s[end - 1]))
        --end;
    const std::string unit = to_lower(s.substr(end));
    double number = 0;
    if (!detail::read_double(std::string_view(s).substr(0, end), number)) return -1;
    if (unit.empty()) return seconds_to_ticks(number);
    for (const DurationUnit& u : kDurationUnits)
        if (u.name == unit) return units_to_ticks(number, u.ticks_num, u.ticks_den);
    return -1;
}

// A time text as filter values write it: a date, a time of day, or a date and a time of day,
// each part optional as the value's field allows, and a zone that the text names.
struct TimeText {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    bool has_clock = false;
    int64_t clock_ticks = 0;  // since midnight, with the fraction of a second
    bool has_zone = false;
    int32_t zone_seconds = 0;  // east of UTC
};

namespace detail {

// Two decimal digits at pos.
inline bool read_two_digits(std::string_view s, std::size_t& pos, int32_t& out) {
    if (pos + 2 > s.size() || !ascii_digit(s[pos]) || !ascii_digit(s[pos + 1])) return false;
    out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
    pos += 2;
    return true;
}

// A zone after a time: "Z", or a sign and hours with optional minutes ("+05:30", "-0800",
// "+01"), blanks before it allowed. True with nothing read when no zone follows.
inline bool read_zone(std::string_view s, std::size_t& pos, TimeText& t) {
    std::size_t p = pos;
    skip_space(s, p);
    if (p >= s.size()) return true;
    if (s[p] == 'Z' || s[p] == 'z') {
        t.has_zone = true;
        pos = p + 1;
        return true;
    }
    if (s[p] != '+' && s[p] != '-') return true;
    const int32_t sign = s[p] == '-' ? -1 : 1;
    ++p;
    int32_t hours = 0;
    int32_t minutes = 0;
    if (!read_two_digits(s, p, hours)) return false;
    const std::size_t before_minutes = p;
    if (p < s.size() && s[p] == ':') ++p;
    if (!read_two_digits(s, p, minutes)) {
        if (p != before_minutes) return false;  // "+05:" with no minutes
        minutes = 0;
    }
    if (hours > 23 || minutes > 59) return false;
    t.has_zone = true;
    t.zone_seconds = sign * (hours * 3600 + minutes * 60);
    pos = p;
    return true;
}

// A wall-clock time at pos: hour, minute and second with one separator between each
// (read_separator), then an optional ".digits" fraction right after the seconds. With
// `seconds_optional` the seconds may be left out, and then follow a ':' only (so that a zone's
// sign is never read as a separator). Each part must be a clock value: hour 0-23, minute and
// second 0-59.
inline bool read_clock(std::string_view s, std::size_t& pos, bool seconds_optional, TimeText& t) {
    int32_t f[3] = {0, 0, 0};  // hour, minute, second
    bool has_seconds = true;
    for (int i = 0; i < 3; ++i) {
        if (i == 2 && seconds_optional && (pos >= s.size() || s[pos] != ':')) {
            has_seconds = false;
            break;
        }
        if (i > 0 && !read_separator(s, pos)) return false;
        if (pos >= s.size() || !ascii_digit(s[pos])) return false;
        if (!read_int32(s, pos, f[i])) return false;
    }
    if (f[0] > 23 || f[1] > 59 || f[2] > 59) return false;
    const int64_t seconds = int64_t{f[0]} * 3600 + int64_t{f[1]} * 60 + f[2];
    const uint64_t fraction = has_seconds ? fraction_ticks(s, pos) : 0;
    t.has_clock = true;
    t.clock_ticks = seconds * pml_time::kTicksPerSecond + static_cast<int64_t>(fraction);
    return true;
}

}  // namespace detail

// The one reader of time texts. A timestamp is a date alone ("2024-03-05") or a date and a
// time with seconds ("2024-03-01T10:15:00.5000000"; a blank instead of the T works alike); a
// time of day is a time alone ("09:30", "09:30:05.25"). Parts are integers with one separator
// between each; a time may end with a zone ("Z", "+05:30"). Each part must be a real calendar
// or clock value and nothing but blanks may follow. False when the text is no such time.
inline bool read_time_text(const std::string& value, bool want_date, TimeText& out) {
    const std::string_view s(value);
    std::size_t pos = 0;
    detail::skip_space(s, pos);
    TimeText t;
    if (want_date) {
        int32_t f[3] = {0, 0, 0};  // year, month, day
        for (int i = 0; i < 3; ++i) {
            if (i > 0 && !detail::read_separator(s, pos)) return false;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) return false;
            if (!detail::read_int32(s, pos, f[i])) return false;
        }
        if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > pml_time::days_in_month(f[0], f[1]))
            return false;
        t.year = f[0];
        t.month = f[1];
        t.day = f[2];
        if (!detail::only_space_after(s, pos)) {
            if (!detail::read_separator(s, pos)) return false;
            if (!detail::read_clock(s, pos, false, t)) return false;
        }
    } else if (!detail::read_clock(s, pos, true, t)) {
        return false;
    }
    if (t.has_clock && !detail::read_zone(s, pos, t)) return false;
    if (!detail::only_space_after(s, pos)) return false;
    out = t;
    return true;
}

// A timestamp value to a FILETIME: the instant its zone names, else its wall-clock time at
// tz_offset_seconds (a date alone: that day's first instant there). 0 on failure.
inline uint64_t convert_timestamp_to_filetime(const std::string& value, int32_t tz_offset_seconds) {
    TimeText t;
    if (!read_time_text(value, true, t)) return 0;
    const int64_t days = pml_time::days_from_civil(t.year, t.month, t.day);
    const int64_t zone = t.has_zone ? t.zone_seconds : tz_offset_seconds;
    using pml_time::kTicksPerSecond;
    using pml_time::kUnixEpochSeconds;
    const int64_t clock_seconds = t.clock_ticks / kTicksPerSecond;
    const uint64_t frac = static_cast<uint64_t>(t.clock_ticks % kTicksPerSecond);
    const int64_t utc = days * pml_time::kSecondsPerDay + clock_seconds - zone;
    // FILETIME counts from 1601-01-01; earlier times and overflow are not representable.
    if (utc < -kUnixEpochSeconds) return 0;
    const uint64_t since_1601 = static_cast<uint64_t>(utc + kUnixEpochSeconds);
    if (since_1601 > (UINT64_MAX - frac) / kTicksPerSecond) return 0;
    return since_1601 * kTicksPerSecond + frac;
}

// A time of day to ticks since midnight, and the zone whose clock it reads: the zone the text
// names, else tz_offset_seconds. -1 when it is no time of day.
inline int64_t convert_time_of_day(const std::string& value, int32_t tz_offset_seconds,
                                   int32_t& zone_seconds) {
    TimeText t;
    if (!read_time_text(value, false, t)) return -1;
    zone_seconds = t.has_zone ? t.zone_seconds : tz_offset_seconds;
    return t.clock_ticks;
}

// ---------------------------------------------------------------------------------------
// Reverse name maps, for turning an exact operation or result name into its number
// ---------------------------------------------------------------------------------------

// Upper-case operation name to (event class, operation).
using OpNameMap = std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>;
// Upper-case result name to result code.
using ResultNameMap = std::unordered_map<std::string, uint32_t>;

// From the operation table (key = class << 16 | operation). A name with spaces is also
// entered with '_' for each space, so "Process_Create" finds "Process Create". A name
// under several keys keeps the entry visited last.
inline OpNameMap build_op_name_to_value(const NameLut& operations) {
    OpNameMap out;
    out.reserve(operations.size() * 2);
    for (const auto& [key, name] : operations) {
        const std::pair<uint32_t, uint32_t> value{key >> 16, key & 0xFFFF};
        std::string upper = to_upper(name);
        if (upper.find(' ') != std::string::npos) {
            std::string underscored = upper;
            for (char& c : underscored) {
                if (c == ' ') c = '_';
            }
            out.insert_or_assign(std::move(underscored), value);
        }
        out.insert_or_assign(std::move(upper), value);
    }
    return out;
}

inline ResultNameMap build_result_name_to_code(const NameLut& results) {
    ResultNameMap out;
    out.reserve(results.size());
    for (const auto& [code, name] : results) out.insert_or_assign(to_upper(name), code);
    return out;
}

// ---------------------------------------------------------------------------------------
// Errors of the filter language (std::invalid_argument of kind kBadFilter, ValueError in Python)
// ---------------------------------------------------------------------------------------

// The message of a name that is no column, as the caller wrote it; batch and columnar reads
// refuse such a column with it too.
inline std::string unknown_field_message(const std::string& field) {
    return "Unknown field: '" + field + "'";
}

inline CoreValueError unknown_field_error(const std::string& field) {
    return CoreValueError(ErrorKind::kBadFilter, unknown_field_message(field));
}

inline CoreValueError not_filterable_error(const std::string& field) {
    return CoreValueError(ErrorKind::kBadFilter, "Field '" + field + "' is not filterable");
}

inline CoreValueError unknown_operator_error(const std::string& op) {
    return CoreValueError(ErrorKind::kBadFilter, "Unknown operator: '" + op + "'");
}

inline CoreValueError unsupported_operator_error(const std::string& op, const std::string& field) {
    return CoreValueError(ErrorKind::kBadFilter,
                          "Operator '" + op + "' not supported for '" + field + "'");
}

inline CoreValueError list_value_error(const std::string& op, bool wants_list) {
    return CoreValueError(ErrorKind::kBadFilter,
                          wants_list ? "Operator '" + op + "' takes a list of values"
                                     : "Operator '" + op + "' takes one value, not a list");
}

inline CoreValueError unknown_event_class_error(const std::string& value) {
    return CoreValueError(ErrorKind::kBadFilter, "Unknown event_class: '" + value + "'");
}

inline CoreValueError invalid_duration_error(const std::string& value) {
    return CoreValueError(ErrorKind::kBadFilter, "Invalid duration: '" + value + "'");
}

inline CoreValueError invalid_timestamp_error(const std::string& value) {
    return CoreValueError(ErrorKind::kBadFilter, "Invalid timestamp: '" + value + "'");
}

inline CoreValueError invalid_time_of_day_error(const std::string& value) {
    return CoreValueError(ErrorKind::kBadFilter, "Invalid time of day: '" + value + "'");
}

inline CoreValueError invalid_integer_error(const std::string& canonical,
                                            const std::string& value) {
    return CoreValueError(ErrorKind::kBadFilter,
                          "Invalid integer for '" + canonical + "': '" + value + "'");
}

inline CoreValueError invalid_bool_error(const std::string& canonical, const std::string& value) {
    return CoreValueError(ErrorKind::kBadFilter,
                          "Invalid bool for '" + canonical + "': '" + value + "'");
}

}  // namespace pml_pre
