// Array drivers: the plain entry points behind the module's routines.
// Arguments by reference, in the order of the routine's parameters followed
// by its results.  A profile driver with a count of 0 or less writes nothing.
#pragma once

#include <stddef.h>

#include "export.h"
#include "profiles/profiles.h"

KESTRANE_API void pypsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                            float* prfunc);
KESTRANE_API void pydpsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                             float* prfunc, float* dprdt, float* sigpart, float* gampart);

KESTRANE_API void pypsvfcj(const int* npts, const float* dtt, const float* ttheta,
                           const float* cdsig, const float* cdgam, const float* sph, float* prfunc);
KESTRANE_API void pydpsvfcj(const int* npts, const float* dtt, const float* ttheta,
                            const float* cdsig, const float* cdgam, const float* sph, float* prfunc,
                            float* dprdt, float* sigpart, float* gampart, float* slpart);

KESTRANE_API void pypsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                            const float* sig, const float* gam, const float* sph, float* prfunc);
KESTRANE_API void pydpsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                             const float* sig, const float* gam, const float* shl, float* prfunc,
                             float* dprdt, float* sigpart, float* gampart, float* slpart);

KESTRANE_API void pyepsvoigt(const int* npts, const float* dtt, const float* alp, const float* bet,
                             const float* sig, const float* gam, float* prfunc);
KESTRANE_API void pydepsvoigt(const int* npts, const float* dtt, const float* alp, const float* bet,
                              const float* sig, const float* gam, float* prfunc, float* dprdt,
                              float* alppart, float* betpart, float* sigpart, float* gampart);

KESTRANE_API void pygauleg(const float* x1, const float* x2, const int* n, float* gl, float* wt);

KESTRANE_API void pyfinterp(const int* nin, const float* xin, const float* yin, const int* nout,
                            const float* xout, float* yout);

namespace kestrane {

// The eight profile drivers with a state of the caller's own.
//
// Each takes a kestrane::ProfileState (profiles/profiles.h: psvoigt's width
// cache and the newer FCJ form's setup) and then the arguments of the plain
// driver of the same name.  The plain drivers are these with the one
// process-wide state; with a state of its own, a caller gets, bit for bit,
// the results the plain driver gives for the same arguments after the same
// earlier calls on that state.  A state is used by one thread at a time;
// threads with states of their own may run at once (the quadrature
// half-sets they share are filled once, under a lock).  A state starts as
// ProfileState{} and needs no cleanup.
void pypsvoigt(ProfileState& st, const int* npts, const float* dtt, const float* sig,
               const float* gam, float* prfunc);
void pydpsvoigt(ProfileState& st, const int* npts, const float* dtt, const float* sig,
                const float* gam, float* prfunc, float* dprdt, float* sigpart, float* gampart);
void pypsvfcj(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
              const float* cdsig, const float* cdgam, const float* sph, float* prfunc);
void pydpsvfcj(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
               const float* cdsig, const float* cdgam, const float* sph, float* prfunc,
               float* dprdt, float* sigpart, float* gampart, float* slpart);
void pypsvfcjo(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
               const float* sig, const float* gam, const float* sph, float* prfunc);
void pydpsvfcjo(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
                const float* sig, const float* gam, const float* shl, float* prfunc, float* dprdt,
                float* sigpart, float* gampart, float* slpart);
void pyepsvoigt(ProfileState& st, const int* npts, const float* dtt, const float* alp,
                const float* bet, const float* sig, const float* gam, float* prfunc);
void pydepsvoigt(ProfileState& st, const int* npts, const float* dtt, const float* alp,
                 const float* bet, const float* sig, const float* gam, float* prfunc, float* dprdt,
                 float* alppart, float* betpart, float* sigpart, float* gampart);

// pyfinterp with its failures reported: returns 0 on success; otherwise the
// call was abandoned before writing yout and msg holds the reason.
int finterp_checked(char* msg, size_t msglen, const int* nin, const float* xin, const float* yin,
                    const int* nout, const float* xout, float* yout);

}  // namespace kestrane
