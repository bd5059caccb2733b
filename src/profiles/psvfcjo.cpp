// Pseudo-Voigt broadened by axial divergence (Finger-Cox-Jephcoat), the
// older form: centidegrees at the interface, S/L and H/L as two ratios.
//
// With sh = S/L + H/L, the lowest contributing angle is
// emin = arccos(sqrt(1 + sh^2) cos t0) and the inflection angle
// einfl = arccos(sqrt(1 + (S/L - H/L)^2) cos t0).  Over [emin, t0] the weight
// at angle t is, with r = |cos t0| / sqrt(q) and q = sin^2 t0 - sin^2 t
// (cos^2 t - cos^2 t0 above 45 degrees; r = L/h for the height h at which
// the cone of angle t meets the detector),
//   (sh r - 1) / cos t            between emin and einfl,
//   2 min(S/L, H/L) r / cos t     between einfl and t0.
// The profile is sum_j w_j W(t_j) psvoigt(2theta - t_j) / sum_j w_j W(t_j)
// over the positive Gauss-Legendre half-set on [emin, t0].  The ratio
// derivatives are those of that quotient, with emin moving (each point by
// (1 - x_j) d emin / d sh) and einfl and the point count held fixed.
//
// Domain: every float; a value that is not a number gives results that are
// not numbers.  Accuracy (tests/test_fcjo.py): unit area to 1e-5; against
// the newer form, 1e-4 of the peak above 45 degrees (below it the newer
// form's cosines lose digits that the sines here keep); the ratio
// derivatives within 2e-2 of finite differences.
//
// The scalar routine is the geometry (psvfcjo_setup), then one offset: the
// pseudo-Voigt at each quadrature point and the sums that weigh it
// (add_terms), then the quotient rule (finish).  The block path is the
// geometry once, then the pseudo-Voigt of a batch of offsets at once and the
// same sums and quotients for the offsets of the batch side by side.
#include <math.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/numerics.h"
#include "numerics/quadrature.h"
#include "profiles/profiles.h"

