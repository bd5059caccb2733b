"""Whole-pattern kernels in numba, single precision, serial and parallel.

The pseudo-Voigt and the newer FCJ form (S = H) of benchmarks/patterns.py's
float64 kernels, every operation in float32 (constants, widths, profile,
quadrature, sums; the offsets ``float32(x - pos)`` formed in float64, as the
module forms them) and float32 results: the pattern and one row of Jacobian
entries per parameter over the same windows as the module's columns.  The
serial kernel adds each reflection's terms to the pattern as it goes; the
parallel one evaluates the reflections' columns in a ``prange`` over the
reflections and then sums the pattern in a ``prange`` over blocks of points,
each point's terms in reflection order.

``kernels(...)`` compiles them (numba's threading layer is chosen at the first
parallel call: see ``threading()``) and returns ``prepare(kind, x, t, lo, hi,
parallel)``, which makes the kernel's arrays once (as a fit would hold them)
and returns the call, which evaluates into them and returns (y, jac).
"""
import math
import os

import numpy as np

try:
    import numba
except ImportError:  # the benchmark extra is not installed
    numba = None

KINDS = ("psvoigt", "psvfcj")
F = np.float32
# Points of each block of the parallel kernels' pattern sums.
BLOCK = 1024


def threading():
    """numba's threading layer (after a parallel kernel has run) and the wait
    policy its threads follow between parallel regions."""
    layer = numba.threading_layer()
    if layer == "omp":
        policy = os.environ.get("OMP_WAIT_POLICY")
        spin = os.environ.get("GOMP_SPINCOUNT")
        wait = (f"OMP_WAIT_POLICY={policy}" if policy else
                "OMP_WAIT_POLICY unset (the OpenMP runtime's default: threads spin a while "
                "after a region, then sleep)")
        if spin:
            wait += f", GOMP_SPINCOUNT={spin}"
    elif layer == "tbb":
        wait = "TBB's own (workers spin briefly, then sleep)"
    else:
        wait = "workqueue: threads sleep between regions"
    return layer, wait, numba.config.NUMBA_NUM_THREADS


