"""Every array driver, bit for bit, against its plain scalar entry point
called point by point (tests/entry_points.py) with the same unit conversions;
numbers bit for bit, NaN as NaN.

One table row per driver: the scalar reference, the parameter sets and the
units.  The calls run in a fixed order that makes the shared caches refresh,
stay, and come back to earlier values; each driver call is followed by its
scalar reference, so both see the same cache state.
"""
import numpy as np
import pytest

import entry_points
import kestrane


def f32(v):
    return np.float32(v)


def same_bits(got, want):
    """Numbers bit for bit; a result that is not a number is NaN in both (its
    sign and payload are those of whichever operand the compiled code put
    first, so they belong to one binary, not to the formulas)."""
    got = np.ascontiguousarray(got, dtype=np.float32)
    want = np.ascontiguousarray(want, dtype=np.float32)
    assert got.shape == want.shape
    nan = np.isnan(got)
    bad = np.flatnonzero((nan != np.isnan(want)) | (~nan & (got.view(np.uint32) != want.view(np.uint32))))
    assert bad.size == 0, f"{bad.size} differing elements, first at {bad[0]}: {got[bad[0]]!r} vs {want[bad[0]]!r}"


# ---- scalar references: the loop of each driver, one scalar call per point ----

def ref_psvoigt(dtt, sig, gam):
    """pypsvoigt/pydpsvoigt: dx = 100 dtt in centidegrees, dprdt = 100 dprdx."""
    res = np.array([entry_points.psvoigt(f32(100.0) * t, sig, gam) for t in dtt], np.float32).T
    res[1] = res[1] * f32(100.0)
    return res


def ref_epsvoigt(dtt, alp, bet, sig, gam):
    """pyepsvoigt/pydepsvoigt: the caller's unit; every point sees gam floored."""
    return np.array([entry_points.epsvoigt(t, alp, bet, sig, gam)[0] for t in dtt], np.float32).T


def ref_psvfcjo(dtt, ttheta, sig, gam, sph):
    """pypsvfcjo/pydpsvfcjo: centidegrees, S/L = H/L = sph/2, dprdt = 100 dprdt."""
    tth, half = f32(100.0) * f32(ttheta), f32(0.5) * f32(sph)
    res = np.array([entry_points.psvfcjo(f32(100.0) * t, tth, sig, gam, half, half)[:5]
                    for t in dtt], np.float32).T
    res[1] = res[1] * f32(100.0)
    return res


