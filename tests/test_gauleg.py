"""Gauss-Legendre abscissas and weights in single precision."""
import ctypes
import functools

import numpy as np
import pytest
from numpy.polynomial.legendre import leggauss

import kestrane

# The sizes the profile routines use, and a few others (odd ones included).
SIZES = [1, 2, 3, 5, 8, 17, 18, 40, 101, 200, 300, 400]


def plain_gauleg(lib, x1, x2, n, length):
    """Call the plain entry point with sentinel-filled buffers of `length`."""
    gl = np.full(length, 7.0, dtype=np.float32)
    wt = np.full(length, 7.0, dtype=np.float32)
    ptr = ctypes.POINTER(ctypes.c_float)
    lib.gauleg(ctypes.byref(ctypes.c_float(x1)), ctypes.byref(ctypes.c_float(x2)),
               ctypes.byref(ctypes.c_int(n)), gl.ctypes.data_as(ptr), wt.ctypes.data_as(ptr))
    return gl, wt


@functools.lru_cache(maxsize=None)
def double_rule(n):
    return leggauss(n)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("x1,x2", [(-1.0, 1.0), (0.5, 3.0), (2.0, -1.0)])
def test_rule_matches_double_precision(n, x1, x2):
    gl, wt = kestrane.pygauleg(x1, x2, n)
    assert gl.dtype == np.float32 and wt.dtype == np.float32 and gl.shape == (n,)
    x, w = double_rule(n)
    half = (x2 - x1) / 2
    xr = (x2 + x1) / 2 + half * x          # the rule mapped to [x1, x2]
    wr = abs(half) * w
    np.testing.assert_allclose(gl, xr, rtol=0, atol=1e-7 * max(abs(x1), abs(x2)) + 6e-8)
    # single precision loses digits in 1 - z^2 for the outermost roots of large n
    np.testing.assert_allclose(np.abs(wt), wr, rtol=5e-3 if n > 40 else 1e-4)
    assert np.all(np.sign(wt) == np.sign(x2 - x1))
    assert np.sum(wt, dtype=np.float64) == pytest.approx(x2 - x1, rel=1e-5)
    np.testing.assert_array_equal(wt, wt[::-1])  # symmetric weights
    assert np.all(np.diff(gl) * np.sign(x2 - x1) > 0)  # from near x1 to near x2


def test_small_rules():
    gl, wt = kestrane.pygauleg(-1.0, 1.0, 2)
    np.testing.assert_allclose(gl, [-3 ** -0.5, 3 ** -0.5], rtol=1e-7)
    np.testing.assert_allclose(wt, [1, 1], rtol=2.5e-7)
    gl, wt = kestrane.pygauleg(-1.0, 1.0, 3)
    assert abs(gl[1]) <= 3e-7
    np.testing.assert_allclose(wt, [5 / 9, 8 / 9, 5 / 9], rtol=1e-6)
    gl, wt = kestrane.pygauleg(2.0, 5.0, 1)
    np.testing.assert_allclose(gl, [3.5], rtol=1e-7)
    np.testing.assert_allclose(wt, [3.0], rtol=1e-7)


@pytest.mark.parametrize("n", [0, -1, -5])
def test_no_points_writes_nothing(lib, n):
    gl, wt = plain_gauleg(lib, -1.0, 1.0, n, 4)
    assert np.all(gl == 7.0) and np.all(wt == 7.0)


def test_plain_entry_points_agree(lib):
    gl, wt = plain_gauleg(lib, -1.0, 2.0, 9, 9)
    pgl, pwt = kestrane.pygauleg(-1.0, 2.0, 9)
    np.testing.assert_array_equal(gl, pgl)
    np.testing.assert_array_equal(wt, pwt)
    assert hasattr(lib, "pygauleg")


def test_newton_cycle_near_one_terminates():
    # For n = 9167 the outermost root alternates between two single-precision
    # values more than 3e-7 apart; the call must still return.
    gl, wt = kestrane.pygauleg(-1.0, 1.0, 9167)
    assert gl.shape == (9167,)
    i = np.arange(1, 9168)
    guess = -np.cos(np.pi * (i - 0.25) / 9167.5)  # within O(1/n^2) of the roots
    np.testing.assert_allclose(gl[1:-1], guess[1:-1], rtol=0, atol=1e-6)
