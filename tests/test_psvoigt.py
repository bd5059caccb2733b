"""The TCH pseudo-Voigt: values against an independent float64 closed form,
derivatives against finite differences of that form, unit area, and the
scalar routines through their plain entry points.  What its width cache may
keep between calls is tested with the other caches (test_call_history.py)."""
import ctypes
import math

import numpy as np
import pytest

import entry_points
import kestrane
from oracles import pseudo_voigt as model
from oracles import tch_width

F = ctypes.c_float
P = ctypes.POINTER(ctypes.c_float)


# (sig in centidegrees squared, gam in centidegrees): Gaussian, Lorentzian, mixed, narrow.
PEAKS = [(10.0, 0.0), (0.5, 8.0), (4.0, 3.0), (1.0, 0.3), (25.0, 12.0)]


def grid(sig, gam, half_widths=6.0, n=401):
    w = max(2.35482 * math.sqrt(sig), gam)
    return np.linspace(-half_widths * w, half_widths * w, n).astype(np.float32) / 100.0


@pytest.mark.parametrize("sig, gam", PEAKS)
def test_value_matches_closed_form(sig, gam):
    dtt = grid(sig, gam)
    got = kestrane.pypsvoigt(dtt.size, dtt, sig, gam)
    want = model(100.0 * dtt.astype(np.float64), sig, gam)
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-6 * want.max())


@pytest.mark.parametrize("sig, gam", PEAKS)
def test_derivatives_match_finite_differences(sig, gam):
    dtt = grid(sig, gam, n=101)
    x = 100.0 * dtt.astype(np.float64)
    prfunc, dprdt, sigpart, gampart = kestrane.pydpsvoigt(dtt.size, dtt, sig, gam)
    peak = model(0.0, sig, gam)
    h = 1e-5
    fd_x = (model(x + h, sig, gam) - model(x - h, sig, gam)) / (2 * h) * 100.0
    hs = 1e-5 * sig
    fd_sig = (model(x, sig + hs, gam) - model(x, sig - hs, gam)) / (2 * hs)
    # Above the clamp of sqrt(sig) only; gam = 0 is the edge of the domain.
    hg = 1e-5 * max(gam, 1.0)
    fd_gam = (model(x, sig, gam + hg) - model(x, sig, max(gam - hg, 0.0))) / (gam + hg - max(gam - hg, 0.0))
    scale_x = peak * 100.0 / (max(2.35482 * math.sqrt(sig), gam))
    np.testing.assert_allclose(dprdt, fd_x, atol=2e-4 * scale_x)
    np.testing.assert_allclose(sigpart, fd_sig, atol=2e-4 * np.abs(fd_sig).max())
    if gam > 0:
        np.testing.assert_allclose(gampart, fd_gam, atol=2e-4 * np.abs(fd_gam).max())


@pytest.mark.parametrize("sig, gam", PEAKS)
def test_unit_area(sig, gam):
    # Integrate over +-A centidegrees and compare with the part of each
    # component that lies inside: the Gaussian is complete, the Lorentzian
    # misses its tails, and the Gaussian's floor beyond e = 20 adds a sliver.
    a = 400.0
    step = 0.002
    dtt = (np.arange(-a, a + step / 2, step) / 100.0).astype(np.float32)
    area = float(np.sum(kestrane.pypsvoigt(dtt.size, dtt, sig, gam), dtype=np.float64)) * step
    fwhm, eta = tch_width(sig, gam)
    floor = 4.853646e-9 / (2.5066283 * fwhm) * 2 * a
    inside = eta * (2 / np.pi) * math.atan(2 * a / fwhm) + (1 - eta) * (1 + floor)
    assert area == pytest.approx(inside, rel=2e-4)
    assert area == pytest.approx(1.0, abs=0.02)


