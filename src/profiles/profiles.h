// Scalar peak-profile routines: one profile at one point with its
// derivatives, every argument passed by reference; the block paths that give
// the same results for many points; the state the routines keep between
// calls; and the constants of the profile formulas.
#pragma once

#include "export.h"
#include "numerics/numerics.h"
#include "numerics/quadrature.h"

namespace kestrane {

// ---- constants of the profile formulas ----

constexpr float fwhm_per_sigma = 2.35482f;     // full width at half maximum / sd: sqrt(8 ln 2)
constexpr float fwhm_per_sigma2 = 5.5451775f;  // its square
constexpr float sqrt_2pi = 2.5066283f;         // normalisation of the unit-area Gaussian
// exp(-e) of the Gaussian is not formed for e >= gauss_cutoff (e not a number
// included); its factor 2.35482 exp(-e) and the slope 0.5 - e keep their
// values at e = 20 there, so far from the peak the Gaussian does not reach 0.
constexpr float gauss_cutoff = 20.0f;
constexpr float gauss_q_frozen = 4.853646e-9f;  // 2.35482 exp(-20)
constexpr float gauss_h_frozen = -19.5f;        // 0.5 - 20
// A Lorentzian of full width |fw| <= lorentz_min_width is taken as vanishing.
constexpr float lorentz_min_width = 5e-6f;
constexpr float lorentz_centre = 1e-5f;  // |dx| below which its d/dfw is 0 then
// psvoigt's floor of sqrt(sig), and the Gaussian width and its fifth power there.
constexpr float psvoigt_sqrt_floor = 0.001f;
constexpr float psvoigt_g_floor = 0.00235482f;
constexpr float psvoigt_g5_floor = 7.240834e-14f;
// epsvoigt's floor of sqrt(sig) and of gam, and the same two values there.
constexpr float tof_width_floor = 1e-5f;
constexpr float tof_g_floor = 2.35482e-5f;
constexpr float tof_g5_floor = 7.2408336e-24f;
// hfunc takes its asymptotic form from y = hfunc_asym_y on.
constexpr float hfunc_asym_y = 6.0f;
// Without axial divergence both FCJ forms return the plain pseudo-Voigt and
// have no ratio derivative to give; they return these magnitudes instead,
// signed by the side of the peak, so that a refinement that starts at zero
// asymmetry sees a push off zero rather than a flat direction.
constexpr float fcj_symmetric_part = 0.4f;     // newer form, asym1part
constexpr float fcjo_symmetric_part = 0.002f;  // older form, slpart and hlpart

// ---- state ----

// psvoigt's width cache: the quantities that depend only on sig and gam, and
// every factor of the per-point formulas that depends on them alone, each
// formed exactly as the per-point formulas would form it.
struct WidthCache {
    bool filled = false;  // false until the first refresh
    float prev_sig = -1.0f;
    float prev_gam = -1.0f;
    float sqsg = 0.0f;   // sqrt(sig), clamped below at 0.001
    float sumhm = 0.0f;  // fwhm^5
    float dsdg = 0.0f;   // d sumhm / d g
    float dsdl = 0.0f;   // d sumhm / d gam
    float fwhm = 0.0f;
    float frac = 0.0f;  // gam / fwhm
    float eta = 0.0f;
    float dedf = 0.0f;  // d eta / d frac

