// Case-insensitive regular expressions for filter rules. Callers see only these records and
// functions; the engine behind them stays inside pml_pattern.cpp.
//
// Patterns are matched byte-wise (no UTF decoding), letters fold in ASCII only, and "$" matches
// only at the very end of the text. A compiled pattern is immutable and shared by every copy of
// the rule that holds it; each thread matches through its own PatternScratch.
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

// Compiles `text`; throws std::runtime_error carrying the engine's message when it is not a
// valid pattern.
Pattern compile_pattern(const std::string& text);

// True when the pattern matches anywhere in `text`. An empty Pattern matches everything.
// Throws std::runtime_error when the match exceeds the engine's resource limits, so that a
// pathological pattern ends the request instead of hanging it.
bool pattern_search(const Pattern& pattern, std::string_view text, PatternScratch& scratch);
