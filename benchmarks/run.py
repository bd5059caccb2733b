"""Side-by-side benchmarks of the kestrane routines.

    python benchmarks/run.py [--json out.json] [--quick]

Every figure is measured in this one process, each routine next to what it
is compared with, so the ratios are the results; absolute times depend on
the machine.  Routines not present in the installed module are skipped.
See benchmarks/README.md for the rows.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import sys
import time

import numpy as np

import kestrane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402

SIZES = (10 ** 3, 10 ** 5, 10 ** 6)
ROUNDS = 3  # alternating measurements of a routine and what it is compared with

# Peak parameters of the timed calls: a mixed pseudo-Voigt (centidegrees).
SIG, GAM = 4.0, 3.0
# FCJ geometry: peak position (degrees), widths as the drivers take them, (S+H)/L.
TTHETA, SPH = 30.0, 0.02
# Time-of-flight: exponentials per unit, Gaussian variance and Lorentzian width.
ALP, BET, TSIG, TGAM = 0.3, 0.05, 25.0, 2.0


def offsets(name, n):
    """Offsets spanning the peak, so that nearly every point needs the
    Gaussian's exponential (the most expensive case)."""
    if name in ("pyepsvoigt", "pydepsvoigt"):
        return np.linspace(-30.0, 60.0, n).astype(np.float32)
    if name in ("pypsvfcj", "pydpsvfcj", "pypsvfcjo", "pydpsvfcjo"):
        return np.linspace(-0.4, 0.2, n).astype(np.float32)
    return np.linspace(-0.12, 0.12, n).astype(np.float32)


# name -> (arguments after npts and dtt, reference or None)
PROFILES = {
    "pypsvoigt": ((SIG, GAM), reference.pypsvoigt),
    "pydpsvoigt": ((SIG, GAM), reference.pydpsvoigt),
    "pypsvfcj": ((TTHETA, SIG, GAM, SPH), None),
    "pydpsvfcj": ((TTHETA, SIG, GAM, SPH), None),
    "pypsvfcjo": ((TTHETA, SIG, GAM, SPH), None),
    "pydpsvfcjo": ((TTHETA, SIG, GAM, SPH), None),
    "pyepsvoigt": ((ALP, BET, TSIG, TGAM), getattr(reference, "pyepsvoigt", None)),
    "pydepsvoigt": ((ALP, BET, TSIG, TGAM), getattr(reference, "pydepsvoigt", None)),
}

# The FCJ forms and the pseudo-Voigt routine of the same kind (value or
# derivatives) whose cost per point is the floor of their quadrature.
FCJ_FLOOR = {"pypsvfcj": "pypsvoigt", "pydpsvfcj": "pydpsvoigt",
             "pypsvfcjo": "pypsvoigt", "pydpsvfcjo": "pydpsvoigt"}


def best_time(fn, budget):
    """Seconds per call: the best of five runs of enough calls to fill the budget."""
    fn()
    number = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        t = time.perf_counter() - t0
        if t >= budget / 5 or number >= 1 << 20:
            break
        number *= 4
    best = t / number
    for _ in range(4):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def present(name):
    return hasattr(kestrane, name)


def one_point_calls():
    """(name, zero-argument call with one point) for every routine present."""
    one = np.zeros(1, np.float32)
    calls = []
    for name, (extra, _) in PROFILES.items():
        if present(name):
            f = getattr(kestrane, name)
            calls.append((name, lambda f=f, extra=extra: f(1, one, *extra)))
    if present("pygauleg"):
        calls.append(("pygauleg", lambda: kestrane.pygauleg(-1.0, 1.0, 1)))
    if present("pyfinterp"):
        xin = np.array([0.0, 1.0], np.float32)
        yin = np.array([1.0, 2.0], np.float32)
        xo = np.array([0.5], np.float32)
        calls.append(("pyfinterp", lambda: kestrane.pyfinterp(2, xin, yin, 1, xo)))
    return calls


def overhead_rows(budget):
    a = np.zeros(1, np.float32)
    rows = []
    for name, call in one_point_calls():
        # The ufunc is timed next to each routine, so drifts of the machine cancel.
        t_add = t = float("inf")
        for _ in range(ROUNDS):
            t_add = min(t_add, best_time(lambda: np.add(a, a), budget))
            t = min(t, best_time(call, budget))
        rows.append({"routine": name, "ns_per_call": t * 1e9, "numpy_add_ns": t_add * 1e9,
                     "ratio": t / t_add})
    return rows


def max_rel_error(got, want):
    """Largest difference relative to the largest magnitude of the reference."""
    got = np.asarray(got, np.float64)
    want = np.asarray(want, np.float64)
    scale = np.max(np.abs(want))
    return float(np.max(np.abs(got - want)) / scale) if scale > 0 else float(np.max(np.abs(got)))


def tolerance(name):
    """Agreement asked of a reference: single precision for the values; the
    derivatives of the time-of-flight profile subtract nearly equal terms
    (dh/dy = 2 y h - (2/sqrt(pi)) e^x) and keep a few bits less."""
    return 1e-4 if name == "pydepsvoigt" else 1e-5


