// The time-of-flight profile (values, and values with the five derivatives)
// as a C programmer writes it 8 floats a vector, for benchmarks/run.py, which
// compiles it at run time with
//   -O3 -march=native -fopenmp-simd -fno-math-errno -fno-trapping-math
//   -fno-builtin-sinf -fno-builtin-cosf -ffp-contract=off
// (no errno, so that the calls can be vector calls; no trapping, so that the
// selections of branches become blends; sinf and cosf not merged into a
// scalar sincosf; no contraction, so that the arithmetic is the module's).
// The algorithm is the module's: the same region test, depths, series and
// continued fraction of the exponential integral (the arguments of a block
// ordered by depth so that the live ones are a prefix), the same branches of
// erfc and h, each evaluated and one selected, and the same per-point
// formulas in the same order.  What differs is the library: logf, expf,
// atan2f, sinf and cosf are declared with their vector forms below, so that
// every loop that calls them runs 8 lanes a call of the C library's vector
// mathematics (_ZGVdN8v_logf and so on, which are not the scalar functions
// to the bit), and the depths round through kestrane::nearest.  Its
// results agree with the module's to the tolerance run.py states, not to the
// bit.  Only the setup of the widths (once per call) is the module's own
// tof_setup.  Its time is the floor of pyepsvoigt and pydepsvoigt; not part
// of the installed module.
#include <math.h>
#include <string.h>

#include "numerics/nearest.h"
#include "profiles/profiles.h"

// The vector forms of the C library's single-precision functions: with these
// declarations (the ones the C library's header makes only under fast-math)
// and -fno-math-errno, the compiler calls the 8-lane forms in simd loops.
extern "C" {
__attribute__((simd("notinbranch"))) float logf(float) noexcept;
__attribute__((simd("notinbranch"))) float expf(float) noexcept;
__attribute__((simd("notinbranch"))) float sinf(float) noexcept;
__attribute__((simd("notinbranch"))) float cosf(float) noexcept;
__attribute__((simd("notinbranch"))) float atan2f(float, float) noexcept;
}

