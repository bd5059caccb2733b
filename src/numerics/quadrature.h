// The quadrature size table and the half-set cache of the axial-divergence
// profiles.  Each owning routine keeps one HalfSetCache in its own file,
// shared by every caller in the process; each size is filled once, under the
// cache's lock, and read without it once marked filled.
#pragma once

#include <atomic>
#include <mutex>

namespace kestrane {

constexpr int kSizes = 34;

// Allowed Gauss-Legendre point counts, ascending.
constexpr int nterms[kSizes] = {2,   4,   6,   8,   10,  12,  14,  16,  18,  20,  22,  24,
                                26,  28,  30,  40,  50,  60,  70,  80,  90,  100, 110, 120,
                                140, 160, 180, 200, 220, 240, 260, 280, 300, 400};

// First slot of each size's half-set in the packed store:
// fstterm[0] = 0, fstterm[p] = fstterm[p-1] + nterms[p-1]/2.
constexpr int fstterm[kSizes] = {0,   1,   3,   6,   10,  15,  21,   28,   36,   45,  55,  66,
                                 78,  91,  105, 120, 140, 165, 195,  230,  270,  315, 365, 420,
                                 480, 550, 630, 720, 820, 930, 1050, 1180, 1320, 1470};

constexpr int kPackedSlots = 1670;  // all 34 half-sets together
constexpr int kMaxPoints = 400;     // the largest size

// Positive halves of the rules in nterms, packed; calclfg[p] once filled.
struct HalfSetCache {
    std::atomic<bool> calclfg[kSizes] = {};
    std::mutex fill;
    float xp[kPackedSlots];
    float wp[kPackedSlots];
};

// Table position (0-based) for a wanted number of points given as a float:
// truncated toward zero, the first size not below it, 400 above 300 (also
// beyond the 32-bit range), 2 points for anything of 2 or less or not a number.
int select_size(float wanted);

// Abscissas (0, 1), ascending, and weights of the half-set at position p,
// computed with gauleg on [-1, 1] on first use (by one thread, whichever
// asks first; the others wait for it).
void halfset(HalfSetCache& cache, int p, const float*& x, const float*& w);

}  // namespace kestrane
