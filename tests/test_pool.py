"""The thread count of a call: the cap, and what the pool holds after it."""
import os
import subprocess
import sys

import numpy as np
import pytest

from kestrane_patterns import _core

X = np.linspace(10.0, 120.0, 4000)
POS = np.linspace(12.0, 118.0, 200)


def evaluate(threads):
    """_core.evaluate of a small psvoigt pattern on the given thread count."""
    ones = np.ones(POS.size, np.float32)
    return _core.evaluate(X, 0, POS, np.ones(POS.size), (4 * ones, 2 * ones), 50.0, 0.0, 0.0,
                          (False,) * 4, threads)


def test_the_cap_is_256_threads():
    assert _core.MAX_THREADS == 256 and type(_core.MAX_THREADS) is int


@pytest.mark.parametrize("threads", [-1, 257, 10**6])
def test_counts_beyond_the_cap_are_refused(threads):
    with pytest.raises(ValueError, match=f"threads must be between 1 and 256, not {threads}"):
        evaluate(threads)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads counted in /proc")
@pytest.mark.skipif(os.environ.get("KESTRANE_SANITIZED") == "thread",
                    reason="256 threads take minutes under ThreadSanitizer")
def test_calls_at_the_cap_leave_at_most_255_pool_threads():
    # in a fresh process, so that every thread started after the count is the pool's
    script = """if True:
        import os, sys
        sys.path.insert(0, sys.argv[1])
        from test_pool import evaluate
        want = evaluate(1)[0]
        before = len(os.listdir("/proc/self/task"))
        for n in (256, 200, 256):
            assert evaluate(n)[0].tobytes() == want.tobytes()
        print(len(os.listdir("/proc/self/task")) - before)
    """
    out = subprocess.run([sys.executable, "-c", script, os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert 0 < int(out.stdout) <= 255


def test_the_default_count_gives_the_results_of_one_thread():
    assert evaluate(0)[0].tobytes() == evaluate(1)[0].tobytes()


# (environment, CPUs the process may use or None for all, kind, rows, count
# expected; "cores" for the usable cores)
DEFAULTS = [
    ({}, None, 0, 0, 1),
    ({}, None, 0, 12287, 1),            # a pseudo-Voigt stays on one thread below 12288 rows,
    ({}, None, 0, 12288, 4),            # then takes at least four,
    ({}, None, 0, 5 * 8192, 5),         # and a thread per 8192 rows
    ({}, None, 1, 7 * 2048, 7),         # the FCJ kinds from 6144, per 2048
    ({}, None, 2, 6143, 1),
    ({}, None, 3, 767, 1),              # time of flight from 768, per 64
    ({}, None, 3, 20 * 64, 20),
    ({}, None, 3, 10**9, "cores"),
    ({}, {0}, 3, 10**9, 1),
    ({"OMP_NUM_THREADS": "1"}, None, 3, 10**9, 1),   # as a dask worker sets it
    ({"OMP_NUM_THREADS": "2,1"}, None, 3, 10**9, 2),  # nested levels: the first
    ({"OMP_NUM_THREADS": "lots"}, None, 3, 10**9, "cores"),
    ({"OMP_NUM_THREADS": "1000"}, None, 3, 10**9, "cores"),
]


@pytest.mark.parametrize("env, cpus, kind, rows, want", DEFAULTS)
def test_default_thread_count(env, cpus, kind, rows, want):
    if cpus is not None and not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity here")
    script = """if True:
        import os, sys
        from kestrane_patterns import _core
        cpus = eval(sys.argv[1])
        if cpus is not None:
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
        print(_core._default_threads(int(sys.argv[2]), int(sys.argv[3])), min(cores, 256))
    """
    environ = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", script, repr(cpus), str(kind), str(rows)],
                         capture_output=True, text=True, timeout=60, env={**environ, **env})
    assert out.returncode == 0, out.stderr
    got, cores = map(int, out.stdout.split())
    assert got == (cores if want == "cores" else min(want, cores))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads counted in /proc")
@pytest.mark.parametrize("env, one_cpu", [({}, False), ({}, True), ({"OMP_NUM_THREADS": "2"}, False)])
def test_a_call_with_the_default_count_starts_the_threads_it_may_use(env, one_cpu):
    # a call large enough for every core, in a fresh process whose CPU affinity
    # or OMP_NUM_THREADS is set first: the pool starts one thread fewer than
    # the call may use (the calling thread is the other)
    if one_cpu and not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity here")
    script = """if True:
        import os, sys
        import numpy as np
        import kestrane_patterns as kp
        if sys.argv[1] == "True":
            os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        cores = min(len(os.sched_getaffinity(0)), int(os.environ.get("OMP_NUM_THREADS", 256)))
        x = np.linspace(10.0, 130.0, 20000)
        before = len(os.listdir("/proc/self/task"))
        kp.pattern(x, "psvfcj", {"pos": np.linspace(15.0, 125.0, 300), "intensity": 1.0,
                                 "cdsig": 4.0, "cdgam": 3.0, "sph": 0.02})
        print(len(os.listdir("/proc/self/task")) - before, cores)
    """
    environ = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", script, str(one_cpu)], capture_output=True,
                         text=True, timeout=60, env={**environ, **env})
    assert out.returncode == 0, out.stderr
    started, cores = map(int, out.stdout.split())
    assert started == cores - 1
