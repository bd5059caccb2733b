"""Pawley fit of a cubic standard with the whole-pattern module.

    python examples/pawley.py                       # synthetic LaB6; figure ./pawley_fit.png
    python examples/pawley.py --output fit.png      # the figure there ('' for none)
    python examples/pawley.py data.xy --a0 4.1569   # a two-column file: 2theta (deg), counts
    python examples/pawley.py --blas-threads 0      # NumPy's own BLAS threading, to compare

Synthesises the laboratory pattern of a cubic standard (LaB6, a = 4.15689 A)
from its lattice: Cu K-alpha1 and K-alpha2 (intensity ratio 0.5), Caglioti
Gaussian widths U, V, W, a Lorentzian width X / cos(theta), axial divergence
(S + H)/L, a background, Poisson noise.  Or reads a two-column file given on
the command line.  Then fits, with scipy.optimize.least_squares and the sparse
analytic Jacobian of kestrane_patterns: the lattice parameter, U, V, W, X,
sph, one intensity per distinct d-spacing and a background polynomial.  It
prints the fitted parameters with their standard errors beside the truth and
draws the observed, calculated and difference curves, with a zoom on a
high-angle doublet where the K-alpha2 components stand apart.

How the fit is made fast and right:

* The Jacobian stays sparse and least_squares solves its steps with
  tr_solver="lsmr": no dense matrix products.  The BLAS that NumPy uses for
  the vector products of lsmr is held to one thread around the fit
  (threadpoolctl, when installed): on small vectors its threads cost more
  than they bring, and they take the cores the pattern evaluation needs.
* Each least_squares run holds the windows of the reflections
  (pattern(..., windows=held)), so that it minimises one smooth function of
  which the Jacobian is the exact derivative.  Between runs the windows are
  formed afresh at the result; the fit ends when they no longer change.
* The widths are parameterised by the Gaussian FWHM, Caglioti's
  H^2 = U tan^2 + V tan + W (centidegrees squared), held above a small
  floor; cdsig = H^2 / (8 ln 2).  The Lorentzian FWHM X / cos and sph are held
  at 0 or above (the domain of the profile).

The global Jacobian is a sparse product: d(pattern)/d(reflection positions)
times d(positions)/d(a), d(pattern)/d(cdsig) times d(cdsig)/d(U, V, W), and
so on (Pattern.chain); the intensities take the intensity Jacobian itself.
"""
import argparse
import contextlib
import time

import numpy as np
import scipy.sparse as sp
from scipy.optimize import least_squares

import kestrane_patterns as kp

A_TRUE = 4.15689  # LaB6 lattice parameter, angstroms
TRUTH = {"a": A_TRUE, "U": 33.0, "V": -8.5, "W": 6.5, "X": 1.8, "sph": 0.035}
UNITS = {"a": "A", "U": "cdeg^2", "V": "cdeg^2", "W": "cdeg^2", "X": "cdeg", "sph": ""}
START = {"U": 22.0, "V": -5.5, "W": 11.0, "X": 1.0, "sph": 0.025}  # a usual instrument
GLOBAL = list(TRUTH)
RANGE = (20.0, 130.0, 0.01)  # 2theta start, stop, step
BACKGROUND = (150.0, -40.0, 15.0)  # Chebyshev coefficients over the range
NBKG = len(BACKGROUND)
HMIN = 0.5  # floor of the Gaussian FWHM, centidegrees
FWHM2_PER_SIG = 8 * np.log(2)  # Gaussian FWHM^2 over its variance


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
    """Shape parameters at 2theta tt (degrees) and their derivatives.

    Returns cdsig, cdgam, sph and a dict of d(field)/d(global) as arrays of
    shape (nrefl, len(GLOBAL)), the lattice parameter's column left for the
    caller (it enters through 2theta: d/d2theta is returned under "tt")."""
    th = np.radians(tt / 2)
    t, c = np.tan(th), np.cos(th)
    h2 = g["U"] * t * t + g["V"] * t + g["W"]
    free = h2 > HMIN * HMIN  # below the floor the width stops following U, V, W
    cdsig = np.where(free, h2, HMIN * HMIN) / FWHM2_PER_SIG
    lorentz = g["X"] > 0
    cdgam = np.full_like(tt, max(g["X"], 0.0)) / c
    sph = max(g["sph"], 0.0)
    m, n = tt.size, len(GLOBAL)
    d = {name: np.zeros((m, n)) for name in ("cdsig", "cdgam", "sph")}
    d["cdsig"][:, 1:4] = np.stack([t * t, t, np.ones_like(t)], axis=1) * \
        (free / FWHM2_PER_SIG)[:, None]
    d["cdgam"][:, 4] = lorentz / c
    d["sph"][:, 5] = float(g["sph"] > 0)
    dt_dtt = np.radians(0.5) / (c * c)  # d tan(theta) / d 2theta(deg)
    d["tt"] = {"cdsig": free * (2 * g["U"] * t + g["V"]) * dt_dtt / FWHM2_PER_SIG,
               "cdgam": cdgam * np.tan(th) * np.radians(0.5)}
    return cdsig, cdgam, sph, d


