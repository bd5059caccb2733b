"""A pattern of many sharp low-angle FCJ peaks, each peak evaluated over the
whole pattern against each over a window of its own width.

    python benchmarks/windows.py [--peaks N] [--repeats N]

Prints the best time of each way over interleaved runs (the heap is warm:
one untimed run of each comes first), their ratio, how far the two patterns
differ and the area each keeps.  The windowed loop is the README's.
"""
import argparse
import time

import numpy as np

import kestrane

STEP = 0.005                       # degrees
TTH = np.arange(5.0, 60.0, STEP)   # the pattern
CDSIG, CDGAM, SPH = 1.0, 0.5, 0.05  # sharp: FWHM about 2.6 centidegrees
REACH = 20 * (2.35482 * np.sqrt(CDSIG) + CDGAM) / 100.0  # 20 widths, degrees


def whole(peaks):
    pattern = np.zeros_like(TTH)
    for pos in peaks:
        dtt = (TTH - pos).astype(np.float32)
        pattern += kestrane.pypsvfcj(dtt.size, dtt, pos, CDSIG, CDGAM, SPH)
    return pattern


def windowed(peaks):
    pattern = np.zeros_like(TTH)
    for pos in peaks:
        c = np.sqrt(1.0 + SPH * SPH) * np.cos(np.radians(pos))
        phimin = np.degrees(np.arccos(np.clip(c, -1.0, 1.0)))
        i, j = np.searchsorted(TTH, [min(pos, phimin) - REACH, max(pos, phimin) + REACH])
        if j == i:
            continue
        dtt = (TTH[i:j] - pos).astype(np.float32)
        pattern[i:j] += kestrane.pypsvfcj(j - i, dtt, pos, CDSIG, CDGAM, SPH)
    return pattern


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--peaks", type=int, default=200)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args(argv)
    peaks = np.sort(np.random.default_rng(1).uniform(8.0, 40.0, args.peaks))
    ways = {"whole pattern": whole, "windowed": windowed}
    results = {name: f(peaks) for name, f in ways.items()}
    best = {name: np.inf for name in ways}
    for _ in range(args.repeats):
        for name, f in ways.items():
            t = time.perf_counter()
            f(peaks)
            best[name] = min(best[name], time.perf_counter() - t)
    print(f"{args.peaks} peaks over {TTH.size} points, 2-theta 8 to 40 deg, "
          f"cdsig {CDSIG}, cdgam {CDGAM}, sph {SPH}")
    for name in ways:
        area = results[name].sum() * STEP * 100.0
        print(f"{name:>14}: {best[name] * 1e3:9.1f} ms, area {area:.2f} of {args.peaks}")
    full, win = results["whole pattern"], results["windowed"]
    print(f"ratio {best['whole pattern'] / best['windowed']:.1f}; largest difference "
          f"{np.abs(full - win).max() / full.max():.1e} of the largest value")


if __name__ == "__main__":
    main()
