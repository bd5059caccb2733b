// Pseudo-Voigt broadened by axial divergence (module profile_finger).
//
// The profile at 2theta is the quadrature of the FCJ weight g(2phi) times the
// pseudo-Voigt psvoigt(2theta - 2phi) over 2phi from emin to the peak 2theta0,
// divided by the quadrature of g alone.  With c0 = cos 2theta0, cs = cos 2phi,
// u = 1/|cs| and r = |c0| / sqrt(cs^2 - c0^2):
//   g = (asym1 r - 1) u          between emin and the inflection angle einfl,
//   g = 2 min(S/L, H/L) r u      between einfl and 2theta0,
// with asym1 = (S + H)/L, asym2 = (H - S)/L, S/L = s_l, H/L = d_l and
// cos emin = sqrt(1 + asym1^2) c0, cos einfl = sqrt(1 + asym2^2) c0.
// The points are t_j = (2theta0 - emin) x_j + emin with the positive half of a
// Gauss-Legendre rule, x_j in (0, 1), weights w_j.  Angles are in degrees.
//
// All arithmetic is single precision except the marked double steps: the
// degree-to-radian products of 2theta0 and the two arc cosines, the sum
// X of the normalisation factors, and the point cosines.
#include <math.h>
#include <string.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/quadrature.h"
#include "profiles/profiles.h"

