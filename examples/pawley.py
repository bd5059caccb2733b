"""Pawley fit of a cubic standard with the whole-pattern module.

Synthesises the laboratory pattern of a cubic standard (LaB6, a = 4.15689 A)
from its lattice: Cu K-alpha1 and K-alpha2 (intensity ratio 0.5), Caglioti
Gaussian widths U, V, W, a Lorentzian width X / cos(theta), axial divergence
(S + H)/L, a background, Poisson noise.  Or reads a two-column file (2theta in
degrees, counts) given on the command line.  Then fits, with
scipy.optimize.least_squares and the sparse analytic Jacobian of
kestrane_patterns: the lattice parameter, U, V, W, X, sph, one intensity per
distinct d-spacing and a background polynomial.  It prints the recovered
parameters with their standard errors beside the truth, and draws the
observed, calculated and difference curves.

    python examples/pawley.py [data.xy] [--a0 A] [--seed N] [--plot pawley.png]

The global Jacobian is a sparse product: d(pattern)/d(reflection positions)
times d(positions)/d(a), d(pattern)/d(cdsig) times d(cdsig)/d(U, V, W), and
so on (Pattern.chain); the intensities take the intensity Jacobian itself.
"""
import argparse
import pathlib
import time

import numpy as np
import scipy.sparse as sp
from scipy.optimize import least_squares

import kestrane_patterns as kp

A_TRUE = 4.15689  # LaB6 lattice parameter, angstroms
TRUTH = {"a": A_TRUE, "U": 6.0, "V": -1.5, "W": 1.2, "X": 1.8, "sph": 0.035}
UNITS = {"a": "A", "U": "cdeg^2", "V": "cdeg^2", "W": "cdeg^2", "X": "cdeg", "sph": ""}
GLOBAL = list(TRUTH)
RANGE = (20.0, 130.0, 0.01)  # 2theta start, stop, step
BACKGROUND = (150.0, -40.0, 15.0)  # Chebyshev coefficients over the range
NBKG = len(BACKGROUND)
WINDOW = 30.0


def shells(a, lam, tmax):
    """Distinct h^2 + k^2 + l^2 of a primitive cubic lattice below 2theta = tmax,
    with their multiplicities."""
    n = int(np.ceil(2 * a / lam)) + 1
    h = np.arange(-n, n + 1)
    hh, kk, ll = np.meshgrid(h, h, h, indexing="ij")
    s = (hh * hh + kk * kk + ll * ll).ravel()
    s = s[s > 0]
    q, mult = np.unique(s, return_counts=True)
    sin_t = lam * np.sqrt(q) / (2 * a)
    keep = sin_t < np.sin(np.radians(tmax / 2))
    return q[keep], mult[keep]


def positions(a, q, lam):
    """2theta (degrees) of the shells q for lattice parameter a, and d/da."""
    s = lam * np.sqrt(q) / (2 * a)
    tt = 2 * np.degrees(np.arcsin(s))
    dtt_da = -2 * np.degrees(s / np.sqrt(1 - s * s)) / a
    return tt, dtt_da


def widths(g, tt):
    """Caglioti variance (cdeg^2) and Lorentzian width (cdeg) at 2theta tt, and
    their derivatives with respect to U, V, W and X."""
    t = np.tan(np.radians(tt / 2))
    c = np.cos(np.radians(tt / 2))
    cdsig = g["U"] * t * t + g["V"] * t + g["W"]
    cdgam = g["X"] / c
    return cdsig, cdgam, np.stack([t * t, t, np.ones_like(t)], axis=1), 1 / c


def chebyshev(x):
    u = (2 * x - (x[0] + x[-1])) / (x[-1] - x[0])
    return np.polynomial.chebyshev.chebvander(u, NBKG - 1)


