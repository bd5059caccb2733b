// Copies of computed results into their arrays with streaming (non-temporal)
// stores: each whole cache line of the destination is written without being
// read first and without taking a place in the cache, so that writing results
// far larger than the cache costs one pass to memory instead of a read and a
// later write-back of every line.
// The bytes copied are those of the source, whatever they hold (NaN payloads
// included).
#pragma once

#include <stddef.h>

namespace kestrane {

// dst[0..n) = src[0..n).  The part of dst before its first 64-byte boundary
// and after its last one takes ordinary stores; the whole lines between
// take streaming stores, which are visible to other threads only after
// stream_fence().
void stream_copy(float* dst, const float* src, size_t n);

// Orders every streaming store made so far before any later store.
void stream_fence();

}  // namespace kestrane

// stream_copy followed by stream_fence.  For tests, through the shared library.
extern "C" __attribute__((visibility("default"))) void kestrane_stream_copy(float* dst,
                                                                            const float* src,
                                                                            size_t n);