    float s2 = 0.0f;       // (fwhm / 2.35482)^2, the Gaussian variance
    float gden = 0.0f;     // 2.5066283 fwhm, the Gaussian's normalisation
    float ome = 0.0f;      // 1 - eta
    float ome2 = 0.0f;     // 2 (1 - eta)
    float dfdg = 0.0f;     // d fwhm / d g
    float dfdl = 0.0f;     // d fwhm / d gam
    float sgc = 0.0f;      // -((frac dfdg) / fwhm) dedf, the (lor - G) factor of sigpart
    float gmc = 0.0f;      // ((1 - frac dfdl) / fwhm) dedf, the (lor - G) factor of gampart
    float lnum = 0.0f;     // (2 fwhm) / pi, the Lorentzian's numerator
    float w2 = 0.0f;       // fwhm^2
    float w2x2 = 0.0f;     // 2 fwhm^2
    bool regular = false;  // |fwhm| > 5e-6: the Lorentzian's regular branch
};

// The newer FCJ form's setup: the peak geometry of the last setup and what
// follows from it, the point count of the last call, and the per-point
// quantities for the exact twoth0 of the last call.
struct FcjSetup {
    static constexpr int kMaxHalf = kMaxPoints / 2;
    bool have_setup = false;  // false until the first setup has run
    float twoth0_prev = 0.0f;
    float asym1_prev = 0.0f;
    float asym2_prev = 0.0f;
    float cstwoth = 0.0f;  // cos twoth0
    float apb = 0.0f;      // asym1
    float d_l = 0.0f;      // H/L
    float s_l = 0.0f;      // S/L
    float einfl = 0.0f;    // inflection angle (degrees)
    float emin = 0.0f;     // lowest angle (degrees)
    float demin_r =
        0.0f;  // d emin / d asym1 in radians, 0 where emin is pinned or the range is empty
    float demin_d = 0.0f;       // the same in degrees
    float range = 0.0f;         // |twoth0 - emin|, the extent of the quadrature
    int size = -1;              // table position of the point count; -1 before the first
    int ngt2 = 0;               // half-set points
    const float* xj = nullptr;  // the half-set: abscissas in (0, 1) and weights
    const float* wj = nullptr;
    bool points_valid = false;
    unsigned points_twoth0 = 0;   // bit pattern of the twoth0 they were filled for
    float pt_t[kMaxHalf] = {};    // point angle t_j
    float pt_h[kMaxHalf] = {};    // w_j g_j
    float pt_da1[kMaxHalf] = {};  // d(w_j g_j)/d asym1, including the movement of t_j with emin
    float pt_da2[kMaxHalf] = {};  // d(w_j g_j)/d asym2
    float pt_mv[kMaxHalf] = {};  // w_j g_j d t_j/d asym1 (degrees): the shift of psvoigt's argument
    float sum_w = 0.0f;          // W = sum of w_j g_j
    float sum_da1 = 0.0f;        // dW/d asym1
    float sum_da2 = 0.0f;        // dW/d asym2
};

// Everything the profile routines keep between calls.  The routines of the
// module use one process-wide instance; other callers (threads of the
// whole-pattern module) hold their own.  The half-sets of the quadrature are
// shared by all: each is filled once, safely from any thread.
struct ProfileState {
    WidthCache psv;  // psvoigt's widths, shared by every family that calls it
    FcjSetup fcj;    // the newer FCJ form's setup
};

// Makes s behave as a fresh state: every cache empty, so that the next call
// of any routine on it makes its whole setup (what it holds besides is
// rewritten by that setup before it is read).  Cheaper than assigning a
// fresh state, whose per-point tables are some kilobytes.
inline void forget(ProfileState& s)
{
    s.psv = WidthCache{};
    s.fcj.have_setup = false;
    s.fcj.size = -1;
    s.fcj.points_valid = false;
}

// The state of the module's own routines and of the plain entry points.
ProfileState& process_state();

}  // namespace kestrane

// TCH pseudo-Voigt at offset dx: sig Gaussian variance, gam Lorentzian FWHM.
// Keeps the process-wide width cache.
KESTRANE_API void psvoigt(const float* dx, const float* sig, const float* gam, float* prfunc,
                          float* dprdx, float* sigpart, float* gampart);

// Unit-area Lorentzian of full width fw and its derivatives.
KESTRANE_API void lorentz(const float* dx, const float* fw, float* lor, float* dlordx,
                          float* dlordfw);

// Pseudo-Voigt with polynomial mixing (value only, no state).
KESTRANE_API void psvoigt2(const float* dx, const float* sig, const float* gam, float* prfunc);

// Pseudo-Voigt broadened by axial divergence (newer FCJ form, degrees).
KESTRANE_API void get_prof_val(const float* sig, const float* gam, const float* asym1,
                               const float* asym2, const float* twoth, const float* twoth0,
                               float* dprdt, float* sigpart, float* gampart, float* asym1part,
                               float* asym2part, float* prfunc);

// Pseudo-Voigt broadened by axial divergence (older FCJ form, centidegrees).
KESTRANE_API void psvfcjo(const float* dx, const float* tth, const float* sig, const float* gam,
                          const float* sl, const float* hl, float* prfunc, float* dprdt,
                          float* sigpart, float* gampart, float* slpart, float* hlpart);

