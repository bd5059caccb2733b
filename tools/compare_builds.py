#!/usr/bin/env python3
"""Compare two builds of the extension, output for output.

Loads two shared objects of the module side by side in one process (through
ctypes, each from a private copy, so each has caches of its own), drives every
plain entry point that computes numbers with the same seeded sequence of calls,
and compares every output: numbers bit for bit (so -0 differs from +0), and a
result that is not a number equals any other such result, whatever its bits.

    python tools/compare_builds.py --base 2d7186a            # against the installed build
    python tools/compare_builds.py --base /work/baselines/2d7186a --new . --quick
    python tools/compare_builds.py --build-rev 2d7186a --out DIR   # only build

A build is named by a path to the shared object, a directory holding one, a
source tree (a directory with meson.build; built afresh each time) or a git
revision of this repository (built once from `git archive` with `pip wheel`
and kept in build/compare/<commit>/).  Without --new the installed module is
the new build.

The plan: random parameters over the realistic and the extreme ranges of each
routine, special values (0, -0, denormals, huge, inf, NaN of several payloads)
mixed in, driver sizes on both sides of every block edge, and call sequences
that refresh and reuse the process-wide caches (the same peak with another
width, a NaN call before a finite one, value-only calls between derivative
calls, scalar calls between driver calls).  The calls of all routines are
shuffled together by the seed, so every routine runs after every other.  Each
call runs on the base build and then on the new one.  Output arrays start
filled with a sentinel and end with guard cells: an element left unwritten
shows as a difference, a write past the end or into an input is reported as a
fault.  Exit status: 0 when everything agrees, 1 on any difference or fault,
2 when a build cannot be made or loaded.

The default plan has about 11 million outputs and takes a few seconds (about
6 s on one Zen 3 core, once the builds exist); --quick has about a tenth of
them (sizes up to 2049, fewer calls) and takes about a second.  --only keeps
some routines (a shorter sequence, so other cache histories); --trace prints
each call before it runs, so that a crash shows which one.
"""
import argparse
import atexit
import ctypes
import faulthandler
import glob
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from dataclasses import dataclass, field

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # compare_patterns beside

F32 = np.float32
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUARD = 16                                   # guard cells after every output array
SENTINEL = np.uint32(0xF1F1F1F1).view(F32)   # fill of outputs before a call (about -2.4e30)


# ---- the plain entry points ----
#
# Scalar routines: (name, kind) per parameter in order, kind 'f' float input,
# 'i' int input, 'o' float output, 'io' float input written back; and the name
# of the float function value, if any.
SCALARS = {
    "psvoigt": ("dx:f sig:f gam:f prfunc:o dprdx:o sigpart:o gampart:o", None),
    "lorentz": ("dx:f fw:f lor:o dlordx:o dlordfw:o", None),
    "psvoigt2": ("dx:f sig:f gam:f prfunc:o", None),
    "get_prof_val": ("sig:f gam:f asym1:f asym2:f twoth:f twoth0:f dprdt:o sigpart:o gampart:o "
                     "asym1part:o asym2part:o prfunc:o", None),
    "psvfcjo": ("dx:f tth:f sig:f gam:f sl:f hl:f prfunc:o dprdt:o sigpart:o gampart:o "
                "slpart:o hlpart:o", None),
    "epsvoigt": ("dt:f alp:f bet:f sig:f gam:io prfunc:o dprdt:o alppart:o betpart:o sigpart:o "
                 "gampart:o", None),
    "hfunc": ("x:f y:f iasym:i dhdy:o", "h"),
    "gerfc": ("x:f", "erfc"),
    "expint": ("zr:f zi:f er:o ei:o", None),
    "sind": ("x:f", "sind"),
    "cosd": ("x:f", "cosd"),
    "tand": ("x:f", "tand"),
    "acosd": ("x:f", "acosd"),
}
SCALARS = {name: ([tuple(p.split(":")) for p in params.split()], ret)
           for name, (params, ret) in SCALARS.items()}

# Profile drivers: (npts, dtt, scalar parameters..., results...).
DRIVERS = {
    "pypsvoigt": ("sig gam", "prfunc"),
    "pydpsvoigt": ("sig gam", "prfunc dprdt sigpart gampart"),
    "pypsvfcj": ("ttheta cdsig cdgam sph", "prfunc"),
    "pydpsvfcj": ("ttheta cdsig cdgam sph", "prfunc dprdt sigpart gampart slpart"),
    "pypsvfcjo": ("ttheta sig gam sph", "prfunc"),
    "pydpsvfcjo": ("ttheta sig gam shl", "prfunc dprdt sigpart gampart slpart"),
    "pyepsvoigt": ("alp bet sig gam", "prfunc"),
    "pydepsvoigt": ("alp bet sig gam", "prfunc dprdt alppart betpart sigpart gampart"),
}
DRIVERS = {name: (pars.split(), outs.split()) for name, (pars, outs) in DRIVERS.items()}

# gauleg and pygauleg: (x1, x2, n, gl, wt); pyfinterp: (nin, xin, yin, nout, xout, yout).
NARGS = {name: len(params) for name, (params, _) in SCALARS.items()}
NARGS.update({name: 2 + len(p) + len(o) for name, (p, o) in DRIVERS.items()})
NARGS.update(gauleg=5, pygauleg=5, pyfinterp=6)
ROUTINES = list(DRIVERS) + ["pygauleg", "pyfinterp"] + list(SCALARS) + ["gauleg"]


def addr(a):
    return a.ctypes.data


class Build:
    """One shared object of the module, loaded from a private copy."""

    def __init__(self, path, workdir, tag):
        self.path = os.path.abspath(path)
        self.tag = tag
        copy = os.path.join(workdir, f"{tag}-{os.path.basename(path)}")
        shutil.copyfile(path, copy)  # its own file: dlopen would share one path's state
        self.lib = ctypes.CDLL(copy)
        self.fn = {}
        self.missing = []
        for name in ROUTINES:
            try:
                f = getattr(self.lib, name)
            except AttributeError:
                self.missing.append(name)
                continue
            f.argtypes = [ctypes.c_void_p] * NARGS[name]
            f.restype = ctypes.c_float if SCALARS.get(name, (None, None))[1] else None
            self.fn[name] = f


# ---- calls and how each kind runs ----

@dataclass
class Call:
    routine: str
    label: str
    args: dict = field(default_factory=dict)


class Fault(Exception):
    pass


def _outputs(n):
    return np.full(max(n, 0) + GUARD, SENTINEL, F32)


def _check_guards(outs):
    for name, a in outs.items():
        if a[a.size - GUARD:].view(np.uint32).tolist() != [int(SENTINEL.view(np.uint32))] * GUARD:
            raise Fault(f"wrote past the end of {name}")


