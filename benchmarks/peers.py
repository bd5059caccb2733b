"""Single-precision peers of pypsvoigt for run.py: the same formula as NumPy
float32 array expressions (as a user writes it, and with its scratch arrays
reused through out=), as a numba loop where numba imports, and as the C++
loop of floor.cpp compiled here with the system compiler.  Each takes the
per-width factors of the pseudo-Voigt, formed once per width in float32.
floor_tof.cpp holds the time-of-flight loops, the floors of pyepsvoigt and
pydepsvoigt.
"""
import ctypes
import os
import shutil
import subprocess
import tempfile

import numpy as np

import reference

F = np.float32
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")


def factors(sig, gam):
    """(lnum, w2, s2, gden, eta, ome) of the pseudo-Voigt, float32: the
    Lorentzian's numerator 2 fwhm/pi, fwhm^2, the Gaussian variance, the
    Gaussian's normalisation 2.5066283 fwhm, eta and 1 - eta."""
    _, fwhm, _, eta, _, _, _ = reference.tch_widths(sig, gam)
    fw, et = F(fwhm), F(eta)
    sd = fw / F(2.35482)
    return (F(2.0) * fw / F(3.1415927), fw * fw, sd * sd, F(2.5066283) * fw, et, F(1.0) - et)


def numpy_formula(dtt, f):
    """pypsvoigt as NumPy float32 array expressions, each a new array."""
    lnum, w2, s2, gden, eta, ome = f
    x = F(100.0) * dtt
    x2 = x * x
    lor = lnum / (F(4.0) * x2 + w2)
    e = (x2 * F(0.5)) / s2
    gau = (F(2.35482) * np.exp(-np.minimum(e, F(20.0)))) / gden  # held at e = 20 beyond
    return eta * lor + ome * gau


def numpy_inplace(n):
    """The same formula with three scratch arrays of n points reused through
    out=, so that no call allocates: returns f(dtt, factors)."""
    x2, lor, gau = (np.empty(n, F) for _ in range(3))

    def run(dtt, f):
        lnum, w2, s2, gden, eta, ome = f
        np.multiply(dtt, F(100.0), out=x2)
        np.multiply(x2, x2, out=x2)
        np.multiply(x2, F(4.0), out=lor)
        np.add(lor, w2, out=lor)
        np.divide(lnum, lor, out=lor)
        np.multiply(x2, F(0.5), out=gau)
        np.divide(gau, s2, out=gau)
        np.minimum(gau, F(20.0), out=gau)
        np.negative(gau, out=gau)
        np.exp(gau, out=gau)
        np.multiply(gau, F(2.35482), out=gau)
        np.divide(gau, gden, out=gau)
        np.multiply(gau, ome, out=gau)
        np.multiply(lor, eta, out=lor)
        return np.add(lor, gau, out=gau)

    return run


def numba_kernel():
    """(kernel(dtt, f, out), None), or (None, reason) where numba is not
    installed or does not import with this NumPy."""
    try:
        import numba
    except Exception as exc:  # noqa: BLE001 - any failure to import means no peer
        return None, f"numba does not import: {type(exc).__name__}: {exc}"

    @numba.njit(cache=False)
    def loop(dtt, lnum, w2, s2, gden, eta, ome, out):
        for i in range(dtt.size):
            x = np.float32(100.0) * dtt[i]
            x2 = x * x
            lor = lnum / (np.float32(4.0) * x2 + w2)
            e = (x2 * np.float32(0.5)) / s2
            if e < np.float32(20.0):
                q = np.float32(2.35482) * np.exp(-e)
            else:
                q = np.float32(4.853646e-9)
            out[i] = eta * lor + ome * (q / gden)

    def kernel(dtt, f, out):
        loop(dtt, *f, out)
        return out

    return kernel, f"numba {numba.__version__}"


# The loops of floor.cpp (pseudo-Voigt, with the module's exact exponential)
# and of floor_tof.cpp (time of flight, with the C library's vector
# mathematics; it links the module's sources for the setup of the widths).
FLOORS = {
    "floor.cpp": ((), ["-O3", "-ffp-contract=off", "-march=native"]),
    "floor_tof.cpp": (("numerics/expint.cpp", "numerics/gerfc.cpp", "profiles/hfunc.cpp",
                       "profiles/epsvoigt.cpp"),
                      ["-O3", "-march=native", "-fopenmp-simd", "-fno-math-errno",
                       "-fno-trapping-math", "-fno-builtin-sinf", "-fno-builtin-cosf", "-ffp-contract=off"]),
}
_floor = {}


def floor_library(source):
    """(library, note) of the floor source compiled (temporary directory)
    once per process, or (None, reason); the note gives the flags."""
    if source in _floor:
        return _floor[source]
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        _floor[source] = (None, "no C++ compiler")
        return _floor[source]
    sources, flags = FLOORS[source]
    out_dir = tempfile.mkdtemp(prefix="kestrane-floor-")
    so = os.path.join(out_dir, "floor.so")
    cmd = [cxx, "-std=c++17"] + flags + ["-shared", "-fPIC", "-I" + SRC,
                                         os.path.join(HERE, source)]
    cmd += [os.path.join(SRC, s) for s in sources] + ["-o", so, "-lm"]
    try:
        subprocess.run(cmd, check=True, capture_output=True, text=True)
        _floor[source] = (ctypes.CDLL(so), " ".join([os.path.basename(cxx)] + flags))
    except (OSError, subprocess.CalledProcessError) as exc:
        _floor[source] = (None, f"{source} did not build: {getattr(exc, 'stderr', exc)}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)  # the loaded library stays mapped
    return _floor[source]


def _floor_kernel(source, symbol):
    lib, note = floor_library(source)
    if lib is None:
        return None, note
    fn = getattr(lib, symbol)
    fp = ctypes.POINTER(ctypes.c_float)
    fn.argtypes = [ctypes.c_int, fp, fp, fp]
    fn.restype = None

    def kernel(dtt, f, out):
        fa = np.array(f, F)
        fn(dtt.size, dtt.ctypes.data_as(fp), fa.ctypes.data_as(fp), out.ctypes.data_as(fp))
        return out

    return kernel, note


def c_loop():
    """(kernel(dtt, f, out), note) of the pseudo-Voigt loop of floor.cpp,
    f as factors() gives it, or (None, reason)."""
    return _floor_kernel("floor.cpp", "floor_psvoigt")


def tof_loop(derivs=False):
    """(kernel(dt, (alp, bet, sig, gam), out), note) of the time-of-flight
    loop of floor_tof.cpp, or (None, reason).  With derivs, out holds the
    six results of pydepsvoigt one after the other (6 n floats)."""
    return _floor_kernel("floor_tof.cpp", "floor_depsvoigt" if derivs else "floor_epsvoigt")
