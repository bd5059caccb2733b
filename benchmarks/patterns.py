"""Whole patterns: kestrane_patterns against its floor and what a user writes instead.

    python benchmarks/patterns.py [--quick] [--json out.json] [--tails] [--loop]

By default: every call over held windows, written into a result of its own
(``out=``), with the whole Jacobian; for each kind, on 20,000 points x 300
reflections and on 100,000 x 1,500, one thread over the drivers' own time
(target 1.25) and the speed-ups on 8 and 15 threads (target 0.6 x 8, and 15
gaining over 8, on the first size); on 1,000 x 10, the default thread count
over one thread (target 1.10); beside them float32 numba kernels
(benchmarks/numba32.py), scalar and vectorised, serial and parallel, for the
pseudo-Voigt and the newer FCJ form (the vectorised ones with their
agreement with the module and the vector instructions of their machine
code), and on the small calls the module over the vectorised serial kernel
(target 1.5), beside it the parallel one.  Each ratio prints with its
rounds' quartiles; the targets end the run, met or not.  Rounds as below.

``--loop`` instead: one pattern per profile kind: 20,000 points, 300 reflections, each over a
window of +-20 FWHM, with the Jacobian (position, intensity, every shape
parameter).  Side by side in this one process, heap warm (every contender
runs once before timing), best of interleaved rounds (every contender twice
in a row a round, in reverse order every other round; the second call of the
two counts, a repeated call as a fit makes them): at least 7 rounds a row,
and more until every contender has spent 1 s in all or the row has run for
12 s (``--quick``: 3 rounds, 0.2 s, 2.4 s); each row prints its rounds.
The scaling rows also print, as "alternating", the speed-ups of the first
calls of the pairs, each made right after a call on another thread count
(whose threads wrote other parts of the results' buffers):

1. kestrane_patterns.pattern on one thread;
2. the per-reflection Python loop over the kestrane drivers (windows sliced
   with the same rows, the pattern accumulated, the Jacobian columns stored);
   beside it the floor: the time of the driver calls alone over the same
   windows (timed inside the extension, nothing stored), which no evaluation
   bit-identical with the drivers can go below, and the time of the stores
   of the results alone (arrays of the results' sizes filled once, warm: the
   pattern, each matrix's data and the row indices they share);
3. a numba kernel of the same model over the whole pattern, float64, one
   thread (numba from the ``benchmark`` extra; skipped when absent), checked
   first: the pattern and every Jacobian row against the module's, and the
   FCJ kernels' sph rows against central differences of their own patterns
   (the run exits non-zero where one is beyond its limit);
4. kestrane_patterns.pattern on 1, 2, 4, 8 threads (as far as the usable
   cores go): time and speed-up over one thread; then the same on a larger
   pattern (100,000 points, 1,500 reflections), shown beside the targets,
   which are judged on the first.

Targets: one thread at most 0.15 of the Python loop and faster than numba;
at least 0.6 x threads speed-up up to 8 threads for the FCJ and
time-of-flight patterns.
"""
import argparse
import json
import math
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# numba's OpenMP threads sleep as soon as a parallel region ends, rather than
# spin on cores that the module's threads are about to use (set it otherwise
# in the environment to measure that)
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402

import kestrane  # noqa: E402
import kestrane_patterns as kp  # noqa: E402

try:
    import numba
except ImportError:  # the benchmark extra is not installed
    numba = None

N, M, WINDOW = 20_000, 300, 20.0
LARGE_N, LARGE_M = 100_000, 1_500
KINDS = ("psvoigt", "psvfcj", "psvfcjo", "epsvoigt")
THREADS = (1, 2, 4, 8)
# Rounds of each row: at least 7, and more until every contender has spent 1 s
# in all, unless the row has run for 12 s by then (so the whole run stays
# under about 3 minutes); --quick a fifth of that.
BUDGET = (7, 1.0, 12.0)
QUICK_BUDGET = (3, 0.2, 2.4)
# The numba kernels against the module: float64 against single precision,
# whose quadrature points are placed by a single-precision lowest angle (some
# 5e-4 centidegrees off on peaks a few centidegrees wide), so every row agrees
# to a few 1e-4; a wrong derivative is off by its own size.
AGREE_LIMIT = 2e-3
# Their sph rows against central differences of their own values, with the
# step in sph; a few 1e-7 (the quotient's rounding) where the row is right.
SPH_STEP, DIFF_LIMIT = 1e-6, 1e-5


def make_pattern(kind, rng, n=N, m=M):
    """Abscissae and reflections: 2theta 10..130 degrees, or time of flight
    1000..21000; the widths vary slowly with the position, as in a real
    pattern.  n points, m reflections."""
    if kind == "epsvoigt":
        x = np.linspace(1000.0, 21000.0, n)
        pos = np.sort(rng.uniform(1500.0, 20500.0, m))
        s = pos / 10000.0
        t = {"alp": 0.3 / s, "bet": 0.05 / s, "sig": 25.0 * s * s, "gam": 2.0 * s}
    else:
        x = np.linspace(10.0, 130.0, n)
        pos = np.sort(rng.uniform(15.0, 125.0, m))
        tn = np.tan(np.radians(pos / 2))
        sig = 2.0 + 3.0 * tn * tn
        gam = 2.0 + 1.0 * tn
        if kind == "psvoigt":
            t = {"sig": sig, "gam": gam}
        elif kind == "psvfcj":
            t = {"cdsig": sig, "cdgam": gam, "sph": np.full(m, 0.02)}
        else:
            t = {"sig": sig, "gam": gam, "sph": np.full(m, 0.02)}
    t["pos"] = pos
    t["intensity"] = rng.uniform(10.0, 100.0, m)
    return x, {k: np.asarray(v, dtype=np.float64) for k, v in t.items()}


# ---- the per-reflection Python loop over kestrane ----------------------------

