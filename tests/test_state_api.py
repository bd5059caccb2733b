"""The drivers with a state of the caller's own (src/drivers/drivers.h).

The profile, numerics and driver layers are compiled on their own (without
the Python module) into a program that runs one sequence of driver calls,
which refreshes and reuses every cache, three ways: through the plain
drivers (the process-wide state), through a fresh state of its own, and in
four threads at once, each with a state of its own, starting while the
quadrature half-sets are still empty.  Every result must agree (numbers bit
for bit, NaN as NaN).  Built with the thread sanitizer where the compiler
has it, so that a race on the shared half-sets is reported.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

PROGRAM = r"""
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/drivers.h"

namespace {

constexpr float nan_ = NAN;

// (npts, p1..p4) per call; the same offsets for every call.
struct Call { int which; int n; float p[4]; };

std::vector<Call> plan()
{
    std::vector<Call> c;
    const float psv[][2] = {{4, 3}, {4, 3}, {1e-6f, 1e-6f}, {nan_, 3}, {4, 3}, {0, 0}, {9, nan_}};
    const float fcj[][4] = {{30, 4, 3, 0.05f}, {30, 4, 0.3f, 0.05f}, {30.0000005f, 4, 3, 0.05f},
                            {150, 9, 1, 0.02f}, {30, 4, 3, 0}, {nan_, 4, 3, 0.05f},
                            {5, 4, 1, 0.04f}, {3, 1, 0.5f, 0.04f}, {30, 4, 3, nan_}};
    const float fcjo[][4] = {{30, 4, 3, 0.05f}, {150, 4, 3, 0.02f}, {60, 4, 3, 0},
                             {5, 4, 1, 0.04f}, {30, 4, nan_, 0.02f}};
    const float tof[][4] = {{0.3f, 0.05f, 25, 2}, {0.1f, 0.02f, 4, 0}, {0, 0.05f, 25, 2},
                            {20, 5, 1, 0}, {0.3f, 0.05f, -4, nan_}};
    const int sizes[] = {1, 2, 3, 257, 513, 1200};
    int k = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto& p : psv)
            for (int w = 0; w < 2; ++w) c.push_back({w, sizes[k++ % 6], {p[0], p[1], 0, 0}});
        for (const auto& p : fcj)
            for (int w = 2; w < 4; ++w) c.push_back({w, sizes[k++ % 6], {p[0], p[1], p[2], p[3]}});
        for (const auto& p : fcjo)
            for (int w = 4; w < 6; ++w) c.push_back({w, sizes[k++ % 6], {p[0], p[1], p[2], p[3]}});
        for (const auto& p : tof)
            for (int w = 6; w < 8; ++w) c.push_back({w, sizes[k++ % 6], {p[0], p[1], p[2], p[3]}});
    }
    return c;
}

constexpr int kMax = 1200;
float dtt[kMax];

// Results of one call: up to six arrays of n.
std::vector<float> run(const Call& c, kestrane::ProfileState* st)
{
    std::vector<float> r(6 * kMax, 0.0f);
    float* o[6];
    for (int j = 0; j < 6; ++j) o[j] = r.data() + j * kMax;
    const int* n = &c.n;
    const float* p = c.p;
    using namespace kestrane;
    switch (c.which) {
    case 0: st ? pypsvoigt(*st, n, dtt, &p[0], &p[1], o[0]) : ::pypsvoigt(n, dtt, &p[0], &p[1], o[0]); break;
    case 1: st ? pydpsvoigt(*st, n, dtt, &p[0], &p[1], o[0], o[1], o[2], o[3])
               : ::pydpsvoigt(n, dtt, &p[0], &p[1], o[0], o[1], o[2], o[3]); break;
    case 2: st ? pypsvfcj(*st, n, dtt, &p[0], &p[1], &p[2], &p[3], o[0])
               : ::pypsvfcj(n, dtt, &p[0], &p[1], &p[2], &p[3], o[0]); break;
    case 3: st ? pydpsvfcj(*st, n, dtt, &p[0], &p[1], &p[2], &p[3], o[0], o[1], o[2], o[3], o[4])
               : ::pydpsvfcj(n, dtt, &p[0], &p[1], &p[2], &p[3], o[0], o[1], o[2], o[3], o[4]); break;
    case 4: st ? pypsvfcjo(*st, n, dtt, &p[0], &p[1], &p[2], &p[3], o[0])
               : ::pypsvfcjo(n, dtt, &p[0], &p[1], &p[2], &p[3], o[0]); break;
    case 5: st ? pydpsvfcjo(*st, n, dtt, &p[0], &p[1], &p[2], &p[3], o[0], o[1], o[2], o[3], o[4])
               : ::pydpsvfcjo(n, dtt, &p[0], &p[1], &p[2], &p[3], o[0], o[1], o[2], o[3], o[4]); break;
    case 6: st ? pyepsvoigt(*st, n, dtt, &p[0], &p[1], &p[2], &p[3], o[0])
               : ::pyepsvoigt(n, dtt, &p[0], &p[1], &p[2], &p[3], o[0]); break;
    default: st ? pydepsvoigt(*st, n, dtt, &p[0], &p[1], &p[2], &p[3], o[0], o[1], o[2], o[3], o[4], o[5])
                : ::pydepsvoigt(n, dtt, &p[0], &p[1], &p[2], &p[3], o[0], o[1], o[2], o[3], o[4], o[5]);
    }
    return r;
}

