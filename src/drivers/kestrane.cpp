// The array drivers: unit conversion, the loop over points and the scaling
// of each result into the units of the routine's own parameters.
#include <stdio.h>

#include "drivers/drivers.h"
#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/numerics.h"
#include "profiles/profiles.h"

// ---- pseudo-Voigt: offsets in degrees, profile per centidegree ----

// Offsets are turned into centidegrees a block at a time, in fixed storage.
constexpr int kBlock = 512;

// A call of this many points or fewer costs more in the batch machinery than
// it saves: the profile routines with a per-call setup take them point by point.
constexpr int kFewPoints = 2;

KESTRANE_API void pypsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                            float* prfunc)
{
    float dx[kBlock];
    kestrane::for_blocks(*npts, kBlock, [&](int base, int m) __attribute__((always_inline)) {
        for (int j = 0; j < m; ++j) dx[j] = 100.0f * dtt[base + j];
        kestrane::psvoigt_points(m, dx, sig, gam, &prfunc[base], nullptr, nullptr, nullptr);
    });
}

KESTRANE_API void pydpsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                             float* prfunc, float* dprdt, float* sigpart, float* gampart)
{
    float dx[kBlock];
    kestrane::for_blocks(*npts, kBlock, [&](int base, int m) __attribute__((always_inline)) {
        for (int j = 0; j < m; ++j) dx[j] = 100.0f * dtt[base + j];
        kestrane::psvoigt_points(m, dx, sig, gam, &prfunc[base], &dprdt[base], &sigpart[base],
                                 &gampart[base]);
        for (int j = base; j < base + m; ++j) dprdt[j] = dprdt[j] * 100.0f;  // per degree of dtt
    });
}

// ---- axial divergence, newer form: degrees ----

// Widths from centidegrees to degrees; the point angle is dtt(i) + ttheta and
// the instrument is symmetric (asym2 = 0, S = H).  The value comes back per
// degree and is returned per centidegree, each derivative in the caller's units.
// The peak is the same at every point, so the points of a block go through
// prof_val_points together; a call of one or two points takes get_prof_val
// point by point.

namespace {

// a(1..n) / by, in place.
KESTRANE_CLONES void divide_by(int n, float* a, float by)
{
    for (int i = 0; i < n; ++i) a[i] = a[i] / by;
}

// The derivative driver's scaling of n points from the routine's units.
void fcj_units(int n, float* prfunc, float* dprdt, float* sigpart, float* gampart,
               float* slpart)
{
    divide_by(n, prfunc, 100.0f);
    divide_by(n, dprdt, 100.0f);
    divide_by(n, sigpart, 1000000.0f);
    divide_by(n, gampart, 10000.0f);
    divide_by(n, slpart, 100.0f);
}

}  // namespace

KESTRANE_API void pypsvfcj(const int* npts, const float* dtt, const float* ttheta,
                           const float* cdsig, const float* cdgam, const float* sph,
                           float* prfunc)
{
    const float sig = *cdsig / 10000.0f;
    const float gam = *cdgam / 100.0f;
    const float asym2 = 0.0f;
    if (*npts <= kFewPoints) {
        float d[5];
        float value;
        for (int i = 0; i < *npts; ++i) {
            const float twoth = dtt[i] + *ttheta;
            get_prof_val(&sig, &gam, sph, &asym2, &twoth, ttheta, &d[0], &d[1], &d[2], &d[3],
                         &d[4], &value);
            prfunc[i] = value / 100.0f;
        }
        return;
    }
    float twoth[kBlock];
    kestrane::for_blocks(*npts, kBlock, [&](int base, int m) __attribute__((always_inline)) {
        for (int j = 0; j < m; ++j) twoth[j] = dtt[base + j] + *ttheta;
        kestrane::prof_val_points(m, twoth, &sig, &gam, sph, &asym2, ttheta, &prfunc[base],
                                  nullptr, nullptr, nullptr, nullptr);
        divide_by(m, &prfunc[base], 100.0f);
    });
}

