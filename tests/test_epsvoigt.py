"""The pseudo-Voigt convolved with back-to-back exponentials, and its drivers."""

import ctypes
import math

import numpy as np
import pytest
from scipy import integrate

import entry_points
import kestrane
from oracles import tch_width

f32 = np.float32
CF = ctypes.c_float
PF = ctypes.POINTER(CF)
def widths(sig, gam):
    """TCH full width and Lorentzian fraction in double, with this profile's floors."""
    return tch_width(sig, gam, sqrt_floor=1e-5, gam_floor=1e-5)


def convolution(dt, alp, bet, sig, gam):
    """The pseudo-Voigt convolved numerically with the unit-area exponential pair."""
    fw, eta = widths(sig, gam)
    sd = fw / 2.35482

    def pv(x):
        return (eta * (fw / (2 * math.pi)) / (x * x + fw * fw / 4)
                + (1 - eta) * math.exp(-x * x / (2 * sd * sd)) / (sd * math.sqrt(2 * math.pi)))

    n2 = alp * bet / (alp + bet)
    kw = dict(limit=400, epsabs=0, epsrel=1e-10)
    lo, hi = -60 / alp, 60 / bet
    left = integrate.quad(lambda t: math.exp(alp * t) * pv(dt - t), lo, 0,
                          points=[dt] if lo < dt < 0 else None, **kw)[0]
    right = integrate.quad(lambda t: math.exp(-bet * t) * pv(dt - t), 0, hi,
                           points=[dt] if 0 < dt < hi else None, **kw)[0]
    return n2 * (left + right)


def span(alp, bet, sig, gam, n):
    fw, _ = widths(sig, gam)
    return np.linspace(-3 * fw - 8 / alp, 3 * fw + 8 / bet, n).astype(f32)


def values(x, alp, bet, sig, gam):
    return kestrane.pyepsvoigt(len(x), x, alp, bet, sig, gam).astype(np.float64)


@pytest.fixture(scope="module")
def epsvoigt():
    """The scalar routine: returns its six outputs and the gam it leaves behind."""
    return entry_points.epsvoigt


# (alp, bet, sig, gam), and the accuracy against the convolution: an absolute
# part per peak height and a relative part.  Sharp exponentials put hfunc's
# asymptotic form (0.5 % above erfcx at y = 6) near the peak.  Elsewhere the
# limit is x0 + y^2 rounded in single precision far out in the tails.
CASES = {
    "mixed": ((2.0, 1.0, 0.5, 0.3), 2e-6, 1e-4),
    "sharp-exponentials": ((20.0, 5.0, 1.0, 0.0), 2e-4, 5e-3),
    "sharp-lorentzian-mix": ((20.0, 5.0, 1.0, 1.0), 1e-4, 2e-3),
    "narrow-gaussian": ((0.5, 0.5, 0.01, 0.2), 1e-5, 3e-4),
    "gaussian": ((1.0, 3.0, 4.0, 0.0), 2e-5, 3e-4),
    "lorentzian-sig-floor": ((1.0, 3.0, 0.0, 0.5), 2e-6, 1e-4),
    "broad": ((0.05, 0.02, 100.0, 10.0), 2e-6, 1e-4),
}


@pytest.mark.parametrize("pars,atol,rtol", CASES.values(), ids=CASES.keys())
def test_profile_matches_numerical_convolution(pars, atol, rtol):
    x = span(*pars, 31)
    p = values(x, *pars)
    ref = np.array([convolution(float(t), *pars) for t in x])
    assert np.all(np.abs(p - ref) <= atol * ref.max() + rtol * ref)


# The asymptotic form of hfunc, which serves near the peak of sharp
# exponentials, lies above exp(y^2) erfc(y) and adds about 2e-4 to the area.
@pytest.mark.parametrize("pars,tol", [((2.0, 1.0, 0.5, 0.3), 5e-6), ((20.0, 5.0, 1.0, 0.0), 3e-4),
                                      ((1.0, 3.0, 0.0, 1.0), 5e-6)])
def test_unit_area(pars, tol):
    fw, eta = widths(pars[2], pars[3])
    r = 400 * fw
    x = np.linspace(-r, r, 400001).astype(f32)
    area = integrate.trapezoid(values(x, *pars), x.astype(np.float64))
    # what the range leaves out is the Lorentzian's tails
    assert area == pytest.approx(1 - eta * (1 - 2 / math.pi * math.atan(r / (fw / 2))), abs=tol)


@pytest.mark.parametrize("alp,sig,gam", [(2.0, 0.5, 0.3), (20.0, 1.0, 0.0), (0.3, 4.0, 2.0)])
def test_equal_rates_give_a_symmetric_profile(alp, sig, gam):
    x = span(alp, alp, sig, gam, 101)
    x = np.concatenate([x, -x])
    p, dprdt, alppart, betpart, sigpart, gampart = kestrane.pydepsvoigt(len(x), x, alp, alp, sig, gam)
    m = len(x) // 2
    for v, sign in ((p, 1), (dprdt, -1), (sigpart, 1), (gampart, 1)):
        assert np.array_equal(v[:m], sign * v[m:])
    assert np.array_equal(alppart[:m], betpart[m:])


def richardson(fn, v, h):
    """Central difference of fn at v, extrapolated from steps h and h/2."""
    def central(s):
        up, dn = f32(v + s), f32(v - s)
        return (fn(up) - fn(dn)) / (np.float64(up) - np.float64(dn))

    return (4 * central(h / 2) - central(h)) / 3


