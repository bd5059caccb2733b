// The one process-wide state of the profile routines, behind the module's
// routines and the plain entry points.  Constant-initialised: it holds its
// load-time values before any code runs.
#include "profiles/profiles.h"

namespace kestrane {
namespace {

ProfileState the_state;

}  // namespace

ProfileState& process_state() { return the_state; }

}  // namespace kestrane
