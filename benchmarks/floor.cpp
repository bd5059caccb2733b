// The value loop of the pseudo-Voigt as plain C++, for benchmarks/run.py,
// which compiles it at run time with -march=native (8 floats a vector with
// AVX2): the same arithmetic in the same order, with the module's exact
// exponential (numerics/expneg.h), but none of the module's argument
// handling, width cache or result arrays.  Its time is the floor of
// pypsvoigt.  Not part of the installed module.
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

// ---- time of flight ----
//
// The values of the back-to-back-exponential pseudo-Voigt, 8 floats a
// vector: the module's setup and exponential integrals of a block
// (tof_setup, expint_points, linked from the module's sources), then one
// straight-line loop per block for both h(x0, y) = e^(x0 + y^2) erfc y, every
// branch of erfc evaluated and one selected, and the combination, with the
// exponentials from expneg and the library's expf only for the lanes outside
// its range or near a rounding midpoint, as the pseudo-Voigt floor does.  The
// arithmetic of each lane is that of the module; none of its argument
// handling or result arrays.  Its time is the floor of pyepsvoigt.

#include "numerics/blocks.h"
#include "numerics/numerics.h"
#include "profiles/profiles.h"

namespace {

constexpr float two_rsqrtpi = 1.1283792f;
constexpr float four_pi = 1.2732395f;
constexpr float pi_f = 3.14159265f;

// erfc(|v|) e^(v^2) (for |v| >= 0.477) or erfc(v) (below), branch-free.
inline float erfc_ratio(float v, float x2, float y)
{
    const float ps = (((0.18577771f * x2 + 3.1611238f) * x2 + 113.86415f) * x2 + 377.48523f) * x2
                     + 3209.3777f;
    const float qs = (((x2 + 23.601292f) * x2 + 244.02464f) * x2 + 1282.6165f) * x2 + 2844.2368f;
    const float se = (y * ps) / qs;
    const float lin = (v * 3209.3777f) / 2844.2368f;
    const float small = y < 1e-10f ? 1.0f - lin : (v > 0.0f ? 1.0f - se : 1.0f + se);
    float n1 = 2.1531154e-08f * y + 0.5641885f;
    float d1 = y + 15.744926f;
    const float a1[7] = {8.88315f, 66.11919f, 298.63513f, 881.9522f, 1712.0476f, 2051.0784f,
                         1230.3394f};
    const float b1[7] = {117.69395f, 537.1811f, 1621.3896f, 3290.7993f, 4362.619f, 3439.3677f,
                         1230.3394f};
    for (int i = 0; i < 7; ++i) {
        n1 = n1 * y + a1[i];
        d1 = d1 * y + b1[i];
    }
    const float z = 1.0f / x2;
    float n2 = -0.016315388f * z + -0.30532664f;
    float d2 = z + 2.5685203f;
    const float a2[4] = {-0.3603449f, -0.12578173f, -0.016083784f, -0.00065874914f};
    const float b2[4] = {1.8729528f, 0.5279051f, 0.06051834f, 0.002335205f};
    for (int i = 0; i < 4; ++i) {
        n2 = n2 * z + a2[i];
        d2 = d2 * z + b2[i];
    }
    const float r2 = ((z * n2) / d2 + 0.56418955f) / y;
    return y < 0.477f ? small : (y <= 4.0f ? n1 / d1 : r2);
}

}  // namespace

// f = {alp, bet, sig, gam}.
extern "C" void floor_epsvoigt(int n, const float* dt, const float* f, float* out)
{
    using namespace kestrane;
    const TofSetup p = tof_setup(f[0], f[1], f[2], tof_gam(f[3]));
    for (int base = 0; base < n; base += tof_block) {
        const int m = n - base < tof_block ? n - base : tof_block;
        const float* x = dt + base;
        float zr[2 * tof_block];
        float zi[2 * tof_block];
        float ei[2 * tof_block];
        for (int j = 0; j < m; ++j) {
            zr[j] = p.a * x[j];
            zi[j] = p.z1i;
            zr[m + j] = -(x[j] * p.b);
            zi[m + j] = p.z2i;
        }
        expint_points(2 * m, zr, zi, nullptr, ei);
        // Lanes 0..m-1 are h(x0, y1), m..2m-1 h(x0, y2): the exponentials
        // e^(-(y^2)) of the tail and e^(x0 + y^2).
        float v[2 * tof_block];
        float x0[tof_block];
        float e1[2 * tof_block];
        float e2[2 * tof_block];
        double q1[2 * tof_block];
        double q2[2 * tof_block];
        int32_t k1[2 * tof_block];
        int32_t k2[2 * tof_block];
        for (int j = 0; j < m; ++j) {
            x0[j] = -(((x[j] * x[j]) * 0.5f) / p.s2);
            v[j] = (x[j] + p.as2) / p.w;
            v[m + j] = (p.bs2 - x[j]) / p.w;
            for (int s = 0; s < 2; ++s) {
                const float vv = v[s * m + j];
                e1[s * m + j] = vv * vv;
                e2[s * m + j] = -(x0[j] + vv * vv);
            }
        }
        expneg(2 * m, e1, q1, k1);
        expneg(2 * m, e2, q2, k2);
        float h[2 * tof_block];
        for (int j = 0; j < 2 * m; ++j) {
            const float vv = v[j];
            const float x2 = vv * vv;
            const float y = fabsf(vv);
            const float r = erfc_ratio(vv, x2, y);
            const float t = static_cast<float>(q1[j]) * r;
            const float ec = y < 0.477f ? r : (vv > 0.0f ? t : 2.0f - t);
            const float erfcv = y >= 6.375f ? (vv > 0.0f ? 0.0f : 2.0f) : ec;
            h[j] = static_cast<float>(q2[j]) * erfcv;
        }
        // The lanes expneg leaves to the library, and the asymptotic form
        // (its exponential is e^x0).
        for (int j = 0; j < 2 * m; ++j)
            if (k1[j] | k2[j] | !(e1[j] < 20.0f) | !(e2[j] >= 0.0f && e2[j] < 20.0f)
                | (v[j] >= 6.0f)) {
                const float vv = v[j];
                const float xj = x0[j < m ? j : j - m];
                h[j] = hfunc_given(xj, vv, hfunc_exp(xj), nullptr);
            }
        for (int j = 0; j < m; ++j) {
            const float gau = (h[j] + h[m + j]) * p.n;
            const float lor = -(((ei[j] + ei[m + j]) * p.n2) / pi_f);
            out[base + j] = p.eta * lor + p.ome * gau;
        }
    }
}