class Model:
    """The Pawley model over the abscissae x: parameters are the globals, one
    intensity per shell, the background coefficients."""

    def __init__(self, x, q, lam=kp.CU_KA, threads=None):
        self.x, self.q, self.lam, self.threads = x, q, lam, threads
        self.cheb = chebyshev(x)
        self.nrefl = q.size
        self.evaluations = 0

    def split(self, p):
        g = dict(zip(GLOBAL, p[:len(GLOBAL)]))
        inten = p[len(GLOBAL):len(GLOBAL) + self.nrefl]
        return g, inten, p[len(GLOBAL) + self.nrefl:]

    def pattern(self, p, jacobian=False):
        g, inten, bkg = self.split(p)
        tt, dtt_da = positions(g["a"], self.q, self.lam[0])
        cdsig, cdgam, dsig, dgam = widths(g, tt)
        self.evaluations += 1
        r = kp.pattern(self.x, "psvfcj", pos=tt, intensity=inten, cdsig=cdsig, cdgam=cdgam,
                       sph=g["sph"], wavelengths=self.lam, ratio=0.5, window=WINDOW,
                       jacobian=jacobian, threads=self.threads)
        y = r.y + self.cheb @ bkg
        if not jacobian:
            return y, None
        m = self.nrefl
        # d(reflection parameters)/d(globals): the widths and positions also move
        # with a through 2theta; those second-order paths are kept
        dsig_dtt = self._dwidth_dtt(g, tt)
        d = {
            "pos": np.zeros((m, len(GLOBAL))),
            "cdsig": np.zeros((m, len(GLOBAL))),
            "cdgam": np.zeros((m, len(GLOBAL))),
            "sph": np.zeros((m, len(GLOBAL))),
        }
        d["pos"][:, 0] = dtt_da
        d["cdsig"][:, 0] = dsig_dtt[0] * dtt_da
        d["cdgam"][:, 0] = dsig_dtt[1] * dtt_da
        d["cdsig"][:, 1:4] = dsig
        d["cdgam"][:, 4] = dgam
        d["sph"][:, 5] = 1.0
        jg = r.chain(d)
        jac = sp.hstack([sp.csc_matrix(jg), r.jac["intensity"], sp.csc_matrix(self.cheb)],
                        format="csr")
        return y, jac

    def _dwidth_dtt(self, g, tt):
        th = np.radians(tt / 2)
        t, c = np.tan(th), np.cos(th)
        dt = 1 / (c * c) * np.radians(0.5)  # d tan(theta) / d 2theta(deg)
        dsig = (2 * g["U"] * t + g["V"]) * dt
        dgam = g["X"] * np.sin(th) / (c * c) * np.radians(0.5)
        return dsig, dgam


def synthesise(seed, a=A_TRUE, stop=RANGE[1], threads=None):
    """Abscissae, Poisson counts, shells and true parameters of the standard
    with lattice parameter a, up to 2theta = stop."""
    x = np.arange(RANGE[0], stop + RANGE[2] / 2, RANGE[2])
    q, mult = shells(A_TRUE, kp.CU_KA[0], stop)
    tt, _ = positions(a, q, kp.CU_KA[0])
    # intensities: multiplicity, a Lorentz-polarisation factor, a falling form factor
    th = np.radians(tt / 2)
    lp = (1 + np.cos(2 * th) ** 2) / (np.sin(th) ** 2 * np.cos(th))
    inten = 2.0e3 * mult * lp * np.exp(-0.5 * (np.sin(th) / 1.54) ** 2 * 8)
    model = Model(x, q, threads=threads)
    p = np.concatenate([[a] + [TRUTH[k] for k in GLOBAL[1:]], inten, BACKGROUND])
    y, _ = model.pattern(p)
    obs = np.random.default_rng(seed).poisson(np.clip(y, 0, None)).astype(np.float64)
    return x, obs, q, p


def linear_start(x, obs, q, g0, threads=None):
    """Intensities and background by linear least squares for the globals g0;
    returns the whole parameter vector and its weighted sum of squares."""
    model = Model(x, q, threads=threads)
    p = np.concatenate([g0, np.ones(q.size), np.zeros(NBKG)])
    _, jac = model.pattern(p, jacobian=True)
    lin = jac[:, len(GLOBAL):].toarray()
    w = 1 / np.sqrt(np.maximum(obs, 1))
    coef, chi2 = np.linalg.lstsq(lin * w[:, None], obs * w, rcond=None)[:2]
    p[len(GLOBAL):] = coef
    return p, float(chi2[0]) if chi2.size else np.inf


