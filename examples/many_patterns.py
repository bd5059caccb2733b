"""Sequential refinement of a heating series, distributed with dask.

    python examples/many_patterns.py                      # LocalCluster of 4 workers
    python examples/many_patterns.py --workers 2 --steps 8 --output aT.png
    python examples/many_patterns.py --scheduler tcp://127.0.0.1:8786   # a running scheduler
    python examples/many_patterns.py --steps 4 --stop 90 --no-serial    # a small, quick run

The cubic standard of examples/pawley.py is heated step by step and its
lattice expands (a linear expansion coefficient of 6.4e-6 per kelvin); one
laboratory pattern is taken at every step.  Each pattern is refined by the
Pawley fit of pawley.py, starting from the result of the step before it, as a
sequential refinement does.  The series is cut into as many contiguous blocks
as there are dask workers; every block is refined in order on one worker, its
first step starting from a coarse scan of the lattice parameter.

It prints the refined lattice parameter of every step with its standard error
from the fit's Jacobian (sqrt of the diagonal of (J^T W J)^-1 times the
reduced chi-square) beside the truth, the expansion coefficient fitted to
a(T), and the speed-up of the cluster over the same series refined in this
one process, and draws a(T) with error bars (--output, default
./many_patterns.png; '' for none).

Threads: each task runs the pattern evaluations on an explicit number of
threads, the usable cores of its worker's machine over the workers there, and
NumPy's BLAS on one thread (threadpoolctl; dask's worker processes also start
with OMP_NUM_THREADS=1 and OPENBLAS_NUM_THREADS=1), so that the workers do not
oversubscribe the cores.

Without --scheduler a LocalCluster of --workers processes starts on this
machine; with it, the work goes to that scheduler's workers, which need
numpy, scipy and kestrane installed but not these files: the functions the
workers run live in _many_patterns_tasks.py, which is sent to the workers
with pawley.py (Client.upload_file), whether this file is run as a script or
imported by another that submits to the scheduler (``refine_series``).
"""
import argparse
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import _many_patterns_tasks as tasks  # noqa: E402
import pawley  # noqa: E402

from _many_patterns_tasks import ALPHA, T0, lattice, refine_block  # noqa: E402,F401


def ship_modules(client):
    """Send this example's modules to the workers, which import them (and
    so will workers that join later).  Registering them with cloudpickle to
    be pickled by value would not do: dask pickles a task by reference unless
    the pickle names __main__, so it works when this file runs as a script
    and fails when another script imports it and submits."""
    for module in (pawley, tasks):  # pawley first: the tasks import it
        client.upload_file(module.__file__)


def blocks(steps, n):
    return [list(b) for b in np.array_split(np.asarray(steps), n) if len(b)]


