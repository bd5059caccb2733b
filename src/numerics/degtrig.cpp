// Trigonometry with angles in degrees, single precision.
//
// The angle is turned into radians by one single-precision product with
// pi/180 and handed to the f-suffixed library function; there is no
// reduction in degrees, so cosd(90) is cos of the rounded product (about
// -4.4e-8), not 0.  acosd divides by the same factor.
#include <math.h>

#include "numerics/numerics.h"

namespace {

constexpr float kDegToRad = 0.017453292f;  // pi/180

}  // namespace

// sin(pi x / 180)
KESTRANE_API float sind(const float* x) { return sinf(kDegToRad * *x); }

// cos(pi x / 180)
KESTRANE_API float cosd(const float* x) { return cosf(kDegToRad * *x); }

// tan(pi x / 180)
KESTRANE_API float tand(const float* x) { return tanf(kDegToRad * *x); }

// arccos(x) in degrees, 0 to 180: x <= -1 or not a number gives 180, x >= 1 gives 0.
KESTRANE_API float acosd(const float* x)
{
    const float c = *x;
    if (!(c > -1.0f)) return 180.0f;
    if (c >= 1.0f) return 0.0f;
    return acosf(c) / kDegToRad;
}