namespace {

using kestrane::TofSetup;

constexpr int block = 256;             // offsets of one block
constexpr int lanes = 2 * block;       // two exponential integrals and two h per offset
constexpr int max_fraction = 512 + 4;  // deepest continued fraction
constexpr float pi_f = 3.1415927f;

using kestrane::nearest;

// order = 0..cnt-1 by depth, descending; live[k] = number of depth >= k.
void by_depth(int cnt, const int* depth, int maxd, int* order, int* live)
{
    for (int k = 0; k <= maxd + 1; ++k) live[k] = 0;
    for (int i = 0; i < cnt; ++i) ++live[depth[i]];
    int above = 0;
    for (int k = maxd; k >= 0; --k) {
        const int c = live[k];
        live[k] = above;
        above += c;
    }
    for (int i = 0; i < cnt; ++i) order[live[depth[i]]++] = i;
}

// e^z E1(z) at the lanes zr, zi (n <= lanes); er may be null.  The lanes of
// each form are ordered by depth, deepest first, so that the ones still
// running at each step of its recurrence are a prefix.
void expint_lanes(int n, const float* zr, const float* zi, float* er, float* ei)
{
    int sdepth[lanes], fdepth[lanes];
    int ser[lanes];
#pragma omp simd
    for (int j = 0; j < n; ++j) {
        const float x = zr[j];
        const float y = zi[j];
        const float r = sqrtf(x * x + y * y);
        ser[j] = r < 4.0f || (x < 0.0f && fabsf(y) < 0.125f * x + 4.0f);
        sdepth[j] = 4 * nearest(r < 64.0f ? r : 0.0f) + 10;
        const float a = 29.0f + x;
        const float c = x >= 0.0f ? r : sqrtf((a * a) / 9.0f + y * y);
        const float q = 128.0f / c;
        fdepth[j] = (q <= 512.0f ? nearest(q) : 0) + 4;
    }
    int sel[lanes], depth[lanes], order[lanes], live[max_fraction + 2];
    float x[lanes], y[lanes], cr[lanes], ci[lanes], sr[lanes], si[lanes], or_[lanes], oi[lanes];
    for (int form = 0; form < 2; ++form) {
        int cnt = 0;
        int top = 0;
        for (int j = 0; j < n; ++j)
            if (ser[j] == (form == 0)) {
                sel[cnt] = j;
                depth[cnt] = form == 0 ? sdepth[j] : fdepth[j];
                if (depth[cnt] > top) top = depth[cnt];
                ++cnt;
            }
        if (cnt == 0) continue;
        by_depth(cnt, depth, top, order, live);
        for (int i = 0; i < cnt; ++i) {
            const int j = sel[order[i]];
            x[i] = zr[j];
            y[i] = zi[j];
        }
        if (form == 0) {
            for (int i = 0; i < cnt; ++i) {
                const int m = depth[order[i]];
                const float s = static_cast<float>(m) / static_cast<float>((m + 1) * (m + 1));
                cr[i] = sr[i] = s * x[i];
                ci[i] = si[i] = s * y[i];
            }
            for (int k = top; k >= 2; --k) {
                const float q = 1.0f / static_cast<float>(k);
                const float f = (1.0f - q * q) * (q + 1.0f);
                const int nl = live[k];
#pragma omp simd
                for (int i = 0; i < nl; ++i) {
                    const float nr = cr[i] * f;
                    const float ni = ci[i] * f;
                    const float ar = 1.0f - sr[i];
                    const float ai = -si[i];
                    cr[i] = nr;
                    ci[i] = ni;
                    sr[i] = ar * nr - ai * ni;
                    si[i] = ar * ni + ai * nr;
                }
            }
#pragma omp simd
            for (int i = 0; i < cnt; ++i) {
                const float xx = x[i];
                const float yy = y[i];
                const float lnr = 0.5f * logf(xx * xx + yy * yy);
                const float theta = atan2f(yy, xx);
                const float wr = 1.0f - sr[i];
                const float wi = -si[i];
                const float vr = (-0.5772157f - lnr) + (xx * wr - yy * wi);
                const float vi = (xx * wi + yy * wr) - theta;
                const float ex = expf(xx);
                const float sn = sinf(yy);
                const float cs = cosf(yy);
                or_[i] = vr * (ex * cs) - vi * (ex * sn);
                oi[i] = (ex * sn) * vr + (ex * cs) * vi;
            }
        } else {
            for (int i = 0; i < cnt; ++i) {
                cr[i] = static_cast<float>(depth[order[i]]);
                ci[i] = 0.0f;
            }
            for (int k = top - 1; k >= 1; --k) {
                const float fk = static_cast<float>(k);
                const int nl = live[k + 1];
#pragma omp simd
                for (int i = 0; i < nl; ++i) {
                    const float ar = x[i] + cr[i];
                    const float ai = y[i] + ci[i];
                    const float da = ar * ar + ai * ai;
                    const float br = 1.0f + (fk * ar) / da;
                    const float bi = -(fk * ai) / da;
                    const float db = br * br + bi * bi;
                    cr[i] = (fk * br) / db;
                    ci[i] = -(fk * bi) / db;
                }
            }
#pragma omp simd
            for (int i = 0; i < cnt; ++i) {
                const float ar = x[i] + cr[i];
                const float ai = y[i] + ci[i];
                const float da = ar * ar + ai * ai;
                or_[i] = ar / da;
                oi[i] = -ai / da;
            }
        }
        for (int i = 0; i < cnt; ++i) {
            const int j = sel[order[i]];
            if (er != nullptr) er[j] = or_[i];
            ei[j] = oi[i];
        }
    }
}

// erfc(v), every branch formed and one selected, given ex2 = e^(-v^2).
inline float erfc_of(float v, float x2, float ex2)
{
    const float y = fabsf(v);
    const float lin = 1.0f - (v * 3209.3777f) / 2844.2368f;
    const float ps =
        (((0.18577771f * x2 + 3.1611238f) * x2 + 113.86415f) * x2 + 377.48523f) * x2 + 3209.3777f;
    const float qs = (((x2 + 23.601292f) * x2 + 244.02464f) * x2 + 1282.6165f) * x2 + 2844.2368f;
    const float se = (y * ps) / qs;
    float n1 = 2.1531154e-08f * y + 0.5641885f;
    float d1 = y + 15.744926f;
    const float a1[7] = {8.88315f,   66.11919f,  298.63513f, 881.9522f,
                         1712.0476f, 2051.0784f, 1230.3394f};
    const float b1[7] = {117.69395f, 537.1811f,  1621.3896f, 3290.7993f,
                         4362.619f,  3439.3677f, 1230.3394f};
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i) {
        n1 = n1 * y + a1[i];
        d1 = d1 * y + b1[i];
    }
    const float z = 1.0f / x2;
    float n2 = -0.016315388f * z + -0.30532664f;
    float d2 = z + 2.5685203f;
    const float a2[4] = {-0.3603449f, -0.12578173f, -0.016083784f, -0.00065874914f};
    const float b2[4] = {1.8729528f, 0.5279051f, 0.06051834f, 0.002335205f};
#pragma GCC unroll 8
    for (int i = 0; i < 4; ++i) {
        n2 = n2 * z + a2[i];
        d2 = d2 * z + b2[i];
    }
    const float t = ex2 * (y <= 4.0f ? n1 / d1 : ((z * n2) / d2 + 0.56418955f) / y);
    const float pos = v < 1e-10f ? lin : v < 0.477f ? 1.0f - se : v < 6.375f ? t : 0.0f;
    const float neg = v > -1e-10f ? lin : v > -0.477f ? 1.0f + se : v > -6.375f ? 2.0f - t : 2.0f;
    return v > 0.0f ? pos : neg;
}

