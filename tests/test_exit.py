"""The interpreter exits while daemon threads are inside whole-pattern calls
on the pool: every process ends with the status its script gives, never a
signal, and within a bounded time.  Each case runs many times in fresh
interpreters, the exit landing at different moments of the calls (planning,
either stage, between calls)."""
import pytest

from subprocesses import run_all

# Argument: threads per call, daemon threads, how the script ends, the delay
# before it ends (seconds), and whether the poll looks for the exit.
SCRIPT = r"""
import os, sys, threading, time
import numpy as np
import kestrane_patterns as kp
from kestrane_patterns import _core

threads, daemons, how, delay, check = sys.argv[1:6]
threads, daemons, delay = int(threads), int(daemons), float(delay)
_core._exit_check(check == "1")
x = np.linspace(1000.0, 20000.0, 400000)
pos = np.random.default_rng(7).uniform(1000, 20000, 3000)

def long_calls(t):
    while True:
        kp.pattern(x, "epsvoigt", pos=pos, intensity=1.0, alp=0.02, bet=0.002,
                   sig=2000.0, gam=5.0, threads=t)

for d in range(daemons):
    threading.Thread(target=long_calls, args=(max(1, threads - d),), daemon=True).start()
if how == "end":
    time.sleep(delay)           # the script ends: status 0
elif how == "exit":
    time.sleep(delay)
    sys.exit(4)                 # the main thread's SystemExit: status 4
elif how == "thread-exit":
    # sys.exit in another thread ends that thread only; then the script ends
    t = threading.Thread(target=lambda: (time.sleep(delay), sys.exit(1)))
    t.start()
    t.join()
elif how == "os-exit":
    threading.Thread(target=lambda: (time.sleep(delay), os._exit(3))).start()
    time.sleep(30)
"""

STATUS = {"end": 0, "exit": 4, "thread-exit": 0, "os-exit": 3}
DELAYS = [0.05, 0.12, 0.2, 0.3, 0.45]

# (threads, daemon threads, how, exit check, runs)
CASES = [
    (15, 1, "end", True, 10),
    (2, 1, "end", True, 10),
    (1, 1, "end", True, 5),
    (15, 3, "end", True, 10),
    (15, 1, "exit", True, 5),
    (8, 2, "thread-exit", True, 5),
    (15, 2, "os-exit", True, 5),
    # the exit beginning just after the poll's look: the calling thread is
    # ended as it takes the lock, inside the call
    (15, 1, "end", False, 10),
    (2, 2, "end", False, 10),
]

@pytest.mark.parametrize("threads, daemons, how, check, runs", CASES,
                         ids=[f"{t}t-{d}d-{h}-{'check' if c else 'unwind'}"
                              for t, d, h, c, _ in CASES])
def test_exit_during_calls(threads, daemons, how, check, runs):
    cases = [((str(threads), str(daemons), how, str(DELAYS[i % len(DELAYS)]),
               "1" if check else "0"), STATUS[how]) for i in range(runs)]
    failures = run_all(SCRIPT, cases)
    assert not failures, "\n".join(failures)
