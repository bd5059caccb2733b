"""Piecewise-linear interpolation of a table."""
import ctypes

import numpy as np
import pytest

import kestrane

P = ctypes.POINTER(ctypes.c_float)
XIN = [0.0, 1.0, 2.0, 4.0]
YIN = [10.0, 20.0, 40.0, 0.0]


def interp(xin, yin, xout):
    return kestrane.pyfinterp(len(xin), xin, yin, len(xout), xout)


def test_table_with_ties_and_outside_points():
    xout = [-1.0, 0.0, 0.5, 1.0, 1.0, 3.0, 4.0, 4.5]
    np.testing.assert_array_equal(interp(XIN, YIN, xout), [0, 10, 15, 20, 20, 20, 0, 0])


def test_against_numpy_interp():
    rng = np.random.default_rng(7)
    xin = np.sort(rng.uniform(-5, 5, 200)).astype(np.float32)
    yin = rng.normal(size=200).astype(np.float32)
    xout = np.sort(rng.uniform(-6, 6, 1000)).astype(np.float32)
    got = interp(xin, yin, xout)
    want = np.interp(xout.astype(np.float64), xin.astype(np.float64), yin.astype(np.float64),
                     left=0.0, right=0.0)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_equal_table_abscissas_take_the_bracket_that_ends_there():
    # xin(2) = xin(3): a point equal to it gets yin(3), from the bracket ending there.
    out = interp([0.0, 1.0, 1.0, 2.0], [0.0, 5.0, 7.0, 9.0], [0.5, 1.0, 1.5])
    np.testing.assert_allclose(out, [2.5, 5.0, 8.0])


def test_not_a_number_point():
    out = interp(XIN, YIN, [0.5, float("nan"), 3.0])
    assert out[0] == 15.0 and np.isnan(out[1]) and out[2] == 20.0


@pytest.mark.parametrize("xin, xout, message", [
    (XIN, [1.0, 0.5], r"^xout is not ascending: xout\[0\] > xout\[1\]$"),
    (XIN, [0.0, 2.0, 3.0, 2.5], r"^xout is not ascending: xout\[2\] > xout\[3\]$"),
    ([0.0, 2.0, 1.0, 4.0], [0.5, 3.0], r"^xin is not ascending: xin\[1\] > xin\[2\]$"),
    # Disorder of the table beyond the bracket of every point, and of a table
    # that descends throughout: the whole of xin is checked first.
    ([0.0, 2.0, 1.0, 4.0], [0.5, 1.5], r"^xin is not ascending: xin\[1\] > xin\[2\]$"),
    ([2.0, 1.0, 0.0], [0.5, 1.5], r"^xin is not ascending: xin\[0\] > xin\[1\]$"),
    ([0.0, 1.0, 2.0, 3.0, -1.0], [0.5], r"^xin is not ascending: xin\[3\] > xin\[4\]$"),
    # Disorder of xout among points outside the table, and after a point
    # that is not a number (which does not count against its neighbours).
    (XIN, [5.0, 6.0, 4.5], r"^xout is not ascending: xout\[1\] > xout\[2\]$"),
    (XIN, [0.5, float("nan"), 3.0, 1.0], r"^xout is not ascending: xout\[2\] > xout\[3\]$"),
    # Both disordered: the table is named.
    ([0.0, 2.0, 1.0, 4.0], [3.0, 0.5], r"^xin is not ascending: xin\[1\] > xin\[2\]$"),
])
def test_ordering_violations_raise(xin, xout, message):
    with pytest.raises(kestrane._kestrane_error, match=message):
        interp(xin, np.ones(len(xin)), xout)


@pytest.mark.parametrize("nin, xin", [(1, [0.0]), (0, [0.0]), (-1, [0.0, 1.0, 2.0])])
def test_table_of_fewer_than_two_points_raises(nin, xin):
    with pytest.raises(kestrane._kestrane_error, match=rf"nin={nin}\)$"):
        kestrane.pyfinterp(nin, xin, xin, 2, [0.0, 0.5])


def test_no_output_points():
    assert kestrane.pyfinterp(4, XIN, YIN, 0, [0.0]).shape == (0,)


def test_plain_entry_point_stays_in_bounds(lib):
    # A one-point table and an ordering violation through the C entry point:
    # nothing is read beyond the arrays, nothing is written, and the call returns.
    xin = np.array([1.0], np.float32)
    xout = np.array([2.0, 1.0], np.float32)
    yout = np.full(2, 3.0, np.float32)
    lib.pyfinterp(ctypes.byref(ctypes.c_int(1)), xin.ctypes.data_as(P), xin.ctypes.data_as(P),
                  ctypes.byref(ctypes.c_int(2)), xout.ctypes.data_as(P), yout.ctypes.data_as(P))
    np.testing.assert_array_equal(yout, [3.0, 3.0])
    xin = np.array(XIN, np.float32)
    yin = np.array(YIN, np.float32)
    lib.pyfinterp(ctypes.byref(ctypes.c_int(4)), xin.ctypes.data_as(P), yin.ctypes.data_as(P),
                  ctypes.byref(ctypes.c_int(2)), xout.ctypes.data_as(P), yout.ctypes.data_as(P))
    np.testing.assert_array_equal(yout, [3.0, 3.0])
