"""Threads that cannot be started, or that find no memory for their storage,
under a limit on the address space: every call succeeds (on the threads
that could be had) or raises MemoryError, never ends the process, and the
module works as before once the limit is lifted.  The limit is set at a sweep
of margins above the process's use, so that the threads' stacks and storage
meet it at every point of their making."""
import os
import sys

import pytest

from subprocesses import run_all

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc"),
    # the sanitizer's shadow memory is address space too
    pytest.mark.skipif(bool(os.environ.get("KESTRANE_SANITIZED")), reason="sanitized build"),
]

SCRIPT = r"""
import resource, sys
import numpy as np
import kestrane_patterns as kp

margin, threads, jac = int(sys.argv[1]) << 20, int(sys.argv[2]), sys.argv[3] == "1"
x = np.linspace(10.0, 120.0, 20000)
kw = dict(pos=np.linspace(12.0, 118.0, 400), intensity=1.0, sig=4.0, gam=2.0, jacobian=jac)
want = kp.pattern(x, "psvoigt", threads=1, **kw)

def same(r):
    assert r.y.tobytes() == want.y.tobytes()
    for name, m in (r.jac or {}).items():
        assert m.data.tobytes() == want.jac[name].data.tobytes()

def used():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (used() + margin, hard))
for _ in range(3):
    try:
        same(kp.pattern(x, "psvoigt", threads=threads, **kw))
    except MemoryError:
        pass
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
same(kp.pattern(x, "psvoigt", threads=threads, **kw))
"""

MARGINS = range(4, 132, 2)  # MiB; a thread's stack is 8 MiB here


def test_calls_under_an_address_space_limit():
    # each margin with and without the Jacobian, at 200 threads and at the cap
    cases = [((str(m + j), str(200 if (i + j) % 2 else 256), str(j)), 0)
             for i, m in enumerate(MARGINS) for j in (0, 1)]
    failures = run_all(SCRIPT, cases)
    assert not failures, "\n".join(failures)
