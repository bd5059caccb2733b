// Exhaustive check that kestrane::expneg_double, rounded to float where it
// is not flagged and replaced by expf where it is, returns exactly expf(-e)
// for every float e in [-48, 75) (the wide domain, which holds the narrow
// one [0, 20)), in both variants (separate roundings, and
// fused multiply-adds in the polynomial), and how many values each hands to
// expf.  It also reports how far from a midpoint between two floats y lay
// where its rounding disagrees with expf: the band around the midpoints must
// be wider than that.  Exit status 0 only with no mismatch in either variant.
//
//   c++ -std=c++17 -O3 -ffp-contract=off -march=native -Isrc \
//       benchmarks/verify_expneg.cpp -o /tmp/verify_expneg -pthread -lm
//   /tmp/verify_expneg
//
// -march=native must give the fused multiply-add instruction (x86-64-v3 or
// later), or the fused variant is checked through the library's fma, which
// is exact too but slow.  Run it also under
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA to check the C library's expf
// variant for processors without FMA.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "numerics/expneg.h"

namespace {

// Distance of y from the nearest midpoint between two floats, in units of
// the last place of y's mantissa.
uint64_t from_midpoint(double y)
{
    const uint64_t low = kestrane::bits_of(y) & ((uint64_t(1) << 29) - 1);
    const uint64_t mid = uint64_t(1) << 28;
    return low > mid ? low - mid : mid - low;
}

template <bool kFused>
bool check(const char* name)
{
    // The floats of [-48, 75) by index: 0 .. 75.0f-1 are the bits of [0, 75),
    // then -0 .. -48 (bits 0x80000000 .. bits of -48.0f).
    const uint32_t npos = 0x42960000u;                 // bits of 75.0f
    const uint32_t nneg = 0xc2400000u - 0x80000000u + 1;  // -0 .. -48
    const uint32_t end = npos + nneg;
    const unsigned nthreads = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 2;
    std::atomic<uint64_t> mismatches{0}, flagged{0};
    std::atomic<uint64_t> farthest{0};
    std::atomic<uint32_t> next{0};
    constexpr uint32_t chunk = 1u << 20;
    auto work = [&]() {
        constexpr int B = 256;
        float e[B];
        double y[B];
        int32_t near[B];
        uint64_t bad = 0, nf = 0, far = 0;
        for (;;) {
            const uint32_t start = next.fetch_add(chunk);
            if (start >= end) break;
            const uint32_t stop = start + chunk < end ? start + chunk : end;
            for (uint32_t b = start; b < stop; b += B) {
                const int n = stop - b < B ? int(stop - b) : B;
                for (int j = 0; j < n; ++j) {
                    const uint32_t i = b + uint32_t(j);
                    const uint32_t u = i < npos ? i : 0x80000000u + (i - npos);
                    memcpy(&e[j], &u, 4);
                }
                kestrane::expneg_double<kFused, kestrane::ExpnegDomain::wide>(n, e, y, near);
                for (int j = 0; j < n; ++j) {
                    const float ref = expf(-e[j]);
                    float got = static_cast<float>(y[j]);
                    if (memcmp(&got, &ref, 4) != 0) {
                        const uint64_t d = from_midpoint(y[j]);
                        if (d > far) far = d;
                    }
                    if (near[j]) {
                        ++nf;
                        got = expf(-e[j]);
                    }
                    if (memcmp(&got, &ref, 4) != 0) {
                        if (bad < 5) fprintf(stderr, "%s: mismatch at e=%a: %a vs %a\n", name, e[j], got, ref);
                        ++bad;
                    }
                }
            }
        }
        mismatches += bad;
        flagged += nf;
        uint64_t f = farthest.load();
        while (far > f && !farthest.compare_exchange_weak(f, far)) {
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < nthreads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    printf("%s: %u values of e in [-48, 75): %llu mismatches, %llu (%.2f%%) handed to expf; "
           "rounding y disagrees with expf only within 2^%.1f units of a midpoint "
           "(band 2^%.1f)\n",
           name, end, static_cast<unsigned long long>(mismatches.load()),
           static_cast<unsigned long long>(flagged.load()), 100.0 * flagged.load() / end,
           log2(static_cast<double>(farthest.load()) + 1.0),
           log2(static_cast<double>(kestrane::expneg_band)));
    return mismatches.load() == 0;
}

}  // namespace

int main()
{
    const bool separate = check<false>("separate roundings");
    const bool fused = check<true>("fused multiply-adds");
    return separate && fused ? 0 : 1;
}
