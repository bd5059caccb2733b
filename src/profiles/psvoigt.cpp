// Thompson-Cox-Hastings pseudo-Voigt.
//
// With g = 2.35482 sqrt(sig) the Gaussian and l = gam the Lorentzian full
// width, the common full width is fwhm = (sum_k c_{k+1} g^(5-k) l^k)^(1/5)
// (coefficients coft) and the Lorentzian fraction is
// eta = 1.36603 f - 0.47719 f^2 + 0.11116 f^3 with f = gam / fwhm.
// The profile is eta L(dx; fwhm) + (1 - eta) G(dx; fwhm), both of unit area,
// with G held at its value for e = dx^2 / (2 s2) = 20 beyond that.
// Domain: every float; sqrt(sig) is clamped below at 0.001 (sig negative or
// not a number included).  Accuracy (tests/test_psvoigt.py): the value within
// 2e-5 relative and 2e-6 of the peak of the float64 formula; the derivatives
// within 2e-4 of finite differences; unit area.
//
// The scalar routine is the width cache, then one point; the block path is
// the cache once, then the same point formulas over blocks of offsets with
// exp(-e) of a whole block in double precision (kestrane::expneg_one).
#include <math.h>

#include <stdint.h>
#include <string.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/expneg.h"
#include "profiles/lorentz.h"
#include "profiles/profiles.h"
#include "profiles/tch.h"

