"""Every routine, on its success path and on each of its error paths, called
thousands of times: the process's memory (traced allocations and resident
size) stays flat and the reference counts of the arguments do not change."""
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import kestrane
from routines import ROUTINES, valid_call

CALLS = 3000
TRACED = 600
SANITIZED = bool(os.environ.get("KESTRANE_SANITIZED"))  # set by tools/asan.sh


class Boom(Exception):
    pass


class Raises:
    def __float__(self): raise Boom
    def __index__(self): raise Boom


def paths(routine):
    """(label, keyword arguments, expected exception or None) for the
    success path, a keyword call, the fallbacks of the scalar rules, and
    every way a call can fail."""
    ok = valid_call(routine, n=5)
    out = [("success", ok, None), ("strided doubles, copied", {
        **ok, **{a: np.repeat(ok[a].astype(np.float64), 2)[::2]
                 for a, k in zip(routine.args, routine.kinds) if k == "array"}}, None)]
    first = {}
    for a, k in zip(routine.args, routine.kinds):
        # Every argument fails once; the first of each kind fails every way.
        if k == "int":
            out.append((f"{a} unconvertible", {**ok, a: None}, TypeError))
            # A negative table length takes tables of any length, which the
            # interpolation then rejects as too short.
            out.append((f"{a} negative", {**ok, a: -3},
                        kestrane._kestrane_error if a == "nin" else ValueError))
            if first.setdefault(k, a) == a:
                out.append((f"{a} as [int]", {**ok, a: [ok[a]]}, None))
                out.append((f"{a} overflow", {**ok, a: 2**40}, OverflowError))
                out.append((f"{a} raising", {**ok, a: Raises()}, Boom))
        elif k == "real":
            out.append((f"{a} as text", {**ok, a: "abc"}, ValueError))
            if first.setdefault(k, a) == a:
                out.append((f"{a} as complex", {**ok, a: complex(ok[a], 1.0)}, None))
                out.append((f"{a} empty list", {**ok, a: []}, IndexError))
                out.append((f"{a} raising", {**ok, a: Raises()}, Boom))
        else:
            out.append((f"{a} wrong length", {**ok, a: ok[a][:-1].copy()}, ValueError))
            if first.setdefault(k, a) == a:
                out.append((f"{a} copy fails", {**ok, a: np.array(["x"] * len(ok[a]))},
                            ValueError))
                out.append((f"{a} list with text", {**ok, a: ["x"] * len(ok[a])}, ValueError))
                out.append((f"{a} list raising", {**ok, a: [Raises()] * len(ok[a])}, Boom))
    if routine.name == "pyfinterp":
        out.append(("table too short", {**ok, "nin": 1, "xin": ok["xin"][:1].copy(),
                                        "yin": ok["yin"][:1].copy()}, kestrane._kestrane_error))
        out.append(("xout descending", {**ok, "xout": ok["xout"][::-1].copy()},
                    kestrane._kestrane_error))
    return out


def refcounts(kw):
    objs = list(kw.values()) + [x for v in kw.values() if isinstance(v, list) for x in v]
    # Small integers are shared by the whole interpreter.
    return [sys.getrefcount(o) for o in objs if not (type(o) is int and -5 <= o <= 256)]


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def hammer(routine, kw, exc, calls):
    f = routine.func
    args = [kw[a] for a in routine.args]
    by_kw = list(kw.items())
    for j in range(calls):
        try:
            f(**dict(by_kw)) if j % 2 else f(*args)
        except Exception as e:
            if exc is None or not isinstance(e, exc):
                raise


@pytest.mark.parametrize("routine", ROUTINES, ids=str)
def test_memory_and_refcounts_stay_flat(routine):
    cases = paths(routine)
    # Warm-up of every path, and of tracemalloc's own tables, before the
    # resident size is taken: caches, free lists and first allocations.
    tracemalloc.start()
    for label, kw, exc in cases:
        hammer(routine, kw, exc, 200)
    tracemalloc.stop()
    gc.collect()
    rss0 = resident()
    for label, kw, exc in cases:
        gc.collect()
        counts = refcounts(kw)
        blocks = sys.getallocatedblocks()  # 0 when Python's allocator is off
        hammer(routine, kw, exc, CALLS)
        gc.collect()
        assert refcounts(kw) == counts, label
        # Free lists may fill by a few dozen; one object kept per call is CALLS.
        assert sys.getallocatedblocks() - blocks < CALLS // 10, f"{label}: objects kept"
        tracemalloc.start()
        hammer(routine, kw, exc, 100)
        before = tracemalloc.get_traced_memory()[0]
        hammer(routine, kw, exc, TRACED)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        # Under 8 bytes a call: the smallest object kept per call is 16.
        assert grown < 8 * TRACED, f"{label}: {grown} bytes kept after {TRACED} calls"
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory back
        # Some 60000 calls in all: a C-level leak of 70 bytes a call exceeds this.
        assert resident() - rss0 < 4 * 2**20, f"{(resident() - rss0) / 2**20:.1f} MiB"
