#!/usr/bin/env python3
"""Compare two builds of the whole-pattern extension, output for output.

Loads the compiled half of kestrane_patterns (its `_core` shared object) of
two builds side by side in one process, each from a private copy (so that
each has its own pool of threads, result buffers and profile state), makes
the same seeded sequence of `evaluate` calls on both and compares every
output: the pattern, the windows, every Jacobian column's data and structure,
each component's rows where both builds return them, and, for input that is
refused, the exception's type and message.  Numbers are compared bit for bit
(so -0 differs from +0); a value that is not a number equals any other such
value, whatever its bits.

    python tools/compare_patterns.py --base a519029            # against the installed build
    python tools/compare_patterns.py --base build/compare/<sha> --new /path/to/_core.so

A build is named as for tools/compare_builds.py: a shared object, a directory
holding one (or a kestrane_patterns folder holding one), a source tree, or a
git revision (built once into build/compare/<commit>/).  tools/compare_builds.py
runs this plan after its own with the same builds.

The plan: every kind, with and without a doublet, on 1, 2, 3 and 8 threads,
with the whole Jacobian, none or some of it; tables of 0 to a few hundred
reflections over 0 to 20,000 points, listed by position and in no order, some
outside the pattern, some coincident, widths from narrow to wider than the
pattern; windows of a few FWHM, the default and wider than the pattern; calls
over windows held from an earlier call after the peaks have moved (where both
builds take held windows); and refused input (not finite, out of order).
Exit status: 0 when everything agrees, 1 on any difference, 2 when a build
cannot be made or loaded.
"""
import argparse
import glob
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile
import time

import numpy as np

KINDS = ["psvoigt", "psvfcj", "psvfcjo", "epsvoigt"]
SHAPES = {"psvoigt": ("sig", "gam"), "psvfcj": ("cdsig", "cdgam", "sph"),
          "psvfcjo": ("sig", "gam", "sph"), "epsvoigt": ("alp", "bet", "sig", "gam")}
THREADS = (1, 2, 3, 8)


def find_core(directory):
    """The _core shared object in directory or in its kestrane_patterns folder."""
    for pattern in ("_core.*.so", "_core.so", os.path.join("kestrane_patterns", "_core.*.so")):
        found = sorted(glob.glob(os.path.join(directory, pattern)))
        if found:
            return found[0]
    return None


class Core:
    """One build's _core module, loaded from a private copy."""

    def __init__(self, path, workdir, tag):
        self.path = os.path.abspath(path)
        self.tag = tag
        folder = os.path.join(workdir, tag)
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)  # its own file: dlopen would share one path's state
        name = f"kestrane_compare_{tag}._core"
        loader = importlib.machinery.ExtensionFileLoader(name, copy)
        spec = importlib.util.spec_from_file_location(name, copy, loader=loader)
        self.mod = importlib.util.module_from_spec(spec)
        loader.exec_module(self.mod)
        sig = getattr(self.mod.evaluate, "__text_signature__", None) or ""
        self.holds = "held" in sig or "held" in (self.mod.evaluate.__doc__ or "")

    def evaluate(self, call):
        """The outputs of one call as a dict of arrays, or the exception."""
        args = call["args"]
        if call.get("held") is not None:
            args = args + (call["held"],)
        try:
            out = self.mod.evaluate(*args)
        except Exception as e:  # refused input: compared by type and message
            return {"error": f"{type(e).__name__}: {e}"}
        res = {"y": out[0], "lo": out[1], "hi": out[2]}
        for j, c in enumerate(out[3]):
            if c is None:
                res[f"col{j}"] = None
                continue
            res[f"col{j}.data"], res[f"col{j}.indices"], res[f"col{j}.indptr"] = c
        if len(out) > 4:
            for j, name in enumerate(("lo1", "hi1", "lo2", "hi2")):
                res[name] = out[4][j]
        return res


def differing(a, b):
    """Count of the elements where a and b differ: floats bit for bit, any
    value that is not a number equal to any other; integers exactly."""
    a = np.asarray(a)
    b = np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return max(a.size, b.size, 1)
    if a.dtype.kind == "f":
        na, nb = np.isnan(a), np.isnan(b)
        bits = a.view(np.uint64 if a.itemsize == 8 else np.uint32) != \
            b.view(np.uint64 if b.itemsize == 8 else np.uint32)
        return int(np.count_nonzero(np.where(na | nb, na != nb, bits)))
    return int(np.count_nonzero(a != b))


