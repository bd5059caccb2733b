// Thompson-Cox-Hastings width sum, shared by the pseudo-Voigt profiles.
#pragma once

#include <math.h>

#include "profiles/profiles.h"

namespace kestrane {

// The Gaussian full width g = 2.35482 sqrt(sig) and g^5 = (g g^2) g^2, with
// sqrt(sig) floored at sqrt_floor (sig negative or not a number included),
// where g and g^5 take the given values g_floor and g5_floor.  Returns
// sqrt(sig) as floored.
inline float gauss_width(float sig, float sqrt_floor, float g_floor, float g5_floor, float* g,
                         float* g5)
{
    const float s = sqrtf(sig);
    if (!(s >= sqrt_floor)) {
        *g = g_floor;
        *g5 = g5_floor;
        return sqrt_floor;
    }
    *g = fwhm_per_sigma * s;
    const float g2 = *g * *g;
    *g5 = (*g * g2) * g2;
    return s;
}

// TCH width coefficients c1..c6.
constexpr float coft[6] = {1.0f, 2.69269f, 2.42843f, 4.47163f, 0.07842f, 1.0f};

// fwhm^5 = sum_{k=0..5} c_(k+1) g^(5-k) l^k, accumulated onto g5 = g^5 by
// terms t_k = g^(5-k) l^(k-1); dsdg and dsdl receive its derivatives in g and l.
inline float tch_sum(float g, float g5, float l, float* dsdg, float* dsdl)
{
    float sum = g5;
    float sg = 0.0f;
    float sl = 0.0f;
    float t = sum / g;
    for (int k = 1; k <= 5; ++k) {
        sl += (static_cast<float>(k) * coft[k]) * t;
        sg += (static_cast<float>(6 - k) * coft[k - 1]) * t;
        const float tl = t * l;
        sum += tl * coft[k];
        t = tl / g;
    }
    *dsdg = sg;
    *dsdl = sl;
    return sum;
}

}  // namespace kestrane