// Pseudo-Voigt convolved with back-to-back exponentials; gam is written back
// with its floored value.
KESTRANE_API void epsvoigt(const float* dt, const float* alp, const float* bet, const float* sig,
                           float* gam, float* prfunc, float* dprdt, float* alppart, float* betpart,
                           float* sigpart, float* gampart);

// exp(x + y^2) erfc(y) and its derivative with respect to y.
KESTRANE_API float hfunc(const float* x, const float* y, const int* iasym, float* dhdy);

namespace kestrane {

// The routines above with the state of the caller.  A block path gives,
// element for element, the results of the scalar routine at each of its
// points in order, and leaves the state as those calls would.  With dprdt
// (dprdx) null a block path forms only prfunc; the other results are then
// not used either.

void psvoigt(WidthCache& wc, float dx, float sig, float gam, float* prfunc, float* dprdx,
             float* sigpart, float* gampart);
// psvoigt_points evaluates at the offsets xunit * dx[i] and returns
// dprdx[i] * dunit, each product formed in single precision as a caller
// forming them around the call would (a unit of 1 leaves every bit as it is).
void psvoigt_points(WidthCache& wc, int n, const float* dx, float sig, float gam, float* prfunc,
                    float* dprdx, float* sigpart, float* gampart, float xunit = 1.0f,
                    float dunit = 1.0f);

void prof_val(ProfileState& st, float sig, float gam, float asym1, float asym2, float twoth,
              float twoth0, float* dprdt, float* sigpart, float* gampart, float* asym1part,
              float* asym2part, float* prfunc);
// asym2part is not formed.
void prof_val_points(ProfileState& st, int n, const float* twoth, float sig, float gam, float asym1,
                     float asym2, float twoth0, float* prfunc, float* dprdt, float* sigpart,
                     float* gampart, float* asym1part);

// What psvfcjo forms from the geometry alone (tth, gam, sl, hl), per
// quadrature point j of the half-set: the offset 100 t_j, the weight w_j,
// d t_j / d sh, h_j = w_j W(t_j) and the ratio derivatives of W(t_j); and the
// sums over j of h, w ga and w gb.  With plain set (sl = hl = 0) only tth is set.
struct PsvfcjoSetup {
    float tth;
    bool plain;
    int nh;
    float tc[kMaxPoints / 2], w[kMaxPoints / 2], f[kMaxPoints / 2], h[kMaxPoints / 2],
        ga[kMaxPoints / 2], gb[kMaxPoints / 2];
    float sw, sa, sb;
};

void psvfcjo_setup(float tth, float gam, float sl, float hl, PsvfcjoSetup& s);
void psvfcjo(WidthCache& wc, float dx, float tth, float sig, float gam, float sl, float hl,
             float* prfunc, float* dprdt, float* sigpart, float* gampart, float* slpart,
             float* hlpart);
// The offsets dx(1..n) with the geometry s made by psvfcjo_setup; hlpart may be null.
void psvfcjo_points(WidthCache& wc, const PsvfcjoSetup& s, int n, const float* dx, float sig,
                    float gam, float* prfunc, float* dprdt, float* sigpart, float* gampart,
                    float* slpart, float* hlpart);

// The quantities of epsvoigt that depend on alp, bet, sig and gam only.
struct TofSetup {
    float sqsg, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf;
    float a, b, s2, n, w, as2, bs2, z1i, z2i, n2, ome, hwn, aa, bb, ws2, dfdg, dfdl;
};

// gam floored as epsvoigt floors it.
float tof_gam(float gam);
TofSetup tof_setup(float alp, float bet, float sig, float gam_floored);
void epsvoigt_points(const TofSetup& p, int n, const float* dt, float* prfunc, float* dprdt,
                     float* alppart, float* betpart, float* sigpart, float* gampart);

// hfunc(x, y, iasym = 0) given ex = exp(x) as hfunc takes it (0 at or below
// -75), which only y >= 6 or the derivative uses; with dhdy null the
// derivative is not formed.
float hfunc_exp(float x);
float hfunc_given(float x, float y, float ex, float* dhdy);
// hfunc_given at the 2m <= expint_block points (x(j), y(j)) and
// (x(j), y(m + j)), j < m, with ex = hfunc_exp(x(j)); dhdy may be null.
void hfunc_pairs(int m, const float* x, const float* y, float* h, float* dhdy);

}  // namespace kestrane