def check_reference(name, ref, extra):
    """The reference against the module on 2001 points; returns the worst
    relative difference over all results."""
    x = offsets(name, 2001)
    got = getattr(kestrane, name)(x.size, x, *extra)
    want = ref(x, *extra)
    if not isinstance(got, tuple):
        got, want = (got,), (want,)
    return max(max_rel_error(g, w) for g, w in zip(got, want))


def throughput_rows(budget, sizes):
    rows = []
    for name, (extra, ref) in PROFILES.items():
        if not present(name):
            continue
        f = getattr(kestrane, name)
        row = {"routine": name, "ns_per_point": {}, "reference_ns_per_point": {}, "speedup": {}}
        if ref is not None:
            row["reference_max_rel_error"] = check_reference(name, ref, extra)
        for n in sizes:
            x = offsets(name, n)
            # Module and reference in alternation, the best of each kept,
            # so that a busy spell of the machine does not favour either.
            t = tr = float("inf")
            for _ in range(ROUNDS):
                t = min(t, best_time(lambda: f(n, x, *extra), budget))
                if ref is not None:
                    tr = min(tr, best_time(lambda: ref(x, *extra), budget))
            row["ns_per_point"][n] = t / n * 1e9
            if ref is not None:
                row["reference_ns_per_point"][n] = tr / n * 1e9
                row["speedup"][n] = tr / t
        if 10 ** 5 in row["ns_per_point"] and 10 ** 6 in row["ns_per_point"]:
            row["scaling_1e6_over_1e5"] = 10.0 * row["ns_per_point"][10 ** 6] / row["ns_per_point"][10 ** 5]
        rows.append(row)
    return rows


# Geometries of row 3, (ttheta, sig, gam, sph): from one half-set point at a
# moderate angle to about a hundred at a low angle with a narrow Lorentzian.
FCJ_GEOMETRIES = [(30.0, 4.0, 3.0, 0.02), (10.0, 4.0, 3.0, 0.02), (5.0, 4.0, 3.0, 0.04),
                  (5.0, 4.0, 1.0, 0.04), (3.0, 1.0, 0.5, 0.04)]

# Allowed Gauss-Legendre point counts of the FCJ forms.
NTERMS = (2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 40, 50, 60, 70, 80, 90,
          100, 110, 120, 140, 160, 180, 200, 220, 240, 260, 280, 300, 400)


def psvfcjo_halfset(ttheta, gam, sph):
    """Half-set size the older FCJ form uses: its point count formed as it
    forms it, in single precision with the module's own degree functions."""
    lib = ctypes.CDLL(kestrane.__file__)
    for fn in ("cosd", "acosd"):
        getattr(lib, fn).restype = ctypes.c_float
        getattr(lib, fn).argtypes = [ctypes.POINTER(ctypes.c_float)]
    f = np.float32
    tth = f(100.0) * f(ttheta)
    t0 = f(0.01) * tth
    c0 = f(lib.cosd(ctypes.byref(ctypes.c_float(t0))))
    half = f(0.5) * f(sph)
    sh = half + half
    cm = np.sqrt(sh * sh + f(1.0)) * c0
    if abs(cm) <= 1.0:
        emin = f(lib.acosd(ctypes.byref(ctypes.c_float(cm))))
    else:
        emin = f(0.0) if cm > 1.0 else f(180.0)
    delta = t0 - emin
    g = f(gam)
    wanted = (abs(delta) * f(300.0)) / g if g > 0 else abs(delta) * f(200.0)
    k = int(wanted)
    return next((n for n in NTERMS[:-1] if n >= k), NTERMS[-1]) // 2


