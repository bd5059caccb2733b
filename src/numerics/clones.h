// Loops worth vectorising are compiled for the baseline and for AVX2 and
// AVX-512; the loader picks the widest the processor has.  Each clone does the
// same operations in the same order on every element, so the results do not
// depend on the processor.
//
// The clones need function multiversioning: a compiler that makes them (GCC or
// Clang for x86-64) and an object format whose loader resolves the choice at
// load time (ELF's indirect functions).  Elsewhere (other processors, Mach-O,
// PE/COFF, other compilers) each loop is built once, for the target the
// compiler is given.  The build system decides through KESTRANE_USE_CLONES
// (0 or 1, from its `clones` option); without it the same test is made here.
// KESTRANE_CLONES given outright (e.g. empty, for a ThreadSanitizer build,
// whose runtime is not ready when the resolvers run) takes precedence.
#pragma once

#include <stdint.h>
#include <string.h>

#ifndef KESTRANE_USE_CLONES
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRANE_USE_CLONES 1
#else
#define KESTRANE_USE_CLONES 0
#endif
#endif

#ifndef KESTRANE_CLONES
#if KESTRANE_USE_CLONES
#define KESTRANE_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
#else
#define KESTRANE_CLONES
#endif
#endif

namespace kestrane {

// c ? a : b through the bits, so that the compiler moves neither a nor b into
// a branch of its own and a loop of such selections stays one straight path
// for the vectoriser.
inline float pick(bool c, float a, float b)
{
    uint32_t ua;
    uint32_t ub;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    const uint32_t mask = 0u - static_cast<uint32_t>(c);
    const uint32_t u = (ua & mask) | (ub & ~mask);
    float r;
    memcpy(&r, &u, sizeof r);
    return r;
}

// x >= lo for a positive lo, through the bits, for a floor on an argument:
// the same result for every x (-0, infinities and NaNs of either sign
// included), but no floating-point comparison that a compiler could fuse with
// the selection after it into the processor's maximum of two numbers, which
// on ARM turns a signalling NaN into a quiet one instead of giving lo.
inline bool at_least(float x, float lo)
{
    int32_t ix;
    int32_t il;
    memcpy(&ix, &x, sizeof ix);
    memcpy(&il, &lo, sizeof il);
    return (ix >= il) & (ix <= 0x7f800000);
}

}  // namespace kestrane