# ---- the plan ----

def _table(rng, kind, m, lo, hi, wide=False, order=True):
    """m reflections of kind between lo and hi (a few outside), shape
    parameters over realistic ranges, widened where wide."""
    pos = rng.uniform(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo), m)
    if m > 3:
        pos[1] = pos[0]  # two at one position
    if order:
        pos = np.sort(pos)
    f = 30.0 if wide else 1.0
    if kind == "epsvoigt":
        shape = [rng.uniform(0.05, 0.5, m), rng.uniform(0.01, 0.08, m),
                 rng.uniform(2.0, 60.0, m) * f, rng.uniform(0.0, 6.0, m) * f]
    else:
        sph = rng.uniform(0.0, 0.06, m)
        shape = [rng.uniform(0.5, 40.0, m) * f, rng.uniform(0.0, 12.0, m) * f]
        if kind != "psvoigt":
            shape.append(sph)
    return pos, rng.uniform(0.5, 200.0, m), tuple(np.asarray(s, np.float32) for s in shape)


def make_plan(seed=20261221, quick=False):
    rng = np.random.default_rng(seed)
    plan = []
    sizes = [(0, 3), (300, 0), (1, 1), (2000, 7), (5000, 60), (20000, 400)]
    if quick:
        sizes = sizes[:5]
    for kind in KINDS:
        angle = kind != "epsvoigt"
        lo, hi = (5.0, 150.0) if angle else (1000.0, 12000.0)
        shapes = SHAPES[kind]
        nparams = 2 + len(shapes)
        for npts, m in sizes:
            x = np.linspace(lo, hi, npts)
            for wide in (False, True):
                for order in (True, False):
                    pos, inten, shape = _table(rng, kind, m, lo, hi, wide, order)
                    for doublet in ((False, True) if angle else (False,)):
                        lam = 1.544427 / 1.540593 if doublet else 0.0
                        window = float(rng.choice([4.0, 50.0, 1e6 if m <= 7 else 12.0]))
                        wanted_sets = [(True,) * nparams, (False,) * nparams,
                                       tuple(bool(v) for v in rng.integers(0, 2, nparams))]
                        for wanted in wanted_sets:
                            for threads in THREADS:
                                plan.append({
                                    "label": f"{kind} {npts}x{m} window {window:g}"
                                             f"{' doublet' if doublet else ''}{' wide' if wide else ''}"
                                             f"{'' if order else ' unordered'} "
                                             f"wanted {''.join('1' if w else '0' for w in wanted)} "
                                             f"threads {threads}",
                                    "args": (x, KINDS.index(kind), pos, inten, shape, window, lam,
                                             0.47, wanted, threads)})
                    # held windows: the rows of a call at these peaks, for the
                    # peaks moved and widened (made by the first build)
                    if m:
                        moved = pos + rng.normal(0.0, 0.002 * (hi - lo), m)
                        widened = tuple(np.asarray(s * np.float32(1.3), np.float32)
                                        for s in shape)
                        for threads in (1, 3):
                            plan.append({
                                "label": f"{kind} {npts}x{m} held{' wide' if wide else ''} "
                                         f"threads {threads}",
                                "args": (x, KINDS.index(kind), moved, inten, widened, 50.0,
                                         1.544427 / 1.540593 if angle else 0.0, 0.5,
                                         (True,) * nparams, threads),
                                "hold_from": (x, KINDS.index(kind), pos, inten, shape, 50.0,
                                              1.544427 / 1.540593 if angle else 0.0, 0.5,
                                              (False,) * nparams, 1)})
        # refused input
        x = np.linspace(lo, hi, 3000)
        pos, inten, shape = _table(rng, kind, 40, lo, hi)
        bad_x = x.copy()
        bad_x[1700] = np.nan
        bad_pos = pos.copy()
        bad_pos[33] = np.inf
        for label, args in (("x not finite", (bad_x, pos)), ("x out of order", (x[::-1], pos)),
                            ("pos not finite", (x, bad_pos))):
            for threads in (1, 8):
                plan.append({"label": f"{kind} {label} threads {threads}",
                             "args": (args[0], KINDS.index(kind), args[1], inten, shape, 12.0, 0.0,
                                      0.5, (True,) * nparams, threads)})
    order = rng.permutation(len(plan))  # every kind after every other
    return [plan[i] for i in order]


