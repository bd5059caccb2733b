// Whole-pattern evaluation: many reflections of one profile kind over one
// set of sorted abscissae, with the Jacobian, on a pool of threads.
//
// Each reflection (and, with a doublet, its second component) is evaluated
// over its window, the contiguous run of abscissae within
//   [pos - (w width + low-side extent), pos + (w width + high-side extent)],
// the width being the TCH FWHM, widened where an asymmetric part lowers the
// maximum, and the extents the reach of that part (its kind's window rule),
// as the kind's driver evaluates it for dtt = float(x - pos), formed in double
// and rounded once.  The pattern at each point is the sum over reflections in
// index order of the intensity times the profile (on one thread each term
// added as soon as the reflection's block is evaluated; on several, most
// terms as soon as made, the others once the reflections before them that
// meet the point have added theirs).  The results do not depend on
// the number of threads, nor on anything that ran before.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "common/thread_pool.h"
#include "patterns/profile.h"

namespace kestrane_patterns {

constexpr int kMaxParams = 2 + kMaxShape;  // position, intensity, shape

// The most threads that a call runs on, the calling thread among them; how a
// call ends; the calling thread's poll (common/thread_pool.h).
using kestrane::kCancelled;
using kestrane::kDone;
using kestrane::kMaxThreads;
using kestrane::kNoMemory;
using kestrane::Poll;
using kestrane::Status;
using kestrane::usable_threads;

struct Input {
    Kind kind;
    int64_t npts;
    const double* x;  // npts abscissae, ascending
    int64_t nrefl;
    const double* pos;              // nrefl positions
    const double* intensity;        // nrefl intensities
    const float* shape[kMaxShape];  // row(kind).nshape arrays of nrefl values
    double window;                  // half-width in FWHM
    bool doublet;
    double lambda_ratio;  // second wavelength over the first
    double ratio;         // intensity of the second component over the first
    // Held windows: each component's rows of an earlier call, lo1, hi1, lo2,
    // hi2 (nrefl values each; the second pair read with a doublet only), or
    // all null for windows formed from the positions and widths.
    const int64_t* held[4];
};

// The windows: rows [lo, hi) of each reflection's column, the union of its
// components' windows, and the column's first slot start[k] (start[nrefl] is
// the number of stored entries).
struct Plan {
    std::vector<int64_t> lo, hi, start;
    std::vector<int64_t> lo1, hi1, lo2, hi2;  // each component's own rows
    std::vector<double> pos2, dpos2;          // second component: 2theta and d/d(2theta1)
};

// The second component of a doublet: the angle *tt2 (degrees) at which
// Bragg's law puts a reflection at tt1 for the wavelength r times the first,
// and d tt2 / d tt1.  False (nothing written) where there is none, r sin(theta1)
// not below 1 in magnitude.
bool bragg2(double tt1, double r, double* tt2, double* dtt2);

// Checks the input and forms the windows (on up to nthreads threads of the
// pool), or takes the held ones, each row range checked against the points.
// Returns 0, or 1 with a message.
int plan(const Input& in, Plan& p, char* msg, size_t msglen, int nthreads);

// The thread count for plan's windows of nrefl reflections over npts
// points, on at most cap threads (a call's count, where it gives one): one
// thread where more would cost more than they save.
int window_threads(int64_t npts, int64_t nrefl, int cap);

// Where the results go.  y: npts values, the sum of the intensities times the
// profiles.  profile, when non-null: start[nrefl] values, each reflection's
// profile over its rows (with a doublet p1 + ratio p2), which is also the
// Jacobian column of its intensity.  With jac[j] non-null for some j (0
// position, 2 + s shape parameter s; jac[1] is not written, profile is that
// column), the Jacobian column entries of that parameter, the intensity times
// the derivative of the profile.  rows, when non-null, receives the row of
// every entry.
struct Output {
    double* y;
    double* profile;
    double* jac[kMaxParams];
    int32_t* rows;
};

// Runs the evaluation on the calling thread and up to nthreads - 1 threads
// of the module's pool (kept between calls, each thread with its own profile
// state; fewer where threads cannot be started), the calling thread calling
// poll between its pieces of work and while it waits.  On several threads a
// call with no profile output takes storage for the profiles from the result
// pool for its duration.  Cancelled work leaves the outputs partly written.
Status evaluate(const Input& in, const Plan& p, const Output& out, int nthreads, Poll poll,
                void* ctx);

// The default thread count of a call of the kind that evaluates rows window
// rows in all, on at most cap threads: one thread below the kind's
// kMinRows, where handing work to the pool's threads costs more than they
// save; above, one thread for each kRowsPerThread rows of the kind, and at
// least four.
int threads_for(Kind kind, int64_t rows, int cap);

// Ends the threads of the pool, once the work queued for them is done (at
// the interpreter's exit); a later evaluate starts new ones.
void stop_threads();

// The time (seconds) of the profile evaluations alone that evaluate makes on
// one thread, the same driver calls over the same blocks, with nothing
// stored: the floor under a whole-pattern call.  -1 without memory.
double drivers_time(const Input& in, const Plan& p, bool deriv);

}  // namespace kestrane_patterns
