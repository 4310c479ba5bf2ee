#include "pml_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pml_casefold.h"
#include "pml_errors.h"
#include "pml_preprocess.h"
#include "pml_resolve.h"
#include "pml_utils.h"

// Backtracking budget of one search, and the heap it may take (in KiB). Both bound the work a
// pathological pattern can do on a long text.
constexpr uint32_t kMatchLimit = 10000000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;
// The JIT machine stack grows up to this size before the search falls back to the interpreter.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

// Letters of every script fold, and "\C" (one byte, which could stop inside a character) is
// refused. PCRE2_UCP is left out: it would turn "\d" into every script's digits and "\w" and
// "\b" into slower property tests, while filters mostly look for numbers and ASCII names;
// "(*UCP)" asks for it.
constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
// Subjects are valid UTF-8 once `searchable` has replaced lone surrogates: the per-search check
// of the whole subject would only repeat what the converters guarantee.
constexpr uint32_t kMatchOptions = PCRE2_NO_UTF_CHECK;

struct PatternCode {
    pcre2_code* code = nullptr;
};

struct PatternScratchState {
    pcre2_match_data* match_data = nullptr;
    pcre2_match_context* match_context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    std::string text;  // a text whose lone surrogates were replaced, kept for its storage
};

void PatternCodeDeleter::operator()(PatternCode* code) const {
    if (!code) return;
    pcre2_code_free(code->code);
    delete code;
}

void PatternScratchDeleter::operator()(PatternScratchState* state) const {
    if (!state) return;
    pcre2_match_data_free(state->match_data);
    pcre2_match_context_free(state->match_context);
    pcre2_jit_stack_free(state->jit_stack);
    delete state;
}

namespace {

// What next_char gives for a byte that starts no UTF-8 character: no folded text holds it.
constexpr uint32_t kNotUtf8 = 0x110000;
constexpr uint32_t kReplacement = 0xFFFD;

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the character at `p` (before `end`) and moves past it. A lone surrogate's three-byte
// form reads as U+FFFD; any other byte that starts no UTF-8 character reads as kNotUtf8 and is
// passed alone.
uint32_t next_char(const unsigned char*& p, const unsigned char* end) {
    const unsigned char b = *p;
    if (b < 0x80) {
        ++p;
        return b;
    }
    const ptrdiff_t left = end - p;
    if (b >= 0xC2 && b <= 0xDF && left >= 2 && continuation(p[1])) {
        const uint32_t c = (uint32_t{b} & 0x1F) << 6 | (p[1] & 0x3F);
        p += 2;
        return c;
    }
    if (b >= 0xE0 && b <= 0xEF && left >= 3 && continuation(p[1]) && continuation(p[2])) {
        const uint32_t c = (uint32_t{b} & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        if (c >= 0x800) {
            p += 3;
            return c >= 0xD800 && c <= 0xDFFF ? kReplacement : c;
        }
    }
    if (b >= 0xF0 && b <= 0xF4 && left >= 4 && continuation(p[1]) && continuation(p[2]) &&
        continuation(p[3])) {
        const uint32_t c =
            (uint32_t{b} & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            p += 4;
            return c;
        }
    }
    ++p;
    return kNotUtf8;
}

// The pattern as an error message can carry it: bytes that are not UTF-8 written as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char* const start = p;
        const uint32_t c = next_char(p, end);
        if (c != kNotUtf8 && !(c == kReplacement && *start == 0xED)) {
            out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
            continue;
        }
        for (const unsigned char* q = start; q < p; ++q) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", *q);
            out += buf;
        }
    }
    return out;
}

std::string pcre2_message(int error_code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(error_code, buf, sizeof buf);
    if (n < 0) return "regular expression error " + std::to_string(error_code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

PatternScratch make_scratch() {
    PatternScratch scratch(new PatternScratchState());
    // One ovector pair is enough: only whether a match exists is asked.
    scratch->match_data = pcre2_match_data_create(1, nullptr);
    scratch->match_context = pcre2_match_context_create(nullptr);
    if (!scratch->match_data || !scratch->match_context) throw std::bad_alloc();
    pcre2_set_match_limit(scratch->match_context, kMatchLimit);
    pcre2_set_heap_limit(scratch->match_context, kHeapLimitKib);
    scratch->jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (scratch->jit_stack)
        pcre2_jit_stack_assign(scratch->match_context, nullptr, scratch->jit_stack);
    return scratch;
}

// Whether `text` holds the three-byte form of a lone surrogate.
bool has_lone_surrogate(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (end - p >= 3) {
        p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p - 2)));
        if (!p) return false;
        if (is_lone_surrogate(p)) return true;
        ++p;
    }
    return false;
}

