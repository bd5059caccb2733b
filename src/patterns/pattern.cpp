// Whole-pattern evaluation: windows, the pool of threads, the stored
// contributions and their sum, the Jacobian columns, the doublet.
#include "patterns/pattern.h"

#include "module/result_pool.h"
#include "numerics/clones.h"
#include "profiles/tch.h"

#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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
        } else {  // at hint or below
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
// last, and those two finite.  The comparisons two by two in vector
// registers where there are some.
bool valid_abscissae(const double* x, int64_t n)
{
    if (n == 0) return true;
    int64_t i = 1;
    bool ok = true;
#if defined(__SSE2__)
    __m128d out_of_order = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2)  // !(x[i - 1] <= x[i]) and !(x[i] <= x[i + 1])
        out_of_order = _mm_or_pd(out_of_order,
                                 _mm_cmpnle_pd(_mm_loadu_pd(x + i - 1), _mm_loadu_pd(x + i)));
    ok = _mm_movemask_pd(out_of_order) == 0;
#endif
    for (; i < n; ++i) ok &= x[i - 1] <= x[i];
    return ok && isfinite(x[0]) && isfinite(x[n - 1]);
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

// (the same namespace below) the windows of every reflection, on up to
// nthreads threads, and the checks of the abscissae (*x_ok) and of the
// reflections' parameters (*refl_ok): on several threads made at once with
// the windows, which are then formed from whatever the input holds
void fill_windows(const Input& in, Plan& p, int nthreads, bool* x_ok, bool* refl_ok);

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
                     (long long)lo[k], (long long)hi[k], (long long)k, what[c],
                     (long long)in.npts);
            return 1;
        }
    }
    return 0;
}

}  // namespace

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
            if (!isfinite(in.shape[j][k]))
                return fail(msg, msglen, row(in.kind).shape[j], k);
    }

    int64_t slots = 0;
    for (int64_t k = 0; k < in.nrefl; ++k) {
        p.start[k] = slots;
        slots += p.hi[k] - p.lo[k];
    }
    p.start[m] = slots;
    return 0;
}

namespace {

// ---- waiting ----
//
// A thread asleep on a condition variable takes tens of microseconds to wake,
// as much as a small pattern's work.  A thread that expects work soon (a pool
// thread that has just finished its share of a call that came right after
// the one before, a calling thread whose workers are finishing theirs) first
// watches for it for at most kSpin, checking the time, and offering its
// processor to other threads (a worker that the system has set aside, above
// all), every kSpinStep looks, and only then sleeps: the idle processor time
// this takes is bounded by kSpin per thread and call.  A call that comes
// later than kBrisk after the end of the one before (a fit that works on
// the Jacobian between calls) finds the pool's threads asleep, and leaves
// them to sleep as soon as they are done: they take no processor from the
// caller's own work between calls.
constexpr std::chrono::microseconds kSpin{500};
constexpr std::chrono::microseconds kBrisk{500};
constexpr int kSpinStep = 64;

inline void cpu_relax()
{
#if defined(__SSE2__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Watches ready() for at most kSpin; returns its last result.
template <class Ready>
bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < kSpinStep; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        std::this_thread::yield();
    }
}

// ---- the work ----
//
// On one thread the points are one chunk, which holds every reflection's
// rows: it evaluates them reflection after reflection, in index order, and
// adds each one's contribution to the pattern as soon as it is made.
//
// On several threads the work has two stages, each cut into pieces that the
// threads take one at a time.  First the reflections, in runs of about equal
// numbers of rows: each reflection's column over its whole window, made by
// one thread, so that the profile's setup (the axial-divergence quadrature
// above all) is made once per reflection whatever the number of threads.
// Then, once every run is taken, the points in contiguous chunks, each as
// soon as the reflections that meet it are done: each point's sum over the
// reflections in index order, from the profiles stored by the first stage.
// Every point's sum is formed in the same order whatever the pieces, so the
// results do not depend on the threads.
//
// The runs, and then the chunks, are dealt in contiguous ranges, one per
// worker slot (the calling thread's is slot 0, the pool's thread i takes
// slot i + 1 when it is free): a worker does its own range first, in order,
// then takes what is left of the others'.  A slot's chunks lie mostly under
// its own runs' windows, so its sums read mostly what it stored itself.  A
// repeated call thus has each part of the results written by the thread
// that wrote it last time, on buffers the pool hands back: their cache lines
// are where that thread left them.  Taken at random instead, most stores of
// a call first fetch a line from another core, which made the first stage
// about a fifth slower on 8 threads.

struct Task {
    int64_t k, r0, r1;  // rows [r0, r1) of reflection k's column
};

// Per-thread storage: offsets and the driver's outputs for one block, and the
// block's profile where the call keeps no profile column; with the thread's
// profile state.  Made and released by make and release, never by an
// exception: a thread's first exception takes thread-local storage of the
// C++ runtime, and where the C library has no memory for it, it ends the
// process.  (The same holds for every allocation on a pool thread.)
struct Scratch {
    float* dtt;
    float* res[kMaxParams];
    double* q;
    ProfileState* st;
    Scratch* next;  // in the list of kept storage (see Kept below)

    // Storage for blocks of kMaxBlock rows, or null without memory.
    static Scratch* make()
    {
        Scratch* s = static_cast<Scratch*>(malloc(sizeof(Scratch)));
        if (!s) return nullptr;
        s->dtt = static_cast<float*>(malloc(sizeof(float) * kMaxBlock * (1 + kMaxParams)));
        s->q = static_cast<double*>(malloc(sizeof(double) * kMaxBlock));
        s->st = state_new();
        s->next = nullptr;
        if (!s->dtt || !s->q || !s->st) {
            release(s);
            return nullptr;
        }
        for (int j = 0; j < kMaxParams; ++j) s->res[j] = s->dtt + size_t(kMaxBlock) * (1 + j);
        return s;
    }
    static void release(Scratch* s)
    {
        if (!s) return;
        free(s->dtt);
        free(s->q);
        state_free(s->st);
        free(s);
    }
};

