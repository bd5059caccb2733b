// The one blocked loop of the array code: n items taken in blocks of at most
// size items, in order.  The start of the next block is the start of this one
// plus the length just done, so it never passes n and the count may be any
// int up to INT_MAX (a step of size past n would overflow there).
#pragma once

namespace kestrane {

// body(base, m) for the blocks [base, base + m) of [0, n); nothing for n <= 0.
template <typename Body>
__attribute__((always_inline)) inline void for_blocks(int n, int size, Body&& body)
{
    for (int base = 0; base < n;) {
        const int m = n - base < size ? n - base : size;
        body(base, m);
        base += m;
    }
}

}  // namespace kestrane
