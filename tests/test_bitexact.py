"""Every array driver, bit for bit, against its plain scalar entry point
called point by point (through ctypes) with the same unit conversions.

One table row per driver: the scalar reference, the parameter sets and the
units.  The calls run in a fixed order that makes the shared caches refresh,
stay, and come back to earlier values; each driver call is followed by its
scalar reference, so both see the same cache state.
"""
import ctypes

import numpy as np
import pytest

import kestrane

F = ctypes.c_float
I = ctypes.c_int


def f32(v):
    return np.float32(v)


def same_bits(got, want):
    got = np.ascontiguousarray(got, dtype=np.float32)
    want = np.ascontiguousarray(want, dtype=np.float32)
    assert got.shape == want.shape
    bad = np.flatnonzero(got.view(np.uint32) != want.view(np.uint32))
    assert bad.size == 0, f"{bad.size} differing elements, first at {bad[0]}: {got[bad[0]]!r} vs {want[bad[0]]!r}"


# ---- scalar references: the loop of each driver, one scalar call per point ----

def ref_psvoigt(lib, dtt, sig, gam):
    """pypsvoigt/pydpsvoigt: dx = 100 dtt in centidegrees, dprdt = 100 dprdx."""
    s, g = F(sig), F(gam)
    outs = [F() for _ in range(4)]
    res = np.empty((4, dtt.size), np.float32)
    for i, t in enumerate(dtt):
        dx = F(f32(100.0) * t)
        lib.psvoigt(ctypes.byref(dx), ctypes.byref(s), ctypes.byref(g), *map(ctypes.byref, outs))
        res[:, i] = [o.value for o in outs]
    res[1] = res[1] * f32(100.0)
    return res


def ref_epsvoigt(lib, dtt, alp, bet, sig, gam):
    """pyepsvoigt/pydepsvoigt: the caller's unit; gam is floored in place once."""
    a, b, s, g = F(alp), F(bet), F(sig), F(gam)
    outs = [F() for _ in range(6)]
    res = np.empty((6, dtt.size), np.float32)
    for i, t in enumerate(dtt):
        dt = F(t)
        lib.epsvoigt(ctypes.byref(dt), ctypes.byref(a), ctypes.byref(b), ctypes.byref(s),
                     ctypes.byref(g), *map(ctypes.byref, outs))
        res[:, i] = [o.value for o in outs]
    return res


def ref_psvfcjo(lib, dtt, ttheta, sig, gam, sph):
    """pypsvfcjo/pydpsvfcjo: centidegrees, S/L = H/L = sph/2, dprdt = 100 dprdt."""
    tth, s, g, half = F(f32(100.0) * f32(ttheta)), F(sig), F(gam), F(f32(0.5) * f32(sph))
    outs = [F() for _ in range(6)]
    res = np.empty((5, dtt.size), np.float32)
    for i, t in enumerate(dtt):
        dx = F(f32(100.0) * t)
        lib.psvfcjo(ctypes.byref(dx), ctypes.byref(tth), ctypes.byref(s), ctypes.byref(g),
                    ctypes.byref(half), ctypes.byref(half), *map(ctypes.byref, outs))
        res[:, i] = [o.value for o in outs[:5]]
    res[1] = res[1] * f32(100.0)
    return res


# ---- the table ----

# Offsets in degrees or the caller's unit, scaled per family; the specials
# are appended to every array of more than 8 points.
SPECIALS = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e30, -1e-30], np.float32)