// The calling threads' storage, kept for their next calls: at most kKept,
// the last released taken first (a thread that calls again soon finds its
// own, its lines still in the cache).
class Kept {
public:
    static Scratch* take()
    {
        {
            std::lock_guard<std::mutex> lk(m);
            if (Scratch* s = top) {
                top = s->next;
                --count;
                return s;
            }
        }
        return Scratch::make();
    }
    static void give(Scratch* s)
    {
        if (!s) return;
        {
            std::lock_guard<std::mutex> lk(m);
            if (count < kKept) {
                s->next = top;
                top = s;
                ++count;
                return;
            }
        }
        Scratch::release(s);
    }

private:
    static constexpr int kKept = 8;
    static std::mutex m;
    static Scratch* top;
    static int count;
};
std::mutex Kept::m;
Scratch* Kept::top = nullptr;
int Kept::count = 0;

struct Caller;

constexpr size_t kLine = 64;  // bytes of a cache line

// Work for the calling thread and the pool's threads, taken in pieces by each
// of its workers (work), each of which then counts itself done (done).  The
// end of the job: the workers done, counted under m, the last one waking the
// calling thread; a worker's unlock of m is its last access.  finished is
// also read without m by the calling thread, which watches it for a while
// before it sleeps.
struct Job {
    std::atomic<bool> cancel{false};
    std::atomic<int> status{kDone};
    std::mutex m;
    std::condition_variable ended;
    int nthreads = 0;  // the workers, the calling thread among them
    std::atomic<int> finished{0};
    Job* next_active = nullptr;  // the pool's list of jobs at work, under its lock
    Job* prev_active = nullptr;
    // Whether another job follows this one at once (the windows job, which
    // the evaluation follows): a pool thread done with it watches for the
    // next whatever the rhythm of the calls.
    bool leads = false;

    // A worker's share: pieces while any are left (none for a worker that
    // starts late, so that the job never needs all its workers).  The calling
    // thread is one of the workers (c non-null, slot 0): it polls between
    // pieces.  slot (below the workers asked for) says which share is the
    // worker's own.
    virtual void work(Scratch* sc, ProfileState* st, Caller* c, int slot) = 0;
    void done()
    {
        std::lock_guard<std::mutex> lk(m);
        if (finished.fetch_add(1) + 1 >= nthreads) ended.notify_one();  // not touched after this
    }

protected:
    ~Job() = default;
};

struct Shared final : Job {
    const Input& in;
    const Plan& p;
    const Output& out;
    std::vector<int64_t> bounds;  // chunk c is points [bounds[c], bounds[c + 1])
    bool deriv = false;
    bool accumulate = false;  // the terms added to y as it stands, not to 0
    // With two stages: run r is reflections [runs[r], runs[r + 1]), and each
    // reflection's profile goes to qcol (the intensity's column, or storage
    // of the call's own) at the column's slots.
    // Chunk c of the second stage needs runs [0, need[c]) done: run_done[r]
    // is set when run r is, and the first need[c] found set are the chunk's
    // go-ahead; runs [0, done_below) are known done.
    std::vector<int64_t> runs, need;
    std::unique_ptr<std::atomic<bool>[]> run_done;
    double* qcol = nullptr;

    // Slot w's own runs are [home[w].next, home[w].end) at the start; next
    // moves on as the runs are taken, by the slot's worker or by others.
    struct alignas(kLine) Range {
        std::atomic<int64_t> next{0};
        int64_t end = 0;
    };
    std::unique_ptr<Range[]> home, chunk_home;  // runs, chunks
    int nhomes = 0;

    // With two stages the calling thread cuts the chunks (about
    // chunks_wanted) while the others start on the runs, and sets planned
    // when bounds, need and chunk_home are made.
    int64_t chunks_wanted = 0;
    std::atomic<bool> planned{false};

    // The counters that the threads write, each on a cache line of its own,
    // apart from the fields above that every block reads: a write to a line
    // costs every other thread its copy.
    alignas(kLine) std::atomic<int64_t> done_below{0};
    alignas(kLine) std::atomic<int64_t> next_chunk{0};

    // Whether runs [0, n) are done.
    bool runs_done(int64_t n)
    {
        int64_t w = done_below.load(std::memory_order_acquire);
        const int64_t seen = w;
        while (w < n && run_done[size_t(w)].load(std::memory_order_acquire)) ++w;
        if (w > seen) {  // published for the others, unless one has gone further
            int64_t cur = seen;
            while (cur < w &&
                   !done_below.compare_exchange_weak(cur, w, std::memory_order_acq_rel)) {
            }
        }
        return w >= n;
    }

    // The runs and the chunks dealt in n contiguous ranges each, of about
    // equal numbers: both follow the reflections' order and are of about
    // equal work, so a slot's chunks are mostly summed from its own runs.
    // The runs now, the chunks (deal_chunks) once they are cut.
    void deal(int n)
    {
        home.reset(new Range[size_t(n)]);
        chunk_home.reset(new Range[size_t(n)]);
        nhomes = n;
        deal_ranges(home.get(), int64_t(runs.size()) - 1);
    }
    void deal_chunks() { deal_ranges(chunk_home.get(), int64_t(bounds.size()) - 1); }
    void deal_ranges(Range* r, int64_t count)
    {
        for (int w = 0; w < nhomes; ++w) {
            r[w].next = count * w / nhomes;
            r[w].end = count * (w + 1) / nhomes;
        }
    }

    // The next run (or chunk) of slot w's range in ranges, or -1 when it has
    // none left.
    static int64_t take(Range* ranges, int w)
    {
        Range& h = ranges[w];
        if (h.next.load(std::memory_order_relaxed) >= h.end) return -1;
        const int64_t r = h.next.fetch_add(1, std::memory_order_relaxed);
        return r < h.end ? r : -1;
    }

    Shared(const Input& i, const Plan& pl, const Output& o) : in(i), p(pl), out(o) {}
    void work(Scratch* sc, ProfileState* st, Caller* c, int slot) override;
};

// ---- a block's loops over its rows ----
//
// Each written once for one element, and compiled for the baseline and for
// wider vectors (numerics/clones.h): the same operations on every element
// whatever the processor.

// The driver's offsets: float(x - c), the difference formed in double.
KESTRANE_CLONES void offsets(int n, const double* __restrict x, double c, float* __restrict dtt)
{
    for (int i = 0; i < n; ++i) dtt[i] = float(x[i] - c);
}

