#!/usr/bin/env python3
"""Compare builds of the extension on two platforms, output for output.

tools/compare_builds.py compares two shared objects in one process; builds for
two processors (or two C libraries) cannot share a process, so here each
platform runs the same plan of calls on its own and writes every output to a
directory, and the two directories are compared afterwards:

    python tools/compare_arch.py record --so X.so --out x86 --plan plan.pkl
    (on the other platform, the same plan file)
    python tools/compare_arch.py record --so Y.so --out arm --plan plan.pkl
    python tools/compare_arch.py diff x86 arm

record makes the plan (tools/compare_builds.py's, with its seed and --quick)
and saves it to --plan when that file does not exist, and runs the saved plan
when it does, so both platforms run the same arguments whatever their own
floating point gives in the plan's making.  With --preload LIB (tools/
libm_trace.c built for that platform) the run is traced: every call the module
makes of the C library's mathematical functions is logged with its arguments
and results, and `diff` then compares the two C libraries on the arguments
both met.  `table` turns one platform's logs into lookup tables, and `record
--replay DIR --funcs atan2f,acosf` runs the other platform with those
functions' results taken from the tables: if the outputs then agree with the
first platform's to the bit, every difference is traced to those functions.

The differences are counted per routine and output: how many values differ,
their share, and the largest distance in units in the last place (ulps,
counted along the ordered floats; a value that is not a number on one side
only is counted apart).  Exit status of diff: 0 when everything agrees, 1
otherwise.
"""
import argparse
import os
import pickle
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_builds as cb  # noqa: E402

# Records of tools/libm_trace.c: argument fields and result fields, as dtypes.
LIBM = {
    "acosf": ("<u4", "<u4"), "cosf": ("<u4", "<u4"), "expf": ("<u4", "<u4"),
    "logf": ("<u4", "<u4"), "sinf": ("<u4", "<u4"), "sqrtf": ("<u4", "<u4"),
    "tanf": ("<u4", "<u4"), "cos": ("<u8", "<u8"),
    "atan2f": (("<u4", "<u4"), "<u4"), "sincosf": ("<u4", ("<u4", "<u4")),
}


def _fields(spec, prefix):
    return [(f"{prefix}{i}", t) for i, t in enumerate(spec if isinstance(spec, tuple) else (spec,))]


def libm_dtype(name):
    args, res = LIBM[name]
    return np.dtype(_fields(args, "a") + _fields(res, "r"))


# ---- record ----

def record(args):
    if args.preload and os.environ.get("LD_PRELOAD") != args.preload:
        env = dict(os.environ, LD_PRELOAD=args.preload)
        if args.replay:
            env.update(KESTRANE_LIBM_REPLAY=args.replay, KESTRANE_LIBM_FUNCS=args.funcs)
        else:
            log = os.path.join(args.out, "libm")
            os.makedirs(log, exist_ok=True)
            for f in os.listdir(log):
                os.remove(os.path.join(log, f))
            env.update(KESTRANE_LIBM_LOG=log)
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    if os.path.exists(args.plan):
        with open(args.plan, "rb") as f:
            plan = pickle.load(f)
    else:
        plan = cb.make_plan(args.seed, args.quick)
        with open(args.plan, "wb") as f:
            pickle.dump(plan, f, protocol=4)
    os.makedirs(args.out, exist_ok=True)
    import tempfile
    with tempfile.TemporaryDirectory(prefix="kestrane-arch-") as work:
        build = cb.Build(args.so, work, "build")
        values, routine, name, step = [], [], [], []
        for k, call in enumerate(plan):
            go, _ = cb.runner(call.routine)
            outs = go(build, call)
            for n, a in outs.items():
                values.append(np.ascontiguousarray(a, cb.F32))
                routine.append(call.routine)
                name.append(n)
                step.append(k)
    sizes = np.array([v.size for v in values], np.int64)
    np.savez(os.path.join(args.out, "outputs.npz"), values=np.concatenate(values),
             offsets=np.concatenate([[0], np.cumsum(sizes)]), routine=np.array(routine),
             name=np.array(name), step=np.array(step))
    print(f"{args.out}: {len(plan)} calls, {int(sizes.sum())} outputs")
    return 0


# ---- comparison ----

