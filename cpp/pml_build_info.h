// What this build of the core is made of, for `vantrel --version` and bug reports.
#pragma once

#include <string>

struct BuildInfo {
    std::string compiler;       // "GCC 12.2.0", "Clang 16.0.6", "MSVC 19.38.33130"
    std::string pcre2_version;  // the linked library's own version and date
    bool pcre2_jit = false;     // whether that library was built with its JIT compiler
    bool pcre2_static = false;  // its static archive linked into the core
    std::string simd;           // the widest vector instruction set the compiler could use
};

BuildInfo build_info();