def _check_inputs(copies, originals):
    for name, a in copies.items():
        if a.tobytes() != originals[name].tobytes():
            raise Fault(f"wrote into its input {name}")


def run_driver(build, call):
    pars, outs_names = DRIVERS[call.routine]
    n = call.args["npts"]
    ins = {"dtt": call.args["dtt"].copy(), "par": call.args["par"].copy()}
    npts = np.array([n], np.int32)
    outs = {name: _outputs(n) for name in outs_names}
    p = addr(ins["par"])
    build.fn[call.routine](addr(npts), addr(ins["dtt"]), *[p + 4 * k for k in range(len(pars))],
                           *[addr(a) for a in outs.values()])
    _check_guards(outs)
    _check_inputs(ins, call.args)
    return {name: a[:max(n, 0)] for name, a in outs.items()}


def where_driver(call, k):
    pars, _ = DRIVERS[call.routine]
    vals = ", ".join(f"{name}={fmt(v)}" for name, v in zip(pars, call.args["par"]))
    return f"npts={call.args['npts']} point {k}: dtt={fmt(call.args['dtt'][k])}, {vals}"


def run_scalar(build, call):
    params, ret = SCALARS[call.routine]
    n = call.args["n"]
    arrays = []
    outs = {}
    for name, kind in params:
        if kind in ("f", "i", "io"):
            a = call.args[name].copy()
        else:
            a = np.full(n, SENTINEL, F32)
        if kind in ("o", "io"):
            outs[name] = a
        arrays.append(a)
    f = build.fn[call.routine]
    cols = [range(addr(a), addr(a) + 4 * n, 4) for a in arrays]
    if ret:
        outs = {ret: np.array([f(*args) for args in zip(*cols)], F32), **outs}
    else:
        for args in zip(*cols):
            f(*args)
    return outs


def where_scalar(call, k):
    params, _ = SCALARS[call.routine]
    vals = ", ".join(f"{name}={fmt(call.args[name][k])}" for name, kind in params
                     if kind in ("f", "i", "io"))
    return f"call {k} of {call.args['n']}: {vals}"


def run_gauleg(build, call):
    x = call.args["x"].copy()
    n = np.array([call.args["nn"]], np.int32)
    outs = {"gl": _outputs(int(n[0])), "wt": _outputs(int(n[0]))}
    build.fn[call.routine](addr(x), addr(x) + 4, addr(n), addr(outs["gl"]), addr(outs["wt"]))
    _check_guards(outs)
    _check_inputs({"x": x}, call.args)
    return {name: a[:max(int(n[0]), 0)] for name, a in outs.items()}


def where_gauleg(call, k):
    x1, x2 = call.args["x"]
    return f"x1={fmt(x1)}, x2={fmt(x2)}, n={call.args['nn']}, element {k}"


def run_finterp(build, call):
    ins = {name: call.args[name].copy() for name in ("xin", "yin", "xout")}
    sizes = np.array([call.args["nin"], call.args["nout"]], np.int32)
    outs = {"yout": _outputs(call.args["nout"])}
    build.fn["pyfinterp"](addr(sizes), addr(ins["xin"]), addr(ins["yin"]), addr(sizes) + 4,
                          addr(ins["xout"]), addr(outs["yout"]))
    _check_guards(outs)
    _check_inputs(ins, call.args)
    return {"yout": outs["yout"][:max(call.args["nout"], 0)]}


def where_finterp(call, k):
    a = call.args
    xin = a["xin"][:max(a["nin"], 0)]
    i = int(np.searchsorted(xin, a["xout"][k])) if xin.size else 0
    near = ", ".join(f"({fmt(a['xin'][j])}, {fmt(a['yin'][j])})"
                     for j in range(max(i - 1, 0), min(i + 1, xin.size)))
    return (f"nin={a['nin']} nout={a['nout']} element {k}: xout={fmt(a['xout'][k])}, "
            f"table near it {near}")


def runner(routine):
    if routine in DRIVERS:
        return run_driver, where_driver
    if routine in SCALARS:
        return run_scalar, where_scalar
    if routine in ("gauleg", "pygauleg"):
        return run_gauleg, where_gauleg
    return run_finterp, where_finterp


# ---- comparison ----

def differing(a, b):
    """Mask of the elements where a and b differ: numbers bit for bit, and
    anything that is not a number equal to anything else that is not."""
    a = np.ascontiguousarray(a, F32)
    b = np.ascontiguousarray(b, F32)
    na = np.isnan(a)
    nb = np.isnan(b)
    return np.where(na | nb, na != nb, a.view(np.uint32) != b.view(np.uint32))


def fmt(v):
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    v = F32(v)
    return f"{float(v):.9g} [{int(v.view(np.uint32)):08x}]"


@dataclass
class Tally:
    outputs: int = 0
    differing: int = 0
    calls: int = 0
    examples: list = field(default_factory=list)
    faults: list = field(default_factory=list)   # the first few
    nfaults: int = 0

    def fault(self, text, show):
        self.nfaults += 1
        if len(self.faults) < show:
            self.faults.append(text)


def compare(plan, base, new, show=5, trace=False, run=None):
    """Run every call of the plan on base, then on new, and tally per routine."""
    tallies = {}
    for step, call in enumerate(plan):
        if trace:  # so that a crash shows the call that made it
            print(f"step {step}: {call.routine} ({call.label})", file=sys.stderr, flush=True)
        t = tallies.setdefault(call.routine, Tally())
        t.calls += 1
        missing = [b.tag for b in (base, new) if call.routine not in b.fn]
        if missing:
            t.fault(f"not exported by {', '.join(missing)}", show)
            continue
        go, where = runner(call.routine)
        results = []
        for build in (base, new):
            try:
                results.append((run or go)(build, call))
            except Fault as e:
                results.append(None)
                t.fault(f"step {step} ({call.label}): {build.tag} {e}", show)
        if None in results:
            continue
        for name, a in results[0].items():
            b = results[1][name]
            mask = differing(a, b)
            t.outputs += a.size
            bad = np.flatnonzero(mask)
            t.differing += bad.size
            for k in bad[:max(show - len(t.examples), 0)]:
                t.examples.append(f"step {step} ({call.label}) {name}: base {fmt(a[k])}, "
                                  f"new {fmt(b[k])}; {where(call, int(k))}")
    return tallies