def ordered(bits, width):
    """Bit patterns as integers in the order of the floats (-0 and +0 one)."""
    bits = bits.astype(np.uint64)
    sign = np.uint64(1) << np.uint64(width - 1)
    mag = (bits & (sign - np.uint64(1))).astype(np.int64)
    return np.where((bits & sign) != 0, -mag, mag)


def ulps(a_bits, b_bits, width):
    return np.abs(ordered(a_bits, width) - ordered(b_bits, width))


def is_nan(bits, width):
    """Whether each bit pattern is not a number: above infinity's, sign aside."""
    mant = 52 if width == 64 else 23
    mag = bits.astype(np.uint64) & np.uint64((1 << (width - 1)) - 1)
    return mag > np.uint64(((1 << (width - 1)) - 1) ^ ((1 << mant) - 1))


def tally(a_bits, b_bits, width):
    """(values, differing, nan on one side only, largest ulps, ulps histogram)."""
    na, nb = is_nan(a_bits, width), is_nan(b_bits, width)
    both = ~na & ~nb
    d = ulps(a_bits[both], b_bits[both], width)
    d = d[d != 0]
    hist = {}
    for lo, hi, label in ((1, 2, "1"), (2, 3, "2"), (3, 5, "3-4"), (5, 17, "5-16"),
                          (17, 1 << 62, ">16")):
        c = int(((d >= lo) & (d < hi)).sum())
        if c:
            hist[label] = c
    one_nan = int((na != nb).sum())
    return a_bits.size, int(d.size) + one_nan, one_nan, int(d.max()) if d.size else 0, hist


def largest_relative(a_bits, b_bits):
    """max |a - b| / max(|a|, |b|) over the float32 pairs that are numbers."""
    a = a_bits.astype(np.uint32).view(np.float32).astype(np.float64)
    b = b_bits.astype(np.uint32).view(np.float32).astype(np.float64)
    ok = np.isfinite(a) & np.isfinite(b) & (a != b)
    if not ok.any():
        return 0.0
    return float((np.abs(a[ok] - b[ok]) / np.maximum(np.abs(a[ok]), np.abs(b[ok]))).max())


def load_outputs(directory):
    z = np.load(os.path.join(directory, "outputs.npz"))
    return {k: z[k] for k in z.files}


def diff_outputs(a, b, show, out):
    if not (np.array_equal(a["offsets"], b["offsets"]) and np.array_equal(a["step"], b["step"])):
        print("the two records are of different plans", file=out)
        return 1
    va, vb = a["values"].view(np.uint32), b["values"].view(np.uint32)
    print(f"{'routine':<14} {'output':<9} {'values':>10} {'differing':>10} {'share':>9} "
          f"{'max ulps':>8} {'max rel':>8}  ulps (count)", file=out)
    keys = sorted({(r, n) for r, n in zip(a["routine"], a["name"])},
                  key=lambda k: (cb.ROUTINES.index(k[0]), k[1]))
    seg = np.repeat(np.arange(len(a["routine"])), np.diff(a["offsets"]))
    total = [0, 0]
    per_routine = {}
    for r, n in keys:
        segs = np.flatnonzero((a["routine"] == r) & (a["name"] == n))
        mask = np.isin(seg, segs)
        values, differing, one_nan, top, hist = tally(va[mask], vb[mask], 32)
        total[0] += values
        total[1] += differing
        per_routine[r] = per_routine.get(r, 0) + differing
        if differing or show > 1:
            extra = f"  ({one_nan} not a number on one side)" if one_nan else ""
            rel = largest_relative(va[mask], vb[mask])
            print(f"{r:<14} {n:<9} {values:>10} {differing:>10} {differing / values:>9.2e} "
                  f"{top:>8} {rel:>8.1e}  {hist}{extra}", file=out)
    same = [r for r in dict.fromkeys(a["routine"]) if not per_routine.get(r)]
    print(f"identical to the bit: {', '.join(same) if same else 'none'}", file=out)
    print(f"total: {total[0]} values, {total[1]} differing "
          f"({total[1] / max(total[0], 1):.2e})", file=out)
    return 1 if total[1] else 0


def load_libm(directory, name):
    path = os.path.join(directory, "libm", f"{name}.bin")
    if not os.path.exists(path):
        return None
    return np.fromfile(path, libm_dtype(name))


