"""Pseudo-Voigt broadened by axial divergence (prof_val through get_prof_val,
and the pypsvfcj / pydpsvfcj drivers).

References are independent float64 mathematics: the TCH pseudo-Voigt, the FCJ
weight function integrated numerically against it, and the same Gauss-Legendre
quadrature written out in double precision with numpy's rule.
"""
import ctypes
import functools

import numpy as np
import pytest
from scipy.special import roots_legendre

import entry_points
import kestrane
from oracles import SIZES, point_count, pseudo_voigt, tch_width
OUT = entry_points.GET_PROF_VAL
SIGMA_MIN = 1e-3  # psvoigt's floor on sqrt(sig), in degrees


# ---- calling the scalar routine -------------------------------------------

def prof(sig, gam, a1, a2, twoth, twoth0):
    """One call of get_prof_val; returns a dict of the six outputs."""
    return entry_points.get_prof_val(sig, gam, a1, a2, twoth, twoth0)


def profile(sig, gam, a1, a2, twoths, twoth0):
    rows = [prof(sig, gam, a1, a2, t, twoth0) for t in twoths]
    return {k: np.array([r[k] for r in rows]) for k in OUT}


def fresh(gam, a1, a2, twoth0):
    """Make the next call at this geometry run a setup with this gam."""
    prof(1e-4, gam, a1 + 0.01, a2, twoth0, twoth0)
    prof(1e-4, gam, a1, a2, twoth0, twoth0)


# ---- float64 references ----------------------------------------------------

def tch(dx, sig, gam):
    """Thompson-Cox-Hastings pseudo-Voigt of unit area (degrees)."""
    return pseudo_voigt(dx, sig, gam, frozen_tail=False)


def emin_of(twoth0, a1):
    cm = np.sqrt(1 + a1 * a1) * np.cos(np.radians(twoth0))
    return 0.0 if cm > 1 else 180.0 if cm < -1 else np.degrees(np.arccos(cm))


def einfl_of(twoth0, a2):
    ci = np.sqrt(1 + a2 * a2) * np.cos(np.radians(twoth0))
    return twoth0 if abs(a2) < 1e-5 else np.degrees(np.arccos(ci))


def count_for(twoth0, a1, gam):
    """Three points per Lorentzian width (degrees); without one, as for 0.02."""
    return point_count(abs(twoth0 - emin_of(twoth0, a1)), gam, 150)