def report(tallies, out=sys.stdout):
    width = max(len(r) for r in tallies) if tallies else 8
    print(f"{'routine':<{width}} {'calls':>8} {'outputs':>11} {'differing':>10}", file=out)
    total = Tally()
    for r in ROUTINES:
        if r not in tallies:
            continue
        t = tallies[r]
        flag = "" if not t.nfaults else f"  ({t.nfaults} faults)"
        print(f"{r:<{width}} {t.calls:>8} {t.outputs:>11} {t.differing:>10}{flag}", file=out)
        total.calls += t.calls
        total.outputs += t.outputs
        total.differing += t.differing
        total.nfaults += t.nfaults
    print(f"{'total':<{width}} {total.calls:>8} {total.outputs:>11} {total.differing:>10}",
          file=out)
    for r in ROUTINES:
        t = tallies.get(r)
        if t and (t.examples or t.faults):
            print(f"\n{r}: {t.differing} differing outputs, {t.nfaults} faults", file=out)
            for line in t.faults + t.examples:
                print("  " + line, file=out)
    return total


# ---- the plan ----

def _f32(values):
    """float32 values, each rounded once (float32 input is kept bit for bit)."""
    with np.errstate(all="ignore"):
        return np.array(values, dtype=F32)


def _bits(values):
    return np.asarray(values, dtype=np.uint32).view(F32)


SPECIAL = np.concatenate([
    _f32([0.0, -0.0, 1e-45, -1e-45, 1e-40, -1e-40, 1.1754944e-38, -1.1754944e-38, 1e-30, 1e-20,
          1e-10, -1e-10, 1e-6, 5e-6, 1e-5, 0.5, 1.0, -1.0, 2.0, 6.0, -6.375, 20.0, 75.0, -75.0,
          90.0, 180.0, 1e10, -1e10, 1e20, 1e30, -1e30, 3.4028235e38, -3.4028235e38,
          np.inf, -np.inf, np.nan]),
    _bits([0xFFC00000, 0x7FC12345, 0x7F800001, 0xFF812345]),  # -NaN, payloads, signalling
])


class Draw:
    """Seeded draws of float32 values."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def uni(self, lo, hi, n=None):
        return _f32(self.rng.uniform(lo, hi, n))

    def logu(self, lo, hi, n=None):
        return _f32(np.exp(self.rng.uniform(np.log(lo), np.log(hi), n)))

    def pick(self, values, n=None):
        return _f32(self.rng.choice(np.asarray(values, np.float64), n))

    def extreme(self, n):
        sign = self.rng.choice([-1.0, 1.0], n)
        with np.errstate(over="ignore"):
            return _f32(sign * 10.0 ** self.rng.uniform(-46.0, 38.6, n))

    def anybits(self, n):
        return self.rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32).view(F32)

    def mix(self, base, special=0.0, extreme=0.0, anybits=0.0):
        """base with a share of its elements replaced by special values,
        extreme magnitudes and arbitrary bit patterns."""
        out = np.array(base, F32, ndmin=1)
        u = self.rng.random(out.size)
        for share_lo, share_hi, make in (
                (0.0, special, lambda k: self.rng.choice(SPECIAL, k)),
                (special, special + extreme, self.extreme),
                (special + extreme, special + extreme + anybits, self.anybits)):
            m = (u >= share_lo) & (u < share_hi)
            out[m] = make(int(m.sum()))
        return out

    def around(self, values, n):
        """Values next to the thresholds: each, and one and two ulps either side."""
        v = _f32(values)
        up = np.nextafter(v, F32(np.inf))
        down = np.nextafter(v, F32(-np.inf))
        near = np.concatenate([v, up, down, np.nextafter(up, F32(np.inf)),
                               np.nextafter(down, F32(-np.inf))])
        return self.rng.choice(near, n)


# Sizes on both sides of the block edges: the drivers' 512 (and their few-points
# path at 1 and 2), the pseudo-Voigt's and the time-of-flight blocks of 256, the
# FCJ batches (4096 or 2048 profile values, at most 256 points, in multiples of 16).
EDGE_SIZES = sorted({1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 41, 63, 64, 65, 79, 80,
                     81, 127, 128, 129, 191, 192, 193, 255, 256, 257, 383, 384, 385, 511, 512,
                     513, 767, 768, 769, 1023, 1024, 1025, 1536, 1537, 2047, 2048, 2049, 4095,
                     4096, 4097, 8191, 8192, 8193})
LARGE_SIZES = [65539, 100000]
SMALL_SIZES = [s for s in EDGE_SIZES if s <= 1025]
QUICK_SIZES = [s for s in EDGE_SIZES if s <= 2049]


class Family:
    """Realistic and wild parameters of one profile family, and the offsets
    that span its peak."""

    def __init__(self, d, name):
        self.d = d
        self.name = name

    def params(self, wild=False):
        d = self.d
        if self.name == "psv":    # sig centidegrees^2, gam centidegrees
            p = [d.logu(0.3, 800.0), d.logu(0.02, 80.0) if d.rng.random() > 0.05 else F32(0.0)]
        elif self.name in ("fcj", "fcjo"):  # ttheta degrees, sig cdeg^2, gam cdeg, sph
            p = [self._angle(), d.logu(0.3, 800.0), d.logu(0.02, 60.0), self._ratio()]
        else:                     # alp, bet per unit, sig unit^2, gam unit
            gam = F32(0.0) if d.rng.random() < 0.1 else d.logu(0.01, 100.0)
            p = [d.logu(0.02, 3.0), d.logu(0.005, 0.6), d.logu(0.5, 5e4), gam]
        p = _f32(p)
        if wild:
            p = d.mix(p, special=0.35, extreme=0.3, anybits=0.05)
        return p

    def _angle(self):
        d = self.d
        r = d.rng.random()
        if r < 0.08:
            return d.pick([0.0, 90.0, 180.0, 45.0, 1e-3, 179.99, 89.999, 90.001])
        return d.uni(1.0, 179.0) if r < 0.3 else d.uni(5.0, 150.0)

    def _ratio(self):
        d = self.d
        r = d.rng.random()
        if r < 0.06:
            return F32(0.0)  # the symmetric profile
        if r < 0.1:
            return d.logu(1e-9, 1e-5)  # a range of a few ulps or none
        return d.logu(1e-5, 0.3) if r < 0.2 else d.logu(1e-3, 0.1)

    def span(self, p):
        """Offsets (lo, hi) around the peak for finite parameters."""
        with np.errstate(all="ignore"):
            q = np.asarray(p, np.float64)
            if not np.all(np.isfinite(q)):
                return -1.0, 1.0
            if self.name == "tof":
                alp, bet, sig, gam = q
                w = 2.355 * np.sqrt(max(sig, 0.0)) + max(gam, 0.0)
                lo, hi = -(6 * w + 10 / max(alp, 1e-3)), 6 * w + 10 / max(bet, 1e-3)
            else:
                sig, gam = (q[0], q[1]) if self.name == "psv" else (q[1], q[2])
                w = (2.355 * np.sqrt(max(sig, 0.0)) + abs(gam)) / 100.0  # degrees
                lo, hi = -8 * w, 8 * w
                if self.name != "psv":
                    t0, sph = np.radians(q[0]), q[3]
                    c = np.sqrt(1 + sph * sph) * np.cos(t0)
                    emin = np.degrees(np.arccos(np.clip(c, -1, 1)))
                    lo -= min(abs(q[0] - emin), 30.0) * 1.2
            if not (np.isfinite(lo) and np.isfinite(hi)) or hi - lo > 1e6 or hi <= lo:
                return -1.0, 1.0
            return lo, hi

    def offsets(self, n, p, wild=False):
        d = self.d
        lo, hi = self.span(p)
        kind = d.rng.integers(0, 4)
        if kind == 0:
            x = _f32(np.linspace(lo, hi, n))
        elif kind == 1:
            x = d.uni(lo, hi, n)
        elif kind == 2:
            x = _f32(d.rng.normal(0.0, (hi - lo) / 10, n))
        else:  # a few specials among realistic offsets
            x = d.mix(d.uni(lo, hi, n), special=0.01, extreme=0.005)
        if wild:
            x = d.mix(x, special=0.1, extreme=0.1, anybits=0.02)
        return x


FAMILY_OF = {"pypsvoigt": "psv", "pydpsvoigt": "psv", "pypsvfcj": "fcj", "pydpsvfcj": "fcj",
             "pypsvfcjo": "fcjo", "pydpsvfcjo": "fcjo", "pyepsvoigt": "tof", "pydepsvoigt": "tof"}


def driver_call(fam, routine, n, p, label, wild=False, dtt=None):
    x = fam.offsets(max(n, 1), p, wild) if dtt is None else dtt
    return Call(routine, label, {"npts": n, "dtt": x, "par": _f32(p)})


def scalar_call(routine, label, **args):
    params, _ = SCALARS[routine]
    n = max(np.size(v) for v in args.values())
    full = {"n": n}
    for name, kind in params:
        if kind in ("f", "io"):
            full[name] = np.broadcast_to(_f32(args[name]), (n,)).copy()
        elif kind == "i":
            full[name] = np.broadcast_to(np.asarray(args[name], np.int32), (n,)).copy()
    return Call(routine, label, full)


def runs(d, n, length):
    """Index of the run each of n calls belongs to, runs of about length calls."""
    return np.cumsum(d.rng.random(n) < 1.0 / length)


def per_run(d, n, length, draw):
    """draw() once per run, repeated over the calls of the run."""
    r = runs(d, n, length)
    vals = [draw() for _ in range(int(r[-1]) + 1)] if n else []
    return _f32([vals[i] for i in r])


def peak_runs(d, fam, n, length):
    """Parameters of fam for n calls in runs of one peak, and the span of each
    call's peak."""
    r = runs(d, n, length)
    peaks = [fam.params() for _ in range(int(r[-1]) + 1)]
    spans = np.array([fam.span(p) for p in peaks])
    return np.array(peaks)[r].T, spans[r, 0], spans[r, 1]


