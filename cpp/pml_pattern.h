// Case-insensitive text tests for filter rules: regular expressions, and plain texts searched
// for without a regex engine. Callers see only these records and functions; the engine behind
// them stays inside pml_pattern.cpp.
//
// Texts are UTF-8 converted from UTF-16, where a lone surrogate keeps its three-byte form. Both
// tests read such a surrogate as U+FFFD, the character rows show for it, and never match other
// bytes that are not UTF-8.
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

#include <memory>
#include <string>
#include <string_view>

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

// A plain text to search for. An ASCII text is compared byte by byte with ASCII letters folded:
// no other character folds to an ASCII one, so that is exact in any text. Any other text is
// compared by folded characters.
struct PlainText {
    std::string ascii_lower;  // the text in lower case when it is all ASCII, else empty
    std::u32string folded;    // its folded characters when it is not all ASCII, else empty
};

// `text` must be UTF-8 (compile_pattern accepted it).
PlainText make_plain_text(std::string_view text);

// True when `text` holds `needle` ignoring case. Allocates nothing.
bool plain_search(const PlainText& needle, std::string_view text);

// The regex engine's version as the linked library reports it ("10.42 2022-12-11").
std::string pattern_engine_version();

// True when the linked regex engine was built with its JIT compiler.
bool pattern_engine_has_jit();
