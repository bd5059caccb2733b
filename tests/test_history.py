"""Identical arguments give identical results, whatever was called before.

The caches are kept only for what the tolerances allow: psvoigt's widths
while sig and gam both stay within 1e-10 of the last refresh, and the
geometry of the newer FCJ form while twoth0, asym1 and asym2 all stay within
1e-6 of the last setup.  The point count of the newer form follows the gam of
every call, and a value that is not a number (or the first call after one)
always refreshes."""
import pickle
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import least_squares

import entry_points
import kestrane

F = np.float32
NAN = float("nan")
DTT = np.linspace(-0.3, 0.3, 601).astype(F)
CALL = (601, DTT, 30.0, 4.0, 0.3, 0.05)  # the newer form: ttheta, cdsig, cdgam, sph


def get_prof_val(lib, sig, gam, a1, twoth, twoth0):
    return entry_points.get_prof_val(sig, gam, a1, 0.0, twoth, twoth0)


# Histories before the call, each a list of module calls or scalar calls.
HISTORIES = {
    "another cdgam": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.05))],
    "a much smaller cdgam": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 0.01, 0.05))],
    "another geometry": [("pydpsvfcj", (601, DTT, 31.0, 4.0, 3.0, 0.05))],
    "another geometry, then a value-only call": [
        ("pydpsvfcj", (601, DTT, 120.0, 9.0, 1.0, 0.08)),
        ("pypsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.05))],
    "a value-only call with another cdgam": [("pypsvfcj", (3, DTT[:3], 30.0, 4.0, 3.0, 0.05))],
    "the scalar routine with another gam": [("scalar", (4e-4, 0.03, 0.05, 29.9, 30.0))],
    "the symmetric case": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.05)),
                           ("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.0))],
    "a geometry that is not a number": [("pydpsvfcj", (601, DTT, NAN, 4.0, 3.0, 0.05))],
    "a sph that is not a number": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, NAN))],
    "a cdgam that is not a number": [("pydpsvfcj", (601, DTT, 30.0, 4.0, NAN, 0.05))],
}


def elsewhere():
    """A setup at a geometry no test uses."""
    kestrane.pydpsvfcj(1, DTT[:1], 77.0, 1.0, 1.0, 0.01)


def replay(lib, history):
    elsewhere()  # so that the history makes the setup the call finds
    for name, args in history:
        if name == "scalar":
            get_prof_val(lib, *args)
        else:
            getattr(kestrane, name)(*args)


@pytest.fixture
def reference():
    """The call right after a setup of its own (fresh geometry, its own cdgam)."""
    elsewhere()
    value = kestrane.pypsvfcj(*CALL)
    elsewhere()
    return kestrane.pydpsvfcj(*CALL), value


@pytest.mark.parametrize("history", HISTORIES, ids=list(HISTORIES))
def test_fcj_result_after_any_history(lib, reference, history):
    deriv, value = reference
    for _ in range(2):  # the same history twice: the state it leaves repeats too
        replay(lib, HISTORIES[history])
        for got, want in zip(kestrane.pydpsvfcj(*CALL), deriv):
            np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
        replay(lib, HISTORIES[history])
        np.testing.assert_array_equal(kestrane.pypsvfcj(*CALL).view(np.uint32),
                                      value.view(np.uint32))


def test_fcj_scalar_routine_after_another_gam(lib):
    def one(gam):
        return entry_points.get_prof_val(4e-4, gam, 0.05, 0.0, 29.95, 30.0)

    one(0.001)
    get_prof_val(lib, 4e-4, 0.001, 0.06, 30.0, 77.0)  # a setup elsewhere
    alone = one(0.03)
    one(0.001)   # the same geometry with a count of 400
    assert one(0.03) == alone


