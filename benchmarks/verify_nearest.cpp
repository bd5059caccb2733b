// Exhaustive check that kestrane::nearest(r) equals lroundf(r) for every
// float r in [0, 2^31), the domain it is defined on.  Exit status 0 only
// with no mismatch.
//
//   c++ -std=c++17 -O3 -ffp-contract=off -march=native -Isrc \
//       benchmarks/verify_nearest.cpp -o /tmp/verify_nearest -lm
//   /tmp/verify_nearest
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "numerics/nearest.h"

int main()
{
    const uint32_t end = 0x4f000000u;  // bits of 2^31: floats in [0, 2^31) are 0 .. end-1
    uint64_t bad = 0;
    for (uint32_t u = 0; u < end; ++u) {
        float r;
        memcpy(&r, &u, sizeof r);
        if (kestrane::nearest(r) != lroundf(r)) {
            if (bad < 5)
                fprintf(stderr, "mismatch at r=%a: %d vs %ld\n", r, kestrane::nearest(r),
                        lroundf(r));
            ++bad;
        }
    }
    printf("nearest: %u floats in [0, 2^31): %llu mismatches with lroundf\n", end,
           static_cast<unsigned long long>(bad));
    return bad == 0 ? 0 : 1;
}