def test_degenerate_widths():
    dtt = np.array([0.0, 0.0001, 0.002, 0.5], np.float32)
    # sig at or below 1e-6 (or negative) is clamped to 1e-6.
    clamped = kestrane.pydpsvoigt(4, dtt, 1e-6, 0.0)
    for sig in (0.0, -3.0, 1e-9):
        for a, b in zip(kestrane.pydpsvoigt(4, dtt, sig, 0.0), clamped):
            np.testing.assert_array_equal(a, b)
    # gam = 0: a pure Gaussian of full width 2.35482 sqrt(sig), with dprdt = 0 at the centre.
    prfunc, dprdt, _, _ = kestrane.pydpsvoigt(4, dtt, 9.0, 0.0)
    fwhm = 2.35482 * 3.0
    assert prfunc[0] == pytest.approx(2.35482 / (2.5066283 * fwhm), rel=1e-6)
    assert dprdt[0] == 0.0
    # Far from the peak the Gaussian stays at its value for e = 20.
    assert prfunc[3] == pytest.approx(4.853646e-9 / (2.5066283 * fwhm), rel=1e-5)


def test_drivers_agree_with_the_scalar_routine(lib):
    dtt = np.linspace(-0.3, 0.3, 61).astype(np.float32)
    sig, gam = F(4.0), F(3.0)
    prfunc, dprdt, sigpart, gampart = kestrane.pydpsvoigt(dtt.size, dtt, sig.value, gam.value)
    np.testing.assert_array_equal(kestrane.pypsvoigt(dtt.size, dtt, sig.value, gam.value), prfunc)
    out = [F() for _ in range(4)]
    for i, d in enumerate(dtt):
        dx = F(np.float32(100.0) * d)
        lib.psvoigt(ctypes.byref(dx), ctypes.byref(sig), ctypes.byref(gam),
                    *[ctypes.byref(o) for o in out])
        assert out[0].value == prfunc[i]
        assert np.float32(out[1].value) * np.float32(100.0) == dprdt[i]
        assert out[2].value == sigpart[i] and out[3].value == gampart[i]


def test_driver_with_no_points_writes_nothing(lib):
    sentinel = np.full(3, 7.0, np.float32)
    dtt = np.zeros(3, np.float32)
    for n in (0, -2):
        arrays = [sentinel.copy() for _ in range(4)]
        ptrs = [a.ctypes.data_as(P) for a in arrays]
        lib.pydpsvoigt(ctypes.byref(ctypes.c_int(n)), dtt.ctypes.data_as(P),
                       ctypes.byref(F(1.0)), ctypes.byref(F(1.0)), *ptrs)
        for a in arrays:
            np.testing.assert_array_equal(a, sentinel)


def test_lorentz():
    # Regular width: the closed form and its derivatives.
    dx, fw = 0.7, 1.3
    lor, dldx, dldfw = entry_points.lorentz(dx, fw)
    c = 4 * dx * dx + fw * fw
    assert lor == pytest.approx(2 * fw / np.pi / c, rel=1e-6)
    assert dldx == pytest.approx(-8 * dx * (2 * fw / np.pi) / c ** 2, rel=1e-5)
    assert dldfw == pytest.approx((8 * dx * dx - 2 * fw * fw) / (np.pi * c * c), rel=1e-5)
    # Vanishing width: zeros, and the limit 1/(2 pi dx^2) of dL/dfw away from the centre.
    assert entry_points.lorentz(5e-6, 5e-6) == [0.0, 0.0, 0.0]
    lor, dldx, dldfw = entry_points.lorentz(0.25, 0.0)
    assert (lor, dldx) == (0.0, 0.0)
    assert dldfw == pytest.approx(1 / (2 * np.pi * 0.0625), rel=1e-6)
    # The formula itself tends to that limit.
    assert entry_points.lorentz(0.25, 6e-6)[2] == pytest.approx(dldfw, rel=1e-6)


def test_psvoigt2_gaussian_limit():
    # With gam = 0 the mixing polynomials reduce to Sl = 0, WG = 1 and
    # Se = the sum of its coefficients.
    se = sum([0.00268, 0.75458, 2.88898, -3.85144, -0.55765, 3.03824, -1.27539])
    for dx in (0.0, 0.3, 1.1):
        value = entry_points.psvoigt2(dx, 4.0, 0.0)
        want = se * 2.35482 * math.exp(-0.5 * (dx * 2.35482) ** 2) / 2.5066283
        assert value == pytest.approx(want, rel=1e-5)
