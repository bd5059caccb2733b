// Pseudo-Voigt convolved with a pair of back-to-back exponentials.
//
// The exponential pair 2N e^(alp t) (t < 0), 2N e^(-bet t) (t > 0), with
// N = alp bet / (2 (alp + bet)), has unit area.  Convolved with the unit-area
// Gaussian of full width fwhm (variance s2) it gives
//   G = N [h(x0, y1) + h(x0, y2)],  x0 = -dt^2/(2 s2), w = sqrt(2 s2),
//   y1 = (dt + alp s2)/w,  y2 = (bet s2 - dt)/w,   h(x, y) = e^(x + y^2) erfc y,
// and with the Lorentzian of full width fwhm
//   L = -(2N/pi) Im[f(z1) + f(z2)],  f(z) = e^z E1(z),
//   z1 = alp (dt + i fwhm/2),  z2 = bet (-dt + i fwhm/2).
// Both rise as e^(alp dt) for dt < 0 and fall as e^(-bet dt) for dt > 0.
// fwhm and the Lorentzian fraction eta follow the TCH approximation of the
// widths g = 2.35482 sqrt(sig) and gam; the profile is eta L + (1 - eta) G.
// With f'(z) = f(z) - 1/z every derivative comes from the same two values of f.
//
// Domain: alp, bet > 0; sqrt(sig) and gam are floored at 1e-5.  A zero rate
// or a zero sum of rates gives results that are not numbers.  Accuracy
// against the numerical convolution in float64 (tests/test_epsvoigt.py):
// 2e-6 of the peak and 1e-4 relative for ordinary widths; sharp exponentials
// bring hfunc's asymptotic form near the peak (0.5 % above at y = 6), up to
// 2e-4 of the peak and 5e-3 relative.
//
// The scalar routine is the setup (tof_setup), the two exponential integrals,
// the two values of h and one point (point); the block path is the setup
// once, the exponential integrals and the h of a block of offsets together
// (kestrane::expint_points, kestrane::hfunc_pairs, each element for element
// its scalar form), then the same point formulas as one straight loop.
#include <math.h>
#include <string.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/numerics.h"
#include "profiles/profiles.h"
#include "profiles/tch.h"

