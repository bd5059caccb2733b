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
// Gauss-Legendre rule, x_j in (0, 1), weights w_j; three points per
// Lorentzian width of the range.  Angles are in degrees.  The derivatives in
// asym1 and asym2 are those of the quadrature ratio, with emin moving and
// einfl and the point count held.
//
// Domain: every float; a value that is not a number gives results that are
// not numbers.  Accuracy (tests/test_fcj.py): within 6e-3 of the peak of the
// same quadrature in float64 (the single-precision geometry near the 1/sqrt
// end of the weight), within 5e-2 of the peak of the numerically integrated
// convolution (the half rule meets that end with few points); unit area to
// 1e-3; the derivatives agree with finite differences.
//
// All arithmetic is single precision except the marked double steps: the
// degree-to-radian products of 2theta0 and the two arc cosines, and the point
// cosines.
//
// The scalar routine is the setup check, then one point: the pseudo-Voigt at
// each quadrature point and the sums that weigh it (add_terms), then the
// quotients (finish).  The block path is the setup check once, then the
// pseudo-Voigt of a batch of points at once and the same sums and quotients
// for the points of the batch side by side.
#include <math.h>
#include <string.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/quadrature.h"
#include "profiles/profiles.h"

namespace kestrane {
namespace {

constexpr double deg2rad = 0.017453292519943295;
constexpr double rad2deg = 57.29577951308232;
constexpr float deg_per_rad = 57.29578f;

HalfSetCache cache;  // this form's half-sets, shared by every state

unsigned bits(float x)
{
    unsigned b;
    memcpy(&b, &x, sizeof b);
    return b;
}

// The number of points for gam over the range of the current setup: three
// points per Lorentzian width across the range (gam <= 0 counts as 0.02).
// Every call selects it from its own gam; only a change of the count
// re-selects the half-set and invalidates the per-point quantities.
void select_points(FcjSetup& s, float gam)
{
    const float wanted = (gam > 0.0f || isnan(gam)) ? (s.range * 300.0f) / (gam * 100.0f)
                                                    : (s.range * 300.0f) * 0.5f;
    const int p = select_size(wanted);
    if (s.size == p) return;
    s.size = p;
    s.ngt2 = nterms[p] / 2;
    halfset(cache, p, s.xj, s.wj);
    s.points_valid = false;
}

// Geometry and number of points for twoth0, asym1, asym2.
void setup(FcjSetup& s, float twoth0, float asym1, float asym2, float gam)
{
    s.twoth0_prev = twoth0;
    s.asym1_prev = asym1;
    s.asym2_prev = asym2;
    const float t0r = static_cast<float>(static_cast<double>(twoth0) * deg2rad);
    s.cstwoth = cosf(t0r);
    s.apb = asym1;
    s.d_l = (asym1 + asym2) * 0.5f;
    s.s_l = (asym1 - asym2) * 0.5f;

    // Inflection angle; twoth0 itself where S = H or either is zero.
    const float ci = sqrtf(asym2 * asym2 + 1.0f) * s.cstwoth;
    if (fabsf(ci) > 1.0f || fabsf(s.cstwoth) >= fabsf(ci))
        s.einfl = twoth0;
    else
        s.einfl = static_cast<float>(static_cast<double>(acosf(ci)) * rad2deg);
    if (s.s_l == 0.0f || s.d_l == 0.0f || fabsf(asym2) < 1e-5f) s.einfl = twoth0;

    // Lowest angle, and its rate of change with asym1:
    // d emin/d asym1 = -(asym1 c0 / sqrt(1 + asym1^2)) / sin emin.
    const float sq = sqrtf(asym1 * asym1 + 1.0f);
    const float cm = sq * s.cstwoth;
    s.demin_r = 0.0f;
    if (fabsf(cm) <= 1.0f) {
        const float eminr = acosf(cm);
        s.emin = static_cast<float>(static_cast<double>(eminr) * rad2deg);
        const float se = sinf(eminr);
        if (se > 0.0f) s.demin_r = -((asym1 * s.cstwoth) / sq) / se;
    } else if (cm > 0.0f) {
        s.emin = 0.0f;
    } else {
        s.emin = 180.0f;
    }
    if (twoth0 - s.emin == 0.0f || !isfinite(s.demin_r))
        s.demin_r = 0.0f;  // empty range: nothing moves
    s.demin_d = s.demin_r * deg_per_rad;

    s.range = fabsf(twoth0 - s.emin);
    s.size = -1;  // no point count yet
    select_points(s, gam);
}

// The weight at every point and its derivatives in asym1 and asym2 at fixed
// einfl and point count.  Per radian of the point angle,
//   du/dt = u tan t,  dr/dt = r cs sin t / q,  dg/dt = k (dr/dt) u + g tan t,
// with k = asym1 inside einfl and 2 s_l or 2 d_l outside; each point moves
// with emin as dt/d asym1 = (1 - x_j) d emin/d asym1.
void fill_points(FcjSetup& s, float twoth0)
{
    const float c2 = s.cstwoth * s.cstwoth;
    const bool take_s = !(s.s_l > s.d_l);
    float sw = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (int j = 0; j < s.ngt2; ++j) {
        const float xj = s.xj[j];
        const float wj = s.wj[j];
        const float t = (twoth0 - s.emin) * xj + s.emin;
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
        const float r = q > 0.0f ? fabsf(s.cstwoth) / sqrtf(q) : 0.0f;
        float g;
        float k;    // factor of r in g
        float ga2;  // dg/d asym2 at fixed t
        if (fabsf(t - s.emin) <= fabsf(s.einfl - s.emin)) {
            g = (s.apb * r - 1.0f) * u;
            k = s.apb;
            ga2 = 0.0f;
        } else if (take_s) {
            k = 2.0f * s.s_l;
            g = (k * r) * u;
            ga2 = -(r * u);
        } else {
            k = 2.0f * s.d_l;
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
        s.pt_t[j] = t;
        s.pt_h[j] = h;
        s.pt_da1[j] = wj * (r * u + gt * (f * s.demin_r));
        s.pt_da2[j] = wj * ga2;
        s.pt_mv[j] = h * (f * s.demin_d);
        sw += h;
        s1 += s.pt_da1[j];
        s2 += s.pt_da2[j];
    }
    s.sum_w = sw;
    s.sum_da1 = s1;
    s.sum_da2 = s2;
    s.points_twoth0 = bits(twoth0);
    s.points_valid = true;
}

// The setup, run again unless twoth0, asym1 and asym2 all lie within 1e-6 of
// the last (so a value that is not a number, and the first call after one,
// always run it); the point count for the gam of the call; and the per-point
// quantities for the exact twoth0 of the call.
void prepare(FcjSetup& s, float gam, float asym1, float asym2, float twoth0)
{
    if (!s.have_setup ||
        !(fabsf(s.twoth0_prev - twoth0) <= 1e-6f && fabsf(s.asym1_prev - asym1) <= 1e-6f &&
          fabsf(s.asym2_prev - asym2) <= 1e-6f)) {
        setup(s, twoth0, asym1, asym2, gam);
        s.have_setup = true;
    } else {
        select_points(s, gam);
    }
    if (!s.points_valid || s.points_twoth0 != bits(twoth0)) fill_points(s, twoth0);
}

// ---- the point formulas ----

// The terms of quadrature point j from the pseudo-Voigt there (value v and
// its derivatives dv, sv, gv), added to the sums of one point; the first
// term of each sum is added to 0 (so a first term -0 gives +0).
inline float value_term(const FcjSetup& s, int j, float v) { return s.pt_h[j] * v; }

template <bool First>
__attribute__((always_inline)) inline void add_terms(const FcjSetup& s, int j, float v, float dv,
                                                     float sv, float gv, float& sp, float& st,
                                                     float& sg, float& gm, float& p1)
{
    const float h = s.pt_h[j];
    sp = (First ? 0.0f : sp) + value_term(s, j, v);
    st = (First ? 0.0f : st) + dv * h;
    sg = (First ? 0.0f : sg) + sv * h;
    gm = (First ? 0.0f : gm) + h * gv;
    p1 = (First ? 0.0f : p1) +
         (s.pt_da1[j] * v - s.pt_mv[j] * dv);  // the argument falls as the point rises
}

// A sum over the points divided by W = sum_w, or as it is where W is zero.
inline float quotient(float x, float w, bool divide) { return divide ? x / w : x; }

// The results of one point from its sums: dprdt in the peak position (weights
// fixed), sigpart, gampart, and the exact derivative of the ratio in asym1,
// (p1 - prfunc dW/d asym1) / W.
inline void finish(float w, bool divide, float da1, float sp, float st, float sg, float gm,
                   float p1, float* prfunc, float* dprdt, float* sigpart, float* gampart,
                   float* asym1part)
{
    const float p = quotient(sp, w, divide);
    *prfunc = p;
    *dprdt = -quotient(st, w, divide);
    *sigpart = quotient(sg, w, divide);
    *gampart = quotient(gm, w, divide);
    *asym1part = quotient(p1 - p * da1, w, divide);
}

// Without axial divergence: the plain pseudo-Voigt, its derivative in the
// peak position, and the placeholder for asym1part.
inline void symmetric(float dprdx, float twoth, float twoth0, float* dprdt, float* asym1part)
{
    *dprdt = -dprdx;
    *asym1part = copysignf(fcj_symmetric_part, (twoth0 + twoth0) - twoth);
}

// ---- the block path ----

// The sums of m points side by side; the profile of point k at quadrature
// point j is at j m + k.  ngt2 is at least 1.
KESTRANE_CLONES void value_sums(const FcjSetup& s, int m, const float* __restrict v,
                                float* __restrict sp)
{
    for (int k = 0; k < m; ++k) sp[k] = 0.0f + value_term(s, 0, v[k]);
    for (int j = 1; j < s.ngt2; ++j)
        for (int k = 0; k < m; ++k) sp[k] += value_term(s, j, v[j * m + k]);
}

KESTRANE_CLONES void deriv_sums(const FcjSetup& s, int m, const float* __restrict v,
                                const float* __restrict dv, const float* __restrict sv,
                                const float* __restrict gv, float* __restrict sp,
                                float* __restrict st, float* __restrict sg, float* __restrict gm,
                                float* __restrict p1)
{
    for (int k = 0; k < m; ++k)
        add_terms<true>(s, 0, v[k], dv[k], sv[k], gv[k], sp[k], st[k], sg[k], gm[k], p1[k]);
    for (int j = 1; j < s.ngt2; ++j) {
        for (int k = 0; k < m; ++k) {
            const int o = j * m + k;
            add_terms<false>(s, j, v[o], dv[o], sv[o], gv[o], sp[k], st[k], sg[k], gm[k], p1[k]);
        }
    }
}

KESTRANE_CLONES void deriv_results(int m, float w, bool divide, float da1,
                                   const float* __restrict sp, const float* __restrict st,
                                   const float* __restrict sg, const float* __restrict gm,
                                   const float* __restrict p1, float* __restrict prfunc,
                                   float* __restrict dprdt, float* __restrict sigpart,
                                   float* __restrict gampart, float* __restrict asym1part)
{
    for (int k = 0; k < m; ++k)
        finish(w, divide, da1, sp[k], st[k], sg[k], gm[k], p1[k], &prfunc[k], &dprdt[k],
               &sigpart[k], &gampart[k], &asym1part[k]);
}

// The symmetric profile (asym1 zero) at m points.
void plain_points(WidthCache& wc, int m, const float* twoth, float sig, float gam, float twoth0,
                  float* prfunc, float* dprdt, float* sigpart, float* gampart, float* asym1part)
{
    float dx[fcj_batch];
    for_blocks(
        m, fcj_batch, [&](int base, int b) __attribute__((always_inline)) {
            for (int k = 0; k < b; ++k) dx[k] = twoth[base + k] - twoth0;
            if (dprdt == nullptr) {
                psvoigt_points(wc, b, dx, sig, gam, &prfunc[base], nullptr, nullptr, nullptr);
                return;
            }
            psvoigt_points(wc, b, dx, sig, gam, &prfunc[base], &dprdt[base], &sigpart[base],
                           &gampart[base]);
            for (int k = base; k < base + b; ++k)
                symmetric(dprdt[k], twoth[k], twoth0, &dprdt[k], &asym1part[k]);
        });
}

}  // namespace

void prof_val(ProfileState& st, float sig, float gam, float asym1, float asym2, float twoth,
              float twoth0, float* dprdt, float* sigpart, float* gampart, float* asym1part,
              float* asym2part, float* prfunc)
{
    if (asym1 == 0.0f) {
        float dprdx;
        psvoigt(st.psv, twoth - twoth0, sig, gam, prfunc, &dprdx, sigpart, gampart);
        symmetric(dprdx, twoth, twoth0, dprdt, asym1part);
        *asym2part = 0.0f;
        return;
    }
    FcjSetup& s = st.fcj;
    prepare(s, gam, asym1, asym2, twoth0);
    float sp = 0.0f;
    float ts = 0.0f;
    float sg = 0.0f;
    float gm = 0.0f;
    float p1 = 0.0f;
    float p2 = 0.0f;
    for (int j = 0; j < s.ngt2; ++j) {
        float v;
        float dv;
        float sv;
        float gv;
        psvoigt(st.psv, twoth - s.pt_t[j], sig, gam, &v, &dv, &sv, &gv);
        add_terms<false>(s, j, v, dv, sv, gv, sp, ts, sg, gm, p1);
        p2 += s.pt_da2[j] * v;
    }
    const bool divide = s.sum_w != 0.0f;
    finish(s.sum_w, divide, s.sum_da1, sp, ts, sg, gm, p1, prfunc, dprdt, sigpart, gampart,
           asym1part);
    *asym2part = quotient(p2 - *prfunc * s.sum_da2, s.sum_w, divide);
}

void prof_val_points(ProfileState& st, int n, const float* twoth, float sig, float gam, float asym1,
                     float asym2, float twoth0, float* prfunc, float* dprdt, float* sigpart,
                     float* gampart, float* asym1part)
{
    if (n <= 0) return;
    if (asym1 == 0.0f) {
        plain_points(st.psv, n, twoth, sig, gam, twoth0, prfunc, dprdt, sigpart, gampart,
                     asym1part);
        return;
    }
    FcjSetup& s = st.fcj;
    prepare(s, gam, asym1, asym2, twoth0);
    const bool derivs = dprdt != nullptr;
    const int nh = s.ngt2;
    const int per = batch_items(nh, fcj_batch, fcj_most);
    const float w = s.sum_w;
    const bool divide = w != 0.0f;
    float d[fcj_batch];
    float v[fcj_batch];
    float dv[fcj_batch];
    float sv[fcj_batch];
    float gv[fcj_batch];
    for_blocks(
        n, per, [&](int base, int m) __attribute__((always_inline)) {
            const float* tw = twoth + base;
            for (int j = 0; j < nh; ++j) {
                const float t = s.pt_t[j];
                for (int k = 0; k < m; ++k) d[j * m + k] = tw[k] - t;
            }
            psvoigt_points(st.psv, nh * m, d, sig, gam, v, derivs ? dv : nullptr, sv, gv);
            float sp[fcj_most];
            if (!derivs) {
                value_sums(s, m, v, sp);
                for (int k = 0; k < m; ++k) prfunc[base + k] = quotient(sp[k], w, divide);
                return;
            }
            float ts[fcj_most];
            float sg[fcj_most];
            float gm[fcj_most];
            float p1[fcj_most];
            deriv_sums(s, m, v, dv, sv, gv, sp, ts, sg, gm, p1);
            deriv_results(m, w, divide, s.sum_da1, sp, ts, sg, gm, p1, &prfunc[base], &dprdt[base],
                          &sigpart[base], &gampart[base], &asym1part[base]);
        });
}

}  // namespace kestrane

KESTRANE_API void get_prof_val(const float* sig, const float* gam, const float* asym1,
                               const float* asym2, const float* twoth, const float* twoth0,
                               float* dprdt, float* sigpart, float* gampart, float* asym1part,
                               float* asym2part, float* prfunc)
{
    kestrane::prof_val(kestrane::process_state(), *sig, *gam, *asym1, *asym2, *twoth, *twoth0,
                       dprdt, sigpart, gampart, asym1part, asym2part, prfunc);
}
