// Thompson-Cox-Hastings pseudo-Voigt.
//
// With g = 2.35482 sqrt(sig) the Gaussian and l = gam the Lorentzian full
// width, the common full width is fwhm = (sum_k c_{k+1} g^(5-k) l^k)^(1/5)
// (coefficients coft) and the Lorentzian fraction is
// eta = 1.36603 f - 0.47719 f^2 + 0.11116 f^3 with f = gam / fwhm.
// The profile is eta L(dx; fwhm) + (1 - eta) G(dx; fwhm), both of unit area.
#include <math.h>

#include <stdint.h>
#include <string.h>

#include "numerics/clones.h"
#include "numerics/expneg.h"
#include "profiles/profiles.h"
#include "profiles/tch.h"

namespace {

constexpr float pi = 3.1415927f;

// Width cache: the quantities that depend only on sig and gam, refreshed when
// either moves by more than 1e-10 from the values of the last refresh.  The
// second group holds every factor of the per-point formulas that depends on
// them alone, each formed exactly as the per-point formulas would form it.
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

    float s2 = 0.0f;     // (fwhm / 2.35482)^2, the Gaussian variance
    float gden = 0.0f;   // 2.5066283 fwhm, the Gaussian's normalisation
    float ome = 0.0f;    // 1 - eta
    float ome2 = 0.0f;   // 2 (1 - eta)
    float dfdg = 0.0f;   // d fwhm / d g
    float dfdl = 0.0f;   // d fwhm / d gam
    float sgc = 0.0f;    // -((frac dfdg) / fwhm) dedf, the (lor - G) factor of sigpart
    float gmc = 0.0f;    // ((1 - frac dfdl) / fwhm) dedf, the (lor - G) factor of gampart
    bool blocks = false;  // the block kernel applies: see derive()
    float lnum = 0.0f;   // (2 fwhm) / pi, the Lorentzian's numerator
    float w2 = 0.0f;     // fwhm^2
    float w2x2 = 0.0f;   // 2 fwhm^2
};

// The per-point factors that depend on the widths alone.
void derive(WidthCache& w)
{
    const float sd = w.fwhm / 2.35482f;
    w.s2 = sd * sd;
    w.gden = 2.5066283f * w.fwhm;
    w.ome = 1.0f - w.eta;
    w.ome2 = 2.0f * w.ome;
    w.dfdg = ((w.dsdg * 0.2f) * w.fwhm) / w.sumhm;
    w.dfdl = ((w.dsdl * 0.2f) * w.fwhm) / w.sumhm;
    w.sgc = -((w.frac * w.dfdg) / w.fwhm) * w.dedf;
    w.gmc = ((1.0f - w.frac * w.dfdl) / w.fwhm) * w.dedf;
    w.lnum = (2.0f * w.fwhm) / pi;
    w.w2 = w.fwhm * w.fwhm;
    w.w2x2 = 2.0f * w.w2;
    // The block kernel takes the Lorentzian's regular branch (|fwhm| > 5e-6)
    // and needs finite factors: then a point can bring only one kind of
    // not-a-number into any operation, and its results do not depend on the
    // order of the operands of a product or sum, which vector code may swap.
    const float factors[] = {w.fwhm, w.eta, w.ome,  w.ome2, w.s2,   w.gden, w.sqsg,
                             w.dfdg, w.dfdl, w.sgc, w.gmc,  w.lnum, w.w2,   w.w2x2};
    bool finite = true;
    for (const float v : factors) finite = finite && isfinite(v);
    w.blocks = finite && fabsf(w.fwhm) > 5e-6f;
}

WidthCache loaded()
{
    WidthCache w;
    derive(w);
    return w;
}

// At load time the derived group already matches the initial widths, so a
// first call that refreshes nothing sees the same factors it would form.
WidthCache wc = loaded();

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
    const float fwhm = expf(0.2f * logf(wc.sumhm));
    wc.fwhm = fwhm;
    const float f = gam / fwhm;
    const float f2 = f * f;
    wc.frac = f;
    wc.eta = (1.36603f * f - 0.47719f * f2) + 0.11116f * (f2 * f);
    wc.dedf = (1.36603f - 0.95438f * f) + 0.33348f * f2;
    derive(wc);
}

inline void check_cache(float sig, float gam)
{
    if (fabsf(wc.prev_sig - sig) > 1e-10f || fabsf(wc.prev_gam - gam) > 1e-10f)
        refresh(sig, gam);
}

// The Gaussian's exponent at offset x.
inline float exponent(const WidthCache& w, float x) { return ((x * x) * 0.5f) / w.s2; }

// 2.35482 exp(-e), held at its value for e = 20 beyond the cut-off.
inline float gauss_q(float e, float expme) { return e < 20.0f ? 2.35482f * expme : 4.853646e-9f; }

// The value and its three derivatives at offset x from the Lorentzian's parts
// and the Gaussian's factor q and slope h.
inline void combine(const WidthCache& w, float x, float q, float h, float lor, float dlordx,
                    float dlordfw, float* prfunc, float* dprdx, float* sigpart, float* gampart)
{
    const float gau = q / w.gden;
    *prfunc = w.eta * lor + w.ome * gau;
    *dprdx = w.eta * dlordx - ((w.ome * gau) * x) / w.s2;
    const float dpdf = w.eta * dlordfw - ((w.ome2 * gau) * h) / w.fwhm;
    const float lmg = lor - gau;
    *sigpart = (((w.sgc * lmg + w.dfdg * dpdf) * 0.5f) * 2.35482f) / w.sqsg;
    *gampart = w.gmc * lmg + w.dfdl * dpdf;
}

}  // namespace

