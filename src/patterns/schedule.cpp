// The schedule of a whole-pattern call: its blocks dealt to the calling
// thread and the pool's threads, the pattern's sums, and the parts of a call
// for the pattern alone; the default thread count.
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
// adds each one's contribution to the pattern as soon as it is made.  So it
// does on several threads where there are not two reflections to share or
// no row to store: the points are then cut into chunks, one thread each.
//
// Otherwise, on several threads, the reflections go in runs of about equal numbers of
// rows, each reflection's column over its whole window made by one thread,
// so that the profile's setup (the axial-divergence quadrature above all) is
// made once per reflection whatever the number of threads.  The runs are
// dealt in contiguous ranges, one per worker slot (the calling thread's is
// slot 0, the pool's thread i takes slot i + 1 when it is free): a worker
// does its own range first, in order, then takes what is left of the
// others', from their ends.  A repeated call thus has each part of the results written by the
// thread that wrote it last time, on buffers the pool hands back: their
// cache lines are where that thread left them.  (A store to a line that
// another core wrote last waits for that line: on 8 threads such stores took
// five times as long as stores to lines of the thread's own.)
//
// Each point's sum adds the terms of the reflections that meet it in index
// order, so the ranges' terms go to the pattern in zones.  Zone h is the
// points that no reflection before range h reaches, up to where range h + 1's
// zone begins (the last zone to the end of the pattern): only range h's
// reflections and later ones meet it, and range h's come first there.
//   - The slot's own thread, taking its range's runs one after another from
//     the first, adds each run's terms in its zone as soon as the run is
//     made, from the profiles it has just stored, after clearing the zone at
//     its first run: as one thread does.
//   - What is left is added once every run of the range is done, range by
//     range in order, each by whichever thread takes it first: the zone's
//     terms of the runs that other threads took (the range's last ones);
//     then the range's terms in each zone before its own, once every range
//     before it that has terms there has added them (each zone passes its
//     turn from range to range in index order).
// Every point's sum is thus formed in the same order whatever the threads,
// and nearly all of it by the thread that stored the profiles.

// A call's job: the blocks (Columns) and how they are dealt.
struct Shared final : kestrane::Job, Columns {
    bool accumulate = false;  // the terms added to y as it stands, not to 0
    // In runs (none for one thread or chunks): run r is reflections
    // [runs[r], runs[r + 1]), and each reflection's profile goes to qcol at
    // the column's slots; run_done[r] is set when run r is made.
    std::vector<int64_t> runs;
    std::unique_ptr<std::atomic<bool>[]> run_done;

    // Slot w's own range of runs, [first, end) at the start: the slot's own
    // worker takes them from the first, the others from the last.
    struct alignas(kestrane::kLine) Range {
        // the runs [a, b) not yet taken, a in the high half (a run count
        // is far below 2^32)
        std::atomic<uint64_t> left{0};
        void set(int64_t a, int64_t b) { left = uint64_t(a) << 32 | uint64_t(b); }
        // The first run left (front) or the last, -1 when none is.
        int64_t take(bool front)
        {
            uint64_t v = left.load(std::memory_order_relaxed);
            for (;;) {
                const int64_t a = int64_t(v >> 32), b = int64_t(v & 0xffffffffu);
                if (a >= b) return -1;
                const uint64_t w = front ? v + (uint64_t(1) << 32) : v - 1;
                if (left.compare_exchange_weak(v, w, std::memory_order_relaxed))
                    return front ? a : b - 1;
            }
        }
    };
    std::unique_ptr<Range[]> home;
    int nhomes = 0;

    // Range h's zone and what is left of it to add, written by the calling
    // thread before the work starts, except where marked.
    struct alignas(kestrane::kLine) Zone {
        int64_t first = 0, end = 0;  // the range's runs [first, end)
        int64_t lo = 0, hi = 0;      // the zone's points [lo, hi)
        int64_t reach = 0;           // the lowest row of the range's windows
        // written by the slot's own thread before it marks a run done: the
        // runs [first, direct) whose terms in the zone it added, and whether
        // it cleared the zone
        std::atomic<int64_t> direct{0};
        std::atomic<bool> cleared{false};
        // the range whose terms are to be added here next (nhomes: none)
        std::atomic<int> turn{0};
    };
    std::unique_ptr<Zone[]> zone;
    // The ranges whose remainders are taken, in order.
    alignas(kestrane::kLine) std::atomic<int> next_rest{0};

