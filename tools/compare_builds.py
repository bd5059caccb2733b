"""Compare two builds of the module output for output through their plain
entry points.

    python tools/compare_builds.py OLD.so NEW.so [--seed S] [--calls N] [--fresh]

Both shared objects are loaded side by side with ctypes (each keeps its own
caches) and given the same calls in the same order: the eight profile drivers
with random parameter sets (values that are not numbers, infinities, zero and
negative widths, steps inside and outside the cache tolerances, returns to
earlier sets) and counts on both sides of every block edge, interleaved with
the scalar routines (psvoigt, lorentz, psvoigt2, get_prof_val, psvfcjo,
epsvoigt, hfunc, gerfc, expint, gauleg, the degree functions) and pygauleg and
pyfinterp.  Every output that is a number must agree to the bit; an output
that is not a number must be one in both builds.

With --fresh the comparison keeps to calls whose results do not depend on
what was called before under either cache rule: widths and geometries are
numbers, and every axial-divergence driver call of the newer form is preceded
by a call with another geometry, so that it makes its setup afresh.

Exit status 0 when the builds agree; otherwise the first differences are
printed and the status is 1.
"""
import argparse
import ctypes
import sys

import numpy as np

F = np.float32
c_float_p = ctypes.POINTER(ctypes.c_float)

# Counts on both sides of the block edges of the drivers and profile paths
# (the few-points path, 256, 512, the batch sizes of the FCJ forms).
COUNTS = [0, -3, 1, 2, 3, 15, 16, 17, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025,
          1536, 2047, 2048, 2049, 4095, 4096, 4097]

SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e30, -1e30, 1e-30, 1e-7]


def ptr(a):
    return a.ctypes.data_as(c_float_p)


def ref_f(x):
    return ctypes.byref(ctypes.c_float(x))


def ref_i(x):
    return ctypes.byref(ctypes.c_int(x))


class Build:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.gerfc.restype = ctypes.c_float
        self.lib.hfunc.restype = ctypes.c_float
        for name in ("sind", "cosd", "tand", "acosd"):
            getattr(self.lib, name).restype = ctypes.c_float

    def driver(self, name, n, dtt, params, nres, size):
        outs = [np.zeros(max(size, 1), F) for _ in range(nres)]
        getattr(self.lib, name)(ref_i(n), ptr(dtt), *[ref_f(p) for p in params],
                                *[ptr(o) for o in outs])
        return outs

    def scalar(self, name, ins, nout, ret=False):
        outs = [ctypes.c_float() for _ in range(nout)]
        r = getattr(self.lib, name)(*[ref_f(v) for v in ins], *[ctypes.byref(o) for o in outs])
        vals = [o.value for o in outs]
        if ret:
            vals.append(r)
        return np.array(vals, F)


DRIVERS = {
    # name: (number of results, parameter names)
    "pypsvoigt": (1, ("sig", "gam")),
    "pydpsvoigt": (4, ("sig", "gam")),
    "pypsvfcj": (1, ("ttheta", "cdsig", "cdgam", "sph")),
    "pydpsvfcj": (5, ("ttheta", "cdsig", "cdgam", "sph")),
    "pypsvfcjo": (1, ("ttheta", "sig", "gam", "sph")),
    "pydpsvfcjo": (5, ("ttheta", "sig", "gam", "sph")),
    "pyepsvoigt": (1, ("alp", "bet", "sig", "gam")),
    "pydepsvoigt": (6, ("alp", "bet", "sig", "gam")),
}


