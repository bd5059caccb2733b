// What the stores of a whole-pattern call's results cost on this machine,
// apart from any profile: the floor under the module's time beyond the
// drivers' own.  Not part of the installed module; build and run with
//
//     c++ -O3 -march=native -ffp-contract=off -std=c++17 -pthread \
//         benchmarks/stores.cpp -o /tmp/stores && /tmp/stores
//
// The standard pattern's results (20,000 points x 300 reflections, +-20
// FWHM, the pseudo-Voigt: 128,893 rows) are four columns of doubles, the
// profile and three derivatives, written reflection by reflection from
// single-precision blocks, with the profile's terms added to the pattern.
//   1. those stores alone, and a plain fill of the same bytes;
//   2. the same stores after a pass of single-precision arithmetic over each
//      block (about the pseudo-Voigt's time per row): whether they overlap
//      it or add to it;
//   3. on 8 threads, each storing an eighth of the columns each round (the
//      profile alone, the pattern's sums left to a later stage): the
//      same eighth every round, or each round another thread's (the lines
//      then come from the core that wrote them last, as where a thread takes
//      a run of reflections from another's range).
// Each figure is the best of its rounds, all on a warm heap.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr long kRows = 128893;  // the standard pattern's rows
constexpr int kSegment = 430;   // rows of a reflection's window there
constexpr int kPoints = 20000;
constexpr int kColumns = 4;
constexpr int kRounds = 300;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// As the module stores a block: col = by (sg d) in double, and for the
// profile col = d with y += by col.
__attribute__((noinline)) void put(int n, double by, float sg, const float* __restrict d,
                                   double* __restrict col)
{
    for (int i = 0; i < n; ++i) col[i] = by * double(sg * d[i]);
}

__attribute__((noinline)) void put_sum(int n, double by, const float* __restrict d,
                                       double* __restrict col, double* __restrict y)
{
    for (int i = 0; i < n; ++i) {
        const double v = double(d[i]);
        col[i] = v;
        y[i] += by * v;
    }
}

// Single-precision arithmetic over a block, in place.
__attribute__((noinline)) void compute(int n, float* __restrict d)
{
    for (int i = 0; i < n; ++i) d[i] = expf(-d[i] * 0.001f) + 0.5f;
}

struct Results {
    double* col[kColumns];
    double* y;
    Results()
    {
        for (double*& c : col) {
            c = static_cast<double*>(aligned_alloc(64, kRows * sizeof(double)));
            memset(c, 0, kRows * sizeof(double));
        }
        y = static_cast<double*>(calloc(kPoints + kSegment, sizeof(double)));
    }
    ~Results()
    {
        for (double* c : col) free(c);
        free(y);
    }
};

// Rows [a, b) of the columns, segment by segment; with arithmetic first.
// With sum the profile's terms go to the pattern as on one thread; without,
// the profile is stored alone, as the first stage on several threads does.
void store_rows(Results& r, float* const* block, long a, long b, bool arithmetic, bool sum = true)
{
    for (long s = a; s < b; s += kSegment) {
        const int n = int(std::min<long>(kSegment, b - s));
        if (arithmetic) compute(n, block[kColumns]);
        if (sum)
            put_sum(n, 1.5, block[0], r.col[0] + s, r.y + (s * 7) % kPoints);
        else
            put(n, 1.0, 1.0f, block[0], r.col[0] + s);
        for (int j = 1; j < kColumns; ++j) put(n, 1.5, -1.0f, block[j], r.col[j] + s);
    }
}

struct Blocks {
    std::vector<float> mem;
    float* p[kColumns + 1];
    Blocks() : mem(size_t(kSegment) * (kColumns + 1))
    {
        for (size_t i = 0; i < mem.size(); ++i) mem[i] = float(i % 997) * 0.1f;
        for (int j = 0; j <= kColumns; ++j) p[j] = mem.data() + size_t(kSegment) * j;
    }
};

double best_of(Results& r, Blocks& b, int what)
{
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const Clock::time_point t0 = Clock::now();
        if (what == 0) {
            store_rows(r, b.p, 0, kRows, false);
        } else if (what == 1) {
            for (double* c : r.col) std::fill(c, c + kRows, double(round));
        } else if (what == 2) {
            for (long s = 0; s < kRows; s += kSegment)
                compute(int(std::min<long>(kSegment, kRows - s)), b.p[kColumns]);
        } else {
            store_rows(r, b.p, 0, kRows, true);
        }
        best = std::min(best, seconds(t0));
    }
    return best;
}

// Rounds of T threads, each storing one share of the rows, the shares
// turned by one thread each round where turn is set; the best round.
double threads_best(Results& r, int T, bool turn)
{
    std::atomic<int> arrived{0}, generation{0};
    std::vector<double> times(kRounds);
    const auto wait_all = [&](int& gen) {
        const int g = gen;
        if (arrived.fetch_add(1) == T - 1) {
            arrived = 0;
            generation.store(g + 1);
        } else {
            while (generation.load() == g) {
            }
        }
        gen = g + 1;
    };
    const auto work = [&](int t) {
        Blocks b;
        int gen = 0;
        for (int round = 0; round < kRounds; ++round) {
            const int share = turn ? (t + round) % T : t;
            const long a = kRows * share / T / kSegment * kSegment;
            const long e = share == T - 1 ? kRows : kRows * (share + 1) / T / kSegment * kSegment;
            wait_all(gen);
            const Clock::time_point t0 = Clock::now();
            store_rows(r, b.p, a, e, false, false);
            wait_all(gen);
            if (t == 0) times[size_t(round)] = seconds(t0);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < T; ++t) pool.emplace_back(work, t);
    work(0);
    for (std::thread& t : pool) t.join();
    return *std::min_element(times.begin(), times.end());
}

}  // namespace

int main()
{
    Results r;
    Blocks b;
    const double mb = double(kRows) * kColumns * sizeof(double) / 1e6;
    double stores = 1e9, fill = 1e9, arith = 1e9, both = 1e9;
    for (int batch = 0; batch < 3; ++batch) {  // interleaved
        stores = std::min(stores, best_of(r, b, 0));
        fill = std::min(fill, best_of(r, b, 1));
        arith = std::min(arith, best_of(r, b, 2));
        both = std::min(both, best_of(r, b, 3));
    }
    printf("%ld rows x %d columns (%.1f MB), one thread:\n", kRows, kColumns, mb);
    printf("  stores as the module makes them  %7.1f us\n", stores * 1e6);
    printf("  plain fill of the same bytes     %7.1f us\n", fill * 1e6);
    printf("  arithmetic alone                 %7.1f us\n", arith * 1e6);
    printf("  arithmetic, then the stores      %7.1f us  (%.1f us more than the arithmetic)\n",
           both * 1e6, (both - arith) * 1e6);
    for (int T : {1, 8}) {
        const double own = threads_best(r, T, false);
        const double turned = threads_best(r, T, true);
        printf(
            "%d threads, stores only: each its own share %.1f us, another's each round %.1f us\n",
            T, own * 1e6, turned * 1e6);
    }
    return 0;
}
