// Array drivers: the plain entry points behind the module's routines.
// Arguments by reference, in the order of the routine's parameters followed
// by its results.  A profile driver with a count of 0 or less writes nothing.
#pragma once

#include <stddef.h>

#include "export.h"

KESTRANE_API void pypsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                            float* prfunc);
KESTRANE_API void pydpsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                             float* prfunc, float* dprdt, float* sigpart, float* gampart);

KESTRANE_API void pypsvfcj(const int* npts, const float* dtt, const float* ttheta,
                           const float* cdsig, const float* cdgam, const float* sph,
                           float* prfunc);
KESTRANE_API void pydpsvfcj(const int* npts, const float* dtt, const float* ttheta,
                            const float* cdsig, const float* cdgam, const float* sph,
                            float* prfunc, float* dprdt, float* sigpart, float* gampart,
                            float* slpart);

KESTRANE_API void pypsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                            const float* sig, const float* gam, const float* sph,
                            float* prfunc);
KESTRANE_API void pydpsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                             const float* sig, const float* gam, const float* shl,
                             float* prfunc, float* dprdt, float* sigpart, float* gampart,
                             float* slpart);

KESTRANE_API void pyepsvoigt(const int* npts, const float* dtt, const float* alp, const float* bet,
                             const float* sig, const float* gam, float* prfunc);
KESTRANE_API void pydepsvoigt(const int* npts, const float* dtt, const float* alp,
                              const float* bet, const float* sig, const float* gam,
                              float* prfunc, float* dprdt, float* alppart, float* betpart,
                              float* sigpart, float* gampart);

KESTRANE_API void pygauleg(const float* x1, const float* x2, const int* n, float* gl, float* wt);

KESTRANE_API void pyfinterp(const int* nin, const float* xin, const float* yin, const int* nout,
                            const float* xout, float* yout);

namespace kestrane {

// pyfinterp with its failures reported: returns 0 on success; otherwise the
// call was abandoned before writing yout and msg holds the reason.
int finterp_checked(char* msg, size_t msglen, const int* nin, const float* xin, const float* yin,
                    const int* nout, const float* xout, float* yout);

}  // namespace kestrane
