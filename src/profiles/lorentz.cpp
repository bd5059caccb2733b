// Unit-area Lorentzian of full width fw:
//   L = (2 fw / pi) / (4 dx^2 + fw^2),
//   dL/ddx = -8 dx L / c,  dL/dfw = (8 dx^2 - 2 fw^2) / (pi c^2),  c = 4 dx^2 + fw^2.
// For a vanishing width (|fw| <= 5e-6) the value and dL/ddx are 0; dL/dfw is
// its limit 1/(2 pi dx^2) away from the centre and 0 within 1e-5 of it.
#include <math.h>

#include "profiles/profiles.h"

KESTRANE_API void lorentz(const float* dx, const float* fw,
                          float* lor, float* dlordx, float* dlordfw)
{
    constexpr float pi = 3.1415927f;
    const float x = *dx;
    const float w = *fw;
    if (fabsf(w) > 5e-6f) {
        const float c = 4.0f * (x * x) + w * w;
        const float l = ((2.0f * w) / pi) / c;
        *lor = l;
        *dlordx = -(((8.0f * x) * l) / c);
        *dlordfw = (8.0f * (x * x) - 2.0f * (w * w)) / ((c * c) * pi);
    } else {
        *lor = 0.0f;
        *dlordx = 0.0f;
        *dlordfw = fabsf(x) < 1e-5f ? 0.0f : 1.0f / ((2.0f * pi) * (x * x));
    }
}