@functools.lru_cache(maxsize=None)
def half_rule(n):
    x, w = roots_legendre(n)
    return x[n // 2:], w[n // 2:]


def fcj_weight(d, twoth0, a1, a2):
    """FCJ weight at 2phi = 2theta0 - d (degrees, d signed towards emin), up to
    a constant: (S + H - h)/(h cos 2phi) or 2 min(S, H)/(h cos 2phi), with
    h/L = sqrt(cos^2 2phi / cos^2 2theta0 - 1)."""
    s, hh = (a1 - a2) / 2, (a1 + a2) / 2
    p0 = np.radians(twoth0)
    p = p0 - np.radians(d)
    c0, cs = np.cos(p0), np.cos(p)
    dc = 2 * np.sin((p + p0) / 2) * np.sin(np.radians(d) / 2)  # cos 2phi - cos 2theta0
    h = np.sqrt(np.maximum(dc * (cs + c0) / (c0 * c0), 0))
    w = np.where(h > abs(hh - s), s + hh - h, 2 * min(s, hh)) / (h * abs(cs))
    return np.where(h <= s + hh, w, 0.0)


def convolved(twoths, sig, gam, twoth0, a1, a2, n=3000):
    """FCJ weight times the pseudo-Voigt, integrated numerically and normalised.
    The piece ending at 2theta0 carries the 1/sqrt singularity and is taken
    with d = di s^2; the piece beyond the inflection angle is smooth."""
    dm = twoth0 - emin_of(twoth0, a1)
    di = twoth0 - einfl_of(twoth0, a2) if a2 != 0 else dm
    x, w = roots_legendre(n)
    s, w = (x + 1) / 2, w / 2
    d, wd = [di * s * s], [w * 2 * di * s]
    if a2 != 0:
        d.append(di + (dm - di) * s)
        wd.append(w * (dm - di))
    d = np.concatenate(d)
    wq = np.abs(np.concatenate(wd)) * fcj_weight(d, twoth0, a1, a2)
    v = tch(np.asarray(twoths, dtype=float)[:, None] - (twoth0 - d)[None, :], sig, gam)
    return v @ wq / wq.sum()


def quadrature(twoths, sig, gam, twoth0, a1, a2, n):
    """The n-point half-rule quadrature of the FCJ weight, in double precision."""
    x, w = half_rule(n)
    c0 = np.cos(np.radians(twoth0))
    emin, einfl = emin_of(twoth0, a1), einfl_of(twoth0, a2)
    t = (twoth0 - emin) * x + emin
    cs = np.cos(np.radians(t))
    q = cs * cs - c0 * c0
    r = np.where(q > 0, abs(c0) / np.sqrt(np.where(q > 0, q, 1)), 0)
    inner = abs(t - emin) <= abs(einfl - emin)
    g = np.where(inner, a1 * r - 1, 2 * min(a1 - a2, a1 + a2) / 2 * r) / abs(cs)
    v = tch(np.asarray(twoths, dtype=float)[:, None] - t[None, :], sig, gam)
    return v @ (w * g) / np.sum(w * g)


def first_point(twoth0, a1, gam):
    """Set up with gam, then locate the quadrature point nearest emin: with a
    Gaussian of the floor width (sig = gam = 0, which does not set up again)
    and the points far apart, dprdt changes sign at each point.  Returns the
    point count whose first abscissa lies nearest that sign change, and that
    distance relative to the next nearest."""
    fresh(gam, a1, 0.0, twoth0)
    emin = emin_of(twoth0, a1)
    span = twoth0 - emin
    miss = {}
    for n in SIZES:
        t1 = emin + span * half_rule(n)[0][0]
        lo, hi = np.float32(t1 - SIGMA_MIN / 2), np.float32(t1 + SIGMA_MIN / 2)
        dlo = prof(0.0, 0.0, a1, 0.0, lo, twoth0)["dprdt"]
        dhi = prof(0.0, 0.0, a1, 0.0, hi, twoth0)["dprdt"]
        if dlo < 0 < dhi:
            miss[n] = abs(lo + (hi - lo) * dlo / (dlo - dhi) - t1)
    best, second = sorted(miss, key=miss.get)[:2] if len(miss) > 1 else (min(miss), None)
    return best, 0.0 if second is None else miss[best] / miss[second]


def count_seen(twoth0, a1, gam, sig=4e-4):
    """The point count whose double-precision quadrature lies nearest the
    profile of the call itself, and the ratio of its distance to the next
    nearest.  Counts up to a few dozen stand well apart."""
    span = twoth0 - emin_of(twoth0, a1)
    xs = np.float32(twoth0 - span * np.linspace(-0.3, 1.3, 33))
    got = profile(sig, gam, a1, 0.0, xs, twoth0)["prfunc"]
    miss = {n: np.abs(got - quadrature(xs, sig, gam, twoth0, a1, 0, n)).max() for n in SIZES}
    best, second = sorted(miss, key=miss.get)[:2]
    return best, miss[best] / miss[second]


# ---- the symmetric case ----------------------------------------------------

@pytest.mark.parametrize("twoth,twoth0,sign", [
    (29.5, 30.0, 1), (60.0, 30.0, 1), (60.5, 30.0, -1), (0.0, -0.0, -1), (-0.0, 0.0, 1)])
def test_symmetric_case(twoth, twoth0, sign):
    r = prof(4e-4, 0.02, 0.0, 0.3, twoth, twoth0)
    assert r["prfunc"] == pytest.approx(tch(twoth - twoth0, 4e-4, 0.02), rel=2e-5, abs=1e-6)
    assert np.copysign(1, r["asym1part"]) == sign and abs(r["asym1part"]) == np.float32(0.4)
    assert r["asym2part"] == 0.0


def test_symmetric_case_leaves_setup_alone():
    fresh(0.02, 0.05, 0.0, 30.0)                 # 18 points
    prof(4e-4, 0.002, 0.0, 0.0, 50.0, 50.0)      # symmetric call elsewhere
    assert first_point(30.0, 0.05, 0.02)[0] == 18
    fresh(0.02, 0.05, 0.0, 30.0)
    prof(4e-4, 0.002, 0.0, 0.0, 50.0, 50.0)
    # same geometry, new gam: the point count follows the gam of the call (200)
    a = prof(4e-4, 0.002, 0.05, 0.0, 29.95, 30.0)
    fresh(0.002, 0.05, 0.0, 30.0)
    b = prof(4e-4, 0.002, 0.05, 0.0, 29.95, 30.0)
    assert a == b
    near, far = (abs(a["prfunc"] - quadrature([29.95], 4e-4, 0.002, 30.0, 0.05, 0, n)[0])
                 for n in (200, 18))
    assert near < 0.1 * far


# ---- geometry and the number of points --------------------------------------

@pytest.mark.parametrize("twoth0,a1,gam,npts", [
    (30.0, 0.05, 0.02, 18),     # emin about 0.12 degrees below the peak
    (30.0, 0.05, 0.0, 18),      # gam <= 0 counts as 0.02
    (30.0, 0.05, -0.5, 18),
    (20.0, 0.5, 120.0, 2),      # emin = 0, range 20 degrees: wanted = 60/gam
    (20.0, 0.5, 60 / 1.5, 2),
    (20.0, 0.5, 60 / 2.5, 2),
    (20.0, 0.5, 60 / 3.5, 4),
    (20.0, 0.5, 60 / 31.5, 40),
    (20.0, 0.5, 60 / 300.5, 300),
    (20.0, 0.5, 60 / 301.5, 400),
    (20.0, 0.5, 60 / 100000.5, 400),
    (20.0, 0.5, 0.0, 400),      # wanted 3000
    (160.0, 0.5, 60 / 31.5, 40),  # emin = 180
])
def test_point_count(twoth0, a1, gam, npts):
    assert count_for(twoth0, a1, gam) == npts
    if gam > 0:
        n, ratio = count_seen(twoth0, a1, gam)
    else:  # counted as 0.02, the count of the narrow probe of first_point
        n, ratio = first_point(twoth0, a1, gam)
    assert n == npts and ratio < 0.2


@pytest.mark.parametrize("twoth0,a1,wanted,size", [
    (30.0, 0.05, 14, 14), (30.0, 0.05, 15, 16), (30.0, 0.05, 16, 16), (30.0, 0.05, 17, 18),
    (30.0, 0.05, 24, 24), (30.0, 0.05, 25, 26), (30.0, 0.05, 27, 28),
    (150.0, 0.05, 14, 14), (150.0, 0.05, 15, 16), (150.0, 0.05, 16, 16), (150.0, 0.05, 17, 18),
    (30.0, 0.1, 24, 24), (30.0, 0.1, 25, 26), (30.0, 0.1, 27, 28),
])
def test_point_count_by_bins(twoth0, a1, wanted, size):
    """A wanted count of k + 0.5 is truncated to k and takes the first size
    not below it, on either side of 90 degrees."""
    gam = 3 * abs(twoth0 - emin_of(twoth0, a1)) / (wanted + 0.5)
    assert count_for(twoth0, a1, gam) == size
    n, ratio = count_seen(twoth0, a1, gam)
    assert n == size and ratio < 0.2


def test_emin_sides():
    assert emin_of(30.0, 0.05) == pytest.approx(30.0 - 0.124, abs=1e-3)
    assert emin_of(20.0, 0.5) == 0.0 and emin_of(160.0, 0.5) == 180.0


def test_high_angle_side_is_mirrored():
    lo = profile(4e-4, 0.02, 0.05, 0.0, [29.94, 30.06], 30.0)["prfunc"]
    hi = profile(4e-4, 0.02, 0.05, 0.0, [149.94, 150.06], 150.0)["prfunc"]
    assert lo[0] > 3 * lo[1] and hi[1] > 3 * hi[0]


# ---- the profile itself ----------------------------------------------------

@pytest.mark.parametrize("twoth0", [30.0, 150.0])
@pytest.mark.parametrize("cdgam", [0.0, 2.0])
def test_unit_area(twoth0, cdgam):
    half_width, step = 4.0, 5e-4
    dtt = np.arange(-half_width, half_width, step, dtype=np.float32)
    p = kestrane.pypsvfcj(dtt.size, dtt, twoth0, 4.0, cdgam, 0.05)
    area = np.sum(p, dtype=np.float64) * step * 100  # the profile is per centidegree
    # the Lorentzian part beyond the grid: eta fwhm / (2 pi X) on each side
    fw, eta = tch_width(4e-4, cdgam / 100)
    assert area == pytest.approx(1.0 - eta * fw / (np.pi * half_width), abs=1e-3)


CASES = [  # twoth0, asym1, asym2, sig, gam
    (30.0, 0.05, 0.0, 4e-4, 0.0185),
    (30.0, 0.05, 0.02, 4e-4, 0.003),
    (45.0, 0.02, -0.01, 1e-3, 0.01),
    (120.0, 0.05, 0.0, 4e-4, 0.02),
    (150.0, 0.03, -0.01, 4e-4, 0.004),
    (10.0, 0.08, 0.0, 1e-4, 0.01),
]


def grid(twoth0, n=121):
    return np.float32(twoth0) + np.linspace(-0.8, 0.8, n).astype(np.float32)


@pytest.mark.parametrize("twoth0,a1,a2,sig,gam", CASES)
def test_profile_against_independent_integration(twoth0, a1, a2, sig, gam):
    n = count_for(twoth0, a1, gam)
    fresh(gam, a1, a2, twoth0)
    xs = grid(twoth0)
    p = profile(sig, gam, a1, a2, xs, twoth0)["prfunc"]
    exact = convolved(xs, sig, gam, twoth0, a1, a2)
    peak = exact.max()
    # the quadrature as written, in double precision
    assert np.abs(p - quadrature(xs, sig, gam, twoth0, a1, a2, n)).max() < 6e-3 * peak
    # the convolution itself: the half rule meets the 1/sqrt end of the weight
    # with few points, which limits the agreement to a few per cent of the peak
    assert np.abs(p - exact).max() < 5e-2 * peak


@pytest.mark.parametrize("twoth0,a1,a2,sig,gam", CASES)
def test_derivatives_against_finite_differences(twoth0, a1, a2, sig, gam):
    n = count_for(twoth0, a1, gam)
    rel = 1e-2  # small enough to keep the point count
    assert count_for(twoth0, a1 * (1 - rel), gam) == n == count_for(twoth0, a1 * (1 + rel), gam)
    xs = grid(twoth0)
    fresh(gam, a1, a2, twoth0)
    r = profile(sig, gam, a1, a2, xs, twoth0)

    def fd(key, h):
        args = dict(sig=sig, gam=gam, a1=a1, a2=a2)
        up, dn = dict(args), dict(args)
        up[key] += h
        dn[key] -= h
        pu = profile(up["sig"], up["gam"], up["a1"], up["a2"], xs, twoth0)["prfunc"]
        pd = profile(dn["sig"], dn["gam"], dn["a1"], dn["a2"], xs, twoth0)["prfunc"]
        return (pu.astype(float) - pd) / (2 * h)

    def close(got, want, tol):
        assert np.abs(got - want).max() <= tol * np.abs(want).max()

    # dprdt: minus the derivative in twoth (the weights do not depend on twoth)
    xu, xd = xs + np.float32(2e-4), xs - np.float32(2e-4)
    pu = profile(sig, gam, a1, a2, xu, twoth0)["prfunc"]
    pd = profile(sig, gam, a1, a2, xd, twoth0)["prfunc"]
    close(r["dprdt"], -(pu.astype(float) - pd) / (xu.astype(float) - xd), 2e-3)
    fresh(gam, a1, a2, twoth0)
    close(r["sigpart"], fd("sig", sig * 1e-2), 3e-3)
    close(r["gampart"], fd("gam", gam * 1e-2), 3e-3)

    # asym1part, asym2part: differences of the returned values ...
    close(r["asym1part"], fd("a1", a1 * rel), 0.1)
    if a2 != 0:
        close(r["asym2part"], fd("a2", abs(a2) * rel), 0.1)
    else:
        assert np.all(r["asym2part"] == 0)
    # ... and, free of single-precision rounding, of the same quadrature in double
    d = 1e-6
    q1 = (quadrature(xs, sig, gam, twoth0, a1 + d, a2, n)
          - quadrature(xs, sig, gam, twoth0, a1 - d, a2, n)) / (2 * d)
    close(r["asym1part"], q1, 1e-2)
    if a2 != 0:
        q2 = (quadrature(xs, sig, gam, twoth0, a1, a2 + d, n)
              - quadrature(xs, sig, gam, twoth0, a1, a2 - d, n)) / (2 * d)
        close(r["asym2part"], q2, 1e-2)


@pytest.mark.parametrize("twoth0,sph", [(30.0, 0.05), (60.0, 0.02), (135.0, 0.04)])
def test_slpart_integrates_to_zero(twoth0, sph):
    step = 5e-4
    dtt = np.arange(-3.0, 3.0, step, dtype=np.float32)
    _, _, _, _, slpart = kestrane.pydpsvfcj(dtt.size, dtt, twoth0, 4.0, 1.0, sph)
    total = np.sum(slpart, dtype=np.float64) * step
    assert abs(total) < 2e-3 * np.sum(np.abs(slpart), dtype=np.float64) * step


@pytest.mark.parametrize("twoth0", [89.98, 89.99, 89.999, 90.0, 90.001, 90.01, 90.02])
def test_finite_at_and_near_90_degrees(twoth0):
    xs = grid(twoth0, 41)
    fresh(0.02, 0.05, 0.0, twoth0)
    r = profile(4e-4, 0.02, 0.05, 0.0, xs, twoth0)
    for k in OUT:
        assert np.all(np.isfinite(r[k])), k
    if twoth0 == 90.0:  # the range collapses onto the peak
        np.testing.assert_allclose(r["prfunc"], tch(xs - 90.0, 4e-4, 0.02), rtol=2e-5, atol=1e-6)
        assert np.all(r["asym1part"] == 0) and np.all(r["asym2part"] == 0)
    dtt = (xs - np.float32(twoth0)).astype(np.float32)
    out = kestrane.pydpsvfcj(dtt.size, dtt, twoth0, 4.0, 2.0, 0.05)
    assert all(np.all(np.isfinite(a)) for a in out)


# ---- the drivers -------------------------------------------------------------

def test_driver_units():
    f = np.float32
    ttheta, cdsig, cdgam, sph = 40.0, 6.0, 3.0, 0.04
    dtt = np.linspace(-0.6, 0.3, 37).astype(np.float32)
    p = kestrane.pypsvfcj(dtt.size, dtt, ttheta, cdsig, cdgam, sph)
    prfunc, dprdt, sigpart, gampart, slpart = kestrane.pydpsvfcj(
        dtt.size, dtt, ttheta, cdsig, cdgam, sph)
    np.testing.assert_array_equal(p, prfunc)
    sig, gam = f(cdsig) / f(10000), f(cdgam) / f(100)
    r = profile(sig, gam, sph, 0.0, dtt + f(ttheta), ttheta)
    np.testing.assert_array_equal(prfunc, r["prfunc"].astype(f) / f(100))
    np.testing.assert_array_equal(dprdt, r["dprdt"].astype(f) / f(100))
    np.testing.assert_array_equal(sigpart, r["sigpart"].astype(f) / f(1000000))
    np.testing.assert_array_equal(gampart, r["gampart"].astype(f) / f(10000))
    np.testing.assert_array_equal(slpart, r["asym1part"].astype(f) / f(100))
    # and the units: derivatives with respect to cdsig, cdgam and sph
    for got, pos, h in [(sigpart, 1, 0.06), (gampart, 2, 0.03), (slpart, 3, 4e-4)]:
        up, dn = [ttheta, cdsig, cdgam, sph], [ttheta, cdsig, cdgam, sph]
        up[pos] += h
        dn[pos] -= h
        d = (kestrane.pypsvfcj(dtt.size, dtt, *up).astype(float)
             - kestrane.pypsvfcj(dtt.size, dtt, *dn)) / (2 * h)
        assert np.abs(got - d).max() < 0.1 * np.abs(d).max()


def test_driver_symmetric_case():
    dtt = np.array([-1.0, 0.0, 0.5, 30.0, 30.5], dtype=np.float32)
    *_, slpart = kestrane.pydpsvfcj(dtt.size, dtt, 30.0, 4.0, 2.0, 0.0)
    np.testing.assert_array_equal(slpart, np.float32(0.4) / np.float32(100) * np.array(
        [1, 1, 1, 1, -1], dtype=np.float32))


@pytest.mark.parametrize("npts", [0, -2])
def test_drivers_write_nothing_without_points(lib, npts):
    ptr = ctypes.POINTER(ctypes.c_float)
    dtt = np.zeros(3, dtype=np.float32)
    outs = [np.full(3, 7.0, dtype=np.float32) for _ in range(5)]
    scal = [ctypes.byref(ctypes.c_float(v)) for v in (30.0, 4.0, 2.0, 0.05)]
    n = ctypes.byref(ctypes.c_int(npts))
    lib.pypsvfcj(n, dtt.ctypes.data_as(ptr), *scal, outs[0].ctypes.data_as(ptr))
    lib.pydpsvfcj(n, dtt.ctypes.data_as(ptr), *scal, *[o.ctypes.data_as(ptr) for o in outs])
    assert all(np.all(o == 7.0) for o in outs)
