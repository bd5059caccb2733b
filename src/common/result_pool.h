// Buffers for the data of an extension's large result arrays (each extension
// of the distribution links a pool of its own): a bounded pool of recently
// freed buffers, whose pages are already mapped, so that a call that follows
// another of about the same size writes its results without page faults,
// where the C library would have handed the freed memory back to the system
// and the next call would fault every page of it in again.
//
// The pool holds at most kPoolSlots buffers and kPoolBytes bytes of them in
// all; a freed buffer that would exceed either displaces the oldest ones or,
// larger than kPoolBytes itself, is released.  A request takes the smallest
// pooled buffer that holds it and is at most twice its size, of several such
// the most recently freed (its lines are the likeliest to be still in the
// cache), else a new one.
// A new buffer of 2 MiB or more is a mapping of its own, in huge pages where
// the kernel grants them, and its capacity is the whole of its 2 MiB
// multiples; a smaller one comes from the C library.  Every buffer carries
// its capacity (and mapping) in a header before the data, so that a free
// needs no size.  After pool_close() (interpreter exit) nothing is kept:
// frees release their buffers at once, so arrays that outlive the module are
// still freed safely.  The functions take a lock of their own and may be
// called from any thread.
#pragma once

#include <stddef.h>

namespace kestrane {

// Results smaller than this come from NumPy's own allocation.
constexpr size_t kPoolMinBytes = size_t(64) << 10;
constexpr int kPoolSlots = 16;
constexpr size_t kPoolBytes = size_t(64) << 20;

void* pool_malloc(size_t size);
void* pool_calloc(size_t nelem, size_t elsize);
void* pool_realloc(void* ptr, size_t new_size);
void pool_free(void* ptr);

// Frees what the pool holds and keeps nothing from then on.
void pool_close();

// Opens the pool; returns whether pool_close() had closed it (the process
// went through an interpreter's exit since).
bool pool_open();

}  // namespace kestrane

// What the pool holds now: its buffers and their bytes (capacities).  For
// tests, through the shared library.
extern "C" __attribute__((visibility("default"))) void kestrane_result_pool_stats(size_t* buffers,
                                                                                  size_t* bytes);
