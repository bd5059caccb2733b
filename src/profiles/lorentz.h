// Unit-area Lorentzian of full width fw at offset dx:
//   L = (2 fw / pi) / c,  dL/ddx = -8 dx L / c,  dL/dfw = (8 dx^2 - 2 fw^2) / (pi c^2),
// with c = 4 dx^2 + fw^2.  For a vanishing width (|fw| <= 5e-6, or fw not a
// number) the value and dL/ddx are 0; dL/dfw is its limit 1/(2 pi dx^2) away
// from the centre and 0 within 1e-5 of it.  The factors that depend on fw
// alone (num = 2 fw / pi, w2 = fw^2, w2x2 = 2 fw^2) are the caller's, so that
// a fixed width forms them once.
#pragma once

#include <math.h>

#include "profiles/profiles.h"

namespace kestrane {

inline bool lorentz_regular(float fw) { return fabsf(fw) > lorentz_min_width; }

inline float lorentz_value(float x, float num, float w2) { return num / (4.0f * (x * x) + w2); }

inline void lorentz_point(float x, float num, float w2, float w2x2, float* lor, float* dlordx,
                          float* dlordfw)
{
    const float c = 4.0f * (x * x) + w2;
    const float l = num / c;
    *lor = l;
    *dlordx = -(((8.0f * x) * l) / c);
    *dlordfw = (8.0f * (x * x) - w2x2) / ((c * c) * pi);
}

inline void lorentz_vanishing(float x, float* lor, float* dlordx, float* dlordfw)
{
    *lor = 0.0f;
    *dlordx = 0.0f;
    *dlordfw = fabsf(x) < lorentz_centre ? 0.0f : 1.0f / ((2.0f * pi) * (x * x));
}

}  // namespace kestrane
