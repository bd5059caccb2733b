// The kinds table: each kind's window rule and driver call.
#include "patterns/kinds.h"

#include <math.h>

#include "drivers/drivers.h"
#include "profiles/profiles.h"
#include "profiles/tch.h"

namespace kestrane_patterns {
namespace {

constexpr double kDegree = 0.017453292519943295;  // radians per degree

// ---- window rules ----
//
// The window reaches w widths of the peak beyond its asymmetric part (see
// half_widths in windows): the TCH FWHM f in the abscissa's unit, with the
// widths floored as the profile floors them.

// Height of a Lorentzian at w full widths from its centre, over its maximum:
// the level at which a window of w FWHM cuts the tails.
double tail_level(double w) { return 1.0 / (1.0 + 4.0 * w * w); }

// Lowest (or, above 90 degrees, highest) angle that axial divergence with
// (S + H)/L = sph reaches from a peak at tt degrees: 2phi_min with
// cos(2phi_min) = sqrt(1 + sph^2) cos(2theta).
double fcj_emin(double tt, double sph)
{
    const double cm = sqrt(sph * sph + 1.0) * cos(tt * kDegree);
    if (fabs(cm) <= 1.0) return acos(cm) / kDegree;
    return cm > 0.0 ? 0.0 : 180.0;
}

// sig and gam in centidegrees: the width in degrees.
Reach pseudo_voigt_window(const float* s, double, double)
{
    return {kestrane::tch_fwhm_double(s[0], s[1], 0.001) / 100.0};
}

// Axial divergence spreads the peak towards 2phi_min, on one side.
Reach fcj_window(const float* s, double c, double)
{
    Reach r{kestrane::tch_fwhm_double(s[0], s[1], 0.001) / 100.0};
    const double e = fcj_emin(c, s[2]);
    r.spread = fabs(c - e);
    (e < c ? r.extl : r.extr) = r.spread;
    return r;
}

// The exponential edges, of reach ln 2 / rate, followed down to the level
// of the cut tails on each side.
Reach tof_window(const float* s, double, double w)
{
    Reach r{kestrane::tch_fwhm_double(s[2], s[3] > 1e-5f ? s[3] : 1e-5, 1e-5)};
    const double depth = -log(tail_level(w));
    if (s[0] > 0.0f) {
        r.extl = depth / s[0];
        r.spread += M_LN2 / s[0];
    }
    if (s[1] > 0.0f) {
        r.extr = depth / s[1];
        r.spread += M_LN2 / s[1];
    }
    return r;
}

// ---- driver calls ----

void psvoigt_call(kestrane::ProfileState& s, int n, const float* dtt, float, const float* p,
                  bool deriv, float* const* out)
{
    if (deriv)
        kestrane::pydpsvoigt(s, &n, dtt, &p[0], &p[1], out[0], out[1], out[2], out[3]);
    else
        kestrane::pypsvoigt(s, &n, dtt, &p[0], &p[1], out[0]);
}

void psvfcj_call(kestrane::ProfileState& s, int n, const float* dtt, float ttheta, const float* p,
                 bool deriv, float* const* out)
{
    if (deriv)
        kestrane::pydpsvfcj(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0], out[1], out[2],
                            out[3], out[4]);
    else
        kestrane::pypsvfcj(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0]);
}

void psvfcjo_call(kestrane::ProfileState& s, int n, const float* dtt, float ttheta, const float* p,
                  bool deriv, float* const* out)
{
    if (deriv)
        kestrane::pydpsvfcjo(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0], out[1], out[2],
                             out[3], out[4]);
    else
        kestrane::pypsvfcjo(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0]);
}

void epsvoigt_call(kestrane::ProfileState& s, int n, const float* dtt, float, const float* p,
                   bool deriv, float* const* out)
{
    if (deriv)
        kestrane::pydepsvoigt(s, &n, dtt, &p[0], &p[1], &p[2], &p[3], out[0], out[1], out[2],
                              out[3], out[4], out[5]);
    else
        kestrane::pyepsvoigt(s, &n, dtt, &p[0], &p[1], &p[2], &p[3], out[0]);
}

}  // namespace

// The pseudo-Voigt driver's dprdt is d/d(offset), the others' d/d(position).
const KindRow kinds[kKinds] = {
    {"psvoigt", 2, {"sig", "gam"}, true, -1.0f, pseudo_voigt_window, psvoigt_call},
    {"psvfcj", 3, {"cdsig", "cdgam", "sph"}, true, 1.0f, fcj_window, psvfcj_call},
    {"psvfcjo", 3, {"sig", "gam", "sph"}, true, 1.0f, fcj_window, psvfcjo_call},
    {"epsvoigt", 4, {"alp", "bet", "sig", "gam"}, false, 1.0f, tof_window, epsvoigt_call},
};

}  // namespace kestrane_patterns