def python_loop(kind, x, t, lo, hi):
    names = kp.KINDS[kind]
    starts = np.concatenate([[0], np.cumsum(hi - lo)])
    nnz = starts[-1]
    y = np.zeros(x.size)
    jac = np.empty((2 + len(names), nnz))
    pos, inten = t["pos"], t["intensity"]
    shape = [t[n] for n in names]
    for k in range(pos.size):
        a, b = lo[k], hi[k]
        dtt = x[a:b] - pos[k]
        s = [v[k] for v in shape]
        if kind == "psvoigt":
            res = kestrane.pydpsvoigt(b - a, dtt, *s)
        elif kind == "psvfcj":
            res = kestrane.pydpsvfcj(b - a, dtt, pos[k], *s)
        elif kind == "psvfcjo":
            res = kestrane.pydpsvfcjo(b - a, dtt, pos[k], *s)
        else:
            res = kestrane.pydepsvoigt(b - a, dtt, *s)
        i = inten[k]
        y[a:b] += i * res[0]
        c0, c1 = starts[k], starts[k + 1]
        jac[0, c0:c1] = (-i if kind == "psvoigt" else i) * res[1]
        jac[1, c0:c1] = res[0]
        for j in range(len(names)):
            jac[2 + j, c0:c1] = i * res[2 + j]
    return y, jac


# ---- numba kernels of the same model (float64) ---------------------------------

NTERMS = np.array([2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 40, 50, 60, 70,
                   80, 90, 100, 110, 120, 140, 160, 180, 200, 220, 240, 260, 280, 300, 400])


