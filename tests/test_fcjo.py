"""Axial-divergence (FCJ) profile, older form: psvfcjo, pypsvfcjo, pydpsvfcjo.

The scalar routine works in centidegrees with the ratios S/L and H/L; the
drivers take degrees and split (S + H)/L into two equal halves.  The
references are written here in float64: the TCH pseudo-Voigt, the FCJ
weight function, the same Gauss-Legendre half-set sum, and an adaptive
integration of the weight convolved with the pseudo-Voigt.
"""
import ctypes
import functools

import numpy as np
import pytest
from scipy.integrate import quad_vec

import entry_points
import kestrane
from oracles import SIZES, point_count as count_rule, pseudo_voigt, tch_width

F = ctypes.c_float
PF = ctypes.POINTER(F)



# ---- the routines under test ----

@pytest.fixture(scope="module")
def fcjo():
    def call(dx, tth, sig, gam, sl, hl):
        """prfunc, dprdt, sigpart, gampart, slpart, hlpart (float32 values)."""
        return np.array(entry_points.psvfcjo(dx, tth, sig, gam, sl, hl), dtype=np.float32)

    def grid(dxs, *geom):
        return np.array([call(float(d), *geom) for d in dxs])

    call.grid = grid
    return call


@pytest.fixture(scope="module")
def psvoigt():
    return lambda dx, sig, gam: np.array(entry_points.psvoigt(dx, sig, gam), dtype=np.float32)


# ---- float64 references ----

def pv64(x, sig, gam):
    return pseudo_voigt(x, sig, gam, frozen_tail=False)


def geometry(tth, sl, hl):
    """Peak angle, lowest angle and inflection angle in radians (tth in centidegrees)."""
    t0 = np.radians(tth / 100)
    c0 = np.cos(t0)
    emin = np.arccos(np.clip(np.sqrt(1 + (sl + hl) ** 2) * c0, -1, 1))
    einfl = np.arccos(np.clip(np.sqrt(1 + (sl - hl) ** 2) * c0, -1, 1))
    return t0, emin, einfl


def cone_height(back, t0):
    """h = sqrt(cos^2 t / cos^2 t0 - 1) at t = t0 - back: the height over L at which
    the cone of angle t meets the detector.  cos^2 t - cos^2 t0 = sin(t0 - t) sin(t0 + t)
    keeps it accurate near t0."""
    return np.sqrt(np.sin(back) * np.sin(2 * t0 - back)) / abs(np.cos(t0))


def fcj_weight(t, back, t0, sl, hl):
    """FCJ weight at angle t = t0 - back, up to a constant factor:
    (sl + hl - h) / (h |cos t|) from emin to the inflection angle,
    2 min(sl, hl) / (h |cos t|) from there to the peak."""
    h = cone_height(back, t0)
    act = np.abs(np.cos(t))
    return np.where(h <= abs(sl - hl), 2 * min(sl, hl) / (h * act), (sl + hl - h) / (h * act))


def point_count(tth, gam, sl, hl):
    """Three points per Lorentzian width (centidegrees); without one, two per centidegree."""
    t0, emin, _ = geometry(tth, sl, hl)
    return count_rule(abs(np.degrees(t0 - emin)) * 100, gam, 2)


