// Scaled exponential integral f(z) = e^z E1(z) of a complex argument.
//
// Inside the disc |z| < 4, and in a strip along the negative real axis whose
// half-width falls from 4 at Re z = 0 to 0 at Re z = -32, the power series
//   E1(z) = -gamma - Log z + sum_{k>=1} (-1)^(k+1) z^k / (k k!)
// is summed to a depth fixed by |z| and multiplied by e^z.  Elsewhere the
// continued fraction
//   f(z) = 1/(z + 1/(1 + 1/(z + 2/(1 + 2/(z + ...)))))
// is evaluated from a tail whose depth follows an effective radius.
// Neither form tests for convergence.  Accuracy against mpmath, relative to
// |f| (tests/test_special.py): the series for Re z >= 0 within
// 2.5e-7 e^(|z| + Re z) (its terms reach e^|z| while f is about 1/z; 2e-4
// near |z| = 4), for Re z < 0 within 1e-5 in the disc and 5e-5 in the strip
// (up to 137 nested steps); the continued fraction within 3e-6 (its
// truncation is largest at the strip's edge).
//
// expint is one argument through the region test, the depth rule and one of
// the two forms; expint_points gives, element for element, the same results
// for a block of arguments: every argument takes the same branch and depth,
// and each value passes through the same steps (the inline functions below)
// in the same order; only the scheduling differs.  The arguments of each form
// are ordered by depth, deepest first, so that at every step of the
// recurrence the ones still running are a prefix of that order, and the step
// over that prefix is a straight loop the compiler vectorises.  The block's
// series takes e^Re z from expneg (numerics/expneg.h, exactly expf), and the
// sine and cosine of Im z once for each run of equal Im z (the time-of-flight
// profile passes one Im z for each of its two rates); the logarithm and the
// arc tangent are the library's, one call each per argument.  The depths
// round through kestrane::nearest (numerics/nearest.h, exactly lroundf).
#include <math.h>
#include <string.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/expneg.h"
#include "numerics/nearest.h"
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
// Outside the series region c >= 0.35, so q <= 366 for every number; the
// bound only keeps a q that is not a number from setting the depth.
constexpr float depth_bound = 512.0f;

// The deepest series: the series region lies within |Re z| < 32, |Im z| < 4,
// so round(|z|) <= 32.
constexpr int series_max_depth = series_per_unit * 32 + series_base;
// The deepest continued fraction.
constexpr int fraction_max_depth = 512 + 4;

// ---- the steps of both forms ----

inline bool in_series(float x, float y, float r)
{
    return r < series_radius || (x < 0.0f && fabsf(y) < strip_slope * x + strip_width);
}

inline int series_depth(float r) { return series_per_unit * kestrane::nearest(r) + series_base; }

inline int fraction_depth(float x, float y, float r)
{
    float c = r;
    if (!(x >= 0.0f)) {
        const float a = shift + x;
        c = sqrtf((a * a) / shift_div + y * y);
    }
    const float q = depth_scale / c;
    const int m = q <= depth_bound ? kestrane::nearest(q) : 0;
    return m + 4;
}

// The factors (1 - 1/k^2)(1 + 1/k) of the series, c_k -> c_(k-1), for k up to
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

// The series is nested as z (1 - c_1 (1 - c_2 (1 - ... (1 - c_M)))) with
// c_j = z j/(j+1)^2: it starts at c_M = s z, s = M/(M+1)^2, and each step
// takes c_k to c_(k-1) and the sum to c_(k-1) (1 - sum).
inline void series_start(int m, float x, float y, float& cr, float& ci)
{
    const float s = static_cast<float>(m) / static_cast<float>((m + 1) * (m + 1));
    cr = s * x;
    ci = s * y;
}

inline void series_step(float f, float& cr, float& ci, float& sr, float& si)
{
    const float nr = cr * f;
    const float ni = ci * f;
    const float ar = 1.0f - sr;
    const float ai = -si;
    cr = nr;
    ci = ni;
    sr = ar * nr - ai * ni;
    si = ar * ni + ai * nr;
}

// e^z (-gamma - Log z + z (1 - sum)), given ex = e^x, sn = sin y, cs = cos y.
inline void series_tail(float x, float y, float sr, float si, float ex, float sn, float cs,
                        float* er, float* ei)
{
    const float lnr = 0.5f * logf(x * x + y * y);
    const float theta = atan2f(y, x);
    const float wr = 1.0f - sr;
    const float wi = -si;
    const float zwr = x * wr - y * wi;
    const float zwi = x * wi + y * wr;
    const float vr = (minus_euler - lnr) + zwr;
    const float vi = zwi - theta;
    if (er != nullptr) *er = vr * (ex * cs) - vi * (ex * sn);
    *ei = (ex * sn) * vr + (ex * cs) * vi;
}

