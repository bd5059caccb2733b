"""What a user would write instead of kestrane: the same formulas as NumPy
float64 (and SciPy) array expressions.  Each is checked against the module in
run.py before it is timed, so that the comparison is between equal results.
"""
import numpy as np

# TCH width coefficients c1..c6.
COFT = (1.0, 2.69269, 2.42843, 4.47163, 0.07842, 1.0)


def tch_widths(sig, gam):
    """Widths of the TCH pseudo-Voigt (scalars): fwhm, eta and the factors
    of the parameter derivatives."""
    sq = max(np.sqrt(sig) if sig > 0 else 0.0, 0.001)
    g = 2.35482 * sq
    l = gam
    sumhm = sum(COFT[k] * g ** (5 - k) * l ** k for k in range(6))
    dsdg = sum((5 - k) * COFT[k] * g ** (4 - k) * l ** k for k in range(5))
    dsdl = sum(k * COFT[k] * g ** (5 - k) * l ** (k - 1) for k in range(1, 6))
    fwhm = sumhm ** 0.2
    frac = gam / fwhm
    eta = 1.36603 * frac - 0.47719 * frac ** 2 + 0.11116 * frac ** 3
    dedf = 1.36603 - 0.95438 * frac + 0.33348 * frac ** 2
    dfdg = 0.2 * dsdg * fwhm / sumhm
    dfdl = 0.2 * dsdl * fwhm / sumhm
    return sq, fwhm, frac, eta, dedf, dfdg, dfdl


def psvoigt_value(dx, sig, gam):
    """The pseudo-Voigt value at the offsets dx (float64 array)."""
    _, fwhm, _, eta, _, _, _ = tch_widths(sig, gam)
    lor = (2.0 * fwhm / np.pi) / (4.0 * dx * dx + fwhm * fwhm)
    s2 = (fwhm / 2.35482) ** 2
    e = np.minimum(0.5 * dx * dx / s2, 20.0)
    gau = 2.35482 * np.exp(-e) / (2.5066283 * fwhm)
    return eta * lor + (1.0 - eta) * gau


def psvoigt_deriv(dx, sig, gam):
    """The value and its derivatives in dx, sig and gam (float64 arrays)."""
    sq, fwhm, frac, eta, dedf, dfdg, dfdl = tch_widths(sig, gam)
    dx2 = dx * dx
    c = 4.0 * dx2 + fwhm * fwhm
    lor = (2.0 * fwhm / np.pi) / c
    dlordx = -8.0 * dx * lor / c
    dlordfw = (8.0 * dx2 - 2.0 * fwhm * fwhm) / (c * c * np.pi)
    s2 = (fwhm / 2.35482) ** 2
    e = 0.5 * dx2 / s2
    inside = e < 20.0
    gau = 2.35482 * np.exp(-np.minimum(e, 20.0)) / (2.5066283 * fwhm)
    h = np.where(inside, 0.5 - e, -19.5)
    prfunc = eta * lor + (1.0 - eta) * gau
    dprdx = eta * dlordx - (1.0 - eta) * gau * dx / s2
    dpdf = eta * dlordfw - 2.0 * (1.0 - eta) * gau * h / fwhm
    lmg = lor - gau
    sigpart = (-(frac * dfdg / fwhm) * dedf * lmg + dfdg * dpdf) * 0.5 * 2.35482 / sq
    gampart = (1.0 - frac * dfdl) / fwhm * dedf * lmg + dfdl * dpdf
    return prfunc, dprdx, sigpart, gampart


def pypsvoigt(dtt, sig, gam):
    """As kestrane.pypsvoigt: offsets in degrees, widths in centidegrees."""
    return psvoigt_value(100.0 * np.asarray(dtt, dtype=np.float64), sig, gam)


def pydpsvoigt(dtt, sig, gam):
    """As kestrane.pydpsvoigt: dprdt per degree of dtt."""
    p, d, s, g = psvoigt_deriv(100.0 * np.asarray(dtt, dtype=np.float64), sig, gam)
    return p, 100.0 * d, s, g
