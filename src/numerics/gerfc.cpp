// Complementary error function erfc(x) of a real argument.
//
// Cody's rational Chebyshev approximations in single precision:
//   |x| < 0.477           erfc x = 1 - x P(x^2)/Q(x^2)   (erf as a ratio in x^2)
//   0.477 <= |x| <= 4     erfc x = e^(-x^2) R1(x)        (p1/q1, degree 8 over 8)
//   4 < |x| < 6.375       erfc x = e^(-x^2) (1/sqrt(pi) + z R2(z))/x,  z = 1/x^2 (p2/q2)
// with erfc(-x) = 2 - erfc(x), and 0 or 2 beyond |x| = 6.375, where erfc(x)
// falls below 2e-19.  Below |x| = 1e-10 only the linear term of erf is kept.
// Accuracy against math.erfc, relative (tests/test_special.py): 1.2e-7 for
// the linear term, 2.5e-7 for the ratio, 1.2e-6 on [0.477, 4] and 4e-6 on
// (4, 6.375), where e^(-x^2) of a rounded x^2 dominates (about x^2 eps).
#include <math.h>

#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/expneg.h"
#include "numerics/numerics.h"

namespace {

using kestrane::pick;

// Numerator of the small-argument ratio: 0.18577771 t^4 + ... + 3209.3777.
constexpr float small_p0 = 3209.3777f;
// Denominator of the small-argument ratio: t^4 + ... + 2844.2368.
constexpr float small_q0 = 2844.2368f;

// x P(t)/Q(t) ~ erf(x) with t = x^2, for |x| < 0.477 (y = |x|).
float small_erf(float y, float t)
{
    const float p =
        (((0.18577771f * t + 3.1611238f) * t + 113.86415f) * t + 377.48523f) * t + small_p0;
    const float q = (((t + 23.601292f) * t + 244.02464f) * t + 1282.6165f) * t + small_q0;
    return (y * p) / q;
}

// erfc(y) e^(y^2) ~ p1(y)/q1(y) on [0.477, 4]: p1(8) y^8 + p1(9) y^7 + p1(1) y^6 + ... + p1(7).
constexpr float p1[9] = {8.88315f,   66.11919f,  298.63513f,     881.9522f, 1712.0476f,
                         2051.0784f, 1230.3394f, 2.1531154e-08f, 0.5641885f};
// y^8 + q1(8) y^7 + q1(1) y^6 + ... + q1(7).
constexpr float q1[8] = {117.69395f, 537.1811f,  1621.3896f, 3290.7993f,
                         4362.619f,  3439.3677f, 1230.3394f, 15.744926f};

// erfc(y) y e^(y^2) ~ 1/sqrt(pi) + z p2(z)/q2(z) on (4, 6.375), z = 1/y^2.
constexpr float p2[6] = {-0.3603449f,     -0.12578173f,  -0.016083784f,
                         -0.00065874914f, -0.016315388f, -0.30532664f};
constexpr float q2[5] = {1.8729528f, 0.5279051f, 0.06051834f, 0.002335205f, 2.5685203f};

// 1/sqrt(pi), one unit in the last place below its nearest single-precision value.
constexpr float rsqrtpi = 0.56418955f;

// erfc(y) e^(y^2) for 0.477 <= y <= 4.
inline float near_ratio(float y)
{
    float n = p1[7] * y + p1[8];
    float d = y + q1[7];
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i) {
        n = n * y + p1[i];
        d = d * y + q1[i];
    }
    return n / d;
}

// erfc(y) e^(y^2) for 4 < y < 6.375, with x2 = y^2.
inline float far_ratio(float y, float x2)
{
    const float z = 1.0f / x2;
    float n = p2[4] * z + p2[5];
    float d = z + q2[4];
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        n = n * z + p2[i];
        d = d * z + q2[i];
    }
    return ((z * n) / d + rsqrtpi) / y;
}

// erfc(y) for 0.477 <= y < 6.375, given ex2 = e^(-x2), x2 = y^2.
inline float tail_given(float y, float x2, float ex2)
{
    return ex2 * (y <= 4.0f ? near_ratio(y) : far_ratio(y, x2));
}

// The linear term of erfc for |v| < 1e-10.
inline float linear(float v) { return 1.0f - (v * small_p0) / small_q0; }

// gerfc(v) as gerfc takes it, every branch evaluated and one selected (a
// straight path for the vectoriser), given x2 = v^2 and ex2 = e^(-x2), which
// only 0.477 <= |v| < 6.375 uses.
inline float gerfc_select(float v, float x2, float ex2)
{
    const float y = fabsf(v);
    const float lin = linear(v);
    const float se = small_erf(y, x2);
    const float near = near_ratio(y);
    const float far = far_ratio(y, x2);
    const float t = ex2 * pick(y <= 4.0f, near, far);
    const float small_pos = 1.0f - se;
    const float small_neg = 1.0f + se;
    const float tail_neg = 2.0f - t;
    float pos = pick(v < 6.375f, t, 0.0f);
    pos = pick(v < 0.477f, small_pos, pos);
    pos = pick(v < 1e-10f, lin, pos);
    float neg = pick(v > -6.375f, tail_neg, 2.0f);
    neg = pick(v > -0.477f, small_neg, neg);
    neg = pick(v > -1e-10f, lin, neg);
    return pick(v > 0.0f, pos, neg);
}

// Whether gerfc_select at v takes e^(-x2).
inline bool uses_tail(float v)
{
    const float y = fabsf(v);
    return y >= 0.477f && y < 6.375f;
}

}  // namespace

KESTRANE_API float gerfc(const float* x)
{
    const float v = *x;
    const float x2 = v * v;
    if (v > 0.0f) {
        if (v < 1e-10f) return linear(v);
        if (v < 0.477f) return 1.0f - small_erf(v, x2);
        if (v < 6.375f) return tail_given(v, x2, expf(-x2));
        return 0.0f;
    }
    // v <= 0, or v not a number (which ends at 2).
    if (v > -1e-10f) return linear(v);
    if (v > -0.477f) return 1.0f + small_erf(-v, x2);
    if (v > -6.375f) return 2.0f - tail_given(-v, x2, expf(-x2));
    return 2.0f;
}

namespace kestrane {

// gerfc at v(1..m), m <= expint_block: the exponentials e^(-v^2) of a block
// from expneg (the library's expf for the arguments outside its range or near
// a rounding midpoint), then gerfc_select, element for element gerfc's value.
KESTRANE_CLONES void gerfc_points(int m, const float* v, float* g)
{
    float x2[expint_block];
    double q[expint_block];
    int32_t near[expint_block];
    float ex2[expint_block];
    for (int j = 0; j < m; ++j) x2[j] = v[j] * v[j];
    expneg<ExpnegDomain::wide>(m, x2, q, near);
    for (int j = 0; j < m; ++j) ex2[j] = static_cast<float>(q[j]);
    for (int j = 0; j < m; ++j)
        if (uses_tail(v[j]) && (near[j] != 0 || !in_domain<ExpnegDomain::wide>(x2[j])))
            ex2[j] = expf(-x2[j]);
    for (int j = 0; j < m; ++j) g[j] = gerfc_select(v[j], x2[j], ex2[j]);
}

}  // namespace kestrane
