// The Jacobian columns: blocks of a reflection's rows through its kind's
// driver into its columns, each loop over a block's rows written once per
// element; the threads' storage for them; the drivers-only timing.
#include "patterns/columns.h"

#include "numerics/blocks.h"
#include "numerics/clones.h"

#include <stdint.h>
#include <stdlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

namespace kestrane_patterns {

namespace {

constexpr int kKept = 8;
std::mutex kept_m;
Scratch* kept_top = nullptr;
int kept_count = 0;

void* make_scratch() { return Scratch::make(); }
void release_scratch(void* s) { Scratch::release(static_cast<Scratch*>(s)); }

}  // namespace

const kestrane::LocalKind kScratch{make_scratch, release_scratch};

Scratch* Scratch::make()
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

void Scratch::release(Scratch* s)
{
    if (!s) return;
    free(s->dtt);
    free(s->q);
    state_free(s->st);
    free(s);
}

Scratch* Kept::get()
{
    {
        std::lock_guard<std::mutex> lk(kept_m);
        if (Scratch* s = kept_top) {
            kept_top = s->next;
            --kept_count;
            return s;
        }
    }
    return Scratch::make();
}

void Kept::give(Scratch* s)
{
    if (!s) return;
    {
        std::lock_guard<std::mutex> lk(kept_m);
        if (kept_count < kKept) {
            s->next = kept_top;
            kept_top = s;
            ++kept_count;
            return;
        }
    }
    Scratch::release(s);
}

// y += by q.
KESTRANE_CLONES void axpy(int64_t n, double by, const double* __restrict q, double* __restrict y)
{
    for (int64_t i = 0; i < n; ++i) y[i] += by * q[i];
}

namespace {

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

// The driver's offsets of reflection k's component at c over rows [a, b)
// into sc.dtt, and the reflection's shape parameters into shape: what the
// driver is called with for a block.  Returns the count of rows.
int prepare_block(const Input& in, int64_t k, double c, int64_t a, int64_t b, Scratch& sc,
                  float* shape)
{
    const int n = int(b - a);
    offsets(n, in.x + a, c, sc.dtt);
    for (int j = 0; j < row(in.kind).nshape; ++j) shape[j] = in.shape[j][k];
    return n;
}

// col = by (sg d), widened to double (by is 1 or the intensity, sg 1 or -1:
// 1 d is d, bit for bit).
KESTRANE_CLONES void put(int n, double by, float sg, const float* __restrict d,
                         double* __restrict col)
{
    for (int i = 0; i < n; ++i) col[i] = by * double(sg * d[i]);
}

// put with streaming stores for the whole cache lines of col (SSE2, on every
// x86-64 processor; elsewhere put itself): each line written to memory
// without being read first and without taking a place in the cache, for
// results far larger than the cache.  The values pass through v, a piece at a
// time, made by put: the same bits.
constexpr int kStreamPiece = 512;
void put_stream(int n, double by, float sg, const float* d, double* col)
{
#if defined(__SSE2__)
    constexpr uintptr_t kLine = 64;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(col);
    if (addr % sizeof(double) == 0) {
        const int head = std::min(n, int((kLine - addr % kLine) % kLine / sizeof(double)));
        put(head, by, sg, d, col);
        double v[kStreamPiece];
        kestrane::for_blocks(n - head, kStreamPiece, [&](int base, int m) {
            const int i = head + base;
            const int whole = m - m % int(kLine / sizeof(double));
            put(whole, by, sg, d + i, v);
            for (int j = 0; j < whole / 2; ++j)  // two values a store
                _mm_stream_pd(col + i + 2 * j, _mm_loadu_pd(v + 2 * j));
            put(m - whole, by, sg, d + i + whole, col + i + whole);  // the last line's part
        });
        return;
    }
#endif
    put(n, by, sg, d, col);
}

// col = d widened to double, and y += by col: a reflection's profile and its
// terms of the pattern in one pass.
KESTRANE_CLONES void put_sum(int n, double by, const float* __restrict d, double* __restrict col,
                             double* __restrict y)
{
    for (int i = 0; i < n; ++i) {
        const double v = double(d[i]);
        col[i] = v;
        y[i] += by * v;
    }
}

// col += w (f (sg d)), widened to double.
KESTRANE_CLONES void add(int n, double w, double f, float sg, const float* __restrict d,
                         double* __restrict col)
{
    for (int i = 0; i < n; ++i) col[i] += w * (f * double(sg * d[i]));
}

// col = by (sg d), widened to double, streamed where s says so.
void store(const Columns& s, int n, double by, float sg, const float* d, double* col)
{
    if (s.stream)
        put_stream(n, by, sg, d, col);
    else
        put(n, by, sg, d, col);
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
// is written scaled at once, with two it is scaled after both (scale).  With
// sum (one component, the pattern summed at once) the profile's terms go to
// y as the profile is stored; the block's rows outside the window add
// nothing to y (y is never -0: adding a zero leaves it as it is).
void component(const Columns& s, Scratch& sc, const Task& t, const Col& q, double c, int64_t lo,
               int64_t hi, double wc, double dc, bool first, bool scaled, bool sum)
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
    float shape[kMaxShape];
    const int n = prepare_block(in, k, c, a, b, sc, shape);
    profile(in.kind, sc.st, n, sc.dtt, float(c), shape, s.deriv, sc.res);

    // the profile itself: p1, or p1 + ratio p2
    if (sum && s.stream && s.qcol) {  // a column of the results: streamed, then summed
        put_stream(n, 1.0, 1.0f, sc.res[0], &q[a]);
        add(n, in.intensity[k], 1.0, 1.0f, sc.res[0], s.out.y + a);  // y += by (1 d): as put_sum
    } else if (sum)
        put_sum(n, in.intensity[k], sc.res[0], &q[a], s.out.y + a);
    else if (first)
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
            store(s, n, by, sg, d, &base[j][a]);
        else
            add(n, wc, j == 0 ? dc : 1.0, sg, d, &base[j][a]);
    }
}

// The intensity times the columns of a block whose two components were
// summed unscaled.
void scale(const Columns& s, const Task& t)
{
    const int np = 2 + row(s.in.kind).nshape;
    const double by = s.in.intensity[t.k];
    for (int j = 0; j < np; ++j) {
        if (j == 1 || !s.out.jac[j]) continue;
        const Col col{s.out.jac[j] + s.p.start[t.k], s.p.lo[t.k]};
        for (int64_t i = t.r0; i < t.r1; ++i) col[i] = by * col[i];
    }
}

}  // namespace