namespace kestrane {
namespace {

// The per-point factors that depend on the widths alone.
void derive(WidthCache& w)
{
    const float sd = w.fwhm / fwhm_per_sigma;
    w.s2 = sd * sd;
    w.gden = sqrt_2pi * w.fwhm;
    w.ome = 1.0f - w.eta;
    w.ome2 = 2.0f * w.ome;
    w.dfdg = fwhm_slope(w.dsdg, w.fwhm, w.sumhm);
    w.dfdl = fwhm_slope(w.dsdl, w.fwhm, w.sumhm);
    w.sgc = mix_slope_g(w.frac, w.dfdg, w.fwhm, w.dedf);
    w.gmc = mix_slope_l(w.frac, w.dfdl, w.fwhm, w.dedf);
    w.lnum = (2.0f * w.fwhm) / pi;
    w.w2 = w.fwhm * w.fwhm;
    w.w2x2 = 2.0f * w.w2;
    w.regular = lorentz_regular(w.fwhm);
}

void refresh(WidthCache& wc, float sig, float gam)
{
    wc.filled = true;
    wc.prev_sig = sig;
    wc.prev_gam = gam;
    float g;
    float sum;
    wc.sqsg = gauss_width(sig, psvoigt_sqrt_floor, psvoigt_g_floor, psvoigt_g5_floor, &g, &sum);
    wc.sumhm = tch_sum(g, sum, gam, &wc.dsdg, &wc.dsdl);
    wc.fwhm = tch_fwhm(wc.sumhm);
    wc.frac = gam / wc.fwhm;
    const TchMix mix = tch_mix(wc.frac);
    wc.eta = mix.eta;
    wc.dedf = mix.dedf;
    derive(wc);
}

// Refreshed unless both sig and gam lie within 1e-10 of the values of the
// last refresh: the first call, a value that is not a number and the call
// after one always refresh.
inline void check_cache(WidthCache& wc, float sig, float gam)
{
    if (!(wc.filled && fabsf(wc.prev_sig - sig) <= 1e-10f && fabsf(wc.prev_gam - gam) <= 1e-10f))
        refresh(wc, sig, gam);
}

// ---- the point formulas ----

// The Gaussian's exponent e at offset x, and from exp(-e) its factor
// q = 2.35482 exp(-e) and the slope h = 0.5 - e (frozen beyond the cut-off).
inline float exponent(const WidthCache& w, float x) { return ((x * x) * 0.5f) / w.s2; }
inline float gauss_q(float expme) { return fwhm_per_sigma * expme; }
inline float gauss_h(float e) { return 0.5f - e; }

// The value from the Lorentzian lor and the Gaussian's factor q.
inline float value(const WidthCache& w, float lor, float q)
{
    return w.eta * lor + w.ome * (q / w.gden);
}

// The value and its three derivatives at offset x from the Lorentzian's parts
// and the Gaussian's factor q and slope h.
inline void combine(const WidthCache& w, float x, float q, float h, float lor, float dlordx,
                    float dlordfw, float* prfunc, float* dprdx, float* sigpart, float* gampart)
{
    const float gau = q / w.gden;
    *prfunc = w.eta * lor + w.ome * gau;
    *dprdx = w.eta * dlordx - ((w.ome * gau) * x) / w.s2;
    // derivative in fwhm at fixed eta, then through fwhm(g, gam) and eta(gam / fwhm)
    const float dpdf = w.eta * dlordfw - ((w.ome2 * gau) * h) / w.fwhm;
    const float lmg = lor - gau;
    *sigpart = (((w.sgc * lmg + w.dfdg * dpdf) * 0.5f) * fwhm_per_sigma) / w.sqsg;
    *gampart = w.gmc * lmg + w.dfdl * dpdf;
}

// One point, with exp(-e) from expf.
inline void point(const WidthCache& w, float x, float* prfunc, float* dprdx, float* sigpart,
                  float* gampart)
{
    float lor;
    float dlordx;
    float dlordfw;
    if (w.regular)
        lorentz_point(x, w.lnum, w.w2, w.w2x2, &lor, &dlordx, &dlordfw);
    else
        lorentz_vanishing(x, &lor, &dlordx, &dlordfw);
    const float e = exponent(w, x);
    const bool in = e < gauss_cutoff;
    const float q = in ? gauss_q(expf(-e)) : gauss_q_frozen;
    const float h = in ? gauss_h(e) : gauss_h_frozen;
    combine(w, x, q, h, lor, dlordx, dlordfw, prfunc, dprdx, sigpart, gampart);
}

// ---- blocks of offsets ----
//
// The exponents, then for the whole block exp(-e) in double precision
// (kestrane::expneg_one) rounded at once to the Gaussian's factor, the few
// values it cannot round safely through expf itself, then the point
// formulas.  Each pass is straight-line code that the compiler vectorises;
// each block path is built three times, one for each variant of the
// exponential (KESTRANE_EXPNEG_BUILDS).  Only the regular branch of the Lorentzian
// is taken here (w.regular).

// q and h for m exponents, as point() forms them.  Inlined, so that it is
// compiled in each build of its callers.
template <bool kFused>
__attribute__((always_inline)) inline void block_qh(int m, const float* e, float* q, float* h)
{
    int64_t near[psvoigt_block];
    for (int j = 0; j < m; ++j) {
        const double y = expneg_one<kFused>(e[j], &near[j]);
        const bool in = e[j] < gauss_cutoff;
        q[j] = pick(in, gauss_q(static_cast<float>(y)), gauss_q_frozen);
        if (h != nullptr) h[j] = pick(in, gauss_h(e[j]), gauss_h_frozen);
    }
    // The few values near a rounding midpoint, looked for 16 at a time by a
    // vectorised test of fixed length (the flags padded with zeros to a
    // multiple of 16), so that the scan costs no branch per point.
    static_assert(psvoigt_block % 16 == 0, "the flags of a block are padded to 16");
    const int groups = (m + 15) / 16;
    for (int j = m; j < 16 * groups; ++j) near[j] = 0;
    for (int k = 0; k < groups; ++k) {
        const int g = 16 * k;
        int64_t any = 0;
        for (int j = g; j < g + 16; ++j) any |= near[j];
        if (any != 0)
            for (int j = g; j < g + 16; ++j)
                if (near[j] != 0) q[j] = gauss_q(expf(-e[j]));
    }
}

// The cache is copied to a local first, so that no store to the results can
// be taken to change it.
// The offsets are xunit * dx, formed in the first pass of each block, which
// reads the caller's offsets.
template <bool kFused>
__attribute__((always_inline)) inline void value_block(const WidthCache& wc, int n, const float* dx,
                                                       float xunit, float* prfunc)
{
    const WidthCache w = wc;
    for_blocks(
        n, psvoigt_block, [&](int base, int m) __attribute__((always_inline)) {
            float x[psvoigt_block];
            float e[psvoigt_block];
            float q[psvoigt_block];
            for (int j = 0; j < m; ++j) {
                x[j] = xunit * dx[base + j];
                e[j] = exponent(w, x[j]);
            }
            block_qh<kFused>(m, e, q, nullptr);
            for (int j = 0; j < m; ++j)
                prfunc[base + j] = value(w, lorentz_value(x[j], w.lnum, w.w2), q[j]);
        });
}

template <bool kFused>
__attribute__((always_inline)) inline void deriv_block(const WidthCache& wc, int n, const float* dx,
                                                       float xunit, float dunit, float* prfunc,
                                                       float* dprdx, float* sigpart, float* gampart)
{
    const WidthCache w = wc;
    for_blocks(
        n, psvoigt_block, [&](int base, int m) __attribute__((always_inline)) {
            float x[psvoigt_block];
            float e[psvoigt_block];
            float q[psvoigt_block];
            float h[psvoigt_block];
            for (int j = 0; j < m; ++j) {
                x[j] = xunit * dx[base + j];
                e[j] = exponent(w, x[j]);
            }
            block_qh<kFused>(m, e, q, h);
            for (int j = 0; j < m; ++j) {
                float lor;
                float dlordx;
                float dlordfw;
                float d;
                lorentz_point(x[j], w.lnum, w.w2, w.w2x2, &lor, &dlordx, &dlordfw);
                combine(w, x[j], q[j], h[j], lor, dlordx, dlordfw, &prfunc[base + j], &d,
                        &sigpart[base + j], &gampart[base + j]);
                dprdx[base + j] = d * dunit;
            }
        });
}

// The builds of each block path, one per variant of the exponential.
KESTRANE_EXPNEG_BUILDS(value_path, value_block,
                       (const WidthCache& wc, int n, const float* dx, float xunit, float* prfunc),
                       (wc, n, dx, xunit, prfunc))
KESTRANE_EXPNEG_BUILDS(deriv_path, deriv_block,
                       (const WidthCache& wc, int n, const float* dx, float xunit, float dunit,
                        float* prfunc, float* dprdx, float* sigpart, float* gampart),
                       (wc, n, dx, xunit, dunit, prfunc, dprdx, sigpart, gampart))

}  // namespace

void psvoigt(WidthCache& wc, float dx, float sig, float gam, float* prfunc, float* dprdx,
             float* sigpart, float* gampart)
{
    check_cache(wc, sig, gam);
    point(wc, dx, prfunc, dprdx, sigpart, gampart);
}

void psvoigt_points(WidthCache& wc, int n, const float* dx, float sig, float gam, float* prfunc,
                    float* dprdx, float* sigpart, float* gampart, float xunit, float dunit)
{
    if (n <= 0) return;
    check_cache(wc, sig, gam);
    if (!wc.regular) {  // a vanishing width: point by point
        float d[3];
        for (int i = 0; i < n; ++i) {
            if (dprdx != nullptr) {
                point(wc, xunit * dx[i], &prfunc[i], &d[0], &sigpart[i], &gampart[i]);
                dprdx[i] = d[0] * dunit;
            } else {
                point(wc, xunit * dx[i], &prfunc[i], &d[0], &d[1], &d[2]);
            }
        }
        return;
    }
    if (dprdx != nullptr)
        deriv_path(wc, n, dx, xunit, dunit, prfunc, dprdx, sigpart, gampart);
    else
        value_path(wc, n, dx, xunit, prfunc);
}

}  // namespace kestrane

