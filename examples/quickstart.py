"""Evaluate every profile family for a default peak and print a short table.

    python examples/quickstart.py [--figure PATH]

For each profile: where its maximum lies, its height, its area by a sum over
the grid, and its full width at half maximum.  With matplotlib installed
(python -m pip install ".[plot]") it also draws the profiles and their
derivatives into one PNG figure.

Units: the pseudo-Voigt and both axial-divergence forms take offsets and peak
positions in degrees of 2-theta, Gaussian variances in centidegrees squared
and Lorentzian widths in centidegrees, and return profiles per centidegree.
The time-of-flight profile works in the caller's unit (microseconds here).
"""
import argparse
import pathlib

import numpy as np

import kestrane

SIG, GAM = 4.0, 3.0  # centidegrees^2, centidegrees
SPH = 0.05           # (S + H) / L
TOF = dict(alp=0.2, bet=0.03, sig=100.0, gam=5.0)  # 1/us, 1/us, us^2, us


def fwhm(x, y):
    """Full width at half maximum from the linear half-height crossings."""
    half = y.max() / 2
    above = np.nonzero(y >= half)[0]
    i, j = above[0], above[-1]
    left = np.interp(half, [y[i - 1], y[i]], [x[i - 1], x[i]])
    right = np.interp(half, [y[j + 1], y[j]], [x[j + 1], x[j]])
    return right - left


def profiles():
    """(label, x, unit, step in the profile's own unit, values, derivatives)."""
    out = []
    dtt = np.linspace(-1.0, 1.0, 4001, dtype=np.float32)  # degrees
    step = 100.0 * float(dtt[1] - dtt[0])                 # centidegrees
    res = kestrane.pydpsvoigt(dtt.size, dtt, SIG, GAM)
    out.append(("pseudo-Voigt", dtt, "deg", step, res[0],
                dict(zip(["dprdt", "sigpart", "gampart"], res[1:]))))
    for ttheta in (30.0, 150.0):
        res = kestrane.pydpsvfcj(dtt.size, dtt, ttheta, SIG, GAM, SPH)
        out.append((f"FCJ at {ttheta:g} deg", dtt, "deg", step, res[0],
                    dict(zip(["dprdt", "sigpart", "gampart", "slpart"], res[1:]))))
        res = kestrane.pydpsvfcjo(dtt.size, dtt, ttheta, SIG, GAM, SPH)
        out.append((f"FCJ older form at {ttheta:g} deg", dtt, "deg", step, res[0],
                    dict(zip(["dprdt", "sigpart", "gampart", "slpart"], res[1:]))))
    t = np.linspace(-200.0, 400.0, 6001, dtype=np.float32)  # microseconds
    res = kestrane.pydepsvoigt(t.size, t, TOF["alp"], TOF["bet"], TOF["sig"], TOF["gam"])
    out.append(("time of flight", t, "us", float(t[1] - t[0]), res[0],
                dict(zip(["dprdt", "alppart", "betpart", "sigpart", "gampart"], res[1:]))))
    return out


def table(rows):
    print(f"{'profile':<26} {'max at':>10} {'maximum':>10} {'area':>8} {'FWHM':>9}")
    for label, x, unit, step, y, _ in rows:
        area = float(np.sum(y, dtype=np.float64)) * step
        print(f"{label:<26} {x[np.argmax(y)]:7.4f} {unit:<2} {y.max():10.5f} {area:8.4f} "
              f"{fwhm(x.astype(np.float64), y):6.4f} {unit}")
    print("(areas fall short of 1 by the Lorentzian tails beyond the grid)")


def figure(rows, path):
    try:
        import matplotlib
    except ImportError:
        print('no figure: install matplotlib (python -m pip install ".[plot]") to draw '
              f"{path.name}")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, len(rows), figsize=(3.2 * len(rows), 5.6))
    for k, (label, x, unit, _, y, parts) in enumerate(rows):
        top, bottom = axes[0, k], axes[1, k]
        keep = y >= 2e-2 * y.max()
        lo, hi = x[keep].min(), x[keep].max()
        top.plot(x, y, color="k")
        top.set_title(label, fontsize=9)
        top.set_xlim(lo, hi)
        for name, d in parts.items():
            scale = np.abs(d[keep]).max() or 1.0
            bottom.plot(x, d / scale, label=name, lw=1)
        bottom.set_xlim(lo, hi)
        bottom.set_xlabel(f"offset ({unit})", fontsize=8)
        bottom.legend(fontsize=6)
        for ax in (top, bottom):
            ax.tick_params(labelsize=7)
    axes[0, 0].set_ylabel("profile", fontsize=8)
    axes[1, 0].set_ylabel("derivative / its max", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print(f"figure written to {path}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--figure", type=pathlib.Path,
                    default=pathlib.Path(__file__).with_name("quickstart.png"))
    args = ap.parse_args(argv)
    rows = profiles()
    table(rows)
    figure(rows, args.figure)
    return rows


if __name__ == "__main__":
    main()