def psvfcj_halfset(ttheta, gam, sph):
    """Half-set size the newer FCJ form uses (symmetric instrument, asym1 = sph):
    emin from cos 2theta0 as its setup forms it, with the C library's cosf and
    acosf in single precision and the degree conversions in double, then three
    points per Lorentzian width, gam = cdgam/100 degrees (or (D 300) 0.5
    without a Lorentzian)."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    for fn in ("cosf", "acosf"):
        getattr(libm, fn).restype = ctypes.c_float
        getattr(libm, fn).argtypes = [ctypes.c_float]
    f = np.float32
    t0 = f(ttheta)
    c0 = f(libm.cosf(f(float(t0) * 0.017453292519943295)))
    a1 = f(sph)
    cm = np.sqrt(a1 * a1 + f(1.0)) * c0
    if abs(cm) <= 1.0:
        emin = f(float(f(libm.acosf(cm))) * 57.29577951308232)
    else:
        emin = f(0.0) if cm > 0.0 else f(180.0)
    d = abs(t0 - emin)
    g = f(gam) / f(100.0)
    wanted = (d * f(300.0)) / (g * f(100.0)) if g > 0 else (d * f(300.0)) * f(0.5)
    k = int(wanted) if wanted < 2.0 ** 31 else NTERMS[-1]
    return next((n for n in NTERMS[:-1] if n >= k), NTERMS[-1]) // 2


FCJ_HALFSET = {"pypsvfcjo": psvfcjo_halfset, "pydpsvfcjo": psvfcjo_halfset,
               "pypsvfcj": psvfcj_halfset, "pydpsvfcj": psvfcj_halfset}


def fcj_rows(budget):
    """ns per point per half-set point of each FCJ form, against the
    pseudo-Voigt's ns per point with the same widths, at 10^5 points."""
    n = 10 ** 5
    x = offsets("pypsvfcjo", n)
    xp = offsets("pypsvoigt", n)
    rows = []
    for name, floor in FCJ_FLOOR.items():
        if not present(name) or name not in FCJ_HALFSET:
            continue
        f = getattr(kestrane, name)
        fl = getattr(kestrane, floor)
        for geo in FCJ_GEOMETRIES:
            ttheta, sig, gam, sph = geo
            nh = FCJ_HALFSET[name](ttheta, gam, sph)
            # One call at another peak position first, so that the timed
            # calls start with a setup of their own.
            f(1, x[:1], ttheta + 1.0, sig, gam, sph)
            t = tf = float("inf")
            for _ in range(ROUNDS):
                t = min(t, best_time(lambda: f(n, x, *geo), budget))
                tf = min(tf, best_time(lambda: fl(n, xp, sig, gam), budget))
            per = t / n * 1e9 / nh
            rows.append({"routine": name, "geometry": list(geo), "halfset_points": nh,
                         "ns_per_point_per_halfset_point": per,
                         "psvoigt_ns_per_point": tf / n * 1e9, "ratio": per / (tf / n * 1e9)})
    return rows


def fmt_table(title, header, lines):
    out = [title, "  ".join(header)]
    out += ["  ".join(line) for line in lines]
    return "\n".join(out)


def report(result):
    parts = []
    parts.append(fmt_table(
        "1. Call overhead, one point, against numpy.add on one element",
        ["routine     ", "ns/call ", "add ns ", "ratio"],
        [[f"{r['routine']:<12}", f"{r['ns_per_call']:8.0f}", f"{r['numpy_add_ns']:7.0f}",
          f"{r['ratio']:5.2f}"] for r in result["overhead"]]))
    lines = []
    for r in result["throughput"]:
        for n in r["ns_per_point"]:
            ref = r["reference_ns_per_point"].get(n)
            lines.append([f"{r['routine']:<12}", f"{n:>8}", f"{r['ns_per_point'][n]:9.2f}",
                          f"{ref:9.2f}" if ref is not None else "        -",
                          f"{r['speedup'][n]:7.2f}" if ref is not None else "      -"])
    parts.append(fmt_table(
        "2. Throughput, ns per point, against the NumPy/SciPy version",
        ["routine     ", "  points", "  kestrane", "reference", "speedup"], lines))
    errs = [f"   {r['routine']}: reference agrees to {r['reference_max_rel_error']:.1e} "
            "(largest difference / largest value)"
            for r in result["throughput"] if "reference_max_rel_error" in r]
    if errs:
        parts.append("\n".join(errs))
    if result["fcj"]:
        parts.append(fmt_table(
            "3. FCJ forms at 10^5 points: ns per point per half-set point, against one pseudo-Voigt point",
            ["routine     ", "ttheta,sig,gam,sph    ", "half-set", "ns/pt/half-set pt",
             "psvoigt ns/pt", "ratio"],
            [[f"{r['routine']:<12}", f"{','.join(f'{v:g}' for v in r['geometry']):<22}",
              f"{r['halfset_points']:8d}",
              f"{r['ns_per_point_per_halfset_point']:17.2f}", f"{r['psvoigt_ns_per_point']:13.2f}",
              f"{r['ratio']:5.2f}"] for r in result["fcj"]]))
    parts.append(fmt_table(
        "4. Scaling: time of 10^6 points over time of 10^5",
        ["routine     ", "ratio"],
        [[f"{r['routine']:<12}", f"{r['scaling_1e6_over_1e5']:5.2f}"]
         for r in result["throughput"] if "scaling_1e6_over_1e5" in r]))
    return "\n\n".join(parts)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    p.add_argument("--quick", action="store_true", help="shorter timings, for a smoke run")
    args = p.parse_args(argv)
    budget = 0.03 if args.quick else 0.12
    result = {"numpy": np.__version__, "kestrane": kestrane.__file__}
    result["overhead"] = overhead_rows(budget)
    result["throughput"] = throughput_rows(budget, SIZES)
    result["fcj"] = fcj_rows(budget)
    bad = [r["routine"] for r in result["throughput"]
           if r.get("reference_max_rel_error", 0.0) > tolerance(r["routine"])]
    print(report(result))
    if bad:
        print("\nWARNING: reference disagrees with the module beyond single precision for",
              ", ".join(bad))
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(result, fh, indent=2)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