bool same(const std::vector<float>& a, const std::vector<float>& b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        uint32_t x, y;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        if (x != y) return false;
    }
    return true;
}

using Results = std::vector<std::vector<float>>;

Results sequence(const std::vector<Call>& calls, kestrane::ProfileState* st)
{
    Results out;
    for (const Call& c : calls) out.push_back(run(c, st));
    return out;
}

int compare(const char* what, const std::vector<Call>& calls, const Results& a, const Results& b)
{
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            std::printf("%s: call %zu (driver %d, n %d) differs\n", what, i, calls[i].which,
                        calls[i].n);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main()
{
    for (int i = 0; i < kMax; ++i) dtt[i] = 0.4f * std::sin(0.37f * i) + (i % 97 == 5 ? nan_ : 0.0f);
    const std::vector<Call> calls = plan();
    // Threads first, while every half-set is still empty.
    std::vector<Results> threaded(4);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([&, t] {
            kestrane::ProfileState own{};
            threaded[t] = sequence(calls, &own);
        });
    for (auto& th : pool) th.join();
    const Results plain = sequence(calls, nullptr);
    kestrane::ProfileState own{};
    const Results mine = sequence(calls, &own);
    int bad = compare("own state", calls, plain, mine);
    for (int t = 0; t < 4; ++t) bad |= compare("thread", calls, plain, threaded[t]);
    std::printf("%s %zu calls\n", bad ? "differ" : "ok", calls.size());
    return bad;
}
"""


def compiler():
    return shutil.which(os.environ.get("CXX", "c++"))


def build(tmp_path, sanitize):
    src = tmp_path / "state.cpp"
    src.write_text(PROGRAM)
    exe = tmp_path / "state"
    sources = [str(p) for d in ("numerics", "profiles", "drivers") for p in sorted((SRC / d).glob("*.cpp"))]
    cmd = [compiler(), "-std=c++17", "-O1", "-ffp-contract=off", "-pthread", "-I", str(SRC),
           str(src), *sources, "-o", str(exe)]
    if sanitize:  # the clones' resolvers would run before the sanitizer is ready
        cmd[1:1] = ["-fsanitize=thread", "-DKESTRANE_CLONES="]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(cmd, capture_output=True, text=True, env=env), exe


@pytest.mark.skipif(compiler() is None, reason="no C++ compiler")
@pytest.mark.skipif(not (SRC / "drivers").is_dir(), reason="source tree not present")
def test_own_states_agree_with_the_plain_drivers_and_across_threads(tmp_path):
    made, exe = build(tmp_path, sanitize=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["TSAN_OPTIONS"] = "halt_on_error=1"
    run = None
    if made.returncode == 0:
        run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=600, env=env)
        if "ThreadSanitizer" in run.stderr and "data race" not in run.stderr:
            run = None  # the sanitizer cannot run here (memory layout): without it
    if run is None:
        made, exe = build(tmp_path, sanitize=False)
        assert made.returncode == 0, made.stderr[-3000:]
        run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=600, env=env)
    assert run.returncode == 0 and run.stdout.startswith("ok"), run.stdout + run.stderr[-3000:]