    // The chunks: chunk c is points [bounds[c], bounds[c + 1]).
    std::vector<int64_t> bounds;
    alignas(kestrane::kLine) std::atomic<int64_t> next_chunk{0};

    // The runs dealt in n contiguous ranges of about equal numbers (of about
    // equal work), and each range's zone.
    void deal(int n);

    // Whether range u has terms in the zone of range v < u, and the first
    // range after u that has.
    bool meets(int u, int v) const
    {
        const Zone& z = zone[v];
        return zone[u].first < zone[u].end && z.lo < z.hi && zone[u].reach < z.hi;
    }
    int next_turn(int v, int u) const
    {
        for (int w = u + 1; w < nhomes; ++w)
            if (meets(w, v)) return w;
        return nhomes;
    }

    Shared(const Input& i, const Plan& pl, const Output& o) : Columns(i, pl, o)
    {
        local = &kScratch;
    }
    void work(void* local, kestrane::Caller* c, int slot) override;
};

void Shared::deal(int n)
{
    home.reset(new Range[size_t(n)]);
    zone.reset(new Zone[size_t(n)]);
    nhomes = n;
    const int64_t count = int64_t(runs.size()) - 1;
    int64_t below = 0;  // the highest row that the reflections before range w reach
    for (int w = 0; w < n; ++w) {
        Zone& z = zone[w];
        z.first = count * w / n;
        z.end = count * (w + 1) / n;
        home[w].set(z.first, z.end);
        z.direct = z.first;
        z.turn = w;
        z.lo = below;
        z.reach = in.npts;
        for (int64_t k = runs[size_t(z.first)]; k < runs[size_t(z.end)]; ++k) {
            if (p.hi[k] <= p.lo[k]) continue;
            z.reach = std::min(z.reach, p.lo[k]);
            below = std::max(below, p.hi[k]);
        }
        z.hi = w + 1 < n ? below : in.npts;
    }
}

// Points [a, b) of the pattern set to 0, unless the terms go to y as it
// stands.
void clear(const Shared& s, int64_t a, int64_t b)
{
    if (s.accumulate) return;
    for (int64_t i = a; i < b; ++i) s.out.y[i] = 0.0;
}

