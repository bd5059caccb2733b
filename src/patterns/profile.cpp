// Profile evaluation through the array drivers with a state of this thread's
// own.  This shared object carries its own copy of the profile layer, so the
// kestrane module's process-wide state is never touched; the quadrature
// half-sets are shared by the threads, each filled once under the profile
// layer's lock.  Every call starts from a fresh state: it makes its own setup,
// and its results never depend on what ran before on the thread.
#include "patterns/profile.h"

#include "profiles/profiles.h"

namespace kestrane_patterns {

struct ProfileState {
    kestrane::ProfileState s;
};

ProfileState* state_new() { return new ProfileState(); }
void state_free(ProfileState* st) { delete st; }

void profile(Kind kind, ProfileState* st, int n, const float* dtt, float ttheta,
             const float* shape, bool deriv, float* const* out)
{
    kestrane::ProfileState& s = st->s;
    s = kestrane::ProfileState{};
    row(kind).driver(s, n, dtt, ttheta, shape, deriv, out);
}

}  // namespace kestrane_patterns