def chebyshev(x):
    u = (2 * x - (x[0] + x[-1])) / (x[-1] - x[0])
    return np.polynomial.chebyshev.chebvander(u, NBKG - 1)


def dense_csc(a):
    """A dense (n, k) array as a CSC matrix, every entry stored."""
    n, k = a.shape
    return sp.csc_matrix((np.ascontiguousarray(a.T).ravel(), np.tile(np.arange(n), k),
                          np.arange(0, n * k + 1, n)), shape=(n, k))


@contextlib.contextmanager
def blas_threads(n):
    """Hold NumPy's BLAS to n threads within the block (None: leave it), where
    threadpoolctl is installed."""
    if n is None:
        yield
        return
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        yield
        return
    with threadpool_limits(limits=n, user_api="blas"):
        yield


class Model:
    """The Pawley model over the abscissae x: parameters are the globals, one
    intensity per shell, the background coefficients.  ``weights`` scale the
    rows of the Jacobian; ``windows`` (a Pattern of an earlier call, or None)
    are the windows held by every evaluation."""

    def __init__(self, x, q, lam=kp.CU_KA, threads=None, weights=None):
        self.x, self.q, self.lam, self.threads = x, q, lam, threads
        self.cheb = chebyshev(x)
        self.weights = weights
        w = 1.0 if weights is None else weights[:, None]
        self.cheb_jac = dense_csc(self.cheb * w)
        self.nrefl = q.size
        self.windows = None
        self.evaluations = 0

    def split(self, p):
        g = dict(zip(GLOBAL, p[:len(GLOBAL)]))
        inten = p[len(GLOBAL):len(GLOBAL) + self.nrefl]
        return g, inten, p[len(GLOBAL) + self.nrefl:]

    def evaluate(self, p, jacobian=False, windows=None):
        """The reflections' Pattern at p (without the background)."""
        g, inten, _ = self.split(p)
        tt, _ = positions(g["a"], self.q, self.lam[0])
        cdsig, cdgam, sph, _ = widths(g, tt)
        held = {} if windows is None else {"windows": windows}
        return kp.pattern(self.x, "psvfcj", pos=tt, intensity=inten, cdsig=cdsig,
                          cdgam=cdgam, sph=sph, wavelengths=self.lam, ratio=0.5,
                          jacobian=jacobian, threads=self.threads, **held)

    def plan(self, p):
        """Form the windows at p and hold them; returns whether they changed."""
        new = self.evaluate(p)
        old, self.windows = self.windows, new
        return old is None or not (np.array_equal(old.lo, new.lo) and
                                   np.array_equal(old.hi, new.hi))

    def pattern(self, p, jacobian=False):
        """The model at p and, with jacobian, its (row-weighted) Jacobian as a
        CSC matrix: columns the globals, the intensities, the background."""
        g, inten, bkg = self.split(p)
        tt, dtt_da = positions(g["a"], self.q, self.lam[0])
        cdsig, cdgam, sph, d = widths(g, tt)
        self.evaluations += 1
        held = {} if self.windows is None else {"windows": self.windows}
        r = kp.pattern(self.x, "psvfcj", pos=tt, intensity=inten, cdsig=cdsig, cdgam=cdgam,
                       sph=sph, wavelengths=self.lam, ratio=0.5,
                       jacobian=jacobian, threads=self.threads, **held)
        y = r.y + self.cheb @ bkg
        if not jacobian:
            return y, None
        # the lattice parameter moves the positions, and the widths through 2theta
        dtt = d.pop("tt")
        d["pos"] = np.zeros_like(d["cdsig"])
        d["pos"][:, 0] = dtt_da
        d["cdsig"][:, 0] = dtt["cdsig"] * dtt_da
        d["cdgam"][:, 0] = dtt["cdgam"] * dtt_da
        jg = dense_csc(np.asarray(r.chain(d)))
        jint = r.jac["intensity"]
        if self.weights is not None:
            jg.data *= self.weights[jg.indices]
            jint = sp.csc_matrix((jint.data * self.weights[jint.indices], jint.indices,
                                  jint.indptr), shape=jint.shape)
        jac = sp.hstack([jg, sp.csc_matrix(jint), self.cheb_jac], format="csc")
        return y, jac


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