namespace profile_finger {
namespace {

constexpr double deg2rad = 0.017453292519943295;
constexpr double rad2deg = 57.29577951308232;
constexpr float halfpi = 1.5707964f;

// Setup state: the peak geometry of the last setup and what follows from it.
bool have_setup = false;  // false until the first setup has run
float twoth0_prev = 0.0f;
float asym1_prev = 0.0f;
float asym2_prev = 0.0f;
float cstwoth = 0.0f;
float apb = 0.0f;
float apb2 = 0.0f;
float d_l = 0.0f;
float s_l = 0.0f;
bool s_eq_d = false;
float einfl = 0.0f;
float coseinfl = 0.0f;
float emin = 0.0f;
float half_over_dl = 0.0f;
float normv_analytic = 0.0f;
float df_ds_factor = 0.0f;
float df_dh_factor = 0.0f;
int arraynum = 0;  // table position of the point count, plus 1; 0 before the first
int ngt = 0;
int ngt2 = 0;
int it = 0;
float demin_r = 0.0f;  // d emin / d asym1 in radians, 0 where emin is pinned or the range is empty
float demin_d = 0.0f;  // the same in degrees
float range = 0.0f;    // |twoth0 - emin|, the extent of the quadrature

kestrane::HalfSetCache cache;

// Per-point quantities of the current geometry.  They depend on the setup and
// on the exact 2theta0 of the call (the points use the caller's 2theta0, which
// may differ from twoth0_prev by up to 1e-6), so they are refilled whenever
// either changes.
constexpr int kMaxHalf = kestrane::kMaxPoints / 2;
bool points_valid = false;
unsigned points_twoth0 = 0;  // bit pattern of the 2theta0 they were filled for
float pt_t[kMaxHalf];        // point angle t_j
float pt_h[kMaxHalf];        // w_j g_j
float pt_da1[kMaxHalf];      // d(w_j g_j)/d asym1, including the movement of t_j with emin
float pt_da2[kMaxHalf];      // d(w_j g_j)/d asym2
float pt_mv[kMaxHalf];       // w_j g_j d t_j/d asym1 (degrees): the shift of psvoigt's argument
float sum_w = 0.0f;          // W = sum of w_j g_j
float sum_da1 = 0.0f;        // dW/d asym1
float sum_da2 = 0.0f;        // dW/d asym2

unsigned bits(float x)
{
    unsigned b;
    memcpy(&b, &x, sizeof b);
    return b;
}

// Integral of the inner weight from a to b (radians) in closed form, up to
// the normalisation: (asin p - asin(-q)) / 2 with
// p = (sin a - sin^2 b) / |(sin a - 1) sin b|, q = (sin^2 b + sin a) / |(sin a + 1) sin b|;
// pi/2 when a and b coincide.
float dfunc_int(const float& a, const float& b)
{
    if (fabsf(a - b) < 1e-5f) return halfpi;
    const float sb = sinf(b);
    const float sa = sinf(a);
    const float p = (sa - sb * sb) / fabsf((sa - 1.0f) * sb);
    const float q = (sb * sb + sa) / fabsf((sa + 1.0f) * sb);
    const float aa = p > 1.0f ? halfpi : asinf(p);
    const float bb = q > 1.0f ? -halfpi : asinf(-q);
    return (aa - bb) * 0.5f;
}

// atanh(sin a) / 2 = (ln|1 + sin a| - ln|sin a - 1|) / 4.
float extra_int(const float& a)
{
    const float s = sinf(a);
    return 0.25f * (logf(fabsf(1.0f + s)) - logf(fabsf(s - 1.0f)));
}

// The number of points for gam over the range of the current setup: three
// points per Lorentzian width across the range (gam <= 0 counts as 0.02).
// Every call selects it from its own gam; only a change of the count
// re-selects the half-set and invalidates the per-point quantities.
void select_points(float gam)
{
    const float wanted = (gam > 0.0f || isnan(gam)) ? (range * 300.0f) / (gam * 100.0f)
                                                    : (range * 300.0f) * 0.5f;
    const int p = kestrane::select_size(wanted);
    if (arraynum == p + 1) return;
    arraynum = p + 1;
    ngt = kestrane::nterms[p];
    ngt2 = ngt / 2;
    const float* x;
    const float* w;
    kestrane::halfset(cache, p, x, w);
    it = kestrane::fstterm[p] - ngt2;
    points_valid = false;
}

// Geometry, analytic normalisation and number of points for twoth0, asym1, asym2.
void setup(float twoth0, float asym1, float asym2, float gam)
{
    twoth0_prev = twoth0;
    asym1_prev = asym1;
    asym2_prev = asym2;
    const float t0r = static_cast<float>(static_cast<double>(twoth0) * deg2rad);
    cstwoth = cosf(t0r);
    apb = asym1;
    apb2 = asym1 * asym1;
    d_l = (asym1 + asym2) * 0.5f;
    s_l = (asym1 - asym2) * 0.5f;
    s_eq_d = fabsf(asym2) < 1e-5f;

    // Inflection angle.
    float einflr;
    const float ci = sqrtf(asym2 * asym2 + 1.0f) * cstwoth;
    if (fabsf(ci) > 1.0f || fabsf(cstwoth) >= fabsf(ci)) {
        einfl = twoth0;
        einflr = t0r;
        coseinfl = cstwoth;
    } else {
        einflr = acosf(ci);
        einfl = static_cast<float>(static_cast<double>(einflr) * rad2deg);
        coseinfl = cosf(einflr);
    }
    if (s_l == 0.0f || d_l == 0.0f || s_eq_d) {
        einfl = twoth0;
        einflr = static_cast<float>(static_cast<double>(twoth0) * deg2rad);
    }

    // Lowest angle, and its rate of change with asym1:
    // d emin/d asym1 = -(asym1 c0 / sqrt(1 + asym1^2)) / sin emin.
    float eminr;
    const float sq = sqrtf(apb2 + 1.0f);
    const float cm = sq * cstwoth;
    demin_r = 0.0f;
    if (fabsf(cm) <= 1.0f) {
        eminr = acosf(cm);
        emin = static_cast<float>(static_cast<double>(eminr) * rad2deg);
        const float se = sinf(eminr);
        if (se > 0.0f) demin_r = -((asym1 * cstwoth) / sq) / se;
    } else if (cm > 0.0f) {
        emin = 0.0f;
        eminr = 0.0f;
    } else {
        emin = 180.0f;
        eminr = 3.1415927f;
    }
    if (twoth0 - emin == 0.0f || !isfinite(demin_r)) demin_r = 0.0f;  // empty range: nothing moves
    demin_d = demin_r * 57.29578f;

    // Analytic normalisation of the weight and its factors for S and H, kept
    // with the setup state (the ratio derivatives come from the quadrature sums).
    const float dfmin = dfunc_int(eminr, t0r);
    half_over_dl = 0.5f / d_l;
    const float extra = (extra_int(einflr) - extra_int(eminr)) * (2.0f * half_over_dl);
    if (s_eq_d) {
        df_ds_factor = half_over_dl * (halfpi - dfmin);
        normv_analytic = (halfpi - dfmin) - extra;
        df_dh_factor = df_ds_factor - (2.0f * half_over_dl) * normv_analytic;
    } else {
        const float dfinfl = dfunc_int(einflr, t0r);
        const float m = s_l <= d_l ? s_l : d_l;
        normv_analytic = ((m / d_l) * (halfpi - dfinfl) + (apb * half_over_dl) * (dfinfl - dfmin))
                         - extra;
        const float x = static_cast<float>(
            (3.141592653589793 - static_cast<double>(dfinfl) - static_cast<double>(dfmin))
            * static_cast<double>(half_over_dl));
        const float y = half_over_dl * (dfinfl - dfmin);
        if (s_l > d_l) {
            df_ds_factor = y;
            df_dh_factor = x - (2.0f * half_over_dl) * normv_analytic;
        } else {
            df_ds_factor = x;
            df_dh_factor = y - (2.0f * half_over_dl) * normv_analytic;
        }
    }

    range = fabsf(twoth0 - emin);
    arraynum = 0;  // no point count yet
    select_points(gam);
}

// The weight at every point and its derivatives in asym1 and asym2 at fixed
// einfl and point count.  Per radian of the point angle,
//   du/dt = u tan t,  dr/dt = r cs sin t / q,  dg/dt = k (dr/dt) u + g tan t,
// with k = asym1 inside einfl and 2 s_l or 2 d_l outside; each point moves
// with emin as dt/d asym1 = (1 - x_j) d emin/d asym1.
void fill_points(float twoth0)
{
    const float c2 = cstwoth * cstwoth;
    const bool take_s = !(s_l > d_l);
    float sw = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (int c = ngt2 + 1; c <= ngt; ++c) {
        const int j = c - ngt2 - 1;
        const float xj = cache.xp[it + c - 1];
        const float wj = cache.wp[it + c - 1];
        const float t = (twoth0 - emin) * xj + emin;
        const double td = static_cast<double>(t) * deg2rad;
        const float cs = static_cast<float>(cos(td));
        const bool flat = fabsf(cs) < 1e-15f;  // u and q held at their floors
        float u;
        float q0;
        if (flat) {
            u = 1e15f;
            q0 = 1e-30f;
        } else {
            u = fabsf(1.0f / cs);
            q0 = cs * cs;
        }
        const float q = q0 - c2;
        const float r = q > 0.0f ? fabsf(cstwoth) / sqrtf(q) : 0.0f;
        float g;
        float k;     // factor of r in g
        float ga2;   // dg/d asym2 at fixed t
        if (fabsf(t - emin) <= fabsf(einfl - emin)) {
            g = (apb * r - 1.0f) * u;
            k = apb;
            ga2 = 0.0f;
        } else if (take_s) {
            k = 2.0f * s_l;
            g = (k * r) * u;
            ga2 = -(r * u);
        } else {
            k = 2.0f * d_l;
            g = (k * r) * u;
            ga2 = r * u;
        }
        const float h = g * wj;

        float gt = 0.0f;  // dg/dt per radian
        if (!flat) {
            const float sn = sinf(static_cast<float>(td));
            const float rt = q > 0.0f ? ((r * cs) * sn) / q : 0.0f;
            gt = (k * rt) * u + g * (sn / cs);
        }
        const float f = 1.0f - xj;
        pt_t[j] = t;
        pt_h[j] = h;
        pt_da1[j] = wj * (r * u + gt * (f * demin_r));
        pt_da2[j] = wj * ga2;
        pt_mv[j] = h * (f * demin_d);
        sw += h;
        s1 += pt_da1[j];
        s2 += pt_da2[j];
    }
    sum_w = sw;
    sum_da1 = s1;
    sum_da2 = s2;
    points_twoth0 = bits(twoth0);
    points_valid = true;
}

// The setup, run again unless twoth0, asym1 and asym2 all lie within 1e-6 of
// the last (so a value that is not a number, and the first call after one,
// always run it); the point count for the gam of the call; and the per-point
// quantities for the exact twoth0 of the call.
void prepare(const float* gam, const float* asym1, const float* asym2, const float* twoth0)
{
    if (!have_setup
        || !(fabsf(twoth0_prev - *twoth0) <= 1e-6f && fabsf(asym1_prev - *asym1) <= 1e-6f
             && fabsf(asym2_prev - *asym2) <= 1e-6f)) {
        setup(*twoth0, *asym1, *asym2, *gam);
        have_setup = true;
    } else {
        select_points(*gam);
    }
    if (!points_valid || points_twoth0 != bits(*twoth0)) fill_points(*twoth0);
}

}  // namespace

// Profile value at twoth for a peak at twoth0 and its derivatives: dprdt in
// the peak position (weights fixed), sigpart, gampart, and asym1part,
// asym2part, the exact derivatives of the quadrature ratio in the two ratios.
void prof_val(const float* sig, const float* gam, const float* asym1, const float* asym2,
              const float* twoth, const float* twoth0, float* dprdt, float* sigpart,
              float* gampart, float* asym1part, float* asym2part, float* prfunc)
{
    if (*asym1 == 0.0f) {  // no axial divergence: the symmetric profile
        const float dx = *twoth - *twoth0;
        float dprdx;
        psvoigt(&dx, sig, gam, prfunc, &dprdx, sigpart, gampart);
        *dprdt = -dprdx;
        *asym1part = copysignf(0.4f, (*twoth0 + *twoth0) - *twoth);
        *asym2part = 0.0f;
        return;
    }

    prepare(gam, asym1, asym2, twoth0);

    float p = 0.0f;
    float tsum = 0.0f;
    float sg = 0.0f;
    float gm = 0.0f;
    float p1 = 0.0f;
    float p2 = 0.0f;
    for (int j = 0; j < ngt2; ++j) {
        const float dx = *twoth - pt_t[j];
        float v;
        float dv;
        float sv;
        float gv;
        psvoigt(&dx, sig, gam, &v, &dv, &sv, &gv);
        const float h = pt_h[j];
        p += h * v;
        tsum += dv * h;
        sg += sv * h;
        gm += h * gv;
        p1 += pt_da1[j] * v - pt_mv[j] * dv;  // psvoigt's argument falls as the point rises
        p2 += pt_da2[j] * v;
    }

    const float w = sum_w;
    float d1 = p1;
    float d2 = p2;
    if (w != 0.0f) {
        *prfunc = p / w;
        *dprdt = -(tsum / w);
        *sigpart = sg / w;
        *gampart = gm / w;
        d1 = (p1 - *prfunc * sum_da1) / w;
        d2 = (p2 - *prfunc * sum_da2) / w;
    } else {
        *prfunc = p;
        *dprdt = -tsum;
        *sigpart = sg;
        *gampart = gm;
        d1 = p1 - *prfunc * sum_da1;
        d2 = p2 - *prfunc * sum_da2;
    }
    if (normv_analytic <= 0.0f) normv_analytic = 1.0f;
    *asym1part = d1;
    *asym2part = d2;
}

}  // namespace profile_finger

