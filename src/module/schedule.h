// The schedule of a driver's call, which is memory policy: every result
// zero-filled just before the driver computes it, and a long pointwise call
// run as calls over pieces of its points, so that the results' zero fill and
// their writes meet in the cache (chunks), or, for calls too large for the
// cache, are computed aside and streamed to memory (streamed pieces).  Every
// result that is a number is the same whatever was called before, so the
// pieces give the results of one call.
#pragma once

#include <string.h>

#include "module/binding.h"

namespace binding {

// A pointwise call of this many points or more runs as calls over chunks of
// kChunk points (the last one takes the remainder, up to 2 kChunk - 1, so
// that no chunk is a call of a few points), each chunk's results zero-filled
// just before its call: the zero fill and the results' writes then meet in
// the cache, where a fill of the whole results would first stream them all
// through memory.  Every result that is a number is the same whatever was
// called before, so the chunks give the results of one call.
constexpr int kChunk = 16384;

// Zero-fills the nr results and calls the driver of r over the n >= 2 kChunk
// points of a pointwise call, in pieces (schedule.cpp); argv holds the
// driver's na arguments, then its results.  Returns what the driver's calls
// return.
int call_long(const Routine& r, void* const* argv, int na, int nr, int n, char* msg, size_t msglen);

// Zero-fills the results and calls the routine's driver with argv (its na
// arguments, then its nr results, all arrays of floats; result i takes
// bytes[i] bytes).  Returns what the driver's call returns.
inline int call_driver(const Routine& r, void* const* argv, int na, int nr, const size_t* bytes,
                       char* msg, size_t msglen)
{
    const int n = r.pointwise ? *static_cast<const int*>(argv[0]) : 0;
    if (n < 2 * kChunk) {
        for (int i = 0; i < nr; ++i) memset(argv[na + i], 0, bytes[i]);
        return r.call(argv, msg, msglen);
    }
    return call_long(r, argv, na, nr, n, msg, msglen);
}

}  // namespace binding
