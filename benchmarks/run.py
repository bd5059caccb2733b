"""Side-by-side benchmarks of the kestrane routines.

    python benchmarks/run.py [--json out.json] [--quick] [--scaling]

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
import resource
import shutil
import subprocess
import sys
import tempfile
import time

# The NumPy peers run on one thread, as the module does; set before NumPy is
# first imported.
os.environ["OPENBLAS_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

import kestrane  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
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


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def faults_per_call(fn, calls=20):
    """Page faults (minor: fresh pages) per call of fn, after one call to settle."""
    fn()
    f0 = minor_faults()
    for _ in range(calls):
        fn()
    return (minor_faults() - f0) / calls


SMALL, LARGE = 10 ** 5, 10 ** 6
# Calls at 10^5 points timed as one window, about as long as one call at 10^6,
# so that the windows of the two sizes are equally likely to meet a busy spell.
BATCH = 10


def size_calls(name):
    """{points: zero-argument call of the driver on that many points} for 10^5 and 10^6."""
    f = getattr(kestrane, name)
    extra = PROFILES[name][0]
    xs = {n: offsets(name, n) for n in (SMALL, LARGE)}
    return {n: (lambda n=n: f(n, xs[n], *extra)) for n in xs}


def repeated_windows(units, min_rounds, seconds):
    """Best seconds per call of each unit (key, call, calls).  The units are
    timed in rounds that visit every one in turn, in reverse order every other
    round; each window of `calls` calls follows one untimed call of its own, so
    that it times calls that follow a call of the same size, as repeated calls
    do.  At least min_rounds rounds and `seconds` seconds in all.  Returns
    ({key: seconds per call}, rounds)."""
    clock = time.perf_counter
    best = {key: float("inf") for key, _, _ in units}
    end = clock() + seconds
    rounds = 0
    while rounds < min_rounds or clock() < end:
        for key, call, calls in (units if rounds % 2 == 0 else units[::-1]):
            call()
            t0 = clock()
            for _ in range(calls):
                call()
            best[key] = min(best[key], (clock() - t0) / calls)
        rounds += 1
    return best, rounds


def scaling_rows(budget, min_rounds=12):
    """t(10^6) / t(10^5) of every profile driver for repeated calls, the best
    of each size; the target is 10 +- 1.5.  One round times every driver at
    both sizes (repeated_windows), so that each driver's windows are spread
    over the whole row and a busy spell of the machine (its other users) falls
    on every driver and both sizes alike, and the best of each comes from the
    quietest moments of the whole row: 25 budgets of time a driver in all."""
    names = [name for name in PROFILES if present(name)]
    calls = {name: size_calls(name) for name in names}
    units = [((name, n), calls[name][n], BATCH if n == SMALL else 1)
             for name in names for n in (SMALL, LARGE)]
    best, rounds = repeated_windows(units, min_rounds, 25 * budget * len(names))
    return [{"routine": name, "ratio": best[name, LARGE] / best[name, SMALL], "rounds": rounds}
            for name in names]


def plain_call(name, n, extra):
    """The driver's plain entry point on n points, writing into result arrays
    made once (their pages stay in place) and zero-filled on each call, as
    the module's fresh results are: the time of a call on a warm heap."""
    lib = ctypes.CDLL(kestrane.__file__)
    fn = getattr(lib, name)
    fn.restype = None
    x = offsets(name, n)
    nres = len(getattr(kestrane, name)(1, x[:1], *extra)) if name.startswith("pyd") else 1
    results = [np.zeros(n, np.float32) for _ in range(nres)]
    fp = ctypes.POINTER(ctypes.c_float)
    args = [ctypes.byref(ctypes.c_int(n)), x.ctypes.data_as(fp)]
    args += [ctypes.byref(ctypes.c_float(v)) for v in extra]
    args += [r.ctypes.data_as(fp) for r in results]

    def call():
        for r in results:
            r.fill(0.0)
        fn(*args)

    call.keep = (x, results, args)  # alive as long as the call
    return call


