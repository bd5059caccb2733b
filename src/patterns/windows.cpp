// The windows of whole patterns: each reflection's rows, formed from its
// kind's window rule or held from an earlier call, and the checks of the
// input, made with them on several threads.
#include "patterns/pattern.h"

#include "common/thread_pool.h"
#include "numerics/clones.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>

namespace kestrane_patterns {

namespace {

constexpr double kDegree = 0.017453292519943295;  // radians per degree

// ---- windows ----

// Half-widths of the window of a peak at c: below (*left) and above (*right).
// The window reaches w widths of the peak beyond its asymmetric part: the
// TCH FWHM f for the pseudo-Voigt; where an asymmetric part of width e lowers
// the maximum (axial divergence, the exponential edges) the geometric mean of
// f and f + e, so that the cut tails keep their level relative to the lower
// maximum.
void half_widths(const Input& in, int64_t k, double c, double* left, double* right)
{
    float shape[kMaxShape];
    for (int j = 0; j < row(in.kind).nshape; ++j) shape[j] = in.shape[j][k];
    const double w = in.window;
    const Reach r = row(in.kind).window(shape, c, w);
    const double f = r.f, spread = r.spread, extl = r.extl, extr = r.extr;
    const double reach = w * sqrt(f * (f + spread));
    *left = reach + extl;
    *right = reach + extr;
}

// Rows [lo, hi) of the abscissae within [c - left, c + right].
// The first i in [0, n) with before(v, x[i]) false, x ascending and
// before(v, x[i]) true for every i below it (std::partition_point), looked
// for from hint outwards in steps that double, then by bisection: the windows
// of reflections listed by position lie near each other, so that a search
// touches a few lines of x near the last one rather than a path down the
// whole array.
template <class Before>
int64_t search_from(const double* x, int64_t n, int64_t hint, Before before)
{
    int64_t a = 0, b = n;  // the point is in [a, b]
    if (hint < 0) hint = 0;
    if (hint >= n) hint = n - 1;
    if (n > 0) {
        if (before(x[hint])) {  // at hint + 1 or above
            a = hint + 1;
            for (int64_t step = 1; a + step - 1 < n && before(x[a + step - 1]); step *= 2)
                a += step;
            b = std::min(n, a + (a - hint));  // a - hint is the last step taken, doubled
        } else {                              // at hint or below
            b = hint;
            for (int64_t step = 1; b - step >= 0 && !before(x[b - step]); step *= 2) b -= step;
            a = std::max<int64_t>(0, b - (hint - b) - 1);
        }
    }
    // bisection in [a, b]: the first i there with before(x[i]) false, taking
    // before(x[a - 1]) true and before(x[b]) false; it stays within [a, b]
    // whatever x holds (the windows may be formed before x is checked)
    while (a < b) {
        const int64_t mid = a + (b - a) / 2;
        if (before(x[mid]))
            a = mid + 1;
        else
            b = mid;
    }
    return a;
}

// Rows [lo, hi) of the abscissae within [c - left, c + right]; *lo and *hi
// on entry are where to look first.
void rows_of(const Input& in, double c, double left, double right, int64_t* lo, int64_t* hi)
{
    const double xl = c - left, xr = c + right;
    *lo = search_from(in.x, in.npts, *lo, [xl](double v) { return v < xl; });
    *hi = search_from(in.x, in.npts, *hi, [xr](double v) { return !(xr < v); });
    if (*hi < *lo) *hi = *lo;
}

// Whether x[0..n) are finite and ascending: each x[i - 1] <= x[i] (false
// where either is a NaN), which puts every point between the first and the
// last, and those two finite.  A loop with no exit, which the compiler
// vectorises (compiled for wider vectors too, numerics/clones.h): on 20,000
// points 1.2 us against 2.6 for two comparisons a step in SSE2 registers.
KESTRANE_CLONES bool valid_abscissae(const double* __restrict x, int64_t n)
{
    if (n == 0) return true;
    int64_t bad = 0;
    for (int64_t i = 1; i < n; ++i) bad |= !(x[i - 1] <= x[i]);
    return bad == 0 && isfinite(x[0]) && isfinite(x[n - 1]);
}

int fail(char* msg, size_t msglen, const char* what, long long k)
{
    snprintf(msg, msglen, "%s[%lld] is not finite", what, k);
    return 1;
}

// Whether reflections [k0, k1) have finite parameters.
bool finite_reflections(const Input& in, int64_t k0, int64_t k1)
{
    const int ns = row(in.kind).nshape;
    bool ok = true;
    for (int64_t k = k0; k < k1; ++k) {
        ok &= isfinite(in.pos[k]) && isfinite(in.intensity[k]);
        for (int j = 0; j < ns; ++j) ok &= isfinite(in.shape[j][k]);
    }
    return ok;
}

// The windows of reflections [k0, k1): each component's rows, the union of
// both, the second component's position.
void windows(const Input& in, Plan& p, int64_t k0, int64_t k1)
{
    int64_t last[4] = {};  // each component's last window, where the next is looked for
    // the rows of reflection k's component at pos, looked for from that
    // component's last window
    auto component_rows = [&](int64_t k, double pos, int64_t* lo, int64_t* hi, int64_t* prev) {
        double left, right;
        half_widths(in, k, pos, &left, &right);
        *lo = prev[0];
        *hi = prev[1];
        rows_of(in, pos, left, right, lo, hi);
        prev[0] = *lo;
        prev[1] = *hi;
    };
    const int64_t* const* held = in.held[0] ? in.held : nullptr;
    for (int64_t k = k0; k < k1; ++k) {
        if (held) {
            p.lo1[k] = held[0][k];
            p.hi1[k] = held[1][k];
        } else {
            component_rows(k, in.pos[k], &p.lo1[k], &p.hi1[k], last);
        }
        int64_t lo = p.lo1[k], hi = p.hi1[k];
        if (in.doublet) {
            const bool second = bragg2(in.pos[k], in.lambda_ratio, &p.pos2[k], &p.dpos2[k]);
            // held rows keep the column's rows even where the second
            // component has gone: it then adds nothing to them
            int64_t lo2 = 0, hi2 = 0;
            if (held) {
                lo2 = held[2][k];
                hi2 = held[3][k];
                if (second) {
                    p.lo2[k] = lo2;
                    p.hi2[k] = hi2;
                }
            } else if (second) {
                component_rows(k, p.pos2[k], &p.lo2[k], &p.hi2[k], last + 2);
                lo2 = p.lo2[k];
                hi2 = p.hi2[k];
            }
            if (hi2 > lo2) {
                if (hi == lo) {
                    lo = lo2;
                    hi = hi2;
                } else {
                    lo = std::min(lo, lo2);
                    hi = std::max(hi, hi2);
                }
            }
        }
        p.lo[k] = lo;
        p.hi[k] = hi;
    }
}

// Whether the held rows of every reflection lie within the points, each
// range in order; else 1 with a message naming the first that does not.
int check_held(const Input& in, char* msg, size_t msglen)
{
    static const char* const what[2] = {"", " of the second component"};
    for (int c = 0; c < (in.doublet ? 2 : 1); ++c) {
        const int64_t* lo = in.held[2 * c];
        const int64_t* hi = in.held[2 * c + 1];
        for (int64_t k = 0; k < in.nrefl; ++k) {
            if (0 <= lo[k] && lo[k] <= hi[k] && hi[k] <= in.npts) continue;
            snprintf(msg, msglen,
                     "windows: rows [%lld, %lld) of reflection %lld%s are not within the %lld "
                     "points",
                     (long long)lo[k], (long long)hi[k], (long long)k, what[c], (long long)in.npts);
            return 1;
        }
    }
    return 0;
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The windows of reflections in blocks of kWindowBlock, on the pool.
constexpr int64_t kWindowBlock = 32;
// With them, the abscissae checked in slices of kCheckSlice points (each
// slice with the point before it) and each block's reflections.
constexpr int64_t kCheckSlice = 4096;
struct WindowJob final : kestrane::Job {
    const Input& in;
    Plan& p;
    const int64_t slices;
    std::atomic<int64_t> next_slice{0}, next{0};
    std::atomic<bool> x_bad{false}, refl_bad{false};
    WindowJob(const Input& i, Plan& pl) : in(i), p(pl), slices(ceil_div(in.npts, kCheckSlice))
    {
        leads = true;
    }
    void work(void*, kestrane::Caller*, int) override
    {
        for (int64_t c; (c = next_slice.fetch_add(1)) < slices;) {
            const int64_t a = std::max<int64_t>(0, c * kCheckSlice - 1);
            const int64_t b = std::min(in.npts, (c + 1) * kCheckSlice);
            if (!valid_abscissae(in.x + a, b - a)) x_bad.store(true, std::memory_order_relaxed);
        }
        for (;;) {
            const int64_t k0 = next.fetch_add(1) * kWindowBlock;
            if (k0 >= in.nrefl) break;
            const int64_t k1 = std::min(in.nrefl, k0 + kWindowBlock);
            if (!finite_reflections(in, k0, k1)) refl_bad.store(true, std::memory_order_relaxed);
            windows(in, p, k0, k1);
        }
    }
};

// The windows of every reflection, on up to nthreads threads, and the checks
// of the abscissae (*x_ok) and of the reflections' parameters (*refl_ok): on
// several threads made at once with the windows, which are then formed from
// whatever the input holds.
void fill_windows(const Input& in, Plan& p, int nthreads, bool* x_ok, bool* refl_ok)
{
    const int64_t blocks = ceil_div(in.nrefl, kWindowBlock);
    if (nthreads < 2 || blocks < 2) {
        // the checks first: the windows are formed only from valid input
        *x_ok = valid_abscissae(in.x, in.npts);
        *refl_ok = finite_reflections(in, 0, in.nrefl);
        if (*x_ok && *refl_ok) windows(in, p, 0, in.nrefl);
        return;
    }
    WindowJob j(in, p);
    kestrane::run_job(j, int(std::min<int64_t>(nthreads, blocks)), nullptr, nullptr, nullptr);
    *x_ok = !j.x_bad.load();  // the job's end orders the workers' stores before this
    *refl_ok = !j.refl_bad.load();
}

}  // namespace

int window_threads(int64_t npts, int64_t nrefl, int cap)
{
    // On one thread the checks of the abscissae take about 0.4 ns a point
    // and the windows about 8 ns a reflection; handing work to the pool's
    // threads and waiting for them costs tens of microseconds on a busy
    // machine, so a thread for each kWindowWork of that work (about 100 us)
    // and never more than the blocks of reflections.
    constexpr int64_t kWindowWork = 250000;  // points, or 1/20 of a reflection each
    const int64_t work = npts + 20 * std::min<int64_t>(nrefl, INT64_MAX / 40);
    const int64_t n = std::min(work / kWindowWork, ceil_div(nrefl, kWindowBlock));
    return int(std::max<int64_t>(1, std::min<int64_t>(n, cap)));
}

bool bragg2(double tt1, double r, double* tt2, double* dtt2)
{
    // sin(theta2) = r sin(theta1);  d(2theta2)/d(2theta1) = r cos(theta1) / cos(theta2)
    const double th = 0.5 * tt1 * kDegree;
    const double s2 = r * sin(th);
    if (!(fabs(s2) < 1.0)) return false;
    *tt2 = 2.0 * asin(s2) / kDegree;
    *dtt2 = r * cos(th) / sqrt(1.0 - s2 * s2);
    return true;
}

int plan(const Input& in, Plan& p, char* msg, size_t msglen, int nthreads)
{
    const size_t m = size_t(in.nrefl);
    p.lo.resize(m);
    p.hi.resize(m);
    p.start.resize(m + 1);
    p.lo1.resize(m);
    p.hi1.resize(m);
    p.lo2.assign(m, 0);
    p.hi2.assign(m, 0);
    p.pos2.assign(m, 0.0);
    p.dpos2.assign(m, 0.0);
    // held rows are checked before anything reads them
    if (in.held[0] && check_held(in, msg, msglen)) return 1;
    bool x_ok, refl_ok;
    fill_windows(in, p, nthreads, &x_ok, &refl_ok);
    // the offending point looked for only when there is one
    for (int64_t i = 0; !x_ok && i < in.npts; ++i) {
        if (!isfinite(in.x[i])) return fail(msg, msglen, "x", i);
        if (i > 0 && in.x[i - 1] > in.x[i]) {
            snprintf(msg, msglen, "x is not ascending: x[%lld] > x[%lld]", (long long)i - 1,
                     (long long)i);
            return 1;
        }
    }
    if (!(in.window > 0.0) || !isfinite(in.window)) {
        snprintf(msg, msglen, "window must be a positive number of FWHM, not %g", in.window);
        return 1;
    }
    if (in.doublet) {
        if (!row(in.kind).angle) {
            snprintf(msg, msglen, "a doublet needs 2theta abscissae; kind %s has none",
                     row(in.kind).name);
            return 1;
        }
        if (!(in.lambda_ratio > 0.0) || !isfinite(in.lambda_ratio)) {
            snprintf(msg, msglen, "wavelengths must be positive and finite");
            return 1;
        }
        if (!(in.ratio >= 0.0) || !isfinite(in.ratio)) {
            snprintf(msg, msglen, "ratio must be a finite number >= 0, not %g", in.ratio);
            return 1;
        }
    }
    const int ns = row(in.kind).nshape;
    for (int64_t k = 0; !refl_ok && k < in.nrefl; ++k) {
        if (!isfinite(in.pos[k])) return fail(msg, msglen, "pos", k);
        if (!isfinite(in.intensity[k])) return fail(msg, msglen, "intensity", k);
        for (int j = 0; j < ns; ++j)
            if (!isfinite(in.shape[j][k])) return fail(msg, msglen, row(in.kind).shape[j], k);
    }

    int64_t slots = 0;
    for (int64_t k = 0; k < in.nrefl; ++k) {
        p.start[k] = slots;
        slots += p.hi[k] - p.lo[k];
    }
    p.start[m] = slots;
    return 0;
}

}  // namespace kestrane_patterns
