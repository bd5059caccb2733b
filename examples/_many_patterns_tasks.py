"""What the workers of examples/many_patterns.py run.

The functions live in a module of their own, so that they have a module name
that does not depend on how many_patterns.py was started (as a script, its
name is __main__; imported, many_patterns).  many_patterns.py sends this
module and pawley.py to the workers (Client.upload_file), so that the workers
need numpy, scipy and kestrane installed, not these files.
"""
import numpy as np

import pawley

ALPHA = 6.4e-6  # linear expansion per kelvin
T0 = 300.0  # the lattice parameter of pawley.py is the one at T0


def lattice(temp):
    return pawley.A_TRUE * (1 + ALPHA * (temp - T0))


def scan(x, obs, q, centre, threads):
    """Coarse lattice parameter: the best of a grid of +-0.6 % around centre,
    each point with intensities and background by linear least squares."""
    best = None
    for a in centre * (1 + np.linspace(-0.006, 0.006, 25)):
        g0 = np.array([a] + [pawley.START[k] for k in pawley.GLOBAL[1:]])
        p, chi2 = pawley.linear_start(x, obs, q, g0, threads)
        if best is None or chi2 < best[1]:
            best = (p, chi2)
    return best[0]


def refine_block(steps, seed, stop, threads):
    """Refine the patterns of the given temperatures in order, each from the
    previous result, the first from a coarse scan; kestrane on ``threads``
    threads, BLAS on one.  Returns (temperature, a, sigma(a), true a, seconds)
    per step."""
    rows = []
    p = None
    with pawley.blas_threads(1):
        for temp in steps:
            x, obs, q, truth = pawley.synthesise(seed + int(temp), a=lattice(temp), stop=stop,
                                                 threads=threads)
            if p is None:
                p = scan(x, obs, q, pawley.A_TRUE, threads)
            res, sigma, _ = pawley.fit(x, obs, q, p, threads=threads)
            p = res.x
            rows.append((float(temp), float(res.x[0]), float(sigma[0]), float(truth[0]),
                         res.seconds))
    return rows


def keep_freed_memory():
    """Have the C library keep freed memory for the next arrays (glibc only).

    dask starts its worker processes with MALLOC_TRIM_THRESHOLD_=65536, which
    also fixes the size above which each allocation is mapped afresh at 128
    KiB: every Jacobian of a pattern is then new memory, page faults and all,
    and a fit takes twice as long.  Arrays up to 32 MiB come from the heap
    again, and the heap keeps up to 64 MiB free (dask still trims memory when
    a worker runs short)."""
    import ctypes
    import ctypes.util

    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    m_trim_threshold, m_mmap_threshold = -1, -3
    return bool(mallopt(m_mmap_threshold, 32 << 20) and mallopt(m_trim_threshold, 64 << 20))


def warm_up():
    """Import what the tasks use and set up the allocator, before any clock
    starts; returns whether the allocator was set."""
    import scipy.optimize  # noqa: F401

    import kestrane_patterns  # noqa: F401
    return keep_freed_memory()