def fresh_row(name, rounds, seconds):
    """Row 5 for one driver, measured in this process, which must be a fresh
    interpreter (run.py --fresh NAME ROUNDS SECONDS).  First calls at 10^5 and
    10^6 points in alternation, as a program fitting two patterns makes them:
    page faults a call (the first call of each size left out), the time of a
    call at 10^5 that follows one at 10^6, the same for the plain driver
    writing into zero-filled results already in place (warm heap), and the
    time at 10^6 after one at 10^5.  Then repeated calls of each size, the two
    sizes interleaved (repeated_windows).  Returns the best seconds of each and
    the faults summed."""
    call = size_calls(name)
    warm = plain_call(name, SMALL, PROFILES[name][0])
    # (timed call, the call before it, points whose faults it counts)
    steps = {"module 1e5": (call[SMALL], call[LARGE], SMALL),
             "warm 1e5": (warm, call[LARGE], None),
             "module 1e6": (call[LARGE], call[SMALL], LARGE)}
    faults = {SMALL: 0, LARGE: 0}
    best = {key: float("inf") for key in steps}
    call[SMALL]()
    call[LARGE]()
    for _ in range(rounds):
        for key, (timed, before, counted) in steps.items():
            before()
            f0 = minor_faults()
            t0 = time.perf_counter()
            timed()
            t = time.perf_counter() - t0
            if counted is not None:
                faults[counted] += minor_faults() - f0
            best[key] = min(best[key], t)
    repeated, _ = repeated_windows([("repeated 1e5", call[SMALL], BATCH),
                                    ("repeated 1e6", call[LARGE], 1)], rounds, seconds)
    best.update(repeated)
    return {"routine": name, "rounds": rounds, "faults": faults, "best": best}


def fault_rows(budget, passes=5, rounds=3):
    """Row 5: fresh_row of each driver, each in a fresh interpreter, so that
    the heap has no history of this benchmark's other rows.  `passes` passes
    over the drivers, a fresh interpreter for each driver in each, so that a
    driver's calls are spread over the whole row; the best of each time over
    the passes, and the faults a call over all of them."""
    names = [name for name in PROFILES if present(name)]
    runs = {name: [] for name in names}
    for _ in range(passes):
        for name in names:
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--fresh", name,
                                   str(rounds), str(5 * budget)],
                                  capture_output=True, text=True, check=True)
            runs[name].append(json.loads(proc.stdout))
    rows = []
    for name in names:
        best = {key: min(r["best"][key] for r in runs[name]) for key in runs[name][0]["best"]}
        calls = sum(r["rounds"] for r in runs[name])
        rows.append({
            "routine": name, "passes": passes,
            "faults_per_call": {n: sum(r["faults"][str(n)] for r in runs[name]) / calls
                                for n in (SMALL, LARGE)},
            "ns_per_point": best["module 1e5"] / SMALL * 1e9,
            "warm_ns_per_point": best["warm 1e5"] / SMALL * 1e9,
            "over_warm": best["module 1e5"] / best["warm 1e5"],
            "after_large": best["module 1e5"] / best["repeated 1e5"],
            "alternating": best["module 1e6"] / best["module 1e5"],
            "scaling": best["repeated 1e6"] / best["repeated 1e5"]})
    return rows


def warm_heap():
    """Keeps freed memory in the C library's heap from here on (glibc's
    mallopt: no trimming, no separate mappings below 32 MiB), so that no
    contender of the peers row pays page faults for its arrays.  Returns
    whether it could."""
    try:
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    m_trim_threshold, m_mmap_threshold = -1, -3
    return bool(mallopt(m_trim_threshold, 1 << 30)) and bool(mallopt(m_mmap_threshold, 32 << 20))