void run_task(const Columns& s, Scratch& sc, const Task& t)
{
    const Plan& p = s.p;
    const int64_t k = t.k;
    const Col q = s.qcol ? Col{s.qcol + p.start[k], p.lo[k]} : Col{sc.q, t.r0};
    const bool two = s.in.doublet && p.hi2[k] > p.lo2[k];
    const bool sum = !two && !s.summed_later;
    component(s, sc, t, q, s.in.pos[k], p.lo1[k], p.hi1[k], 1.0, 1.0, true, !two, sum);
    if (two) {
        component(s, sc, t, q, p.pos2[k], p.lo2[k], p.hi2[k], s.in.ratio, p.dpos2[k], false, false,
                  false);
        if (s.deriv) scale(s, t);
    }
    if (s.out.rows) count_from(t.r1 - t.r0, t.r0, s.out.rows + p.start[k] + (t.r0 - p.lo[k]));
    if (s.summed_later || sum) return;
    axpy(t.r1 - t.r0, s.in.intensity[k], &q[t.r0], s.out.y + t.r0);
}

void end_streams(const Columns& s)
{
#if defined(__SSE2__)
    if (s.stream) _mm_sfence();
#else
    (void)s;
#endif
}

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
            float shape[kMaxShape];
            const int n = prepare_block(in, k, pos, a, b, *sc, shape);
            const clock::time_point t0 = clock::now();
            profile(in.kind, sc->st, n, sc->dtt, float(pos), shape, deriv, sc->res);
            total += clock::now() - t0;
        }
    }
    Scratch::release(sc);
    return std::chrono::duration<double>(total).count();
}

}  // namespace kestrane_patterns
