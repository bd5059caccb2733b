// Loops worth vectorising are compiled for the baseline and for AVX2 and
// AVX-512; the loader picks the widest the processor has.  Each clone does the
// same operations in the same order on every element, so the results do not
// depend on the processor.
#pragma once

#include <stdint.h>
#include <string.h>

#ifndef KESTRANE_CLONES
#define KESTRANE_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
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

}  // namespace kestrane
