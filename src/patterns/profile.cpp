// Profile evaluation through the plain array drivers.  The drivers keep their
// caches (the pseudo-Voigt width cache, the newer FCJ form's setup) in this
// shared object's own copy of the profile layer, so the kestrane module's
// caches are never touched.  Until each thread holds a profile state of its
// own, every call is serialised on one lock and starts by moving those caches
// away from the call's own parameters, so that the call refreshes them itself
// and its results never depend on what ran before.
#include "patterns/profile.h"

#include <mutex>

#include "drivers/drivers.h"

namespace kestrane_patterns {

struct ProfileState {
    int unused;
};

ProfileState* state_new() { return new ProfileState(); }
void state_free(ProfileState* st) { delete st; }

namespace {

std::mutex driver_lock;

// A value at least 1 away from v (for finite v): a width cache keyed on v
// refreshes on the next call with v.
float away(float v) { return v > 0.0f ? -1.0f : 1.0f; }

// One point of the pseudo-Voigt with a Gaussian variance far from sig: the
// width cache then refreshes on the next call with sig.
void flush_widths(float sig, float gam)
{
    const int one = 1;
    const float zero = 0.0f, fsig = away(sig);
    float v;
    pypsvoigt(&one, &zero, &fsig, &gam, &v);
}

// One point of the newer FCJ form at another peak position and another
// variance: its setup and the width cache both run again on the next call.
void flush_fcj(float ttheta, float cdsig, float cdgam)
{
    const int one = 1;
    const float zero = 0.0f;
    const float fttheta = ttheta < 50.0f ? 60.0f : 40.0f;
    const float fcdsig = away(cdsig / 10000.0f) * 10000.0f;
    const float fsph = 0.01f;
    float v;
    pypsvfcj(&one, &zero, &fttheta, &fcdsig, &cdgam, &fsph, &v);
}

}  // namespace

void profile(Kind kind, ProfileState*, int n, const float* dtt, float ttheta,
             const float* shape, bool deriv, float* const* out)
{
    const float* p = shape;
    std::lock_guard<std::mutex> hold(driver_lock);
    switch (kind) {
    case Kind::psvoigt:
        flush_widths(p[0], p[1]);
        if (deriv)
            pydpsvoigt(&n, dtt, &p[0], &p[1], out[0], out[1], out[2], out[3]);
        else
            pypsvoigt(&n, dtt, &p[0], &p[1], out[0]);
        break;
    case Kind::psvfcj:
        flush_fcj(ttheta, p[0], p[1]);
        if (deriv)
            pydpsvfcj(&n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0], out[1], out[2], out[3],
                      out[4]);
        else
            pypsvfcj(&n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0]);
        break;
    case Kind::psvfcjo:
        flush_widths(p[0], p[1]);
        if (deriv)
            pydpsvfcjo(&n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0], out[1], out[2], out[3],
                       out[4]);
        else
            pypsvfcjo(&n, dtt, &ttheta, &p[0], &p[1], &p[2], out[0]);
        break;
    case Kind::epsvoigt:  // keeps no state
        if (deriv)
            pydepsvoigt(&n, dtt, &p[0], &p[1], &p[2], &p[3], out[0], out[1], out[2], out[3],
                        out[4], out[5]);
        else
            pyepsvoigt(&n, dtt, &p[0], &p[1], &p[2], &p[3], out[0]);
        break;
    }
}

}  // namespace kestrane_patterns
