// The schedule of a whole-pattern call: its blocks dealt to the calling
// thread and the pool's threads, in one stage or two, the pattern's sums,
// and the parts of a call for the pattern alone; the default thread count.
#include "patterns/pattern.h"

#include "common/result_pool.h"
#include "common/thread_pool.h"
#include "patterns/columns.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrane_patterns {

namespace {

using kestrane::stop;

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

// A call's job: the blocks (Columns) and how they are dealt.
struct Shared final : kestrane::Job, Columns {
    bool accumulate = false;  // the terms added to y as it stands, not to 0
    // With two stages: run r is reflections [runs[r], runs[r + 1]), and each
    // reflection's profile goes to qcol at the column's slots.
    // Chunk c of the second stage needs runs [0, need[c]) done: run_done[r]
    // is set when run r is, and the first need[c] found set are the chunk's
    // go-ahead; runs [0, done_below) are known done.
    std::vector<int64_t> runs;
    std::unique_ptr<std::atomic<bool>[]> run_done;

    // Slot w's own runs are [home[w].next, home[w].end) at the start; next
    // moves on as the runs are taken, by the slot's worker or by others.
    struct alignas(kestrane::kLine) Range {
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
    // chunk c is points [bounds[c], bounds[c + 1]); with need, written by
    // the calling thread while the others read the fields above for every
    // run they take: on lines of their own
    alignas(kestrane::kLine) std::vector<int64_t> bounds;
    std::vector<int64_t> need;

    // The counters that the threads write, each on a cache line of its own,
    // apart from the fields above that every block reads: a write to a line
    // costs every other thread its copy.
    alignas(kestrane::kLine) std::atomic<int64_t> done_below{0};
    alignas(kestrane::kLine) std::atomic<int64_t> next_chunk{0};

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
    static int64_t next_of(Range* ranges, int w)
    {
        Range& h = ranges[w];
        if (h.next.load(std::memory_order_relaxed) >= h.end) return -1;
        const int64_t r = h.next.fetch_add(1, std::memory_order_relaxed);
        return r < h.end ? r : -1;
    }