# (value driver, derivative driver, scalar reference, offset scale,
#  parameter sets in calling order).  Orders repeat sets and step within the
#  1e-10 tolerance of the width cache, so refreshes, stays and returns happen.
FAMILIES = [
    ("pypsvoigt", "pydpsvoigt", ref_psvoigt, 0.05, [
        (4.0, 3.0), (10.0, 0.0), (4.0, 3.0), (4.0, 3.0), (0.5, 8.0), (25.0, 12.0),
        (0.0, 0.0), (-1.0, 2.0), (3.0, -0.5), (1.0, -3.0), (2.0, -1e-7), (1e-9, 1e-9),
        (1e-11, 5e-11), (5e-11, 8e-11), (1.0, 1e-7), (np.nan, 1.0), (1.0, np.inf),
    ]),
    # Both sides of 90 degrees, the symmetric case sph = 0, gam <= 0, and a
    # return to an earlier geometry.
    ("pypsvfcjo", "pydpsvfcjo", ref_psvfcjo, 0.2, [
        (30.0, 4.0, 3.0, 0.02), (150.0, 4.0, 3.0, 0.02), (30.0, 4.0, 3.0, 0.02),
        (90.0, 2.0, 1.0, 0.05), (20.0, 4.0, 0.0, 0.0), (45.0, 1.0, -0.5, 0.03),
        (8.0, 9.0, 2.0, 0.1), (170.0, 0.0, 1.0, 0.02), (30.0, 4.0, 3.0, 0.02),
    ]),
    ("pyepsvoigt", "pydepsvoigt", ref_epsvoigt, 40.0, [
        (0.3, 0.05, 25.0, 2.0), (0.1, 0.02, 4.0, 0.0), (0.3, 0.05, 25.0, 2.0),
        (1.0, 0.5, 0.0, 3.0), (0.2, 0.2, 9.0, -1.0), (0.05, 0.01, 100.0, 20.0),
    ]),
]

COUNTS = [1, 7, 255, 256, 257, 1000]


def offsets(n, scale, seed):
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal(n) * scale).astype(np.float32)
    if n > len(SPECIALS) + 1:
        x[-len(SPECIALS):] = SPECIALS
    return x


@pytest.mark.parametrize("value, deriv, reference, scale, params", FAMILIES,
                         ids=[f[0] for f in FAMILIES])
def test_drivers_equal_scalar_entry_point(lib, value, deriv, reference, scale, params):
    if not hasattr(kestrane, value):
        pytest.skip(f"{value} not built")
    fv = getattr(kestrane, value)
    fd = getattr(kestrane, deriv)
    for k, p in enumerate(params):
        n = COUNTS[k % len(COUNTS)]
        x = offsets(n, scale, k)
        # Derivatives first, then the value alone, then the reference: the
        # value-only driver runs on the cache the derivative driver left.
        got = fd(n, x, *p)
        got_value = fv(n, x, *p)
        want = reference(lib, x, *p)
        for j, arr in enumerate(got):
            same_bits(arr, want[j])
        same_bits(got_value, want[0])


@pytest.mark.parametrize("value, deriv, reference, scale, params", FAMILIES,
                         ids=[f[0] for f in FAMILIES])
@pytest.mark.parametrize("n", COUNTS)
def test_every_point_count(lib, value, deriv, reference, scale, params, n):
    """Block edges of the drivers (1, 255, 256, 257 ...) on a mixed peak."""
    if not hasattr(kestrane, value):
        pytest.skip(f"{value} not built")
    p = params[0]
    x = offsets(n, scale, 100 + n)
    got = getattr(kestrane, deriv)(n, x, *p)
    want = reference(lib, x, *p)
    for j, arr in enumerate(got):
        same_bits(arr, want[j])
    same_bits(getattr(kestrane, value)(n, x, *p), want[0])


def test_psvoigt_dense_sweep_of_the_exponential(lib):
    """The Gaussian's exponent swept densely over [0, 20]: the block kernel's
    exponential must round exactly as expf everywhere the driver uses it."""
    sig, gam = 1.0, 0.0  # e = dx^2 / (2 s2) with fwhm = 2.35482 for gam = 0
    dtt = np.linspace(0.0, 0.0646, 20001).astype(np.float32)
    want = ref_psvoigt(lib, dtt, sig, gam)
    same_bits(kestrane.pypsvoigt(dtt.size, dtt, sig, gam), want[0])
    got = kestrane.pydpsvoigt(dtt.size, dtt, sig, gam)
    for j, arr in enumerate(got):
        same_bits(arr, want[j])
