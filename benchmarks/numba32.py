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

Beside them, vectorised kernels of the same model: each window's points in
loops without branches (selects instead), which LLVM turns into vector
instructions (AVX-512 or AVX2 where the processor has them; ``vector_asm``
counts them), the exponential written out in float32 (a round to the nearest
power of two, a degree-6 Taylor polynomial on [-ln 2 / 2, ln 2 / 2], the
power's bits made from its exponent: within 3e-7 of exp), since numba's
``math.exp`` is a call to the C library's, which LLVM does not vectorise
without Intel's SVML (which the PyPI builds of llvmlite do not use).  The FCJ
kernel takes the quadrature's terms in the outer loop and the window's points
in the inner one, each point's sums in the terms' order as in the scalar
kernel.  The serial vectorised kernels add each reflection's terms to the
pattern in the same loop; the parallel ones share the reflections out in
blocks (a block's scratch arrays made once) and then sum as the others do.

``kernels(...)`` compiles them (numba's threading layer is chosen at the first
parallel call: see ``threading()``) and returns ``prepare(kind, x, t, lo, hi,
parallel, vector=False)``, which makes the kernel's arrays once (as a fit
would hold them) and returns the call, which evaluates into them and returns
(y, jac).
"""
import math
import os

import numpy as np

try:
    import numba
    from llvmlite import ir
    from numba.extending import intrinsic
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


def bits_to_float():
    """A numba function that reads an int32's bits as a float32."""
    @intrinsic
    def f32_bits(typingctx, i):
        def codegen(context, builder, signature, args):
            return builder.bitcast(args[0], ir.FloatType())
        return numba.types.float32(numba.types.int32), codegen
    return f32_bits


def vector_asm(fn):
    """Vector instructions in the machine code of each compiled signature of
    fn: the count of packed single-precision multiplies (vmulps) and of zmm
    (AVX-512) and ymm (AVX2) register names."""
    asm = "".join(fn.inspect_asm().values())
    return {w: asm.count(w) for w in ("vmulps", "zmm", "ymm")}


def kernels(NTERMS, halfsets):
    """The kernels' prepare(kind, x, t, lo, hi, parallel): NTERMS and halfsets
    are the float64 kernels' table of rule sizes and its half rules."""
    njit = numba.njit(cache=False, fastmath=False, error_model="numpy")
    pnjit = numba.njit(cache=False, fastmath=False, error_model="numpy", parallel=True)
    # inlined into the caller by numba itself (LLVM inlines none as long)
    ijit = numba.njit(cache=False, fastmath=False, error_model="numpy", inline="always")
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

    f32_bits = bits_to_float()
    LOG2E, LN2HI, LN2LO = F(1.4426950408889634), F(0.693359375), F(-2.12194440e-4)
    MAGIC = F(1.5 * 2 ** 23)  # added and taken away: a float32 rounded to an integer
    E2, E3, E4, E5, E6 = (F(1.0 / math.factorial(n)) for n in range(2, 7))

    @ijit
    def expneg(z):
        # exp(z) for z in [-87, 0], without branches: z = n ln 2 + r, |r| <=
        # ln 2 / 2, exp(r) by its Taylor polynomial, 2**n from its bits
        n = (z * LOG2E + MAGIC) - MAGIC
        r = (z - n * LN2HI) - n * LN2LO
        p = F(1.0) + r * (F(1.0) + r * (E2 + r * (E3 + r * (E4 + r * (E5 + r * E6)))))
        return p * f32_bits((np.int32(n) + np.int32(127)) << np.int32(23))

    @njit
    def gauss(e):
        # LN exp(-e) and 1/2 - e, held at e = 20 beyond
        if e < F(20.0):
            return LN * math.exp(-e), F(0.5) - e
        return F(4.853646e-9), F(-19.5)

    @ijit
    def gauss_vector(e):
        # as gauss, by selects
        far = e >= F(20.0)
        q = LN * expneg(-min(e, F(20.0)))
        return (F(4.853646e-9) if far else q), (F(-19.5) if far else F(0.5) - e)

    def profile(gauss, jit):
        @jit
        def psvoigt(dx, w):
            s, sumhm, dsdg, dsdl, fwhm, frac, eta, dedf = w
            c = F(4.0) * dx * dx + fwhm * fwhm
            lor = (F(2.0) * fwhm / PI) / c
            dlordx = -(F(8.0) * dx * lor) / c
            dlordfw = (F(8.0) * dx * dx - F(2.0) * fwhm * fwhm) / (c * c * PI)
            s2 = (fwhm / LN) * (fwhm / LN)
            e = dx * dx * F(0.5) / s2
            q, h = gauss(e)
            G = q / (F(2.5066283) * fwhm)
            prfunc = eta * lor + (F(1.0) - eta) * G
            dprdx = eta * dlordx - (F(1.0) - eta) * G * dx / s2
            dfdg = dsdg * F(0.2) * fwhm / sumhm
            dfdl = dsdl * F(0.2) * fwhm / sumhm
            dpdf = eta * dlordfw - F(2.0) * (F(1.0) - eta) * G * h / fwhm
            sigpart = ((-(frac * dfdg / fwhm) * dedf * (lor - G) + dfdg * dpdf) * F(0.5) * LN / s)
            gampart = ((F(1.0) - frac * dfdl) / fwhm) * dedf * (lor - G) + dfdl * dpdf
            return prfunc, dprdx, sigpart, gampart
        return psvoigt

    psvoigt, psvoigt_vector = profile(gauss, njit), profile(gauss_vector, ijit)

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
    def pv_column_vector(k, x, lo, hi, starts, pos, inten, sig, gam, jac):
        # as pv_column, over views of the window (indices from 0 up, which
        # need no wrap-around: the loop vectorises)
        w = widths(sig[k], gam[k], F(0.001))
        i = F(inten[k])
        pk = pos[k]
        n = hi[k] - lo[k]
        c0 = starts[k]
        xw = x[lo[k]:hi[k]]
        j0, j1, j2, j3 = jac[0, c0:c0 + n], jac[1, c0:c0 + n], jac[2, c0:c0 + n], jac[3, c0:c0 + n]
        for q in range(n):
            v, d, sp, gp = psvoigt_vector(F(100.0) * F(xw[q] - pk), w)
            j0[q] = -i * F(100.0) * d
            j1[q] = v
            j2[q] = i * sp
            j3[q] = i * gp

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
    def fcj_setup(k, pos, cdsig, cdgam, sph, tt, gw, dh, fm):
        # reflection k's quadrature: its terms' angles, weights and
        # derivative weights into tt, gw, dh, fm; returns the widths, the
        # number of terms and the sums of gw and dh
        # (as the float64 kernel, see benchmarks/patterns.py, in float32)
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
        return w, nh, W, WR

    @njit
    def fcj_column(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, tt, gw, dh, fm):
        w, nh, W, WR = fcj_setup(k, pos, cdsig, cdgam, sph, tt, gw, dh, fm)
        t0 = F(pos[k])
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
    def fcj_column_vector(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, quad, acc):
        # as fcj_column, the terms outer and the points inner; quad holds
        # the quadrature (4 rows), acc the offsets and the six sums (7 rows of
        # at least the window's points)
        tt, gw, dh, fm = quad[0], quad[1], quad[2], quad[3]
        w, nh, W, WR = fcj_setup(k, pos, cdsig, cdgam, sph, tt, gw, dh, fm)
        t0 = F(pos[k])
        i = F(inten[k])
        pk = pos[k]
        n = hi[k] - lo[k]
        xw = x[lo[k]:hi[k]]
        dx, P, T, S, G, D, Fm = acc[0], acc[1], acc[2], acc[3], acc[4], acc[5], acc[6]
        for q in range(n):
            dx[q] = F(xw[q] - pk)
            P[q] = T[q] = S[q] = G[q] = D[q] = Fm[q] = F(0.0)
        for j in range(nh):
            cj, h, dj, fj = t0 - tt[j], gw[j], dh[j], fm[j]
            for q in range(n):
                v, dv, sv, gv = psvoigt_vector(dx[q] + cj, w)
                P[q] += h * v
                T[q] += dv * h
                S[q] += sv * h
                G[q] += h * gv
                D[q] += dj * v
                Fm[q] += fj * dv
        c0 = starts[k]
        j0, j1, j2 = jac[0, c0:c0 + n], jac[1, c0:c0 + n], jac[2, c0:c0 + n]
        j3, j4 = jac[3, c0:c0 + n], jac[4, c0:c0 + n]
        for q in range(n):
            prf = P[q] / W
            dsph = ((D[q] - Fm[q]) - prf * WR) / W
            j0[q] = -i * (T[q] / W) / F(100.0)
            j1[q] = prf / F(100.0)
            j2[q] = i * (S[q] / W) / F(1e6)
            j3[q] = i * (G[q] / W) / F(1e4)
            j4[q] = i * dsph / F(100.0)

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

    @njit
    def pv_vector_serial(x, lo, hi, starts, pos, inten, sig, gam, y, jac, quad, acc):
        y[:] = 0
        for k in range(pos.size):
            pv_column_vector(k, x, lo, hi, starts, pos, inten, sig, gam, jac)
            add_terms(k, lo, hi, starts, inten, jac[1], y, 0, y.size)

    @njit
    def fcj_vector_serial(x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, y, jac, quad, acc):
        y[:] = 0
        for k in range(pos.size):
            fcj_column_vector(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, quad, acc)
            add_terms(k, lo, hi, starts, inten, jac[1], y, 0, y.size)

    @pnjit
    def pv_vector_parallel(x, lo, hi, starts, pos, inten, sig, gam, y, jac, quad, acc):
        for k in numba.prange(pos.size):
            pv_column_vector(k, x, lo, hi, starts, pos, inten, sig, gam, jac)
        sums(lo, hi, starts, inten, jac[1], y)

    @pnjit
    def fcj_vector_parallel(x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, y, jac, quad, acc):
        # the reflections in blocks, a few a thread, each with scratch arrays
        # of its own
        m = pos.size
        nb = min(m, 4 * numba.get_num_threads())
        for b in numba.prange(nb):
            q, a = np.empty_like(quad), np.empty_like(acc)
            for k in range(b * m // nb, (b + 1) * m // nb):
                fcj_column_vector(k, x, lo, hi, starts, pos, inten, cdsig, cdgam, sph, jac, q, a)
        sums(lo, hi, starts, inten, jac[1], y)

    fns = {("psvoigt", False, False): pv_serial, ("psvoigt", True, False): pv_parallel,
           ("psvfcj", False, False): fcj_serial, ("psvfcj", True, False): fcj_parallel,
           ("psvoigt", False, True): pv_vector_serial,
           ("psvoigt", True, True): pv_vector_parallel,
           ("psvfcj", False, True): fcj_vector_serial,
           ("psvfcj", True, True): fcj_vector_parallel}
    names = {"psvoigt": ("sig", "gam"), "psvfcj": ("cdsig", "cdgam", "sph")}

    def prepare(kind, x, t, lo, hi, parallel, vector=False):
        """The kernel's call over these windows, its arrays made once."""
        lo = np.ascontiguousarray(lo, np.int64)
        hi = np.ascontiguousarray(hi, np.int64)
        starts = np.concatenate([[0], np.cumsum(hi - lo)]).astype(np.int64)
        y = np.empty(x.size, F)
        jac = np.empty((2 + len(names[kind]), int(starts[-1])), F)
        args = (x, lo, hi, starts, t["pos"], t["intensity"]) + tuple(
            np.ascontiguousarray(t[n], F) for n in names[kind])
        fn = fns[kind, parallel, vector]
        scratch = ()
        if vector:  # the FCJ kernels' scratch: the quadrature, the sums over a window
            wmax = max(int((hi - lo).max()) if lo.size else 0, 1)
            scratch = (np.empty((4, 200), F), np.empty((7, wmax), F))

        def call():
            fn(*args, y, jac, *scratch)
            return y, jac
        call.kernel = fn
        return call

    return prepare