    Shared(const Input& i, const Plan& pl, const Output& o) : Columns(i, pl, o)
    {
        local = &kScratch;
    }
    void work(void* local, kestrane::Caller* c, int slot) override;
};

// Points [a, b) of the pattern: zero, then every reflection's rows among
// them, in index order, in blocks of at most kMaxBlock rows.
void run_chunk(Shared& s, Scratch& sc, kestrane::Caller* c, int64_t a, int64_t b)
{
    const Plan& p = s.p;
    double* y = s.out.y;
    if (!s.accumulate)
        for (int64_t i = a; i < b; ++i) y[i] = 0.0;
    for (int64_t k = 0; k < s.in.nrefl; ++k) {
        const int64_t lo = std::max(a, p.lo[k]), hi = std::min(b, p.hi[k]);
        for (int64_t r = lo; r < hi; r += kMaxBlock) {
            if (s.cancel.load(std::memory_order_relaxed)) return;
            run_task(s, sc, Task{k, r, std::min(hi, r + kMaxBlock)});
            kestrane::check(s, c);
        }
    }
}

// First stage: reflections [k0, k1), each over its whole window in blocks of
// at most kMaxBlock rows.
void run_reflections(Shared& s, Scratch& sc, kestrane::Caller* c, int64_t k0, int64_t k1)
{
    const Plan& p = s.p;
    for (int64_t k = k0; k < k1; ++k) {
        for (int64_t r = p.lo[k]; r < p.hi[k]; r += kMaxBlock) {
            if (s.cancel.load(std::memory_order_relaxed)) return;
            run_task(s, sc, Task{k, r, std::min(p.hi[k], r + kMaxBlock)});
            kestrane::check(s, c);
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
void Shared::work(void* local, kestrane::Caller* c, int slot)
{
    Shared& s = *this;
    Scratch* const sc = static_cast<Scratch*>(local);
    if (!sc) stop(s, kNoMemory);
    if (s.runs.empty()) {
        const int64_t nchunks = int64_t(s.bounds.size()) - 1;
        while (!s.cancel.load(std::memory_order_relaxed)) {
            const int64_t k = s.next_chunk.fetch_add(1);
            if (k >= nchunks) break;
            run_chunk(s, *sc, c, s.bounds[size_t(k)], s.bounds[size_t(k) + 1]);
        }
        end_streams(s);
    } else {
        if (slot == 0) plan_second_stage(s);
        // the slot's own range, then the others' from the next slot on
        const int own = slot < s.nhomes ? slot : 0;
        for (int v = 0; v < s.nhomes && !s.cancel.load(std::memory_order_relaxed); ++v) {
            const int w = (own + v) % s.nhomes;
            for (int64_t r; (r = next_of(s.home.get(), w)) >= 0;) {
                if (s.cancel.load(std::memory_order_relaxed)) break;
                run_reflections(s, *sc, c, s.runs[size_t(r)], s.runs[size_t(r) + 1]);
                end_streams(s);
                s.run_done[size_t(r)].store(true, std::memory_order_release);
            }
        }
        // every run taken: the chunks, the slot's own range first, each once
        // the runs it needs are done (they are at work on other threads, so
        // the wait ends); their plan was the calling thread's first work
        while (!s.planned.load(std::memory_order_acquire)) kestrane::cpu_relax();
        for (int v = 0; v < s.nhomes && !s.cancel.load(std::memory_order_relaxed); ++v) {
            const int w = (own + v) % s.nhomes;
            for (int64_t k; (k = next_of(s.chunk_home.get(), w)) >= 0;) {
                while (!s.runs_done(s.need[size_t(k)])) {
                    if (s.cancel.load(std::memory_order_relaxed)) return;
                    for (int i = 0; i < kestrane::kSpinStep; ++i) kestrane::cpu_relax();
                    std::this_thread::yield();
                    kestrane::check(s, c);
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
void make_need(const Plan& p, const std::vector<int64_t>& runs, const std::vector<int64_t>& bounds,
               std::vector<int64_t>& need)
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
        make_need(s.p, s.runs, s.bounds, s.need);
        s.deal_chunks();
    } catch (const std::bad_alloc&) {
        stop(s, kNoMemory);
        for (int w = 0; w < s.nhomes; ++w) s.chunk_home[w].next = s.chunk_home[w].end = 0;
    }
    s.planned.store(true, std::memory_order_release);
}

// Results of this many bytes or more are written with streaming stores (see
// Columns::stream): about the size of a large processor's last-level cache,
// beyond which they end in memory whatever the stores.
constexpr size_t kStreamBytes = size_t(32) << 20;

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
    const int64_t nchunks = std::max<int64_t>(
        1, std::min<int64_t>(nthreads == 1 ? 1 : 4 * int64_t(nthreads), in.npts / kMinChunk));
    // Several threads with reflections to share: two stages, in runs of
    // reflections that store their profiles where the call keeps none.
    // kRunsPerThread runs a thread, for the balance at the end (a run costs
    // one atomic increment); more runs cost more than they balance: each
    // run a thread takes from another slot's range moves that run's result
    // lines from the core that wrote them last, and each of its first stores
    // there then waits for a line from another core.  At 20,000 points x 300
    // reflections on 8 and 15 threads, 16 runs a thread took 3-6 % less time
    // than 32, 8 about as long as 16, and 4 longer.
    constexpr int64_t kRunsPerThread = 16;
    const int64_t slots = p.start[size_t(in.nrefl)];
    const int64_t nruns = nchunks > 1 && slots > 0
                              ? std::min<int64_t>(in.nrefl, kRunsPerThread * int64_t(nthreads))
                              : 0;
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
    s.summed_later = !s.runs.empty();
    // results beyond kStreamBytes streamed to memory, where they are bound to go
    int columns = s.qcol && s.qcol == out.profile ? 1 : 0;
    for (int j = 0; j < kMaxParams; ++j) columns += j != 1 && out.jac[j] != nullptr;
    s.stream = double(slots) * double(columns) * sizeof(double) >= double(kStreamBytes);
    // the calling thread's storage, kept for the next call (given back also
    // where the thread ends inside run_job)
    const std::unique_ptr<Scratch, void (*)(Scratch*)> own{Kept::get(), Kept::give};
    if (!own) return kNoMemory;
    kestrane::run_job(s, nthreads, own.get(), poll, ctx);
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
    const auto slice = [k0, k1](const auto& v) {
        return std::decay_t<decltype(v)>(v.begin() + k0, v.begin() + k1);
    };
    pp.lo = slice(p.lo);
    pp.hi = slice(p.hi);
    pp.lo1 = slice(p.lo1);
    pp.hi1 = slice(p.hi1);
    pp.lo2 = slice(p.lo2);
    pp.hi2 = slice(p.hi2);
    pp.pos2 = slice(p.pos2);
    pp.dpos2 = slice(p.dpos2);
    pp.start.resize(size_t(k1 - k0) + 1);
    for (int64_t k = k0; k <= k1; ++k)
        pp.start[size_t(k - k0)] = p.start[size_t(k)] - p.start[size_t(k0)];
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
            while (k1 < m &&
                   size_t(p.start[size_t(k1) + 1] - p.start[size_t(k0)]) * sizeof(double) <= budget)
                ++k1;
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

int threads_for(Kind kind, int64_t rows, int cap)
{
    // By kind number.  Below kMinRows a call's work on one thread is some
    // 30 us for the 2theta kinds, 55 us for time of flight, and several
    // threads took longer than one on a busy machine (benchmarks/pool.py, the
    // crossover rows): handing the work out and waiting for the pool's
    // threads costs about 20 us on a quiet machine and more on a busy one.
    // Above, a thread per kRowsPerThread rows, and at least four, which
    // gained more than two did on every kind near the crossover.
    constexpr int64_t kMinRows[kKinds] = {12288, 6144, 6144, 768};
    constexpr int64_t kRowsPerThread[kKinds] = {8192, 2048, 2048, 64};
    if (rows < kMinRows[int(kind)]) return 1;
    const int64_t n = std::max<int64_t>(4, rows / kRowsPerThread[int(kind)]);
    return int(std::max<int64_t>(1, std::min<int64_t>(n, cap)));
}

void stop_threads() { kestrane::stop_threads(); }

}  // namespace kestrane_patterns
