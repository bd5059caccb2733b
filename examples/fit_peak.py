"""Fit an axially broadened peak with the module's analytic derivatives.

Synthesises a noisy pattern around one peak of the FCJ-broadened
pseudo-Voigt from known parameters, then fits position, Gaussian variance,
Lorentzian width, asymmetry, an intensity scale and a flat background with
scipy.optimize.least_squares, once with the analytic Jacobian from
kestrane.pydpsvfcj and once with finite differences, and prints what each
recovered.  Single-precision profiles with a point count that moves with
the widths are rough on the scale of a finite-difference step, so the
finite-difference fit typically stops short of the minimum.

    python examples/fit_peak.py [--seed N] [--points N]
"""
import argparse

import numpy as np
from scipy.optimize import least_squares

import kestrane

NAMES = ["ttheta", "cdsig", "cdgam", "sph", "scale", "bkg"]
UNITS = ["deg", "cdeg^2", "cdeg", "", "counts cdeg", "counts"]
TRUE = np.array([30.0, 6.0, 4.0, 0.05, 2.0e4, 50.0])
START = np.array([29.99, 8.0, 3.0, 0.035, 1.6e4, 35.0])
LOWER = np.array([-np.inf, 0.1, 0.1, 1e-4, 0.0, -np.inf])
UPPER = np.full(6, np.inf)


def model(p, tth):
    """Counts at the angles tth (degrees) for parameters p."""
    ttheta, cdsig, cdgam, sph, scale, bkg = p
    dtt = (tth - ttheta).astype(np.float32)
    return scale * kestrane.pypsvfcj(dtt.size, dtt, ttheta, cdsig, cdgam, sph) + bkg


def jacobian(p, tth):
    """d(counts)/d(parameters) from the module's derivatives."""
    ttheta, cdsig, cdgam, sph, scale, bkg = p
    dtt = (tth - ttheta).astype(np.float32)
    prfunc, dprdt, sigpart, gampart, slpart = kestrane.pydpsvfcj(dtt.size, dtt, ttheta, cdsig,
                                                                 cdgam, sph)
    cols = [scale * dprdt, scale * sigpart, scale * gampart, scale * slpart, prfunc,
            np.ones_like(prfunc)]
    return np.column_stack(cols).astype(np.float64)


def synthesise(seed, points):
    rng = np.random.default_rng(seed)
    tth = np.linspace(29.3, 30.4, points)
    counts = rng.poisson(model(TRUE, tth)).astype(np.float64)
    return tth, counts, np.sqrt(np.maximum(counts, 1.0))


def fit(tth, counts, err, analytic):
    calls = [0]

    def residuals(p):
        calls[0] += 1  # counts the finite-difference evaluations too
        return (model(p, tth) - counts) / err

    def jac(p):
        return jacobian(p, tth) / err[:, None]

    res = least_squares(residuals, START, jac=jac if analytic else "2-point",
                        bounds=(LOWER, UPPER), x_scale="jac", method="trf")
    dof = max(counts.size - START.size, 1)
    chi2 = float(np.sum(res.fun ** 2))
    j = jac(res.x) if analytic else res.jac
    try:
        cov = np.linalg.inv(j.T @ j) * chi2 / dof
        sigma = np.sqrt(np.diag(cov))
    except np.linalg.LinAlgError:
        sigma = np.full(START.size, np.nan)
    res.profile_calls = calls[0]
    return res, sigma, chi2 / dof


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--points", type=int, default=551)
    args = ap.parse_args(argv)
    tth, counts, err = synthesise(args.seed, args.points)
    results = {}
    for label, analytic in (("analytic", True), ("finite-difference", False)):
        results[label] = fit(tth, counts, err, analytic)

    res, sigma, redchi = results["analytic"]
    print(f"{'parameter':>10} {'true':>12} {'fitted':>12} {'error':>10} {'unit':>12}")
    for name, unit, t, v, s in zip(NAMES, UNITS, TRUE, res.x, sigma):
        print(f"{name:>10} {t:12.6g} {v:12.6g} {s:10.3g} {unit:>12}")
    print(f"reduced chi^2 {redchi:.3f}")
    for label, (r, _, rc) in results.items():
        print(f"{label:>18}: {r.profile_calls} profile evaluations, {r.njev or 0} Jacobians, "
              f"reduced chi^2 {rc:.3f}")
    return results


if __name__ == "__main__":
    main()
