"""Whole patterns: the pool's threads between calls, and where more threads pay.

    python benchmarks/pool.py [--quick] [--rows-only | --rhythm-only]

Side by side in this one process, heap warm (every contender runs once before
timing), best of interleaved rounds as in benchmarks/patterns.py:

1. back to back: the thread-scaling rows of benchmarks/patterns.py (20,000
   points, 300 reflections, the Jacobian) for psvfcj and epsvoigt, 1, 2, 4, 8
   threads, calls one right after another;
2. a fit's rhythm: a Jacobian call (8 threads, or 1), then dense linear
   algebra in the caller on NumPy's default BLAS threads (the intensity
   columns made dense, their normal matrix, a solve), as a solver's step does
   between calls: the time of that dense step after the 8-thread call over
   its time after the one-thread call, which leaves no pool thread about
   (1.00 when the pool takes nothing from the BLAS threads);
3. the crossover: for each kind, patterns of 20,000 f points and 300 f
   reflections for a range of f, each with and without the Jacobian, timed on
   1 thread and on 2, 4, 8 and all usable cores, back to back: the rows
   evaluated (the stored window rows) against the speed-up of the best
   thread count, and that count; beside it the speed-up of the default
   count (threads=None), and that count.  NumPy's BLAS plays no part in
   rows 1 and 3.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patterns as bp  # noqa: E402  (its OPENBLAS_NUM_THREADS comes after NumPy's load)

import kestrane_patterns as kp  # noqa: E402

FACTORS = (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0)


def rhythm(budget):
    rng = np.random.default_rng(3)
    x, t = bp.make_pattern("psvoigt", rng, 20_000, 100)

    def step(n):
        def run():
            r = kp.pattern(x, "psvoigt", t, window=bp.WINDOW, jacobian=True, threads=n)
            a = r.jac["intensity"].toarray()
            t0 = time.perf_counter()
            g = a.T @ a + np.eye(a.shape[1])
            np.linalg.solve(g, a.T @ r.y)
            return time.perf_counter() - t0
        return run

    fns = [step(1), step(8)]
    for f in fns:
        f()
    best = [np.inf, np.inf]
    rounds = 0
    start = time.perf_counter()
    least, _, cap = budget
    while rounds < least or time.perf_counter() - start < cap:
        for j in (range(2) if rounds % 2 == 0 else (1, 0)):
            best[j] = min(best[j], fns[j]())
        rounds += 1
    print(f"fit rhythm: dense step after a 1-thread call {best[0] * 1e3:.2f} ms, after an "
          f"8-thread call {best[1] * 1e3:.2f} ms: x{best[1] / best[0]:.2f} ({rounds} rounds)")


def crossover(budget, cores):
    rng = np.random.default_rng(5)
    counts = sorted({n for n in (1, 2, 4, 8, cores) if n <= cores})
    print(f"crossover (usable cores {cores}): rows evaluated, best speed-up over one "
          "thread and the count that gives it")
    for kind in bp.KINDS:
        for jac in (True, False):
            cells = []
            for f in FACTORS:
                x, t = bp.make_pattern(kind, rng, max(200, int(20_000 * f)), max(3, int(300 * f)))
                fns = [(lambda n=n: kp.pattern(x, kind, t, window=bp.WINDOW, jacobian=jac,
                                               threads=n)) for n in counts + [None]]
                rows = int((kp.pattern(x, kind, t, window=bp.WINDOW, threads=1).hi
                            - kp.pattern(x, kind, t, window=bp.WINDOW, threads=1).lo).sum())
                times, _ = bp.best(fns, budget)
                k = int(np.argmin(times[:-1]))
                default = kp._core._default_threads(kp._KIND_INDEX[kind], rows)
                cells.append(f"{rows}: x{times[0] / times[k]:.2f}@{counts[k]} "
                             f"(default x{times[0] / times[-1]:.2f}@{default})")
            print(f"{kind:9} {'jac' if jac else 'y  '}  " + "  ".join(cells))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows-only", action="store_true", help="only the crossover")
    ap.add_argument("--rhythm-only", action="store_true", help="only rows 1 and 2")
    args = ap.parse_args()
    budget = bp.QUICK_BUDGET if args.quick else bp.BUDGET
    cores = kp.usable_cores()
    if not args.rows_only:
        print(f"back to back (usable cores {cores}): time, speed-up over one thread")
        rng = np.random.default_rng(1)
        for kind in ("psvfcj", "epsvoigt"):
            x, t = bp.make_pattern(kind, rng)
            bp.thread_scaling(kind, x, t, cores, budget)
        rhythm(budget)
    if not args.rhythm_only:
        crossover(budget, cores)


if __name__ == "__main__":
    main()
