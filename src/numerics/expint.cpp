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

#include "numerics/clones.h"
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

// ---- many arguments at once ----
//
// expint_points gives, element for element, expint's results.  Every argument
// takes the same branch and depth as in expint, and each value passes through
// the same operations in the same order; only the scheduling differs.  The
// arguments of each form are ordered by depth, deepest first, so that at every
// step of the recurrence the ones still running are a prefix of that order,
// and the step over that prefix is a straight loop the compiler vectorises.

namespace {

// The deepest series: the series region lies within |Re z| < 32, |Im z| < 4,
// so round(|z|) <= 32.
constexpr int series_max_depth = series_per_unit * 32 + series_base;
// The deepest continued fraction: the depth bound of fraction().
constexpr int fraction_max_depth = 512 + 4;

// The factors (1 - 1/k^2)(1 + 1/k) of series(), formed as there, for k up to
// the deepest series.
struct SeriesFactors {
    float f[series_max_depth + 1];
};

constexpr SeriesFactors make_series_factors()
{
    SeriesFactors t{};
    for (int k = 2; k <= series_max_depth; ++k) {
        const float q = 1.0f / static_cast<float>(k);
        t.f[k] = (1.0f - q * q) * (q + 1.0f);
    }
    return t;
}

constexpr SeriesFactors series_factor = make_series_factors();

// order[0..cnt) = 0..cnt-1 sorted by depth, descending (depths in [0, maxd]);
// atleast[k] = number of entries of depth >= k, for k in [0, maxd + 1].
__attribute__((always_inline)) inline void sort_by_depth(int cnt, const int* depth, int maxd,
                                                        int* order, int* atleast)
{
    for (int k = 0; k <= maxd + 1; ++k) atleast[k] = 0;
    for (int i = 0; i < cnt; ++i) ++atleast[depth[i]];
    // Counts per depth -> counts at or above each depth.
    int above = 0;
    for (int k = maxd; k >= 0; --k) {
        const int c = atleast[k];
        atleast[k] = above;  // first slot of depth k in the order
        above += c;
    }
    for (int i = 0; i < cnt; ++i) order[atleast[depth[i]]++] = i;
    // Each first slot has moved to the next depth's first slot, that is to the
    // count at or above depth k; atleast[maxd + 1] stays 0.
}

// Series at the arguments sel[0..cnt) of zr, zi.
KESTRANE_CLONES void series_points(int cnt, const int* sel, const float* zr, const float* zi,
                                   float* er, float* ei)
{
    int depth[kestrane::expint_block];
    int order[kestrane::expint_block];
    int atleast[series_max_depth + 2];
    int top = 0;
    for (int i = 0; i < cnt; ++i) {
        const float x = zr[sel[i]];
        const float y = zi[sel[i]];
        const float r = sqrtf(x * x + y * y);
        depth[i] = series_per_unit * static_cast<int>(lroundf(r)) + series_base;
        if (depth[i] > top) top = depth[i];
    }
    sort_by_depth(cnt, depth, top, order, atleast);
    float cr[kestrane::expint_block];
    float ci[kestrane::expint_block];
    float sr[kestrane::expint_block];
    float si[kestrane::expint_block];
    for (int i = 0; i < cnt; ++i) {
        const int j = sel[order[i]];
        const int m = depth[order[i]];
        const float s = static_cast<float>(m) / static_cast<float>((m + 1) * (m + 1));
        cr[i] = s * zr[j];
        ci[i] = s * zi[j];
        sr[i] = cr[i];
        si[i] = ci[i];
    }
    for (int k = top; k >= 2; --k) {
        const float f = series_factor.f[k];
        const int live = atleast[k];
        for (int i = 0; i < live; ++i) {
            const float nr = cr[i] * f;
            const float ni = ci[i] * f;
            const float ar = 1.0f - sr[i];
            const float ai = -si[i];
            cr[i] = nr;
            ci[i] = ni;
            sr[i] = ar * nr - ai * ni;
            si[i] = ar * ni + ai * nr;
        }
    }
    for (int i = 0; i < cnt; ++i) {
        const int j = sel[order[i]];
        const float x = zr[j];
        const float y = zi[j];
        const float r2 = x * x + y * y;
        const float lnr = 0.5f * logf(r2);
        const float theta = atan2f(y, x);
        const float wr = 1.0f - sr[i];
        const float wi = -si[i];
        const float zwr = x * wr - y * wi;
        const float zwi = x * wi + y * wr;
        const float vr = (minus_euler - lnr) + zwr;
        const float vi = zwi - theta;
        const float ex = expf(x);
        float sn;
        float cs;
        sincosf(y, &sn, &cs);
        if (er != nullptr) er[j] = vr * (ex * cs) - vi * (ex * sn);
        ei[j] = (ex * sn) * vr + (ex * cs) * vi;
    }
}

// Continued fraction at the arguments sel[0..cnt) of zr, zi.
KESTRANE_CLONES void fraction_points(int cnt, const int* sel, const float* zr, const float* zi,
                                     float* er, float* ei)
{
    int depth[kestrane::expint_block];
    int order[kestrane::expint_block];
    int atleast[fraction_max_depth + 2];
    int top = 0;
    for (int i = 0; i < cnt; ++i) {
        const float x = zr[sel[i]];
        const float y = zi[sel[i]];
        float c = sqrtf(x * x + y * y);
        if (!(x >= 0.0f)) {
            const float a = shift + x;
            c = sqrtf((a * a) / shift_div + y * y);
        }
        const float q = depth_scale / c;
        const int m = q <= 512.0f ? static_cast<int>(lroundf(q)) : 0;
        depth[i] = m + 4;
        if (depth[i] > top) top = depth[i];
    }
    sort_by_depth(cnt, depth, top, order, atleast);
    float xr[kestrane::expint_block];
    float xi[kestrane::expint_block];
    float tr[kestrane::expint_block];
    float ti[kestrane::expint_block];
    for (int i = 0; i < cnt; ++i) {
        const int j = sel[order[i]];
        xr[i] = zr[j];
        xi[i] = zi[j];
        tr[i] = static_cast<float>(depth[order[i]]);
        ti[i] = 0.0f;
    }
    for (int k = top - 1; k >= 1; --k) {
        const float fk = static_cast<float>(k);
        const int live = atleast[k + 1];
        for (int i = 0; i < live; ++i) {
            const float ar = xr[i] + tr[i];
            const float ai = xi[i] + ti[i];
            const float da = ar * ar + ai * ai;
            const float br = 1.0f + (fk * ar) / da;
            const float bi = -(fk * ai) / da;
            const float db = br * br + bi * bi;
            tr[i] = (fk * br) / db;
            ti[i] = -(fk * bi) / db;
        }
    }
    for (int i = 0; i < cnt; ++i) {
        const int j = sel[order[i]];
        const float ar = xr[i] + tr[i];
        const float ai = xi[i] + ti[i];
        const float da = ar * ar + ai * ai;
        if (er != nullptr) er[j] = ar / da;
        ei[j] = -ai / da;
    }
}

}  // namespace

namespace kestrane {

void expint_points(int m, const float* zr, const float* zi, float* er, float* ei)
{
    int ser[expint_block];
    int fra[expint_block];
    int ns = 0;
    int nf = 0;
    for (int j = 0; j < m; ++j) {
        const float x = zr[j];
        const float y = zi[j];
        const float r = sqrtf(x * x + y * y);
        if (r < series_radius || (x < 0.0f && fabsf(y) < strip_slope * x + strip_width))
            ser[ns++] = j;
        else
            fra[nf++] = j;
    }
    series_points(ns, ser, zr, zi, er, ei);
    fraction_points(nf, fra, zr, zi, er, ei);
}

}  // namespace kestrane