// h(x, v) = e^(x + v^2) erfc v and dh/dv at the lanes (x of lane j is x0[j
// mod m]); with Derivs the derivatives dh too.
template <bool Derivs>
void h_lanes(int m, const float* x0, const float* v, float* h, float* dh)
{
    float ex[block];
#pragma omp simd
    for (int j = 0; j < m; ++j) {
        const float e = expf(x0[j]);
        ex[j] = x0[j] > -75.0f ? e : 0.0f;
    }
    for (int s = 0; s < 2; ++s) {
#pragma omp simd
        for (int j = 0; j < m; ++j) {
            const float vv = v[s * m + j];
            const float xx = x0[j];
            const float x2 = vv * vv;
            const float g = erfc_of(vv, x2, expf(-x2));
            const float a = xx + vv * vv;
            const float ea = expf(a);
            const float ee = a > -75.0f ? ea : 0.0f;
            // asymptotic form
            const float sq = sqrtf(vv * vv + 1.2732395f);
            const float ha = (1.1283792f * ex[j]) / (vv + sq);
            const float da = -(ha / sq);
            // erfc form
            const bool two = vv <= -6.375f;
            const float he = two ? 2.0f * ee : ee * g;
            const float de = two ? (2.0f * vv) * he : (2.0f * vv) * he - 1.1283792f * ex[j];
            const bool asym = vv >= 6.0f;
            h[s * m + j] = asym ? ha : he;
            if (Derivs) dh[s * m + j] = asym ? da : de;
        }
    }
}

