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
