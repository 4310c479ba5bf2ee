// Compiler-specific spellings behind one name each, so that GCC, Clang and MSVC build the same
// sources.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// Asks for the cache line holding p ahead of a read. A hint only: it never faults, and compilers
// without one build it as nothing.
#if defined(__GNUC__) || defined(__clang__)
#define PML_PREFETCH(p) __builtin_prefetch(p)
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#define PML_PREFETCH(p) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0)
#elif defined(_MSC_VER) && defined(_M_ARM64)
#define PML_PREFETCH(p) __prefetch(p)
#else
#define PML_PREFETCH(p) static_cast<void>(p)
#endif
