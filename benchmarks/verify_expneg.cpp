// Exhaustive check that kestrane::expneg_double, rounded to float where it
// is not flagged and replaced by expf where it is, returns exactly expf(-e)
// for every float e of each of its domains, the narrow [0, 20) and the wide
// [-48, 75), in both variants (separate roundings, and fused multiply-adds
// in the polynomial), and how many values each hands to expf.  It also
// reports how far from a midpoint between two floats y lay where its
// rounding disagrees with expf (the band around the midpoints must be wider
// than that), and the largest relative error of y against the long double
// expl.  For every float outside the domain (beyond its ends, infinities,
// not a number) it checks that the value is exactly 1 and the flag 0, as
// kestrane::expneg_one promises there.  Exit status 0 only with no mismatch
// in either variant and either domain.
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

using kestrane::ExpnegDomain;

// Distance of y from the nearest midpoint between two floats, in units of
// the last place of y's mantissa.
uint64_t from_midpoint(double y)
{
    const uint64_t low = kestrane::bits_of(y) & ((uint64_t(1) << 29) - 1);
    const uint64_t mid = uint64_t(1) << 28;
    return low > mid ? low - mid : mid - low;
}

uint64_t bits32(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

// Ranges [begin, end) of float bit patterns.
struct Range {
    uint64_t begin, end;
};

// The floats of a domain [lo, hi): 0 .. hi (exclusive), and for lo < 0 the
// negative ones -0 .. lo (inclusive).
std::vector<Range> inside(ExpnegDomain d)
{
    std::vector<Range> r{{0, bits32(kestrane::expneg_hi(d))}};
    if (kestrane::expneg_lo(d) < 0.0f)
        r.push_back({0x80000000u, bits32(kestrane::expneg_lo(d)) + 1});
    return r;
}

// Every other bit pattern: hi and above (with +inf and the positive values
// that are not a number), then the negative ones beyond lo (with -inf and
// the negative values that are not a number; for lo = 0, -0 as well, whose
// value is 1 either way).
std::vector<Range> outside(ExpnegDomain d)
{
    const uint64_t all = uint64_t(1) << 32;
    if (kestrane::expneg_lo(d) < 0.0f)
        return {{bits32(kestrane::expneg_hi(d)), 0x80000000u},
                {bits32(kestrane::expneg_lo(d)) + 1, all}};
    return {{bits32(kestrane::expneg_hi(d)), all}};
}

uint64_t count(const std::vector<Range>& rs)
{
    uint64_t n = 0;
    for (const Range& r : rs) n += r.end - r.begin;
    return n;
}

// Every float whose bits lie in one of the ranges, in blocks of up to 256
// on all cores: body(e, y, near, n, stats) after the variant's expneg_double
// of the block, and then done(stats) once per thread and range with what
// body accumulated in its stats, a Stats of the thread's own.
template <bool kFused, ExpnegDomain kD, typename Stats, typename Body, typename Done>
void for_floats(const std::vector<Range>& ranges, Body body, Done done)
{
    const unsigned nthreads =
        std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 2;
    for (const Range& range : ranges) {
        const uint64_t end = range.end;
        std::atomic<uint64_t> next{range.begin};
        constexpr uint64_t chunk = 1u << 20;
        auto work = [&]() {
            constexpr int B = 256;
            float e[B];
            double y[B];
            int32_t near[B];
            Stats stats{};
            for (;;) {
                const uint64_t start = next.fetch_add(chunk);
                if (start >= end) break;
                const uint64_t stop = start + chunk < end ? start + chunk : end;
                for (uint64_t b = start; b < stop; b += B) {
                    const int n = stop - b < B ? int(stop - b) : B;
                    for (int j = 0; j < n; ++j) {
                        const uint32_t u = static_cast<uint32_t>(b + j);
                        memcpy(&e[j], &u, 4);
                    }
                    kestrane::expneg_double<kFused, kD>(n, e, y, near);
                    body(e, y, near, n, stats);
                }
            }
            done(stats);
        };
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < nthreads; ++t) pool.emplace_back(work);
        for (auto& t : pool) t.join();
    }
}

struct Counts {
    uint64_t bad = 0;
    uint64_t flagged = 0;
    uint64_t farthest = 0;
    double worst = 0.0;  // largest relative error of y against expl
};