// The text the engine searches: `text` itself, or, when it holds lone surrogates, a copy in the
// scratch with each replaced by U+FFFD (the engine would take them for bytes no item matches,
// while a row shows a character there).
std::string_view searchable(std::string_view text, PatternScratchState& s) {
    if (!has_lone_surrogate(text)) return text;
    s.text.assign(text.data(), text.size());
    replace_lone_surrogates(&s.text[0], &s.text[0] + s.text.size());
    return s.text;
}

int run_match(const pcre2_code* code, std::string_view text, PatternScratchState& s,
              uint32_t options) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                       s.match_data, s.match_context);
}

// Whether the characters from `p` start with `needle` (all but its first character, which the
// caller matched), comparing folded characters.
bool rest_matches(const unsigned char* p, const unsigned char* end, std::u32string_view needle) {
    for (size_t k = 1; k < needle.size(); ++k) {
        if (p >= end) return false;
        if (pml_casefold::fold(next_char(p, end)) != needle[k]) return false;
    }
    return true;
}

}  // namespace

namespace {

// Reads the top level of a pattern for its required ASCII runs (see required_literal). Every
// construct that could make a character optional or another branch possible ends the run; a
// construct the reader does not know for certain gives up.
class LiteralReader {
  public:
    explicit LiteralReader(std::string_view pattern) : p_(pattern) {}

    std::string longest() {
        skip_leading_options();
        while (i_ < p_.size()) {
            if (!step()) return {};
        }
        end_run(false);
        // Any part of a required run is required: the scan looks for the first character,
        // which is better a letter or digit than a separator that every path is full of.
        size_t from = 0;
        while (from < best_.size() && !pml_pre::ascii_alnum(best_[from]) &&
               best_.size() - from > kMinRequiredLiteral)
            ++from;
        return best_.size() - from >= kMinRequiredLiteral ? best_.substr(from) : std::string();
    }

  private:
    // Reads one item; false to give up.
    bool step() {
        const char c = p_[i_];
        switch (c) {
            case '\\':
                return escape();
            case '(':
                return group();
            case ')':
                end_run(false);
                if (depth_ == 0) return false;  // the engine refused it already
                --depth_;
                ++i_;
                return true;
            case '[':
                end_run(false);
                return skip_class();
            case '|':
                if (depth_ == 0) return false;  // another branch needs none of these runs
                ++i_;
                return true;
            case '?':
            case '*':
                end_run(true);  // the item before may be absent
                ++i_;
                skip_quantifier_mode();
                return true;
            case '+':
                end_run(false);
                ++i_;
                skip_quantifier_mode();
                return true;
            case '{':
                end_run(true);
                return skip_braces();
            case '.':
            case '^':
            case '$':
                end_run(false);
                ++i_;
                return true;
            default:
                add(c);
                ++i_;
                return true;
        }
    }

    // "\" and a punctuation character is that character; "\" and a letter or digit is a class,
    // an anchor, a reference or a code, which ends the run; quoting and control codes give up.
    bool escape() {
        if (i_ + 1 >= p_.size()) return false;
        const char next = p_[i_ + 1];
        if (next == 'Q' || next == 'E' || next == 'c') return false;
        i_ += 2;
        if (pml_pre::ascii_alnum(next) || static_cast<unsigned char>(next) >= 0x80) {
            end_run(false);
            return skip_escape_argument();
        }
        add(next);
        return true;
    }

    // Skips what may follow a letter or digit escape as its argument: a name or code in braces,
    // angle brackets or quotes ("\x{41}", "\k<name>", "\g'1'"), then letters, digits and signs
    // ("\x41", "\012", "\g-1"). Literal characters among them only shorten the runs.
    bool skip_escape_argument() {
        if (i_ < p_.size() && (p_[i_] == '{' || p_[i_] == '<' || p_[i_] == '\'')) {
            const char close_char = p_[i_] == '{' ? '}' : p_[i_] == '<' ? '>' : '\'';
            const size_t close = p_.find(close_char, i_ + 1);
            if (close == std::string_view::npos) return false;
            i_ = close + 1;
        }
        while (i_ < p_.size() &&
               (pml_pre::ascii_alnum(p_[i_]) || p_[i_] == '+' || p_[i_] == '-' || p_[i_] == '_'))
            ++i_;
        return true;
    }

    // A group is skipped (its content may be optional or another branch); options, verbs and
    // comments give up, since they change how the rest reads.
    bool group() {
        end_run(false);
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') return false;
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
            const char kind = i_ + 2 < p_.size() ? p_[i_ + 2] : '\0';
            if (kind != ':' && kind != '=' && kind != '!' && kind != '<' && kind != '>' &&
                kind != '|')
                return false;
            if (kind == '<' && i_ + 3 < p_.size() && p_[i_ + 3] != '=' && p_[i_ + 3] != '!' &&
                !pml_pre::ascii_alnum(p_[i_ + 3]) && p_[i_ + 3] != '_')
                return false;
        }
        ++depth_;
        ++i_;
        return true;
    }

