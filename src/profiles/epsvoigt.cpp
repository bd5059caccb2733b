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