KESTRANE_API void get_prof_val(const float* sig, const float* gam, const float* asym1,
                               const float* asym2, const float* twoth, const float* twoth0,
                               float* dprdt, float* sigpart, float* gampart,
                               float* asym1part, float* asym2part, float* prfunc)
{
    profile_finger::prof_val(sig, gam, asym1, asym2, twoth, twoth0, dprdt, sigpart, gampart,
                             asym1part, asym2part, prfunc);
}

// ---- many points of one peak ----
//
// For one peak (sig, gam, asym1, asym2, twoth0) the setup check and the
// per-point quantities come out the same at every point after the first, so
// they are taken once.  Per point there remain the pseudo-Voigt at the ngt2
// offsets twoth - t_j and the sums that weigh it, each summed over j in
// prof_val's order.  Points are taken a batch at a time: the pseudo-Voigt of
// the whole batch at once (kestrane::psvoigt_points), then the sums of all its
// points side by side, j after j.  A vector unit may return a different
// not-a-number from an operation whose operands it has swapped, so a point
// with any result not a number is formed again by prof_val, which finds the
// setup in place and leaves it so.

namespace profile_finger {
namespace {

// Points of one batch times half-set points, at most, and points of one batch.
constexpr int fcj_batch = 4096;
constexpr int fcj_most = 256;

// The sums of prof_val over j for m points side by side; the profile of
// point k at quadrature point j is at j m + k.  Each sum starts as prof_val's
// does, from 0 (0 + x, so that a first term -0 gives +0); ngt2 is at least 1.
KESTRANE_CLONES void value_sums(int m, const float* __restrict v, float* __restrict sp)
{
    const float h0 = pt_h[0];
    for (int k = 0; k < m; ++k) sp[k] = 0.0f + h0 * v[k];
    for (int j = 1; j < ngt2; ++j) {
        const float h = pt_h[j];
        for (int k = 0; k < m; ++k) sp[k] += h * v[j * m + k];
    }
}

KESTRANE_CLONES void deriv_sums(int m, const float* __restrict v, const float* __restrict dv,
                                const float* __restrict sv, const float* __restrict gv,
                                float* __restrict sp, float* __restrict st,
                                float* __restrict sg, float* __restrict gm,
                                float* __restrict p1)
{
    {
        const float h = pt_h[0];
        const float a1 = pt_da1[0];
        const float mv = pt_mv[0];
        for (int k = 0; k < m; ++k) {
            sp[k] = 0.0f + h * v[k];
            st[k] = 0.0f + dv[k] * h;
            sg[k] = 0.0f + sv[k] * h;
            gm[k] = 0.0f + h * gv[k];
            p1[k] = 0.0f + (a1 * v[k] - mv * dv[k]);
        }
    }
    for (int j = 1; j < ngt2; ++j) {
        const float h = pt_h[j];
        const float a1 = pt_da1[j];
        const float mv = pt_mv[j];
        for (int k = 0; k < m; ++k) {
            const int o = j * m + k;
            sp[k] += h * v[o];
            st[k] += dv[o] * h;
            sg[k] += sv[o] * h;
            gm[k] += h * gv[o];
            p1[k] += a1 * v[o] - mv * dv[o];
        }
    }
}

// The results of m points from their sums, as prof_val forms them from W =
// w (divide: W is not zero) and dW/d asym1 = da1; true if any result is not
// a number.
KESTRANE_CLONES bool value_results(int m, float w, bool divide, const float* __restrict sp,
                                   float* __restrict prfunc)
{
    int bad = 0;
    for (int k = 0; k < m; ++k) {
        const float p = divide ? sp[k] / w : sp[k];
        prfunc[k] = p;
        bad |= p != p;
    }
    return bad != 0;
}

KESTRANE_CLONES bool deriv_results(int m, float w, bool divide, float da1,
                                   const float* __restrict sp, const float* __restrict st,
                                   const float* __restrict sg, const float* __restrict gm,
                                   const float* __restrict p1, float* __restrict prfunc,
                                   float* __restrict dprdt, float* __restrict sigpart,
                                   float* __restrict gampart, float* __restrict asym1part)
{
    int bad = 0;
    for (int k = 0; k < m; ++k) {
        float p;
        float t;
        float a;
        float b;
        float c;
        if (divide) {
            p = sp[k] / w;
            t = -(st[k] / w);
            a = sg[k] / w;
            b = gm[k] / w;
            c = (p1[k] - p * da1) / w;
        } else {
            p = sp[k];
            t = -st[k];
            a = sg[k];
            b = gm[k];
            c = p1[k] - p * da1;
        }
        prfunc[k] = p;
        dprdt[k] = t;
        sigpart[k] = a;
        gampart[k] = b;
        asym1part[k] = c;
        bad |= (p != p) | (t != t) | (a != a) | (b != b) | (c != c);
    }
    return bad != 0;
}

// The symmetric profile (asym1 zero) at m points.
void plain_points(int m, const float* twoth, const float* sig, const float* gam,
                  const float* twoth0, float* prfunc, float* dprdt, float* sigpart,
                  float* gampart, float* asym1part)
{
    float dx[fcj_batch];
    kestrane::for_blocks(m, fcj_batch, [&](int base, int b) __attribute__((always_inline)) {
        for (int k = 0; k < b; ++k) dx[k] = twoth[base + k] - *twoth0;
        if (dprdt == nullptr) {
            kestrane::psvoigt_points(b, dx, sig, gam, &prfunc[base], nullptr, nullptr, nullptr);
            return;
        }
        kestrane::psvoigt_points(b, dx, sig, gam, &prfunc[base], &dprdt[base], &sigpart[base],
                                 &gampart[base]);
        for (int k = base; k < base + b; ++k) {
            dprdt[k] = -dprdt[k];
            asym1part[k] = copysignf(0.4f, (*twoth0 + *twoth0) - twoth[k]);
        }
    });
}

}  // namespace
}  // namespace profile_finger