// col = by (sg d), widened to double (by is 1 or the intensity, sg 1 or -1:
// 1 d is d, bit for bit).
KESTRANE_CLONES void put(int n, double by, float sg, const float* __restrict d,
                         double* __restrict col)
{
    for (int i = 0; i < n; ++i) col[i] = by * double(sg * d[i]);
}

// col += w (f (sg d)), widened to double.
KESTRANE_CLONES void add(int n, double w, double f, float sg, const float* __restrict d,
                         double* __restrict col)
{
    for (int i = 0; i < n; ++i) col[i] += w * (f * double(sg * d[i]));
}

// y += by q.
KESTRANE_CLONES void axpy(int64_t n, double by, const double* __restrict q, double* __restrict y)
{
    for (int64_t i = 0; i < n; ++i) y[i] += by * q[i];
}

// rows[i] = r0 + i.
KESTRANE_CLONES void count_from(int64_t n, int64_t r0, int32_t* __restrict rows)
{
    for (int64_t i = 0; i < n; ++i) rows[i] = int32_t(r0 + i);
}

// A column's entries by row: row i at p[i - lo].
struct Col {
    double* p;
    int64_t lo;
    double& operator[](int64_t i) const { return p[i - lo]; }
};

// One component of reflection k (position c, weight wc relative to the
// reflection's intensity, dc = d c / d pos) over rows [r0, r1) of its column.
// The first component writes every row of the block (0 outside its window),
// the second adds its terms where its window lies.  A column holds the
// intensity times the reflection's profile derivative; with one component it
// is written scaled at once, with two it is scaled after both (scale).
void component(const Shared& s, Scratch& sc, ProfileState* st, const Task& t, const Col& q,
               double c, int64_t lo, int64_t hi, double wc, double dc, bool first, bool scaled)
{
    const Input& in = s.in;
    const Output& out = s.out;
    const int64_t k = t.k;
    const int64_t a = std::max(t.r0, lo), b = std::min(t.r1, hi);
    const int np = 2 + row(in.kind).nshape;
    Col base[kMaxParams];
    for (int j = 0; j < np; ++j)
        base[j] = Col{out.jac[j] ? out.jac[j] + s.p.start[k] : nullptr, s.p.lo[k]};
    if (first) {  // rows of the block outside the window
        const int64_t e0 = a < b ? a : t.r1, e1 = a < b ? b : t.r1;
        for (int64_t i = t.r0; i < t.r1; ++i) {
            if (i == e0) i = e1;
            if (i >= t.r1) break;
            q[i] = 0.0;
            for (int j = 0; j < np; ++j)
                if (base[j].p) base[j][i] = 0.0;
        }
    }
    if (a >= b) return;
    const int n = int(b - a);
    offsets(n, in.x + a, c, sc.dtt);
    float shape[kMaxShape];
    for (int j = 0; j < row(in.kind).nshape; ++j) shape[j] = in.shape[j][k];
    profile(in.kind, st, n, sc.dtt, float(c), shape, s.deriv, sc.res);

    // the profile itself: p1, or p1 + ratio p2
    if (first)
        put(n, 1.0, 1.0f, sc.res[0], &q[a]);
    else
        add(n, wc, 1.0, 1.0f, sc.res[0], &q[a]);
    if (!s.deriv) return;
    const double by = scaled ? in.intensity[k] : 1.0;
    // the driver's dprdt made d/d(peak position)
    const float sign = row(in.kind).dprdt_sign;
    for (int j = 0; j < np; ++j) {
        if (j == 1 || !base[j].p) continue;  // the intensity column is q
        const float* d = sc.res[j == 0 ? 1 : j];
        const float sg = j == 0 ? sign : 1.0f;
        if (first)
            put(n, by, sg, d, &base[j][a]);
        else
            add(n, wc, j == 0 ? dc : 1.0, sg, d, &base[j][a]);
    }
}

// The intensity times the columns of a block whose two components were
// summed unscaled.
void scale(const Shared& s, const Task& t)
{
    const int np = 2 + row(s.in.kind).nshape;
    const double by = s.in.intensity[t.k];
    for (int j = 0; j < np; ++j) {
        if (j == 1 || !s.out.jac[j]) continue;
        const Col col{s.out.jac[j] + s.p.start[t.k], s.p.lo[t.k]};
        for (int64_t i = t.r0; i < t.r1; ++i) col[i] = by * col[i];
    }
}

// A block of reflection k's column, and its terms of the pattern: each point
// adds the intensity times the profile to its sum.
void run_task(const Shared& s, Scratch& sc, ProfileState* st, const Task& t)
{
    const Plan& p = s.p;
    const int64_t k = t.k;
    const Col q = s.qcol ? Col{s.qcol + p.start[k], p.lo[k]} : Col{sc.q, t.r0};
    const bool two = s.in.doublet && p.hi2[k] > p.lo2[k];
    component(s, sc, st, t, q, s.in.pos[k], p.lo1[k], p.hi1[k], 1.0, 1.0, true, !two);
    if (two) {
        component(s, sc, st, t, q, p.pos2[k], p.lo2[k], p.hi2[k], s.in.ratio, p.dpos2[k], false,
                  false);
        if (s.deriv) scale(s, t);
    }
    if (s.out.rows) count_from(t.r1 - t.r0, t.r0, s.out.rows + p.start[k] + (t.r0 - p.lo[k]));
    if (!s.runs.empty()) return;  // the pattern is summed in the second stage
    axpy(t.r1 - t.r0, s.in.intensity[k], &q[t.r0], s.out.y + t.r0);
}

void stop(Job& s, Status why)
{
    s.status = why;
    s.cancel = true;
}

// The calling thread's hook while it works: poll every few milliseconds.
struct Caller {
    Poll poll;
    void* ctx;
    std::chrono::steady_clock::time_point next;
};
constexpr std::chrono::milliseconds kPollEvery{20};

// Polls the caller's hook when it is due; cancels the call on a true result.
void check(Job& s, Caller* c)
{
    if (!c || !c->poll) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < c->next) return;
    c->next = now + kPollEvery;
    if (c->poll(c->ctx)) {
        c->poll = nullptr;
        stop(s, kCancelled);
    }
}