class Case:
    def __init__(self, rng, fresh):
        self.rng = rng
        self.fresh = fresh

    def pick(self, values):
        return values[self.rng.integers(len(values))]

    def maybe_special(self, x, p=0.04):
        if self.fresh or self.rng.random() >= p:
            return x
        return self.pick(SPECIAL)

    def params(self, family):
        r = self.rng
        if family == "psvoigt":
            sig = self.pick([4.0, 1e-6, 1e-6 + 5e-11, 0.0, -2.0, 25.0, 0.3, r.uniform(0, 50)])
            gam = self.pick([3.0, 0.0, 1e-6, 0.5, 8.0, -0.5, r.uniform(0, 20)])
            return [self.maybe_special(sig), self.maybe_special(gam)]
        if family == "fcj":
            tt = self.pick([30.0, 30.0000005, 150.0, 90.0, 2.0, 0.5, 175.0, r.uniform(1, 179)])
            cs = self.pick([40.0, 4.0, 0.01, r.uniform(0, 100)])
            cg = self.pick([3.0, 0.3, 0.2, 0.0, 10.0, 1e-4, r.uniform(0, 20)])
            sph = self.pick([0.05, 0.0500004, 0.02, 0.0, 0.1, 0.3, -0.02, r.uniform(0, 0.2)])
            return [self.maybe_special(v) for v in (tt, cs, cg, sph)]
        if family == "fcjo":
            tt = self.pick([30.0, 150.0, 90.0, 5.0, 3.0, 175.0, r.uniform(1, 179)])
            sg = self.pick([4.0, 40.0, 1e-6, 0.0, r.uniform(0, 50)])
            gm = self.pick([3.0, 0.5, 0.0, -0.5, 1.0, r.uniform(0, 10)])
            sph = self.pick([0.05, 0.02, 0.0, 0.04, 0.3, -0.02, r.uniform(0, 0.2)])
            return [self.maybe_special(v) for v in (tt, sg, gm, sph)]
        alp = self.pick([0.5, 0.3, 0.0, 2.0, 20.0, 0.05, r.uniform(0, 5)])
        bet = self.pick([0.1, 0.05, 0.02, 0.5, 5.0, r.uniform(0, 1)])
        sig = self.pick([4.0, 25.0, 1e-6, 0.0, -4.0, 100.0, r.uniform(0, 100)])
        gam = self.pick([3.0, 2.0, 0.0, -1.0, 20.0, r.uniform(0, 10)])
        return [self.maybe_special(v) for v in (alp, bet, sig, gam)]

    def offsets(self, n, scale):
        r = self.rng
        m = max(n, 1)
        x = (r.standard_normal(m) * scale).astype(F)
        if r.random() < 0.3:
            x = np.sort(x)
        k = r.integers(0, 4)
        if m > 8 and k:
            idx = r.integers(0, m, k)
            x[idx] = r.choice(np.array(SPECIAL, F), k)
        return x


def family_of(name):
    if "psvfcjo" in name:
        return "fcjo", 0.2
    if "psvfcj" in name:
        return "fcj", 0.2
    if "epsvoigt" in name:
        return "tof", 40.0
    return "psvoigt", 0.05


class Compare:
    def __init__(self, old, new, limit=20):
        self.old, self.new = old, new
        self.outputs = 0
        self.failures = []
        self.limit = limit

    def check(self, what, a, b):
        a = np.asarray(a, F).ravel()
        b = np.asarray(b, F).ravel()
        self.outputs += a.size
        na, nb = np.isnan(a), np.isnan(b)
        bad = (na != nb) | (~na & (a.view(np.uint32) != b.view(np.uint32)))
        if bad.any() and len(self.failures) < self.limit:
            i = int(np.flatnonzero(bad)[0])
            self.failures.append(f"{what}: element {i}: {a[i]!r} vs {b[i]!r} "
                                 f"({bad.sum()} of {a.size} differ)")

    def both(self, fn):
        return fn(self.old), fn(self.new)


def run(old_path, new_path, seed, calls, fresh):
    cmp = Compare(Build(old_path), Build(new_path))
    rng = np.random.default_rng(seed)
    case = Case(rng, fresh)
    names = list(DRIVERS)
    kept = {}  # family -> last parameter set, to return to
    for step in range(calls):
        name = case.pick(names)
        nres, _ = DRIVERS[name]
        fam, scale = family_of(name)
        if fam in kept and rng.random() < 0.3:
            params = kept[fam]
        else:
            params = case.params(fam)
            kept[fam] = params
        n = int(case.pick(COUNTS)) if rng.random() < 0.7 else int(rng.integers(1, 3000))
        dtt = case.offsets(n, scale)
        if fresh and fam == "fcj":
            new_setup(cmp)
        size = max(n, 1)
        a, b = cmp.both(lambda bld: bld.driver(name, n, dtt, params, nres, size))
        for j in range(nres):
            cmp.check(f"call {step} {name}(n={n}, {params}) result {j}", a[j], b[j])
        if step % 4 == 0:
            scalars(cmp, case, step)
    return cmp


def new_setup(cmp):
    """A setup of the newer FCJ form with a geometry no case uses, in both builds."""
    for b in (cmp.old, cmp.new):
        b.driver("pypsvfcj", 1, np.zeros(1, F), [1.2345, 1.0, 1.0, 0.0777], 1, 1)