def sigma_of(obs):
    """Standard deviation of each count (Poisson, at least 1)."""
    return np.sqrt(np.maximum(obs, 1))


def linear_start(x, obs, q, g0, threads=None):
    """Intensities and background by linear least squares for the globals g0;
    returns the whole parameter vector and its weighted sum of squares.  The
    normal equations are formed from the sparse Jacobian (no dense product
    over the points), their columns scaled to unit norm."""
    w = 1 / sigma_of(obs)
    model = Model(x, q, threads=threads)
    p = np.concatenate([g0, np.ones(q.size), np.zeros(NBKG)])
    r = model.evaluate(p, jacobian=["intensity"])
    lin = sp.diags(w) @ sp.hstack([sp.csc_matrix(r.jac["intensity"]), dense_csc(model.cheb)],
                                  format="csc")
    ata = (lin.T @ lin).toarray()
    atb = lin.T @ (obs * w)
    s = 1 / np.sqrt(np.diag(ata))
    coef = s * np.linalg.solve(ata * s[:, None] * s[None, :], atb * s)
    p[len(GLOBAL):] = coef
    resid = lin @ coef - obs * w
    return p, float(resid @ resid)


def start(x, obs, q, a0, threads=None):
    """Starting globals near the usual instrument, then intensities and
    background by linear least squares for those."""
    g0 = np.array([a0] + [START[k] for k in GLOBAL[1:]])
    return linear_start(x, obs, q, g0, threads)[0]


