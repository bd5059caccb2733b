// exp(-e) for a block of single-precision e in [0, 20), returning exactly
// what the C library's expf(-e) returns.
//
// Each value is first evaluated in double precision: -e = k ln2 + r with
// k = round(-e / ln2) (|k| <= 29, |r| <= ln2/2, ln2 split so that k * ln2_hi
// and the subtraction are exact), exp(r) by its Taylor series to r^11 and the
// scaling by 2^k through the exponent bits.  The relative error of that double
// y is below 2^-46.  Rounding y to single precision gives the correctly
// rounded exp(-e) unless y lies within 2^-30 (relative) of a midpoint between
// two floats; the library's expf, whose value before its own final rounding
// is within 2^-33 of exp(-e), then rounds to the same float.  The few values
// near a midpoint (0.74% of the floats in [0, 20)) are handed to the
// library's expf itself.
// So every result equals expf(-e): benchmarks/verify_expneg.cpp checks this
// exhaustively for every float e in [0, 20).
//
// Arguments outside [0, 20) and values that are not a number are not
// evaluated: callers select their own value there (flag is cleared).
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace kestrane {

// Taylor coefficients 1/n!, n = 11 down to 2, for Horner's scheme.
constexpr double expneg_taylor[10] = {
    1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0,
    1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,     1.0 / 6.0,     1.0 / 2.0,
};

// Half-width, in units of the last bit of the double mantissa, of the band
// around a float midpoint that is sent to expf: 2^-30 relative to y is at
// most 2^23 units.
constexpr uint64_t expneg_band = uint64_t(1) << 23;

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

// y[j] = exp(-e[j]) in double and near[j] = 1 where rounding y[j] to float
// might not agree with expf, for the e[j] in [0, 20); near[j] = 0 elsewhere.
// Straight-line code on each element, for the vectoriser.
inline void expneg_double(int n, const float* e, double* y, int32_t* near)
{
    constexpr double inv_ln2 = 1.4426950408889634;
    constexpr double ln2_hi = 0.6931471806019545;  // ln 2 to 32 significant bits
    constexpr double ln2_lo = -4.2009150726810846e-11;  // ln 2 - ln2_hi
    constexpr double shift = 6755399441055744.0;    // 1.5 * 2^52: rounds to an integer
    constexpr uint64_t low_mask = (uint64_t(1) << 29) - 1;  // bits below float precision
    constexpr uint64_t band_lo = (uint64_t(1) << 28) - expneg_band;
    for (int j = 0; j < n; ++j) {
        const float ej = e[j];
        const int32_t in = (ej >= 0.0f) & (ej < 20.0f);
        // x = -e, or +0 outside the range: a mask, so that the compiler keeps
        // one straight path and does not split the loop on the range test.
        const double x = double_of(bits_of(-static_cast<double>(ej)) & (0 - uint64_t(in)));
        const double kd0 = x * inv_ln2 + shift;
        const uint64_t kb = bits_of(kd0);  // low bits: k in two's complement
        const double kd = kd0 - shift;
        const double r = (x - kd * ln2_hi) - kd * ln2_lo;
        const double* t = expneg_taylor;
        double p = ((((t[0] * r + t[1]) * r + t[2]) * r + t[3]) * r + t[4]) * r + t[5];
        p = ((((p * r + t[6]) * r + t[7]) * r + t[8]) * r + t[9]) * r + 1.0;
        p = p * r + 1.0;
        const double yj = p * double_of((kb << 52) + (uint64_t(1023) << 52));
        y[j] = yj;
        const uint64_t off = (bits_of(yj) - band_lo) & low_mask;
        near[j] = in & (off <= 2 * expneg_band);
    }
}

}  // namespace kestrane