// Points [a, b) of the pattern: zero, then every reflection's rows among
// them, in index order, in blocks of at most kMaxBlock rows.
void run_chunk(Shared& s, Scratch& sc, ProfileState* st, Caller* c, int64_t a, int64_t b)
{
    const Plan& p = s.p;
    double* y = s.out.y;
    if (!s.accumulate)
        for (int64_t i = a; i < b; ++i) y[i] = 0.0;
    for (int64_t k = 0; k < s.in.nrefl; ++k) {
        const int64_t lo = std::max(a, p.lo[k]), hi = std::min(b, p.hi[k]);
        for (int64_t r = lo; r < hi; r += kMaxBlock) {
            if (s.cancel.load(std::memory_order_relaxed)) return;
            run_task(s, sc, st, Task{k, r, std::min(hi, r + kMaxBlock)});
            check(s, c);
        }
    }
}

// First stage: reflections [k0, k1), each over its whole window in blocks of
// at most kMaxBlock rows.
void run_reflections(Shared& s, Scratch& sc, ProfileState* st, Caller* c, int64_t k0,
                     int64_t k1)
{
    const Plan& p = s.p;
    for (int64_t k = k0; k < k1; ++k) {
        for (int64_t r = p.lo[k]; r < p.hi[k]; r += kMaxBlock) {
            if (s.cancel.load(std::memory_order_relaxed)) return;
            run_task(s, sc, st, Task{k, r, std::min(p.hi[k], r + kMaxBlock)});
            check(s, c);
        }
    }
}

// Second stage: points [a, b) of the pattern, each the sum in index order of
// the intensities times the profiles stored, as run_task adds them.
void sum_chunk(const Shared& s, int64_t a, int64_t b)
{
    const Plan& p = s.p;
    double* y = s.out.y;
    if (!s.accumulate)
        for (int64_t i = a; i < b; ++i) y[i] = 0.0;
    for (int64_t k = 0; k < s.in.nrefl; ++k) {
        const int64_t lo = std::max(a, p.lo[k]), hi = std::min(b, p.hi[k]);
        if (lo < hi) axpy(hi - lo, s.in.intensity[k], s.qcol + p.start[k] + (lo - p.lo[k]), y + lo);
    }
}

void plan_second_stage(Shared& s);

