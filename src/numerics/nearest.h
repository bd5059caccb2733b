// The integer nearest to a non-negative float, halves away from zero, as
// lroundf gives it, in arithmetic the vectoriser takes.
//
// For 0 <= r < 2^31 the conversion i = (int) r truncates exactly, i is a
// float again (the integer part of a float is one), and r - i in [0, 1) is
// exact (a multiple of the last place of r below 1), so
//   round(r) = i + (r - i >= 1/2)
// with no rounding anywhere.  benchmarks/verify_nearest.cpp compares it with
// lroundf for every float in [0, 2^31): 0 mismatches.  r must be a number in
// that range (the conversion of anything else is undefined).
#pragma once

namespace kestrane {

inline int nearest(float r)
{
    const int i = static_cast<int>(r);
    return i + ((r - static_cast<float>(i)) >= 0.5f ? 1 : 0);
}

}  // namespace kestrane