namespace kestrane {

void prof_val_points(int n, const float* twoth, const float* sig, const float* gam,
                     const float* asym1, const float* asym2, const float* twoth0,
                     float* prfunc, float* dprdt, float* sigpart, float* gampart,
                     float* asym1part)
{
    using namespace profile_finger;
    if (n <= 0) return;
    const bool derivs = dprdt != nullptr;
    if (*asym1 == 0.0f) {
        plain_points(n, twoth, sig, gam, twoth0, prfunc, dprdt, sigpart, gampart, asym1part);
        return;
    }
    prepare(gam, asym1, asym2, twoth0);
    if (normv_analytic <= 0.0f) normv_analytic = 1.0f;  // as the first prof_val call leaves it

    const int nh = ngt2;
    // Points per batch: a whole number of vectors of them where that fits.
    int per = fcj_batch / nh < fcj_most ? fcj_batch / nh : fcj_most;
    if (per >= 16) per -= per % 16;
    const float w = sum_w;
    const bool divide = w != 0.0f;
    float d[fcj_batch];
    float v[fcj_batch];
    float dv[fcj_batch];
    float sv[fcj_batch];
    float gv[fcj_batch];
    float rest[5];  // results of prof_val that a redone point does not keep
    kestrane::for_blocks(n, per, [&](int base, int m) __attribute__((always_inline)) {
        const float* tw = twoth + base;
        for (int j = 0; j < nh; ++j) {
            const float t = pt_t[j];
            for (int k = 0; k < m; ++k) d[j * m + k] = tw[k] - t;
        }
        psvoigt_points(nh * m, d, sig, gam, v, derivs ? dv : nullptr, sv, gv);
        float sp[fcj_most];
        if (!derivs) {
            value_sums(m, v, sp);
            if (!value_results(m, w, divide, sp, &prfunc[base])) return;
            for (int k = 0; k < m; ++k) {
                if (isnan(prfunc[base + k]))
                    prof_val(sig, gam, asym1, asym2, &tw[k], twoth0, &rest[0], &rest[1],
                             &rest[2], &rest[3], &rest[4], &prfunc[base + k]);
            }
            return;
        }
        float st[fcj_most];
        float sg[fcj_most];
        float gm[fcj_most];
        float p1[fcj_most];
        deriv_sums(m, v, dv, sv, gv, sp, st, sg, gm, p1);
        if (!deriv_results(m, w, divide, sum_da1, sp, st, sg, gm, p1, &prfunc[base],
                           &dprdt[base], &sigpart[base], &gampart[base], &asym1part[base]))
            return;
        for (int k = 0; k < m; ++k) {
            const int i = base + k;
            if (isnan(prfunc[i]) || isnan(dprdt[i]) || isnan(sigpart[i]) || isnan(gampart[i])
                || isnan(asym1part[i]))
                prof_val(sig, gam, asym1, asym2, &tw[k], twoth0, &dprdt[i], &sigpart[i],
                         &gampart[i], &asym1part[i], &rest[0], &prfunc[i]);
        }
    });
}

}  // namespace kestrane