def peer_rows(budget):
    """pypsvoigt at 10^5 points against its single-precision peers, each
    checked against it first, timed in alternation with it."""
    n = 10 ** 5
    x = offsets("pypsvoigt", n)
    f = peers.factors(SIG, GAM)
    out = np.empty(n, np.float32)
    contenders = [("NumPy float32", lambda: peers.numpy_formula(x, f), "array expressions")]
    inplace = peers.numpy_inplace(n)
    contenders.append(("NumPy float32, out=", lambda: inplace(x, f), "scratch arrays reused"))
    notes = []
    for label, (kernel, note) in (("numba", peers.numba_kernel()), ("C++ loop", peers.c_loop())):
        if kernel is None:
            notes.append(f"{label}: skipped ({note})")
        else:
            contenders.append((label, lambda k=kernel: k(x, f, out), note))
    mod = getattr(kestrane, "pypsvoigt")
    want = mod(n, x, SIG, GAM)
    rows = []
    for label, call, note in contenders:
        err = max_rel_error(call(), want)
        t = tp = float("inf")
        for _ in range(ROUNDS):
            t = min(t, best_time(lambda: mod(n, x, SIG, GAM), budget))
            tp = min(tp, best_time(call, budget))
        rows.append({"peer": label, "note": note, "max_rel_error": err,
                     "ns_per_point": tp / n * 1e9, "kestrane_ns_per_point": t / n * 1e9,
                     "speedup": tp / t, "faults_per_call": faults_per_call(call),
                     "kestrane_faults_per_call": faults_per_call(lambda: mod(n, x, SIG, GAM))})
    return rows, notes


# Largest difference between the time-of-flight C loop and the module, over
# the largest magnitude of each result: the loop's vector mathematics is not
# the scalar library to the bit, and the series of the exponential integral
# carries its few units in the last place into terms of size e^|z|.
TOF_LOOP_TOLERANCE = 1e-4
# Alternating rounds of row 7: each call is short (about 10 ms), so more
# rounds than elsewhere keep a burst of other load on the machine from
# setting either time.
TOF_ROUNDS = 7


def tof_rows(budget):
    """pyepsvoigt and pydepsvoigt at 10^5 points against the 8-wide C loop
    of their algorithm (floor_tof.cpp), checked against them first to
    TOF_LOOP_TOLERANCE, timed in alternation with them."""
    n = 10 ** 5
    x = offsets("pyepsvoigt", n)
    args = (ALP, BET, TSIG, TGAM)
    rows, notes = [], []
    for name, derivs in (("pyepsvoigt", False), ("pydepsvoigt", True)):
        kernel, note = peers.tof_loop(derivs)
        if kernel is None or not present(name):
            notes.append(f"{name} C loop: skipped ({note if kernel is None else 'not in the module'})")
            continue
        out = np.empty(6 * n if derivs else n, np.float32)
        mod = getattr(kestrane, name)
        want = mod(n, x, *args)
        want = np.stack([np.asarray(w, np.float32) for w in want]) if derivs \
            else np.asarray(want, np.float32)[None]
        got = kernel(x, args, out).reshape(-1, n)
        err = max(max_rel_error(g, w) for g, w in zip(got, want))
        differ = int(np.count_nonzero(got.view(np.int32) != want.view(np.int32)))
        t = tc = float("inf")
        for _ in range(TOF_ROUNDS):
            t = min(t, best_time(lambda: mod(n, x, *args), budget))
            tc = min(tc, best_time(lambda: kernel(x, args, out), budget))
        rows.append({"routine": name, "ns_per_point": t / n * 1e9,
                     "floor_ns_per_point": tc / n * 1e9, "ratio": t / tc,
                     "max_rel_error": err, "values_differ": differ, "note": note})
    return rows, notes


def verdict(ok):
    return "MET" if ok else "NOT MET"