def threads_per_task(client):
    """Usable cores of each worker's machine over the workers on it: the
    smallest over the machines."""
    import kestrane_patterns as kp

    cores = client.run(kp.usable_cores)
    hosts = {}
    for address, n in cores.items():
        host = address.rsplit(":", 1)[0]
        hosts.setdefault(host, []).append(n)
    return max(1, min(min(ns) // len(ns) for ns in hosts.values()))


def refine_series(client, temps, seed=5, stop=pawley.RANGE[1], threads=None):
    """Refine the series on the client's workers, one contiguous block of
    temperatures a worker.  Returns the rows of every step in order, the
    seconds it took and the threads of each task."""
    ship_modules(client)
    nworkers = len(client.scheduler_info()["workers"])
    if threads is None:
        threads = threads_per_task(client)
    client.run(tasks.warm_up)
    t0 = time.perf_counter()
    futures = [client.submit(tasks.refine_block, b, seed, stop, threads, pure=False)
               for b in blocks(temps, nworkers)]
    rows = [r for f in futures for r in f.result()]
    return rows, time.perf_counter() - t0, threads


def expansion(rows):
    """Weighted straight line through a(T): the expansion coefficient
    (1/a(T0)) da/dT and its standard error."""
    t, a, s = (np.array([r[i] for r in rows]) for i in range(3))
    design = np.column_stack([np.ones_like(t), t - T0]) / s[:, None]
    coef, *_ = np.linalg.lstsq(design, a / s, rcond=None)
    cov = np.linalg.inv(design.T @ design)
    redchi = float(np.sum((design @ coef - a / s) ** 2)) / max(t.size - 2, 1)
    alpha = coef[1] / coef[0]
    sa = np.sqrt(cov[1, 1] * redchi) / coef[0]
    return alpha, sa


def plot(path, rows):
    try:
        import matplotlib
    except ImportError:
        print("install matplotlib to draw the figure")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t, a, s, true = (np.array([r[i] for r in rows]) for i in range(4))
    fig, (ax, axd) = plt.subplots(2, 1, figsize=(7, 6), sharex=True,
                                  gridspec_kw={"height_ratios": [2, 1.2]})
    tt = np.linspace(t.min(), t.max(), 200)
    ax.plot(tt, lattice(tt), "-", color="0.6", lw=1, label="true a(T)")
    ax.errorbar(t, a, yerr=s, fmt="o", ms=4, capsize=3, color="tab:blue",
                label="refined (error bars too small to see here)")
    ax.set_ylabel("a (angstrom)")
    ax.legend(frameon=False, fontsize=8)
    ax.set_title("Lattice parameter of the heated standard, one Pawley fit per pattern",
                 fontsize=10)
    axd.errorbar(t, (a - true) * 1e6, yerr=s * 1e6, fmt="o", ms=4, capsize=3,
                 color="tab:blue")
    axd.axhline(0, color="0.6", lw=1)
    axd.set_ylabel("refined - true a (1e-6 angstrom)")
    axd.set_xlabel("temperature (K)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"figure written to {path}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scheduler", help="address of a running dask scheduler")
    ap.add_argument("--workers", type=int, default=4, help="LocalCluster worker processes")
    ap.add_argument("--steps", type=int, default=16, help="temperature steps")
    ap.add_argument("--tmax", type=float, default=1100.0, help="last temperature (K)")
    ap.add_argument("--stop", type=float, default=pawley.RANGE[1], help="last 2theta")
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--threads", type=int, default=None,
                    help="threads of each task's pattern evaluations (default: the cores "
                         "of its worker's machine over the workers on it)")
    ap.add_argument("--output", default="many_patterns.png",
                    help="where to draw a(T) (default ./many_patterns.png; '' for none)")
    ap.add_argument("--no-serial", action="store_true",
                    help="skip the one-process run (and the speed-up)")
    args = ap.parse_args(argv)
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("install dask.distributed to run this example (pip install 'dask[distributed]')")
        return None

    temps = np.linspace(T0, args.tmax, args.steps)
    serial = t_one = None
    if not args.no_serial:  # before any worker starts
        tasks.warm_up()
        t0 = time.perf_counter()
        serial = refine_block(list(temps), args.seed, args.stop, None)
        t_one = time.perf_counter() - t0
    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        nworkers = len(client.scheduler_info()["workers"])
        rows, t_cluster, threads = refine_series(client, temps, args.seed, args.stop,
                                                 args.threads)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(f"{args.steps} patterns on {nworkers} workers, the pattern evaluations of each "
          f"task on {threads} thread(s), BLAS on 1")

    print(f"{'T (K)':>7} {'a (A)':>11} {'sigma(a)':>9} {'true a':>11} {'dev/sigma':>9}"
          f" {'fit (s)':>7}")
    for temp, a, s, true, sec in rows:
        print(f"{temp:7.1f} {a:11.7f} {s:9.2e} {true:11.7f} {(a - true) / s:9.2f}"
              f" {sec:7.3f}")
    alpha, salpha = expansion(rows)
    print(f"expansion coefficient from a(T): {alpha * 1e6:.4f} +- {salpha * 1e6:.4f} e-6/K "
          f"(true {ALPHA * 1e6:.4f})")
    speedup = None
    if t_one is not None:
        speedup = t_one / t_cluster
        print(f"one process (the module's default threads): {t_one:.2f} s; {nworkers} "
              f"workers: {t_cluster:.2f} s; speed-up {speedup:.2f} "
              f"({speedup / nworkers:.2f} x workers)")
    if args.output:
        plot(args.output, rows)
    return {"rows": rows, "serial": serial, "speedup": speedup, "workers": nworkers,
            "seconds": t_cluster, "alpha": (alpha, salpha)}


if __name__ == "__main__":
    main()
