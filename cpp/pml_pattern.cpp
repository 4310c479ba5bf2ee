#include "pml_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

// Backtracking budget of one search, and the heap it may take (in KiB). Both bound the work a
// pathological pattern can do on a long text.
constexpr uint32_t kMatchLimit = 10000000;
constexpr uint32_t kHeapLimitKib = 64 * 1024;
// The JIT machine stack grows up to this size before the search falls back to the interpreter.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

struct PatternCode {
    pcre2_code* code = nullptr;
};

struct PatternScratchState {
    pcre2_match_data* match_data = nullptr;
    pcre2_match_context* match_context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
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

int run_match(const PatternCode& code, std::string_view text, PatternScratchState& s,
              uint32_t options) {
    return pcre2_match(code.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       options, s.match_data, s.match_context);
}

}  // namespace

Pattern compile_pattern(const std::string& text) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                      PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr);
    if (!code) {
        throw std::runtime_error("Invalid regular expression '" + text + "' at offset " +
                                 std::to_string(error_offset) + ": " + pcre2_message(error_code));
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
    int rc = run_match(*pattern.code, text, *scratch, 0);
    // A JIT search that outgrows its stack is repeated by the interpreter, whose own budget
    // is the match and heap limit.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = run_match(*pattern.code, text, *scratch, PCRE2_NO_JIT);
    if (rc >= 0) return true;  // 0: matched, ovector too small for the groups
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw std::runtime_error("Regular expression search failed: " + pcre2_message(rc));
}