def scalar_units(d, scale):
    """Batches of scalar calls: (routine, label, args) for each."""
    k = lambda full: max(int(full * scale), 8)  # noqa: E731
    psv = Family(d, "psv")
    out = []

    def add(routine, label, **args):
        out.append(scalar_call(routine, label, **args))

    # psvoigt: fresh widths every call, runs of the same widths, widths that
    # stay within the cache tolerance, and wild values.
    n = k(20000)
    add("psvoigt", "fresh widths", dx=d.uni(-300, 300, n), sig=d.logu(0.01, 1e3, n),
        gam=d.logu(0.01, 100, n))
    n = k(30000)
    sig = per_run(d, n, 40, lambda: d.logu(0.3, 800.0))
    gam = per_run(d, n, 40, lambda: d.logu(0.02, 80.0))
    add("psvoigt", "runs of one width", dx=d.uni(-200, 200, n), sig=sig, gam=gam)
    n = k(4000)
    add("psvoigt", "widths within the tolerance", dx=d.uni(-1, 1, n),
        sig=_f32(1e-12 + 3e-11 * d.rng.integers(0, 4, n)), gam=d.around([1e-3, 5e-6, 0.0], n))
    n = k(10000)
    add("psvoigt", "wild", dx=d.mix(d.uni(-100, 100, n), 0.2, 0.2, 0.05),
        sig=d.mix(d.logu(1e-4, 1e4, n), 0.2, 0.2, 0.05),
        gam=d.mix(d.logu(1e-4, 1e3, n), 0.2, 0.2, 0.05))

    n = k(20000)
    add("lorentz", "realistic", dx=d.uni(-100, 100, n), fw=d.logu(1e-3, 100, n))
    n = k(6000)
    add("lorentz", "width near its floor", dx=d.mix(d.uni(-1e-4, 1e-4, n), 0.1),
        fw=d.around([5e-6, -5e-6, 0.0], n))
    n = k(8000)
    add("lorentz", "wild", dx=d.mix(d.uni(-100, 100, n), 0.2, 0.2, 0.05),
        fw=d.mix(d.logu(1e-4, 1e3, n), 0.2, 0.2, 0.05))

    n = k(20000)
    add("psvoigt2", "realistic", dx=d.uni(-200, 200, n), sig=d.logu(1e-3, 1e3, n),
        gam=d.logu(1e-3, 100, n))
    n = k(8000)
    add("psvoigt2", "wild", dx=d.mix(d.uni(-100, 100, n), 0.2, 0.2, 0.05),
        sig=d.mix(d.logu(1e-4, 1e4, n), 0.2, 0.2, 0.05),
        gam=d.mix(d.logu(1e-4, 1e3, n), 0.2, 0.2, 0.05))

    # get_prof_val, degrees: runs of one peak over its points; one peak with
    # the width changing; the peak position moving within the setup tolerance;
    # S != H; no asymmetry; wild.
    fcj = Family(d, "fcj")
    n = k(12000)
    pk, lo, hi = peak_runs(d, fcj, n, 60)
    add("get_prof_val", "runs of one peak", sig=pk[1] / F32(10000), gam=pk[2] / F32(100),
        asym1=pk[3], asym2=0.0, twoth=d.uni(lo, hi) + pk[0], twoth0=pk[0])
    n = k(4000)
    t0 = per_run(d, n, 30, lambda: d.uni(5, 150))
    a1 = per_run(d, n, 30, lambda: d.logu(1e-3, 0.1))
    add("get_prof_val", "one peak, the width changing", sig=d.logu(1e-5, 0.05, n),
        gam=d.logu(1e-4, 0.6, n), asym1=a1, asym2=0.0, twoth=t0 + d.uni(-2, 0.5, n), twoth0=t0)
    n = k(3000)
    t0 = per_run(d, n, 20, lambda: d.uni(2, 10))
    jitter = np.nextafter(t0, F32(np.inf)) if n else t0
    t0 = np.where(d.rng.random(n) < 0.5, t0, jitter).astype(F32)
    add("get_prof_val", "peak moving within the tolerance", sig=F32(0.001), gam=F32(0.01),
        asym1=F32(0.02), asym2=0.0, twoth=t0 + d.uni(-1, 0.2, n), twoth0=t0)
    n = k(4000)
    t0 = d.uni(5, 170, n)
    a1 = d.logu(1e-3, 0.1, n)
    a2 = np.where(d.rng.random(n) < 0.15, a1 * d.pick([1.0, -1.0], n), d.uni(-0.05, 0.05, n))
    add("get_prof_val", "S and H differ", sig=d.logu(1e-5, 0.05, n), gam=d.logu(1e-4, 0.6, n),
        asym1=a1, asym2=a2, twoth=t0 + d.uni(-2, 0.5, n), twoth0=t0)
    n = k(2000)
    t0 = d.uni(5, 170, n)
    add("get_prof_val", "no asymmetry", sig=d.logu(1e-5, 0.05, n), gam=d.logu(1e-4, 0.6, n),
        asym1=d.pick([0.0, -0.0], n), asym2=d.uni(-0.05, 0.05, n), twoth=t0 + d.uni(-1, 1, n),
        twoth0=t0)
    n = k(3000)
    add("get_prof_val", "wild", sig=d.mix(d.logu(1e-5, 0.05, n), 0.15, 0.15, 0.03),
        gam=d.mix(d.logu(1e-4, 0.6, n), 0.15, 0.15, 0.03),
        asym1=d.mix(d.logu(1e-3, 0.1, n), 0.15, 0.15, 0.03),
        asym2=d.mix(d.uni(-0.05, 0.05, n), 0.15, 0.15, 0.03),
        twoth=d.mix(d.uni(1, 179, n), 0.15, 0.15, 0.03),
        twoth0=d.mix(d.uni(1, 179, n), 0.15, 0.15, 0.03))

    # psvfcjo, centidegrees: runs of one peak, S != H, one ratio zero, wild.
    fcjo = Family(d, "fcjo")
    n = k(12000)
    pk, lo, hi = peak_runs(d, fcjo, n, 50)
    dx = d.uni(lo, hi) * F32(100)
    half = pk[3] * F32(0.5)
    add("psvfcjo", "runs of one peak", dx=dx, tth=pk[0] * F32(100), sig=pk[1], gam=pk[2],
        sl=half, hl=half)
    n = k(5000)
    add("psvfcjo", "S and H differ", dx=d.uni(-300, 100, n), tth=d.uni(100, 17900, n),
        sig=d.logu(0.3, 800, n), gam=d.logu(0.02, 60, n), sl=d.logu(1e-4, 0.05, n),
        hl=d.mix(d.logu(1e-4, 0.05, n), 0.2))
    n = k(3000)
    add("psvfcjo", "wild", dx=d.mix(d.uni(-300, 100, n), 0.15, 0.15, 0.03),
        tth=d.mix(d.uni(100, 17900, n), 0.15, 0.15, 0.03),
        sig=d.mix(d.logu(0.3, 800, n), 0.15, 0.15, 0.03),
        gam=d.mix(d.logu(0.02, 60, n), 0.15, 0.15, 0.03),
        sl=d.mix(d.logu(1e-4, 0.05, n), 0.15, 0.15, 0.03),
        hl=d.mix(d.logu(1e-4, 0.05, n), 0.15, 0.15, 0.03))

    # epsvoigt: realistic, runs of one peak, widths at their floors, wild.
    tof = Family(d, "tof")
    n = k(15000)
    pk, lo, hi = peak_runs(d, tof, n, 50)
    dt = d.uni(lo, hi)
    add("epsvoigt", "runs of one peak", dt=dt, alp=pk[0], bet=pk[1], sig=pk[2], gam=pk[3])
    n = k(4000)
    add("epsvoigt", "widths at their floors", dt=d.uni(-20, 20, n), alp=d.logu(0.05, 2, n),
        bet=d.logu(0.01, 0.5, n), sig=d.around([1e-10, 0.0, -1.0], n),
        gam=d.around([1e-5, 0.0, -0.0], n))
    n = k(5000)
    add("epsvoigt", "wild", dt=d.mix(d.uni(-500, 500, n), 0.15, 0.15, 0.03),
        alp=d.mix(d.logu(0.02, 3, n), 0.15, 0.15, 0.03),
        bet=d.mix(d.logu(0.005, 0.6, n), 0.15, 0.15, 0.03),
        sig=d.mix(d.logu(0.5, 5e4, n), 0.15, 0.15, 0.03),
        gam=d.mix(d.logu(0.01, 100, n), 0.15, 0.15, 0.03))

    # hfunc: the region switches at y = 6 and -6.375 and the exponential's
    # floor at -75; iasym 0, 1 and others.
    n = k(25000)
    iasym = np.where(d.rng.random(n) < 0.8, 0,
                     d.rng.choice([1, 1, 1, 2, -1, 7], n)).astype(np.int32)
    add("hfunc", "realistic", x=d.uni(-120, 5, n), y=d.uni(-10, 14, n), iasym=iasym)
    n = k(8000)
    add("hfunc", "region edges", x=d.around([-75.0, 0.0, -20.0], n),
        y=d.around([6.0, -6.375, 0.477, -0.477, 4.0, -4.0, 0.0], n),
        iasym=d.rng.choice([0, 0, 1], n).astype(np.int32))
    n = k(6000)
    add("hfunc", "wild", x=d.mix(d.uni(-120, 5, n), 0.2, 0.2, 0.05),
        y=d.mix(d.uni(-10, 14, n), 0.2, 0.2, 0.05),
        iasym=d.rng.choice([0, 1, 0, 3], n).astype(np.int32))

    n = k(40000)
    add("gerfc", "realistic", x=d.uni(-7, 7, n))
    n = k(10000)
    add("gerfc", "region edges", x=d.around([1e-10, -1e-10, 0.477, -0.477, 4.0, -4.0, 6.375,
                                             -6.375, 0.0, -0.0], n))
    n = k(10000)
    add("gerfc", "wild", x=d.mix(d.anybits(n), 0.2, 0.3))

    # expint: the series disc |z| < 4, the strip along the negative real axis,
    # the continued fraction and the time-of-flight arguments.
    n = k(12000)
    rad = d.uni(0, 4.2, n)
    ang = d.uni(-np.pi, np.pi, n)
    add("expint", "disc", zr=rad * np.cos(ang), zi=rad * np.sin(ang))
    n = k(8000)
    zr = d.uni(-40, 0, n)
    add("expint", "strip", zr=zr, zi=_f32((0.125 * zr + 4.0) * d.uni(-1.3, 1.3, n)))
    n = k(15000)
    add("expint", "fraction", zr=d.uni(-100, 250, n), zi=d.uni(-120, 120, n))
    n = k(10000)
    alp = d.logu(0.02, 3.0, n)
    add("expint", "time of flight", zr=alp * d.uni(-200, 400, n), zi=alp * d.logu(0.01, 60, n))
    n = k(6000)
    add("expint", "wild", zr=d.mix(d.uni(-50, 50, n), 0.2, 0.3, 0.05),
        zi=d.mix(d.uni(-50, 50, n), 0.2, 0.3, 0.05))

    for f in ("sind", "cosd", "tand"):
        n = k(20000)
        add(f, "realistic", x=d.uni(-720, 720, n))
        n = k(8000)
        add(f, "multiples of 45", x=d.around(np.arange(-8, 9) * 45.0, n))
        n = k(6000)
        add(f, "wild", x=d.mix(d.anybits(n), 0.2, 0.3))
    n = k(20000)
    add("acosd", "realistic", x=d.uni(-1.05, 1.05, n))
    n = k(6000)
    add("acosd", "ends", x=d.around([1.0, -1.0, 0.0, 0.5, -0.5], n))
    n = k(6000)
    add("acosd", "wild", x=d.mix(d.anybits(n), 0.2, 0.3))

    # Batches of a few hundred calls, so that other routines run between them.
    batches = []
    for c in out:
        total = c.args["n"]
        for lo in range(0, total, 500):
            part = {name: v[lo:lo + 500] for name, v in c.args.items() if name != "n"}
            part["n"] = min(500, total - lo)
            batches.append([Call(c.routine, c.label, part)])
    return batches


