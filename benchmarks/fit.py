"""A least_squares Pawley fit under NumPy's default BLAS threading and under one BLAS thread.

    python benchmarks/fit.py [--rounds N] [--json out.json]

The fit is examples/pawley.py's (sparse Jacobian, tr_solver="lsmr", windows held
over each least_squares run), with the module's default threads, on the example's
synthetic pattern, from the same start every time.  Side by side in one process,
interleaved (the order swapped every other round, heap warm: one fit of each before
the clock), best of the rounds:

* ``default BLAS``: NumPy's BLAS as it starts (OPENBLAS_NUM_THREADS is not set by
  this script; an inherited setting is printed), the fit's own BLAS limit off;
* ``one BLAS thread``: the same fit under threadpoolctl's limit of one thread (what
  the example does by default).

Beside it, for comparison and without a target, the same fit with the Jacobian made
dense and tr_solver="exact" (the dense products that made fits slow). Target: the
default at most 1.3 times the one-thread fit. The BLAS library, its kernel and
thread count (threadpoolctl.threadpool_info()) and OPENBLAS_CORETYPE /
OPENBLAS_L2_SIZE are printed with the figures.
"""
import argparse
import json
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import pawley  # noqa: E402

TARGET = 1.3


def dense_fit(x, obs, q, p0, blas):
    """The fit of pawley.fit with a dense Jacobian and the exact trust-region solver."""
    from scipy.optimize import least_squares

    w = 1 / pawley.sigma_of(obs)
    model = pawley.Model(x, q, weights=w)
    t0 = time.perf_counter()
    with pawley.blas_threads(blas):
        model.plan(p0)
        res = least_squares(lambda p: (model.pattern(p)[0] - obs) * w, p0,
                            jac=lambda p: model.pattern(p, jacobian=True)[1].toarray(),
                            method="trf", x_scale="jac", tr_solver="exact",
                            xtol=1e-10, ftol=1e-10)
    res.seconds = time.perf_counter() - t0
    return res


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    from threadpoolctl import threadpool_info

    x, obs, q, _ = pawley.synthesise(1)
    p0 = pawley.start(x, obs, q, pawley.A_TRUE + 6e-4)
    contenders = {
        "default BLAS": lambda: pawley.fit(x, obs, q, p0, blas=None)[0],
        "one BLAS thread": lambda: pawley.fit(x, obs, q, p0, blas=1)[0],
        "dense, default BLAS": lambda: dense_fit(x, obs, q, p0, None),
        "dense, one BLAS thread": lambda: dense_fit(x, obs, q, p0, 1),
    }
    results = {name: f() for name, f in contenders.items()}  # warm
    best = {name: np.inf for name in contenders}
    order = list(contenders)
    for r in range(args.rounds):
        for name in order if r % 2 == 0 else order[::-1]:
            res = contenders[name]()
            best[name] = min(best[name], res.seconds)
            results[name] = res

    for key in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS",
                "OMP_NUM_THREADS"):
        print(f"{key}={os.environ.get(key, '(unset)')}")
    for info in threadpool_info():
        print(f"{info['user_api']}: {info['internal_api']} {info.get('version')}, kernel "
              f"{info.get('architecture')}, {info['num_threads']} threads, "
              f"{info.get('threading_layer')}")
    print(f"{x.size} points, {q.size} reflections, {p0.size} parameters; best of "
          f"{args.rounds} interleaved rounds, heap warm")
    print(f"{'fit':24} {'seconds':>8} {'evals':>6} {'jacs':>5} {'a (A)':>11}")
    for name in contenders:
        res = results[name]
        print(f"{name:24} {best[name]:8.4f} {res.nfev:6d} {res.njev:5d} {res.x[0]:11.7f}")
    ratio = best["default BLAS"] / best["one BLAS thread"]
    dense = best["dense, default BLAS"] / best["dense, one BLAS thread"]
    met = ratio <= TARGET
    print(f"default / one BLAS thread: {ratio:.2f} (target <= {TARGET}: "
          f"{'met' if met else 'not met'}); dense Jacobian: {dense:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seconds": best, "ratio": ratio, "dense_ratio": dense,
                       "target": TARGET, "met": met,
                       "env": {k: os.environ.get(k) for k in
                               ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")},
                       "blas": threadpool_info()}, f, indent=1)
    return ratio


if __name__ == "__main__":
    main()