template <bool Derivs>
void tof_block(const TofSetup& p, int m, const float* dt, float* prfunc, float* dprdt,
               float* alppart, float* betpart, float* sigpart, float* gampart)
{
    float zr[lanes], zi[lanes], er[lanes], ei[lanes], v[lanes], h[lanes], dh[lanes];
    float x0[block];
#pragma omp simd
    for (int j = 0; j < m; ++j) {
        const float x = dt[j];
        zr[j] = p.a * x;
        zi[j] = p.z1i;
        zr[m + j] = -(x * p.b);
        zi[m + j] = p.z2i;
        x0[j] = -(((x * x) * 0.5f) / p.s2);
        v[j] = (x + p.as2) / p.w;
        v[m + j] = (p.bs2 - x) / p.w;
    }
    expint_lanes(2 * m, zr, zi, Derivs ? er : nullptr, ei);
    h_lanes<Derivs>(m, x0, v, h, dh);
#pragma omp simd
    for (int j = 0; j < m; ++j) {
        const float x = dt[j];
        const float h1 = h[j], h2 = h[m + j];
        const float e1i = ei[j], e2i = ei[m + j];
        const float gau = (h1 + h2) * p.n;
        const float lor = -(((e1i + e2i) * p.n2) / pi_f);
        prfunc[j] = p.eta * lor + p.ome * gau;
        if (Derivs) {
            const float y1 = v[j], y2 = v[m + j];
            const float dh1 = dh[j], dh2 = dh[m + j];
            const float e1r = er[j], e2r = er[m + j];
            const bool asym = (y1 >= 6.0f) | (y2 >= 6.0f);
            const float dgdt = asym ? p.n * (-(x / p.s2) * (h1 + h2) + (dh1 - dh2) / p.w)
                                    : p.n * (p.a * h1 - p.b * h2);
            const float dgda = p.hwn * dh1 + (p.n2 * gau) / p.aa;
            const float dgdb = p.hwn * dh2 + (p.n2 * gau) / p.bb;
            const float a1 = (p.as2 - x) / p.ws2;
            const float b1 = (p.bs2 + x) / p.ws2;
            const float dgdf =
                ((2.0f * (p.n * (dh1 * a1 + dh2 * b1) - (x0[j] / p.s2) * gau)) * p.fwhm) /
                5.5451775f;
            const float dldt = ((p.b * e2i - p.a * e1i) * p.n2) / pi_f;
            const float dldf = ((-p.a * e1r - p.b * e2r) * p.n) / pi_f;
            const float dlda =
                ((-x * e1i - 0.5f * (e1r * p.fwhm)) * p.n2) / pi_f + (p.n2 * lor) / p.aa;
            const float dldb =
                ((x * e2i - 0.5f * (p.fwhm * e2r)) * p.n2) / pi_f + (p.n2 * lor) / p.bb;
            const float dpdf = p.eta * dldf + p.ome * dgdf;
            const float lmg = lor - gau;
            dprdt[j] = -(p.ome * dgdt) - p.eta * dldt;
            alppart[j] = p.ome * dgda + p.eta * dlda;
            betpart[j] = p.ome * dgdb + p.eta * dldb;
            sigpart[j] =
                ((((-((p.frac * p.dfdg) / p.fwhm) * p.dedf) * lmg + p.dfdg * dpdf) * 0.5f) *
                 2.35482f) /
                p.sqsg;
            gampart[j] = (((1.0f - p.frac * p.dfdl) / p.fwhm) * p.dedf) * lmg + p.dfdl * dpdf;
        }
    }
}

}  // namespace

// f = {alp, bet, sig, gam}; out holds n values.
extern "C" void floor_epsvoigt(int n, const float* dt, const float* f, float* out)
{
    const TofSetup p = kestrane::tof_setup(f[0], f[1], f[2], kestrane::tof_gam(f[3]));
    for (int base = 0; base < n; base += block) {
        const int m = n - base < block ? n - base : block;
        tof_block<false>(p, m, dt + base, out + base, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

// out holds the six results one after the other, n each: prfunc, dprdt,
// alppart, betpart, sigpart, gampart.
extern "C" void floor_depsvoigt(int n, const float* dt, const float* f, float* out)
{
    const TofSetup p = kestrane::tof_setup(f[0], f[1], f[2], kestrane::tof_gam(f[3]));
    const size_t s = static_cast<size_t>(n);
    for (int base = 0; base < n; base += block) {
        const int m = n - base < block ? n - base : block;
        float* o = out + base;
        tof_block<true>(p, m, dt + base, o, o + s, o + 2 * s, o + 3 * s, o + 4 * s, o + 5 * s);
    }
}