def ref_psvfcj(dtt, ttheta, cdsig, cdgam, sph):
    """pypsvfcj/pydpsvfcj: degrees, sig = cdsig/10000, gam = cdgam/100,
    asym1 = sph, asym2 = 0, twoth = dtt + ttheta; prfunc/100, dprdt/100,
    sigpart/1e6, gampart/1e4, slpart = asym1part/100."""
    sig, gam = f32(cdsig) / f32(10000.0), f32(cdgam) / f32(100.0)
    keys = ("prfunc", "dprdt", "sigpart", "gampart", "asym1part")
    rows = [entry_points.get_prof_val(sig, gam, sph, 0.0, t + f32(ttheta), ttheta) for t in dtt]
    res = np.array([[r[k] for k in keys] for r in rows], np.float32).reshape(-1, 5).T
    return res / np.array([100.0, 100.0, 1e6, 1e4, 100.0], np.float32)[:, None]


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
    # Both sides of 90 degrees, the symmetric case sph = 0, gam <= 0, a
    # return to an earlier geometry, half-sets from 1 to 200 points (batches
    # of the driver of every width), and geometries that are not numbers.
    ("pypsvfcjo", "pydpsvfcjo", ref_psvfcjo, 0.2, [
        (30.0, 4.0, 3.0, 0.02), (150.0, 4.0, 3.0, 0.02), (30.0, 4.0, 3.0, 0.02),
        (90.0, 2.0, 1.0, 0.05), (20.0, 4.0, 0.0, 0.0), (45.0, 1.0, -0.5, 0.03),
        (8.0, 9.0, 2.0, 0.1), (170.0, 0.0, 1.0, 0.02), (30.0, 4.0, 3.0, 0.02),
        (5.0, 4.0, 1.0, 0.04), (3.0, 1.0, 0.5, 0.04), (100.0, 4.0, 3.0, 0.3),
        (60.0, 4.0, 3.0, -0.02), (30.0, 4.0, np.nan, 0.02), (np.nan, 4.0, 3.0, 0.02),
        (175.0, 4.0, 1.0, 0.04), (5.0, 4.0, 1.0, 0.04),
    ]),
    # The newer form (degrees), in the same spirit; its setup is reused within
    # 1e-6 of twoth0 and sph, which the order below steps inside and outside.
    ("pypsvfcj", "pydpsvfcj", ref_psvfcj, 0.2, [
        (30.0, 4.0, 3.0, 0.02), (150.0, 4.0, 3.0, 0.02), (30.0, 4.0, 3.0, 0.02),
        (90.0, 2.0, 1.0, 0.05), (20.0, 4.0, 0.0, 0.0), (45.0, 1.0, -0.5, 0.03),
        (8.0, 9.0, 2.0, 0.1), (170.0, 0.0, 1.0, 0.02), (5.0, 4.0, 1.0, 0.04),
        (3.0, 1.0, 0.5, 0.04), (100.0, 4.0, 3.0, 0.3), (60.0, 4.0, 3.0, -0.02),
        (30.0, 4.0, np.nan, 0.02), (np.nan, 4.0, 3.0, 0.02), (175.0, 4.0, 1.0, 0.04),
    ]),
    # Series and continued fractions of every depth (small and large alp),
    # hfunc's asymptotic branch (sharp exponentials), alp = 0 and widths that
    # are not numbers (results not numbers: formed again point by point).
    ("pyepsvoigt", "pydepsvoigt", ref_epsvoigt, 40.0, [
        (0.3, 0.05, 25.0, 2.0), (0.1, 0.02, 4.0, 0.0), (0.3, 0.05, 25.0, 2.0),
        (1.0, 0.5, 0.0, 3.0), (0.2, 0.2, 9.0, -1.0), (0.05, 0.01, 100.0, 20.0),
        (20.0, 5.0, 1.0, 0.0), (5.0, 2.0, 1.0, 0.5), (0.0, 0.05, 25.0, 2.0),
        (0.3, 0.05, -4.0, np.nan), (0.3, 0.05, 25.0, 2.0),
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
def test_drivers_equal_scalar_entry_point(value, deriv, reference, scale, params):
    fv = getattr(kestrane, value)
    fd = getattr(kestrane, deriv)
    for k, p in enumerate(params):
        n = COUNTS[k % len(COUNTS)]
        x = offsets(n, scale, k)
        # Derivatives first, then the value alone, then the reference: the
        # value-only driver runs on the cache the derivative driver left.
        got = fd(n, x, *p)
        got_value = fv(n, x, *p)
        want = reference(x, *p)
        for j, arr in enumerate(got):
            same_bits(arr, want[j])
        same_bits(got_value, want[0])


@pytest.mark.parametrize("value, deriv, reference, scale, params", FAMILIES,
                         ids=[f[0] for f in FAMILIES])
@pytest.mark.parametrize("n", COUNTS)
def test_every_point_count(value, deriv, reference, scale, params, n):
    """Block edges of the drivers (1, 255, 256, 257 ...) on a mixed peak."""
    p = params[0]
    x = offsets(n, scale, 100 + n)
    got = getattr(kestrane, deriv)(n, x, *p)
    want = reference(x, *p)
    for j, arr in enumerate(got):
        same_bits(arr, want[j])
    same_bits(getattr(kestrane, value)(n, x, *p), want[0])


def test_psvoigt_dense_sweep_of_the_exponential():
    """The Gaussian's exponent swept densely over [0, 20]: the block kernel's
    exponential must round exactly as expf everywhere the driver uses it."""
    sig, gam = 1.0, 0.0  # e = dx^2 / (2 s2) with fwhm = 2.35482 for gam = 0
    dtt = np.linspace(0.0, 0.0646, 20001).astype(np.float32)
    want = ref_psvoigt(dtt, sig, gam)
    same_bits(kestrane.pypsvoigt(dtt.size, dtt, sig, gam), want[0])
    got = kestrane.pydpsvoigt(dtt.size, dtt, sig, gam)
    for j, arr in enumerate(got):
        same_bits(arr, want[j])


@pytest.mark.parametrize("alp, bet, sig, gam", [
    (0.3, 0.05, 25.0, 2.0), (1.0, 0.5, 0.01, 0.1), (0.5, 0.5, 400.0, 40.0), (3.0, 1.0, 2.0, 8.0)])
def test_epsvoigt_dense_sweep_of_both_expint_forms(alp, bet, sig, gam):
    """Offsets swept densely, so that z1 = alp (dt + i fwhm/2) and z2 cross the
    borders between the series and the continued fraction and step through
    their depths; ascending and shuffled, so that the depth order of a block
    differs from the order of its points."""
    dt = np.linspace(-150.0, 150.0, 3001).astype(np.float32)
    shuffled = np.random.default_rng(7).permutation(dt)
    for x in (dt, shuffled):
        want = ref_epsvoigt(x, alp, bet, sig, gam)
        same_bits(kestrane.pyepsvoigt(x.size, x, alp, bet, sig, gam), want[0])
        for j, arr in enumerate(kestrane.pydepsvoigt(x.size, x, alp, bet, sig, gam)):
            same_bits(arr, want[j])


@pytest.mark.parametrize("alp, bet", [(0.3, 0.05), (2.0, 1.0), (40.0, 40.0)])
def test_epsvoigt_exponentials_across_the_edges_of_their_domains(alp, bet):
    """sig = 1 and gam floored give s2 close to 1, so x0 = -dt^2/(2 s2) runs
    densely through -20 and -75 on both sides of the peak, where h's e^x0 and
    e^(x0 + y^2) pass from the block's vector exponential to the library's
    expf and to 0 (both of h's forms, as y changes with alp).  Near -20 the
    Gaussian still shows beside the floored Lorentzian; near -75 it no longer
    does, and the sweep checks that nothing else changes there."""
    edges = (np.sqrt(40.0), np.sqrt(150.0))
    x = np.concatenate([np.linspace(s * e - 0.05, s * e + 0.05, 1001)
                        for e in edges for s in (-1.0, 1.0)]).astype(np.float32)
    want = ref_epsvoigt(x, alp, bet, 1.0, 0.0)
    same_bits(kestrane.pyepsvoigt(x.size, x, alp, bet, 1.0, 0.0), want[0])
    for j, arr in enumerate(kestrane.pydepsvoigt(x.size, x, alp, bet, 1.0, 0.0)):
        same_bits(arr, want[j])


# The newer FCJ form keeps its setup between calls: its geometry is reused
# while twoth0 and sph stay within 1e-6 of the last setup (the point count
# follows the gam of each call), refilled per point for the exact twoth0.  A sequence of
# driver calls must leave the state as the same sequence of scalar calls does,
# so both run the whole sequence from the same start (a setup at a geometry
# of its own) and every result is compared.  Half-sets of 1 to 200 points.
FCJ_START = (40.0, 4.0, 3.0, 0.07)
FCJ_SEQUENCE = [
    (5.0, 4.0, 1.0, 0.04),          # 90 half-set points
    (5.0, 4.0, 3.0, 0.04),          # cdgam alone: the geometry stays, 30 points
    (5.0, 9.0, 3.0, 0.04),          # cdsig alone: the same setup, new widths
    (3.0, 1.0, 0.5, 0.04),          # 200
    (10.0, 4.0, 3.0, 0.02),         # 3
    (30.0, 4.0, 3.0, 0.02),         # 1
    (150.0, 4.0, 3.0, 0.02),        # beyond 90 degrees
    (89.99, 4.0, 3.0, 0.02), (90.0, 4.0, 3.0, 0.02), (90.01, 4.0, 3.0, 0.02),
    (2.0, 4.0, 3.0, 0.05),
    (2.0000005, 4.0, 3.0, 0.05),    # twoth0 within 1e-6: setup kept, points refilled
    (2.0, 4.0, 3.0, 0.0500005),     # sph within 1e-6: setup kept
    (2.0, 4.0, 3.0, 0.05),
    (2.0, 4.0, 3.0, 0.0),           # symmetric: the setup stays for the next call
    (2.0, 4.0, 9.0, -0.0),
    (2.0, 4.0, 9.0, 0.05),          # the kept geometry with the count of cdgam = 9
    (20.0, 4.0, 0.0, 0.03), (45.0, 1.0, -0.5, 0.03),  # no Lorentzian: counted as 0.02 degrees
    (60.0, 4.0, 3.0, -0.02), (120.0, 4.0, 3.0, 0.3),
    (30.0, 4.0, np.nan, 0.02), (30.0, np.nan, 3.0, 0.02), (30.0, 4.0, 3.0, np.nan),
    (np.nan, 4.0, 3.0, 0.02), (30.0, 4.0, 3.0, 0.02),
    (5.0, 4.0, 1.0, 0.04),          # back to the first setup
]


def test_psvfcj_sequence_of_setups():
    ns = [3, 200, 1000, 2, 511, 513, 1, 64]
    calls = [(p, offsets(ns[k % len(ns)], 0.2, 200 + k)) for k, p in enumerate(FCJ_SEQUENCE)]
    ref_psvfcj(np.zeros(1, np.float32), *FCJ_START)
    got = []
    for p, x in calls:
        got.append((kestrane.pydpsvfcj(x.size, x, *p), kestrane.pypsvfcj(x.size, x, *p)))
    ref_psvfcj(np.zeros(1, np.float32), *FCJ_START)
    for (p, x), (deriv, value) in zip(calls, got):
        want = ref_psvfcj(x, *p)
        for j, arr in enumerate(deriv):
            same_bits(arr, want[j])
        same_bits(value, ref_psvfcj(x, *p)[0])