def compare(plan, base, new, show=5):
    tally = {}
    holds = base.holds and new.holds
    for step, call in enumerate(plan):
        kind = KINDS[call["args"][1]]
        t = tally.setdefault(kind, {"calls": 0, "outputs": 0, "differing": 0, "examples": []})
        if "hold_from" in call:
            if not holds:
                continue
            first = base.evaluate({"args": call["hold_from"]})
            call = dict(call, held=tuple(first[n] for n in ("lo1", "hi1", "lo2", "hi2")))
        t["calls"] += 1
        a, b = base.evaluate(call), new.evaluate(call)
        for name in sorted(set(a) | set(b)):
            if name in ("lo1", "hi1", "lo2", "hi2") and (name not in a or name not in b):
                continue  # a build that does not return them
            va, vb = a.get(name, "missing"), b.get(name, "missing")
            if isinstance(va, (str, type(None))) or isinstance(vb, (str, type(None))):
                n, bad = 1, int(not (type(va) is type(vb) and (va is None or va == vb)))
            else:
                n, bad = max(np.size(va), 1), differing(va, vb)
            t["outputs"] += n
            t["differing"] += bad
            if bad and len(t["examples"]) < show:
                shown = va if isinstance(va, (str, type(None))) else f"{bad} of {n} differ"
                t["examples"].append(f"step {step} ({call['label']}) {name}: {shown}"
                                     + (f" / {vb}" if isinstance(vb, str) else ""))
    return tally


def report(tally, out=sys.stdout):
    print(f"{'kind':<10} {'calls':>7} {'outputs':>11} {'differing':>10}", file=out)
    total = {"calls": 0, "outputs": 0, "differing": 0}
    for kind in KINDS:
        if kind not in tally:
            continue
        t = tally[kind]
        print(f"{kind:<10} {t['calls']:>7} {t['outputs']:>11} {t['differing']:>10}", file=out)
        for k in total:
            total[k] += t[k]
    print(f"{'total':<10} {total['calls']:>7} {total['outputs']:>11} {total['differing']:>10}",
          file=out)
    for kind in KINDS:
        for line in tally.get(kind, {}).get("examples", []):
            print("  " + line, file=out)
    return total


def run(base_path, new_path, seed=20261221, quick=False, show=5):
    """Compare the two _core shared objects; returns the number of
    differing outputs."""
    t0 = time.perf_counter()
    plan = make_plan(seed, quick)
    with tempfile.TemporaryDirectory(prefix="kestrane-compare-patterns-") as work:
        base = Core(base_path, work, "base")
        new = Core(new_path, work, "new")
        print(f"whole patterns\nbase: {base.path}\nnew:  {new.path}")
        print(f"plan: seed {seed}, {'quick' if quick else 'full'}, {len(plan)} calls"
              + ("" if base.holds and new.holds else "; held windows left out: a build "
                 "takes none"))
        total = report(compare(plan, base, new, show))
    print(f"{time.perf_counter() - t0:.1f} s; "
          + (f"{total['differing']} differing outputs" if total["differing"]
             else "no differences"))
    return total["differing"]


def installed():
    found = importlib.util.find_spec("kestrane_patterns")
    if found is None or not found.submodule_search_locations:
        raise RuntimeError("kestrane_patterns is not installed: give --new")
    for folder in found.submodule_search_locations:
        so = find_core(folder)
        if so:
            return so
    raise RuntimeError("no _core shared object beside the installed kestrane_patterns "
                       "(an editable install builds it elsewhere: give --new)")


def main(argv=None):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import compare_builds

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", required=True, help="build to compare against")
    ap.add_argument("--new", help="build to check (default: the installed module)")
    ap.add_argument("--quick", action="store_true", help="smaller patterns")
    ap.add_argument("--seed", type=int, default=20261221)
    ap.add_argument("--show", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args(argv)
    try:
        base = compare_builds.resolve_core(args.base, args.jobs)
        new = compare_builds.resolve_core(args.new, args.jobs) if args.new else installed()
    except (RuntimeError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 1 if run(base, new, args.seed, args.quick, args.show) else 0


if __name__ == "__main__":
    sys.exit(main())