KESTRANE_API void pydpsvfcj(const int* npts, const float* dtt, const float* ttheta,
                            const float* cdsig, const float* cdgam, const float* sph,
                            float* prfunc, float* dprdt, float* sigpart, float* gampart,
                            float* slpart)
{
    const float sig = *cdsig / 10000.0f;
    const float gam = *cdgam / 100.0f;
    const float asym2 = 0.0f;
    if (*npts <= kFewPoints) {
        float asym2part;
        for (int i = 0; i < *npts; ++i) {
            const float twoth = dtt[i] + *ttheta;
            get_prof_val(&sig, &gam, sph, &asym2, &twoth, ttheta, &dprdt[i], &sigpart[i],
                         &gampart[i], &slpart[i], &asym2part, &prfunc[i]);
        }
        fcj_units(*npts, prfunc, dprdt, sigpart, gampart, slpart);
        return;
    }
    float twoth[kBlock];
    kestrane::for_blocks(*npts, kBlock, [&](int base, int m) __attribute__((always_inline)) {
        for (int j = 0; j < m; ++j) twoth[j] = dtt[base + j] + *ttheta;
        kestrane::prof_val_points(m, twoth, &sig, &gam, sph, &asym2, ttheta, &prfunc[base],
                                  &dprdt[base], &sigpart[base], &gampart[base], &slpart[base]);
        fcj_units(m, &prfunc[base], &dprdt[base], &sigpart[base], &gampart[base],
                  &slpart[base]);
    });
}

// ---- axial divergence, older form: centidegrees ----

// Offsets and peak position in centidegrees; S/L = H/L = half of (S + H)/L.
// The geometry is formed once per call.

KESTRANE_API void pypsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                            const float* sig, const float* gam, const float* sph,
                            float* prfunc)
{
    const float tth = 100.0f * *ttheta;
    const float half = 0.5f * *sph;
    if (*npts <= kFewPoints) {
        float d[5];
        for (int i = 0; i < *npts; ++i) {
            const float dx = 100.0f * dtt[i];
            psvfcjo(&dx, &tth, sig, gam, &half, &half, &prfunc[i], &d[0], &d[1], &d[2], &d[3],
                    &d[4]);
        }
        return;
    }
    kestrane::PsvfcjoSetup s;
    kestrane::psvfcjo_setup(&tth, gam, &half, &half, s);
    float dx[kBlock];
    kestrane::for_blocks(*npts, kBlock, [&](int base, int m) __attribute__((always_inline)) {
        for (int j = 0; j < m; ++j) dx[j] = 100.0f * dtt[base + j];
        kestrane::psvfcjo_points(s, m, dx, sig, gam, &half, &half, &prfunc[base], nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    });
}

// As pypsvfcjo; with equal ratios slpart is the derivative in shl itself.
KESTRANE_API void pydpsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                             const float* sig, const float* gam, const float* shl,
                             float* prfunc, float* dprdt, float* sigpart, float* gampart,
                             float* slpart)
{
    const float tth = 100.0f * *ttheta;
    const float half = 0.5f * *shl;
    if (*npts <= kFewPoints) {
        float hlpart;
        for (int i = 0; i < *npts; ++i) {
            const float dx = 100.0f * dtt[i];
            psvfcjo(&dx, &tth, sig, gam, &half, &half, &prfunc[i], &dprdt[i], &sigpart[i],
                    &gampart[i], &slpart[i], &hlpart);
            dprdt[i] = dprdt[i] * 100.0f;
        }
        return;
    }
    kestrane::PsvfcjoSetup s;
    kestrane::psvfcjo_setup(&tth, gam, &half, &half, s);
    float dx[kBlock];
    kestrane::for_blocks(*npts, kBlock, [&](int base, int m) __attribute__((always_inline)) {
        for (int j = 0; j < m; ++j) dx[j] = 100.0f * dtt[base + j];
        kestrane::psvfcjo_points(s, m, dx, sig, gam, &half, &half, &prfunc[base], &dprdt[base],
                                 &sigpart[base], &gampart[base], &slpart[base], nullptr);
        // per centidegree -> per degree of ttheta
        for (int j = base; j < base + m; ++j) dprdt[j] = dprdt[j] * 100.0f;
    });
}

