"""Speed of two builds side by side in one process: each plain driver of the
base build and of the new build called alternately on the same arrays (each
build first in every other round), best of interleaved batches, and the ratio
new / base (below 1 is faster).  Calls of a few points run in many batches of
20000 calls rather than a few long ones.

    python benchmarks/compare_speed.py BASE.so NEW.so [--rounds 7]

Both shared objects are loaded through ctypes from private copies, so each
has caches of its own; the newer FCJ form is given a setup elsewhere before
each batch so that both builds start from a setup of their own.  The heap is
warm: every batch reuses the same result arrays.
"""
import argparse
import ctypes
import os
import shutil
import tempfile
import time

import numpy as np

F32 = np.float32
P = ctypes.POINTER(ctypes.c_float)

# (driver, results, parameters after npts and dtt, offsets span, sizes)
CASES = [
    ("pypsvoigt", 1, (4.0, 3.0), 0.12, (1, 1000, 100000)),
    ("pydpsvoigt", 4, (4.0, 3.0), 0.12, (1, 1000, 100000)),
    ("pypsvfcj", 1, (30.0, 4.0, 3.0, 0.02), 0.4, (1, 1000, 100000)),
    ("pydpsvfcj", 5, (30.0, 4.0, 3.0, 0.02), 0.4, (1, 1000, 100000)),
    ("pypsvfcj", 1, (5.0, 4.0, 1.0, 0.04), 0.4, (1000, 20000)),
    ("pydpsvfcj", 5, (5.0, 4.0, 1.0, 0.04), 0.4, (1000, 20000)),
    ("pypsvfcjo", 1, (30.0, 4.0, 3.0, 0.02), 0.4, (1, 1000, 100000)),
    ("pydpsvfcjo", 5, (30.0, 4.0, 3.0, 0.02), 0.4, (1, 1000, 100000)),
    ("pypsvfcjo", 1, (5.0, 4.0, 1.0, 0.04), 0.4, (1000, 20000)),
    ("pydpsvfcjo", 5, (5.0, 4.0, 1.0, 0.04), 0.4, (1000, 20000)),
    ("pyepsvoigt", 1, (0.3, 0.05, 25.0, 2.0), 40.0, (1, 1000, 20000)),
    ("pydepsvoigt", 6, (0.3, 0.05, 25.0, 2.0), 40.0, (1, 1000, 20000)),
]


def load(path, work, tag):
    copy = os.path.join(work, f"{tag}.so")
    shutil.copyfile(path, copy)
    return ctypes.CDLL(copy)


def caller(lib, name, nres, params, n, dtt):
    outs = [np.zeros(max(n, 1), F32) for _ in range(nres)]
    fn = getattr(lib, name)
    args = [ctypes.byref(ctypes.c_int(n)), dtt.ctypes.data_as(P),
            *[ctypes.byref(ctypes.c_float(p)) for p in params],
            *[o.ctypes.data_as(P) for o in outs]]
    elsewhere = None
    if "psvfcj" in name and "fcjo" not in name:
        far = [ctypes.byref(ctypes.c_float(v)) for v in (params[0] + 1.0, *params[1:])]
        one = np.zeros(1, F32)
        elsewhere = (fn, [ctypes.byref(ctypes.c_int(1)), one.ctypes.data_as(P), *far,
                          *[o.ctypes.data_as(P) for o in outs]])

    def run(reps):
        if elsewhere is not None:
            elsewhere[0](*elsewhere[1])
        t = time.perf_counter()
        for _ in range(reps):
            fn(*args)
        return (time.perf_counter() - t) / reps

    return run


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as work:
        base, new = load(args.base, work, "base"), load(args.new, work, "new")
        print(f"{'driver':12s} {'parameters':26s} {'points':>7s} {'base ns/pt':>11s} "
              f"{'new ns/pt':>10s} {'new/base':>8s}")
        for name, nres, params, span, sizes in CASES:
            for n in sizes:
                dtt = np.linspace(-span, span / 2, n).astype(F32)
                rb = caller(base, name, nres, params, n, dtt)
                rn = caller(new, name, nres, params, n, dtt)
                reps = max(1, int(2e6 // max(n, 1) // (20 if "eps" in name else 1)))
                # Calls of a few points come in many short batches rather than
                # a few long ones (the same calls in all), so that a busy spell
                # of the machine does not take a whole batch of either build.
                split = max(1, reps // 20000)
                reps //= split
                rb(1), rn(1)
                tb = tn = float("inf")
                for k in range(args.rounds * split):
                    # Each build first in every other round.
                    for run in ((rb, rn) if k % 2 == 0 else (rn, rb)):
                        t = run(reps)
                        if run is rb:
                            tb = min(tb, t)
                        else:
                            tn = min(tn, t)
                print(f"{name:12s} {str(params):26s} {n:7d} {tb / n * 1e9:11.2f} "
                      f"{tn / n * 1e9:10.2f} {tn / tb:8.2f}")


if __name__ == "__main__":
    main()