def fit_width(start):
    """Least-squares fit of cdgam at a fixed position and cdsig, from start,
    to the profile of cdgam 0.3; the fit's first call makes the setup.
    Returns the fitted cdgam, the chi-squared of a fresh evaluation of it and
    the chi-squared the fit reports."""
    elsewhere()
    truth = kestrane.pypsvfcj(*CALL)
    elsewhere()

    def resid(p):
        return kestrane.pypsvfcj(601, DTT, 30.0, 4.0, float(p[0]), 0.05) - truth

    def jac(p):
        return kestrane.pydpsvfcj(601, DTT, 30.0, 4.0, float(p[0]), 0.05)[3][:, None]

    r = least_squares(resid, [start], jac=jac, bounds=([0.01], [10.0]), x_scale=[0.1],
                      xtol=1e-10, ftol=1e-12)
    elsewhere()
    chi2 = float(np.sum(resid(r.x) ** 2))
    return r.x[0], chi2, float(np.sum(r.fun ** 2))


def test_width_fit_converges_from_either_start():
    (g1, c1, f1), (g2, c2, f2) = fit_width(3.0), fit_width(0.2)
    assert g1 == pytest.approx(0.3, rel=1e-3) and g2 == pytest.approx(0.3, rel=1e-3)
    # The reported chi-squared is that of a fresh evaluation of the same parameters.
    assert f1 == c1 and f2 == c2


# ---- width cache: values that are not numbers ------------------------------

PSV = np.array([0.0, 0.01, -0.02, 0.05, 0.3], F)


def psv(sig, gam):
    return kestrane.pydpsvoigt(PSV.size, PSV, sig, gam)


def fresh_psv(sig, gam):
    kestrane.pypsvoigt(1, PSV[:1], 123.0, 45.0)
    return psv(sig, gam)


def test_first_call_of_a_process_with_the_load_time_widths():
    # sig = gam = -1 are the widths the cache holds before its first refresh.
    code = ("import kestrane, pickle, sys\n"
            "r = lambda: kestrane.pydpsvoigt(2, [0.0, 0.01], -1.0, -1.0)\n"
            "first = r(); kestrane.pypsvoigt(1, [0.0], 4.0, 3.0)\n"
            "sys.stdout.buffer.write(pickle.dumps((first, r())))\n")
    first, later = pickle.loads(subprocess.run([sys.executable, "-c", code], check=True,
                                               capture_output=True).stdout)
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(first, later))


@pytest.mark.parametrize("sig,gam,same_as", [
    (4.0, NAN, None),          # eta is not a number: every result is NaN
    (NAN, 3.0, (0.0, 3.0)),    # sig not a number takes the clamp of sqrt(sig)
    (NAN, NAN, None),
])
def test_psvoigt_width_not_a_number_refreshes(sig, gam, same_as):
    psv(4.0, 3.0)
    got = psv(sig, gam)
    if same_as is None:
        assert all(np.isnan(a).all() for a in got)
    else:
        for a, b in zip(got, fresh_psv(*same_as)):
            np.testing.assert_array_equal(a, b)
    # The next finite call is exact, whichever widths it has.
    for nxt in [(4.0, 3.0), (sig if sig == sig else 9.0, gam if gam == gam else 1.0)]:
        psv(sig, gam)
        after = psv(*nxt)
        for a, b in zip(after, fresh_psv(*nxt)):
            np.testing.assert_array_equal(a, b)


def test_fcj_geometry_not_a_number_refreshes():
    kestrane.pydpsvfcj(*CALL)
    for bad in [(601, DTT, 30.0, 4.0, 0.3, NAN), (601, DTT, NAN, 4.0, 0.3, 0.05)]:
        assert all(np.isnan(a).all() for a in kestrane.pydpsvfcj(*bad))
        assert np.isnan(kestrane.pypsvfcj(*bad)).all()


def test_older_form_geometry_not_a_number():
    kestrane.pydpsvfcjo(601, DTT, 30.0, 4.0, 3.0, 0.05)
    assert all(np.isnan(a).all() for a in kestrane.pydpsvfcjo(601, DTT, 30.0, 4.0, 3.0, NAN))
