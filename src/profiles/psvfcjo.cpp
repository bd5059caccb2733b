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
#include <math.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/numerics.h"
#include "numerics/quadrature.h"
#include "profiles/profiles.h"

namespace {

kestrane::HalfSetCache cache;  // this routine's own half-sets

constexpr float kCdegPerRad = 5729.578f;  // 100 * 180/pi: offset change per radian of angle

// The geometry of a peak at t0 degrees (sine s0, cosine c0) for ratios a and
// b, not both zero: sh, the inflection angle, the lowest angle emin with its
// derivative in sh (radians), the range t0 - emin, and the half-set of the
// point count: three points per Lorentzian width of range, or two per
// centidegree without one.
struct Geometry {
    float sh;
    float einfl;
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
    float m2;             // twice the smaller ratio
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
    const float wanted = (g0 > 0.0f || isnan(g0)) ? (fabsf(delta) * 300.0f) / g0
                                                  : fabsf(delta) * 200.0f;
    const int p = kestrane::select_size(wanted);
    geo.sh = sh;
    geo.einfl = einfl;
    geo.emin = emin;
    geo.demin = demin;
    geo.delta = delta;
    geo.nh = kestrane::nterms[p] / 2;
    kestrane::halfset(cache, p, geo.xj, geo.wj);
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

}  // namespace

KESTRANE_API void psvfcjo(const float* dx, const float* tth, const float* sig, const float* gam,
                          const float* sl, const float* hl,
                          float* prfunc, float* dprdt, float* sigpart, float* gampart,
                          float* slpart, float* hlpart)
{
    const float t0 = 0.01f * *tth;  // peak position in degrees
    const float s0 = sind(&t0);
    const float c0 = cosd(&t0);
    const float a = *sl;
    const float b = *hl;

    if (a == 0.0f && b == 0.0f) {  // no axial divergence: the plain pseudo-Voigt
        float dprdx;
        psvoigt(dx, sig, gam, prfunc, &dprdx, sigpart, gampart);
        *dprdt = -dprdx;
        const float side = copysignf(0.002f, *tth - *dx);
        *slpart = side;
        *hlpart = side;
        return;
    }

    const Geometry geo = geometry(*tth, t0, s0, c0, a, b, *gam);
    const float obs = *tth + *dx;  // observation angle, centidegrees

    float sw = 0.0f, sp = 0.0f, sa = 0.0f, sb = 0.0f, spa = 0.0f, spb = 0.0f;
    float ss = 0.0f, st = 0.0f, sg = 0.0f, sf = 0.0f;
    for (int j = 0; j < geo.nh; ++j) {
        const float w = geo.wj[j];
        const auto [t, f, g, ga, gb] = weight_at(geo, j);
        const float d = obs - t * 100.0f;
        float v, dv, sv, gv;
        psvoigt(&d, sig, gam, &v, &dv, &sv, &gv);
        const float h = g * w;
        const float vw = v * w;
        sw += h;
        sp += v * h;
        sa += w * ga;
        sb += w * gb;
        spa += ga * vw;
        spb += vw * gb;
        ss += sv * h;
        st += dv * h;
        sg += h * gv;
        sf += f * (dv * h);
    }

    // Quotient rule on sp / sw; the points' movement shifts each offset by -kCdegPerRad f.
    const float fm = kCdegPerRad * sf;
    const float na = ((spa - fm) * sw) - sa * sp;
    const float nb = ((spb - fm) * sw) - sb * sp;
    const float iw = 1.0f / sw;
    *prfunc = sp * iw;
    *sigpart = ss * iw;
    *gampart = sg * iw;
    *dprdt = -(st * iw);
    *slpart = na * (iw * iw);
    *hlpart = nb * (iw * iw);
}

// ---- many offsets with one geometry ----
//
// Everything psvfcjo forms from the peak geometry alone (the angles, the point
// count, and per quadrature point the angle t_j, its offset 100 t_j, the
// weight products and the sums over j that do not involve the profile) is
// formed once, by the same operations as in psvfcjo.  Per offset there remain
// the pseudo-Voigt at the nh offsets and the sums that weigh it, each summed
// over j in psvfcjo's order.  Offsets are taken a batch at a time: the
// pseudo-Voigt of the whole batch at once (kestrane::psvoigt_points), then the
// sums of all its offsets side by side, j after j.  A vector unit may return
// a different not-a-number from an operation whose operands it has swapped,
// so an offset with any result not a number is formed again by psvfcjo.

namespace kestrane {

void psvfcjo_setup(const float* tth, const float* gam, const float* sl, const float* hl,
                   PsvfcjoSetup& s)
{
    const float t0 = 0.01f * *tth;
    const float s0 = sind(&t0);
    const float c0 = cosd(&t0);
    const float a = *sl;
    const float b = *hl;
    s.tth = *tth;
    s.plain = a == 0.0f && b == 0.0f;
    if (s.plain) return;

    const Geometry geo = geometry(*tth, t0, s0, c0, a, b, *gam);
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

}  // namespace kestrane

namespace {

// Offsets of one batch times half-set points, at most, and offsets of one batch.
constexpr int fcjo_batch = 2048;
constexpr int fcjo_most = 256;

// The sums of psvfcjo over j for m offsets side by side; the profile of
// offset k at point j is at j m + k.
KESTRANE_CLONES void value_sums(const kestrane::PsvfcjoSetup& s, int m,
                                const float* __restrict v, float* __restrict sp)
{
    for (int j = 0; j < s.nh; ++j) {
        const float h = s.h[j];
        for (int k = 0; k < m; ++k) sp[k] += v[j * m + k] * h;
    }
}

KESTRANE_CLONES void deriv_sums(const kestrane::PsvfcjoSetup& s, int m,
                                const float* __restrict v, const float* __restrict dv,
                                const float* __restrict sv, const float* __restrict gv,
                                float* __restrict sp, float* __restrict spa,
                                float* __restrict spb, float* __restrict ss,
                                float* __restrict st, float* __restrict sg,
                                float* __restrict sf)
{
    for (int j = 0; j < s.nh; ++j) {
        const float w = s.w[j];
        const float f = s.f[j];
        const float h = s.h[j];
        const float ga = s.ga[j];
        const float gb = s.gb[j];
        for (int k = 0; k < m; ++k) {
            const int o = j * m + k;
            const float vw = v[o] * w;
            sp[k] += v[o] * h;
            spa[k] += ga * vw;
            spb[k] += vw * gb;
            ss[k] += sv[o] * h;
            st[k] += dv[o] * h;
            sg[k] += h * gv[o];
            sf[k] += f * (dv[o] * h);
        }
    }
}

}  // namespace

namespace kestrane {

void psvfcjo_points(const PsvfcjoSetup& s, int n, const float* dx, const float* sig,
                    const float* gam, const float* sl, const float* hl, float* prfunc,
                    float* dprdt, float* sigpart, float* gampart, float* slpart, float* hlpart)
{
    if (n <= 0) return;
    const bool derivs = dprdt != nullptr;
    if (s.plain) {
        psvoigt_points(n, dx, sig, gam, prfunc, dprdt, sigpart, gampart);
        if (!derivs) return;
        for (int i = 0; i < n; ++i) {
            dprdt[i] = -dprdt[i];
            const float side = copysignf(0.002f, s.tth - dx[i]);
            slpart[i] = side;
            if (hlpart != nullptr) hlpart[i] = side;
        }
        return;
    }
    const int nh = s.nh;
    // Offsets per batch: a whole number of vectors of them where that fits.
    int per = fcjo_batch / nh < fcjo_most ? fcjo_batch / nh : fcjo_most;
    if (per >= 16) per -= per % 16;
    float d[fcjo_batch];
    float v[fcjo_batch];
    float dv[fcjo_batch];
    float sv[fcjo_batch];
    float gv[fcjo_batch];
    kestrane::for_blocks(n, per, [&](int base, int m) __attribute__((always_inline)) {
        const float* xs = dx + base;
        for (int j = 0; j < nh; ++j)
            for (int k = 0; k < m; ++k) d[j * m + k] = (s.tth + xs[k]) - s.tc[j];
        psvoigt_points(nh * m, d, sig, gam, v, derivs ? dv : nullptr, sv, gv);
        float sp[fcjo_most];
        for (int k = 0; k < m; ++k) sp[k] = 0.0f;
        if (!derivs) {
            value_sums(s, m, v, sp);
            const float iw = 1.0f / s.sw;
            for (int k = 0; k < m; ++k) prfunc[base + k] = sp[k] * iw;
            for (int k = 0; k < m; ++k) {
                if (isnan(prfunc[base + k])) {
                    float r[5];
                    psvfcjo(&xs[k], &s.tth, sig, gam, sl, hl, &prfunc[base + k], &r[0], &r[1],
                            &r[2], &r[3], &r[4]);
                }
            }
            return;
        }
        float spa[fcjo_most];
        float spb[fcjo_most];
        float ss[fcjo_most];
        float st[fcjo_most];
        float sg[fcjo_most];
        float sf[fcjo_most];
        for (int k = 0; k < m; ++k) {
            spa[k] = 0.0f;
            spb[k] = 0.0f;
            ss[k] = 0.0f;
            st[k] = 0.0f;
            sg[k] = 0.0f;
            sf[k] = 0.0f;
        }
        deriv_sums(s, m, v, dv, sv, gv, sp, spa, spb, ss, st, sg, sf);
        const float sw = s.sw;
        const float iw = 1.0f / sw;
        float hp[fcjo_most];
        for (int k = 0; k < m; ++k) {
            const int i = base + k;
            const float fm = kCdegPerRad * sf[k];
            const float na = ((spa[k] - fm) * sw) - s.sa * sp[k];
            const float nb = ((spb[k] - fm) * sw) - s.sb * sp[k];
            prfunc[i] = sp[k] * iw;
            sigpart[i] = ss[k] * iw;
            gampart[i] = sg[k] * iw;
            dprdt[i] = -(st[k] * iw);
            slpart[i] = na * (iw * iw);
            hp[k] = nb * (iw * iw);
        }
        for (int k = 0; k < m; ++k) {
            const int i = base + k;
            if (isnan(prfunc[i]) || isnan(sigpart[i]) || isnan(gampart[i]) || isnan(dprdt[i])
                || isnan(slpart[i]) || isnan(hp[k])) {
                psvfcjo(&xs[k], &s.tth, sig, gam, sl, hl, &prfunc[i], &dprdt[i], &sigpart[i],
                        &gampart[i], &slpart[i], &hp[k]);
            }
            if (hlpart != nullptr) hlpart[i] = hp[k];
        }
    });
}

}  // namespace kestrane
