// h(x, y) = exp(x + y^2) erfc(y) and dh/dy = 2 y h - (2/sqrt(pi)) exp(x).
//
// For y >= 6 (or on request) the asymptotic form
//   exp(y^2) erfc(y) ~ (2/sqrt(pi)) / (y + sqrt(y^2 + 4/pi))
// is used, value and derivative both of that approximation (its relative
// error is 4.7e-3 at y = 6, 1.8e-3 at 10, falling as 1/y^2).  For y <= -6.375,
// erfc(y) = 2 to single precision.  Exponentials of arguments at or below -75
// are taken as 0.  Otherwise the accuracy is that of gerfc and expf.
#include <math.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/expneg.h"
#include "numerics/numerics.h"
#include "profiles/profiles.h"

namespace {

constexpr float two_rsqrtpi = 1.1283792f;  // 2/sqrt(pi)
constexpr float four_pi = 1.2732395f;      // 4/pi
constexpr float erfc_two_y = -6.375f;      // erfc(y) = 2 at and below
constexpr float exp_floor = -75.0f;

inline float exp_cut(float e) { return e > exp_floor ? expf(e) : 0.0f; }

// The asymptotic form, given ex = exp(x).
inline float asymptotic(float v, float ex, float* dhdy)
{
    const float s = sqrtf(v * v + four_pi);
    const float h = (two_rsqrtpi * ex) / (v + s);
    if (dhdy != nullptr) *dhdy = -(h / s);
    return h;
}

// exp(x + y^2) erfc(y) given ee = exp_cut(x + y^2) and g = erfc(y) (2 at
// and below erfc_two_y, where it is not used), and ex = exp(x) for the
// derivative.
inline float erfc_form(float v, float ee, float g, float ex, float* dhdy)
{
    const bool two = v <= erfc_two_y;
    const float h = two ? 2.0f * ee : ee * g;
    if (dhdy != nullptr) *dhdy = two ? (2.0f * v) * h : (2.0f * v) * h - two_rsqrtpi * ex;
    return h;
}

// exp(x + y^2) erfc(y), given ex = exp(x) for the derivative.
inline float through_erfc(float x, float v, float ex, float* dhdy)
{
    const float ee = exp_cut(x + v * v);
    return erfc_form(v, ee, v <= erfc_two_y ? 2.0f : gerfc(&v), ex, dhdy);
}

// e[j] = exp_cut(a[j]) for the j with use[j]: expneg's value of e^(-(-a)),
// the library's where expneg leaves it (e[j] of the others is left as it is).
inline void exp_cut_points(int m, const float* a, const bool* use, float* e)
{
    float na[kestrane::expint_block];
    double q[kestrane::expint_block];
    int32_t near[kestrane::expint_block];
    for (int j = 0; j < m; ++j) na[j] = -a[j];
    kestrane::expneg<kestrane::ExpnegDomain::wide>(m, na, q, near);
    for (int j = 0; j < m; ++j) e[j] = static_cast<float>(q[j]);
    for (int j = 0; j < m; ++j)
        if (use[j] && (near[j] != 0 || !kestrane::in_domain<kestrane::ExpnegDomain::wide>(na[j])))
            e[j] = exp_cut(a[j]);
}

}  // namespace

KESTRANE_API float hfunc(const float* x, const float* y, const int* iasym, float* dhdy)
{
    const float v = *y;
    const float ex = exp_cut(*x);
    if (v >= kestrane::hfunc_asym_y || *iasym == 1) return asymptotic(v, ex, dhdy);
    return through_erfc(*x, v, ex, dhdy);
}

namespace kestrane {

float hfunc_exp(float x) { return exp_cut(x); }

float hfunc_given(float x, float v, float ex, float* dhdy)
{
    if (v >= hfunc_asym_y) return asymptotic(v, ex, dhdy);
    return through_erfc(x, v, ex, dhdy);
}

// hfunc_given at the 2m <= expint_block points (x(j), v(j)) and
// (x(j), v(m + j)), j < m, two values of y for each x, with ex =
// exp_cut(x(j)) formed once for both: the exponentials and erfc of the
// block first, then the value (and the derivative where dhdy is not null) of
// each point in one straight loop.
KESTRANE_CLONES void hfunc_pairs(int m, const float* x, const float* v, float* h, float* dhdy)
{
    float g[expint_block];
    float a[expint_block];
    bool use[expint_block];
    float ee[expint_block];
    float ex[expint_block / 2];
    gerfc_points(2 * m, v, g);
    for (int s = 0; s < 2; ++s)
        for (int j = 0; j < m; ++j) {
            const float vv = v[s * m + j];
            a[s * m + j] = x[j] + vv * vv;
            use[s * m + j] = vv < hfunc_asym_y;
        }
    exp_cut_points(2 * m, a, use, ee);
    for (int j = 0; j < m; ++j)
        use[j] = dhdy != nullptr || v[j] >= hfunc_asym_y || v[m + j] >= hfunc_asym_y;
    exp_cut_points(m, x, use, ex);
    for (int s = 0; s < 2; ++s) {
        const int o = s * m;
        if (dhdy != nullptr) {
            for (int j = 0; j < m; ++j) {
                const float vv = v[o + j];
                const bool asym = vv >= hfunc_asym_y;
                float da;
                float de;
                const float ha = asymptotic(vv, ex[j], &da);
                const float he = erfc_form(vv, ee[o + j], g[o + j], ex[j], &de);
                h[o + j] = asym ? ha : he;
                dhdy[o + j] = asym ? da : de;
            }
        } else {
            for (int j = 0; j < m; ++j) {
                const float vv = v[o + j];
                const float ha = asymptotic(vv, ex[j], nullptr);
                const float he = erfc_form(vv, ee[o + j], g[o + j], ex[j], nullptr);
                h[o + j] = vv >= hfunc_asym_y ? ha : he;
            }
        }
    }
}

}  // namespace kestrane
