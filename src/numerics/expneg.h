// exp(-e) for a block of single-precision e in a domain [lo, hi), returning
// exactly what the C library's expf(-e) returns.  Two domains are used:
// [0, 20) (narrow: the pseudo-Voigt's Gaussian) and [-48, 75) (wide: the
// exponentials of the time-of-flight profile, e^(-x^2) in erfc, e^x and
// e^(x + y^2) in h and e^Re z in the exponential integral's series, whose
// arguments reach beyond 20 and below 0).
//
// Each value is first evaluated in double precision: -e = k ln2 + r with
// k = round(-e / ln2) (|k| <= 108, |r| <= ln2/2, r = -e - k ln2 in one
// multiply-add with ln2 rounded to double), exp(r) by a polynomial of
// degree 8 in Horner's scheme (expneg_poly) and the scaling by 2^k through
// the exponent bits.  The relative error of that double y is below 2^-39.8
// (measured over every float e in [-48, 75) against the long double expl),
// whether each multiply-add of the reduction and the polynomial is rounded
// twice or fused into one rounding (fma); both variants are checked.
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
// evaluated: they give y = 1 exactly with the flag cleared (checked for every
// such float by the same program), and callers select their own value there.
//
// The element operation is expneg_one; callers with a loop of their own put
// it there (the pseudo-Voigt's blocks round y at once to their factor, built
// once per variant through expneg_variant), the others take expneg over an
// array.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "numerics/clones.h"

namespace kestrane {

// The domains [lo, hi) of e: narrow [0, 20), wide [-48, 75).
enum class ExpnegDomain { narrow, wide };

constexpr float expneg_lo(ExpnegDomain d) { return d == ExpnegDomain::narrow ? 0.0f : -48.0f; }

constexpr float expneg_hi(ExpnegDomain d) { return d == ExpnegDomain::narrow ? 20.0f : 75.0f; }

// Coefficients of exp(r) ~ sum_n c_n r^n, n = 8 down to 0: the polynomial of
// degree 8 that interpolates exp at the nine Chebyshev points of
// [-0.34661, 0.34661] (ln2/2 widened by 1e-4, the reduced range with room
// for the rounding of k), each rounded to double.  Its relative error on
// that interval is below 1.06e-12 (2^-39.8), measured at 2001 points in
// 40-digit arithmetic.
constexpr double expneg_poly[9] = {
    2.4876178959085513e-05, 0.00019915881871396035, 0.001388882165071769,
    0.008333266071022454,   0.0416666668910917,     0.16666666891180545,
    0.49999999999797773,    0.999999999979769,      1.0,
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
#if defined(__GNUC__) || defined(__clang__)
        return __builtin_fma(a, b, c);
#else
        return fma(a, b, c);
#endif
    else
        return a * b + c;
}

// exp(-e) in double for one e in the domain kDomain, and *near nonzero (all
// bits set) where rounding it to float might not agree with expf, 0
// elsewhere.  For e outside the domain or not a number, -e is replaced by -0: the value is then
// exactly 1, whose rounding is exact, so *near is 0 there without a test of
// its own.  Straight-line code, for the vectoriser, which callers put in
// their own loops, so that the doubles go from the exponential to the
// rounding without passing through memory; the flag is as wide as the
// double, so that it is the comparison's own mask.  kFused forms the
// multiply-adds with fma: it is compiled to the instruction only inside a
// function whose target has it (expneg_fused, and the callers' functions
// marked KESTRANE_EXPNEG_AVX2 or KESTRANE_EXPNEG_AVX512), elsewhere each one
// would be a call of the library's fma.
template <bool kFused, ExpnegDomain kDomain = ExpnegDomain::narrow>
__attribute__((always_inline)) inline double expneg_one(float e, int64_t* near)
{
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double ln2 = 0.6931471805599453;
    constexpr double shift = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer
    // The band test in signed 64-bit integers: off lies in [0, 2^29), so the
    // signed comparison is the unsigned one, one instruction.
    constexpr int64_t low_mask = (int64_t(1) << 29) - 1;  // bits below float precision
    constexpr int64_t band_lo = (int64_t(1) << 28) - int64_t(expneg_band);
    constexpr int64_t band_end = int64_t(2 * expneg_band) + 1;
    // A selection through the bits, so that the compiler keeps one straight
    // path and does not split the loop on the range test.
    constexpr float lo = expneg_lo(kDomain);
    constexpr float hi = expneg_hi(kDomain);
    const float ein = pick((e >= lo) & (e < hi), e, 0.0f);
    const double x = -static_cast<double>(ein);
    const double kd0 = mul_add<kFused>(x, inv_ln2, shift);
    const uint64_t kb = bits_of(kd0);  // low bits: k in two's complement
    const double kd = kd0 - shift;
    // One step: with |k| <= 108 the error of r is below 2^-46 whether k ln2
    // is rounded before the subtraction or not (the subtraction itself is
    // exact: x and k ln2 lie within a factor 2 of each other), far below what
    // the band around the midpoints allows.
    const double r = mul_add<kFused>(-kd, ln2, x);
    // Horner's scheme: fewer operations than any split of the polynomial,
    // and the vectorised loop has enough independent elements in flight to
    // hide the chain of multiply-adds.
    const double* c = expneg_poly;
    double p = mul_add<kFused>(c[0], r, c[1]);
    p = mul_add<kFused>(p, r, c[2]);
    p = mul_add<kFused>(p, r, c[3]);
    p = mul_add<kFused>(p, r, c[4]);
    p = mul_add<kFused>(p, r, c[5]);
    p = mul_add<kFused>(p, r, c[6]);
    p = mul_add<kFused>(p, r, c[7]);
    p = mul_add<kFused>(p, r, c[8]);
    // y = p 2^k, exactly, through the exponent field: p lies in
    // [0.7, 1.42] and k in [-108, 69], so y stays a normal number.
    const double y = double_of(bits_of(p) + (kb << 52));
    const int64_t off = (static_cast<int64_t>(bits_of(y)) - band_lo) & low_mask;
    *near = -static_cast<int64_t>(off < band_end);
    return y;
}

// y[j] = exp(-e[j]) in double and near[j] = 1 where rounding y[j] to float
// might not agree with expf, for the e[j] in the domain kDomain; near[j] = 0
// elsewhere.
template <bool kFused, ExpnegDomain kDomain = ExpnegDomain::narrow>
__attribute__((always_inline)) inline void expneg_double(int n, const float* e, double* y,
                                                         int32_t* near)
{
    for (int j = 0; j < n; ++j) {
        int64_t nr;
        y[j] = expneg_one<kFused, kDomain>(e[j], &nr);
        near[j] = static_cast<int32_t>(nr & 1);
    }
}

// The fused variant, compiled for processors with AVX2 and FMA, and for
// those with AVX-512, whatever the caller's target; called only where the
// processor has them (expneg).  This needs a compiler that builds a function
// for another target than the file's and asks the processor what it has
// (GCC or Clang for x86-64, on any object format: no loader support is
// involved); elsewhere only the separate roundings are built and run, which
// give the same floats.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRANE_EXPNEG_SWITCH 1
#else
#define KESTRANE_EXPNEG_SWITCH 0
#endif

#if KESTRANE_EXPNEG_SWITCH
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
KESTRANE_EXPNEG_AVX512 inline void expneg_fused512(int n, const float* e, double* y, int32_t* near)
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
#elif KESTRANE_EXPNEG_SWITCH && !defined(__clang__) && __GNUC__ >= 12
    // The x86-64 levels as names are known to GCC from version 12 on.
    static const int level = (__builtin_cpu_init(), __builtin_cpu_supports("x86-64-v4") ? 2
                                                    : __builtin_cpu_supports("x86-64-v3") ? 1
                                                                                          : 0);
    return level;
#elif KESTRANE_EXPNEG_SWITCH
    static const int level = (__builtin_cpu_init(),
                              !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? 0
                              : __builtin_cpu_supports("avx512f")                                ? 2
                                                                  : 1);
    return level;
#else
    return 0;
#endif
}

