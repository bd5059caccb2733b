"""Degree-argument trigonometry: sind, cosd, tand, acosd (single precision)."""
import functools
import math

import numpy as np
import pytest

import entry_points

DEG = np.float32(0.017453292)  # pi/180 as stored in single precision


@pytest.fixture(scope="module")
def trig():
    return {name: functools.partial(entry_points.degree, name)
            for name in ("sind", "cosd", "tand", "acosd")}


def ulps(a, b):
    """Distance in units in the last place of float32 b."""
    return abs(float(a) - float(b)) / float(np.spacing(np.float32(abs(b))))


@pytest.mark.parametrize("x, want", [
    (-1.0, 180.0), (1.0, 0.0), (-1.5, 180.0), (2.0, 0.0),
    (float("nan"), 180.0), (float("-inf"), 180.0), (float("inf"), 0.0),
])
def test_acosd_clamps(trig, x, want):
    assert trig["acosd"](x) == want


@pytest.mark.parametrize("name, x, want", [
    ("sind", 30.0, 0.5), ("tand", 45.0, 1.0), ("acosd", 0.0, 90.0), ("cosd", 60.0, 0.5),
    ("sind", 90.0, 1.0), ("acosd", 0.5, 60.0), ("acosd", -0.5, 120.0),
])
def test_familiar_values(trig, name, x, want):
    assert trig[name](x) == pytest.approx(want, rel=3e-7)


def test_cosd_90_is_cosine_of_rounded_product(trig):
    # float32(pi/180) * 90 rounds just above pi/2: the cosine is small, negative, not 0
    got = trig["cosd"](90.0)
    assert got != 0.0
    assert got == pytest.approx(math.cos(float(DEG * np.float32(90.0))), rel=1e-6)
    assert got == pytest.approx(-4.371139e-8, rel=1e-6)


@pytest.mark.parametrize("name, ref", [("sind", math.sin), ("cosd", math.cos), ("tand", math.tan)])
def test_forward_through_single_precision_product(trig, name, ref):
    # One rounding of x * float32(pi/180), then the function of that radian value:
    # no reduction in degrees, also for large angles.
    xs = np.concatenate([np.linspace(-720, 720, 577), [1e4, -3.3e4, 123456.7]]).astype(np.float32)
    for x in xs:
        rad = float(np.float32(DEG * x))
        want = ref(rad)
        if abs(want) < 1e-3:
            assert trig[name](float(x)) == pytest.approx(want, abs=float(2e-7 * abs(x) / 90 + 1e-12))
        else:
            assert ulps(trig[name](float(x)), want) <= 2.0, (name, x)


def test_acosd_interior(trig):
    for x in np.linspace(-0.999, 0.999, 401).astype(np.float32):
        want = math.acos(float(x)) / float(DEG)
        assert ulps(trig["acosd"](float(x)), want) <= 2.0, x
    # just inside the ends: angles near 0 and 180, never a value that is not a number
    below_one = float(np.nextafter(np.float32(1), np.float32(0)))
    above_minus_one = float(np.nextafter(np.float32(-1), np.float32(0)))
    assert 0.0 < trig["acosd"](below_one) < 0.03
    assert 179.97 < trig["acosd"](above_minus_one) < 180.0
