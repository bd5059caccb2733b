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

#include "numerics/numerics.h"
#include "numerics/quadrature.h"
#include "profiles/profiles.h"

namespace {

kestrane::HalfSetCache cache;  // this routine's own half-sets

constexpr float kCdegPerRad = 5729.578f;  // 100 * 180/pi: offset change per radian of angle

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

    // Geometry: inflection angle, lowest angle emin and d emin / d sh (radians).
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

    // Three points per Lorentzian width of range, or two per centidegree without one.
    const float delta = t0 - emin;
    const float g0 = *gam;
    const float wanted = (g0 > 0.0f || isnan(g0)) ? (fabsf(delta) * 300.0f) / g0
                                                  : fabsf(delta) * 200.0f;
    const int p = kestrane::select_size(wanted);
    const int nh = kestrane::nterms[p] / 2;
    const float* xj;
    const float* wj;
    kestrane::halfset(cache, p, xj, wj);

    const float s02 = s0 * s0;
    const float c02 = c0 * c0;
    const float ac0 = fabsf(c0);
    const float di = fabsf(einfl - emin);
    const float obs = *tth + *dx;  // observation angle, centidegrees
    const bool high = *tth > 4500.0f;
    const bool sl_smaller = !(a >= b);
    const float m2 = sl_smaller ? a + a : b + b;  // twice the smaller ratio

    float sw = 0.0f, sp = 0.0f, sa = 0.0f, sb = 0.0f, spa = 0.0f, spb = 0.0f;
    float ss = 0.0f, st = 0.0f, sg = 0.0f, sf = 0.0f;
    for (int j = 0; j < nh; ++j) {
        const float x = xj[j];
        const float w = wj[j];
        const float t = delta * x + emin;
        const float d = obs - t * 100.0f;
        float v, dv, sv, gv;
        psvoigt(&d, sig, gam, &v, &dv, &sv, &gv);
        const float f = (1.0f - x) * demin;  // d t / d sh, radians
        const float sn = sind(&t);
        const float cs = cosd(&t);
        const float u = 1.0f / cs;
        const float tn = tand(&t);
        const float q = high ? cs * cs - c02 : s02 - sn * sn;
        float r = 1.0f;
        float dr = 0.0f;  // d r / d sh
        if (q > 0.0f) {
            const float iq = 1.0f / sqrtf(q);
            r = ac0 * iq;
            dr = (iq * (iq * iq)) * (((ac0 * cs) * sn) * f);
        }
        float g, ga, gb;
        if (!(fabsf(t - emin) > di)) {  // inner part: depends on the ratios through sh only
            g = ((sh * r) - 1.0f) * u;
            ga = (((((sh * r) * tn) * f) + (r - f * tn)) + dr * sh) * u;
            gb = ga;
        } else {  // outer part: also on the smaller ratio directly
            const float dd = dr + (tn * r) * f;
            const float rr = (r + r) * u;
            g = (r * m2) * u;
            if (sl_smaller) {
                gb = dd * (m2 * u);
                ga = rr + gb;
            } else {
                ga = (m2 * u) * dd;
                gb = rr + ga;
            }
        }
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