// Calls the one of three builds of a caller's loop that this processor runs:
// plain (separate roundings, any target), fused (KESTRANE_EXPNEG_AVX2) or
// fused512 (KESTRANE_EXPNEG_AVX512), each with expneg_one of its variant
// inlined.  Each build rounds to the same floats, so the results do not
// depend on which one runs.
template <typename... Params, typename... Args>
inline void expneg_variant(void (*plain)(Params...), void (*fused)(Params...),
                           void (*fused512)(Params...), Args&&... args)
{
    switch (expneg_level()) {
        case 2:
            fused512(args...);
            break;
        case 1:
            fused(args...);
            break;
        default:
            plain(args...);
    }
}

// The builds of a kernel whose loops take the exponential, stamped from the
// kernel template kernel<kFused> (an inline function template): name_plain
// with separate roundings, cloned for the vector widths (its arithmetic has
// no fused step, so any target will do), and where the processor switch
// exists name_fused (AVX2 and FMA) and name_fused512 (AVX-512); name, with
// the parameters params, calls the one this processor runs.  Where there is
// no switch, only the plain build is made, and name calls it.  params and
// args are parenthesised lists, the second naming the first's parameters.
#define KESTRANE_UNPAREN(...) __VA_ARGS__
#if KESTRANE_EXPNEG_SWITCH
#define KESTRANE_EXPNEG_BUILDS(name, kernel, params, args)                                  \
    KESTRANE_CLONES void name##_plain params { kernel<false> args; }                        \
    KESTRANE_EXPNEG_AVX2 void name##_fused params { kernel<true> args; }                    \
    KESTRANE_EXPNEG_AVX512 void name##_fused512 params { kernel<true> args; }               \
    inline void name params                                                                 \
    {                                                                                       \
        expneg_variant(name##_plain, name##_fused, name##_fused512, KESTRANE_UNPAREN args); \
    }
#else
#define KESTRANE_EXPNEG_BUILDS(name, kernel, params, args)           \
    KESTRANE_CLONES void name##_plain params { kernel<false> args; } \
    inline void name params { name##_plain args; }
#endif

template <ExpnegDomain kDomain>
inline void expneg_plain(int n, const float* e, double* y, int32_t* near)
{
    expneg_double<false, kDomain>(n, e, y, near);
}

// expneg_double in the variant this processor runs fastest.  The two may
// differ in the last bits of y and so in near, but each rounds y to exactly
// expf(-e) wherever its near is 0, so the results the callers form from
// them (float(y), or expf where near) are the same.
template <ExpnegDomain kDomain = ExpnegDomain::narrow>
inline void expneg(int n, const float* e, double* y, int32_t* near)
{
    expneg_variant(expneg_plain<kDomain>, expneg_fused<kDomain>, expneg_fused512<kDomain>, n, e, y,
                   near);
}

// Whether e lies in the domain (false where e is not a number).
template <ExpnegDomain kDomain>
inline bool in_domain(float e)
{
    return e >= expneg_lo(kDomain) && e < expneg_hi(kDomain);
}

}  // namespace kestrane
