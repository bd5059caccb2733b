// Scalar peak-profile routines: one profile at one point with its
// derivatives.  Every argument is passed by reference.
#pragma once

#include "export.h"
#include "numerics/quadrature.h"

// TCH pseudo-Voigt at offset dx: sig Gaussian variance, gam Lorentzian FWHM.
// Keeps the process-wide width cache.
KESTRANE_API void psvoigt(const float* dx, const float* sig, const float* gam,
                          float* prfunc, float* dprdx, float* sigpart, float* gampart);

// Unit-area Lorentzian of full width fw and its derivatives.
KESTRANE_API void lorentz(const float* dx, const float* fw,
                          float* lor, float* dlordx, float* dlordfw);

// Pseudo-Voigt with polynomial mixing (value only, no state).
KESTRANE_API void psvoigt2(const float* dx, const float* sig, const float* gam, float* prfunc);

// Pseudo-Voigt broadened by axial divergence (newer FCJ form, degrees).
KESTRANE_API void get_prof_val(const float* sig, const float* gam, const float* asym1,
                               const float* asym2, const float* twoth, const float* twoth0,
                               float* dprdt, float* sigpart, float* gampart,
                               float* asym1part, float* asym2part, float* prfunc);

// Pseudo-Voigt broadened by axial divergence (older FCJ form, centidegrees).
KESTRANE_API void psvfcjo(const float* dx, const float* tth, const float* sig, const float* gam,
                          const float* sl, const float* hl,
                          float* prfunc, float* dprdt, float* sigpart, float* gampart,
                          float* slpart, float* hlpart);

// Pseudo-Voigt convolved with back-to-back exponentials; gam is written back
// with its floored value.
KESTRANE_API void epsvoigt(const float* dt, const float* alp, const float* bet, const float* sig,
                           float* gam, float* prfunc, float* dprdt, float* alppart,
                           float* betpart, float* sigpart, float* gampart);

// exp(x + y^2) erfc(y) and its derivative with respect to y.
KESTRANE_API float hfunc(const float* x, const float* y, const int* iasym, float* dhdy);

namespace kestrane {

// psvoigt at the n offsets dx(1..n) with one sig and gam: element for element
// the results of n calls of psvoigt in order, cache included.  With dprdx null
// only prfunc is computed (sigpart and gampart are then not used either).
void psvoigt_points(int n, const float* dx, const float* sig, const float* gam, float* prfunc,
                    float* dprdx, float* sigpart, float* gampart);

// exp(x) as hfunc takes it (0 at or below -75).
float hfunc_exp(float x);

// hfunc(x, y, iasym = 0) given ex = hfunc_exp(x), which only y >= 6 or the
// derivative uses; with dhdy null the derivative is not formed.
float hfunc_given(float x, float y, float ex, float* dhdy);

// epsvoigt at the n offsets dt(1..n) with one set of parameters: element for
// element the results of n calls of epsvoigt in order (with gam floored by the
// first).  With dprdt null only prfunc is computed.
void epsvoigt_points(int n, const float* dt, const float* alp, const float* bet,
                     const float* sig, const float* gam, float* prfunc, float* dprdt,
                     float* alppart, float* betpart, float* sigpart, float* gampart);

// What psvfcjo forms from the geometry alone (tth, gam, sl, hl), per
// quadrature point j of the half-set: the offset 100 t_j, the weight w_j,
// d t_j / d sh, h_j = w_j W(t_j) and the ratio derivatives of W(t_j); and the
// sums over j of h, w ga and w gb.  With plain set (sl = hl = 0) only tth is set.
struct PsvfcjoSetup {
    float tth;
    bool plain;
    int nh;
    float tc[kMaxPoints / 2], w[kMaxPoints / 2], f[kMaxPoints / 2], h[kMaxPoints / 2],
        ga[kMaxPoints / 2], gb[kMaxPoints / 2];
    float sw, sa, sb;
};

void psvfcjo_setup(const float* tth, const float* gam, const float* sl, const float* hl,
                   PsvfcjoSetup& s);

// psvfcjo at the n offsets dx(1..n) with the geometry of s (formed by
// psvfcjo_setup from the same tth, gam, sl and hl): element for element the
// results of n calls of psvfcjo.  With dprdt null only prfunc is computed;
// hlpart may be null.
void psvfcjo_points(const PsvfcjoSetup& s, int n, const float* dx, const float* sig,
                    const float* gam, const float* sl, const float* hl, float* prfunc,
                    float* dprdt, float* sigpart, float* gampart, float* slpart, float* hlpart);

// prof_val (the newer FCJ form) at the n points twoth(1..n) of one peak:
// element for element the results of n calls of get_prof_val in order, and
// its setup state, half-set cache and psvoigt's width cache left as those
// calls leave them.  asym2part is not formed; with dprdt null only prfunc is.
void prof_val_points(int n, const float* twoth, const float* sig, const float* gam,
                     const float* asym1, const float* asym2, const float* twoth0,
                     float* prfunc, float* dprdt, float* sigpart, float* gampart,
                     float* asym1part);

}  // namespace kestrane