    // Skips options set at the very start that leave literal characters as they are: case
    // (a text required with its case is required ignoring it), dot-all, multi-line, ungreedy,
    // no auto-capture, duplicate names. Extended syntax ("x") is not among them.
    void skip_leading_options() {
        if (p_.substr(0, 2) != "(?") return;
        const size_t close = p_.find(')', 2);
        if (close == std::string_view::npos || close == 2) return;
        const std::string_view flags = p_.substr(2, close - 2);
        if (flags.find_first_not_of("imnsUJ-") == std::string_view::npos) i_ = close + 1;
    }

    // Skips "[...]": a "]" first (after "^") is a member, escapes and "[:name:]" are members.
    bool skip_class() {
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') ++i_;
        if (i_ < p_.size() && p_[i_] == ']') ++i_;
        while (i_ < p_.size()) {
            const char c = p_[i_];
            if (c == '\\') {
                if (i_ + 1 < p_.size() && (p_[i_ + 1] == 'Q' || p_[i_ + 1] == 'E')) return false;
                i_ += 2;
            } else if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
                const size_t close = p_.find(":]", i_ + 2);
                if (close == std::string_view::npos) return false;
                i_ = close + 2;
            } else if (c == ']') {
                ++i_;
                return true;
            } else {
                ++i_;
            }
        }
        return false;
    }

    // Skips "{...}", a repeat count or literal braces; either way the run has ended.
    bool skip_braces() {
        const size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) return false;
        i_ = close + 1;
        skip_quantifier_mode();
        return true;
    }

    // A lazy or possessive mark after a quantifier.
    void skip_quantifier_mode() {
        if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;
    }

    void add(char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        const char lower = pml_pre::ascii_lower(c);
        if (depth_ != 0 || u >= 0x80 || u == 0 || lower == 'k' || lower == 's') {
            end_run(false);
            return;
        }
        run_ += lower;
    }

    // Ends the current run; `drop_last`: its last character was quantified to maybe nothing.
    void end_run(bool drop_last) {
        if (drop_last && !run_.empty()) run_.pop_back();
        if (run_.size() > best_.size()) best_ = run_;
        run_.clear();
    }

    std::string_view p_;
    size_t i_ = 0;
    int depth_ = 0;
    std::string run_;
    std::string best_;
};

}  // namespace

std::string required_literal(std::string_view pattern) {
    return LiteralReader(pattern).longest();
}

Pattern compile_pattern(const std::string& text) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     kCompileOptions, &error_code, &error_offset, nullptr);
    if (!code) {
        throw CoreError(ErrorKind::kPattern, "Invalid regular expression '" + printable(text) +
                                                 "' at offset " + std::to_string(error_offset) +
                                                 ": " + pcre2_message(error_code));
    }
    std::unique_ptr<PatternCode, PatternCodeDeleter> owned(new PatternCode{code});
    // JIT is an optimisation only: without it (unsupported platform, no executable memory)
    // the interpreter gives the same answers.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    Pattern out;
    out.code = std::shared_ptr<const PatternCode>(owned.release(), PatternCodeDeleter());
    return out;
}

bool pattern_search(const Pattern& pattern, std::string_view text, PatternScratch& scratch) {
    if (!pattern.code) return true;
    if (!scratch) scratch = make_scratch();
    const pcre2_code* code = pattern.code->code;
    const std::string_view subject = searchable(text, *scratch);
    int rc = run_match(code, subject, *scratch, kMatchOptions);
    // A JIT search that outgrows its stack is repeated by the interpreter, whose own budget
    // is the match and heap limit.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = run_match(code, subject, *scratch, kMatchOptions | PCRE2_NO_JIT);
    if (rc >= 0) return true;  // 0: matched, ovector too small for the groups
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw CoreError(ErrorKind::kPattern, "Regular expression search failed: " + pcre2_message(rc));
}

PlainText make_plain_text(std::string_view text) {
    PlainText out;
    if (is_ascii(text)) {
        out.ascii_lower.assign(text.data(), text.size());
        for (char& c : out.ascii_lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) out.folded.push_back(pml_casefold::fold(next_char(p, end)));
    size_t run = 0;
    for (size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && static_cast<unsigned char>(text[k]) < 0x80) {
            ++run;
            continue;
        }
        if (run > out.ascii_run.size()) out.ascii_run.assign(text.substr(k - run, run));
        run = 0;
    }
    for (char& c : out.ascii_run) c = pml_pre::ascii_lower(c);
    return out;
}

