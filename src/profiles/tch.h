// Thompson-Cox-Hastings width sum, shared by the pseudo-Voigt profiles.
#pragma once

namespace kestrane {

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