namespace kestrane {
namespace {

// x0 and y1, y2 of the Gaussian part at offset x.
inline void gauss_args(const TofSetup& p, float x, float* x0, float* y1, float* y2)
{
    *x0 = -(((x * x) * 0.5f) / p.s2);
    *y1 = (x + p.as2) / p.w;
    *y2 = (p.bs2 - x) / p.w;
}

// The value and, with Derivs, the five derivatives at offset x given x0, y1,
// y2 (gauss_args), h(x0, y1) = h1 and h(x0, y2) = h2 with their derivatives
// dh1, dh2 (hfunc_given), and the exponential integrals f(z1) = e1r + i e1i
// and f(z2) = e2r + i e2i.  Straight-line arithmetic, for the vectoriser.
template <bool Derivs>
inline void point(const TofSetup& p, float x, float x0, float y1, float y2, float h1, float h2,
                  float dh1, float dh2, float e1r, float e1i, float e2r, float e2i, float* prfunc,
                  float* dprdt, float* alppart, float* betpart, float* sigpart, float* gampart)
{
    const bool asym = (y1 >= hfunc_asym_y) | (y2 >= hfunc_asym_y);
    const float gau = (h1 + h2) * p.n;
    const float lor = -(((e1i + e2i) * p.n2) / pi);
    *prfunc = p.eta * lor + p.ome * gau;
    if (!Derivs) return;

    // dG/ddt: in erfc form the erfc-derivative terms of h1 and h2 cancel; the
    // asymptotic form of h keeps no such identity, so there take the chain
    // rule through x0 and y.
    const float dgdt_chain = p.n * (-(x / p.s2) * (h1 + h2) + (dh1 - dh2) / p.w);
    const float dgdt_erfc = p.n * (p.a * h1 - p.b * h2);
    const float dgdt = pick(asym, dgdt_chain, dgdt_erfc);
    const float dgda = p.hwn * dh1 + (p.n2 * gau) / p.aa;
    const float dgdb = p.hwn * dh2 + (p.n2 * gau) / p.bb;
    const float a1 = (p.as2 - x) / p.ws2;
    const float b1 = (p.bs2 + x) / p.ws2;
    const float dgdf =
        ((2.0f * (p.n * (dh1 * a1 + dh2 * b1) - (x0 / p.s2) * gau)) * p.fwhm) / fwhm_per_sigma2;

    // Lorentzian derivatives; the 1/z terms of f' cancel between z1 and z2
    // in dL/ddt and dL/dfwhm.
    const float dldt = ((p.b * e2i - p.a * e1i) * p.n2) / pi;
    const float dldf = ((-p.a * e1r - p.b * e2r) * p.n) / pi;
    const float dlda = ((-x * e1i - 0.5f * (e1r * p.fwhm)) * p.n2) / pi + (p.n2 * lor) / p.aa;
    const float dldb = ((x * e2i - 0.5f * (p.fwhm * e2r)) * p.n2) / pi + (p.n2 * lor) / p.bb;

    // Through fwhm(g, gam) and eta(gam/fwhm).
    const float dpdf = p.eta * dldf + p.ome * dgdf;
    const float lmg = lor - gau;
    *dprdt = -(p.ome * dgdt) - p.eta * dldt;
    *alppart = p.ome * dgda + p.eta * dlda;
    *betpart = p.ome * dgdb + p.eta * dldb;
    *sigpart = (((mix_slope_g(p.frac, p.dfdg, p.fwhm, p.dedf) * lmg + p.dfdg * dpdf) * 0.5f) *
                fwhm_per_sigma) /
               p.sqsg;
    *gampart = mix_slope_l(p.frac, p.dfdl, p.fwhm, p.dedf) * lmg + p.dfdl * dpdf;
}

// The Gaussian part at one offset as the scalar routine takes it: h1, h2
// and, with Derivs, dh1, dh2.
template <bool Derivs>
inline void gauss_point(float x0, float y1, float y2, float* h1, float* h2, float* dh1, float* dh2)
{
    const bool asym = y1 >= hfunc_asym_y || y2 >= hfunc_asym_y;
    const float ex = Derivs || asym ? hfunc_exp(x0) : 0.0f;
    *h1 = hfunc_given(x0, y1, ex, Derivs ? dh1 : nullptr);
    *h2 = hfunc_given(x0, y2, ex, Derivs ? dh2 : nullptr);
}

// point<Derivs> at the offsets dt(1..m), m <= tof_block: the exponential
// integrals and the h of the block first, then one straight loop of points.
template <bool Derivs>
__attribute__((always_inline)) inline void block(const TofSetup& p, int m, const float* dt,
                                                 float* prfunc, float* dprdt, float* alppart,
                                                 float* betpart, float* sigpart, float* gampart)
{
    float zr[2 * tof_block];
    float zi[2 * tof_block];
    float er[2 * tof_block];
    float ei[2 * tof_block];
    float xs[tof_block];
    float ys[2 * tof_block];
    float h[2 * tof_block];
    float dh[2 * tof_block];
    for (int j = 0; j < m; ++j) {
        zr[j] = p.a * dt[j];
        zi[j] = p.z1i;
        zr[m + j] = -(dt[j] * p.b);
        zi[m + j] = p.z2i;
        gauss_args(p, dt[j], &xs[j], &ys[j], &ys[m + j]);
    }
    expint_points(2 * m, zr, zi, Derivs ? er : nullptr, ei);
    hfunc_pairs(m, xs, ys, h, Derivs ? dh : nullptr);
    if (Derivs) {
        // The six results of the block here first: the point loop then
        // writes no memory that might overlap what it reads.
        float o[6][tof_block];
        for (int j = 0; j < m; ++j)
            point<true>(p, dt[j], xs[j], ys[j], ys[m + j], h[j], h[m + j], dh[j], dh[m + j], er[j],
                        ei[j], er[m + j], ei[m + j], &o[0][j], &o[1][j], &o[2][j], &o[3][j],
                        &o[4][j], &o[5][j]);
        float* const res[6] = {prfunc, dprdt, alppart, betpart, sigpart, gampart};
        for (int k = 0; k < 6; ++k) memcpy(res[k], o[k], sizeof(float) * m);
    } else {
        for (int j = 0; j < m; ++j) {
            float d;
            point<false>(p, dt[j], xs[j], ys[j], ys[m + j], h[j], h[m + j], 0.0f, 0.0f, 0.0f, ei[j],
                         0.0f, ei[m + j], &prfunc[j], &d, &d, &d, &d, &d);
        }
    }
}

KESTRANE_CLONES void value_block(const TofSetup& p, int m, const float* dt, float* prfunc)
{
    block<false>(p, m, dt, prfunc, nullptr, nullptr, nullptr, nullptr, nullptr);
}

KESTRANE_CLONES void deriv_block(const TofSetup& p, int m, const float* dt, float* prfunc,
                                 float* dprdt, float* alppart, float* betpart, float* sigpart,
                                 float* gampart)
{
    block<true>(p, m, dt, prfunc, dprdt, alppart, betpart, sigpart, gampart);
}

}  // namespace

float tof_gam(float gam) { return at_least(gam, tof_width_floor) ? gam : tof_width_floor; }

TofSetup tof_setup(float a, float b, float sig, float l)
{
    TofSetup p;
    // Widths, with the floor on sqrt(sig) (l is floored by the caller).
    float g;
    float sumhm;
    p.sqsg = gauss_width(sig, tof_width_floor, tof_g_floor, tof_g5_floor, &g, &sumhm);
    p.sumhm = tch_sum(g, sumhm, l, &p.dsdg, &p.dsdl);
    p.fwhm = tch_fwhm(p.sumhm);
    p.frac = l / p.fwhm;
    const TchMix mix = tch_mix(p.frac);
    p.eta = mix.eta;
    p.dedf = mix.dedf;
    p.a = a;
    p.b = b;
    float s2 = p.fwhm / fwhm_per_sigma;
    p.s2 = s2 * s2;
    p.n = ((0.5f * a) * b) / (a + b);
    p.w = sqrtf(p.s2 + p.s2);
    p.as2 = a * p.s2;
    p.bs2 = b * p.s2;
    p.z1i = 0.5f * (a * p.fwhm);
    p.z2i = 0.5f * (b * p.fwhm);
    p.n2 = p.n + p.n;
    p.ome = 1.0f - p.eta;
    p.hwn = p.w * (0.5f * p.n);
    p.aa = a * a;
    p.bb = b * b;
    p.ws2 = (p.w + p.w) * p.s2;
    p.dfdg = fwhm_slope(p.dsdg, p.fwhm, p.sumhm);
    p.dfdl = fwhm_slope(p.dsdl, p.fwhm, p.sumhm);
    return p;
}

void epsvoigt_points(const TofSetup& p, int n, const float* dt, float* prfunc, float* dprdt,
                     float* alppart, float* betpart, float* sigpart, float* gampart)
{
    const bool derivs = dprdt != nullptr;
    for_blocks(n, tof_block, [&](int base, int m) {
        if (derivs)
            deriv_block(p, m, dt + base, prfunc + base, dprdt + base, alppart + base,
                        betpart + base, sigpart + base, gampart + base);
        else
            value_block(p, m, dt + base, prfunc + base);
    });
}

}  // namespace kestrane

KESTRANE_API void epsvoigt(const float* dt, const float* alp, const float* bet, const float* sig,
                           float* gam, float* prfunc, float* dprdt, float* alppart, float* betpart,
                           float* sigpart, float* gampart)
{
    using namespace kestrane;
    if (!at_least(*gam, tof_width_floor)) *gam = tof_width_floor;
    const TofSetup p = tof_setup(*alp, *bet, *sig, *gam);
    const float x = *dt;
    const float z1r = p.a * x;
    const float z2r = -(x * p.b);
    float e1r;
    float e1i;
    float e2r;
    float e2i;
    expint(&z1r, &p.z1i, &e1r, &e1i);
    expint(&z2r, &p.z2i, &e2r, &e2i);
    float x0;
    float y1;
    float y2;
    gauss_args(p, x, &x0, &y1, &y2);
    float h1;
    float h2;
    float dh1;
    float dh2;
    gauss_point<true>(x0, y1, y2, &h1, &h2, &dh1, &dh2);
    point<true>(p, x, x0, y1, y2, h1, h2, dh1, dh2, e1r, e1i, e2r, e2i, prfunc, dprdt, alppart,
                betpart, sigpart, gampart);
}
