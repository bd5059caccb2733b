// h(x, y) = exp(x + y^2) erfc(y) and dh/dy = 2 y h - (2/sqrt(pi)) exp(x).
//
// For y >= 6 (or on request) the asymptotic form
//   exp(y^2) erfc(y) ~ (2/sqrt(pi)) / (y + sqrt(y^2 + 4/pi))
// is used, value and derivative both of that approximation.  For y <= -6.375,
// erfc(y) = 2 to single precision.  Exponentials of arguments at or below -75
// are taken as 0.
#include <math.h>

#include "numerics/numerics.h"
#include "profiles/profiles.h"

namespace {

constexpr float two_rsqrtpi = 1.1283792f;  // 2/sqrt(pi)
constexpr float four_pi = 1.2732395f;      // 4/pi
constexpr float asym_y = 6.0f;
constexpr float erfc_two_y = -6.375f;
constexpr float exp_floor = -75.0f;

float exp_cut(float e)
{
    return e > exp_floor ? expf(e) : 0.0f;
}

}  // namespace

KESTRANE_API float hfunc(const float* x, const float* y, const int* iasym, float* dhdy)
{
    const float v = *y;
    if (v >= asym_y || *iasym == 1) {
        const float s = sqrtf(v * v + four_pi);
        const float h = (two_rsqrtpi * exp_cut(*x)) / (v + s);
        *dhdy = -(h / s);
        return h;
    }
    const float e = *x + v * v;
    if (v <= erfc_two_y) {
        const float h = e > exp_floor ? 2.0f * expf(e) : 0.0f;
        *dhdy = (2.0f * v) * h;
        return h;
    }
    const float h = exp_cut(e) * gerfc(y);
    *dhdy = (2.0f * v) * h - two_rsqrtpi * exp_cut(*x);
    return h;
}
