// The long-call schedule: chunks of points for calls that fit in the cache,
// streamed pieces for those that do not (see schedule.h).  Out of line, in a
// file of its own: it serves calls of 32768 points or more only, and inlined
// into the call it made the compiler split the call's path in two, a call
// more on the path of every call (some 2 % of a one-point call).
#include "module/schedule.h"

#include "common/stream_copy.h"

namespace binding {

namespace {

// A pointwise call whose input and results together take this many bytes or
// more cannot keep them in a core's share of the caches (512 KiB of L2 and
// some 4 MiB of a shared L3 on the machine it was tuned on), so its results
// go to memory whatever the stores.  It runs in pieces of kPieceFloats / nr
// points for nr results, a whole number of the drivers' blocks of 512 points
// (3072 points for one result, 512 for four to six), each computed into
// zero-filled scratch rows that together stay in the L1 cache and then copied
// to the results with streaming stores (common/stream_copy.h): no line of a
// result is read from memory before it is written, and none is filled with
// zeros there.  Longer pieces for fewer results spread the driver's setup of
// a call over more points (the older FCJ form's value alone, at 10^6 points,
// took 6 % less time than with pieces of 512 points); with four results or
// more, rows of more than 512 points no longer stay in L1 (pydpsvoigt took 6 %
// more with pieces of 1536 points).  Smaller calls keep ordinary stores, which leave
// their results in the cache for the caller to read.  Either way each point's
// results are zero-filled just before the driver computes them, so they are
// those of one call.
constexpr size_t kStreamBytes = size_t(4) << 20;
constexpr int kPieceFloats = 3072;  // 12 KiB of results a piece
constexpr int kPieceStep = 512;     // the drivers' block (numerics/blocks.h)

// The rows of nr results, each of 2 piece_points(nr) floats: the last piece
// takes up to 2 piece_points(nr) - 1 points.
alignas(64) float scratch[2 * kPieceFloats];

int piece_points(int nr) { return kPieceFloats / nr / kPieceStep * kPieceStep; }
static_assert(kPieceFloats / kMaxResults >= kPieceStep, "every driver's piece holds one block");

// The scratch row of result i for pieces of `size` points.
float* scratch_row(int i, int size) { return scratch + 2 * size * i; }

// Calls the driver over consecutive pieces of the n points, of `size` points
// each but the last (the remainder, up to 2 size - 1).  Each piece's results
// are zero-filled just before its call: in place, or with `streamed` in the
// scratch rows, which are then copied to the results.  argv holds the
// driver's arguments, then its nr results.
int call_pieces(const Routine& r, void* const* argv, int na, int nr, int n, int size, bool streamed,
                char* msg, size_t msglen)
{
    void* part[kMaxArgs + kMaxResults];
    memcpy(part, argv, sizeof part[0] * static_cast<size_t>(na + nr));
    int count;
    part[0] = &count;
    int rc = 0;
    for (int base = 0; base < n && rc == 0;) {
        count = n - base < 2 * size ? n - base : size;
        const size_t bytes = static_cast<size_t>(count) * sizeof(float);
        for (int i = 0; i < na; ++i)
            if (r.args[i].kind == ArgKind::Array) part[i] = static_cast<float*>(argv[i]) + base;
        for (int i = 0; i < nr; ++i) {
            float* res = streamed ? scratch_row(i, size) : static_cast<float*>(argv[na + i]) + base;
            memset(res, 0, bytes);
            part[na + i] = res;
        }
        rc = r.call(part, msg, msglen);
        if (streamed && rc == 0)
            for (int i = 0; i < nr; ++i)
                kestrane::stream_copy(static_cast<float*>(argv[na + i]) + base,
                                      scratch_row(i, size), static_cast<size_t>(count));
        base += count;  // the piece just done: never past n
    }
    if (streamed) kestrane::stream_fence();
    return rc;
}

}  // namespace

int call_long(const Routine& r, void* const* argv, int na, int nr, int n, char* msg, size_t msglen)
{
    int arrays = nr;
    for (int i = 0; i < na; ++i)
        if (r.args[i].kind == ArgKind::Array) ++arrays;
    if (static_cast<size_t>(n) * sizeof(float) * static_cast<size_t>(arrays) >= kStreamBytes)
        return call_pieces(r, argv, na, nr, n, piece_points(nr), true, msg, msglen);
    return call_pieces(r, argv, na, nr, n, kChunk, false, msg, msglen);
}

}  // namespace binding