bool plain_search(const PlainText& needle, std::string_view text) {
    if (needle.folded.empty()) return fast_ci_contains(text, needle.ascii_lower);
    if (!needle.ascii_run.empty() && !fast_ci_contains(text, needle.ascii_run)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    const uint32_t first = needle.folded[0];
    // ASCII characters fold only to ASCII ones: a first character beyond ASCII starts nowhere
    // in a run of ASCII bytes.
    const bool first_wide = first >= 0x80;
    while (p < end) {
        if (first_wide && *p < 0x80) {
            ++p;
            continue;
        }
        if (pml_casefold::fold(next_char(p, end)) == first && rest_matches(p, end, needle.folded))
            return true;
    }
    return false;
}

namespace {

bool ascii_ci_equal(const char* a, const char* b, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (pml_pre::ascii_lower(a[k]) != b[k]) return false;
    return true;
}

}  // namespace

bool ascii_test(std::string_view needle, std::string_view text, TextRelation relation) {
    const size_t n = needle.size();
    switch (relation) {
        case TextRelation::kContains:
            return fast_ci_contains(text, needle);
        case TextRelation::kEquals:
            return text.size() == n && ascii_ci_equal(text.data(), needle.data(), n);
        case TextRelation::kBegins:
            return text.size() >= n && ascii_ci_equal(text.data(), needle.data(), n);
        case TextRelation::kEnds:
            return text.size() >= n &&
                   ascii_ci_equal(text.data() + (text.size() - n), needle.data(), n);
    }
    return false;
}

namespace {

size_t char_count(const unsigned char* p, const unsigned char* end) {
    size_t n = 0;
    for (; p < end; ++n) next_char(p, end);
    return n;
}

// Whether the characters from `p` to `end` start with the folded `needle` (and, with `whole`,
// hold nothing more).
bool folded_prefix(const unsigned char* p, const unsigned char* end, std::u32string_view needle,
                   bool whole) {
    for (const uint32_t c : needle) {
        if (p >= end || pml_casefold::fold(next_char(p, end)) != c) return false;
    }
    return !whole || p == end;
}

void append_utf8(std::string& out, uint32_t c) {
    char buf[4];
    char* w = buf;
    if (c < 0x800) {
        *w++ = static_cast<char>(0xC0 | (c >> 6));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        w = put_utf8_3(w, c);
    } else {
        *w++ = static_cast<char>(0xF0 | (c >> 18));
        *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.append(buf, static_cast<size_t>(w - buf));
}

}  // namespace

bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char* const start = p;
        const uint32_t c = next_char(p, end);
        if (c == kNotUtf8 || (c == kReplacement && *start == 0xED)) return false;
    }
    return true;
}

bool plain_test(const PlainText& needle, std::string_view text, TextRelation relation) {
    if (needle.folded.empty()) return ascii_test(needle.ascii_lower, text, relation);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    switch (relation) {
        case TextRelation::kContains:
            return plain_search(needle, text);
        case TextRelation::kEquals:
            return folded_prefix(p, end, needle.folded, true);
        case TextRelation::kBegins:
            return folded_prefix(p, end, needle.folded, false);
        case TextRelation::kEnds: {
            if (!needle.ascii_run.empty() && !fast_ci_contains(text, needle.ascii_run))
                return false;
            // Characters are found by walking forward: a stray byte is one character either way.
            const size_t total = char_count(p, end);
            if (total < needle.folded.size()) return false;
            for (size_t skip = total - needle.folded.size(); skip > 0; --skip) next_char(p, end);
            return folded_prefix(p, end, needle.folded, true);
        }
    }
    return false;
}

void fold_key(std::string_view text, std::string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            out += pml_pre::ascii_lower(static_cast<char>(*p++));
            continue;
        }
        const uint32_t c = next_char(p, end);
        if (c == kNotUtf8) {
            out += static_cast<char>(0xFF);
        } else {
            append_utf8(out, pml_casefold::fold(c));
        }
    }
}

TextSet make_text_set(const std::vector<std::string>& texts) {
    TextSet set;
    std::string key;
    for (const std::string& text : texts) {
        fold_key(text, key);
        set.keys.insert(key);
    }
    return set;
}

bool text_set_contains(const TextSet& set, std::string_view text, std::string& key) {
    fold_key(text, key);
    return set.keys.count(key) != 0;
}

std::string pattern_engine_version() {
    char buf[64] = {};
    if (pcre2_config(PCRE2_CONFIG_VERSION, buf) < 0) return "unknown";
    return buf;
}

bool pattern_engine_has_jit() {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
}