def driver_units(d, scale, quick):
    units = []
    for routine, famname in FAMILY_OF.items():
        fam = Family(d, famname)
        # One call at every edge size (two passes in the full plan), the
        # large sizes, wild parameters, and counts of zero and below.
        sizes = QUICK_SIZES if quick else EDGE_SIZES * 2 + LARGE_SIZES
        for n in sizes:
            units.append([driver_call(fam, routine, n, fam.params(), f"size {n}")])
        for _ in range(max(int(80 * scale), 6)):
            n = int(d.rng.choice(SMALL_SIZES))
            units.append([driver_call(fam, routine, n, fam.params(wild=True), f"wild, size {n}",
                                      wild=bool(d.rng.random() < 0.5))])
        for n in (0, -1, -2147483648):
            units.append([driver_call(fam, routine, n, fam.params(), f"count {n}")])
    for _ in range(max(int(300 * scale), 20)):
        units.append([gauleg_call(d)])
    for _ in range(max(int(400 * scale), 30)):
        units.append([finterp_call(d)])
    return units


def gauleg_call(d):
    routine = "pygauleg" if d.rng.random() < 0.5 else "gauleg"
    r = d.rng.random()
    if r < 0.3:
        nn = int(d.rng.integers(-3, 41))
    elif r < 0.97:
        nn = int(d.rng.integers(40, 401))
    else:
        nn = int(d.rng.integers(401, 2001))
    if d.rng.random() < 0.6:
        x = _f32([-1.0, 1.0]) if d.rng.random() < 0.5 else d.uni(-1e3, 1e3, 2)
    else:
        x = d.mix(d.uni(-1e3, 1e3, 2), 0.4, 0.3, 0.05)
    return Call(routine, "rule", {"x": x, "nn": nn})