template <bool kFused, ExpnegDomain kD>
bool check(const char* name)
{
    const std::vector<Range> ranges = inside(kD);
    const uint64_t total = count(ranges);
    std::atomic<uint64_t> mismatches{0}, flagged{0};
    std::atomic<uint64_t> farthest{0};
    std::atomic<double> worst{0.0};
    auto body = [&](const float* e, const double* y, const int32_t* near, int n, Counts& c) {
        for (int j = 0; j < n; ++j) {
            const long double exact = expl(-static_cast<long double>(e[j]));
            const double rel = static_cast<double>(fabsl(y[j] - exact) / exact);
            if (rel > c.worst) c.worst = rel;
            const float ref = expf(-e[j]);
            float got = static_cast<float>(y[j]);
            if (memcmp(&got, &ref, 4) != 0) {
                const uint64_t d = from_midpoint(y[j]);
                if (d > c.farthest) c.farthest = d;
            }
            if (near[j]) {
                ++c.flagged;
                got = expf(-e[j]);
            }
            if (memcmp(&got, &ref, 4) != 0) {
                if (c.bad < 5)
                    fprintf(stderr, "%s: mismatch at e=%a: %a vs %a\n", name, e[j], got, ref);
                ++c.bad;
            }
        }
    };
    auto done = [&](const Counts& c) {
        mismatches += c.bad;
        flagged += c.flagged;
        uint64_t f = farthest.load();
        while (c.farthest > f && !farthest.compare_exchange_weak(f, c.farthest)) {
        }
        double w = worst.load();
        while (c.worst > w && !worst.compare_exchange_weak(w, c.worst)) {
        }
    };
    for_floats<kFused, kD, Counts>(ranges, body, done);
    printf(
        "%s: %llu values of e in [%g, %g): %llu mismatches, %llu (%.2f%%) handed to expf; "
        "rounding y disagrees with expf only within 2^%.1f units of a midpoint "
        "(band 2^%.1f); relative error of y at most 2^%.1f\n",
        name, static_cast<unsigned long long>(total), kestrane::expneg_lo(kD),
        kestrane::expneg_hi(kD), static_cast<unsigned long long>(mismatches.load()),
        static_cast<unsigned long long>(flagged.load()), 100.0 * flagged.load() / total,
        log2(static_cast<double>(farthest.load()) + 1.0),
        log2(static_cast<double>(kestrane::expneg_band)), log2(worst.load()));
    return mismatches.load() == 0;
}

// Every float outside the domain: value 1 and flag 0.
template <bool kFused, ExpnegDomain kD>
bool check_outside(const char* name)
{
    const std::vector<Range> ranges = outside(kD);
    std::atomic<uint64_t> bad{0};
    auto body = [&](const float* e, const double* y, const int32_t* near, int n, Counts& c) {
        for (int j = 0; j < n; ++j)
            if (y[j] != 1.0 || near[j] != 0) {
                if (c.bad < 5)
                    fprintf(stderr, "%s: e=%a gives %a, flag %d\n", name, e[j], y[j], near[j]);
                ++c.bad;
            }
    };
    for_floats<kFused, kD, Counts>(ranges, body, [&](const Counts& c) { bad += c.bad; });
    printf(
        "%s: %llu other floats (outside [%g, %g), infinities, not a number): %llu not 1 "
        "with flag 0\n",
        name, static_cast<unsigned long long>(count(ranges)), kestrane::expneg_lo(kD),
        kestrane::expneg_hi(kD), static_cast<unsigned long long>(bad.load()));
    return bad.load() == 0;
}

template <ExpnegDomain kD>
bool check_domain()
{
    const bool separate = check<false, kD>("separate roundings");
    const bool fused = check<true, kD>("fused multiply-adds");
    const bool separate_out = check_outside<false, kD>("separate roundings");
    const bool fused_out = check_outside<true, kD>("fused multiply-adds");
    return separate && fused && separate_out && fused_out;
}

}  // namespace

int main()
{
    const bool narrow = check_domain<ExpnegDomain::narrow>();
    const bool wide = check_domain<ExpnegDomain::wide>();
    return narrow && wide ? 0 : 1;
}
