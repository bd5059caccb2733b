// exp(-e) for a block of single-precision e in a domain [lo, hi), returning
// exactly what the C library's expf(-e) returns.  Two domains are used:
// [0, 20) (narrow: the pseudo-Voigt's Gaussian) and [-48, 75) (wide: the
// exponentials of the time-of-flight profile, e^(-x^2) in erfc, e^x and
// e^(x + y^2) in h and e^Re z in the exponential integral's series, whose
// arguments reach beyond 20 and below 0).
//
// Each value is first evaluated in double precision: -e = k ln2 + r with
// k = round(-e / ln2) (|k| <= 108, |r| <= ln2/2, ln2 split so that k * ln2_hi
// and the subtraction are exact), exp(r) by its Taylor series to r^11 in
// Estrin's scheme (powers r^2, r^4, r^8; the pairs of terms, then the pairs
// of pairs) and the scaling by 2^k through the exponent bits.  The relative
// error of that double y is below 2^-46, whether each multiply-add of the
// reduction and the polynomial is rounded twice or fused into one rounding
// (fma); both variants are checked.
//
// Rounding y to single precision gives the correctly rounded exp(-e) unless
// y lies within 2^-32 (relative) of a midpoint between two floats; the
// library's expf, whose value before its own final rounding is within 2^-33
// of exp(-e), then rounds to the same float.  The values near a midpoint are
// handed to the library's expf itself: about 0.8 % of evenly spread arguments
// (the band covers 2^22 of the 2^29 steps of y's mantissa between two
// floats), and 0.19 % of all floats in [0, 20), most of which are so small
// that exp(-e) is 1 or 1 - e.  So every result equals expf(-e):
// benchmarks/verify_expneg.cpp checks this exhaustively for every float e in
// [-48, 75), which holds [0, 20), for both variants, and measures that where
// rounding y disagrees with expf, y lies within 2^19.7 steps of a midpoint
// (the band is 2^21 on either side).  The results stay normal floats over the
// whole domain (e^-75 = 2.7e-33, e^48 = 7.0e20).
//
// Arguments outside the domain and values that are not a number are not
// evaluated: callers select their own value there (flag is cleared).
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace kestrane {

// The domains [lo, hi) of e: narrow [0, 20), wide [-48, 75).
enum class ExpnegDomain { narrow, wide };

constexpr float expneg_lo(ExpnegDomain d)
{
    return d == ExpnegDomain::narrow ? 0.0f : -48.0f;
}

constexpr float expneg_hi(ExpnegDomain d)
{
    return d == ExpnegDomain::narrow ? 20.0f : 75.0f;
}

// Taylor coefficients 1/n!, n = 11 down to 2.
constexpr double expneg_taylor[10] = {
    1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0,
    1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,     1.0 / 6.0,     1.0 / 2.0,
};

// Half-width, in units of the last bit of the double mantissa, of the band
// around a float midpoint that is sent to expf: 2^-32 relative to y is at
// most 2^21 units (y's mantissa in [1, 2)), twice the library's 2^-33.
constexpr uint64_t expneg_band = uint64_t(1) << 21;

inline uint64_t bits_of(double x)
{
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

inline double double_of(uint64_t u)
{
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}

// a b + c with two roundings, or with one where kFused (an explicit fused
// multiply-add; the compiler contracts nothing by itself).
template <bool kFused>
inline double mul_add(double a, double b, double c)
{
    if constexpr (kFused)
        return __builtin_fma(a, b, c);
    else
        return a * b + c;
}

// y[j] = exp(-e[j]) in double and near[j] = 1 where rounding y[j] to float
// might not agree with expf, for the e[j] in the domain kDomain; near[j] = 0
// elsewhere.
// Straight-line code on each element, for the vectoriser.  kFused forms the
// multiply-adds with fma: it is compiled to the instruction only inside a
// function whose target has it (expneg_fused), elsewhere each one would be a
// call of the library's fma.
template <bool kFused, ExpnegDomain kDomain = ExpnegDomain::narrow>
__attribute__((always_inline)) inline void expneg_double(int n, const float* e, double* y,
                                                         int32_t* near)
{
    constexpr float lo = expneg_lo(kDomain);
    constexpr float hi = expneg_hi(kDomain);
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double ln2_hi = 0.6931471806019545;  // ln 2 to 32 significant bits
    constexpr double ln2_lo = -4.2009150726810846e-11;  // ln 2 - ln2_hi
    constexpr double shift = 6755399441055744.0;    // 1.5 * 2^52: rounds to an integer
    constexpr uint64_t low_mask = (uint64_t(1) << 29) - 1;  // bits below float precision
    constexpr uint64_t band_lo = (uint64_t(1) << 28) - expneg_band;
    const double* t = expneg_taylor;
    for (int j = 0; j < n; ++j) {
        const float ej = e[j];
        const int32_t in = (ej >= lo) & (ej < hi);
        // x = -e, or +0 outside the range: a mask, so that the compiler keeps
        // one straight path and does not split the loop on the range test.
        const double x = double_of(bits_of(-static_cast<double>(ej)) & (0 - uint64_t(in)));
        const double kd0 = mul_add<kFused>(x, inv_ln2, shift);
        const uint64_t kb = bits_of(kd0);  // low bits: k in two's complement
        const double kd = kd0 - shift;
        // k ln2_hi is exact, so fused or not the first step is x - k ln2_hi.
        const double r = mul_add<kFused>(-kd, ln2_lo, mul_add<kFused>(-kd, ln2_hi, x));
        const double r2 = r * r;
        const double r4 = r2 * r2;
        const double r8 = r4 * r4;
        const double a0 = r + 1.0;                          // 1 + r
        const double a1 = mul_add<kFused>(t[8], r, t[9]);  // 1/2! + r/3!
        const double a2 = mul_add<kFused>(t[6], r, t[7]);
        const double a3 = mul_add<kFused>(t[4], r, t[5]);
        const double a4 = mul_add<kFused>(t[2], r, t[3]);
        const double a5 = mul_add<kFused>(t[0], r, t[1]);  // 1/10! + r/11!
        const double b0 = mul_add<kFused>(a1, r2, a0);     // terms 0 .. 3
        const double b1 = mul_add<kFused>(a3, r2, a2);     // terms 4 .. 7, over r^4
        const double b2 = mul_add<kFused>(a5, r2, a4);     // terms 8 .. 11, over r^8
        const double p = mul_add<kFused>(b2, r8, mul_add<kFused>(b1, r4, b0));
        const double yj = p * double_of((kb << 52) + (uint64_t(1023) << 52));
        y[j] = yj;
        const uint64_t off = (bits_of(yj) - band_lo) & low_mask;
        near[j] = in & (off <= 2 * expneg_band);
    }
}

// The fused variant, compiled for processors with AVX2 and FMA, and for
// those with AVX-512, whatever the caller's target; called only where the
// processor has them (expneg).
#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRANE_EXPNEG_AVX2 __attribute__((target("avx2,fma")))
#define KESTRANE_EXPNEG_AVX512 __attribute__((target("avx512f,avx2,fma")))
#else
#define KESTRANE_EXPNEG_AVX2
#define KESTRANE_EXPNEG_AVX512
#endif

template <ExpnegDomain kDomain>
KESTRANE_EXPNEG_AVX2 inline void expneg_fused(int n, const float* e, double* y, int32_t* near)
{
    expneg_double<true, kDomain>(n, e, y, near);
}

template <ExpnegDomain kDomain>
KESTRANE_EXPNEG_AVX512 inline void expneg_fused512(int n, const float* e, double* y,
                                                   int32_t* near)
{
    expneg_double<true, kDomain>(n, e, y, near);
}

// Which variant this processor runs: 0 separate roundings, 1 fused with
// AVX2 (the x86-64-v3 level), 2 fused with AVX-512 (x86-64-v4).
// -DKESTRANE_EXPNEG_LEVEL=0 (or 1) fixes it, to check one variant against
// another in a build on the same machine.
inline int expneg_level()
{
#if defined(KESTRANE_EXPNEG_LEVEL)
    return KESTRANE_EXPNEG_LEVEL;
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    static const int level = (__builtin_cpu_init(), __builtin_cpu_supports("x86-64-v4") ? 2
                              : __builtin_cpu_supports("x86-64-v3")                     ? 1
                                                                                        : 0);
    return level;
#elif defined(__x86_64__) && defined(__GNUC__)
    static const int level =
        (__builtin_cpu_init(),
         !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? 0
         : __builtin_cpu_supports("avx512f")                                ? 2
                                                                            : 1);
    return level;
#else
    return 0;
#endif
}

// expneg_double in the variant this processor runs fastest.  The two may
// differ in the last bits of y and so in near, but each rounds y to exactly
// expf(-e) wherever its near is 0, so the results the callers form from
// them (float(y), or expf where near) are the same.
template <ExpnegDomain kDomain = ExpnegDomain::narrow>
inline void expneg(int n, const float* e, double* y, int32_t* near)
{
    switch (expneg_level()) {
    case 2:
        expneg_fused512<kDomain>(n, e, y, near);
        break;
    case 1:
        expneg_fused<kDomain>(n, e, y, near);
        break;
    default:
        expneg_double<false, kDomain>(n, e, y, near);
    }
}

// Whether e lies in the domain (false where e is not a number).
template <ExpnegDomain kDomain>
inline bool in_domain(float e)
{
    return e >= expneg_lo(kDomain) && e < expneg_hi(kDomain);
}

}  // namespace kestrane