def finterp_call(d):
    r = d.rng.random()
    nin = int(d.rng.choice([0, 1, 2, 3])) if r < 0.05 else int(d.rng.integers(2, 1200))
    nout = int(d.rng.integers(0, 2500))
    lo, hi = sorted(d.uni(-1e3, 1e3, 2).tolist())
    xin = np.sort(d.uni(lo, hi + 1.0, max(nin, 1)))
    if d.rng.random() < 0.15 and nin > 3:      # repeated abscissas
        xin[1::3] = xin[0:-1:3][:xin[1::3].size]
    yin = d.uni(-10, 10, max(nin, 1))
    xout = np.sort(d.uni(lo - 10, hi + 11, max(nout, 1)))
    label = "ascending"
    if d.rng.random() < 0.1 and nin > 2:
        i = int(d.rng.integers(1, nin))
        xin[i - 1], xin[i] = xin[i] + 1, xin[i - 1]
        label = "xin out of order"
    elif d.rng.random() < 0.1 and nout > 2:
        i = int(d.rng.integers(1, nout))
        xout[i - 1], xout[i] = xout[i] + 1, xout[i - 1]
        label = "xout out of order"
    elif d.rng.random() < 0.1:
        xout = d.mix(xout, 0.05)
        yin = d.mix(yin, 0.05, 0.05)
        label = "special values"
    return Call("pyfinterp", label, {"nin": nin, "nout": nout, "xin": _f32(xin), "yin": yin,
                                     "xout": _f32(xout)})