def fit(x, obs, q, p0, threads=None, stages=4, blas=1):
    """Pawley fit from p0: least_squares runs over held windows, re-planned
    between runs until they stand (at most ``stages`` runs).  ``blas``: BLAS
    threads around the fit (None: NumPy's default).  Returns the result (with
    the extra attributes seconds, pattern_calls, stages), the standard errors
    sqrt(diag((J^T W J)^-1) * reduced chi-square) and the reduced chi-square."""
    w = 1 / sigma_of(obs)
    model = Model(x, q, threads=threads, weights=w)

    def residuals(p):
        return (model.pattern(p)[0] - obs) * w

    def jacobian(p):
        return model.pattern(p, jacobian=True)[1]

    t0 = time.perf_counter()
    p, nfev, njev, runs = p0, 0, 0, 0
    with blas_threads(blas):
        model.plan(p)
        while True:
            res = least_squares(residuals, p, jac=jacobian, method="trf", x_scale="jac",
                                tr_solver="lsmr", tr_options={"atol": 1e-12, "btol": 1e-12},
                                xtol=1e-10, ftol=1e-10)
            p, runs = res.x, runs + 1
            nfev, njev = nfev + res.nfev, njev + res.njev
            if not model.plan(p) or runs == stages:
                break
        res.seconds = time.perf_counter() - t0
        res.nfev, res.njev, res.stages = nfev, njev, runs
        res.pattern_calls = model.evaluations
        j = jacobian(res.x)
        jtj = (j.T @ j).toarray()
        dof = obs.size - p0.size
        redchi = 2 * res.cost / dof
        cov = np.linalg.inv(jtj) * redchi
    return res, np.sqrt(np.diag(cov)), redchi


def components(x, q, p, threads=None):
    """The background and each doublet component of the model at p apart, and
    the 2theta of both components of every reflection."""
    model = Model(x, q, threads=threads)
    g, inten, bkg = model.split(p)
    tt1, _ = positions(g["a"], q, kp.CU_KA[0])
    tt2, _ = kp.doublet_positions(tt1, kp.CU_KA)
    cdsig, cdgam, sph, _ = widths(g, tt1)
    back = model.cheb @ bkg
    one = {}
    for key, tt, scale in (("K-alpha1", tt1, 1.0), ("K-alpha2", tt2, 0.5)):
        ok = np.isfinite(tt)
        one[key] = kp.pattern(x, "psvfcj", pos=tt[ok], intensity=scale * inten[ok],
                              cdsig=cdsig[ok], cdgam=cdgam[ok], sph=sph, threads=threads).y
    return back, one, tt1, tt2