def start(x, obs, q, a0, threads=None):
    """Starting globals near the usual instrument, then intensities and
    background by linear least squares for those."""
    g0 = np.array([a0, 4.0, -1.0, 2.0, 1.0, 0.025])
    return linear_start(x, obs, q, g0, threads)[0]


def fit(x, obs, q, p0, threads=None):
    model = Model(x, q, threads=threads)
    w = 1 / np.sqrt(np.maximum(obs, 1))
    scale = sp.diags(w)

    def residuals(p):
        return (model.pattern(p)[0] - obs) * w

    def jacobian(p):
        return scale @ model.pattern(p, jacobian=True)[1]

    t0 = time.perf_counter()
    res = least_squares(residuals, p0, jac=jacobian, method="trf", x_scale="jac",
                        tr_solver="lsmr", tr_options={"atol": 1e-12, "btol": 1e-12},
                        xtol=1e-10, ftol=1e-10)
    res.seconds = time.perf_counter() - t0
    res.pattern_calls = model.evaluations
    j = jacobian(res.x).toarray()
    dof = obs.size - p0.size
    redchi = 2 * res.cost / dof
    cov = np.linalg.inv(j.T @ j) * redchi
    return res, np.sqrt(np.diag(cov)), redchi


def plot(path, x, obs, calc, q, p):
    try:
        import matplotlib
    except ImportError:
        print("install matplotlib to draw the plot")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, axd) = plt.subplots(2, 1, figsize=(9, 5.5), sharex=True,
                                  gridspec_kw={"height_ratios": [3, 1]})
    ax.plot(x, obs, ".", ms=1.5, color="0.3", label="observed")
    ax.plot(x, calc, "-", lw=0.8, color="tab:red", label="calculated")
    tt, _ = positions(p[0], q, kp.CU_KA[0])
    ax.plot(tt, np.full(tt.size, -0.03 * obs.max()), "|", color="tab:blue", ms=8,
            label="reflections (K-alpha1)")
    ax.set_ylabel("counts")
    ax.legend(loc="upper right", frameon=False)
    ax.set_title("Pawley fit of LaB6 with the sparse analytic Jacobian (Cu K-alpha1/2)")
    axd.plot(x, obs - calc, "-", lw=0.6, color="tab:green")
    axd.set_ylabel("obs - calc")
    axd.set_xlabel("2theta (degrees)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("data", nargs="?", help="two-column file: 2theta (degrees), counts")
    ap.add_argument("--a0", type=float, default=A_TRUE + 6e-4,
                    help="starting lattice parameter (angstroms)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--plot", default=str(pathlib.Path(__file__).with_name("pawley.png")),
                    help="where to draw the plot ('' for none)")
    args = ap.parse_args(argv)
    if args.data:
        x, obs = np.loadtxt(args.data, unpack=True, usecols=(0, 1))
        q, _ = shells(args.a0, kp.CU_KA[0], x.max())
        truth = None
    else:
        x, obs, q, truth = synthesise(args.seed)
    p0 = start(x, obs, q, args.a0)
    res, sigma, redchi = fit(x, obs, q, p0)
    print(f"{x.size} points, {q.size} reflections (each with its K-alpha2 component), "
          f"{p0.size} parameters")
    print(f"least_squares: {res.nfev} evaluations, {res.njev} Jacobians, "
          f"{res.seconds:.2f} s; reduced chi-square {redchi:.3f}")
    print(f"{'':6} {'fitted':>12} {'error':>10} {'truth':>12}")
    for i, name in enumerate(GLOBAL):
        t = f"{truth[i]:12.6f}" if truth is not None else ""
        print(f"{name:6} {res.x[i]:12.6f} {sigma[i]:10.6f} {t} {UNITS[name]}")
    n = len(GLOBAL)
    for k in range(min(q.size, 5)):
        t = f"{truth[n + k]:12.1f}" if truth is not None else ""
        print(f"I{k:<5} {res.x[n + k]:12.1f} {sigma[n + k]:10.1f} {t}")
    if q.size > 5:
        print(f"... and {q.size - 5} more intensities")
    if args.plot:
        calc = Model(x, q).pattern(res.x)[0]
        plot(args.plot, x, obs, calc, q, res.x)
    return {"result": res, "sigma": sigma, "redchi": redchi, "truth": truth}


if __name__ == "__main__":
    main()
