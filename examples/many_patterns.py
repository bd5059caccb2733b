"""Sequential refinement of a heating series, distributed with dask.

The cubic standard of examples/pawley.py is heated step by step and its
lattice expands (a linear expansion coefficient of 6.4e-6 per kelvin); one
laboratory pattern is taken at every step.  Each pattern is refined by the
Pawley fit of pawley.py, starting from the result of the step before it, as a
sequential refinement does.  The series is cut into as many contiguous
blocks as there are dask workers; every block is refined in order on one
worker, its first step starting from a coarse scan of the lattice parameter.
The script prints the refined lattice parameter per step beside the truth
and the speed-up of the cluster over the same series refined in one process.

    python examples/many_patterns.py [--scheduler ADDRESS] [--workers N] [--steps N]

Without --scheduler a LocalCluster of --workers processes starts on this
machine; with it, the work goes to that existing scheduler's workers (which
need numpy, scipy and kestrane installed).
"""
import argparse
import os
import pathlib
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the workers' linear algebra

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pawley  # noqa: E402

ALPHA = 6.4e-6  # linear expansion per kelvin
T0 = 300.0  # the lattice parameter of pawley.py is the one at T0


def lattice(temp):
    return pawley.A_TRUE * (1 + ALPHA * (temp - T0))


def scan(x, obs, q, centre, threads):
    """Coarse lattice parameter: the best of a grid of +-0.6 % around centre,
    each point with intensities and background by linear least squares."""
    best = None
    for a in centre * (1 + np.linspace(-0.006, 0.006, 25)):
        g0 = np.array([a, 4.0, -1.0, 2.0, 1.0, 0.025])
        p, chi2 = pawley.linear_start(x, obs, q, g0, threads)
        if best is None or chi2 < best[1]:
            best = (p, chi2)
    return best[0]


def refine_block(steps, seed, stop, threads):
    """Refine the patterns of the given temperatures in order, each from the
    previous result; returns (temperature, a, sigma(a), true a) per step."""
    rows = []
    p = None
    for i, temp in enumerate(steps):
        x, obs, q, truth = pawley.synthesise(seed + int(temp), a=lattice(temp), stop=stop,
                                             threads=threads)
        if p is None:
            p = scan(x, obs, q, pawley.A_TRUE, threads)
        res, sigma, _ = pawley.fit(x, obs, q, p, threads=threads)
        p = res.x
        rows.append((temp, res.x[0], sigma[0], truth[0]))
    return rows


def blocks(steps, n):
    return [list(b) for b in np.array_split(np.asarray(steps), n) if len(b)]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scheduler", help="address of a running dask scheduler")
    ap.add_argument("--workers", type=int, default=4, help="LocalCluster worker processes")
    ap.add_argument("--steps", type=int, default=16, help="temperature steps")
    ap.add_argument("--tmax", type=float, default=1100.0, help="last temperature (K)")
    ap.add_argument("--stop", type=float, default=pawley.RANGE[1], help="last 2theta")
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args(argv)
    try:
        import cloudpickle
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("install dask.distributed to run this example (pip install 'dask[distributed]')")
        return None

    # the tasks are this module's functions: ship them by value, so that
    # workers need not find these files
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    cloudpickle.register_pickle_by_value(pawley)

    temps = np.linspace(T0, args.tmax, args.steps)
    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        nworkers = len(client.scheduler_info()["workers"])
        cores = os.cpu_count() or 1
        threads = max(1, cores // max(nworkers, 1))
        print(f"{args.steps} patterns, {nworkers} workers, {threads} threads per pattern "
              f"evaluation")

        # the workers import numpy, scipy and the modules before the clock starts
        client.run(lambda: __import__("kestrane_patterns") and __import__("scipy.optimize"))
        t0 = time.perf_counter()
        futures = [client.submit(refine_block, list(b), args.seed, args.stop, threads,
                                 pure=False)
                   for b in blocks(temps, nworkers)]
        rows = [r for f in futures for r in f.result()]
        t_cluster = time.perf_counter() - t0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    t0 = time.perf_counter()
    serial = refine_block(list(temps), args.seed, args.stop, threads)
    t_one = time.perf_counter() - t0

    print(f"{'T (K)':>7} {'a (A)':>11} {'error':>9} {'true a':>11} {'dev/err':>8}")
    for temp, a, s, true in rows:
        print(f"{temp:7.1f} {a:11.6f} {s:9.6f} {true:11.6f} {(a - true) / s:8.2f}")
    print(f"one process: {t_one:.2f} s; {nworkers} workers: {t_cluster:.2f} s; "
          f"speed-up {t_one / t_cluster:.2f}")
    return {"rows": rows, "serial": serial, "speedup": t_one / t_cluster,
            "workers": nworkers}


if __name__ == "__main__":
    main()