def plot(path, x, obs, calc, q, p):
    try:
        import matplotlib
    except ImportError:
        print("install matplotlib to draw the figure")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    back, comp, tt1, tt2 = components(x, q, p)
    diff = (obs - calc) / sigma_of(obs)
    # the zoom: the strongest reflection above 100 degrees, its doublet apart
    high = np.nonzero(tt1 > 100)[0]
    k = high[np.argmax(p[len(GLOBAL) + high])] if high.size else len(tt1) - 1
    lo, hi = tt1[k] - 0.35, tt2[k] + 0.35
    zoom = (x >= lo) & (x <= hi)

    fig = plt.figure(figsize=(12, 6.2))
    gs = fig.add_gridspec(2, 2, width_ratios=[2.3, 1], height_ratios=[3, 1],
                          hspace=0.06, wspace=0.18)
    ax, axd = fig.add_subplot(gs[0, 0]), fig.add_subplot(gs[1, 0])
    az, azd = fig.add_subplot(gs[0, 1]), fig.add_subplot(gs[1, 1])
    ax.sharex(axd)
    az.sharex(azd)

    def ticks(axis, top, where=None):
        for tt, colour, label, y in ((tt1, "tab:blue", "K-alpha1", -0.04),
                                     (tt2, "tab:orange", "K-alpha2", -0.09)):
            t = tt[np.isfinite(tt)]
            if where is not None:
                t = t[(t >= where[0]) & (t <= where[1])]
            axis.plot(t, np.full(t.size, y * top), "|", color=colour, ms=7,
                      label=f"{label} positions")

    ax.plot(x, obs, ".", ms=1.2, color="0.35", label="observed")
    ax.plot(x, calc, "-", lw=0.7, color="tab:red", label="calculated")
    ticks(ax, obs.max())
    ax.set_ylabel("counts")
    ax.legend(loc="upper right", frameon=False, fontsize=8)
    ax.set_title("Pawley fit of LaB6, Cu K-alpha1/2, sparse analytic Jacobian", fontsize=10)
    ax.axvspan(lo, hi, color="0.9", zorder=0)
    axd.plot(x, diff, "-", lw=0.5, color="tab:green")
    axd.set_ylabel("(obs - calc) / sigma")
    axd.set_xlabel("2theta (degrees)")
    plt.setp(ax.get_xticklabels(), visible=False)

    xz, top = x[zoom], obs[zoom].max()
    az.plot(xz, obs[zoom], "o", ms=2.2, color="0.35", label="observed")
    az.plot(xz, calc[zoom], "-", lw=1.0, color="tab:red", label="calculated")
    az.plot(xz, back[zoom] + comp["K-alpha1"][zoom], "--", lw=1.3, color="tab:blue",
            label="K-alpha1 part")
    az.plot(xz, back[zoom] + comp["K-alpha2"][zoom], "--", lw=1.3, color="tab:orange",
            label="K-alpha2 part")
    ticks(az, top, (lo, hi))
    az.set_title(f"zoom: the doublet at {tt1[k]:.2f} / {tt2[k]:.2f} degrees", fontsize=10)
    az.legend(loc="upper right", frameon=False, fontsize=7)
    azd.plot(xz, diff[zoom], "-", lw=0.7, color="tab:green")
    azd.axhline(0, color="0.5", lw=0.5)
    azd.set_xlabel("2theta (degrees)")
    azd.xaxis.set_major_locator(matplotlib.ticker.MaxNLocator(4))
    plt.setp(az.get_xticklabels(), visible=False)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    print(f"figure written to {path}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("data", nargs="?", help="two-column file: 2theta (degrees), counts")
    ap.add_argument("--a0", type=float, default=A_TRUE + 6e-4,
                    help="starting lattice parameter (angstroms)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--output", "--plot", default="pawley_fit.png",
                    help="where to draw the figure (default ./pawley_fit.png; '' for none)")
    ap.add_argument("--blas-threads", type=int, default=1,
                    help="BLAS threads around the fit (0: NumPy's default)")
    ap.add_argument("--threads", type=int, default=None,
                    help="threads of the pattern evaluations (default: the module's choice)")
    args = ap.parse_args(argv)
    if args.data:
        x, obs = np.loadtxt(args.data, unpack=True, usecols=(0, 1))
        q, _ = shells(args.a0, kp.CU_KA[0], x.max())
        truth = None
    else:
        x, obs, q, truth = synthesise(args.seed)
    p0 = start(x, obs, q, args.a0, args.threads)
    res, sigma, redchi = fit(x, obs, q, p0, threads=args.threads,
                             blas=args.blas_threads or None)
    print(f"{x.size} points, {q.size} reflections (each with its K-alpha2 component), "
          f"{p0.size} parameters")
    print(f"least_squares: {res.stages} runs over held windows, {res.nfev} evaluations, "
          f"{res.njev} Jacobians, {res.seconds:.3f} s; reduced chi-square {redchi:.3f}")
    print(f"{'':6} {'fitted':>12} {'error':>10} {'truth':>12}")
    for i, name in enumerate(GLOBAL):
        t = f"{truth[i]:12.6f}" if truth is not None else ""
        print(f"{name:6} {res.x[i]:12.6f} {sigma[i]:10.2g} {t} {UNITS[name]}")
    n = len(GLOBAL)
    for k in range(min(q.size, 5)):
        t = f"{truth[n + k]:12.1f}" if truth is not None else ""
        print(f"I{k:<5} {res.x[n + k]:12.1f} {sigma[n + k]:10.1f} {t}")
    if q.size > 5:
        print(f"... and {q.size - 5} more intensities")
    if args.output:
        calc = Model(x, q, threads=args.threads).pattern(res.x)[0]
        plot(args.output, x, obs, calc, q, res.x)
    return {"result": res, "sigma": sigma, "redchi": redchi, "truth": truth}


if __name__ == "__main__":
    main()