namespace kestrane {
namespace {

HalfSetCache cache;  // this routine's own half-sets, shared by every state

constexpr float kCdegPerRad = 5729.578f;  // 100 * 180/pi: offset change per radian of angle

// The geometry of a peak at t0 degrees (sine s0, cosine c0) for ratios a and
// b, not both zero: sh, the inflection angle, the lowest angle emin with its
// derivative in sh (radians), the range t0 - emin, and the half-set of the
// point count: three points per Lorentzian width of range, or two per
// centidegree without one.
struct Geometry {
    float sh;
    float emin;
    float demin;
    float delta;
    int nh;
    const float* xj;
    const float* wj;
    // What the weights of the points share.
    float s02, c02, ac0;  // sin^2 t0, cos^2 t0, |cos t0|
    float di;             // |einfl - emin|
    bool high;            // peak above 45 degrees: q from cosines
    bool sl_smaller;
    float m2;  // twice the smaller ratio
};

Geometry geometry(float tth, float t0, float s0, float c0, float a, float b, float g0)
{
    Geometry geo;
    const float sh = a + b;
    const float dsl = a - b;
    const float ci = sqrtf(dsl * dsl + 1.0f) * c0;
    float einfl = acosd(&ci);
    const float pm = sh * sh + 1.0f;
    const float cm = sqrtf(pm) * c0;
    if (a == 0.0f || b == 0.0f) einfl = acosd(&c0);
    float emin;
    float demin = 0.0f;
    if (fabsf(cm) <= 1.0f) {
        emin = acosd(&cm);
        const float qm = pm * (1.0f - (1.0f - s0 * s0) * pm);
        if (qm > 0.0f) demin = -((sh * c0) / sqrtf(qm));
    } else if (cm > 1.0f) {
        emin = 0.0f;
    } else {  // cm < -1 or not a number
        emin = 180.0f;
    }
    const float delta = t0 - emin;
    const float wanted =
        (g0 > 0.0f || isnan(g0)) ? (fabsf(delta) * 300.0f) / g0 : fabsf(delta) * 200.0f;
    const int p = select_size(wanted);
    geo.sh = sh;
    geo.emin = emin;
    geo.demin = demin;
    geo.delta = delta;
    geo.nh = nterms[p] / 2;
    halfset(cache, p, geo.xj, geo.wj);
    geo.s02 = s0 * s0;
    geo.c02 = c0 * c0;
    geo.ac0 = fabsf(c0);
    geo.di = fabsf(einfl - emin);
    geo.high = tth > 4500.0f;
    geo.sl_smaller = !(a >= b);
    geo.m2 = geo.sl_smaller ? a + a : b + b;
    return geo;
}

// Point j of the half-set: its angle t (degrees), f = d t / d sh (radians),
// and the weight g with its derivatives ga, gb in sl and hl.
struct Weight {
    float t, f, g, ga, gb;
};

Weight weight_at(const Geometry& geo, int j)
{
    const float x = geo.xj[j];
    const float t = geo.delta * x + geo.emin;
    const float f = (1.0f - x) * geo.demin;
    const float sn = sind(&t);
    const float cs = cosd(&t);
    const float u = 1.0f / cs;
    const float tn = tand(&t);
    const float q = geo.high ? cs * cs - geo.c02 : geo.s02 - sn * sn;
    float r = 1.0f;
    float dr = 0.0f;  // d r / d sh
    if (q > 0.0f) {
        const float iq = 1.0f / sqrtf(q);
        r = geo.ac0 * iq;
        dr = (iq * (iq * iq)) * (((geo.ac0 * cs) * sn) * f);
    }
    const float sh = geo.sh;
    const float m2 = geo.m2;
    float g, ga, gb;
    if (!(fabsf(t - geo.emin) > geo.di)) {  // inner part: depends on the ratios through sh only
        g = ((sh * r) - 1.0f) * u;
        ga = (((((sh * r) * tn) * f) + (r - f * tn)) + dr * sh) * u;
        gb = ga;
    } else {  // outer part: also on the smaller ratio directly
        const float dd = dr + (tn * r) * f;
        const float rr = (r + r) * u;
        g = (r * m2) * u;
        if (geo.sl_smaller) {
            gb = dd * (m2 * u);
            ga = rr + gb;
        } else {
            ga = (m2 * u) * dd;
            gb = rr + ga;
        }
    }
    return {t, f, g, ga, gb};
}

// ---- the point formulas ----

// The terms of quadrature point j from the pseudo-Voigt there (v and its
// derivatives dv, sv, gv), added to the sums of one offset.
struct Sums {
    float sp = 0.0f, spa = 0.0f, spb = 0.0f, ss = 0.0f, st = 0.0f, sg = 0.0f, sf = 0.0f;
};

inline float value_term(const PsvfcjoSetup& s, int j, float v) { return v * s.h[j]; }

__attribute__((always_inline)) inline void add_terms(const PsvfcjoSetup& s, int j, float v,
                                                     float dv, float sv, float gv, float& sp,
                                                     float& spa, float& spb, float& ss, float& st,
                                                     float& sg, float& sf)
{
    const float h = s.h[j];
    const float vw = v * s.w[j];
    sp += value_term(s, j, v);
    spa += s.ga[j] * vw;
    spb += vw * s.gb[j];
    ss += sv * h;
    st += dv * h;
    sg += h * gv;
    sf += s.f[j] * (dv * h);
}

// Quotient rule on sp / sw; the points' movement shifts each offset by
// -kCdegPerRad f.
inline void finish(const PsvfcjoSetup& s, float sp, float spa, float spb, float ss, float st,
                   float sg, float sf, float* prfunc, float* dprdt, float* sigpart, float* gampart,
                   float* slpart, float* hlpart)
{
    const float sw = s.sw;
    const float fm = kCdegPerRad * sf;
    const float na = ((spa - fm) * sw) - s.sa * sp;
    const float nb = ((spb - fm) * sw) - s.sb * sp;
    const float iw = 1.0f / sw;
    *prfunc = sp * iw;
    *sigpart = ss * iw;
    *gampart = sg * iw;
    *dprdt = -(st * iw);
    *slpart = na * (iw * iw);
    *hlpart = nb * (iw * iw);
}

// Without axial divergence: the plain pseudo-Voigt, its derivative in the
// peak position, and the placeholders of the ratio derivatives.
inline void symmetric(float dprdx, float tth, float dx, float* dprdt, float* slpart, float* hlpart)
{
    *dprdt = -dprdx;
    // Where tth - dx is not a number made by the subtraction itself (both
    // infinite, of one sign), its sign is the processor's: set on x86-64,
    // clear on ARM.  The set sign is taken on every processor.
    const float d = tth - dx;
    const bool made = d != d && tth == tth && dx == dx;
    const float side = copysignf(fcjo_symmetric_part, made ? -1.0f : d);
    *slpart = side;
    if (hlpart != nullptr) *hlpart = side;
}

// ---- the block path ----

// The sums of m offsets side by side; the profile of offset k at point j is
// at j m + k.
KESTRANE_CLONES void value_sums(const PsvfcjoSetup& s, int m, const float* __restrict v,
                                float* __restrict sp)
{
    for (int k = 0; k < m; ++k) sp[k] = 0.0f;
    for (int j = 0; j < s.nh; ++j)
        for (int k = 0; k < m; ++k) sp[k] += value_term(s, j, v[j * m + k]);
}

KESTRANE_CLONES void deriv_sums(const PsvfcjoSetup& s, int m, const float* __restrict v,
                                const float* __restrict dv, const float* __restrict sv,
                                const float* __restrict gv, float* __restrict sp,
                                float* __restrict spa, float* __restrict spb, float* __restrict ss,
                                float* __restrict st, float* __restrict sg, float* __restrict sf)
{
    for (int k = 0; k < m; ++k) {
        sp[k] = 0.0f;
        spa[k] = 0.0f;
        spb[k] = 0.0f;
        ss[k] = 0.0f;
        st[k] = 0.0f;
        sg[k] = 0.0f;
        sf[k] = 0.0f;
    }
    for (int j = 0; j < s.nh; ++j) {
        for (int k = 0; k < m; ++k) {
            const int o = j * m + k;
            add_terms(s, j, v[o], dv[o], sv[o], gv[o], sp[k], spa[k], spb[k], ss[k], st[k], sg[k],
                      sf[k]);
        }
    }
}

}  // namespace

void psvfcjo_setup(float tth, float gam, float sl, float hl, PsvfcjoSetup& s)
{
    const float t0 = 0.01f * tth;
    const float s0 = sind(&t0);
    const float c0 = cosd(&t0);
    s.tth = tth;
    s.plain = sl == 0.0f && hl == 0.0f;
    if (s.plain) return;

    const Geometry geo = geometry(tth, t0, s0, c0, sl, hl, gam);
    s.nh = geo.nh;
    float sw = 0.0f, sa = 0.0f, sb = 0.0f;
    for (int j = 0; j < s.nh; ++j) {
        const float w = geo.wj[j];
        const auto [t, f, g, ga, gb] = weight_at(geo, j);
        const float h = g * w;
        sw += h;
        sa += w * ga;
        sb += w * gb;
        s.tc[j] = t * 100.0f;
        s.w[j] = w;
        s.f[j] = f;
        s.h[j] = h;
        s.ga[j] = ga;
        s.gb[j] = gb;
    }
    s.sw = sw;
    s.sa = sa;
    s.sb = sb;
}

void psvfcjo(WidthCache& wc, float dx, float tth, float sig, float gam, float sl, float hl,
             float* prfunc, float* dprdt, float* sigpart, float* gampart, float* slpart,
             float* hlpart)
{
    PsvfcjoSetup s;
    psvfcjo_setup(tth, gam, sl, hl, s);
    if (s.plain) {
        float dprdx;
        psvoigt(wc, dx, sig, gam, prfunc, &dprdx, sigpart, gampart);
        symmetric(dprdx, tth, dx, dprdt, slpart, hlpart);
        return;
    }
    Sums a;
    for (int j = 0; j < s.nh; ++j) {
        float v, dv, sv, gv;
        psvoigt(wc, (s.tth + dx) - s.tc[j], sig, gam, &v, &dv, &sv, &gv);
        add_terms(s, j, v, dv, sv, gv, a.sp, a.spa, a.spb, a.ss, a.st, a.sg, a.sf);
    }
    finish(s, a.sp, a.spa, a.spb, a.ss, a.st, a.sg, a.sf, prfunc, dprdt, sigpart, gampart, slpart,
           hlpart);
}

void psvfcjo_points(WidthCache& wc, const PsvfcjoSetup& s, int n, const float* dx, float sig,
                    float gam, float* prfunc, float* dprdt, float* sigpart, float* gampart,
                    float* slpart, float* hlpart)
{
    if (n <= 0) return;
    const bool derivs = dprdt != nullptr;
    if (s.plain) {
        psvoigt_points(wc, n, dx, sig, gam, prfunc, dprdt, sigpart, gampart);
        if (!derivs) return;
        for (int i = 0; i < n; ++i)
            symmetric(dprdt[i], s.tth, dx[i], &dprdt[i], &slpart[i],
                      hlpart != nullptr ? &hlpart[i] : nullptr);
        return;
    }
    const int nh = s.nh;
    const int per = batch_items(nh, fcjo_batch, fcjo_most);
    float d[fcjo_batch];
    float v[fcjo_batch];
    float dv[fcjo_batch];
    float sv[fcjo_batch];
    float gv[fcjo_batch];
    for_blocks(
        n, per, [&](int base, int m) __attribute__((always_inline)) {
            const float* xs = dx + base;
            for (int j = 0; j < nh; ++j)
                for (int k = 0; k < m; ++k) d[j * m + k] = (s.tth + xs[k]) - s.tc[j];
            psvoigt_points(wc, nh * m, d, sig, gam, v, derivs ? dv : nullptr, sv, gv);
            float sp[fcjo_most];
            if (!derivs) {
                value_sums(s, m, v, sp);
                const float iw = 1.0f / s.sw;
                for (int k = 0; k < m; ++k) prfunc[base + k] = sp[k] * iw;
                return;
            }
            float spa[fcjo_most];
            float spb[fcjo_most];
            float ss[fcjo_most];
            float st[fcjo_most];
            float sg[fcjo_most];
            float sf[fcjo_most];
            deriv_sums(s, m, v, dv, sv, gv, sp, spa, spb, ss, st, sg, sf);
            float hp;
            for (int k = 0; k < m; ++k) {
                const int i = base + k;
                finish(s, sp[k], spa[k], spb[k], ss[k], st[k], sg[k], sf[k], &prfunc[i], &dprdt[i],
                       &sigpart[i], &gampart[i], &slpart[i], hlpart != nullptr ? &hlpart[i] : &hp);
            }
        });
}

}  // namespace kestrane

KESTRANE_API void psvfcjo(const float* dx, const float* tth, const float* sig, const float* gam,
                          const float* sl, const float* hl, float* prfunc, float* dprdt,
                          float* sigpart, float* gampart, float* slpart, float* hlpart)
{
    kestrane::psvfcjo(kestrane::process_state().psv, *dx, *tth, *sig, *gam, *sl, *hl, prfunc, dprdt,
                      sigpart, gampart, slpart, hlpart);
}