// ---- exponential pseudo-Voigt: the caller's unit ----

// epsvoigt floors its gam in place; every point sees the caller's gam floored
// (epsvoigt_points and the loop for a few points work on a copy).
KESTRANE_API void pyepsvoigt(const int* npts, const float* dtt, const float* alp, const float* bet,
                             const float* sig, const float* gam, float* prfunc)
{
    if (*npts <= kFewPoints) {
        float lgam = *gam;
        float d[5];
        for (int i = 0; i < *npts; ++i)
            epsvoigt(&dtt[i], alp, bet, sig, &lgam, &prfunc[i], &d[0], &d[1], &d[2], &d[3], &d[4]);
        return;
    }
    kestrane::epsvoigt_points(*npts, dtt, alp, bet, sig, gam, prfunc, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
}

KESTRANE_API void pydepsvoigt(const int* npts, const float* dtt, const float* alp,
                              const float* bet, const float* sig, const float* gam,
                              float* prfunc, float* dprdt, float* alppart, float* betpart,
                              float* sigpart, float* gampart)
{
    if (*npts <= kFewPoints) {
        float lgam = *gam;
        for (int i = 0; i < *npts; ++i)
            epsvoigt(&dtt[i], alp, bet, sig, &lgam, &prfunc[i], &dprdt[i], &alppart[i],
                     &betpart[i], &sigpart[i], &gampart[i]);
        return;
    }
    kestrane::epsvoigt_points(*npts, dtt, alp, bet, sig, gam, prfunc, dprdt, alppart, betpart,
                              sigpart, gampart);
}

// ---- Gauss-Legendre quadrature ----

KESTRANE_API void pygauleg(const float* x1, const float* x2, const int* n, float* gl, float* wt)
{
    gauleg(x1, x2, n, gl, wt);
}

// ---- piecewise-linear interpolation of a table ----

namespace kestrane {

// The whole of xin and then of xout is checked for order first (equal
// neighbours and comparisons with values that are not numbers pass); a
// decreasing pair abandons the call before anything is written.  Then one
// forward pass: the bracket [xin(k-1), xin(k)] only moves up the table.
// Points outside [xin(1), xin(nin)] give 0.
int finterp_checked(char* msg, size_t msglen, const int* nin, const float* xin, const float* yin,
                    const int* nout, const float* xout, float* yout)
{
    const int n = *nin;
    if (n < 2) {
        snprintf(msg, msglen, "the table needs at least two points (nin=%d)", n);
        return 1;
    }
    for (int k = 1; k < n; ++k) {
        if (xin[k - 1] > xin[k]) {
            snprintf(msg, msglen, "xin is not ascending: xin[%d] > xin[%d]", k - 1, k);
            return 1;
        }
    }
    for (int i = 1; i < *nout; ++i) {
        if (xout[i - 1] > xout[i]) {
            snprintf(msg, msglen, "xout is not ascending: xout[%d] > xout[%d]", i - 1, i);
            return 1;
        }
    }
    int k = 1;  // 0-based index of the bracket's upper end
    for (int i = 0; i < *nout; ++i) {
        const float x = xout[i];
        if (xin[0] > x || x > xin[n - 1]) {
            yout[i] = 0.0f;
            continue;
        }
        // x <= xin[n-1] here (or something is not a number), so k stays below n.
        while (k < n - 1 && x > xin[k]) ++k;
        const float lo = xin[k - 1];
        const float hi = xin[k];
        const float t = (x - lo) / (hi - lo);
        yout[i] = t * yin[k] + (1.0f - t) * yin[k - 1];
    }
    return 0;
}

}  // namespace kestrane

KESTRANE_API void pyfinterp(const int* nin, const float* xin, const float* yin, const int* nout,
                            const float* xout, float* yout)
{
    char msg[96];
    kestrane::finterp_checked(msg, sizeof msg, nin, xin, yin, nout, xout, yout);
}
