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
#include <math.h>

#include "numerics/blocks.h"
#include "numerics/numerics.h"
#include "profiles/profiles.h"
#include "profiles/tch.h"

namespace {

// Floor of sqrt(sig) and of gam, with the Gaussian full width there and its fifth power.
constexpr float width_floor = 1e-5f;
constexpr float g_floor = 2.35482e-5f;
constexpr float g5_floor = 7.2408336e-24f;

constexpr float fwhm_per_sd = 2.35482f;   // Gaussian full width / standard deviation
constexpr float fwhm_per_sd2 = 5.5451775f;  // its square
constexpr float pi = 3.1415927f;

// The branch of hfunc that takes the asymptotic form for epsvoigt's iasym = 0.
constexpr float hfunc_asym_y = 6.0f;

}  // namespace

KESTRANE_API void epsvoigt(const float* dt, const float* alp, const float* bet, const float* sig,
                           float* gam, float* prfunc, float* dprdt, float* alppart,
                           float* betpart, float* sigpart, float* gampart)
{
    // Widths, with floors on sqrt(sig) and gam.
    const float s = sqrtf(*sig);
    float sqsg;
    float g;
    float sumhm;
    if (!(s >= width_floor)) {  // below the floor, or sig negative or not a number
        sqsg = width_floor;
        g = g_floor;
        sumhm = g5_floor;
    } else {
        sqsg = s;
        g = fwhm_per_sd * s;
        const float g2 = g * g;
        sumhm = (g * g2) * g2;
    }
    if (!(*gam >= width_floor)) *gam = width_floor;
    const float l = *gam;
    float dsdg;
    float dsdl;
    sumhm = kestrane::tch_sum(g, sumhm, l, &dsdg, &dsdl);
    const float fwhm = expf(0.2f * logf(sumhm));
    const float frac = l / fwhm;
    const float frac2 = frac * frac;
    const float eta = 0.11116f * (frac2 * frac) + (-0.47719f * frac2 + 1.36603f * frac);
    const float dedf = 0.33348f * frac2 + (-0.95438f * frac + 1.36603f);

    // Gaussian component.
    const float a = *alp;
    const float b = *bet;
    const float x = *dt;
    float s2 = fwhm / fwhm_per_sd;
    s2 = s2 * s2;
    const float n = ((0.5f * a) * b) / (a + b);
    const float w = sqrtf(s2 + s2);
    const float x0 = -(((x * x) * 0.5f) / s2);
    const float y1 = (x + a * s2) / w;
    const float y2 = (b * s2 - x) / w;
    const int iasym = 0;
    float dh1;
    float dh2;
    const float h1 = hfunc(&x0, &y1, &iasym, &dh1);
    const float h2 = hfunc(&x0, &y2, &iasym, &dh2);
    const float gau = (h1 + h2) * n;

    // Lorentzian component.
    const float z1r = a * x;
    const float z1i = 0.5f * (a * fwhm);
    const float z2r = -(x * b);
    const float z2i = 0.5f * (b * fwhm);
    float e1r;
    float e1i;
    float e2r;
    float e2i;
    expint(&z1r, &z1i, &e1r, &e1i);
    expint(&z2r, &z2i, &e2r, &e2i);
    const float n2 = n + n;
    const float lor = -(((e1i + e2i) * n2) / pi);

    const float ome = 1.0f - eta;
    *prfunc = eta * lor + ome * gau;

    // dG/ddt: in erfc form the erfc-derivative terms of h1 and h2 cancel; the
    // asymptotic form of h keeps no such identity, so there take the chain
    // rule through x0 and y.
    float dgdt;
    if (y1 >= hfunc_asym_y || y2 >= hfunc_asym_y)
        dgdt = n * (-(x / s2) * (h1 + h2) + (dh1 - dh2) / w);
    else
        dgdt = n * (a * h1 - b * h2);
    const float hwn = w * (0.5f * n);
    const float dgda = hwn * dh1 + (n2 * gau) / (a * a);
    const float dgdb = hwn * dh2 + (n2 * gau) / (b * b);
    const float a1 = (a * s2 - x) / ((w + w) * s2);
    const float b1 = (b * s2 + x) / ((w + w) * s2);
    const float dgdf = ((2.0f * (n * (dh1 * a1 + dh2 * b1) - (x0 / s2) * gau)) * fwhm) / fwhm_per_sd2;

    // Lorentzian derivatives; the 1/z terms of f' cancel between z1 and z2
    // in dL/ddt and dL/dfwhm.
    const float dldt = ((b * e2i - a * e1i) * n2) / pi;
    const float dldf = ((-a * e1r - b * e2r) * n) / pi;
    const float dlda = ((-x * e1i - 0.5f * (e1r * fwhm)) * n2) / pi + (n2 * lor) / (a * a);
    const float dldb = ((x * e2i - 0.5f * (fwhm * e2r)) * n2) / pi + (n2 * lor) / (b * b);

    // Through fwhm(g, gam) and eta(gam/fwhm).
    const float dfdg = ((dsdg * 0.2f) * fwhm) / sumhm;
    const float dfdl = ((dsdl * 0.2f) * fwhm) / sumhm;
    const float dpdf = eta * dldf + ome * dgdf;
    const float lmg = lor - gau;
    *dprdt = -(ome * dgdt) - eta * dldt;
    *alppart = ome * dgda + eta * dlda;
    *betpart = ome * dgdb + eta * dldb;
    *sigpart = ((((-((frac * dfdg) / fwhm) * dedf) * lmg + dfdg * dpdf) * 0.5f) * fwhm_per_sd) / sqsg;
    *gampart = (((1.0f - frac * dfdl) / fwhm) * dedf) * lmg + dfdl * dpdf;
}