def targets(result):
    """(description, figure, target, met) of each target."""
    out = []
    for r in result.get("peers", []):
        if r["peer"].startswith("NumPy float32"):
            out.append((f"pypsvoigt faster than {r['peer']} at 10^5", f"{r['speedup']:.2f}x",
                        ">= 1.6x", r["speedup"] >= 1.6))
    for r in result.get("tof", []):
        out.append((f"{r['routine']} at 10^5 over the 8-wide C loop", f"{r['ratio']:.2f}",
                    "<= 2.5", r["ratio"] <= 2.5))
    for r in result["faults"]:
        if r["routine"] == "pydpsvoigt":
            out.append(("pydpsvoigt at 10^5 over its warm-heap time", f"{r['over_warm']:.2f}",
                        "<= 1.25", r["over_warm"] <= 1.25))
    for r in result["scaling"]:
        out.append((f"{r['routine']} t(10^6)/t(10^5)", f"{r['ratio']:.2f}", "10 +- 1.5",
                    abs(r["ratio"] - 10.0) <= 1.5))
    for r in result["faults"]:
        out.append((f"{r['routine']} t(10^6)/t(10^5), fresh process", f"{r['scaling']:.2f}",
                    "10 +- 1.5", abs(r["scaling"] - 10.0) <= 1.5))
    return out


def fmt_table(title, header, lines):
    out = [title, "  ".join(header)]
    out += ["  ".join(line) for line in lines]
    return "\n".join(out)


def fresh_table(result):
    """Row 5."""
    passes = result["faults"][0]["passes"] if result["faults"] else 0
    return fmt_table(
        f"5. Fresh results, each routine in a fresh interpreter ({passes} a routine): calls at "
        "10^5 and 10^6 points in alternation (page faults a call; the time at 10^5 after 10^6, "
        "over the plain driver writing into zero-filled results already in place after 10^6, "
        "the warm heap, and over the module's time at 10^5 after 10^5; t(10^6 after 10^5) over "
        "t(10^5 after 10^6)), then t(10^6)/t(10^5) for repeated calls",
        ["routine     ", "faults 1e5", "faults 1e6", "ns/pt", "warm ns/pt", "ratio",
         "after 1e6", "alternating", "t(1e6)/t(1e5)"],
        [[f"{r['routine']:<12}", f"{r['faults_per_call'][10 ** 5]:10.1f}",
          f"{r['faults_per_call'][10 ** 6]:10.1f}", f"{r['ns_per_point']:5.2f}",
          f"{r['warm_ns_per_point']:10.2f}", f"{r['over_warm']:5.2f}",
          f"{r['after_large']:9.2f}", f"{r['alternating']:11.2f}", f"{r['scaling']:13.2f}"]
         for r in result["faults"]])


def targets_table(result):
    """The targets of the rows in result, each figure beside its target."""
    lines = [[f"{d:<50}", f"{fig:>7}", f"{want:>9}", verdict(ok)] for d, fig, want, ok in targets(result)]
    return fmt_table("Targets", ["target                                            ",
                                 " figure", "   target", "verdict"], lines)


