// Every profile evaluation of the whole-pattern module goes through here: one
// peak at n offsets, exactly as the array driver of its kind returns it when
// the call makes its own setup (as a call following one at another peak
// position does).
#pragma once

#include "patterns/kinds.h"

namespace kestrane_patterns {

// The profile state of one thread (the drivers' caller-owned state); each
// call of profile starts it afresh.  Made with state_new (null without
// memory), released with state_free.
struct DriverState;
DriverState* state_new();
void state_free(DriverState* st);

// The peak at position ttheta (degrees; read by the axial-divergence kinds
// only) with the kind's shape parameters shape[0..row(kind).nshape), at the n offsets
// dtt(1..n) in the driver's units.  out[0] receives prfunc; with deriv also
// out[1] = the driver's dprdt and out[2 + j] = the derivative with respect to
// shape parameter j, each in the driver's units and sign.  n is at most
// kMaxBlock.
constexpr int kMaxBlock = 4096;
void profile(Kind kind, DriverState* st, int n, const float* dtt, float ttheta, const float* shape,
             bool deriv, float* const* out);

}  // namespace kestrane_patterns
