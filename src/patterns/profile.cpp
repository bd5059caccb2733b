// Profile evaluation through the array drivers with a state of this thread's
// own.  This shared object carries its own copy of the profile layer, so the
// kestrane module's process-wide state is never touched; the quadrature
// half-sets are shared by the threads, each filled once under the profile
// layer's lock.  Every call starts from a fresh state: it makes its own setup,
// and its results never depend on what ran before on the thread.
#include "patterns/profile.h"

#include "profiles/profiles.h"

#include <stddef.h>
#include <stdlib.h>

#include <new>

namespace kestrane_patterns {

struct DriverState {
    kestrane::ProfileState s;
};

// Made without an exception (see Scratch in pattern.cpp).
DriverState* state_new()
{
    static_assert(alignof(DriverState) <= alignof(max_align_t), "malloc's alignment");
    void* at = malloc(sizeof(DriverState));
    return at ? new (at) DriverState() : nullptr;
}

void state_free(DriverState* st)
{
    if (!st) return;
    st->~DriverState();
    free(st);
}

void profile(Kind kind, DriverState* st, int n, const float* dtt, float ttheta, const float* shape,
             bool deriv, float* const* out)
{
    kestrane::forget(st->s);
    row(kind).driver(st->s, n, dtt, ttheta, shape, deriv, out);
}

}  // namespace kestrane_patterns
