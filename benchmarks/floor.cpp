// The value loop of the pseudo-Voigt as plain C++, for benchmarks/run.py,
// which compiles it at run time with -march=native (8 floats a vector with
// AVX2): the same arithmetic in the same order, with the module's exact
// exponential (numerics/expneg.h), but none of the module's argument
// handling, width cache or result arrays.  Its time is the floor of
// pypsvoigt.  Not part of the installed module.  The time-of-flight loops are
// in floor_tof.cpp.
#include <math.h>
#include <stdint.h>

#include "numerics/expneg.h"

namespace {

constexpr int block = 256;

}  // namespace

// The fused variant of the exponential where the compiler's target has
// the instruction (-march=native on a processor with FMA), else the other.
#if defined(__FMA__)
constexpr bool fused = true;
#else
constexpr bool fused = false;
#endif

// f = {lnum, w2, s2, gden, eta, ome}: (2 fwhm)/pi, fwhm^2, the Gaussian
// variance, 2.5066283 fwhm, the Lorentzian fraction and 1 - eta.  As the
// module does: the exponents, exp(-e) of each rounded at once to the
// Gaussian's factor, the values near a rounding midpoint through expf, then
// the values.
extern "C" void floor_psvoigt(int n, const float* dtt, const float* f, float* out)
{
    const float lnum = f[0], w2 = f[1], s2 = f[2], gden = f[3], eta = f[4], ome = f[5];
    for (int base = 0; base < n; base += block) {
        const int m = n - base < block ? n - base : block;
        float x[block];
        float e[block];
        float q[block];
        int64_t near[block];
        for (int j = 0; j < m; ++j) {
            x[j] = 100.0f * dtt[base + j];
            e[j] = ((x[j] * x[j]) * 0.5f) / s2;
        }
        for (int j = 0; j < m; ++j) {
            const double y = kestrane::expneg_one<fused>(e[j], &near[j]);
            q[j] = kestrane::pick(e[j] < 20.0f, 2.35482f * static_cast<float>(y), 4.853646e-9f);
        }
        // The values near a rounding midpoint, found 16 at a time as the
        // module does (the flags padded with zeros to a multiple of 16).
        const int groups = (m + 15) / 16;
        for (int j = m; j < 16 * groups; ++j) near[j] = 0;
        for (int k = 0; k < groups; ++k) {
            int64_t any = 0;
            for (int j = 16 * k; j < 16 * k + 16; ++j) any |= near[j];
            if (any == 0) continue;
            for (int j = 16 * k; j < 16 * k + 16; ++j)
                if (near[j]) q[j] = 2.35482f * expf(-e[j]);
        }
        for (int j = 0; j < m; ++j) {
            const float c = 4.0f * (x[j] * x[j]) + w2;
            out[base + j] = eta * (lnum / c) + ome * (q[j] / gden);
        }
    }
}
