// Case-insensitive text tests for filter rules: regular expressions, and plain texts searched
// for without a regex engine. Callers see only these records and functions; the engine behind
// them stays inside pml_pattern.cpp.
//
// Texts are UTF-8 converted from UTF-16, where a lone surrogate keeps its three-byte form. Both
// tests read such a surrogate as U+FFFD, the character rows show for it, and never match other
// bytes that are not UTF-8.
//
// Texts handed to pattern_search are UTF-8 apart from such surrogates (the converters of
// pml_utils.h write nothing else), so the engine does not check them again per search.
//
// Patterns are matched by character, letters of every script fold, and "$" matches only at the
// very end of the text. "\w", "\d", "\s" and "\b" stay ASCII classes unless a pattern starts
// with "(*UCP)". A compiled pattern is immutable and shared by every copy of the rule that holds
// it; each thread matches through its own PatternScratch.
//
// Plain texts fold as pml_casefold.h says (simple uppercase, as Windows compares names). The
// regex engine folds by Unicode's case folding instead, which also takes the Kelvin sign for k,
// the long s for s, the Angstrom sign for å, the Ohm sign for ω, U+03F4 for θ and ẞ for ß; in
// every other character the two agree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct PatternCode;
struct PatternScratchState;

struct PatternCodeDeleter {
    void operator()(PatternCode* code) const;
};

struct PatternScratchDeleter {
    void operator()(PatternScratchState* state) const;
};

// A compiled pattern; empty when no pattern was compiled.
struct Pattern {
    std::shared_ptr<const PatternCode> code;
};

// Per-thread match state, created on first use by pattern_search.
using PatternScratch = std::unique_ptr<PatternScratchState, PatternScratchDeleter>;

// Compiles `text`; throws CoreError (kind kPattern) carrying the engine's message when it is not a
// valid pattern, which includes a text that is not UTF-8.
Pattern compile_pattern(const std::string& text);

// True when the pattern matches anywhere in `text`. An empty Pattern matches everything.
// Throws CoreError (kind kPattern) when the match exceeds the engine's resource limits, so that a
// pathological pattern ends the request instead of hanging it.
bool pattern_search(const Pattern& pattern, std::string_view text, PatternScratch& scratch);

// A text that every text the pattern matches holds, ignoring ASCII case: the longest run of
// ASCII characters (in lower case, at least kMinRequiredLiteral long) that the pattern's top
// level requires, or empty when it has none. A scan tests it on the stored text, without
// converting it, before running the engine. Patterns with a top-level alternation, inline
// options (but those at the very start that leave literal characters alone), verbs, comments
// or quoting give none; the letters k and s are left out of runs, since the engine also takes
// the Kelvin sign and the long s for them.
constexpr size_t kMinRequiredLiteral = 3;
std::string required_literal(std::string_view pattern);

// A plain text to search for. An ASCII text is compared byte by byte with ASCII letters folded:
// no other character folds to an ASCII one, so that is exact in any text. Any other text is
// compared by folded characters.
struct PlainText {
    std::string ascii_lower;  // the text in lower case when it is all ASCII, else empty
    std::u32string folded;    // its folded characters when it is not all ASCII, else empty
    // When it is not all ASCII: its longest run of ASCII characters, in lower case. ASCII
    // letters equal only ASCII letters, so a text without that run (as bytes, ignoring ASCII
    // case) cannot hold the whole; searching for it first skips the character-by-character walk.
    std::string ascii_run;
};

// Whether `text` is UTF-8 without surrogate forms, as texts to search for must be.
bool is_utf8(std::string_view text);

// Whether every byte of `text` is ASCII (below 0x80).
inline bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `text` must be UTF-8 (compile_pattern or is_utf8 accepted it).
PlainText make_plain_text(std::string_view text);

// True when `text` holds `needle` ignoring case. Allocates nothing.
bool plain_search(const PlainText& needle, std::string_view text);

// Where a plain text must lie in a tested text: anywhere, the whole of it, its start, its end.
enum class TextRelation : uint8_t { kContains, kEquals, kBegins, kEnds };

// True when `text` holds the ASCII `needle_lower` (in lower case) where `relation` says, ignoring
// ASCII case and comparing other bytes as they are: exact in any UTF-8 text, whose other
// characters are bytes above 0x7F that no ASCII byte equals.
bool ascii_test(std::string_view needle_lower, std::string_view text, TextRelation relation);

// True when `text` holds `needle` where `relation` says, ignoring case. Allocates nothing.
bool plain_test(const PlainText& needle, std::string_view text, TextRelation relation);

// The hash of a set's keys. Its own type, because the standard library searches a small set
// under std::hash<std::string> key by key (up to 20 of them) instead of hashing once.
struct TextKeyHash {
    size_t operator()(const std::string& key) const noexcept {
        return std::hash<std::string_view>()(key);
    }
};

// A set of texts compared ignoring case: each text's key (below), hashed, so that a text is looked
// up at the cost of one key however many texts the set holds.
struct TextSet {
    std::unordered_set<std::string, TextKeyHash> keys;
};

// Writes into `out` (replacing it) the key of `text`: ASCII letters in lower case, every other
// character folded and written as UTF-8, and each byte that starts no character as 0xFF (which
// no UTF-8 text holds). Texts equal ignoring case have equal keys.
void fold_key(std::string_view text, std::string& out);

TextSet make_text_set(const std::vector<std::string>& texts);

// True when `text` equals a text of the set ignoring case; `key` is storage for its key, reused
// between calls so that a test allocates nothing once it has grown.
bool text_set_contains(const TextSet& set, std::string_view text, std::string& key);

// The regex engine's version as the linked library reports it ("10.42 2022-12-11").
std::string pattern_engine_version();

// True when the linked regex engine was built with its JIT compiler.
bool pattern_engine_has_jit();
