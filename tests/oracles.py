"""Independent float64 models the tests check the module against: the TCH
pseudo-Voigt and its widths, and the quadrature size table with the rule that
picks a point count.  Written from the mathematics, never from the module's
output."""
import math

import numpy as np

# TCH width coefficients c1..c6.
COFT = (1.0, 2.69269, 2.42843, 4.47163, 0.07842, 1.0)

# Allowed Gauss-Legendre point counts of the FCJ forms, ascending.
SIZES = [2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 40, 50, 60, 70, 80, 90,
         100, 110, 120, 140, 160, 180, 200, 220, 240, 260, 280, 300, 400]

FWHM_PER_SIGMA = 2.35482


def tch_widths(sig, gam, sqrt_floor=1e-3, gam_floor=None):
    """Widths of the TCH pseudo-Voigt (scalars) and the factors of its
    parameter derivatives: sqrt(sig) floored at sqrt_floor (sig negative or
    zero included), gam at gam_floor when one is given.  Returns
    (sqrt(sig), fwhm, frac, eta, dedf, dfdg, dfdl)."""
    sq = max(math.sqrt(sig) if sig > 0 else 0.0, sqrt_floor)
    g = FWHM_PER_SIGMA * sq
    l = gam if gam_floor is None else max(gam, gam_floor)
    sumhm = sum(COFT[k] * g ** (5 - k) * l ** k for k in range(6))
    dsdg = sum((5 - k) * COFT[k] * g ** (4 - k) * l ** k for k in range(5))
    dsdl = sum(k * COFT[k] * g ** (5 - k) * l ** (k - 1) for k in range(1, 6))
    fwhm = sumhm ** 0.2
    frac = l / fwhm
    eta = 1.36603 * frac - 0.47719 * frac ** 2 + 0.11116 * frac ** 3
    dedf = 1.36603 - 0.95438 * frac + 0.33348 * frac ** 2
    dfdg = 0.2 * dsdg * fwhm / sumhm
    dfdl = 0.2 * dsdl * fwhm / sumhm
    return sq, fwhm, frac, eta, dedf, dfdg, dfdl


def tch_width(sig, gam, sqrt_floor=1e-3, gam_floor=None):
    """Common full width at half maximum and Lorentzian fraction."""
    _, fwhm, _, eta, _, _, _ = tch_widths(sig, gam, sqrt_floor, gam_floor)
    return fwhm, eta


def pseudo_voigt(dx, sig, gam, sqrt_floor=1e-3, frozen_tail=True):
    """The unit-area TCH pseudo-Voigt eta L + (1 - eta) G at the offsets dx;
    with frozen_tail the Gaussian keeps its value at dx^2 / (2 s^2) = 20
    beyond that, as the module's profile does."""
    fwhm, eta = tch_width(sig, gam, sqrt_floor)
    dx = np.asarray(dx, dtype=np.float64)
    lor = (2 * fwhm / np.pi) / (4 * dx ** 2 + fwhm ** 2)
    s2 = (fwhm / FWHM_PER_SIGMA) ** 2
    e = dx ** 2 / (2 * s2)
    if frozen_tail:
        e = np.minimum(e, 20.0)
    gau = FWHM_PER_SIGMA * np.exp(-e) / (math.sqrt(2 * np.pi) * fwhm)
    return eta * lor + (1 - eta) * gau


def size_for(wanted):
    """The first size not below the wanted count truncated toward zero; 400
    above 300."""
    k = int(wanted)
    return next((n for n in SIZES[:-1] if n >= k), SIZES[-1])


def point_count(span, gam, without):
    """Points of an FCJ quadrature over span: three per Lorentzian width gam
    (in the unit of span), or `without` per unit of span when gam <= 0."""
    return size_for(3 * span / gam if gam > 0 else span * without)
