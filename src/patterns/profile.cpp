// Profile evaluation through the array drivers with a state of this thread's
// own.  This shared object carries its own copy of the profile layer, so the
// kestrane module's process-wide state is never touched; the quadrature
// half-sets are shared by the threads, each filled once under the profile
// layer's lock.  Every call starts from a fresh state: it makes its own setup,
// and its results never depend on what ran before on the thread.
#include "patterns/profile.h"

#include "drivers/drivers.h"
#include "profiles/profiles.h"

#include <stddef.h>
#include <stdlib.h>

#include <new>

namespace kestrane_patterns {

struct ProfileState {
    kestrane::ProfileState s;
};

// Made without an exception (see Scratch in pattern.cpp).
ProfileState* state_new()
{
    static_assert(alignof(ProfileState) <= alignof(max_align_t), "malloc's alignment");
    void* at = malloc(sizeof(ProfileState));
    return at ? new (at) ProfileState() : nullptr;
}

void state_free(ProfileState* st)
{
    if (!st) return;
    st->~ProfileState();
    free(st);
}

void profile(Kind kind, ProfileState* st, int n, const float* dtt, float ttheta,
             const float* shape, bool deriv, float* const* out)
{
    const float* p = shape;
    kestrane::ProfileState& s = st->s;
    s = kestrane::ProfileState{};
    switch (kind) {
    case Kind::psvoigt:
        if (deriv)
            kestrane::pydpsvoigt(s, &n, dtt, &p[0], &p[1], out[0], out[1], out[2], out[3]);
        else
            kestrane::pypsvoigt(s, &n, dtt, &p[0], &p[1], out[0]);
        break;
    case Kind::psvfcj:
        if (deriv)
            kestrane::pydpsvfcj(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0], out[1], out[2],
                                out[3], out[4]);
        else
            kestrane::pypsvfcj(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0]);
        break;
    case Kind::psvfcjo:
        if (deriv)
            kestrane::pydpsvfcjo(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0], out[1],
                                 out[2], out[3], out[4]);
        else
            kestrane::pypsvfcjo(s, &n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0]);
        break;
    case Kind::epsvoigt:
        if (deriv)
            kestrane::pydepsvoigt(s, &n, dtt, &p[0], &p[1], &p[2], &p[3], out[0], out[1],
                                  out[2], out[3], out[4], out[5]);
        else
            kestrane::pyepsvoigt(s, &n, dtt, &p[0], &p[1], &p[2], &p[3], out[0]);
        break;
    }
}

}  // namespace kestrane_patterns
