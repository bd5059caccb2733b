"""Evaluate every profile family for a default peak and print a short table.

    python examples/quickstart.py [--figure PATH]

For each profile: where its maximum lies, its height, its area by a sum over
the grid, and its full width at half maximum.  With matplotlib installed
(python -m pip install ".[plot]") it also draws one PNG figure: each profile
in its unit, and beside it every derivative times a step of its parameter,
which is the change of the profile for that step, in the same unit and with
its sign.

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


# Each derivative is drawn as the change of the profile for a step of its
# parameter, so that the curves of one panel share the profile's unit and
# keep their signs: a fifth of each width and asymmetry, and a small shift
# of the position.
STEPS = {
    "deg": dict(dprdt=(0.005, "0.005 deg"), sigpart=(0.8, "0.8 cdeg\u00b2"),
                gampart=(0.6, "0.6 cdeg"), slpart=(0.01, "0.01")),
    "us": dict(dprdt=(5.0, "5 \u00b5s"), alppart=(0.04, "0.04 /\u00b5s"),
               betpart=(0.006, "0.006 /\u00b5s"), sigpart=(20.0, "20 \u00b5s\u00b2"),
               gampart=(1.0, "1 \u00b5s")),
}
PER = {"deg": "per centidegree", "us": "per \u00b5s"}
OFFSET = {"deg": "offset dtt (degrees)", "us": "offset dtt (\u00b5s)"}


def figure(rows, path):
    try:
        import matplotlib
    except ImportError:
        print('no figure: install matplotlib (python -m pip install ".[plot]") to draw '
              f"{path.name}")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    older = {label.replace(" older form", ""): y for label, _, _, _, y, _ in rows
             if "older form" in label}
    shown = [r for r in rows if "older form" not in r[0]]
    plt.rcParams.update({"font.size": 9.5, "axes.titlesize": 10, "legend.fontsize": 9,
                         "xtick.labelsize": 9, "ytick.labelsize": 9})
    fig, axes = plt.subplots(len(shown), 2, figsize=(8.0, 2.3 * len(shown)),
                             gridspec_kw=dict(width_ratios=[1.0, 1.25]), layout="constrained")
    for (label, x, unit, _, y, parts), (left, right) in zip(shown, axes):
        keep = y >= 2e-2 * y.max()
        lo, hi = x[keep].min(), x[keep].max()
        left.plot(x, y, color="k", lw=1.4)
        title = label
        if label in older:
            left.plot(x, older[label], color="tab:orange", lw=1.2, ls=(0, (4, 3)))
            title += ", older form dashed"
        left.set_title(title, loc="left")
        left.set_ylabel(f"profile\n({PER[unit]})")
        what = "offset" if label == "pseudo-Voigt" else "position"
        for name, d in parts.items():
            step, text = STEPS[unit][name]
            note = f" (d/d {what})" if name == "dprdt" else ""
            right.plot(x, d * step, lw=1.2, label=f"{name} \u00d7 {text}{note}")
        right.axhline(0.0, color="0.6", lw=0.6)
        right.set_title("derivative \u00d7 step = change of the profile", loc="left")
        right.set_ylabel(f"change\n({PER[unit]})")
        right.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False,
                     handlelength=1.2, borderaxespad=0.0)
        for ax in (left, right):
            ax.set_xlim(lo, hi)
            ax.set_xlabel(OFFSET[unit])
    fig.savefig(path, dpi=100)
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