// One worker's share of a call: chunks, or runs of reflections then chunks.
void Shared::work(Scratch* sc, ProfileState* st, Caller* c, int slot)
{
    Shared& s = *this;
    if (!sc || !st) stop(s, kNoMemory);
    if (s.runs.empty()) {
        const int64_t nchunks = int64_t(s.bounds.size()) - 1;
        while (!s.cancel.load(std::memory_order_relaxed)) {
            const int64_t k = s.next_chunk.fetch_add(1);
            if (k >= nchunks) break;
            run_chunk(s, *sc, st, c, s.bounds[size_t(k)], s.bounds[size_t(k) + 1]);
        }
    } else {
        if (slot == 0) plan_second_stage(s);
        // the slot's own range, then the others' from the next slot on
        const int own = slot < s.nhomes ? slot : 0;
        for (int v = 0; v < s.nhomes && !s.cancel.load(std::memory_order_relaxed); ++v) {
            const int w = (own + v) % s.nhomes;
            for (int64_t r; (r = take(s.home.get(), w)) >= 0;) {
                if (s.cancel.load(std::memory_order_relaxed)) break;
                run_reflections(s, *sc, st, c, s.runs[size_t(r)], s.runs[size_t(r) + 1]);
                s.run_done[size_t(r)].store(true, std::memory_order_release);
            }
        }
        // every run taken: the chunks, the slot's own range first, each once
        // the runs it needs are done (they are at work on other threads, so
        // the wait ends); their plan was the calling thread's first work
        while (!s.planned.load(std::memory_order_acquire)) cpu_relax();
        for (int v = 0; v < s.nhomes && !s.cancel.load(std::memory_order_relaxed); ++v) {
            const int w = (own + v) % s.nhomes;
            for (int64_t k; (k = take(s.chunk_home.get(), w)) >= 0;) {
                while (!s.runs_done(s.need[size_t(k)])) {
                    if (s.cancel.load(std::memory_order_relaxed)) return;
                    for (int i = 0; i < kSpinStep; ++i) cpu_relax();
                    std::this_thread::yield();
                    check(s, c);
                }
                sum_chunk(s, s.bounds[size_t(k)], s.bounds[size_t(k) + 1]);
            }
        }
    }
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Cuts the points into n chunks of about equal work, a point's work taken as
// 1 plus kRowWork for each window it lies in: the window ends sorted, then
// swept, each chunk ending where the work reaches its share.
constexpr int64_t kRowWork = 16;
void make_chunks(const Input& in, const Plan& p, int64_t n, std::vector<int64_t>& bounds)
{
    bounds.assign(1, 0);
    if (n > 1) {
        // the window ends in order, the starts (+1) and ends (-1) of the
        // windows each sorted (already, for reflections listed by position)
        // and merged; of ends at the same point, the order does not matter
        std::vector<int64_t> starts, stops;
        starts.reserve(size_t(in.nrefl));
        stops.reserve(size_t(in.nrefl));
        for (int64_t k = 0; k < in.nrefl; ++k) {
            if (p.hi[k] <= p.lo[k]) continue;
            starts.push_back(p.lo[k]);
            stops.push_back(p.hi[k]);
        }
        for (std::vector<int64_t>* v : {&starts, &stops})
            if (!std::is_sorted(v->begin(), v->end())) std::sort(v->begin(), v->end());
        std::vector<std::pair<int64_t, int>> ends;
        ends.reserve(starts.size() + stops.size() + 1);
        for (size_t i = 0, j = 0; i < starts.size() || j < stops.size();) {
            if (j == stops.size() || (i < starts.size() && starts[i] < stops[j]))
                ends.push_back({starts[i++], 1});
            else
                ends.push_back({stops[j++], -1});
        }
        ends.push_back({in.npts, 0});
        const int64_t total = in.npts + kRowWork * p.start[size_t(in.nrefl)];
        int64_t at = 0, done = 0, open = 0;
        // The chunk being cut ends at work want = share * total / n: share < n
        // (a few thousand at most) times total (bounded by the entries
        // stored) is far from overflow, and so is the work of the points
        // between two ends.
        int64_t share = 1, want = total / n;
        for (const auto& e : ends) {
            const int64_t per = 1 + kRowWork * open;  // work of each point in [at, e.first)
            // the chunk ends in [at, e.first) when these points' work reaches want
            while (share < n && at < e.first && done + (e.first - at) * per >= want) {
                const int64_t step = ceil_div(std::max<int64_t>(want - done, 0), per);
                at += step;
                done += step * per;
                if (at > bounds.back() && at < in.npts) bounds.push_back(at);
                want = ++share * total / n;
            }
            done += (e.first - at) * per;
            at = e.first;
            open += e.second;
        }
    }
    bounds.push_back(in.npts);
    if (in.npts == 0) bounds.resize(1);  // no chunk at all
}

// Cuts the reflections into n runs [runs[r], runs[r + 1]) of about equal work,
// a reflection's taken as its rows plus kReflWork for its setup.
constexpr int64_t kReflWork = 64;
void make_runs(const Input& in, const Plan& p, int64_t n, std::vector<int64_t>& runs)
{
    const int64_t m = in.nrefl;
    // n (a few thousand at most) times the work (bounded by the entries
    // stored, plus kReflWork per reflection): far from overflow
    const int64_t total = p.start[size_t(m)] + kReflWork * m;
    runs.assign(1, 0);
    int64_t r = 1;  // the run being cut ends where the work reaches r * total / n
    for (int64_t k = 1; k < m && r < n; ++k) {
        const int64_t done = p.start[size_t(k)] + kReflWork * k;  // reflections [0, k)
        if (done * n < r * total) continue;
        runs.push_back(k);
        while (r < n && done * n >= r * total) ++r;
    }
    runs.push_back(m);
}

// Finds for each chunk c of bounds the runs [0, need[c]) that hold the
// reflections whose windows meet it.
void make_need(const Input& in, const Plan& p, const std::vector<int64_t>& runs,
               const std::vector<int64_t>& bounds, std::vector<int64_t>& need)
{
    const size_t nchunks = bounds.size() - 1;
    need.assign(nchunks, 0);
    size_t c = 0;  // the chunk of the last window's start: the next is near it
    for (size_t r = 0; r + 1 < runs.size(); ++r) {
        for (int64_t k = runs[r]; k < runs[r + 1]; ++k) {
            if (p.hi[k] <= p.lo[k]) continue;
            // the chunks c with bounds[c] < hi and bounds[c + 1] > lo, from
            // the one that holds lo
            while (c + 1 < nchunks && bounds[c + 1] <= p.lo[k]) ++c;
            while (c > 0 && bounds[c] > p.lo[k]) --c;
            for (size_t d = c; d < nchunks && bounds[d] < p.hi[k]; ++d)
                need[d] = std::max<int64_t>(need[d], int64_t(r) + 1);
        }
    }
}

// The second stage's plan, made on the calling thread while the others
// start the first: the chunks, the runs each needs, the chunks dealt to the
// slots.  planned is set even when it fails (the call then ends with no
// memory), so that no worker waits for it in vain.
void plan_second_stage(Shared& s)
{
    try {
        make_chunks(s.in, s.p, s.chunks_wanted, s.bounds);
        make_need(s.in, s.p, s.runs, s.bounds, s.need);
        s.deal_chunks();
    } catch (const std::bad_alloc&) {
        stop(s, kNoMemory);
        for (int w = 0; w < s.nhomes; ++w) s.chunk_home[w].next = s.chunk_home[w].end = 0;
    }
    s.planned.store(true, std::memory_order_release);
}

// ---- the pool ----
//
// Threads kept between calls, each with its scratch storage and profile
// state, waiting for worker slots.  Starting threads for every call costs
// more than a small pattern.  A forked child starts with an empty pool (its
// parent's threads do not exist there).

class Pool {
public:
    // The pool, made on first use (again after shutdown); null without
    // memory.
    static Pool* get()
    {
        std::lock_guard<std::mutex> lk(made);
        if (!forks) {
            // the parent's threads do not exist in a child: a new pool
            // there, the old one left untouched
            forks = pthread_atfork(nullptr, nullptr, [] { current = nullptr; }) == 0;
            if (!forks) return nullptr;
        }
        if (!current) {
            void* at = aligned_alloc(alignof(Pool), sizeof(Pool));  // no exception, see Scratch
            if (at) current = new (at) Pool();
        }
        return current;
    }

    // Ends the pool's threads once the slots queued are done; the next get
    // makes a new pool.  The old one is kept (a call still ending may hold it).
    static void shutdown()
    {
        Pool* p;
        {
            std::lock_guard<std::mutex> lk(made);
            p = current;
            current = nullptr;
        }
        if (!p) return;
        {
            // the calls at work are cancelled: a calling thread that the
            // interpreter has ended or holds forever does not finish its
            // share, which the others would wait for
            std::lock_guard<std::mutex> lk(p->m_);
            p->stopping_ = true;
            for (Job* j = p->active_; j; j = j->next_active) stop(*j, kCancelled);
        }
        p->cv_.notify_all();
        for (size_t i = 0; i < p->nthreads_; ++i) pthread_join(p->threads_[i], nullptr);
    }

    // Offers n worker slots of s, numbered 1 to n: slot w to thread w - 1
    // itself when it is free, else to any thread through the queue.
    // Returns how many were offered (fewer when threads cannot be started;
    // 0 when there is none).
    int submit(Job& s, int n)
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            // a thread that cannot be started (no memory for its stack,
            // a limit on threads) is tried again by a later call
            while (int(nthreads_) < n && nthreads_ < kPoolThreads) {
                Box& b = boxes_[nthreads_];
                b.pool = this;
                b.me = nthreads_;
                if (pthread_create(&threads_[nthreads_], nullptr, entry, &b) != 0) break;
                ++nthreads_;
            }
            n = std::min(n, int(nthreads_));
            const size_t before = queue_.size();
            try {
                for (int w = 1; w <= n; ++w) {
                    Box& b = boxes_[size_t(w - 1)];
                    if (!b.busy.load(std::memory_order_relaxed)) {
                        b.busy.store(true, std::memory_order_relaxed);
                        b.job.store(&s, std::memory_order_release);
                    } else {
                        queue_.push_back({&s, w});
                    }
                }
            } catch (const std::bad_alloc&) {
                queue_.resize(before);
                take_back(s);
                return 0;
            }
            queued_.store(int(queue_.size()), std::memory_order_relaxed);
            if (!s.leads) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                brisk_.store(now - last_end_.load(std::memory_order_relaxed) <= kBrisk,
                             std::memory_order_relaxed);
            }
            if (n > 0) {
                s.prev_active = nullptr;
                s.next_active = active_;
                if (active_) active_->prev_active = &s;
                active_ = &s;
                if (stopping_) stop(s, kCancelled);
            }
        }
        // woken after the lock is released, so that a woken thread does not
        // block on it at once; all of them in one wake-up (a thread without
        // a slot sleeps again)
        if (n > 0) cv_.notify_all();
        return n;
    }

    // Takes back the slots of s that no thread has taken; returns how many.
    int withdraw(Job& s)
    {
        std::lock_guard<std::mutex> lk(m_);
        const size_t before = queue_.size();
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                    [&s](const Entry& e) { return e.job == &s; }),
                     queue_.end());
        queued_.store(int(queue_.size()), std::memory_order_relaxed);
        return int(before - queue_.size()) + take_back(s);
    }

    // Ends the pool's hold on s, which submit offered to it, once every
    // worker that took a slot is done.
    void retire(Job& s)
    {
        if (!s.leads)
            last_end_.store(std::chrono::steady_clock::now().time_since_epoch(),
                            std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(m_);
        (s.prev_active ? s.prev_active->next_active : active_) = s.next_active;
        if (s.next_active) s.next_active->prev_active = s.prev_active;
        s.next_active = s.prev_active = nullptr;
    }

private:
    // a call's threads but the calling one
    static constexpr size_t kPoolThreads = size_t(kMaxThreads) - 1;
    static Pool* current;
    static std::mutex made;
    static bool forks;  // whether the fork handler is registered

    // A queued slot: slot w of a job is thread w - 1's to take, or any
    // thread's while that one is at work on another call (or does not exist,
    // or the pool is stopping).
    struct Entry {
        Job* job;
        int slot;
    };

    // Thread i's own slot, handed to it without the lock: the job it is to
    // take (it takes it by exchanging in null), and whether it has one or is
    // at work; each on a cache line of its own, which only the thread and
    // the callers' submit and withdraw touch.  With the thread's pool and
    // number, set before it starts.
    struct alignas(kLine) Box {
        std::atomic<Job*> job{nullptr};
        std::atomic<bool> busy{false};
        Pool* pool = nullptr;
        size_t me = 0;
    };

    // Takes back from the boxes the slots of s that no thread has taken;
    // returns how many; under m_.
    int take_back(Job& s)
    {
        int n = 0;
        for (Box& b : boxes_) {
            Job* expected = &s;
            if (b.job.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
                b.busy.store(false, std::memory_order_relaxed);
                ++n;
            }
        }
        return n;
    }

    // The queue position of the slot that thread i takes next, or -1 when
    // it may take none; under m_.
    ptrdiff_t pick(size_t i) const
    {
        ptrdiff_t other = -1;
        for (size_t e = 0; e < queue_.size(); ++e) {
            const size_t owner = size_t(queue_[e].slot - 1);
            if (owner == i) return ptrdiff_t(e);
            if (other < 0 && (stopping_ || owner >= nthreads_ ||
                              boxes_[owner].busy.load(std::memory_order_relaxed)))
                other = ptrdiff_t(e);
        }
        return other;
    }

    static void* entry(void* box)
    {
        loop(static_cast<Box*>(box)->pool, static_cast<Box*>(box)->me);
        return nullptr;
    }

    // A pool thread: its storage made at its first slot (tried again at
    // each slot while there is no memory for it: the slot's share is then
    // left to the others), then slots until the pool stops.
    static void loop(Pool* p, size_t me)
    {
        Scratch* sc = nullptr;
        Box* const box = &p->boxes_[me];
        bool expect = false;  // whether the next slot is expected at once
        for (;;) {
            // where calls come one right after another, the next call's
            // slots are watched for before the thread sleeps (queued_ is only
            // a hint: the queue is read under m_)
            if (expect)
                spin_until([p, box] {
                    return box->job.load(std::memory_order_relaxed) ||
                           p->queued_.load(std::memory_order_relaxed) > 0;
                });
            Entry e{box->job.exchange(nullptr, std::memory_order_acquire), int(me) + 1};
            if (!e.job) {
                bool others;  // whether slots are left that wait for this thread
                {
                    std::unique_lock<std::mutex> lk(p->m_);
                    ptrdiff_t at = -1;
                    p->cv_.wait(lk, [&] {
                        if (box->job.load(std::memory_order_relaxed)) return true;
                        at = p->pick(me);
                        return at >= 0 || (p->stopping_ && p->queue_.empty());
                    });
                    e.job = box->job.exchange(nullptr, std::memory_order_acquire);
                    if (!e.job) {
                        if (at < 0) break;  // stopping, and no work left
                        e = p->queue_[size_t(at)];
                        p->queue_.erase(p->queue_.begin() + at);
                        p->queued_.store(int(p->queue_.size()), std::memory_order_relaxed);
                        box->busy.store(true, std::memory_order_relaxed);
                    }
                    others = std::any_of(p->queue_.begin(), p->queue_.end(), [me](const Entry& q) {
                        return size_t(q.slot - 1) == me;
                    });
                }
                if (others) p->cv_.notify_all();  // another thread may take them now
            }
            if (!sc) sc = Scratch::make();
            if (sc) e.job->work(sc, sc->st, nullptr, e.slot);
            expect = e.job->leads || p->brisk_.load(std::memory_order_relaxed);
            // free again before done: the caller may offer its next call at once
            box->busy.store(false, std::memory_order_relaxed);
            e.job->done();
        }
        Scratch::release(sc);
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    std::atomic<int> queued_{0};  // queue_.size(), for the threads that watch it
    pthread_t threads_[kPoolThreads];
    size_t nthreads_ = 0;  // threads started, under m_
    Box boxes_[kPoolThreads];  // thread i's is boxes_[i]
    Job* active_ = nullptr;  // the jobs offered and not yet retired
    bool stopping_ = false;
    // when the last call ended (its evaluation retired), and whether the
    // last call came within kBrisk of it
    std::atomic<std::chrono::steady_clock::duration> last_end_{
        std::chrono::steady_clock::duration::min() / 2};
    std::atomic<bool> brisk_{false};
};

Pool* Pool::current = nullptr;
std::mutex Pool::made;
bool Pool::forks = false;

// The end of job j on the calling thread, once its own share is done: the
// slots that no worker has taken are taken back, and the workers that took
// one are waited for, with poll called every few milliseconds when c is
// non-null.
void finish_job(Job& j, Pool* pool, Caller* c)
{
    const int untaken = pool ? pool->withdraw(j) : 0;
    std::unique_lock<std::mutex> lk(j.m);
    j.nthreads -= untaken;
    const int workers = j.nthreads;
    lk.unlock();  // the workers finish about together: watched for a while
    spin_until([&] { return j.finished.load(std::memory_order_relaxed) >= workers; });
    lk.lock();
    while (!j.ended.wait_for(lk, kPollEvery, [&] { return j.finished >= j.nthreads; })) {
        lk.unlock();
        check(j, c);
        lk.lock();
    }
    lk.unlock();
    if (pool) pool->retire(j);
}

// Runs job j on the calling thread (with sc and st) and up to nthreads - 1
// threads of the pool, the calling thread calling poll between its pieces
// and while it waits; returns when every worker is done.
//
// j, and what its workers write into, live on the calling thread's stack or
// are released with it.  Where the thread is ended in poll (a thread that the
// interpreter ends as it exits, by an unwinding of its stack that nothing may
// stop), the job is cancelled and its workers waited for, without poll,
// before the unwinding goes on: no worker writes into memory that is gone.
void run_job(Job& j, int nthreads, Scratch* sc, ProfileState* st, Poll poll, void* ctx)
{
    Pool* const pool = nthreads > 1 ? Pool::get() : nullptr;
    {
        // held while the slots are queued: no worker counts itself finished
        // before nthreads is known
        std::lock_guard<std::mutex> lk(j.m);
        j.nthreads = 1 + (pool ? pool->submit(j, nthreads - 1) : 0);
    }
    Caller c{poll, ctx, std::chrono::steady_clock::now() + kPollEvery};
    bool counted = false;  // whether the calling thread counted itself done
    try {
        j.work(sc, st, &c, 0);
        counted = true;
        j.done();
        finish_job(j, pool, &c);
    } catch (...) {
        stop(j, kCancelled);
        if (!counted) j.done();
        finish_job(j, pool, nullptr);  // a second withdraw takes back nothing
        throw;
    }
}

// The windows of reflections in blocks of kWindowBlock, on the pool.
constexpr int64_t kWindowBlock = 32;
// With them, the abscissae checked in slices of kCheckSlice points (each
// slice with the point before it) and each block's reflections.
constexpr int64_t kCheckSlice = 4096;
struct WindowJob final : Job {
    const Input& in;
    Plan& p;
    const int64_t slices;
    std::atomic<int64_t> next_slice{0}, next{0};
    std::atomic<bool> x_bad{false}, refl_bad{false};
    WindowJob(const Input& i, Plan& pl)
        : in(i), p(pl), slices(ceil_div(in.npts, kCheckSlice))
    {
        leads = true;
    }
    void work(Scratch*, ProfileState*, Caller*, int) override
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
    run_job(j, int(std::min<int64_t>(nthreads, blocks)), nullptr, nullptr, nullptr, nullptr);
    *x_ok = !j.x_bad.load();  // the job's end orders the workers' stores before this
    *refl_ok = !j.refl_bad.load();
}

// The evaluation of evaluate on the reflections of in and p; with
// accumulate, their terms are added to y as it stands.
Status evaluate_part(const Input& in, const Plan& p, const Output& out, int nthreads, Poll poll,
                     void* ctx, bool accumulate)
{
    Shared s(in, p, out);
    s.accumulate = accumulate;
    for (int j = 0; j < kMaxParams; ++j) s.deriv = s.deriv || out.jac[j] != nullptr;
    if (nthreads < 1) nthreads = 1;
    // One chunk on one thread; on several, enough to keep every thread busy
    // to the end, each at least kMinChunk points (where a chunk's edge cuts a
    // window, as where there is a single reflection, the profile's setup is
    // made on each side).
    constexpr int64_t kMinChunk = 256;
    const int64_t nchunks =
        std::max<int64_t>(1, std::min<int64_t>(nthreads == 1 ? 1 : 4 * int64_t(nthreads),
                                               in.npts / kMinChunk));
    // Several threads with reflections to share: two stages, in runs of
    // reflections (many per thread, for the balance at the end: a run costs
    // one atomic increment) that store their profiles where the call keeps
    // none.
    const int64_t slots = p.start[size_t(in.nrefl)];
    const int64_t nruns =
        nchunks > 1 && slots > 0 ? std::min<int64_t>(in.nrefl, 32 * int64_t(nthreads)) : 0;
    std::unique_ptr<double, void (*)(void*)> qbuf{nullptr, kestrane::pool_free};
    s.qcol = out.profile;
    try {
        if (nruns > 1) {
            make_runs(in, p, nruns, s.runs);
            s.chunks_wanted = nchunks;
            s.run_done.reset(new std::atomic<bool>[s.runs.size() - 1]);
            for (size_t r = 0; r + 1 < s.runs.size(); ++r) s.run_done[r] = false;
            if (!s.qcol) {
                const size_t bytes = size_t(slots) * sizeof(double);
                qbuf.reset(static_cast<double*>(kestrane::pool_malloc(bytes)));
                if (!qbuf) return kNoMemory;
                s.qcol = qbuf.get();
            }
        } else {
            make_chunks(in, p, nchunks, s.bounds);
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    const int64_t pieces = s.runs.empty() ? int64_t(s.bounds.size()) - 1
                                          : std::max(nchunks, int64_t(s.runs.size()) - 1);
    nthreads = int(std::max<int64_t>(1, std::min<int64_t>(nthreads, pieces)));
    try {
        if (!s.runs.empty()) s.deal(nthreads);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // the calling thread's storage, kept for the next call (given back also
    // where the thread ends inside run_job)
    const std::unique_ptr<Scratch, void (*)(Scratch*)> own{Kept::take(), Kept::give};
    if (!own) return kNoMemory;
    run_job(s, nthreads, own.get(), own->st, poll, ctx);
    return Status(s.status.load());
}

// Reflections [k0, k1) of in and p alone, as an input and a plan of their
// own (the abscissae and the outputs' rows unchanged).
void part_of(const Input& in, const Plan& p, int64_t k0, int64_t k1, Input& pin, Plan& pp)
{
    pin = in;
    pin.nrefl = k1 - k0;
    pin.pos = in.pos + k0;
    pin.intensity = in.intensity + k0;
    for (int j = 0; j < kMaxShape; ++j)
        if (in.shape[j]) pin.shape[j] = in.shape[j] + k0;
    for (int j = 0; j < 4; ++j) pin.held[j] = nullptr;  // the windows are in pp
    const auto slice = [k0, k1](const auto& v) { return std::decay_t<decltype(v)>(v.begin() + k0, v.begin() + k1); };
    pp.lo = slice(p.lo);
    pp.hi = slice(p.hi);
    pp.lo1 = slice(p.lo1);
    pp.hi1 = slice(p.hi1);
    pp.lo2 = slice(p.lo2);
    pp.hi2 = slice(p.hi2);
    pp.pos2 = slice(p.pos2);
    pp.dpos2 = slice(p.dpos2);
    pp.start.resize(size_t(k1 - k0) + 1);
    for (int64_t k = k0; k <= k1; ++k) pp.start[size_t(k - k0)] = p.start[size_t(k)] - p.start[size_t(k0)];
}

}  // namespace

// On several threads a call for the pattern alone stores each reflection's
// profile for the second stage's sums: at most kPartBytesPerThread per
// thread, or the size of the pattern where that is more, at a time.  Beyond
// that the reflections go in parts of about that size in index order, each
// part's terms added to the sums of the parts before: every point's sum is
// formed in the same order as in one part.
constexpr size_t kPartBytesPerThread = size_t(4) << 20;

Status evaluate(const Input& in, const Plan& p, const Output& out, int nthreads, Poll poll,
                void* ctx)
{
    const int64_t m = in.nrefl;
    const size_t budget = std::max(size_t(in.npts) * sizeof(double),
                                   kPartBytesPerThread * size_t(std::max(nthreads, 1)));
    const size_t stored = size_t(p.start[size_t(m)]) * sizeof(double);
    // (a call with a Jacobian keeps each reflection's rows in its results: its
    // stored profiles are no larger than one of its columns)
    bool columns = out.profile || out.rows;
    for (int j = 0; j < kMaxParams; ++j) columns = columns || out.jac[j];
    if (nthreads < 2 || columns || stored <= budget)
        return evaluate_part(in, p, out, nthreads, poll, ctx, false);
    try {
        Input pin;
        Plan pp;
        for (int64_t k0 = 0; k0 < m;) {
            // the reflections whose profiles fit the budget, one at least
            int64_t k1 = k0 + 1;
            while (k1 < m && size_t(p.start[size_t(k1) + 1] - p.start[size_t(k0)]) * sizeof(double) <= budget) ++k1;
            part_of(in, p, k0, k1, pin, pp);
            const Status st = evaluate_part(pin, pp, out, nthreads, poll, ctx, k0 > 0);
            if (st != kDone) return st;
            k0 = k1;
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return kDone;
}

int usable_threads()
{
    long n = 0;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
    if (n < 1) n = long(std::thread::hardware_concurrency());
    if (n < 1) n = 1;
    // OMP_NUM_THREADS: a count, or a list of counts by nesting level (the
    // first is this level's); anything else is left aside
    if (const char* e = getenv("OMP_NUM_THREADS")) {
        char* end;
        const long v = strtol(e, &end, 10);
        if (end != e && v >= 1 && (*end == '\0' || *end == ',')) n = std::min(n, v);
    }
    return int(std::min<long>(n, kMaxThreads));
}

int threads_for(Kind kind, int64_t rows, int cap)
{
    // rows per thread of each kind, by kind number (benchmarks/pool.py,
    // the crossover rows)
    constexpr int64_t kRowsPerThread[kKinds] = {8192, 2048, 2048, 128};
    const int64_t n = rows / kRowsPerThread[int(kind)];
    return int(std::max<int64_t>(1, std::min<int64_t>(n, cap)));
}

void stop_threads() { Pool::shutdown(); }

double drivers_time(const Input& in, const Plan& p, bool deriv)
{
    std::vector<Task> tasks;
    try {  // the blocks of a one-thread call, in its order
        for (int64_t k = 0; k < in.nrefl; ++k)
            for (int64_t r = p.lo[k]; r < p.hi[k]; r += kMaxBlock)
                tasks.push_back({k, r, std::min(p.hi[k], r + kMaxBlock)});
    } catch (const std::bad_alloc&) {
        return -1.0;
    }
    Scratch* const sc = Scratch::make();
    if (!sc) return -1.0;
    ProfileState* const st = sc->st;
    using clock = std::chrono::steady_clock;
    clock::duration total{};
    for (const Task& t : tasks) {
        const int64_t k = t.k;
        const bool two = in.doublet && p.hi2[k] > p.lo2[k];
        for (int c = 0; c < (two ? 2 : 1); ++c) {
            const double pos = c ? p.pos2[k] : in.pos[k];
            const int64_t a = std::max(t.r0, c ? p.lo2[k] : p.lo1[k]);
            const int64_t b = std::min(t.r1, c ? p.hi2[k] : p.hi1[k]);
            if (a >= b) continue;
            const int n = int(b - a);
            for (int i = 0; i < n; ++i) sc->dtt[i] = float(in.x[a + i] - pos);
            float shape[kMaxShape];
            for (int j = 0; j < row(in.kind).nshape; ++j) shape[j] = in.shape[j][k];
            const clock::time_point t0 = clock::now();
            profile(in.kind, st, n, sc->dtt, float(pos), shape, deriv, sc->res);
            total += clock::now() - t0;
        }
    }
    Scratch::release(sc);
    return std::chrono::duration<double>(total).count();
}

}  // namespace kestrane_patterns
