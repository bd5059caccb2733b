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

// f = {lnum, w2, s2, gden, eta, ome}: (2 fwhm)/pi, fwhm^2, the Gaussian
// variance, 2.5066283 fwhm, the Lorentzian fraction and 1 - eta.
extern "C" void floor_psvoigt(int n, const float* dtt, const float* f, float* out)
{
    const float lnum = f[0], w2 = f[1], s2 = f[2], gden = f[3], eta = f[4], ome = f[5];
    for (int base = 0; base < n; base += block) {
        const int m = n - base < block ? n - base : block;
        float x[block];
        float e[block];
        double y[block];
        int32_t near[block];
        for (int j = 0; j < m; ++j) {
            x[j] = 100.0f * dtt[base + j];
            e[j] = ((x[j] * x[j]) * 0.5f) / s2;
        }
        kestrane::expneg(m, e, y, near);
        for (int j = 0; j < m; ++j) {
            const float q = e[j] < 20.0f ? 2.35482f * static_cast<float>(y[j]) : 4.853646e-9f;
            const float c = 4.0f * (x[j] * x[j]) + w2;
            out[base + j] = eta * (lnum / c) + ome * (q / gden);
        }
        // The values near a rounding midpoint, found 16 at a time as the module does.
        for (int g = 0; g < m; g += 16) {
            const int end = m - g < 16 ? m : g + 16;
            int32_t any = 0;
            for (int j = g; j < end; ++j) any |= near[j];
            if (any == 0) continue;
            for (int j = g; j < end; ++j)
                if (near[j]) {
                    const float q = 2.35482f * expf(-e[j]);
                    const float c = 4.0f * (x[j] * x[j]) + w2;
                    out[base + j] = eta * (lnum / c) + ome * (q / gden);
                }
        }
    }
}