def scalars(cmp, case, step):
    r = case.rng
    sp = case.maybe_special
    k = 64
    for _ in range(k):
        dx = sp(float(r.standard_normal() * 5))
        sig, gam = case.params("psvoigt")
        cmp.check(f"{step} psvoigt", *cmp.both(lambda b: b.scalar("psvoigt", [dx, sig, gam], 4)))
        fw = sp(gam)
        cmp.check(f"{step} lorentz", *cmp.both(lambda b: b.scalar("lorentz", [dx, fw], 3)))
        cmp.check(f"{step} psvoigt2", *cmp.both(lambda b: b.scalar("psvoigt2", [dx, sig, gam], 1)))
        x = sp(float(r.uniform(-8, 8)))
        cmp.check(f"{step} gerfc", *cmp.both(lambda b: [b.lib.gerfc(ref_f(x))]))
        y = sp(float(r.uniform(-10, 10)))
        ia = ctypes.c_int(int(r.integers(0, 2)))
        cmp.check(f"{step} hfunc", *cmp.both(
            lambda b: [b.lib.hfunc(ref_f(-x * x), ref_f(y), ctypes.byref(ia),
                                   ctypes.byref(d := ctypes.c_float())), d.value]))
        zr = sp(float(r.uniform(-40, 40)))
        zi = sp(float(r.uniform(-10, 10) * r.choice([0.01, 1.0])))
        cmp.check(f"{step} expint", *cmp.both(lambda b: b.scalar("expint", [zr, zi], 2)))
        ang = sp(float(r.uniform(-400, 400)))
        for fn in ("sind", "cosd", "tand"):
            cmp.check(f"{step} {fn}", *cmp.both(lambda b: [getattr(b.lib, fn)(ref_f(ang))]))
        c = sp(float(r.uniform(-1.2, 1.2)))
        cmp.check(f"{step} acosd", *cmp.both(lambda b: [b.lib.acosd(ref_f(c))]))
    for _ in range(8):
        tt, cs, cg, sph = case.params("fcj")
        tw = float(F(tt) + F(r.standard_normal() * 0.3))
        if case.fresh:
            new_setup(cmp)
        cmp.check(f"{step} get_prof_val", *cmp.both(lambda b: b.scalar(
            "get_prof_val", [cs / 1e4, cg / 100, sph, 0.0, tw, tt], 6)))
        tt, sg, gm, sph = case.params("fcjo")
        dx = float(r.standard_normal() * 20)
        cmp.check(f"{step} psvfcjo", *cmp.both(lambda b: b.scalar(
            "psvfcjo", [dx, 100 * tt, sg, gm, sph / 2, sph / 2], 6)))
        alp, bet, sig, gam = case.params("tof")
        dt = float(r.standard_normal() * 40)

        def eps(b):
            g = ctypes.c_float(gam)
            outs = [ctypes.c_float() for _ in range(6)]
            b.lib.epsvoigt(ref_f(dt), ref_f(alp), ref_f(bet), ref_f(sig), ctypes.byref(g),
                           *[ctypes.byref(o) for o in outs])
            return [o.value for o in outs] + [g.value]
        cmp.check(f"{step} epsvoigt", *cmp.both(eps))
    n = int(r.integers(-2, 420))
    x1, x2 = float(r.uniform(-3, 3)), float(r.uniform(-3, 3))

    def gl(b, fn):
        m = max(n, 1)
        g, w = np.zeros(m, F), np.zeros(m, F)
        getattr(b.lib, fn)(ref_f(x1), ref_f(x2), ref_i(n), ptr(g), ptr(w))
        return np.concatenate([g, w])
    cmp.check(f"{step} gauleg({n})", *cmp.both(lambda b: gl(b, "gauleg")))
    cmp.check(f"{step} pygauleg({n})", *cmp.both(lambda b: gl(b, "pygauleg")))
    nin = int(r.integers(2, 40))
    xin = np.sort(r.uniform(-5, 5, nin)).astype(F)
    yin = r.standard_normal(nin).astype(F)
    nout = int(r.integers(0, 200))
    xout = np.sort(r.uniform(-6, 6, max(nout, 1))).astype(F)

    def fi(b):
        y = np.zeros(max(nout, 1), F)
        b.lib.pyfinterp(ref_i(nin), ptr(xin), ptr(yin), ref_i(nout), ptr(xout), ptr(y))
        return y
    cmp.check(f"{step} pyfinterp", *cmp.both(fi))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--fresh", action="store_true")
    args = ap.parse_args(argv)
    with np.errstate(all="ignore"):
        cmp = run(args.old, args.new, args.seed, args.calls, args.fresh)
    print(f"{cmp.outputs} outputs compared, {len(cmp.failures)} differences"
          f"{' (first shown)' if cmp.failures else ''}")
    for f in cmp.failures:
        print("  " + f)
    return 1 if cmp.failures else 0


if __name__ == "__main__":
    sys.exit(main())