def unique_args(recs, name):
    args = [f for f in recs.dtype.names if f.startswith("a")]
    keys = recs[args]
    _, first = np.unique(keys, return_index=True)
    return recs[np.sort(first)]


def diff_libm(a_dir, b_dir, out):
    print(f"\n{'C library':<9} {'calls':>10} {'arguments':>10} {'common':>10} {'differing':>10} "
          f"{'share':>9} {'max ulps':>8}", file=out)
    differing_funcs = []
    for name in LIBM:
        ra, rb = load_libm(a_dir, name), load_libm(b_dir, name)
        if ra is None or rb is None or not ra.size:
            continue
        ua, ub = unique_args(ra, name), unique_args(rb, name)
        args = [f for f in ra.dtype.names if f.startswith("a")]
        res = [f for f in ra.dtype.names if f.startswith("r")]
        ka = ua[args]
        kb = ub[args]
        common, ia, ib = np.intersect1d(ka, kb, return_indices=True)
        width = 64 if name == "cos" else 32
        values = differing = top = 0
        for f in res:
            v, d, _, t, _ = tally(ua[f][ia], ub[f][ib], width)
            values += v
            differing += d
            top = max(top, t)
        # a differing argument: any result differs (results that are not a
        # number are equal, whatever their sign and payload)
        dmask = np.zeros(common.size, bool)
        for f in res:
            x, y = ua[f][ia], ub[f][ib]
            nx, ny = is_nan(x, width), is_nan(y, width)
            dmask |= np.where(nx | ny, nx != ny, x != y)
        nd = int(dmask.sum())
        print(f"{name:<9} {ra.size:>10} {ua.size:>10} {common.size:>10} {nd:>10} "
              f"{nd / max(common.size, 1):>9.2e} {top:>8}", file=out)
        if nd:
            differing_funcs.append(name)
    print(f"C library functions that differ: {', '.join(differing_funcs) or 'none'}", file=out)
    return differing_funcs


def diff(args):
    a, b = load_outputs(args.a), load_outputs(args.b)
    print(f"outputs: {args.a} against {args.b}")
    status = diff_outputs(a, b, args.show, sys.stdout)
    if os.path.isdir(os.path.join(args.a, "libm")) and os.path.isdir(os.path.join(args.b, "libm")):
        diff_libm(args.a, args.b, sys.stdout)
    return status


def table(args):
    """Lookup tables of one platform's results: unique arguments sorted, the
    key big-endian (so that bytes compare as numbers), the results as logged."""
    os.makedirs(args.dest, exist_ok=True)
    for name in args.funcs.split(","):
        recs = load_libm(args.src, name)
        if recs is None:
            raise SystemExit(f"no log of {name} in {args.src}")
        u = unique_args(recs, name)
        args_f = [f for f in u.dtype.names if f.startswith("a")]
        u = u[np.lexsort([u[f] for f in reversed(args_f)])]
        dt = [(f, u.dtype[f].newbyteorder(">")) for f in args_f] + \
             [(f, u.dtype[f]) for f in u.dtype.names if f.startswith("r")]
        t = np.empty(u.size, np.dtype(dt))
        for f in u.dtype.names:
            t[f] = u[f]
        t.tofile(os.path.join(args.dest, f"{name}.table"))
        print(f"{name}: {u.size} arguments")
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("record", help="run the plan on one build and keep every output")
    r.add_argument("--so", required=True, help="the module's shared object")
    r.add_argument("--out", required=True, help="directory for the outputs")
    r.add_argument("--plan", required=True, help="plan file: made if absent, else run")
    r.add_argument("--quick", action="store_true")
    r.add_argument("--seed", type=int, default=20261221)
    r.add_argument("--preload", help="tools/libm_trace.c built for this platform")
    r.add_argument("--replay", help="with --preload: directory of tables (see `table`)")
    r.add_argument("--funcs", default="", help="with --replay: functions taken from the tables")
    d = sub.add_parser("diff", help="compare two records")
    d.add_argument("a")
    d.add_argument("b")
    d.add_argument("--show", type=int, default=1, help="2: list identical outputs too")
    t = sub.add_parser("table", help="lookup tables of a record's C library results")
    t.add_argument("src")
    t.add_argument("dest")
    t.add_argument("--funcs", required=True)
    args = ap.parse_args(argv)
    return {"record": record, "diff": diff, "table": table}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
