// Scaled exponential integral f(z) = e^z E1(z) of a complex argument.
//
// Inside the disc |z| < 4, and in a strip along the negative real axis whose
// half-width falls from 4 at Re z = 0 to 0 at Re z = -32, the power series
//   E1(z) = -gamma - Log z + sum_{k>=1} (-1)^(k+1) z^k / (k k!)
// is summed to a depth fixed by |z| and multiplied by e^z.  Elsewhere the
// continued fraction
//   f(z) = 1/(z + 1/(1 + 1/(z + 2/(1 + 2/(z + ...)))))
// is evaluated from a tail whose depth follows an effective radius.
// Neither form tests for convergence.
#include <math.h>

#include "numerics/numerics.h"

namespace {

// Radius of the series disc.
constexpr float series_radius = 4.0f;
// Half-width of the series strip for Re z < 0: strip_slope Re z + strip_width.
constexpr float strip_slope = 0.125f;
constexpr float strip_width = 4.0f;
// Series depth M = series_per_unit round(|z|) + series_base.
constexpr int series_per_unit = 4;
constexpr int series_base = 10;
// -gamma (Euler's constant).
constexpr float minus_euler = -0.5772157f;
// Continued fraction: depth round(depth_scale / c) + 4, with the effective
// radius c = sqrt((shift + Re z)^2 / shift_div + (Im z)^2) for Re z < 0.
constexpr float depth_scale = 128.0f;
constexpr float shift = 29.0f;
constexpr float shift_div = 9.0f;

// e^z E1(z) by the power series, nested as
// z (1 - c_1 (1 - c_2 (1 - ... (1 - c_M)))), c_j = z j/(j+1)^2.
void series(float zr, float zi, float r2, float r, float* er, float* ei)
{
    const int nr = static_cast<int>(lroundf(r));
    const int m = series_per_unit * nr + series_base;
    const float lnr = 0.5f * logf(r2);
    const float theta = atan2f(zi, zr);
    const float s = static_cast<float>(m) / static_cast<float>((m + 1) * (m + 1));
    float cr = s * zr;
    float ci = s * zi;
    float sr = cr;
    float si = ci;
    for (int k = m; k >= 2; --k) {
        // c_k -> c_(k-1): c (1 - 1/k^2)(1 + 1/k)
        const float q = 1.0f / static_cast<float>(k);
        const float f = (1.0f - q * q) * (q + 1.0f);
        cr = cr * f;
        ci = ci * f;
        const float ar = 1.0f - sr;
        const float ai = -si;
        sr = ar * cr - ai * ci;
        si = ar * ci + ai * cr;
    }
    const float wr = 1.0f - sr;
    const float wi = -si;
    const float zwr = zr * wr - zi * wi;
    const float zwi = zr * wi + zi * wr;
    const float vr = (minus_euler - lnr) + zwr;
    const float vi = zwi - theta;
    const float ex = expf(zr);
    float sn;
    float cs;
    sincosf(zi, &sn, &cs);
    *er = vr * (ex * cs) - vi * (ex * sn);
    *ei = (ex * sn) * vr + (ex * cs) * vi;
}

// e^z E1(z) by the continued fraction, from the tail T = K down to
// T_k = k/(1 + k/(z + T_(k+1))), then 1/(z + T_1).
void fraction(float zr, float zi, float r, float* er, float* ei)
{
    float c = r;
    if (!(zr >= 0.0f)) {
        const float a = shift + zr;
        c = sqrtf((a * a) / shift_div + zi * zi);
    }
    // Outside the series region c >= 0.35, so q <= 366 for every number;
    // the bound only keeps a q that is not a number from setting the depth.
    const float q = depth_scale / c;
    const int m = q <= 512.0f ? static_cast<int>(lroundf(q)) : 0;
    const int kk = m + 4;
    float tr = static_cast<float>(kk);
    float ti = 0.0f;
    for (int k = kk - 1; k >= 1; --k) {
        const float fk = static_cast<float>(k);
        const float ar = zr + tr;
        const float ai = zi + ti;
        const float da = ar * ar + ai * ai;
        const float br = 1.0f + (fk * ar) / da;
        const float bi = -(fk * ai) / da;
        const float db = br * br + bi * bi;
        tr = (fk * br) / db;
        ti = -(fk * bi) / db;
    }
    const float ar = zr + tr;
    const float ai = zi + ti;
    const float da = ar * ar + ai * ai;
    *er = ar / da;
    *ei = -ai / da;
}

}  // namespace

KESTRANE_API void expint(const float* zr, const float* zi, float* er, float* ei)
{
    const float x = *zr;
    const float y = *zi;
    const float r2 = x * x + y * y;
    const float r = sqrtf(r2);
    if (r < series_radius || (x < 0.0f && fabsf(y) < strip_slope * x + strip_width))
        series(x, y, r2, r, er, ei);
    else
        fraction(x, y, r, er, ei);
}