// ---- many offsets with one set of parameters ----
//
// Everything that depends on the parameters alone (the widths, N, w, the
// imaginary parts of z1 and z2 ...) is formed once per call, each quantity by
// the same operations as in epsvoigt; the exponential integrals of a block of
// offsets are evaluated together (kestrane::expint_points); then the
// per-offset formulas, exactly as epsvoigt orders them.  A vector unit may
// return a different not-a-number from an operation whose operands it has
// swapped, so a point with any result not a number is formed again by
// epsvoigt itself.

namespace {

// The quantities of epsvoigt that depend on alp, bet, sig and gam only.
struct Setup {
    float sqsg, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf;
    float a, b, s2, n, w, as2, bs2, z1i, z2i, n2, ome, hwn, aa, bb, ws2, dfdg, dfdl;
};

Setup setup(float a, float b, float sig, float l)
{
    Setup p;
    const float s = sqrtf(sig);
    float g;
    float sumhm;
    if (!(s >= width_floor)) {
        p.sqsg = width_floor;
        g = g_floor;
        sumhm = g5_floor;
    } else {
        p.sqsg = s;
        g = fwhm_per_sd * s;
        const float g2 = g * g;
        sumhm = (g * g2) * g2;
    }
    p.sumhm = kestrane::tch_sum(g, sumhm, l, &p.dsdg, &p.dsdl);
    p.fwhm = expf(0.2f * logf(p.sumhm));
    p.frac = l / p.fwhm;
    const float frac2 = p.frac * p.frac;
    p.eta = 0.11116f * (frac2 * p.frac) + (-0.47719f * frac2 + 1.36603f * p.frac);
    p.dedf = 0.33348f * frac2 + (-0.95438f * p.frac + 1.36603f);
    p.a = a;
    p.b = b;
    float s2 = p.fwhm / fwhm_per_sd;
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
    p.dfdg = ((p.dsdg * 0.2f) * p.fwhm) / p.sumhm;
    p.dfdl = ((p.dsdl * 0.2f) * p.fwhm) / p.sumhm;
    return p;
}

constexpr int tof_block = kestrane::expint_block / 2;

}  // namespace

