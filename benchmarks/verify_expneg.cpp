// Exhaustive check that kestrane::expneg_double, rounded to float where it
// is not flagged and replaced by expf where it is, returns exactly expf(-e)
// for every float e in [0, 20), and how many values it hands to expf.
//
//   c++ -std=c++17 -O3 -ffp-contract=off -march=native -Isrc \
//       benchmarks/verify_expneg.cpp -o /tmp/verify_expneg -pthread -lm
//   /tmp/verify_expneg
//
// Run it also under GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA to check the
// C library's expf variant for processors without FMA.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "numerics/expneg.h"

int main()
{
    const uint32_t end = 0x41a00000u;  // bits of 20.0f; floats in [0, 20) are 0 .. end-1
    const unsigned nthreads = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 2;
    std::atomic<uint64_t> mismatches{0}, flagged{0};
    std::atomic<uint32_t> next{0};
    constexpr uint32_t chunk = 1u << 20;
    auto work = [&]() {
        constexpr int B = 256;
        float e[B];
        double y[B];
        int32_t near[B];
        uint64_t bad = 0, nf = 0;
        for (;;) {
            const uint32_t start = next.fetch_add(chunk);
            if (start >= end) break;
            const uint32_t stop = start + chunk < end ? start + chunk : end;
            for (uint32_t b = start; b < stop; b += B) {
                const int n = stop - b < B ? int(stop - b) : B;
                for (int j = 0; j < n; ++j) {
                    const uint32_t u = b + uint32_t(j);
                    memcpy(&e[j], &u, 4);
                }
                kestrane::expneg_double(n, e, y, near);
                for (int j = 0; j < n; ++j) {
                    const float ref = expf(-e[j]);
                    float got = static_cast<float>(y[j]);
                    if (near[j]) {
                        ++nf;
                        got = expf(-e[j]);
                    }
                    if (memcmp(&got, &ref, 4) != 0) {
                        if (bad < 5) fprintf(stderr, "mismatch at e=%a: %a vs %a\n", e[j], got, ref);
                        ++bad;
                    }
                }
            }
        }
        mismatches += bad;
        flagged += nf;
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < nthreads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    printf("%u values of e in [0, 20): %llu mismatches, %llu (%.2f%%) handed to expf\n", end,
           static_cast<unsigned long long>(mismatches.load()),
           static_cast<unsigned long long>(flagged.load()), 100.0 * flagged.load() / end);
    return mismatches.load() != 0;
}