def scaling_report(result):
    """Rows 4 (repeated calls, every driver and size interleaved) and 5, and their targets."""
    rounds = result["scaling"][0]["rounds"] if result["scaling"] else 0
    parts = [fmt_table(
        "4. Scaling: time of 10^6 points over time of 10^5 for repeated calls, every driver and "
        f"both sizes interleaved ({rounds} rounds)",
        ["routine     ", "interleaved", "target 10 +- 1.5"],
        [[f"{r['routine']:<12}", f"{r['ratio']:11.2f}", verdict(abs(r["ratio"] - 10.0) <= 1.5)]
         for r in result["scaling"]])]
    parts.append(fresh_table(result))
    parts.append(targets_table(result))
    return "\n\n".join(parts)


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
    inter = {r["routine"]: r["ratio"] for r in result["scaling"]}
    parts.append(fmt_table(
        "4. Scaling: time of 10^6 points over time of 10^5 (from row 2; and the two sizes "
        "interleaved, every driver and size in each round)",
        ["routine     ", "ratio", "interleaved", "target 10 +- 1.5"],
        [[f"{r['routine']:<12}", f"{r['scaling_1e6_over_1e5']:5.2f}",
          f"{inter[r['routine']]:11.2f}" if r["routine"] in inter else "          -",
          verdict(abs(inter[r["routine"]] - 10.0) <= 1.5) if r["routine"] in inter else "-"]
         for r in result["throughput"] if "scaling_1e6_over_1e5" in r]))
    parts.append(fresh_table(result))
    heap = "warm heap (freed memory kept)" if result["warm_heap"] else "default heap"
    parts.append(fmt_table(
        f"6. pypsvoigt at 10^5 points against single-precision peers, {heap}",
        ["peer                ", "ns/pt", "faults", "kestrane ns/pt", "faults", "speedup",
         "agrees to", "note"],
        [[f"{r['peer']:<20}", f"{r['ns_per_point']:5.2f}", f"{r['faults_per_call']:6.1f}",
          f"{r['kestrane_ns_per_point']:14.2f}", f"{r['kestrane_faults_per_call']:6.1f}",
          f"{r['speedup']:7.2f}", f"{r['max_rel_error']:9.1e}", r["note"]]
         for r in result["peers"]]))
    if result["peer_notes"]:
        parts.append("\n".join("   " + t for t in result["peer_notes"]))
    if result["tof"]:
        parts.append(fmt_table(
            "7. Time of flight at 10^5 points against the 8-wide C loop of its algorithm "
            f"(C library's vector mathematics), {heap}",
            ["routine     ", "ns/pt ", "C loop ns/pt", "ratio", "agrees to", "values differ",
             "C loop flags"],
            [[f"{r['routine']:<12}", f"{r['ns_per_point']:6.2f}",
              f"{r['floor_ns_per_point']:12.2f}", f"{r['ratio']:5.2f}",
              f"{r['max_rel_error']:9.1e}", f"{r['values_differ']:13d}", r["note"]]
             for r in result["tof"]]))
    if result["tof_notes"]:
        parts.append("\n".join("   " + t for t in result["tof_notes"]))
    parts.append(targets_table(result))
    return "\n\n".join(parts)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    p.add_argument("--quick", action="store_true", help="shorter timings, for a smoke run")
    p.add_argument("--scaling", action="store_true",
                   help="only the rows of scaling with size (4, interleaved, and 5) and their targets")
    # row 5, in a child: ROUTINE ROUNDS SECONDS
    p.add_argument("--fresh", nargs=3, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.fresh:
        name, rounds, seconds = args.fresh
        print(json.dumps(fresh_row(name, int(rounds), float(seconds))))
        return 0
    budget = 0.03 if args.quick else 0.12
    passes = 1 if args.quick else 5
    result = {"numpy": np.__version__, "kestrane": kestrane.__file__}
    if args.scaling:
        result["scaling"] = scaling_rows(budget)
        result["faults"] = fault_rows(budget, passes)
        print(scaling_report(result))
        if args.json:
            with open(args.json, "w") as fh:
                json.dump(result, fh, indent=2)
        return 0
    result["overhead"] = overhead_rows(budget)
    result["throughput"] = throughput_rows(budget, SIZES)
    result["fcj"] = fcj_rows(budget)
    result["scaling"] = scaling_rows(budget)
    result["faults"] = fault_rows(budget, passes)
    # Last, as it changes the heap of this process for good.
    result["warm_heap"] = warm_heap()
    result["peers"], result["peer_notes"] = peer_rows(budget) if present("pypsvoigt") else ([], [])
    result["tof"], result["tof_notes"] = tof_rows(budget)
    bad = [r["routine"] for r in result["throughput"]
           if r.get("reference_max_rel_error", 0.0) > tolerance(r["routine"])]
    bad += [r["peer"] for r in result["peers"] if r["max_rel_error"] > 1e-5]
    bad += [r["routine"] + " C loop" for r in result["tof"]
            if r["max_rel_error"] > TOF_LOOP_TOLERANCE]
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