def sequence_units(d, scale):
    """Call sequences around the caches: each unit runs as written."""
    units = []
    psv, fcj, fcjo, tof = (Family(d, f) for f in ("psv", "fcj", "fcjo", "tof"))
    for _ in range(max(int(12 * scale), 3)):
        # pseudo-Voigt width cache: a driver call, scalar calls with other widths,
        # the same call; NaN widths before finite ones.
        p = psv.params()
        x = psv.offsets(300, p)
        nan_sig = _f32([np.nan, p[1]])
        nan_gam = _f32([p[0], np.nan])
        units.append([
            driver_call(psv, "pydpsvoigt", 300, p, "widths cache: call", dtt=x),
            scalar_call("psvoigt", "widths cache: other widths between", dx=d.uni(-50, 50, 5),
                        sig=d.logu(0.3, 800, 5), gam=d.logu(0.02, 80, 5)),
            driver_call(psv, "pydpsvoigt", 300, p, "widths cache: same call again", dtt=x),
            driver_call(psv, "pypsvoigt", 300, nan_sig, "widths cache: NaN sig", dtt=x),
            driver_call(psv, "pypsvoigt", 300, p, "widths cache: finite after NaN sig", dtt=x),
            driver_call(psv, "pydpsvoigt", 300, nan_gam, "widths cache: NaN gam", dtt=x),
            driver_call(psv, "pydpsvoigt", 300, p, "widths cache: finite after NaN gam", dtt=x),
            scalar_call("psvoigt", "widths cache: scalar at the same widths",
                        dx=x[:7] * F32(100), sig=p[0], gam=p[1]),
        ])

        # Newer FCJ form: one peak with another gam, value-only calls between
        # derivative calls, get_prof_val between driver calls, the few-points
        # path, the position moving within the setup tolerance, NaN then finite.
        p = fcj.params()
        p[3] = d.logu(1e-3, 0.1)
        q = p.copy()
        q[2] = p[2] * F32(0.1)
        x = fcj.offsets(601, p)
        deg = dict(sig=p[1] / F32(10000), gam=p[2] / F32(100), asym1=p[3], asym2=0.0,
                   twoth0=p[0])
        near = p.copy()
        near[0] = np.nextafter(p[0], F32(np.inf))
        seq = [
            driver_call(fcj, "pydpsvfcj", 601, p, "fcj: call", dtt=x),
            driver_call(fcj, "pydpsvfcj", 601, q, "fcj: same peak, another gam", dtt=x),
            driver_call(fcj, "pypsvfcj", 601, q, "fcj: value only", dtt=x),
            driver_call(fcj, "pydpsvfcj", 601, p, "fcj: first call again", dtt=x),
            scalar_call("get_prof_val", "fcj: scalar at the same peak",
                        twoth=x[:9] + p[0], **deg),
            scalar_call("get_prof_val", "fcj: scalar at another peak",
                        **{**deg, "twoth0": p[0] + F32(3.0), "twoth": x[:9] + p[0] + F32(3.0)}),
            driver_call(fcj, "pydpsvfcj", 601, p, "fcj: after scalar calls", dtt=x),
            driver_call(fcj, "pydpsvfcj", 2, q, "fcj: two points, another gam", dtt=x[:2]),
            driver_call(fcj, "pydpsvfcj", 601, p, "fcj: after two points", dtt=x),
            driver_call(fcj, "pypsvfcj", 1, p, "fcj: one point", dtt=x[:1]),
            driver_call(fcj, "pydpsvfcj", 601, near, "fcj: position one ulp on", dtt=x),
            driver_call(fcj, "pydpsvfcj", 601, p, "fcj: position back", dtt=x),
        ]
        for k, what in ((0, "ttheta"), (2, "cdgam"), (3, "sph"), (1, "cdsig")):
            bad = p.copy()
            bad[k] = np.nan
            seq += [driver_call(fcj, "pydpsvfcj", 601, bad, f"fcj: NaN {what}", dtt=x),
                    driver_call(fcj, "pydpsvfcj", 601, p, f"fcj: finite after NaN {what}",
                                dtt=x)]
        seq.append(driver_call(fcj, "pydpsvfcj", 601, p, "fcj: NaN offsets",
                               dtt=d.mix(x, special=0.3)))
        seq.append(driver_call(fcj, "pydpsvfcj", 601, p, "fcj: finite after NaN offsets",
                               dtt=x))
        units.append(seq)

        # Older FCJ form and the shared pseudo-Voigt cache.
        p = fcjo.params()
        x = fcjo.offsets(400, p)
        bad = p.copy()
        bad[1] = np.nan
        units.append([
            driver_call(fcjo, "pydpsvfcjo", 400, p, "fcjo: call", dtt=x),
            scalar_call("psvfcjo", "fcjo: scalar between", dx=x[:5] * F32(100),
                        tth=p[0] * F32(100), sig=p[1], gam=p[2] * F32(2), sl=p[3] * F32(0.5),
                        hl=p[3] * F32(0.25)),
            driver_call(fcjo, "pypsvfcjo", 400, p, "fcjo: value only", dtt=x),
            driver_call(psv, "pydpsvoigt", 400, psv.params(), "fcjo: pseudo-Voigt between",
                        dtt=x),
            driver_call(fcjo, "pydpsvfcjo", 400, p, "fcjo: call again", dtt=x),
            driver_call(fcjo, "pydpsvfcjo", 400, bad, "fcjo: NaN sig", dtt=x),
            driver_call(fcjo, "pydpsvfcjo", 400, p, "fcjo: finite after NaN", dtt=x),
            driver_call(fcj, "pydpsvfcj", 400, fcj.params(), "fcjo: newer form between",
                        dtt=x),
            driver_call(fcjo, "pydpsvfcjo", 2, p, "fcjo: two points", dtt=x[:2]),
        ])

        # Time of flight: gam at and below its floor, scalar calls between.
        p = tof.params()
        x = tof.offsets(700, p)
        floors = [p.copy() for _ in range(3)]
        for f, g in zip(floors, (0.0, -1.0, np.nan)):
            f[3] = g
        seq = [driver_call(tof, "pydepsvoigt", 700, p, "tof: call", dtt=x),
               scalar_call("epsvoigt", "tof: scalar between", dt=x[:5], alp=p[0], bet=p[1],
                           sig=p[2], gam=p[3]),
               driver_call(tof, "pyepsvoigt", 700, p, "tof: value only", dtt=x)]
        for f in floors:
            seq += [driver_call(tof, "pydepsvoigt", 700, f, f"tof: gam {fmt(f[3])}", dtt=x),
                    driver_call(tof, "pydepsvoigt", 700, p, "tof: call again", dtt=x)]
        units.append(seq)
    return units


def make_plan(seed=20261221, quick=False, only=None):
    """The seeded list of calls; the same seed and mode give the same plan."""
    d = Draw(seed)
    scale = 0.1 if quick else 1.0
    units = (driver_units(d, scale, quick) + scalar_units(d, 2 * scale)
             + sequence_units(d, scale))
    order = d.rng.permutation(len(units))
    plan = [c for i in order for c in units[i]]
    if only:
        plan = [c for c in plan if c.routine in only]
    return plan


# ---- builds ----

def find_so(directory):
    found = sorted(p for p in glob.glob(os.path.join(directory, "kestrane.*.so"))
                   + glob.glob(os.path.join(directory, "kestrane.so")))
    return found[0] if found else None