namespace kestrane {

void epsvoigt_points(int n, const float* dt, const float* alp, const float* bet,
                     const float* sig, const float* gam, float* prfunc, float* dprdt,
                     float* alppart, float* betpart, float* sigpart, float* gampart)
{
    if (n <= 0) return;
    float lgam = *gam;
    if (!(lgam >= width_floor)) lgam = width_floor;
    const Setup p = setup(*alp, *bet, *sig, lgam);
    const bool derivs = dprdt != nullptr;
    float zr[2 * tof_block];
    float zi[2 * tof_block];
    float er[2 * tof_block];
    float ei[2 * tof_block];
    kestrane::for_blocks(n, tof_block, [&](int base, int m) __attribute__((always_inline)) {
        const float* xs = dt + base;
        for (int j = 0; j < m; ++j) {
            zr[j] = p.a * xs[j];
            zi[j] = p.z1i;
            zr[m + j] = -(xs[j] * p.b);
            zi[m + j] = p.z2i;
        }
        expint_points(2 * m, zr, zi, derivs ? er : nullptr, ei);
        for (int j = 0; j < m; ++j) {
            const int i = base + j;
            const float x = xs[j];
            const float x0 = -(((x * x) * 0.5f) / p.s2);
            const float y1 = (x + p.as2) / p.w;
            const float y2 = (p.bs2 - x) / p.w;
            const bool asym = y1 >= hfunc_asym_y || y2 >= hfunc_asym_y;
            const float ex = derivs || asym ? hfunc_exp(x0) : 0.0f;
            const float e1i = ei[j];
            const float e2i = ei[m + j];
            float dh1;
            float dh2;
            const float h1 = hfunc_given(x0, y1, ex, derivs ? &dh1 : nullptr);
            const float h2 = hfunc_given(x0, y2, ex, derivs ? &dh2 : nullptr);
            const float gau = (h1 + h2) * p.n;
            const float lor = -(((e1i + e2i) * p.n2) / pi);
            prfunc[i] = p.eta * lor + p.ome * gau;
            bool redo = isnan(prfunc[i]);
            if (derivs) {
                const float e1r = er[j];
                const float e2r = er[m + j];
                float dgdt;
                if (asym)
                    dgdt = p.n * (-(x / p.s2) * (h1 + h2) + (dh1 - dh2) / p.w);
                else
                    dgdt = p.n * (p.a * h1 - p.b * h2);
                const float dgda = p.hwn * dh1 + (p.n2 * gau) / p.aa;
                const float dgdb = p.hwn * dh2 + (p.n2 * gau) / p.bb;
                const float a1 = (p.as2 - x) / p.ws2;
                const float b1 = (p.bs2 + x) / p.ws2;
                const float dgdf =
                    ((2.0f * (p.n * (dh1 * a1 + dh2 * b1) - (x0 / p.s2) * gau)) * p.fwhm)
                    / fwhm_per_sd2;
                const float dldt = ((p.b * e2i - p.a * e1i) * p.n2) / pi;
                const float dldf = ((-p.a * e1r - p.b * e2r) * p.n) / pi;
                const float dlda =
                    ((-x * e1i - 0.5f * (e1r * p.fwhm)) * p.n2) / pi + (p.n2 * lor) / p.aa;
                const float dldb =
                    ((x * e2i - 0.5f * (p.fwhm * e2r)) * p.n2) / pi + (p.n2 * lor) / p.bb;
                const float dpdf = p.eta * dldf + p.ome * dgdf;
                const float lmg = lor - gau;
                dprdt[i] = -(p.ome * dgdt) - p.eta * dldt;
                alppart[i] = p.ome * dgda + p.eta * dlda;
                betpart[i] = p.ome * dgdb + p.eta * dldb;
                sigpart[i] = ((((-((p.frac * p.dfdg) / p.fwhm) * p.dedf) * lmg + p.dfdg * dpdf)
                               * 0.5f) * fwhm_per_sd) / p.sqsg;
                gampart[i] = (((1.0f - p.frac * p.dfdl) / p.fwhm) * p.dedf) * lmg + p.dfdl * dpdf;
                redo = redo || isnan(dprdt[i]) || isnan(alppart[i]) || isnan(betpart[i])
                       || isnan(sigpart[i]) || isnan(gampart[i]);
            }
            if (redo) {
                float g = lgam;
                float d[5];
                if (derivs)
                    epsvoigt(&dt[i], alp, bet, sig, &g, &prfunc[i], &dprdt[i], &alppart[i],
                             &betpart[i], &sigpart[i], &gampart[i]);
                else
                    epsvoigt(&dt[i], alp, bet, sig, &g, &prfunc[i], &d[0], &d[1], &d[2], &d[3],
                             &d[4]);
            }
        }
    });
}

}  // namespace kestrane
