// The array drivers: unit conversion, the loop over points and the scaling
// of each result into the units of the routine's own parameters.
//
// Every profile driver has one schedule: a call of few_points points or
// fewer takes the scalar routine point by point; a longer one converts its
// offsets a block of driver_block at a time and hands each block to the
// family's block path, after one setup for the whole call where the family
// has one.  Each result is scaled where it is made.
#include <stdio.h>

#include "drivers/drivers.h"
#include "numerics/blocks.h"
#include "numerics/clones.h"
#include "numerics/numerics.h"
#include "profiles/profiles.h"

namespace kestrane {
namespace {

template <typename One, typename Block>
__attribute__((always_inline)) inline void schedule(int n, One&& one, Block&& block)
{
    if (n <= few_points) {
        for (int i = 0; i < n; ++i) one(i);
        return;
    }
    for_blocks(n, driver_block, block);
}

// a(1..n) * by or / by, in place.
KESTRANE_CLONES void multiply_by(int n, float* a, float by)
{
    for (int i = 0; i < n; ++i) a[i] = a[i] * by;
}

KESTRANE_CLONES void divide_by(int n, float* a, float by)
{
    for (int i = 0; i < n; ++i) a[i] = a[i] / by;
}

// The newer FCJ derivative driver's scaling of n points from the routine's units.
void fcj_units(int n, float* prfunc, float* dprdt, float* sigpart, float* gampart, float* slpart)
{
    divide_by(n, prfunc, 100.0f);
    divide_by(n, dprdt, 100.0f);
    divide_by(n, sigpart, 1000000.0f);
    divide_by(n, gampart, 10000.0f);
    divide_by(n, slpart, 100.0f);
}

}  // namespace

// ---- pseudo-Voigt: offsets in degrees, profile per centidegree ----

void pypsvoigt(ProfileState& st, const int* npts, const float* dtt, const float* sig,
               const float* gam, float* prfunc)
{
    float d[3];
    schedule(
        *npts,
        [&](int i) {
            psvoigt(st.psv, 100.0f * dtt[i], *sig, *gam, &prfunc[i], &d[0], &d[1], &d[2]);
        },
        [&](int base, int m) {
            psvoigt_points(st.psv, m, &dtt[base], *sig, *gam, &prfunc[base], nullptr, nullptr,
                           nullptr, 100.0f);
        });
}

// dprdt per degree of dtt.
void pydpsvoigt(ProfileState& st, const int* npts, const float* dtt, const float* sig,
                const float* gam, float* prfunc, float* dprdt, float* sigpart, float* gampart)
{
    schedule(
        *npts,
        [&](int i) {
            psvoigt(st.psv, 100.0f * dtt[i], *sig, *gam, &prfunc[i], &dprdt[i], &sigpart[i],
                    &gampart[i]);
            dprdt[i] = dprdt[i] * 100.0f;
        },
        [&](int base, int m) {
            psvoigt_points(st.psv, m, &dtt[base], *sig, *gam, &prfunc[base], &dprdt[base],
                           &sigpart[base], &gampart[base], 100.0f, 100.0f);
        });
}

// ---- axial divergence, newer form: degrees ----

// Widths from centidegrees to degrees; the point angle is dtt(i) + ttheta and
// the instrument is symmetric (asym2 = 0, S = H).  The value comes back per
// degree and is returned per centidegree, each derivative in the caller's units.

void pypsvfcj(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
              const float* cdsig, const float* cdgam, const float* sph, float* prfunc)
{
    const float sig = *cdsig / 10000.0f;
    const float gam = *cdgam / 100.0f;
    float twoth[driver_block];
    float d[5];
    schedule(
        *npts,
        [&](int i) {
            prof_val(st, sig, gam, *sph, 0.0f, dtt[i] + *ttheta, *ttheta, &d[0], &d[1], &d[2],
                     &d[3], &d[4], &prfunc[i]);
            prfunc[i] = prfunc[i] / 100.0f;
        },
        [&](int base, int m) {
            for (int j = 0; j < m; ++j) twoth[j] = dtt[base + j] + *ttheta;
            prof_val_points(st, m, twoth, sig, gam, *sph, 0.0f, *ttheta, &prfunc[base], nullptr,
                            nullptr, nullptr, nullptr);
            divide_by(m, &prfunc[base], 100.0f);
        });
}

void pydpsvfcj(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
               const float* cdsig, const float* cdgam, const float* sph, float* prfunc,
               float* dprdt, float* sigpart, float* gampart, float* slpart)
{
    const float sig = *cdsig / 10000.0f;
    const float gam = *cdgam / 100.0f;
    float twoth[driver_block];
    float asym2part;
    schedule(
        *npts,
        [&](int i) {
            prof_val(st, sig, gam, *sph, 0.0f, dtt[i] + *ttheta, *ttheta, &dprdt[i], &sigpart[i],
                     &gampart[i], &slpart[i], &asym2part, &prfunc[i]);
            fcj_units(1, &prfunc[i], &dprdt[i], &sigpart[i], &gampart[i], &slpart[i]);
        },
        [&](int base, int m) {
            for (int j = 0; j < m; ++j) twoth[j] = dtt[base + j] + *ttheta;
            prof_val_points(st, m, twoth, sig, gam, *sph, 0.0f, *ttheta, &prfunc[base],
                            &dprdt[base], &sigpart[base], &gampart[base], &slpart[base]);
            fcj_units(m, &prfunc[base], &dprdt[base], &sigpart[base], &gampart[base],
                      &slpart[base]);
        });
}

// ---- axial divergence, older form: centidegrees ----

// Offsets and peak position in centidegrees; S/L = H/L = half of (S + H)/L.
// The geometry is formed once per call.

void pypsvfcjo(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
               const float* sig, const float* gam, const float* sph, float* prfunc)
{
    const float tth = 100.0f * *ttheta;
    const float half = 0.5f * *sph;
    if (*npts <= 0) return;
    PsvfcjoSetup s;
    if (*npts > few_points) psvfcjo_setup(tth, *gam, half, half, s);
    float dx[driver_block];
    float d[5];
    schedule(
        *npts,
        [&](int i) {
            psvfcjo(st.psv, 100.0f * dtt[i], tth, *sig, *gam, half, half, &prfunc[i], &d[0], &d[1],
                    &d[2], &d[3], &d[4]);
        },
        [&](int base, int m) {
            for (int j = 0; j < m; ++j) dx[j] = 100.0f * dtt[base + j];
            psvfcjo_points(st.psv, s, m, dx, *sig, *gam, &prfunc[base], nullptr, nullptr, nullptr,
                           nullptr, nullptr);
        });
}

// As pypsvfcjo; with equal ratios slpart is the derivative in shl itself, and
// dprdt goes from per centidegree to per degree of ttheta.
void pydpsvfcjo(ProfileState& st, const int* npts, const float* dtt, const float* ttheta,
                const float* sig, const float* gam, const float* shl, float* prfunc, float* dprdt,
                float* sigpart, float* gampart, float* slpart)
{
    const float tth = 100.0f * *ttheta;
    const float half = 0.5f * *shl;
    if (*npts <= 0) return;
    PsvfcjoSetup s;
    if (*npts > few_points) psvfcjo_setup(tth, *gam, half, half, s);
    float dx[driver_block];
    float hlpart;
    schedule(
        *npts,
        [&](int i) {
            psvfcjo(st.psv, 100.0f * dtt[i], tth, *sig, *gam, half, half, &prfunc[i], &dprdt[i],
                    &sigpart[i], &gampart[i], &slpart[i], &hlpart);
            dprdt[i] = dprdt[i] * 100.0f;
        },
        [&](int base, int m) {
            for (int j = 0; j < m; ++j) dx[j] = 100.0f * dtt[base + j];
            psvfcjo_points(st.psv, s, m, dx, *sig, *gam, &prfunc[base], &dprdt[base],
                           &sigpart[base], &gampart[base], &slpart[base], nullptr);
            multiply_by(m, &dprdt[base], 100.0f);
        });
}

// ---- exponential pseudo-Voigt: the caller's unit ----

// epsvoigt floors its gam in place; every point sees the caller's gam floored
// (the setup and the scalar calls work on a copy).  This family keeps no
// state between calls.

void pyepsvoigt(ProfileState&, const int* npts, const float* dtt, const float* alp,
                const float* bet, const float* sig, const float* gam, float* prfunc)
{
    if (*npts <= 0) return;
    float lgam = tof_gam(*gam);
    TofSetup p;
    if (*npts > few_points) p = tof_setup(*alp, *bet, *sig, lgam);
    float d[5];
    schedule(
        *npts,
        [&](int i) {
            epsvoigt(&dtt[i], alp, bet, sig, &lgam, &prfunc[i], &d[0], &d[1], &d[2], &d[3], &d[4]);
        },
        [&](int base, int m) {
            epsvoigt_points(p, m, dtt + base, prfunc + base, nullptr, nullptr, nullptr, nullptr,
                            nullptr);
        });
}

void pydepsvoigt(ProfileState&, const int* npts, const float* dtt, const float* alp,
                 const float* bet, const float* sig, const float* gam, float* prfunc, float* dprdt,
                 float* alppart, float* betpart, float* sigpart, float* gampart)
{
    if (*npts <= 0) return;
    float lgam = tof_gam(*gam);
    TofSetup p;
    if (*npts > few_points) p = tof_setup(*alp, *bet, *sig, lgam);
    schedule(
        *npts,
        [&](int i) {
            epsvoigt(&dtt[i], alp, bet, sig, &lgam, &prfunc[i], &dprdt[i], &alppart[i], &betpart[i],
                     &sigpart[i], &gampart[i]);
        },
        [&](int base, int m) {
            epsvoigt_points(p, m, dtt + base, prfunc + base, dprdt + base, alppart + base,
                            betpart + base, sigpart + base, gampart + base);
        });
}

}  // namespace kestrane

