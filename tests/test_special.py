"""erfc, the scaled complex exponential integral and hfunc, against independent mathematics."""

import math

import mpmath
import numpy as np
import pytest
from scipy import special

import entry_points

f32 = np.float32


@pytest.fixture(scope="module")
def gerfc():
    return entry_points.gerfc


@pytest.fixture(scope="module")
def expint():
    return entry_points.expint


@pytest.fixture(scope="module")
def hfunc():
    return entry_points.hfunc


def below(b):
    return float(np.nextafter(f32(b), f32(0)))


# ---- gerfc ----

# Each form of erfc with the relative accuracy it reaches.  Beyond 4 the error
# is that of e^(-x^2) taken of x^2 rounded to single precision: about x^2 eps.
GERFC_FORMS = [
    ("linear", 1e-13, below(1e-10), 1.2e-7),
    ("ratio", 1e-10, below(0.477), 2.5e-7),
    ("p1/q1", 0.477, 4.0, 1.2e-6),
    ("p2/q2", float(np.nextafter(f32(4), f32(5))), below(6.375), 4e-6),
]


@pytest.mark.parametrize("lo,hi,rtol", [f[1:] for f in GERFC_FORMS],
                         ids=[f[0] for f in GERFC_FORMS])
@pytest.mark.parametrize("sign", [1, -1])
def test_gerfc_matches_erfc(gerfc, lo, hi, rtol, sign):
    xs = np.concatenate([np.geomspace(lo, hi, 400) if lo < 1e-3 else np.linspace(lo, hi, 2001),
                         [lo, hi]]).astype(f32)
    for x in sign * xs.astype(np.float64):
        ref = math.erfc(x)
        assert abs(gerfc(x) - ref) <= rtol * ref, x


def test_gerfc_exact_values(gerfc):
    assert gerfc(0.0) == 1.0 and gerfc(-0.0) == 1.0
    for x in (6.375, 7.0, 1e30, math.inf):
        assert gerfc(x) == 0.0
        assert gerfc(-x) == 2.0
    assert gerfc(math.nan) == 2.0
    # Just below 6.375 the tail form still gives erfc, about 2e-19.
    x = below(6.375)
    assert gerfc(x) == pytest.approx(math.erfc(x), rel=4e-6)


def test_gerfc_reflection(gerfc):
    for x in np.linspace(1e-9, 6.37, 3001).astype(f32):
        neg = f32(gerfc(-float(x)))
        refl = f32(2) - f32(gerfc(float(x)))
        assert abs(neg - refl) <= np.spacing(refl), x


# ---- expint ----

def reference_f(z):
    z = mpmath.mpc(float(f32(z.real)), float(f32(z.imag)))
    return complex(mpmath.exp(z) * mpmath.e1(z))


def expint_rtol(z):
    """Relative accuracy of e^z E1(z) by region of z.

    Series, Re z >= 0: its terms reach about e^|z| while E1(z) is about
    e^(-z)/z, so rounding grows as e^(|z| + Re z), to 2e-4 near z = 4.  Series
    in the negative strip: up to 137 nested steps of rounding.  Continued
    fraction: its truncation is largest at the strip's edge (about 2e-6).
    """
    r = abs(z)
    if r < 4:
        return 2.5e-7 * math.exp(r + z.real) if z.real >= 0 else 1e-5
    if z.real < 0 and abs(z.imag) < 0.125 * z.real + 4:
        return 5e-5
    return 3e-6


def expint_points():
    rng = np.random.default_rng(7)
    disc = [r * np.exp(1j * t) for r in np.linspace(0.05, 3.99, 40)
            for t in np.linspace(-np.pi, np.pi, 37)]
    strip = [complex(x, y) for x in np.linspace(-31.9, -3, 59)
             for y in np.linspace(0, 0.125 * x + 4, 6)[:-1]]
    edges = [complex(x, 0.125 * x + 4 + d) for x in np.linspace(-32, 0, 65) for d in (0, 0.02, 0.3)]
    far = [complex(x, y) for x, y in zip(rng.uniform(-80, 80, 600), rng.uniform(-80, 80, 600))]
    rim = [r * np.exp(1j * t) for r in (4.0, 4.05, 5.0) for t in np.linspace(-np.pi, np.pi, 37)]
    return disc + strip + edges + far + rim


def test_expint_matches_mpmath(expint):
    for z in expint_points():
        z = complex(f32(z.real), f32(z.imag))
        ref = reference_f(z)
        err = abs(expint(z.real, z.imag) - ref) / abs(ref)
        assert err <= expint_rtol(z), (z, err)