def kernels(NTERMS, halfsets):
    """The kernels' prepare(kind, x, t, lo, hi, parallel): NTERMS and halfsets
    are the float64 kernels' table of rule sizes and its half rules."""
    njit = numba.njit(cache=False, fastmath=False, error_model="numpy")
    pnjit = numba.njit(cache=False, fastmath=False, error_model="numpy", parallel=True)
    C0, C1, C2, C3, C4, C5 = (F(c) for c in (1.0, 2.69269, 2.42843, 4.47163, 0.07842, 1.0))
    LN = F(2.35482)
    PI = F(math.pi)
    DEG = F(math.pi / 180.0)
    nterms = NTERMS.astype(np.int64)
    hx64, hw64, hoff = halfsets()
    hx, hw = hx64.astype(F), hw64.astype(F)

    @njit
    def widths(sig, gam, floor):
        s = math.sqrt(sig) if sig > floor * floor else floor
        g = LN * s
        g2 = g * g
        g3 = g2 * g
        g4 = g3 * g
        l2 = gam * gam
        l3 = l2 * gam
        l4 = l3 * gam
        sumhm = C0 * g4 * g + C1 * g4 * gam + C2 * g3 * l2 + C3 * g2 * l3 + C4 * g * l4 + C5 * l4 * gam
        dsdl = (C1 * g4 + F(2.0) * C2 * g3 * gam + F(3.0) * C3 * g2 * l2 + F(4.0) * C4 * g * l3
                + F(5.0) * C5 * l4)
        dsdg = (F(5.0) * C0 * g4 + F(4.0) * C1 * g3 * gam + F(3.0) * C2 * g2 * l2
                + F(2.0) * C3 * g * l3 + C4 * l4)
        fwhm = sumhm ** F(0.2)
        frac = gam / fwhm
        eta = F(1.36603) * frac - F(0.47719) * frac * frac + F(0.11116) * frac * frac * frac
        dedf = F(1.36603) - F(0.95438) * frac + F(0.33348) * frac * frac
        return s, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf

    @njit
    def psvoigt(dx, w):
        s, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf = w
        c = F(4.0) * dx * dx + fwhm * fwhm
        lor = (F(2.0) * fwhm / PI) / c
        dlordx = -(F(8.0) * dx * lor) / c
        dlordfw = (F(8.0) * dx * dx - F(2.0) * fwhm * fwhm) / (c * c * PI)
        s2 = (fwhm / LN) * (fwhm / LN)
        e = dx * dx * F(0.5) / s2
        if e < F(20.0):
            q = LN * math.exp(-e)
            h = F(0.5) - e
        else:
            q = F(4.853646e-9)
            h = F(-19.5)
        G = q / (F(2.5066283) * fwhm)
        prfunc = eta * lor + (F(1.0) - eta) * G
        dprdx = eta * dlordx - (F(1.0) - eta) * G * dx / s2
        dfdg = dsdg * F(0.2) * fwhm / sumhm
        dfdl = dsdl * F(0.2) * fwhm / sumhm
        dpdf = eta * dlordfw - F(2.0) * (F(1.0) - eta) * G * h / fwhm
        sigpart = ((-(frac * dfdg / fwhm) * dedf * (lor - G) + dfdg * dpdf) * F(0.5) * LN / s)
        gampart = ((F(1.0) - frac * dfdl) / fwhm) * dedf * (lor - G) + dfdl * dpdf
        return prfunc, dprdx, sigpart, gampart

    @njit
    def pv_column(k, x, lo, hi, starts, pos, inten, sig, gam, jac):
        w = widths(sig[k], gam[k], F(0.001))
        i = F(inten[k])
        for p in range(lo[k], hi[k]):
            v, d, sp, gp = psvoigt(F(100.0) * F(x[p] - pos[k]), w)
            c = starts[k] + p - lo[k]
            jac[0, c] = -i * F(100.0) * d
            jac[1, c] = v
            jac[2, c] = i * sp
            jac[3, c] = i * gp

    @njit
    def lowest_angle(sh, c0):
        pm = sh * sh + F(1.0)
        cm = math.sqrt(pm) * c0
        if not abs(cm) <= F(1.0):
            return (F(0.0) if cm > F(1.0) else F(180.0)), F(0.0)
        qm = pm * (F(1.0) - c0 * c0 * pm)
        d = -(sh * c0) / math.sqrt(qm) if qm > F(0.0) else F(0.0)
        return math.acos(cm) / DEG, d

    @njit
    def size_position(wanted):
        p = 0
        while p < nterms.size - 1 and nterms[p] < wanted:
            p += 1
        return p

    @njit
    def fcj_column(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, tt, gw, dh, fm):
        # as the float64 kernel (see benchmarks/patterns.py), in float32
        sig, gam, apb = cdsig[k] / F(1e4), cdgam[k] / F(100.0), sph[k]
        t0 = F(pos[k])
        w = widths(sig, gam, F(0.001))
        cst = math.cos(t0 * DEG)
        emin, demin = lowest_angle(apb, cst)
        p = size_position(int(abs(t0 - emin) * F(300.0) / (gam * F(100.0))))
        nh = nterms[p] // 2
        W = F(0.0)
        WR = F(0.0)
        for j in range(nh):
            xj, wj = hx[hoff[p] + j], hw[hoff[p] + j]
            t = (t0 - emin) * xj + emin
            f = (F(1.0) - xj) * demin
            tr = t * DEG
            sn, cs = math.sin(tr), math.cos(tr)
            u = F(1.0) / abs(cs)
            q = cs * cs - cst * cst
            r = F(0.0)
            rt = F(0.0)
            if q > F(0.0):
                r = abs(cst) / math.sqrt(q)
                rt = r * cs * sn / q
            g = (apb * r - F(1.0)) * u
            tt[j] = t
            gw[j] = g * wj
            dh[j] = wj * (r * u + (apb * rt * u + g * (sn / cs)) * f)
            fm[j] = gw[j] * (f / DEG)
            W += gw[j]
            WR += dh[j]
        i = F(inten[k])
        for pt in range(lo[k], hi[k]):
            dx = F(x[pt] - pos[k])
            P = T = S = G = D = Fm = F(0.0)
            for j in range(nh):
                v, dv, sv, gv = psvoigt(dx + (t0 - tt[j]), w)
                h = gw[j]
                P += h * v
                T += dv * h
                S += sv * h
                G += h * gv
                D += dh[j] * v
                Fm += fm[j] * dv
            prf = P / W
            dsph = ((D - Fm) - prf * WR) / W
            c = starts[k] + pt - lo[k]
            jac[0, c] = -i * (T / W) / F(100.0)
            jac[1, c] = prf / F(100.0)
            jac[2, c] = i * (S / W) / F(1e6)
            jac[3, c] = i * (G / W) / F(1e4)
            jac[4, c] = i * dsph / F(100.0)

    @njit
    def add_terms(k, lo, hi, starts, inten, prof, y, a, b):
        # reflection k's terms over points [a, b)
        i = F(inten[k])
        for p in range(max(lo[k], a), min(hi[k], b)):
            y[p] += i * prof[starts[k] + p - lo[k]]

    @njit
    def pv_serial(x, lo, hi, starts, pos, inten, sig, gam, y, jac):
        y[:] = 0
        for k in range(pos.size):
            pv_column(k, x, lo, hi, starts, pos, inten, sig, gam, jac)
            add_terms(k, lo, hi, starts, inten, jac[1], y, 0, y.size)

    @njit
    def fcj_serial(x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, y, jac):
        tt, gw, dh, fm = np.empty(200, F), np.empty(200, F), np.empty(200, F), np.empty(200, F)
        y[:] = 0
        for k in range(pos.size):
            fcj_column(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, tt, gw, dh, fm)
            add_terms(k, lo, hi, starts, inten, jac[1], y, 0, y.size)

    @pnjit
    def sums(lo, hi, starts, inten, prof, y):
        nb = (y.size + BLOCK - 1) // BLOCK
        for b in numba.prange(nb):
            a, e = b * BLOCK, min((b + 1) * BLOCK, y.size)
            for p in range(a, e):
                y[p] = 0
            for k in range(lo.size):
                if lo[k] < e and hi[k] > a:
                    add_terms(k, lo, hi, starts, inten, prof, y, a, e)

    @pnjit
    def pv_parallel(x, lo, hi, starts, pos, inten, sig, gam, y, jac):
        for k in numba.prange(pos.size):
            pv_column(k, x, lo, hi, starts, pos, inten, sig, gam, jac)
        sums(lo, hi, starts, inten, jac[1], y)

    @pnjit
    def fcj_parallel(x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, y, jac):
        for k in numba.prange(pos.size):
            tt, gw, dh, fm = np.empty(200, F), np.empty(200, F), np.empty(200, F), np.empty(200, F)
            fcj_column(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, tt, gw, dh, fm)
        sums(lo, hi, starts, inten, jac[1], y)

    fns = {("psvoigt", False): pv_serial, ("psvoigt", True): pv_parallel,
           ("psvfcj", False): fcj_serial, ("psvfcj", True): fcj_parallel}
    names = {"psvoigt": ("sig", "gam"), "psvfcj": ("cdsig", "cdgam", "sph")}

    def prepare(kind, x, t, lo, hi, parallel):
        """The kernel's call over these windows, its arrays made once."""
        lo = np.ascontiguousarray(lo, np.int64)
        hi = np.ascontiguousarray(hi, np.int64)
        starts = np.concatenate([[0], np.cumsum(hi - lo)]).astype(np.int64)
        y = np.empty(x.size, F)
        jac = np.empty((2 + len(names[kind]), int(starts[-1])), F)
        args = (x, lo, hi, starts, t["pos"], t["intensity"]) + tuple(
            np.ascontiguousarray(t[n], F) for n in names[kind])
        fn = fns[kind, parallel]

        def call():
            fn(*args, y, jac)
            return y, jac
        return call

    return prepare