// The continued fraction from the tail T = K down to
// T_k = k/(1 + k/(z + T_(k+1))), then 1/(z + T_1).
inline void fraction_step(float fk, float x, float y, float& tr, float& ti)
{
    const float ar = x + tr;
    const float ai = y + ti;
    const float da = ar * ar + ai * ai;
    const float br = 1.0f + (fk * ar) / da;
    const float bi = -(fk * ai) / da;
    const float db = br * br + bi * bi;
    tr = (fk * br) / db;
    ti = -(fk * bi) / db;
}

inline void fraction_tail(float x, float y, float tr, float ti, float* er, float* ei)
{
    const float ar = x + tr;
    const float ai = y + ti;
    const float da = ar * ar + ai * ai;
    if (er != nullptr) *er = ar / da;
    *ei = -ai / da;
}

// ---- blocks ----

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
        depth[i] = series_depth(sqrtf(x * x + y * y));
        if (depth[i] > top) top = depth[i];
    }
    sort_by_depth(cnt, depth, top, order, atleast);
    float cr[kestrane::expint_block];
    float ci[kestrane::expint_block];
    float sr[kestrane::expint_block];
    float si[kestrane::expint_block];
    for (int i = 0; i < cnt; ++i) {
        const int j = sel[order[i]];
        series_start(depth[order[i]], zr[j], zi[j], cr[i], ci[i]);
        sr[i] = cr[i];
        si[i] = ci[i];
    }
    for (int k = top; k >= 2; --k) {
        const float f = series_factor.f[k];
        const int live = atleast[k];
        for (int i = 0; i < live; ++i) series_step(f, cr[i], ci[i], sr[i], si[i]);
    }
    // In the order of sel (the caller's order, where equal Im z come in
    // runs): e^x through expneg(-x), the library's expf where it leaves the
    // value, and sin y, cos y once for each run of equal y.
    int rank[kestrane::expint_block];
    for (int i = 0; i < cnt; ++i) rank[order[i]] = i;
    float nx[kestrane::expint_block];
    double q[kestrane::expint_block];
    int32_t near[kestrane::expint_block];
    for (int p = 0; p < cnt; ++p) nx[p] = -zr[sel[p]];
    kestrane::expneg<kestrane::ExpnegDomain::wide>(cnt, nx, q, near);
    float ex[kestrane::expint_block];
    for (int p = 0; p < cnt; ++p) ex[p] = static_cast<float>(q[p]);
    for (int p = 0; p < cnt; ++p)
        if (near[p] != 0 || !kestrane::in_domain<kestrane::ExpnegDomain::wide>(nx[p]))
            ex[p] = expf(zr[sel[p]]);
    float sn = 0.0f;
    float cs = 1.0f;
    float ylast = 0.0f;
    for (int p = 0; p < cnt; ++p) {
        const int j = sel[p];
        const int i = rank[p];
        const float y = zi[j];
        if (p == 0 || memcmp(&y, &ylast, sizeof y) != 0) {
            sincosf(y, &sn, &cs);
            ylast = y;
        }
        series_tail(zr[j], y, sr[i], si[i], ex[p], sn, cs, er != nullptr ? &er[j] : nullptr,
                    &ei[j]);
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
        depth[i] = fraction_depth(x, y, sqrtf(x * x + y * y));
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
        for (int i = 0; i < live; ++i) fraction_step(fk, xr[i], xi[i], tr[i], ti[i]);
    }
    for (int i = 0; i < cnt; ++i) {
        const int j = sel[order[i]];
        fraction_tail(xr[i], xi[i], tr[i], ti[i], er != nullptr ? &er[j] : nullptr, &ei[j]);
    }
}

}  // namespace

KESTRANE_API void expint(const float* zr, const float* zi, float* er, float* ei)
{
    const float x = *zr;
    const float y = *zi;
    const float r = sqrtf(x * x + y * y);
    if (in_series(x, y, r)) {
        const int m = series_depth(r);
        float cr;
        float ci;
        series_start(m, x, y, cr, ci);
        float sr = cr;
        float si = ci;
        for (int k = m; k >= 2; --k) series_step(series_factor.f[k], cr, ci, sr, si);
        float sn;
        float cs;
        sincosf(y, &sn, &cs);
        series_tail(x, y, sr, si, expf(x), sn, cs, er, ei);
    } else {
        const int kk = fraction_depth(x, y, r);
        float tr = static_cast<float>(kk);
        float ti = 0.0f;
        for (int k = kk - 1; k >= 1; --k) fraction_step(static_cast<float>(k), x, y, tr, ti);
        fraction_tail(x, y, tr, ti, er, ei);
    }
}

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
        if (in_series(x, y, sqrtf(x * x + y * y)))
            ser[ns++] = j;
        else
            fra[nf++] = j;
    }
    series_points(ns, ser, zr, zi, er, ei);
    fraction_points(nf, fra, zr, zi, er, ei);
}

}  // namespace kestrane
