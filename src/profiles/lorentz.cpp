// The Lorentzian as a plain entry point (formulas in lorentz.h).
#include "profiles/lorentz.h"

KESTRANE_API void lorentz(const float* dx, const float* fw, float* lor, float* dlordx,
                          float* dlordfw)
{
    const float w = *fw;
    if (kestrane::lorentz_regular(w))
        kestrane::lorentz_point(*dx, (2.0f * w) / kestrane::pi, w * w, 2.0f * (w * w), lor, dlordx,
                                dlordfw);
    else
        kestrane::lorentz_vanishing(*dx, lor, dlordx, dlordfw);
}