DERIVATIVE_CASES = {
    "mixed": (2.0, 1.0, 0.5, 0.3),
    "sharp-exponentials": (20.0, 5.0, 1.0, 0.3),  # hfunc's asymptotic form near the peak
    "lorentzian": (1.0, 3.0, 0.2, 0.5),
    "gaussian": (1.0, 3.0, 4.0, 0.3),
    "broad": (0.05, 0.02, 100.0, 10.0),
    "equal-rates": (3.0, 3.0, 0.3, 0.3),
}


def away_from_the_switch(x, alp, bet, sig, gam):
    """Offsets whose hfunc arguments y1, y2 keep clear of 6, where the value
    steps by 0.5 % between the erfc and the asymptotic form."""
    fw, _ = widths(sig, gam)
    s2 = (fw / 2.35482) ** 2
    w = math.sqrt(2 * s2)
    t = x.astype(np.float64)
    return x[(np.abs((t + alp * s2) / w - 6) > 0.5) & (np.abs((bet * s2 - t) / w - 6) > 0.5)]


@pytest.mark.parametrize("pars", DERIVATIVE_CASES.values(), ids=DERIVATIVE_CASES.keys())
def test_derivatives_match_finite_differences(pars):
    x = away_from_the_switch(span(*pars, 61), *pars)
    out = kestrane.pydepsvoigt(len(x), x, *pars)
    fw, _ = widths(pars[2], pars[3])
    # dprdt is the derivative with respect to the peak position: minus d/d dt
    fd = [-richardson(lambda t: values(t, *pars), x.astype(np.float64), 0.04 * fw)]
    for k in range(4):
        def at(v, k=k):
            p = list(pars)
            p[k] = v
            return values(x, *p)
        fd.append(richardson(at, pars[k], 0.04 * pars[k]))
    for name, analytic, numeric in zip(("dprdt", "alppart", "betpart", "sigpart", "gampart"),
                                       out[1:], fd):
        assert np.max(np.abs(analytic - numeric)) <= 1e-3 * np.max(np.abs(analytic)), name


def test_sig_floor(epsvoigt):
    floored = [epsvoigt(0.7, 2.0, 1.0, s, 1.0)[0] for s in (0.0, -1.0, math.nan, 1e-11)]
    assert all(v == floored[0] for v in floored)
    # as for sqrt(sig) = 1e-5, sigpart included
    at_floor = epsvoigt(0.7, 2.0, 1.0, float(f32(1e-5) ** 2), 1.0)[0]
    assert floored[0] == pytest.approx(at_floor, rel=1e-5)


def test_gam_floor_and_write_back(epsvoigt):
    ref, left = epsvoigt(0.7, 2.0, 1.0, 0.5, 1e-5)
    assert left == f32(1e-5)
    for g in (0.0, -1.0, math.nan, 1e-6):
        out, left = epsvoigt(0.7, 2.0, 1.0, 0.5, g)
        assert out == ref and left == f32(1e-5)
    assert epsvoigt(0.7, 2.0, 1.0, 0.5, 0.3)[1] == f32(0.3)


@pytest.fixture(scope="module")
def driver(lib):
    """A driver called through its plain entry point, on the given result arrays."""
    def call(name, npts, x, pars, outs):
        gam = CF(pars[3])
        scal = [ctypes.byref(CF(v)) for v in pars[:3]] + [ctypes.byref(gam)]
        getattr(lib, name)(ctypes.byref(ctypes.c_int(npts)), x.ctypes.data_as(PF), *scal,
                           *(o.ctypes.data_as(PF) for o in outs))
        return gam.value

    return call


def test_drivers_agree_with_the_scalar_routine(driver, epsvoigt):
    pars = (2.0, 1.0, 0.5, 0.0)
    x = span(*pars, 41)
    outs = [np.zeros(len(x), f32) for _ in range(6)]
    assert driver("pydepsvoigt", len(x), x, pars, outs) == 0.0  # the caller's gam is not written
    for i, t in enumerate(x):
        assert [o[i] for o in outs] == [f32(v) for v in epsvoigt(float(t), *pars)[0]]
    prf = np.zeros(len(x), f32)
    assert driver("pyepsvoigt", len(x), x, pars, [prf]) == 0.0
    assert np.array_equal(prf, outs[0])
    assert np.array_equal(kestrane.pyepsvoigt(len(x), x, *pars),
                          kestrane.pydepsvoigt(len(x), x, *pars)[0])


@pytest.mark.parametrize("npts", [0, -3])
def test_drivers_write_nothing_without_points(driver, npts):
    x = np.ones(4, f32)
    outs = [np.full(4, 7.0, f32) for _ in range(6)]
    driver("pydepsvoigt", npts, x, (2.0, 1.0, 0.5, 0.3), outs)
    driver("pyepsvoigt", npts, x, (2.0, 1.0, 0.5, 0.3), outs[:1])
    assert all(np.all(o == 7.0) for o in outs)


@pytest.mark.parametrize("alp,bet,all_nan", [
    (0.0, 1.0, True), (1.0, 0.0, True), (0.0, 0.0, True), (-1.0, 1.0, True), (2.0, -2.0, True),
    (-1.0, -1.0, False), (-2.0, 1.0, False), (1.0, -2.0, False), (1e-30, 1.0, False),
])
def test_rates_that_are_no_profile_still_return(alp, bet, all_nan):
    x = np.linspace(-300, 300, 601).astype(f32)
    out = np.array(kestrane.pydepsvoigt(len(x), x, alp, bet, 0.5, 0.3))
    assert out.shape == (6, len(x))
    if all_nan:  # a zero rate or a zero sum of rates: N and f(0) have no value
        assert np.all(np.isnan(out))