# Arguments where the fixed depths are smallest for what they must reach:
# the edges of the disc and of the strip, the deepest fractions near
# Re z = -29, short fractions for large |z| and just past the strip's end.
@pytest.mark.parametrize("z", [
    3.9, 2.5, -8 + 2.9j, 3.99j, -31.9 + 0.01j,          # series, M = 26, 22, 46, 26, 138
    4, 4j, -4, -8 + 3j, -40 + 0.1j, 100, 300 + 1j,     # fraction, 35, 35, 35, 20, 38, 4, 3 steps
    -29 + 0.375j, -29.37 + 0.329j, -32, -32.5 + 0.001j,  # fraction, about 340 to 370 and 100 steps
    1 + 1j, 5 + 5j, -3 + 4j, 3.2 - 2.4j,
])
def test_expint_depth_edges(expint, z):
    z = complex(z)
    ref = reference_f(z)
    assert abs(expint(z.real, z.imag) - ref) <= expint_rtol(z) * abs(ref)


@pytest.mark.parametrize("z", [(0, 0), (math.nan, 0), (0, math.nan), (math.inf, 0),
                               (-math.inf, 0), (0, math.inf), (math.inf, -math.inf)])
def test_expint_nonfinite_arguments_return(expint, z):
    # z = 0 and non-finite arguments end, promptly, in a non-finite value.
    v = expint(*z)
    assert not (math.isfinite(v.real) and math.isfinite(v.imag))


# ---- hfunc ----

def h_exact(x, y):
    return math.exp(x) * special.erfcx(y)


def dhdy_exact(x, y):
    return math.exp(x) * (2 * y * special.erfcx(y) - 2 / math.sqrt(math.pi))


def h_asym(x, y):
    s = math.sqrt(y * y + 4 / math.pi)
    h = math.exp(x) * (2 / math.sqrt(math.pi)) / (y + s)
    return h, -h / s


@pytest.mark.parametrize("x", [0.0, -3.0, -40.0])
def test_hfunc_erfc_branches(hfunc, x):
    for y in np.concatenate([np.linspace(-8, below(6), 701), [-6.375, below(6)]]).astype(f32):
        y = float(y)
        h, d = hfunc(x, y)
        # x + y^2 is rounded before its exponential: relative error up to |x + y^2| eps.
        rtol = 5e-6 + 1.2e-7 * abs(x + y * y)
        assert h == pytest.approx(h_exact(x, y), rel=rtol), y
        scale = abs(2 * y * h) + 1.13 * math.exp(x)
        assert abs(d - dhdy_exact(x, y)) <= rtol * scale, y


@pytest.mark.parametrize("x", [0.0, -5.0])
def test_hfunc_asymptotic_branch(hfunc, x):
    for y in (6.0, 6.5, 20.0, 1e3):
        h, d = hfunc(x, y)
        ha, da = h_asym(x, y)
        assert h == pytest.approx(ha, rel=1e-6) and d == pytest.approx(da, rel=1e-6)
        # the approximation lies above exp(x) erfcx(y) by about 0.18/y^2
        assert -1e-6 < h / h_exact(x, y) - 1 < 0.19 / y ** 2 + 1e-6
    # on request for every y, negative ones included
    for y in (-3.0, 0.0, 2.0):
        h, d = hfunc(x, y, 1)
        ha, da = h_asym(x, y)
        assert h == pytest.approx(ha, rel=1e-6) and d == pytest.approx(da, rel=1e-6)
    # any other iasym than 1 leaves the branch to y
    assert hfunc(x, 2.0, 2) == hfunc(x, 2.0, 0)


def test_hfunc_switches_at_six(hfunc):
    h6, _ = hfunc(0.0, 6.0)
    hb, _ = hfunc(0.0, below(6))
    assert h6 == pytest.approx(h_asym(0.0, 6.0)[0], rel=1e-6)
    assert hb == pytest.approx(h_exact(0.0, below(6)), rel=1e-5)
    assert h6 / hb - 1 > 3e-3  # the 0.5 % step between the forms


def test_hfunc_exponent_floor(hfunc):
    # x + y^2 <= -75: nothing left
    assert hfunc(-80.0, 2.0) == (0.0, 0.0)
    assert hfunc(-130.0, -7.0) == (0.0, 0.0)
    assert hfunc(-80.0, 7.0) == (0.0, 0.0)
    # x <= -75 < x + y^2: the exp(x) term of dh/dy is dropped
    h, d = hfunc(-76.0, 1.5)
    assert h == pytest.approx(h_exact(-76.0, 1.5), rel=1e-5)
    assert d == pytest.approx(2 * 1.5 * h, rel=1e-6)
