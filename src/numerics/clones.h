// Loops worth vectorising are compiled for the baseline and for AVX2 and
// AVX-512; the loader picks the widest the processor has.  Each clone does the
// same operations in the same order on every element, so the results do not
// depend on the processor.
#pragma once

#ifndef KESTRANE_CLONES
#define KESTRANE_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
#endif
