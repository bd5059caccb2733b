"""What a user would write instead of kestrane: the same formulas as NumPy
float64 (and SciPy) array expressions.  Each is checked against the module in
run.py before it is timed, so that the comparison is between equal results.
"""
import os
import sys

import numpy as np
from scipy import special

# The float64 widths the tests check the module against.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from oracles import tch_widths  # noqa: E402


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


# ---- time-of-flight: the pseudo-Voigt convolved with back-to-back exponentials ----

def epsvoigt_parts(dt, alp, bet, sig, gam):
    """G = N [h(x0, y1) + h(x0, y2)] with h(x, y) = e^(x + y^2) erfc(y), and
    L = -(2N/pi) Im[f(z1) + f(z2)] with f(z) = e^z E1(z), in float64, with the
    quantities the derivatives need."""
    sq, fwhm, frac, eta, dedf, dfdg, dfdl = tch_widths(sig, gam, 1e-5, 1e-5)
    x = np.asarray(dt, dtype=np.float64)
    a, b = float(alp), float(bet)
    s2 = (fwhm / 2.35482) ** 2
    n = 0.5 * a * b / (a + b)
    w = np.sqrt(2.0 * s2)
    x0 = -x * x / (2.0 * s2)
    y1 = (x + a * s2) / w
    y2 = (b * s2 - x) / w
    h1 = np.exp(x0 + y1 * y1) * special.erfc(y1)
    h2 = np.exp(x0 + y2 * y2) * special.erfc(y2)
    z1 = a * (x + 0.5j * fwhm)
    z2 = b * (-x + 0.5j * fwhm)
    f1 = np.exp(z1) * special.exp1(z1)
    f2 = np.exp(z2) * special.exp1(z2)
    return dict(sq=sq, fwhm=fwhm, frac=frac, eta=eta, dedf=dedf, dfdg=dfdg, dfdl=dfdl,
                x=x, a=a, b=b, s2=s2, n=n, w=w, x0=x0, y1=y1, y2=y2, h1=h1, h2=h2, f1=f1, f2=f2,
                gau=n * (h1 + h2), lor=-(2.0 * n / np.pi) * (f1.imag + f2.imag))


def pyepsvoigt(dt, alp, bet, sig, gam):
    """As kestrane.pyepsvoigt."""
    p = epsvoigt_parts(dt, alp, bet, sig, gam)
    return p["eta"] * p["lor"] + (1.0 - p["eta"]) * p["gau"]


def pydepsvoigt(dt, alp, bet, sig, gam):
    """As kestrane.pydepsvoigt: the value and its derivatives in dt, alp,
    bet, sig and gam, with dh/dy = 2 y h - (2/sqrt(pi)) e^x and
    f'(z) = f(z) - 1/z."""
    p = epsvoigt_parts(dt, alp, bet, sig, gam)
    x, a, b, n, w, s2, fwhm = p["x"], p["a"], p["b"], p["n"], p["w"], p["s2"], p["fwhm"]
    eta, gau, lor, f1, f2 = p["eta"], p["gau"], p["lor"], p["f1"], p["f2"]
    ex0 = 2.0 / np.sqrt(np.pi) * np.exp(p["x0"])
    dh1 = 2.0 * p["y1"] * p["h1"] - ex0
    dh2 = 2.0 * p["y2"] * p["h2"] - ex0
    ome = 1.0 - eta
    dgdt = n * (a * p["h1"] - b * p["h2"])
    dgda = 0.5 * w * n * dh1 + 2.0 * n * gau / (a * a)
    dgdb = 0.5 * w * n * dh2 + 2.0 * n * gau / (b * b)
    a1 = (a * s2 - x) / (2.0 * w * s2)
    b1 = (b * s2 + x) / (2.0 * w * s2)
    dgdf = 2.0 * (n * (dh1 * a1 + dh2 * b1) - p["x0"] / s2 * gau) * fwhm / 2.35482 ** 2
    dldt = 2.0 * n / np.pi * (b * f2.imag - a * f1.imag)
    dldf = n / np.pi * (-a * f1.real - b * f2.real)
    dlda = 2.0 * n / np.pi * (-x * f1.imag - 0.5 * fwhm * f1.real) + 2.0 * n * lor / (a * a)
    dldb = 2.0 * n / np.pi * (x * f2.imag - 0.5 * fwhm * f2.real) + 2.0 * n * lor / (b * b)
    dpdf = eta * dldf + ome * dgdf
    lmg = lor - gau
    prfunc = eta * lor + ome * gau
    dprdt = -ome * dgdt - eta * dldt
    alppart = ome * dgda + eta * dlda
    betpart = ome * dgdb + eta * dldb
    sigpart = (-(p["frac"] * p["dfdg"] / fwhm) * p["dedf"] * lmg + p["dfdg"] * dpdf) * 0.5 * 2.35482 / p["sq"]
    gampart = (1.0 - p["frac"] * p["dfdl"]) / fwhm * p["dedf"] * lmg + p["dfdl"] * dpdf
    return prfunc, dprdt, alppart, betpart, sigpart, gampart
