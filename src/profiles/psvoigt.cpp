// Thompson-Cox-Hastings pseudo-Voigt.
//
// With g = 2.35482 sqrt(sig) the Gaussian and l = gam the Lorentzian full
// width, the common full width is fwhm = (sum_k c_{k+1} g^(5-k) l^k)^(1/5)
// (coefficients coft) and the Lorentzian fraction is
// eta = 1.36603 f - 0.47719 f^2 + 0.11116 f^3 with f = gam / fwhm.
// The profile is eta L(dx; fwhm) + (1 - eta) G(dx; fwhm), both of unit area.
#include <math.h>

#include "profiles/profiles.h"
#include "profiles/tch.h"

namespace {

// Width cache: the quantities that depend only on sig and gam, refreshed when
// either moves by more than 1e-10 from the values of the last refresh.
struct WidthCache {
    float prev_sig = -1.0f;
    float prev_gam = -1.0f;
    float sqsg = 0.0f;   // sqrt(sig), clamped below at 0.001
    float sumhm = 0.0f;  // fwhm^5
    float dsdg = 0.0f;   // d sumhm / d g
    float dsdl = 0.0f;   // d sumhm / d gam
    float fwhm = 0.0f;
    float frac = 0.0f;   // gam / fwhm
    float eta = 0.0f;
    float dedf = 0.0f;   // d eta / d frac
};

WidthCache wc;

void refresh(float sig, float gam)
{
    wc.prev_sig = sig;
    wc.prev_gam = gam;
    const float s = sqrtf(sig);
    float g;
    float sum;
    if (!(s >= 0.001f)) {  // below the clamp, or sig negative or not a number
        wc.sqsg = 0.001f;
        g = 0.00235482f;
        sum = 7.240834e-14f;
    } else {
        wc.sqsg = s;
        g = 2.35482f * s;
        const float g2 = g * g;
        sum = (g * g2) * g2;
    }
    wc.sumhm = kestrane::tch_sum(g, sum, gam, &wc.dsdg, &wc.dsdl);
    wc.fwhm = expf(0.2f * logf(wc.sumhm));
    const float f = gam / wc.fwhm;
    const float f2 = f * f;
    wc.frac = f;
    wc.eta = (1.36603f * f - 0.47719f * f2) + 0.11116f * (f2 * f);
    wc.dedf = (1.36603f - 0.95438f * f) + 0.33348f * f2;
}

}  // namespace

KESTRANE_API void psvoigt(const float* dx, const float* sig, const float* gam,
                          float* prfunc, float* dprdx, float* sigpart, float* gampart)
{
    if (fabsf(wc.prev_sig - *sig) > 1e-10f || fabsf(wc.prev_gam - *gam) > 1e-10f)
        refresh(*sig, *gam);

    const float x = *dx;
    const float fwhm = wc.fwhm;
    const float eta = wc.eta;
    float lor;
    float dlordx;
    float dlordfw;
    lorentz(dx, &fwhm, &lor, &dlordx, &dlordfw);

    // Unit-area Gaussian of full width fwhm; beyond e = 20 it keeps its value there.
    float s2 = fwhm / 2.35482f;
    s2 = s2 * s2;
    const float e = ((x * x) * 0.5f) / s2;
    float q;
    float h;
    if (e < 20.0f) {
        q = 2.35482f * expf(-e);
        h = 0.5f - e;
    } else {
        q = 4.853646e-9f;
        h = -19.5f;
    }
    const float gau = q / (2.5066283f * fwhm);
    const float ome = 1.0f - eta;
    *prfunc = eta * lor + ome * gau;
    *dprdx = eta * dlordx - ((ome * gau) * x) / s2;

    // d fwhm / d g and d fwhm / d gam, then the value's derivative in fwhm at fixed eta.
    const float dfdg = ((wc.dsdg * 0.2f) * fwhm) / wc.sumhm;
    const float dfdl = ((wc.dsdl * 0.2f) * fwhm) / wc.sumhm;
    const float dpdf = eta * dlordfw - (((2.0f * ome) * gau) * h) / fwhm;
    const float lmg = lor - gau;
    *sigpart = ((((-((wc.frac * dfdg) / fwhm) * wc.dedf) * lmg + dfdg * dpdf) * 0.5f) * 2.35482f)
               / wc.sqsg;
    *gampart = (((1.0f - wc.frac * dfdl) / fwhm) * wc.dedf) * lmg + dfdl * dpdf;
}

namespace {

// Polynomial mixing of psvoigt2 in c = g / (gam + g) and b = gam / g.
constexpr float cofeg[7] = {0.00268f, 0.75458f, 2.88898f, -3.85144f, -0.55765f, 3.03824f, -1.27539f};
constexpr float cofel[7] = {1.35248f, 0.41168f, -2.18731f, 6.42452f, -10.29036f, 6.88093f, -1.59194f};
constexpr float cofgg[6] = {-0.50734f, -0.22744f, 1.63804f, -2.28532f, 1.31943f, 0.0f};
constexpr float cofgl[6] = {-0.99725f, 1.14594f, 2.5615f, -6.52088f, 5.82647f, -1.91086f};

}  // namespace

// Se G(dx; WG) + Sl L(dx; WL) with Se, Sl, WG, WL polynomials in c and b;
// WG serves as the Gaussian full width in both the exponent and the normalisation.
KESTRANE_API void psvoigt2(const float* dx, const float* sig, const float* gam, float* prfunc)
{
    const float x = *dx;
    const float s = sqrtf(*sig);
    const float g = !(s >= 0.001f) ? 0.00235482f : 2.35482f * s;
    const float c = g / (*gam + g);
    const float b = *gam / g;
    float se = 0.0f;
    float sl = 0.0f;
    float pc = 1.0f;
    float pb = 1.0f;
    for (int k = 0; k < 7; ++k) {
        pc = pc * c;
        pb = pb * b;
        se += cofeg[k] * pc;
        sl += cofel[k] * pb;
    }
    float wg = 1.0f;
    float wl = 1.0f;
    pc = 1.0f;
    pb = 1.0f;
    for (int k = 0; k < 6; ++k) {
        pc = pc * c;
        pb = pb * b;
        wg += cofgg[k] * pb;
        wl += cofgl[k] * pc;
    }
    float lor;
    float dlordx;
    float dlordfw;
    lorentz(dx, &wl, &lor, &dlordx, &dlordfw);
    float sw = wg / 2.35482f;
    sw = sw * sw;
    const float e = ((x * x) * 0.5f) / sw;
    const float q = e < 20.0f ? 2.35482f * expf(-e) : 4.853646e-9f;
    *prfunc = sl * lor + (se * q) / (2.5066283f * wg);
}
