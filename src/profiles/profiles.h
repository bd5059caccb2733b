// Scalar peak-profile routines: one profile at one point with its
// derivatives.  Every argument is passed by reference.
#pragma once

#include "export.h"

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

}  // namespace kestrane