// ---- the plain drivers: the process-wide state ----

KESTRANE_API void pypsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                            float* prfunc)
{
    kestrane::pypsvoigt(kestrane::process_state(), npts, dtt, sig, gam, prfunc);
}

KESTRANE_API void pydpsvoigt(const int* npts, const float* dtt, const float* sig, const float* gam,
                             float* prfunc, float* dprdt, float* sigpart, float* gampart)
{
    kestrane::pydpsvoigt(kestrane::process_state(), npts, dtt, sig, gam, prfunc, dprdt, sigpart,
                         gampart);
}

KESTRANE_API void pypsvfcj(const int* npts, const float* dtt, const float* ttheta,
                           const float* cdsig, const float* cdgam, const float* sph, float* prfunc)
{
    kestrane::pypsvfcj(kestrane::process_state(), npts, dtt, ttheta, cdsig, cdgam, sph, prfunc);
}

KESTRANE_API void pydpsvfcj(const int* npts, const float* dtt, const float* ttheta,
                            const float* cdsig, const float* cdgam, const float* sph, float* prfunc,
                            float* dprdt, float* sigpart, float* gampart, float* slpart)
{
    kestrane::pydpsvfcj(kestrane::process_state(), npts, dtt, ttheta, cdsig, cdgam, sph, prfunc,
                        dprdt, sigpart, gampart, slpart);
}