// Points [a, b) of the pattern: zero, then every reflection's rows among
// them, in index order, in blocks of at most kMaxBlock rows.
void run_chunk(Shared& s, Scratch& sc, kestrane::Caller* c, int64_t a, int64_t b)
{
    const Plan& p = s.p;
    clear(s, a, b);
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

// The terms of reflections [k0, k1) at points [a, b) added to the pattern,
// in index order, from the profiles stored, as run_task adds them.
void add_terms(const Shared& s, int64_t k0, int64_t k1, int64_t a, int64_t b)
{
    const Plan& p = s.p;
    double* y = s.out.y;
    for (int64_t k = k0; k < k1; ++k) {
        const int64_t lo = std::max(a, p.lo[k]), hi = std::min(b, p.hi[k]);
        if (lo < hi) axpy(hi - lo, s.in.intensity[k], s.qcol + p.start[k] + (lo - p.lo[k]), y + lo);
    }
}

// Waits, polling where c is non-null, until ready(); false if the call is
// cancelled first.
template <class Ready>
bool wait_for(Shared& s, kestrane::Caller* c, Ready ready)
{
    while (!ready()) {
        if (s.cancel.load(std::memory_order_relaxed)) return false;
        for (int i = 0; i < kestrane::kSpinStep; ++i) kestrane::cpu_relax();
        std::this_thread::yield();
        kestrane::check(s, c);
    }
    return !s.cancel.load(std::memory_order_relaxed);
}

// Run r made, with its terms in zone z added where add says so.
void take_run(Shared& s, Scratch& sc, kestrane::Caller* c, int64_t r, bool add,
              const Shared::Zone* z)
{
    run_reflections(s, sc, c, s.runs[size_t(r)], s.runs[size_t(r) + 1]);
    end_streams(s);
    if (s.cancel.load(std::memory_order_relaxed)) return;
    if (add) add_terms(s, s.runs[size_t(r)], s.runs[size_t(r) + 1], z->lo, z->hi);
}

// Slot h's own range from its first run, each run's terms in the zone added
// as it is made (unless another thread took the first run: the slot's
// worker came late).
void own_range(Shared& s, Scratch& sc, kestrane::Caller* c, int h)
{
    Shared::Zone& z = s.zone[h];
    int64_t r = s.home[h].take(true);
    const bool add = r >= 0 && r == z.first;
    if (add) {
        clear(s, z.lo, z.hi);
        z.cleared.store(true, std::memory_order_relaxed);  // published with run r
    }
    for (; r >= 0 && !s.cancel.load(std::memory_order_relaxed); r = s.home[h].take(true)) {
        take_run(s, sc, c, r, add, &z);
        if (add) z.direct.store(r + 1, std::memory_order_relaxed);
        s.run_done[size_t(r)].store(true, std::memory_order_release);
    }
}

// What is left of range h to add, once its runs are done: its zone's terms
// of the runs whose terms were not added as they were made, then its terms
// in each zone before its own, in the zone's turn.
void rest_of_range(Shared& s, kestrane::Caller* c, int h)
{
    Shared::Zone& z = s.zone[h];
    for (int64_t r = z.first; r < z.end; ++r)
        if (!wait_for(s, c, [&] { return s.run_done[size_t(r)].load(std::memory_order_acquire); }))
            return;
    const int64_t direct = z.direct.load(std::memory_order_relaxed);
    if (!z.cleared.load(std::memory_order_relaxed)) clear(s, z.lo, z.hi);
    add_terms(s, s.runs[size_t(direct)], s.runs[size_t(z.end)], z.lo, z.hi);
    z.turn.store(s.next_turn(h, h), std::memory_order_release);
    for (int v = h - 1; v >= 0; --v) {
        if (!s.meets(h, v)) continue;
        Shared::Zone& before = s.zone[v];
        if (!wait_for(s, c, [&] { return before.turn.load(std::memory_order_acquire) == h; }))
            return;
        add_terms(s, s.runs[size_t(z.first)], s.runs[size_t(z.end)], before.lo, before.hi);
        before.turn.store(s.next_turn(v, h), std::memory_order_release);
    }
}

// One worker's share of a call: chunks, or runs of reflections then what is
// left of the ranges to add.
void Shared::work(void* local, kestrane::Caller* c, int slot)
{
    Shared& s = *this;
    Scratch* const sc = static_cast<Scratch*>(local);
    if (!sc) {
        stop(s, kNoMemory);
        return;
    }
    if (s.runs.empty()) {
        const int64_t nchunks = int64_t(s.bounds.size()) - 1;
        while (!s.cancel.load(std::memory_order_relaxed)) {
            const int64_t k = s.next_chunk.fetch_add(1);
            if (k >= nchunks) break;
            run_chunk(s, *sc, c, s.bounds[size_t(k)], s.bounds[size_t(k) + 1]);
        }
        end_streams(s);
        return;
    }
    // the slot's own range, then the others' from the next slot on
    const bool owns = slot < s.nhomes;
    if (owns) own_range(s, *sc, c, slot);
    for (int v = owns ? 1 : 0; v < s.nhomes && !s.cancel.load(std::memory_order_relaxed); ++v) {
        const int w = ((owns ? slot : 0) + v) % s.nhomes;
        for (int64_t r; (r = s.home[w].take(false)) >= 0;) {
            if (s.cancel.load(std::memory_order_relaxed)) break;
            take_run(s, *sc, c, r, false, nullptr);
            s.run_done[size_t(r)].store(true, std::memory_order_release);
        }
    }
    // every run taken: what is left of the ranges, taken in order, so that
    // a range waits only for ranges before it that are taken (their runs are
    // at work on other threads, or done, so every wait ends)
    while (!s.cancel.load(std::memory_order_relaxed)) {
        const int h = s.next_rest.fetch_add(1);
        if (h >= s.nhomes) break;
        rest_of_range(s, c, h);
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
    // Several threads with reflections to share: runs of reflections that
    // store their profiles where the call keeps none, and then add them up.
    // kRunsPerThread runs a thread, for the balance at the end (a run costs
    // one atomic operation); more runs cost more than they balance: each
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
    const int64_t pieces = int64_t(s.runs.empty() ? s.bounds.size() : s.runs.size()) - 1;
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
// profile for the pattern's sums: at most kPartBytesPerThread per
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