def halfsets():
    """Positive halves of the Gauss-Legendre rules of every size on [-1, 1], as
    the FCJ quadrature uses them: packed abscissae, weights, offsets."""
    xs, ws, off = [], [], [0]
    for n in NTERMS:
        g, w = np.polynomial.legendre.leggauss(int(n))
        xs.append(g[n // 2:])
        ws.append(w[n // 2:])
        off.append(off[-1] + n // 2)
    return np.concatenate(xs), np.concatenate(ws), np.array(off)


def numba_kernels():
    njit = numba.njit(cache=False, fastmath=False, error_model="numpy")
    C = (1.0, 2.69269, 2.42843, 4.47163, 0.07842, 1.0)

    @njit
    def widths(sig, gam, floor):
        s = math.sqrt(sig) if sig > floor * floor else floor
        g = 2.35482 * s
        dsdg = 0.0
        dsdl = 0.0
        sumhm = C[0] * g ** 5
        for k in range(1, 6):
            sumhm += C[k] * g ** (5 - k) * gam ** k
            dsdl += k * C[k] * g ** (5 - k) * gam ** (k - 1)
        for k in range(0, 5):
            dsdg += (5 - k) * C[k] * g ** (4 - k) * gam ** k
        fwhm = sumhm ** 0.2
        frac = gam / fwhm
        eta = 1.36603 * frac - 0.47719 * frac * frac + 0.11116 * frac ** 3
        dedf = 1.36603 - 0.95438 * frac + 0.33348 * frac * frac
        return s, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf

    @njit
    def size_position(wanted):
        # the smallest rule of the table with at least the wanted points
        p = 0
        while p < NTERMS.size - 1 and NTERMS[p] < wanted:
            p += 1
        return p

    @njit
    def psvoigt(dx, w):
        s, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf = w
        c = 4.0 * dx * dx + fwhm * fwhm
        lor = (2.0 * fwhm / math.pi) / c
        dlordx = -(8.0 * dx * lor) / c
        dlordfw = (8.0 * dx * dx - 2.0 * fwhm * fwhm) / (c * c * math.pi)
        s2 = (fwhm / 2.35482) ** 2
        e = dx * dx * 0.5 / s2
        if e < 20.0:
            q = 2.35482 * math.exp(-e)
            h = 0.5 - e
        else:
            q = 4.853646e-9
            h = -19.5
        G = q / (2.5066283 * fwhm)
        prfunc = eta * lor + (1.0 - eta) * G
        dprdx = eta * dlordx - (1.0 - eta) * G * dx / s2
        dfdg = dsdg * 0.2 * fwhm / sumhm
        dfdl = dsdl * 0.2 * fwhm / sumhm
        dpdf = eta * dlordfw - 2.0 * (1.0 - eta) * G * h / fwhm
        sigpart = (-(frac * dfdg / fwhm) * dedf * (lor - G) + dfdg * dpdf) * 0.5 * 2.35482 / s
        gampart = ((1.0 - frac * dfdl) / fwhm) * dedf * (lor - G) + dfdl * dpdf
        return prfunc, dprdx, sigpart, gampart

    @njit
    def pv_pattern(x, lo, hi, starts, pos, inten, sig, gam, y, jac):
        for k in range(pos.size):
            w = widths(sig[k], gam[k], 0.001)
            i = inten[k]
            for p in range(lo[k], hi[k]):
                v, d, sp, gp = psvoigt(100.0 * (x[p] - pos[k]), w)
                y[p] += i * v
                c = starts[k] + p - lo[k]
                jac[0, c] = -i * 100.0 * d
                jac[1, c] = v
                jac[2, c] = i * sp
                jac[3, c] = i * gp

    @njit
    def lowest_angle(sh, c0):
        # the lowest angle emin (degrees) for (S + H)/L = sh and c0 = cos 2theta0,
        # cos emin = sqrt(1 + sh^2) c0, and d emin/d sh (radians), which is
        # -(sh c0 / sqrt(1 + sh^2)) / sin emin; 0 or 180 degrees, fixed, where
        # the cosine is out of range
        pm = sh * sh + 1.0
        cm = math.sqrt(pm) * c0
        if not abs(cm) <= 1.0:
            return (0.0 if cm > 1.0 else 180.0), 0.0
        qm = pm * (1.0 - c0 * c0 * pm)
        return math.degrees(math.acos(cm)), (-(sh * c0) / math.sqrt(qm) if qm > 0.0 else 0.0)

    @njit
    def fcj_pattern(x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, hx, hw, hoff,
                    y, jac, tt, gw, dh, fm):
        # newer FCJ form with S = H, so the inflection angle is the peak itself
        # and every point lies in the inner part of the weight,
        #   g = (sph r - 1) u,  u = 1/|cos t|,  r = |c0| / sqrt(cos^2 t - c0^2):
        # the geometry and the weight of each quadrature point once per
        # reflection, then the pseudo-Voigt at every point against them.  The
        # sph derivative is the quotient rule on the normalised sum with the
        # lowest angle moving, and with it each point t = (2theta0 - emin) x + emin
        # at dt/d sph = (1 - x) d emin/d sph: per radian of t,
        #   dg/d sph = r u + (sph (dr/dt) u + g tan t) dt/d sph,
        #   dr/dt = r cos t sin t / (cos^2 t - c0^2),
        # and the pseudo-Voigt's offset from the point falls as the point rises
        for k in range(pos.size):
            sig, gam, apb, t0 = cdsig[k] / 1e4, cdgam[k] / 100.0, sph[k], pos[k]
            w = widths(sig, gam, 0.001)
            cst = math.cos(math.radians(t0))
            emin, demin = lowest_angle(apb, cst)
            wanted = int(abs(t0 - emin) * 300.0 / (gam * 100.0))  # truncated, as the module
            p = size_position(wanted)
            nh = NTERMS[p] // 2
            W = WR = 0.0
            for j in range(nh):
                xj, wj = hx[hoff[p] + j], hw[hoff[p] + j]
                t = (t0 - emin) * xj + emin
                f = (1.0 - xj) * demin  # d t / d sph, radians
                tr = math.radians(t)
                sn, cs = math.sin(tr), math.cos(tr)
                u = 1.0 / abs(cs)
                q = cs * cs - cst * cst
                r = rt = 0.0
                if q > 0.0:
                    r = abs(cst) / math.sqrt(q)
                    rt = r * cs * sn / q  # d r / d t
                g = (apb * r - 1.0) * u
                tt[j] = t
                gw[j] = g * wj
                dh[j] = wj * (r * u + (apb * rt * u + g * (sn / cs)) * f)  # d(weight)/d sph
                fm[j] = gw[j] * math.degrees(f)  # weight times the point's motion, degrees
                W += gw[j]
                WR += dh[j]
            i = inten[k]
            for pt in range(lo[k], hi[k]):
                tw = x[pt]
                P = T = S = G = D = F = 0.0
                for j in range(nh):
                    v, dv, sv, gv = psvoigt(tw - tt[j], w)
                    h = gw[j]
                    P += h * v
                    T += dv * h
                    S += sv * h
                    G += h * gv
                    D += dh[j] * v
                    F += fm[j] * dv
                prf = P / W
                dsph = ((D - F) - prf * WR) / W
                y[pt] += i * prf / 100.0
                c = starts[k] + pt - lo[k]
                jac[0, c] = -i * (T / W) / 100.0
                jac[1, c] = prf / 100.0
                jac[2, c] = i * (S / W) / 1e6
                jac[3, c] = i * (G / W) / 1e4
                jac[4, c] = i * dsph / 100.0

    @njit
    def fcjo_pattern(x, lo, hi, starts, pos, inten, sig, gam, sph, hx, hw, hoff,
                     y, jac, tc, wj, fj, gw, ga):
        # older FCJ form, centidegrees, S/L = H/L = sph/2: the geometry and the
        # weight of each quadrature point once per reflection, then the
        # pseudo-Voigt at every point against them; the sph derivative is the
        # quotient rule on the weighted sum, the lowest angle moving with sph
        for k in range(pos.size):
            sg, gm, sh, t0 = sig[k], gam[k], sph[k], pos[k]
            w = widths(sg, gm, 0.001)
            t0r = math.radians(t0)
            s0, c0 = math.sin(t0r), math.cos(t0r)
            s02, c02, ac0 = s0 * s0, c0 * c0, abs(c0)
            # equal ratios: the inflection angle is the peak itself
            einfl = math.degrees(math.acos(max(-1.0, min(1.0, c0))))
            emin, demin = lowest_angle(sh, c0)  # demin = d emin / d sh, radians
            delta = t0 - emin
            di = abs(einfl - emin)
            if gm > 0.0:
                wanted = int(abs(delta) * 300.0 / gm)  # truncated, as the module
            else:
                wanted = int(abs(delta) * 200.0)
            p = size_position(wanted)
            nh = NTERMS[p] // 2
            SW = SA = 0.0
            for j in range(nh):
                xj = hx[hoff[p] + j]
                t = delta * xj + emin
                f = (1.0 - xj) * demin  # d t / d sh, radians
                tr = math.radians(t)
                sn, cs = math.sin(tr), math.cos(tr)
                u = 1.0 / cs
                tn = sn / cs
                q = cs * cs - c02 if t0 > 45.0 else s02 - sn * sn
                r, dr = 1.0, 0.0
                if q > 0.0:
                    iq = 1.0 / math.sqrt(q)
                    r = ac0 * iq
                    dr = iq * iq * iq * ac0 * cs * sn * f
                if abs(t - emin) <= di:  # inner part
                    g = (sh * r - 1.0) * u
                    dg = (sh * r * tn * f + r - f * tn + dr * sh) * u
                else:  # outer part, ratio sph/2 twice: the derivative in one ratio
                    g = r * sh * u
                    dg = sh * u * (dr + tn * r * f)
                tc[j] = 100.0 * t
                wj[j] = hw[hoff[p] + j]
                fj[j] = f
                gw[j] = g * wj[j]
                ga[j] = dg
                SW += gw[j]
                SA += wj[j] * dg
            i = inten[k]
            for pt in range(lo[k], hi[k]):
                tw = 100.0 * x[pt]
                P = PA = S = T = G = F = 0.0
                for j in range(nh):
                    v, dv, sv, gv = psvoigt(tw - tc[j], w)
                    h = gw[j]
                    P += v * h
                    PA += ga[j] * v * wj[j]
                    S += sv * h
                    T += dv * h
                    G += h * gv
                    F += fj[j] * dv * h
                # a change f (radians) of a point's angle moves its offset by
                # -100 * 180/pi * f centidegrees
                na = (PA - math.degrees(100.0 * F)) * SW - SA * P
                prf = P / SW
                y[pt] += i * prf
                c = starts[k] + pt - lo[k]
                jac[0, c] = -i * 100.0 * (T / SW)
                jac[1, c] = prf
                jac[2, c] = i * (S / SW)
                jac[3, c] = i * (G / SW)
                jac[4, c] = i * na / (SW * SW)

    @njit
    def hfunc(x, y):
        if y >= 6.0:
            s = math.sqrt(y * y + 1.2732395)
            ex = math.exp(x) if x > -75.0 else 0.0
            h = 1.1283792 * ex / (y + s)
            return h, -(h / s)
        e = x + y * y
        ee = math.exp(e) if e > -75.0 else 0.0
        if y <= -6.375:
            h = 2.0 * ee
            return h, 2.0 * y * h
        h = ee * math.erfc(y)
        return h, 2.0 * y * h - 1.1283792 * (math.exp(x) if x > -75.0 else 0.0)

    @njit
    def expint(z):
        r = abs(z)
        if r < 4.0 or (z.real < 0.0 and abs(z.imag) < 0.125 * z.real + 4.0):
            m = 4 * int(round(r)) + 10
            s = 0.0j
            for k in range(m, 0, -1):
                s = z * k / ((k + 1) ** 2) * (1.0 - s)
            e1 = -0.5772156649015329 - np.log(z) + z * (1.0 - s)
            return np.exp(z) * e1
        c = r
        if not z.real >= 0.0:
            c = math.sqrt((29.0 + z.real) ** 2 / 9.0 + z.imag ** 2)
        kk = int(round(128.0 / c)) + 4
        t = complex(kk, 0.0)
        for k in range(kk - 1, 0, -1):
            t = k / (1.0 + k / (z + t))
        return 1.0 / (z + t)

    @njit
    def tof_pattern(x, lo, hi, starts, pos, inten, alp, bet, sig, gam, y, jac):
        for k in range(pos.size):
            a, b = alp[k], bet[k]
            gm = gam[k] if gam[k] > 1e-5 else 1e-5
            s, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf = widths(sig[k], gm, 1e-5)
            s2 = (fwhm / 2.35482) ** 2
            n = 0.5 * a * b / (a + b)
            w = math.sqrt(2.0 * s2)
            dfdg = dsdg * 0.2 * fwhm / sumhm
            dfdl = dsdl * 0.2 * fwhm / sumhm
            i = inten[k]
            for p in range(lo[k], hi[k]):
                dt = x[p] - pos[k]
                x0 = -(dt * dt * 0.5 / s2)
                y1 = (dt + a * s2) / w
                y2 = (b * s2 - dt) / w
                h1, dh1 = hfunc(x0, y1)
                h2, dh2 = hfunc(x0, y2)
                G = (h1 + h2) * n
                f1 = expint(complex(a * dt, 0.5 * a * fwhm))
                f2 = expint(complex(-dt * b, 0.5 * b * fwhm))
                L = -((f1.imag + f2.imag) * 2 * n / math.pi)
                v = eta * L + (1.0 - eta) * G
                if y1 >= 6.0 or y2 >= 6.0:
                    dgdt = n * (-(dt / s2) * (h1 + h2) + (dh1 - dh2) / w)
                else:
                    dgdt = n * (a * h1 - b * h2)
                dgda = w * 0.5 * n * dh1 + 2 * n * G / (a * a)
                dgdb = w * 0.5 * n * dh2 + 2 * n * G / (b * b)
                a1 = (a * s2 - dt) / (2 * w * s2)
                b1 = (b * s2 + dt) / (2 * w * s2)
                dgdf = 2.0 * (n * (dh1 * a1 + dh2 * b1) - (x0 / s2) * G) * fwhm / 5.5451775
                dldt = (b * f2.imag - a * f1.imag) * 2 * n / math.pi
                dldf = (-a * f1.real - b * f2.real) * n / math.pi
                dlda = (-dt * f1.imag - 0.5 * f1.real * fwhm) * 2 * n / math.pi + 2 * n * L / (a * a)
                dldb = (dt * f2.imag - 0.5 * fwhm * f2.real) * 2 * n / math.pi + 2 * n * L / (b * b)
                dpdf = eta * dldf + (1.0 - eta) * dgdf
                lmg = L - G
                y[p] += i * v
                c = starts[k] + p - lo[k]
                jac[0, c] = i * (-(1.0 - eta) * dgdt - eta * dldt)
                jac[1, c] = v
                jac[2, c] = i * ((1.0 - eta) * dgda + eta * dlda)
                jac[3, c] = i * ((1.0 - eta) * dgdb + eta * dldb)
                jac[4, c] = i * ((-(frac * dfdg / fwhm) * dedf * lmg + dfdg * dpdf) * 0.5 * 2.35482 / s)
                jac[5, c] = i * (((1.0 - frac * dfdl) / fwhm) * dedf * lmg + dfdl * dpdf)

    hx, hw, hoff = halfsets()

    def run(kind, x, t, lo, hi):
        starts = np.concatenate([[0], np.cumsum(hi - lo)]).astype(np.int64)
        names = kp.KINDS[kind]
        y = np.zeros(x.size)
        jac = np.empty((2 + len(names), starts[-1]))
        args = (x, lo, hi, starts, t["pos"], t["intensity"]) + tuple(t[n] for n in names)
        if kind == "psvoigt":
            pv_pattern(*args, y, jac)
        elif kind == "psvfcj":
            buf = [np.empty(200) for _ in range(4)]
            fcj_pattern(*args, hx, hw, hoff, y, jac, *buf)
        elif kind == "psvfcjo":
            buf = [np.empty(200) for _ in range(5)]
            fcjo_pattern(*args, hx, hw, hoff, y, jac, *buf)
        else:
            tof_pattern(*args, y, jac)
        return y, jac

    return run


# ---- timing -----------------------------------------------------------------------

def drivers_time(kind, x, t):
    """Seconds of the driver calls alone that a one-thread pattern call with
    the Jacobian makes over these windows."""
    names = ("pos", "intensity") + kp.KINDS[kind]
    shape = tuple(np.ascontiguousarray(t[n], dtype=np.float32) for n in kp.KINDS[kind])
    return kp._core._drivers_time(x, kp._KIND_INDEX[kind], t["pos"], t["intensity"], shape,
                                  WINDOW, 0.0, 0.5, (True,) * len(names), 1)


def stores(r):
    """Writing the results alone: every array of a pattern call's results
    (the pattern, each matrix's data, and the row indices the matrices share)
    filled once, in arrays of the same sizes made once (so warm: no page
    faults)."""
    arrays = [np.empty_like(r.y), np.empty_like(next(iter(r.jac.values())).indices)]
    for j in r.jac.values():
        arrays.append(np.empty_like(j.data))
    return lambda: [a.fill(1) for a in arrays]


def thread_scaling(kind, x, t, cores, budget):
    """Prints and returns the speed-up over one thread of a pattern call with
    the Jacobian on 1, 2, 4, 8 threads (as far as the cores go), best of
    interleaved rounds over the budget, each contender run once before timing."""
    counts = [n for n in THREADS if n <= max(cores, 1)]
    fns = [(lambda n=n: kp.pattern(x, kind, t, window=WINDOW, jacobian=True, threads=n))
           for n in counts]
    first = []
    times, rounds = best(fns, budget, first)
    cells = []
    scaling = {}
    for n, tm in zip(counts, times):
        scaling[n] = times[0] / tm
        cells.append(f"{n}: {tm * 1e3:6.2f}ms x{scaling[n]:4.2f}")
    print(f"{kind:9} " + "  ".join(cells) + f"  ({rounds} rounds)")
    # the same rounds' first calls, each after a call on another thread count
    print(f"{'':9} alternating: " + "  ".join(
        f"{n}: x{first[0] / tm:4.2f}" for n, tm in zip(counts, first)))
    return scaling, rounds


def best(fns, budget, alternating=None, samples=None):
    """Best time of each function over interleaved rounds, and the number of
    rounds.  Each function runs once before timing (heap warm); then every
    round runs each twice in a row, in reverse order every other round, and
    the second call of the two counts: a repeated call, as a fit makes them.
    The first call of each pair, which follows another function's, counts in
    alternating (a list, when given) instead.  Rounds go on until there have
    been at least the budget's minimum and every function has spent the
    budget's time in all, or the row has run for the budget's cap (after its
    minimum rounds).  samples (a list, when given) receives each function's
    counted time of every round."""
    least, each, cap = budget
    for f in fns:
        f()
    times = [math.inf] * len(fns)
    first = [math.inf] * len(fns)
    spent = [0.0] * len(fns)
    kept_rounds = [[] for _ in fns]
    rounds = 0
    start = time.perf_counter()
    while rounds < least or (min(spent) < each and time.perf_counter() - start < cap):
        order = range(len(fns)) if rounds % 2 == 0 else range(len(fns) - 1, -1, -1)
        for j in order:
            for kept in (first, times):
                t0 = time.perf_counter()
                fns[j]()
                dt = time.perf_counter() - t0
                kept[j] = min(kept[j], dt)
                spent[j] += dt
            kept_rounds[j].append(dt)
        rounds += 1
    if alternating is not None:
        alternating[:] = first
    if samples is not None:
        samples[:] = kept_rounds
    return times, rounds


def relative(a, b):
    """Largest difference of a from b over the largest magnitude of b."""
    scale = np.abs(b).max()
    return float(np.abs(a - b).max() / scale) if scale else 0.0


def agreement(a, b, names):
    """Largest difference over the largest magnitude (of b, the numba kernel's)
    of the pattern and of each Jacobian row (named in order), by name."""
    ya, ja = a
    yb, jb = b
    dev = {"pattern": relative(ya, yb)}
    for r, name in enumerate(names):
        dev[name] = relative(ja[r], jb[r])
    return dev


def sph_differences(nb, kind, x, t, lo, hi, step=SPH_STEP):
    """The numba kernel's sph row against central differences of its own
    pattern: every reflection's sph moved by +-step at once, so the difference
    quotient is the sum of the row's columns over the pattern.  The step is
    small enough that no reflection's point count changes."""
    jac = nb(kind, x, t, lo, hi)[1]
    row = 2 + kp.KINDS[kind].index("sph")
    starts = np.concatenate([[0], np.cumsum(hi - lo)])
    summed = np.zeros(x.size)
    for k in range(lo.size):
        summed[lo[k]:hi[k]] += jac[row, starts[k]:starts[k + 1]]
    up = nb(kind, x, dict(t, sph=t["sph"] + step), lo, hi)[0]
    down = nb(kind, x, dict(t, sph=t["sph"] - step), lo, hi)[0]
    return relative(summed, (up - down) / (2.0 * step))


def window_tails():
    """Worst profile value just outside the default window, over the peak's
    maximum, per kind over a grid of shapes (a fine grid of abscissae)."""
    worst = {}
    for kind in KINDS:
        if kind == "epsvoigt":
            x = np.linspace(-4000.0, 4000.0, 400001)
            grid = [{"alp": a, "bet": b, "sig": s, "gam": g} for a in (0.05, 0.5)
                    for b in (0.02, 0.1) for s in (4.0, 100.0) for g in (0.0, 2.0, 20.0)]
        else:
            x = np.linspace(0.0, 180.0, 900001)
            shapes = [(s, g) for s in (1.0, 25.0) for g in (0.0, 2.0, 20.0)]
            grid = []
            for tt in (10.0, 30.0, 60.0, 120.0):
                for s, g in shapes:
                    if kind == "psvoigt":
                        grid.append({"sig": s, "gam": g, "tt": tt})
                    else:
                        for sph in (0.0, 0.02, 0.08):
                            grid.append({KINDS_SIG[kind]: s, KINDS_GAM[kind]: g, "sph": sph,
                                         "tt": tt})
        w = 0.0
        for shape in grid:
            c = shape.pop("tt", 0.0)
            r = kp.pattern(x, kind, dict(shape, pos=c, intensity=1.0))
            lo, hi = r.lo[0], r.hi[0]
            full = kp.pattern(x, kind, dict(shape, pos=c, intensity=1.0), window=1e6)
            peak = full.y.max()
            edge = max(full.y[lo - 1] if lo > 0 else 0.0, full.y[hi] if hi < x.size else 0.0)
            w = max(w, edge / peak)
        worst[kind] = w
    return worst


# ---- the floor, every core, small calls ----------------------------------------

# Targets: one thread within this factor of the drivers' own time; on 8
# threads at least this fraction of 8 times faster than one; small calls
# within this factor of the float32 numba kernel; the default thread count
# of a small call within this factor of one thread's time.
FLOOR_TARGET, SCALING_TARGET, SMALL_TARGET, DEFAULT_TARGET = 1.25, 0.6, 1.5, 1.10
SMALL_N, SMALL_M = 1_000, 10
# Calls of a small pattern timed together, the time per call their mean.
SMALL_BATCH = 200


def spread(a, b):
    """The per-round ratios a[i] / b[i]: their quartiles, as text."""
    r = np.sort(np.asarray(a) / np.asarray(b))
    return f"{np.quantile(r, 0.25):.2f}-{np.quantile(r, 0.75):.2f}"


class Verdicts:
    """Each target's line, met or not, gathered for the end of the run."""

    def __init__(self):
        self.lines = []
        self.missed = 0

    def __call__(self, what, value, target, met):
        self.lines.append(f"{'met    ' if met else 'NOT met'}  {what}: {value} (target {target})")
        self.missed += not met
        return "met" if met else "NOT met"


def floor_workload(kind, x, t, counts, budget, nb32, verdict, large):
    """One kind's pattern: the module on one thread against the drivers' own
    time, and on each thread count of counts against one thread, each call
    over held windows written into a result of its own (out=); beside them
    the float32 numba kernels (serial, and parallel on the same counts) where
    there are some.  Prints the rows and returns the figures."""
    names = ("pos", "intensity") + kp.KINDS[kind]
    held = {n: kp.pattern(x, kind, t, window=WINDOW, jacobian=True, threads=n)
            for n in (1,) + tuple(counts)}
    first = held[1]
    shape = tuple(np.ascontiguousarray(t[n], dtype=np.float32) for n in kp.KINDS[kind])
    rows = (first.lo, first.hi, first.lo, first.hi)
    floors = []

    def drivers():
        floors.append(kp._core._drivers_time(x, kp._KIND_INDEX[kind], t["pos"], t["intensity"],
                                              shape, WINDOW, 0.0, 0.5, (True,) * len(names), 1,
                                              rows))

    def module(n):
        return lambda: kp.pattern(x, kind, t, window=WINDOW, jacobian=True, threads=n,
                                  out=held[n])

    fns = [module(1), drivers] + [module(n) for n in counts]
    labels = ["1", "drivers"] + [str(n) for n in counts]
    checked = ""
    if nb32 is not None and kind in nb32[1]:
        import numba32
        for variant in NUMBA32:
            more = numba32_calls(nb32[0], kind, x, t, first, counts, variant)
            fns += list(more.values())
            labels += list(more)
        vec = more[f"{NUMBA32[True][0]} 1"]
        dev = numba32_agreement(vec, first, kind)
        asm = numba32.vector_asm(vec.kernel)
        checked = (f" (its values within {dev:.1e} of the module's; its machine code: "
                   + ", ".join(f"{n} {w}" for w, n in asm.items()) + ")")
    samples = []
    times, rounds = best(fns, budget, samples=samples)
    at = dict(zip(labels, times))
    per = dict(zip(labels, samples))
    fl = floors[2::2]  # each round's counted call (the first is the warm-up)
    floor = min(floors[1:])
    size = "large" if large else "standard"
    row = {"rounds": rounds, "one_ms": at["1"] * 1e3, "drivers_ms": floor * 1e3,
           "floor_ratio": at["1"] / floor}
    print(f"{kind:9} 1 thread {at['1'] * 1e3:8.3f} ms, drivers {floor * 1e3:8.3f} ms: "
          f"x{row['floor_ratio']:.2f} (rounds {spread(per['1'], fl)}) "
          + verdict(f"{size} {kind}: one thread over the drivers' own time",
                    f"{row['floor_ratio']:.2f}", f"<= {FLOOR_TARGET}",
                    row["floor_ratio"] <= FLOOR_TARGET) + f"; {rounds} rounds")
    gains = []
    for n in counts:
        sp = at["1"] / at[str(n)]
        row[f"speedup_{n}"] = sp
        line = (f"{'':9} {n:2d} threads {at[str(n)] * 1e3:8.3f} ms: x{sp:.2f} "
                f"(rounds {spread(per['1'], per[str(n)])})")
        if n == 8 and not large:
            line += " " + verdict(f"{kind}: speed-up on 8 threads", f"x{sp:.2f}",
                                  f">= x{SCALING_TARGET * 8:.1f}", sp >= SCALING_TARGET * 8)
        gains.append(sp)
        print(line)
    if len(counts) > 1 and not large:
        print(f"{'':9} " + verdict(f"{kind}: {counts[-1]} threads keep gaining over "
                                   f"{counts[-2]}", f"x{gains[-1]:.2f} against x{gains[-2]:.2f}",
                                   "more", gains[-1] > gains[-2]))
    for variant, (name, what) in NUMBA32.items():
        if f"{name} 1" not in at:
            continue
        one = at[f"{name} 1"]
        row[f"{name}_ratio"] = at["1"] / one
        cells = [f"1: {one * 1e3:.3f} ms, module over it x{row[f'{name}_ratio']:.2f} "
                 f"(rounds {spread(per['1'], per[f'{name} 1'])})"]
        for n in counts:
            nsp = one / at[f"{name} {n}"]
            row[f"{name}_speedup_{n}"] = nsp
            row[f"{name}_ratio_{n}"] = at[str(n)] / at[f"{name} {n}"]
            cells.append(f"{n}: x{nsp:.2f}, module over it x{row[f'{name}_ratio_{n}']:.2f} "
                         f"(rounds {spread(per[str(n)], per[f'{name} {n}'])})")
        print(f"{'':9} {what}: " + "; ".join(cells) + (checked if variant else ""))
    return row


# The float32 numba kernels: scalar or vectorised, the name of their rows and
# what the rows say.
NUMBA32 = {False: ("numba", "numba float32 (scalar)"),
           True: ("numbavec", "numba float32 vectorised")}


def numba32_calls(prepare, kind, x, t, first, counts, vector):
    """The float32 numba kernel of a variant over the windows of first: its
    serial call as "NAME 1", its parallel one on each count of counts as
    "NAME n" (a dict, in that order)."""
    name = NUMBA32[vector][0]
    par = prepare(kind, x, t, first.lo, first.hi, True, vector)

    def numba_on(n):
        def call():
            numba.set_num_threads(n)
            par()
        return call
    calls = {f"{name} 1": prepare(kind, x, t, first.lo, first.hi, False, vector)}
    calls.update({f"{name} {n}": numba_on(n) for n in counts})
    return calls


def numba32_agreement(call, r, kind):
    """The largest relative difference of a float32 kernel's pattern and
    Jacobian rows from the module's result r (each over its largest value)."""
    y, jac = call()
    names = ("pos", "intensity") + kp.KINDS[kind]
    return max(agreement((r.y, np.stack([r.jac[n].data for n in names])),
                         (y, jac), names).values())


def small_calls(kind, budget, nb32, verdict, rng, counts):
    """A pattern of SMALL_N points and SMALL_M reflections, with the
    Jacobian: the module with the default thread count and on one thread,
    each over held windows into a result of its own, and afresh (neither held);
    beside them the float32 numba kernels, scalar and vectorised, serial and
    in parallel on the last of counts (the target is judged against the
    vectorised serial one).  Batches of SMALL_BATCH calls, the time per
    call."""
    x, t = make_pattern(kind, rng, SMALL_N, SMALL_M)
    held = {n: kp.pattern(x, kind, t, window=WINDOW, jacobian=True, threads=n)
            for n in (None, 1)}

    def batch(f):
        def run():
            for _ in range(SMALL_BATCH):
                f()
        return run

    def module(n):
        return lambda: kp.pattern(x, kind, t, window=WINDOW, jacobian=True, threads=n,
                                  out=held[n])

    fns = [batch(module(None)), batch(module(1)),
           batch(lambda: kp.pattern(x, kind, t, window=WINDOW, jacobian=True))]
    labels = ["default", "1", "afresh"]
    if nb32 is not None and kind in nb32[1]:
        for vector in NUMBA32:
            more = numba32_calls(nb32[0], kind, x, t, held[1], counts[-1:], vector)
            fns += [batch(f) for f in more.values()]
            labels += list(more)
        dev = numba32_agreement(more[f"{NUMBA32[True][0]} 1"], held[1], kind)
    samples = []
    times, rounds = best(fns, budget, samples=samples)
    at = {k: v / SMALL_BATCH for k, v in zip(labels, times)}
    per = dict(zip(labels, samples))
    row = {"rounds": rounds, "default_us": at["default"] * 1e6, "one_us": at["1"] * 1e6,
           "afresh_us": at["afresh"] * 1e6, "default_ratio": at["default"] / at["1"]}
    line = (f"{kind:9} default {at['default'] * 1e6:6.2f} us, 1 thread {at['1'] * 1e6:6.2f} us, "
            f"afresh {at['afresh'] * 1e6:6.2f} us; default over 1 thread "
            f"x{row['default_ratio']:.2f} (rounds {spread(per['default'], per['1'])}) "
            + verdict(f"{kind}: small call, default threads over one", f"{row['default_ratio']:.2f}",
                      f"<= {DEFAULT_TARGET}", row["default_ratio"] <= DEFAULT_TARGET))
    print(line + f"; {rounds} rounds of {SMALL_BATCH}")
    for vector, (name, what) in NUMBA32.items():
        if f"{name} 1" not in at:
            continue
        one, par = at[f"{name} 1"], at[f"{name} {counts[-1]}"]
        row.update({f"{name}_us": one * 1e6, f"{name}_ratio": at["default"] / one,
                    f"{name}_parallel_us": par * 1e6})
        line = (f"{'':9} {what} {one * 1e6:6.2f} us: module (default threads) over it "
                f"x{row[f'{name}_ratio']:.2f} (rounds {spread(per['default'], per[f'{name} 1'])}),"
                f" afresh x{at['afresh'] / one:.2f}; parallel on {counts[-1]} threads "
                f"{par * 1e6:6.2f} us, module over it x{at['default'] / par:.2f} (rounds "
                f"{spread(per['default'], per[f'{name} {counts[-1]}'])})")
        if vector:
            row["numbavec_deviation"] = dev
            line += (f"; its values within {dev:.1e} of the module's " + verdict(
                f"{kind}: small call over the vectorised float32 numba kernel",
                f"{row[f'{name}_ratio']:.2f}", f"<= {SMALL_TARGET}",
                row[f"{name}_ratio"] <= SMALL_TARGET))
        print(line)
    return row


def floor_run(budget, cores):
    """The rows of the floor, every core and small calls (the default run)."""
    nb32 = None
    if numba is not None:
        import numba32
        nb32 = (numba32.kernels(NTERMS, halfsets), numba32.KINDS)
    counts = tuple(n for n in (8, 15) if n <= cores) or (cores,)
    verdict = Verdicts()
    rng = np.random.default_rng(7)
    out = {"cores": cores, "standard": {}, "large": {}, "small": {}}
    print(f"every call over held windows, written into a result of its own (out=), the "
          f"Jacobian whole; heap warm; OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}")
    print("each row: best of interleaved rounds; beside each ratio the quartiles of its "
          "per-round ratios")
    for large, (n, m) in ((False, (N, M)), (True, (LARGE_N, LARGE_M))):
        print(f"\n{n} points x {m} reflections, +-{WINDOW:g} FWHM")
        for kind in KINDS:
            x, t = make_pattern(kind, rng, n, m)
            out["large" if large else "standard"][kind] = floor_workload(
                kind, x, t, counts, budget, nb32 if not large else None, verdict, large)
        if nb32 is not None and not large:
            layer, wait, most = numba32.threading()
            print(f"numba {numba.__version__}: threading layer {layer}; {wait}; at most {most} "
                  "threads (numba.set_num_threads for each count)")
            out["numba"] = {"version": numba.__version__, "layer": layer, "wait": wait}
    print(f"\nsmall calls: {SMALL_N} points x {SMALL_M} reflections, +-{WINDOW:g} FWHM, the "
          "Jacobian")
    for kind in KINDS:
        out["small"][kind] = small_calls(kind, budget, nb32, verdict, rng, counts)
    print("\ntargets:\n  " + "\n  ".join(verdict.lines))
    print("all met" if not verdict.missed else f"{verdict.missed} NOT met")
    return out


KINDS_SIG = {"psvfcj": "cdsig", "psvfcjo": "sig"}
KINDS_GAM = {"psvfcj": "cdgam", "psvfcjo": "gam"}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="a fifth of the time budget, at least 3 rounds")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--tails", action="store_true",
                    help="measure the default window's cut tails and stop")
    ap.add_argument("--loop", action="store_true",
                    help="the module against the per-reflection Python loop and the float64 "
                    "numba kernels, and thread scaling on 1, 2, 4, 8 threads, instead of the "
                    "floor rows")
    args = ap.parse_args(argv)
    if args.tails:
        for kind, w in window_tails().items():
            print(f"default window ({kp.DEFAULT_WINDOW:g} FWHM), {kind}: worst value just "
                  f"outside over the peak {w:.2e}")
        return 0
    budget = QUICK_BUDGET if args.quick else BUDGET
    cores = kp.usable_cores()
    if not args.loop:
        print(f"whole patterns, the floor, every core, small calls; usable cores: {cores} "
              f"(nproc {os.cpu_count()})")
        out = floor_run(budget, cores)
        if args.json:
            with open(args.json, "w") as fh:
                json.dump(out, fh, indent=1)
        return 0
    print(f"whole patterns: {N} points, {M} reflections, +-{WINDOW:g} FWHM, with the "
          f"Jacobian; usable cores: {cores} (nproc {os.cpu_count()}); heap warm")
    print(f"each row: best of interleaved rounds, at least {budget[0]}, more until every "
          f"contender has had {budget[1]:g} s\n          (the row at most {budget[2]:g} s "
          "after its least rounds)")
    nb = numba_kernels() if numba is not None else None
    if nb is None:
        print("numba not installed (pip install '.[benchmark]'): its column is skipped")
    rng = np.random.default_rng(7)
    out = {"cores": cores, "kinds": {}}
    failed = []
    wrong = []  # the numba kernels' disagreements
    print("floor: the drivers' own time over the windows (the same driver calls as one "
          "thread makes,\n       nothing stored), over the loop: no bit-identical "
          "evaluation gets below it")
    print("stores: filling arrays of the results' sizes once (warm); floor+stores over the "
          "loop")
    hdr = (f"{'kind':9} {'module':>9} {'loop':>9} {'ratio':>6} {'floor':>9} {'ratio':>6} "
           f"{'stores':>8} {'f+s':>6} {'rounds':>6} {'numba':>9} {'ratio':>6}")
    print(hdr)
    for kind in KINDS:
        x, t = make_pattern(kind, rng)
        one = lambda: kp.pattern(x, kind, t, window=WINDOW, jacobian=True, threads=1)  # noqa
        r = one()
        lo, hi = r.lo, r.hi
        loop = lambda: python_loop(kind, x, t, lo, hi)  # noqa: E731
        fns = [one, loop]
        res = nb(kind, x, t, lo, hi) if nb else None
        if res is not None:
            fns.append(lambda: nb(kind, x, t, lo, hi))
            names = ("pos", "intensity") + kp.KINDS[kind]
            mine = (r.y, np.stack([r.jac[n].data for n in names]))
            devs = agreement(mine, res, names)
            worst = max(devs, key=devs.get)
            dev = devs[worst]
            if dev > AGREE_LIMIT:
                wrong.append(f"{kind}: numba's {worst} differs from the module's by {dev:.1e} "
                             f"of its largest magnitude (limit {AGREE_LIMIT:g})")
            diff = sph_differences(nb, kind, x, t, lo, hi) if "sph" in names else None
            if diff is not None and diff > DIFF_LIMIT:
                wrong.append(f"{kind}: numba's sph row differs from central differences of "
                             f"its own pattern by {diff:.1e} (limit {DIFF_LIMIT:g})")
        floors = []  # the first is the untimed warm-up call
        fns.append(lambda: floors.append(drivers_time(kind, x, t)))
        store = stores(r)
        fns.append(store)
        times, rounds = best(fns, budget)
        fl = min(floors[1:])
        row = {"rounds": rounds, "module_ms": times[0] * 1e3, "loop_ms": times[1] * 1e3,
               "loop_ratio": times[0] / times[1], "floor_ms": fl * 1e3,
               "floor_ratio": fl / times[1], "stores_ms": times[-1] * 1e3,
               "floor_stores_ratio": (fl + times[-1]) / times[1]}
        line = (f"{kind:9} {times[0] * 1e3:7.2f}ms {times[1] * 1e3:7.2f}ms "
                f"{row['loop_ratio']:6.3f} {fl * 1e3:7.2f}ms {row['floor_ratio']:6.3f} "
                f"{times[-1] * 1e3:6.2f}ms {row['floor_stores_ratio']:6.3f} {rounds:6d}")
        if res is not None:
            row.update(numba_ms=times[2] * 1e3, numba_ratio=times[0] / times[2],
                       numba_deviation=dev, numba_deviations=devs)
            line += (f" {times[2] * 1e3:7.2f}ms {row['numba_ratio']:6.3f}  (numba vs module "
                     f"{dev:.1e}, {worst})")
            if diff is not None:
                row["numba_sph_differences"] = diff
        print(line)
        if res is not None and diff is not None:
            print(f"{'':9} numba's sph row against central differences of its own pattern "
                  f"(sph +-{SPH_STEP:g}): {diff:.1e}")
        if row["loop_ratio"] > 0.15:
            why = ""
            if row["floor_ratio"] > 0.15:
                why = f"; the drivers alone take {row['floor_ratio']:.3f}"
            elif row["floor_stores_ratio"] > 0.15:
                why = (f"; the drivers and the stores of the results alone take "
                       f"{row['floor_stores_ratio']:.3f}")
            failed.append(f"{kind}: one thread {row['loop_ratio']:.3f} of the loop "
                          f"(target 0.15{why})")
        if res is not None and row["numba_ratio"] >= 1:
            failed.append(f"{kind}: one thread {row['numba_ratio']:.2f} of numba (target < 1)")
        out["kinds"][kind] = row

    print(f"\nthread scaling (usable cores {cores}): time, speed-up over one thread")
    for kind in KINDS:
        x, t = make_pattern(kind, rng)
        scaling, rounds = thread_scaling(kind, x, t, cores, budget)
        for n, sp in scaling.items():
            if kind != "psvoigt" and n > 1 and sp < 0.6 * n:
                failed.append(f"{kind}: x{sp:.2f} on {n} threads (target {0.6 * n:.1f})")
        out["kinds"][kind]["scaling"] = scaling
        out["kinds"][kind]["scaling_rounds"] = rounds
    print(f"\nlarger pattern ({LARGE_N} points, {LARGE_M} reflections, +-{WINDOW:g} FWHM, with "
          "the Jacobian): thread scaling")
    for kind in KINDS:
        x, t = make_pattern(kind, rng, LARGE_N, LARGE_M)
        scaling, rounds = thread_scaling(kind, x, t, cores, budget)
        out["kinds"][kind]["large_scaling"] = scaling
        out["kinds"][kind]["large_scaling_rounds"] = rounds
    if cores < 8:
        print(f"only {cores} usable cores: scaling beyond them is not measured")
    print("\ntargets: " + ("all met" if not failed else "NOT met:\n  " + "\n  ".join(failed)))
    if nb is not None:
        print(f"numba kernels: every row within {AGREE_LIMIT:g} of the module and the sph rows "
              f"within {DIFF_LIMIT:g} of their differences" if not wrong else
              "numba kernels WRONG:\n  " + "\n  ".join(wrong))
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(out, fh, indent=1)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
