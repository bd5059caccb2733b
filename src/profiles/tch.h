// Thompson-Cox-Hastings algebra of the pseudo-Voigt profiles: the common
// width of a Gaussian and a Lorentzian, the Lorentzian fraction that mixes
// them, and the chain factors through both, used by the pseudo-Voigt (and so
// by both axial-divergence forms) and by the time-of-flight profile, and in
// double precision by the whole-pattern windows.
//
// With g = 2.35482 sqrt(sig) the Gaussian and l = gam the Lorentzian full
// width:
//   fwhm^5 = sum_{k=0..5} c_(k+1) g^(5-k) l^k            (coefficients coft)
//   eta    = 1.36603 f - 0.47719 f^2 + 0.11116 f^3,  f = l / fwhm
// Domain: every float; sqrt(sig) is floored by the caller's floor (sig
// negative or not a number included).  The accuracy of each profile built on
// them is stated in its own file.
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

// fwhm = sumhm^(1/5), through the logarithm.
inline float tch_fwhm(float sumhm) { return expf(0.2f * logf(sumhm)); }

// d fwhm / d g and d fwhm / d l from the sum's derivatives:
// d fwhm = fwhm d sumhm / (5 sumhm).
inline float fwhm_slope(float dsum, float fwhm, float sumhm)
{
    return ((dsum * 0.2f) * fwhm) / sumhm;
}

// The Lorentzian fraction eta(f) and its derivative dedf, f = l / fwhm.
// Both profiles that use it sum its terms low power first: the
// time-of-flight profile's setup writes the same terms the other way round
// (0.11116 f^3 + (-0.47719 f^2 + 1.36603 f)), which rounds alike, an IEEE sum
// and a negation being exact under exchange of their operands.
struct TchMix {
    float eta;
    float dedf;
};
inline TchMix tch_mix(float f)
{
    const float f2 = f * f;
    return {(1.36603f * f - 0.47719f * f2) + 0.11116f * (f2 * f),
            (1.36603f - 0.95438f * f) + 0.33348f * f2};
}

// The factors of (L - G) in the derivatives through eta: with eta moving as
// f = l / fwhm, d eta / d g = -(f dfdg / fwhm) dedf, and
// d eta / d l = ((1 - f dfdl) / fwhm) dedf.
inline float mix_slope_g(float frac, float dfdg, float fwhm, float dedf)
{
    return -((frac * dfdg) / fwhm) * dedf;
}
inline float mix_slope_l(float frac, float dfdl, float fwhm, float dedf)
{
    return ((1.0f - frac * dfdl) / fwhm) * dedf;
}

// The TCH full width in double of a Gaussian of variance sig, its square
// root floored at sqfloor as the profile floors it, and a Lorentzian of full
// width gam (taken as 0 when negative): the width that places a whole
// pattern's windows, which is no part of any profile's arithmetic.
inline double tch_fwhm_double(double sig, double gam, double sqfloor)
{
    constexpr double coefficients[6] = {1.0, 2.69269, 2.42843, 4.47163, 0.07842, 1.0};
    const double s = sig > sqfloor * sqfloor ? sqrt(sig) : sqfloor;
    const double g = 2.35482 * s;
    const double l = gam > 0.0 ? gam : 0.0;
    double sum = 0.0, gp = g * g * g * g * g, lp = 1.0;
    for (int k = 0; k < 6; ++k) {
        sum += coefficients[k] * gp * lp;
        gp /= g;
        lp *= l;
    }
    return pow(sum, 0.2);
}

}  // namespace kestrane