@functools.lru_cache(maxsize=None)
def positive_half(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return x[n // 2:], w[n // 2:]


def halfset_sum(dx, tth, sig, gam, sl, hl, n):
    """The profile as the n-point positive half-set sum over [emin, t0], in float64."""
    dx = np.asarray(dx, float)[:, None]
    t0, emin, _ = geometry(tth, sl, hl)
    x, w = positive_half(n)
    back = (t0 - emin) * (1 - x)
    t = t0 - back
    g = fcj_weight(t, back, t0, sl, hl) * w
    return (g * pv64(tth + dx - np.degrees(t) * 100, sig, gam)).sum(1) / g.sum()


def convolution(dx, tth, sig, gam, sl, hl):
    """The FCJ weight convolved with the pseudo-Voigt, normalised, by adaptive quadrature.

    t = t0 - (t0 - emin) y^2 removes the 1/sqrt singularity at the peak.
    """
    dx = np.asarray(dx, float)
    t0, emin, einfl = geometry(tth, sl, hl)
    span = t0 - emin

    def integrand(y):
        back = span * y * y
        t = t0 - back
        wy = fcj_weight(t, back, t0, sl, hl) * y
        return np.append(wy * pv64(tth + dx - np.degrees(t) * 100, sig, gam), wy)

    yi = np.sqrt(max((t0 - einfl) / span, 0.0))
    kink = [yi] if 0 < yi < 1 else None
    r, _ = quad_vec(integrand, 0, 1, points=kink, epsabs=0, epsrel=1e-10)
    return r[:-1] / r[-1]


def slope(f, x0, half, n=21):
    """Derivative at x0 of a cubic fitted to f over [x0 - half, x0 + half].

    The fit averages out the single-precision noise of f that a two-point
    difference would divide by the step.
    """
    xs = x0 + np.linspace(-half, half, n)
    ys = np.array([f(x) for x in xs], dtype=float)
    return np.polynomial.Polynomial.fit(xs - x0, ys, 3).convert().coef[1]


# ---- the symmetric case ----

@pytest.mark.parametrize("dx, sign", [(-25.0, 1), (0.0, 1), (25.0, 1), (3000.0, 1), (3000.5, -1)])
def test_zero_ratios_give_pseudo_voigt(fcjo, psvoigt, dx, sign):
    got = fcjo(dx, 3000.0, 10.0, 5.0, 0.0, 0.0)
    v, dv, sv, gv = psvoigt(dx, 10.0, 5.0)
    assert got[0] == v and got[1] == -dv and got[2] == sv and got[3] == gv
    # +0.002 where tth - dx >= 0 (a zero difference counts as positive), else -0.002
    assert got[4] == got[5] == np.float32(sign * 0.002)


def test_driver_zero_shl_is_pseudo_voigt():
    dtt = np.linspace(-0.3, 0.3, 61).astype(np.float32)
    pr, dp, sp, gp, sl = kestrane.pydpsvfcjo(dtt.size, dtt, 0.1, 10.0, 5.0, 0.0)
    vpr, vdp, vsp, vgp = kestrane.pydpsvoigt(dtt.size, dtt, 10.0, 5.0)
    np.testing.assert_array_equal(pr, vpr)
    np.testing.assert_array_equal(dp, -vdp)  # derivative in the peak position, not the offset
    np.testing.assert_array_equal(sp, vsp)
    np.testing.assert_array_equal(gp, vgp)
    below = np.float32(100) * dtt <= np.float32(100) * np.float32(0.1)
    np.testing.assert_array_equal(sl, np.where(below, np.float32(0.002), np.float32(-0.002)))
    np.testing.assert_array_equal(kestrane.pypsvfcjo(dtt.size, dtt, 0.1, 10.0, 5.0, 0.0), vpr)


# ---- structure in the two ratios ----

def test_sum_of_ratios_alone_when_equal_or_one_zero(fcjo):
    dxs = np.linspace(-30, 15, 46)
    runs = [fcjo.grid(dxs, 1000.0, 10.0, 5.0, sl, hl) for sl, hl in
            [(0.01, 0.01), (0.0, 0.02), (0.02, 0.0)]]
    for r in runs[1:]:
        np.testing.assert_array_equal(r, runs[0])
    np.testing.assert_array_equal(runs[0][:, 4], runs[0][:, 5])
    assert point_count(1000.0, 5.0, 0.01, 0.01) == 4
    model = halfset_sum(dxs, 1000.0, 10.0, 5.0, 0.01, 0.01, 4)
    assert np.max(np.abs(runs[0][:, 0] - model)) < 1e-4 * model.max()


@pytest.mark.parametrize("tth", [1000.0, 3000.0, 6000.0, 12000.0, 16000.0])
@pytest.mark.parametrize("sl, hl", [(0.01, 0.03), (0.002, 0.04), (0.015, 0.016)])
def test_exchange_of_ratios(fcjo, tth, sl, hl):
    dxs = np.linspace(-40, 40, 33)
    a = fcjo.grid(dxs, tth, 10.0, 3.0, sl, hl)
    b = fcjo.grid(dxs, tth, 10.0, 3.0, hl, sl)
    np.testing.assert_array_equal(a[:, :4], b[:, :4])
    np.testing.assert_array_equal(a[:, 4], b[:, 5])
    np.testing.assert_array_equal(a[:, 5], b[:, 4])


# ---- the quadrature: point counts and agreement with float64 sums ----

@pytest.mark.parametrize("tth, gam, sl, hl, n", [
    (3000.0, 5.0, 0.025, 0.025, 8),    # wanted 7
    (3000.0, 0.5, 0.025, 0.025, 80),   # wanted 74
    (3000.0, 0.0, 0.025, 0.025, 24),   # no Lorentzian: two per centidegree, wanted 24
    (1000.0, 5.0, 0.01, 0.01, 4),
])
def test_point_count(fcjo, tth, gam, sl, hl, n):
    assert point_count(tth, gam, sl, hl) == n
    dxs = np.linspace(-20, 10, 121)
    got = fcjo.grid(dxs, tth, 10.0, gam, sl, hl)[:, 0]
    p = SIZES.index(n)
    err = {m: np.max(np.abs(got - halfset_sum(dxs, tth, 10.0, gam, sl, hl, m)))
           for m in SIZES[max(p - 3, 0):p + 4]}
    assert min(err, key=err.get) == n
    assert err[n] < 5e-4 * got.max()


@pytest.mark.parametrize("tth, gam, sl, hl, tol", [
    (3000.0, 5.0, 0.01, 0.03, 1e-4),     # both parts of the weight, sines below 45 degrees
    (4400.0, 2.0, 0.02, 0.03, 1e-4),
    (4600.0, 2.0, 0.02, 0.03, 1e-4),     # cosines above 45 degrees
    (12000.0, 5.0, 0.03, 0.01, 1e-4),    # above 90: the range lies above the peak
    (15000.0, 2.0, 0.02, 0.03, 2e-4),
    (500.0, 5.0, 0.02, 0.03, 1e-4),
    (200.0, 5.0, 0.025, 0.025, 3e-4),    # cm > 1: the range starts at 0 degrees
    # cm < -1: the range ends at 180 degrees.  Near 180 cos^2 t - cos^2 t0 is a
    # difference of two numbers close to 1, and the points nearest the peak get
    # the weight of a q known to some 10 % in single precision.
    (17950.0, 5.0, 0.025, 0.025, 3e-3),
])
def test_matches_float64_halfset_sum(fcjo, tth, gam, sl, hl, tol):
    n = point_count(tth, gam, sl, hl)
    dxs = np.linspace(-40, 40, 81)
    got = fcjo.grid(dxs, tth, 10.0, gam, sl, hl)[:, 0]
    want = halfset_sum(dxs, tth, 10.0, gam, sl, hl, n)
    assert np.max(np.abs(got - want)) < tol * want.max()


@pytest.mark.parametrize("tth, gam, sl, hl", [
    (3000.0, 0.5, 0.025, 0.025),   # 80 points
    (3000.0, 0.3, 0.01, 0.04),     # 140 points, both parts
    (15000.0, 0.3, 0.02, 0.03),    # 140 points, above 90 degrees
])
def test_approximates_the_convolution(fcjo, tth, gam, sl, hl):
    # Gauss-Legendre converges only like 1/n on the 1/sqrt weight at the peak,
    # so at these counts the sum lies within about half a percent of the peak.
    dxs = np.linspace(-40, 40, 81)
    got = fcjo.grid(dxs, tth, 10.0, gam, sl, hl)[:, 0]
    want = convolution(dxs, tth, 10.0, gam, sl, hl)
    assert np.max(np.abs(got - want)) < 1e-2 * want.max()


def test_collapse_at_90_degrees(fcjo, psvoigt):
    # emin = t0 = 90: the wanted count is 0, two points, both at the peak
    assert point_count(9000.0, 5.0, 0.02, 0.02) == 2
    for dx in (-12.0, -3.0, 0.0, 4.0, 15.0):
        got = fcjo(dx, 9000.0, 10.0, 5.0, 0.02, 0.02)
        v, dv, sv, gv = psvoigt(dx, 10.0, 5.0)
        np.testing.assert_allclose(got[:4], [v, -dv, sv, gv], rtol=2e-6, atol=1e-9)


@pytest.mark.parametrize("ttheta", [30.0, 60.0, 120.0, 150.0])
def test_unit_area(ttheta):
    # Grid sum over +-30 degrees; the Lorentzian tails beyond add eta w / (pi X).
    step = 0.002
    dtt = np.arange(-30.0, 30.0 + step / 2, step).astype(np.float32)
    pr = kestrane.pypsvfcjo(dtt.size, dtt, ttheta, 10.0, 2.0, 0.05)
    w, eta = tch_width(10.0, 2.0)
    area = pr.sum(dtype=np.float64) * step * 100 + eta * w / (np.pi * 3000.0)
    assert area == pytest.approx(1.0, abs=1e-5)
    assert pr.min() > 0.0  # above 90 the weight sum is negative, the profile is not


# ---- derivatives against finite differences ----
#
# The analytic derivatives hold the point count and the inflection angle
# fixed.  The weight is continuous at the inflection angle, so the profile is
# smooth in each ratio until a point crosses it or the count changes; the
# windows below stay clear of both (checked in float64).


def layout(tth, gam, sl, hl):
    """Point count and, per point, whether it lies beyond the inflection angle."""
    n = point_count(tth, gam, sl, hl)
    x, _ = positive_half(n)
    t0, emin, _ = geometry(tth, sl, hl)
    back = (t0 - emin) * (1 - x)
    return n, tuple(cone_height(back, t0) <= abs(sl - hl))


def fixed_layout(tth, gams, pairs):
    return len({layout(tth, g, a, b) for g in gams for a, b in pairs}) == 1


def around(sl, hl, half):
    return [(sl, hl), (sl - half, hl), (sl + half, hl), (sl, hl - half), (sl, hl + half)]


DERIV_CASES = [  # tth, gam, sl, hl, window as a fraction of the smaller ratio
    (3000.0, 2.0, 0.01, 0.03, 0.04),
    (3000.0, 1.0, 0.03, 0.012, 0.04),
    (12000.0, 1.0, 0.01, 0.03, 0.04),
    (12000.0, 2.0, 0.028, 0.02, 0.08),
]


@pytest.mark.parametrize("tth, gam, sl, hl, rel", DERIV_CASES)
def test_ratio_derivatives(fcjo, tth, gam, sl, hl, rel):
    # Fitted slopes of the single-precision profile: the rounding of the points'
    # angles near the peak (one ulp of 2theta against a distance of a few
    # thousandths of a degree) limits them to about a percent.
    half = rel * min(sl, hl)
    assert fixed_layout(tth, [gam], around(sl, hl, half))
    dxs = np.linspace(-30, 30, 13) * (1 if tth < 9000 else -1)
    got = fcjo.grid(dxs, tth, 10.0, gam, sl, hl)
    scale = float(np.abs(got[:, 4:]).max())
    for dx, row in zip(dxs, got):
        dsl = slope(lambda s: fcjo(dx, tth, 10.0, gam, s, hl)[0], sl, half, 41)
        dhl = slope(lambda h: fcjo(dx, tth, 10.0, gam, sl, h)[0], hl, half, 41)
        assert row[4] == pytest.approx(dsl, abs=2e-2 * scale), dx
        assert row[5] == pytest.approx(dhl, abs=2e-2 * scale), dx


@pytest.mark.parametrize("tth, gam, sl, hl, tol", [
    (3000.0, 2.0, 0.01, 0.03, 3e-4),
    (3000.0, 1.0, 0.03, 0.012, 3e-4),
    (6000.0, 1.0, 0.018, 0.025, 3e-4),   # cosines above 45 degrees
    (12000.0, 1.0, 0.01, 0.03, 1e-3),
    (15000.0, 2.0, 0.02, 0.02, 2e-3),
    (16000.0, 2.0, 0.035, 0.01, 3e-3),   # angles resolved to 1.5e-5 degrees
])
def test_derivatives_match_float64_sum(fcjo, tth, gam, sl, hl, tol):
    # Central differences of the float64 sum over the same points.
    e = 1e-6
    n = point_count(tth, gam, sl, hl)
    assert fixed_layout(tth, [gam - e, gam + e], around(sl, hl, e))
    dxs = np.linspace(-30, 30, 25) * (1 if tth < 9000 else -1)
    got = fcjo.grid(dxs, tth, 10.0, gam, sl, hl)

    def diff(**kw):
        base = dict(dx=dxs, tth=tth, sig=10.0, gam=gam, sl=sl, hl=hl)
        (name, step), = kw.items()
        hi = halfset_sum(**{**base, name: base[name] + step}, n=n)
        lo = halfset_sum(**{**base, name: base[name] - step}, n=n)
        return (hi - lo) / (2 * step)

    wants = [-diff(dx=1e-4), diff(sig=1e-5), diff(gam=e), diff(sl=e), diff(hl=e)]
    for k, want in enumerate(wants, start=1):
        assert np.max(np.abs(got[:, k] - want)) < tol * np.abs(want).max(), k


def window_gam(tth, shl, wanted=35.5):
    """A Lorentzian width that puts the wanted count mid-way in the 31..40 band."""
    t0, emin, _ = geometry(tth, shl / 2, shl / 2)
    return float(np.float32(abs(np.degrees(t0 - emin)) * 300 / wanted))


# Above 90 degrees with a narrow range the weight of the points nearest the
# peak rests on cos^2 t - cos^2 t0 of a few 1e-6, whose single-precision
# error drifts smoothly with the range: the fitted slope in the ratio then
# carries that drift, so the wide-angle cases take a wider range.
@pytest.mark.parametrize("ttheta, shl", [(30.0, 0.05), (60.0, 0.05), (120.0, 0.1), (150.0, 0.1)])
def test_driver_derivatives(ttheta, shl):
    sig = 10.0
    gam = window_gam(ttheta * 100, shl)
    halves = [(0.48 * shl, 0.48 * shl), (0.52 * shl, 0.52 * shl)]
    assert fixed_layout(ttheta * 100, [gam * 0.96, gam * 1.04], halves)
    dtt = np.linspace(-0.3, 0.3, 13).astype(np.float32)
    n = dtt.size
    pr, dprdt, sigpart, gampart, slpart = kestrane.pydpsvfcjo(n, dtt, ttheta, sig, gam, shl)

    def check(got, f, x0, half, tol):
        num = np.array([slope(lambda x: f(x)[i], x0, half, 41) for i in range(n)])
        np.testing.assert_allclose(got, num, rtol=0, atol=tol * np.abs(num).max())

    check(slpart, lambda s: kestrane.pypsvfcjo(n, dtt, ttheta, sig, gam, s), shl, 0.04 * shl, 2e-2)
    check(sigpart, lambda s: kestrane.pypsvfcjo(n, dtt, ttheta, s, gam, shl), sig, 0.2, 2e-3)
    check(gampart, lambda g: kestrane.pypsvfcjo(n, dtt, ttheta, sig, g, shl), gam, 0.04 * gam, 2e-3)
    # derivative in the peak position at a fixed observation angle: minus that in the offset
    check(-dprdt, lambda d: kestrane.pypsvfcjo(n, dtt + np.float32(d), ttheta, sig, gam, shl),
          0.0, 0.002, 2e-3)


@pytest.mark.parametrize("which", [0, 1, 4])
def test_not_a_number_propagates(fcjo, which):
    # dx, tth or sl not a number: no rejection, no crash, a NaN profile
    args = [5.0, 3000.0, 10.0, 2.0, 0.01, 0.03]
    args[which] = float("nan")
    assert np.isnan(fcjo(*args)[0])


@pytest.mark.parametrize("npts", [0, -3])
def test_driver_nonpositive_count_writes_nothing(lib, npts):
    dtt = np.zeros(4, dtype=np.float32)
    outs = [np.full(4, 7.0, dtype=np.float32) for _ in range(5)]
    ptr = lambda a: a.ctypes.data_as(PF)
    scal = [ctypes.byref(F(v)) for v in (30.0, 10.0, 5.0, 0.05)]
    lib.pypsvfcjo(ctypes.byref(ctypes.c_int(npts)), ptr(dtt), *scal, ptr(outs[0]))
    lib.pydpsvfcjo(ctypes.byref(ctypes.c_int(npts)), ptr(dtt), *scal, *map(ptr, outs))
    assert all((o == 7.0).all() for o in outs)


def test_keywords():
    dtt = np.linspace(-0.1, 0.1, 5).astype(np.float32)
    np.testing.assert_array_equal(
        kestrane.pypsvfcjo(5, dtt, 30.0, 10.0, 5.0, sph=0.04),
        kestrane.pydpsvfcjo(5, dtt, 30.0, 10.0, 5.0, shl=0.04)[0])


# ---- against the newer form of the same profile ----

@pytest.mark.parametrize("gam", [2.0, 0.5])
def test_agrees_with_newer_form(gam):
    # Same physics and, for gam > 0, the same point counts: the two differ by
    # single-precision rounding, 1e-4 of the peak above 45 degrees.  Below 45 the
    # newer form's cos^2 t - cos^2 t0 loses digits that this form's sines keep
    # (about 1e-3 at 30 degrees with many points, more at lower angles).
    dtt = np.linspace(-0.4, 0.4, 161).astype(np.float32)
    n = dtt.size
    for ttheta in (30.0, 60.0, 120.0, 160.0):
        # the newer form keeps its point count while the geometry stays put: move it first
        kestrane.pypsvfcj(1, dtt[:1], ttheta, 10.0, gam, 0.06)
        old = kestrane.pydpsvfcjo(n, dtt, ttheta, 10.0, gam, 0.05)
        new = kestrane.pydpsvfcj(n, dtt, ttheta, 10.0, gam, 0.05)
        # prfunc per centidegree, dprdt per degree, sigpart, gampart, slpart in the
        # same units in both
        for k, tol in enumerate([2e-3, 6e-3, 6e-3, 6e-3, 6e-3]):
            assert np.max(np.abs(old[k] - new[k])) < tol * np.abs(old[k]).max(), (ttheta, k)
