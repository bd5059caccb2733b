// The Jacobian columns of whole patterns: a block of a reflection's rows
// evaluated by its kind's driver and stored, times the intensity, in its
// columns and (for the pattern's sums) its profile.  Used by the schedule,
// which deals the blocks to threads, and by the drivers-only timing.
#pragma once

#include <stdint.h>

#include "common/thread_pool.h"
#include "patterns/pattern.h"

namespace kestrane_patterns {

struct Task {
    int64_t k, r0, r1;  // rows [r0, r1) of reflection k's column
};

// Per-thread storage: offsets and the driver's outputs for one block, and the
// block's profile where the call keeps no profile column; with the thread's
// profile state.  Made and released by make and release, never by an
// exception: a thread's first exception takes thread-local storage of the
// C++ runtime, and where the C library has no memory for it, it ends the
// process.  (The same holds for every allocation on a pool thread.)
struct Scratch {
    float* dtt;
    float* res[kMaxParams];
    double* q;
    DriverState* st;
    Scratch* next;  // in the list of kept storage (see Kept below)

    // Storage for blocks of kMaxBlock rows, or null without memory.
    static Scratch* make();
    static void release(Scratch* s);
};

// The pool threads' kind of storage.
extern const kestrane::LocalKind kScratch;

// The calling threads' storage, kept for their next calls: at most a few,
// the last given back taken first (a thread that calls again soon finds its
// own, its lines still in the cache).
struct Kept {
    static Scratch* get();
    static void give(Scratch* s);
};

// What the blocks of a call write into: in and p's reflections, out, and
// in runs each reflection's profile at its slots in qcol (the intensity's
// column, or storage of the call's own), the pattern summed from there
// (summed_later); else a block's profile goes to the thread's scratch
// and its terms to y at once.
struct Columns {
    const Input& in;
    const Plan& p;
    const Output& out;
    bool deriv = false;
    double* qcol = nullptr;
    bool summed_later = false;
    // Whether the Jacobian's columns (and the intensity's, where qcol is it)
    // are written with streaming stores: results far larger than the cache.
    bool stream = false;
    Columns(const Input& i, const Plan& pl, const Output& o) : in(i), p(pl), out(o) {}
};

// A block of reflection k's column, and its terms of the pattern: each point
// adds the intensity times the profile to its sum.
void run_task(const Columns& s, Scratch& sc, const Task& t);

// Orders a thread's streaming stores (see Columns::stream) before its later
// stores: called by each thread at the end of its share, and before it tells
// another that what it wrote is done.
void end_streams(const Columns& s);

// y += by q.
void axpy(int64_t n, double by, const double* q, double* y);

}  // namespace kestrane_patterns
