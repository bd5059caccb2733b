// h(x, y) = exp(x + y^2) erfc(y) and dh/dy = 2 y h - (2/sqrt(pi)) exp(x).
//
// For y >= 6 (or on request) the asymptotic form
//   exp(y^2) erfc(y) ~ (2/sqrt(pi)) / (y + sqrt(y^2 + 4/pi))
// is used, value and derivative both of that approximation (its relative
// error is 4.7e-3 at y = 6, 1.8e-3 at 10, falling as 1/y^2).  For y <= -6.375,
// erfc(y) = 2 to single precision.  Exponentials of arguments at or below -75
// are taken as 0.  Otherwise the accuracy is that of gerfc and expf.
#include <math.h>

#include "numerics/numerics.h"
#include "profiles/profiles.h"

namespace {

constexpr float two_rsqrtpi = 1.1283792f;  // 2/sqrt(pi)
constexpr float four_pi = 1.2732395f;      // 4/pi
constexpr float erfc_two_y = -6.375f;      // erfc(y) = 2 at and below
constexpr float exp_floor = -75.0f;

float exp_cut(float e)
{
    return e > exp_floor ? expf(e) : 0.0f;
}

// The asymptotic form, given ex = exp(x).
inline float asymptotic(float v, float ex, float* dhdy)
{
    const float s = sqrtf(v * v + four_pi);
    const float h = (two_rsqrtpi * ex) / (v + s);
    if (dhdy != nullptr) *dhdy = -(h / s);
    return h;
}

// exp(x + y^2) erfc(y), given ex = exp(x) for the derivative.
inline float through_erfc(float x, float v, float ex, float* dhdy)
{
    const float e = x + v * v;
    if (v <= erfc_two_y) {
        const float h = e > exp_floor ? 2.0f * expf(e) : 0.0f;
        if (dhdy != nullptr) *dhdy = (2.0f * v) * h;
        return h;
    }
    const float h = exp_cut(e) * gerfc(&v);
    if (dhdy != nullptr) *dhdy = (2.0f * v) * h - two_rsqrtpi * ex;
    return h;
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

float hfunc_exp(float x)
{
    return exp_cut(x);
}

float hfunc_given(float x, float v, float ex, float* dhdy)
{
    if (v >= hfunc_asym_y) return asymptotic(v, ex, dhdy);
    return through_erfc(x, v, ex, dhdy);
}

}  // namespace kestrane