def build_tree(src, dest, jobs):
    """pip wheel of the source tree src; the module's shared object goes to dest,
    the whole-pattern extension's to dest/kestrane_patterns."""
    with tempfile.TemporaryDirectory(prefix="kestrane-wheel-") as tmp:
        cmd = [sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", tmp,
               f"-Ccompile-args=-j{jobs}", src]
        if importlib.util.find_spec("mesonpy") is not None:
            cmd.insert(4, "--no-build-isolation")
        print("building:", " ".join(cmd), file=sys.stderr)
        subprocess.run(cmd, check=True, stdout=sys.stderr)
        wheel = glob.glob(os.path.join(tmp, "*.whl"))[0]
        os.makedirs(dest, exist_ok=True)
        with zipfile.ZipFile(wheel) as z:
            for name in z.namelist():
                core = name.startswith("kestrane_patterns/_core") and name.endswith(".so")
                if core or ("/" not in name and name.startswith("kestrane")
                            and name.endswith(".so")):
                    os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
                    with z.open(name) as f, open(os.path.join(dest, name), "wb") as out:
                        shutil.copyfileobj(f, out)
    so = find_so(dest)
    if so is None:
        raise RuntimeError(f"the wheel of {src} holds no kestrane shared object")
    return so


def build_rev(rev, out, jobs):
    """The shared object of git revision rev, built into out (once)."""
    found = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", "--quiet",
                            f"{rev}^{{commit}}"], capture_output=True, text=True)
    if found.returncode != 0:
        raise RuntimeError(f"{rev} is neither a file, a directory nor a revision of {REPO}")
    sha = found.stdout.strip()
    out = out or os.path.join(REPO, "build", "compare", sha[:12])
    so = find_so(out)
    if so and find_core(out):
        return so
    with tempfile.TemporaryDirectory(prefix="kestrane-src-") as tmp:
        tar = subprocess.run(["git", "-C", REPO, "archive", "--format=tar", sha], check=True,
                             capture_output=True).stdout
        src = os.path.join(tmp, "src")
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            t.extractall(src)
        staged = os.path.join(tmp, "so")
        so = build_tree(src, staged, jobs)
        core = find_core(staged)
        if core:  # first, so that a directory with the module has both
            os.makedirs(os.path.join(out, "kestrane_patterns"), exist_ok=True)
            dest = os.path.join(out, "kestrane_patterns", os.path.basename(core))
            shutil.copyfile(core, dest + ".part")
            os.replace(dest + ".part", dest)
        os.makedirs(out, exist_ok=True)
        final = os.path.join(out, os.path.basename(so))
        shutil.copyfile(so, final + ".part")
        os.replace(final + ".part", final)  # whole or absent, for concurrent users
    return final


def resolve(spec, jobs):
    """The shared object named by spec: a file, a directory holding one, a
    source tree, or a git revision."""
    if os.path.isfile(spec):
        return spec
    if os.path.isdir(spec):
        if os.path.exists(os.path.join(spec, "meson.build")):
            dest = tempfile.mkdtemp(prefix="kestrane-tree-")
            atexit.register(shutil.rmtree, dest, True)
            return build_tree(os.path.abspath(spec), dest, jobs)
        so = find_so(spec)
        if so is None:
            raise RuntimeError(f"no kestrane shared object in {spec}")
        return so
    return build_rev(spec, None, jobs)


def find_core(directory):
    from compare_patterns import find_core as find
    return find(directory)


def resolve_core(spec, jobs):
    """The whole-pattern extension's shared object named by spec, as resolve
    names the module's (a module's shared object stands for the extension
    beside it in its build)."""
    if os.path.isfile(spec):
        if os.path.basename(spec).startswith("_core"):
            return spec
        spec = os.path.dirname(os.path.abspath(spec))
    elif not os.path.isdir(spec) or os.path.exists(os.path.join(spec, "meson.build")):
        spec = os.path.dirname(resolve(spec, jobs))
    core = find_core(spec)
    if core is None:
        raise RuntimeError(f"no whole-pattern shared object in {spec}")
    return core


def installed():
    found = importlib.util.find_spec("kestrane")
    if found is None or not found.origin or not found.origin.endswith(".so"):
        raise RuntimeError("kestrane is not installed: give --new")
    return found.origin


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", help="build to compare against (file, directory, source tree "
                                   "or git revision)")
    ap.add_argument("--new", help="build to check (default: the installed module)")
    ap.add_argument("--quick", action="store_true", help="about a tenth of the outputs, sizes up to 2049")
    ap.add_argument("--seed", type=int, default=20261221)
    ap.add_argument("--only", help="comma-separated routines to run (the others are left out "
                                   "of the sequence)")
    ap.add_argument("--show", type=int, default=5, help="differences shown per routine")
    ap.add_argument("--trace", action="store_true", help="print each call before it runs")
    ap.add_argument("--jobs", type=int, default=4, help="compile jobs when building")
    ap.add_argument("--build-rev", metavar="REV", help="only build REV and print its path")
    ap.add_argument("--out", help="with --build-rev: directory for the shared object")
    ap.add_argument("--no-patterns", action="store_true",
                    help="leave out the whole-pattern comparison (tools/compare_patterns.py)")
    args = ap.parse_args(argv)
    faulthandler.enable()

    try:
        if args.build_rev:
            print(build_rev(args.build_rev, args.out, args.jobs))
            return 0
        if not args.base:
            ap.error("--base is required")
        base_so = resolve(args.base, args.jobs)
        new_so = resolve(args.new, args.jobs) if args.new else installed()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2

    only = set(args.only.split(",")) if args.only else None
    if only and not only <= set(ROUTINES):
        ap.error(f"unknown routines: {', '.join(sorted(only - set(ROUTINES)))}")
    t0 = time.perf_counter()
    plan = make_plan(args.seed, args.quick, only)
    t1 = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="kestrane-compare-") as work:
        try:
            base = Build(base_so, work, "base")
            new = Build(new_so, work, "new")
        except OSError as e:
            print(f"error: {e}", file=sys.stderr)
            return 2
        print(f"base: {base.path}\nnew:  {new.path}")
        print(f"plan: seed {args.seed}, {'quick' if args.quick else 'full'}, {len(plan)} calls "
              f"(made in {t1 - t0:.1f} s)")
        tallies = compare(plan, base, new, show=args.show, trace=args.trace)
    total = report(tallies)
    print(f"\n{time.perf_counter() - t1:.1f} s; "
          + ("no differences" if not (total.differing or total.nfaults)
             else f"{total.differing} differing outputs, {total.nfaults} faults"))
    bad = bool(total.differing or total.nfaults)
    if not args.no_patterns and not only:
        import compare_patterns
        try:
            base_core = resolve_core(args.base, args.jobs)
            new_core = (resolve_core(args.new, args.jobs) if args.new
                        else compare_patterns.installed())
        except (RuntimeError, subprocess.CalledProcessError) as e:
            print(f"\nwhole patterns: not compared ({e})")
        else:
            print()
            bad = compare_patterns.run(base_core, new_core, args.seed, args.quick,
                                       args.show) > 0 or bad
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
