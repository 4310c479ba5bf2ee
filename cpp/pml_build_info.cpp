/*
 * Gathers the build's facts into one struct: the compiler and vector level are settled by the
 * preprocessor, while the PCRE2 version and JIT flag are asked of the pattern engine at run time.
 */
#include "pml_build_info.h"

#include "pml_pattern.h"

namespace {

std::string version_text(int major, int minor, int patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The order matters: Clang also defines __GNUC__, so it is tested before GCC, and Apple's Clang
// numbers its versions separately, so it comes first.
std::string compiler_name() {
#if defined(__clang__) && defined(__apple_build_version__)
    return "Apple Clang " + version_text(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__clang__)
    return "Clang " + version_text(__clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
    return "GCC " + version_text(__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_FULL_VER)
    // 193833130 is 19.38.33130.
    return "MSVC " + version_text(_MSC_FULL_VER / 10000000, _MSC_FULL_VER / 100000 % 100,
                                  _MSC_FULL_VER % 100000);
#else
    return "unknown";
#endif
}

// The core has no hand-written vector code: this is what the compiler was allowed to use.
const char* simd_level() {
#if defined(__AVX512F__)
    // Tested from the widest set down, because a compiler allowed AVX2 also defines the macros of
    // the narrower sets.
    return "AVX-512";
#elif defined(__AVX2__)
    return "AVX2";
#elif defined(__AVX__)
    return "AVX";
#elif defined(__SSE4_2__)
    return "SSE4.2";
#elif defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
    // MSVC does not define __SSE2__; x64 implies it, and 32-bit builds report it through
    // _M_IX86_FP.
    return "SSE2";
#elif defined(__ARM_FEATURE_SVE)
    return "SVE";
#elif defined(__ARM_NEON) || defined(_M_ARM64)
    return "NEON";
#else
    return "none";
#endif
}

}  // namespace

BuildInfo build_info() {
    BuildInfo info;
    info.compiler = compiler_name();
    info.pcre2_version = pattern_engine_version();
    info.pcre2_jit = pattern_engine_has_jit();
#ifdef VANTREL_STATIC_PCRE2
    info.pcre2_static = true;
#endif
    info.simd = simd_level();
    return info;
}