KESTRANE_API void pypsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                            const float* sig, const float* gam, const float* sph, float* prfunc)
{
    kestrane::pypsvfcjo(kestrane::process_state(), npts, dtt, ttheta, sig, gam, sph, prfunc);
}

KESTRANE_API void pydpsvfcjo(const int* npts, const float* dtt, const float* ttheta,
                             const float* sig, const float* gam, const float* shl, float* prfunc,
                             float* dprdt, float* sigpart, float* gampart, float* slpart)
{
    kestrane::pydpsvfcjo(kestrane::process_state(), npts, dtt, ttheta, sig, gam, shl, prfunc, dprdt,
                         sigpart, gampart, slpart);
}

KESTRANE_API void pyepsvoigt(const int* npts, const float* dtt, const float* alp, const float* bet,
                             const float* sig, const float* gam, float* prfunc)
{
    kestrane::pyepsvoigt(kestrane::process_state(), npts, dtt, alp, bet, sig, gam, prfunc);
}

KESTRANE_API void pydepsvoigt(const int* npts, const float* dtt, const float* alp, const float* bet,
                              const float* sig, const float* gam, float* prfunc, float* dprdt,
                              float* alppart, float* betpart, float* sigpart, float* gampart)
{
    kestrane::pydepsvoigt(kestrane::process_state(), npts, dtt, alp, bet, sig, gam, prfunc, dprdt,
                          alppart, betpart, sigpart, gampart);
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