KESTRANE_API void psvoigt(const float* dx, const float* sig, const float* gam, float* prfunc,
                          float* dprdx, float* sigpart, float* gampart)
{
    kestrane::psvoigt(kestrane::process_state().psv, *dx, *sig, *gam, prfunc, dprdx, sigpart,
                      gampart);
}

namespace {

// Polynomial mixing of psvoigt2 in c = g / (gam + g) and b = gam / g.
constexpr float cofeg[7] = {0.00268f,  0.75458f, 2.88898f, -3.85144f,
                            -0.55765f, 3.03824f, -1.27539f};
constexpr float cofel[7] = {1.35248f,   0.41168f, -2.18731f, 6.42452f,
                            -10.29036f, 6.88093f, -1.59194f};
constexpr float cofgg[6] = {-0.50734f, -0.22744f, 1.63804f, -2.28532f, 1.31943f, 0.0f};
constexpr float cofgl[6] = {-0.99725f, 1.14594f, 2.5615f, -6.52088f, 5.82647f, -1.91086f};

}  // namespace

// Se G(dx; WG) + Sl L(dx; WL) with Se, Sl, WG, WL polynomials in c and b;
// WG serves as the Gaussian full width in both the exponent and the
// normalisation.  No routine of the module calls it.
KESTRANE_API void psvoigt2(const float* dx, const float* sig, const float* gam, float* prfunc)
{
    using namespace kestrane;
    const float x = *dx;
    const float s = sqrtf(*sig);
    const float g = !(s >= psvoigt_sqrt_floor) ? psvoigt_g_floor : fwhm_per_sigma * s;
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
    float sw = wg / fwhm_per_sigma;
    sw = sw * sw;
    const float e = ((x * x) * 0.5f) / sw;
    const float q = e < gauss_cutoff ? fwhm_per_sigma * expf(-e) : gauss_q_frozen;
    *prfunc = sl * lor + (se * q) / (sqrt_2pi * wg);
}
