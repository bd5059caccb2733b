// The schedule of the array code: the block sizes, and the one blocked loop.
//
// Every block path keeps its scratch in fixed arrays on the stack (nothing is
// allocated), sized by these constants:
// - driver_block: offsets converted to the profile's units per block (the
//   drivers of the pseudo-Voigt and both FCJ forms).
// - few_points: calls of this many points or fewer cost more in the block
//   machinery of the FCJ and time-of-flight forms than they save; the
//   drivers take them point by point through the scalar routine.
// - psvoigt_block: offsets per pass of the pseudo-Voigt kernel; its
//   exponents, Gaussian factors and 8-byte rounding flags stay in the
//   first-level cache.
// - fcj_batch / fcj_most (fcjo_batch / fcjo_most for the older form): points
//   times half-set points, and points, of one batch of the FCJ block paths;
//   the pseudo-Voigt of a whole batch is taken at once, then its sums side
//   by side.
// - expint_block: arguments of one call of expint_points; the time-of-flight
//   path passes two per offset, so it takes tof_block offsets at a time.
#pragma once

namespace kestrane {

constexpr int driver_block = 512;
constexpr int few_points = 2;
constexpr int psvoigt_block = 256;
constexpr int fcj_batch = 4096;
constexpr int fcj_most = 256;
constexpr int fcjo_batch = 2048;
constexpr int fcjo_most = 256;
constexpr int expint_block = 512;
constexpr int tof_block = expint_block / 2;

// body(base, m) for the blocks [base, base + m) of [0, n), blocks of at most
// size items in order; nothing for n <= 0.  The start of the next block is
// the start of this one plus the length just done, so it never passes n and
// the count may be any int up to INT_MAX (a step of size past n would
// overflow there).
template <typename Body>
__attribute__((always_inline)) inline void for_blocks(int n, int size, Body&& body)
{
    for (int base = 0; base < n;) {
        const int m = n - base < size ? n - base : size;
        body(base, m);
        base += m;
    }
}

// Items of one batch when nh values are formed per item and a batch holds at
// most batch values and most items: a whole number of vectors of 16 items
// where that fits.
constexpr int batch_items(int nh, int batch, int most)
{
    int per = batch / nh < most ? batch / nh : most;
    if (per >= 16) per -= per % 16;
    return per;
}

}  // namespace kestrane