// One point, formed step by step; psvoigt_points gives the same results for
// many points at once.
KESTRANE_API void psvoigt(const float* dx, const float* sig, const float* gam,
                          float* prfunc, float* dprdx, float* sigpart, float* gampart)
{
    check_cache(*sig, *gam);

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

// Blocks of points: the exponents, then exp(-e) in double precision for the
// whole block (kestrane::expneg), then the few values it cannot round
// safely through expf itself, then the per-point formulas.  Each pass is
// straight-line code that the compiler vectorises.  Only the regular branch
// of the Lorentzian is taken here, with finite factors (wc.blocks).
constexpr int block = 256;

// c ? a : b through the bits, so that the compiler keeps one straight path.
inline float pick(bool c, float a, float b)
{
    const uint32_t mask = 0u - static_cast<uint32_t>(c);
    uint32_t ua;
    uint32_t ub;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    const uint32_t u = (ua & mask) | (ub & ~mask);
    float r;
    memcpy(&r, &u, sizeof r);
    return r;
}

// q = 2.35482 exp(-e) as gauss_q, and h = 0.5 - e (-19.5 beyond the cut-off),
// for m exponents.  Inlined, so that it is compiled in each clone of its callers.
__attribute__((always_inline)) inline void block_qh(int m, const float* e, float* q, float* h)
{
    double y[block];
    int32_t near[block];
    kestrane::expneg(m, e, y, near);
    for (int j = 0; j < m; ++j) {
        const bool in = e[j] < 20.0f;
        q[j] = pick(in, 2.35482f * static_cast<float>(y[j]), 4.853646e-9f);
        if (h != nullptr) h[j] = pick(in, 0.5f - e[j], -19.5f);
    }
    // The few values near a rounding midpoint, looked for a group at a time
    // by a vectorised test, so that the scan costs no branch per point.
    constexpr int group = 16;
    for (int g = 0; g < m; g += group) {
        const int end = m - g < group ? m : g + group;
        int32_t any = 0;
        for (int j = g; j < end; ++j) any |= near[j];
        if (any != 0)
            for (int j = g; j < end; ++j)
                if (near[j]) q[j] = gauss_q(e[j], expf(-e[j]));
    }
}

// The cache is copied to a local first, so that no store to the results can
// be taken to change it.
KESTRANE_CLONES void value_block(int n, const float* dx, float* prfunc)
{
    const WidthCache w = wc;
    for (int base = 0; base < n; base += block) {
        const int m = n - base < block ? n - base : block;
        const float* x = dx + base;
        float e[block];
        float q[block];
        for (int j = 0; j < m; ++j) e[j] = exponent(w, x[j]);
        block_qh(m, e, q, nullptr);
        for (int j = 0; j < m; ++j) {
            const float c = 4.0f * (x[j] * x[j]) + w.w2;
            const float lor = w.lnum / c;
            const float gau = q[j] / w.gden;
            prfunc[base + j] = w.eta * lor + w.ome * gau;
        }
    }
}

KESTRANE_CLONES void deriv_block(int n, const float* dx, float* prfunc, float* dprdx,
                                 float* sigpart, float* gampart)
{
    const WidthCache w = wc;
    for (int base = 0; base < n; base += block) {
        const int m = n - base < block ? n - base : block;
        const float* x = dx + base;
        float e[block];
        float q[block];
        float h[block];
        for (int j = 0; j < m; ++j) e[j] = exponent(w, x[j]);
        block_qh(m, e, q, h);
        for (int j = 0; j < m; ++j) {
            const float xj = x[j];
            const float c = 4.0f * (xj * xj) + w.w2;
            const float lor = w.lnum / c;
            const float dlordx = -(((8.0f * xj) * lor) / c);
            const float dlordfw = (8.0f * (xj * xj) - w.w2x2) / ((c * c) * pi);
            combine(w, xj, q[j], h[j], lor, dlordx, dlordfw, &prfunc[base + j],
                    &dprdx[base + j], &sigpart[base + j], &gampart[base + j]);
        }
    }
}

}  // namespace

namespace kestrane {

void psvoigt_points(int n, const float* dx, const float* sig, const float* gam, float* prfunc,
                    float* dprdx, float* sigpart, float* gampart)
{
    if (n <= 0) return;
    check_cache(*sig, *gam);
    if (!wc.blocks) {  // degenerate widths: point by point
        float d1;
        float d2;
        float d3;
        for (int i = 0; i < n; ++i) {
            if (dprdx != nullptr)
                psvoigt(&dx[i], sig, gam, &prfunc[i], &dprdx[i], &sigpart[i], &gampart[i]);
            else
                psvoigt(&dx[i], sig, gam, &prfunc[i], &d1, &d2, &d3);
        }
        return;
    }
    if (dprdx != nullptr)
        deriv_block(n, dx, prfunc, dprdx, sigpart, gampart);
    else
        value_block(n, dx, prfunc);
}

}  // namespace kestrane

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
