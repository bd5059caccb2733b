"""Whole patterns (kestrane_patterns): every value and derivative against the
kestrane drivers over each window, the fixed order of the sums across thread
counts, the doublet, the windows, the sparse structure, bad input, Ctrl-C.
"""
import copy
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kestrane
import kestrane_patterns as kp

sparse = pytest.importorskip("scipy.sparse")

# ---- patterns used throughout ----------------------------------------------

RNG = np.random.default_rng(20261221)


def _angle_table(kind, m):
    """Reflections over 2theta 5..150 degrees, a few outside the pattern, two at
    one position with different widths, widths that vary per reflection."""
    pos = np.concatenate([RNG.uniform(12.0, 148.0, m - 5), [40.0, 40.0, 8.0, 151.5, 9.97]])
    t = {"pos": pos, "intensity": RNG.uniform(1.0, 100.0, m)}
    if kind == "psvoigt":
        t.update(sig=RNG.uniform(1.0, 30.0, m), gam=RNG.uniform(0.5, 10.0, m))
    elif kind == "psvfcj":
        t.update(cdsig=RNG.uniform(1.0, 30.0, m), cdgam=RNG.uniform(0.5, 10.0, m),
                 sph=RNG.uniform(0.005, 0.04, m))
    else:
        t.update(sig=RNG.uniform(1.0, 30.0, m), gam=RNG.uniform(0.5, 10.0, m),
                 sph=RNG.uniform(0.005, 0.04, m))
    t["gam" if kind != "psvfcj" else "cdgam"][-4] = 0.3  # second peak at 40 degrees
    return t


def _tof_table(m):
    pos = np.concatenate([RNG.uniform(1500.0, 9500.0, m - 3), [990.0, 10020.0, 15000.0]])
    return {"pos": pos, "intensity": RNG.uniform(1.0, 100.0, m),
            "alp": RNG.uniform(0.2, 0.5, m), "bet": RNG.uniform(0.03, 0.08, m),
            "sig": RNG.uniform(5.0, 40.0, m), "gam": RNG.uniform(0.5, 4.0, m)}


CASES = {
    "psvoigt": (np.linspace(10.0, 150.0, 6001), _angle_table("psvoigt", 30)),
    "psvfcj": (np.linspace(10.0, 150.0, 3001), _angle_table("psvfcj", 24)),
    "psvfcjo": (np.linspace(10.0, 150.0, 3001), _angle_table("psvfcjo", 24)),
    "epsvoigt": (np.linspace(1000.0, 10000.0, 4001), _tof_table(20)),
}
WINDOWS = {"psvoigt": 12.0, "psvfcj": 6.0, "psvfcjo": 6.0, "epsvoigt": 8.0}


def f32(v):
    return float(np.float32(v))


def away(kind, k, t):
    """A driver call at another peak position and variance, so that the next
    call of the driver makes its own setup."""
    one = np.zeros(1, np.float32)
    if kind == "psvoigt":
        kestrane.pypsvoigt(1, one, t["sig"][k] + 50.0, 1.0)
    elif kind == "psvfcj":
        kestrane.pypsvfcj(1, one, t["pos"][k] + 7.0, t["cdsig"][k] + 50.0, 1.0, 0.01)
    elif kind == "psvfcjo":
        kestrane.pypsvoigt(1, one, t["sig"][k] + 50.0, 1.0)


def driver(kind, x, c, t, k):
    """The kestrane driver for reflection k at position c over abscissae x:
    (value, d/d position, shape derivatives...) as float32 arrays."""
    n = x.size
    dtt = x - c
    away(kind, k, t)
    s = [f32(t[name][k]) for name in kp.KINDS[kind]]
    if kind == "psvoigt":
        p, d, *rest = kestrane.pydpsvoigt(n, dtt, *s)
        d = -d  # pydpsvoigt's dprdt is the derivative in the offset
    elif kind == "psvfcj":
        p, d, *rest = kestrane.pydpsvfcj(n, dtt, c, *s)
    elif kind == "psvfcjo":
        p, d, *rest = kestrane.pydpsvfcjo(n, dtt, c, *s)
    else:
        p, d, *rest = kestrane.pydepsvoigt(n, dtt, *s)
    return [p, d] + list(rest)


def windows(x, kind, t, window, pos=None):
    """Rows of each reflection's window, as the module reports them for the
    single component at pos."""
    t = dict(t, pos=t["pos"] if pos is None else pos)
    r = kp.pattern(x, kind, t, window=window, threads=1)
    return r.lo, r.hi


def reference(x, kind, t, window, wavelengths=None, ratio=0.5):
    """The pattern and the dense Jacobian assembled in NumPy from the drivers'
    results, each reflection's components in order, the reflections in order."""
    names = ("pos", "intensity") + kp.KINDS[kind]
    m = t["pos"].size
    comps = [(t["pos"], np.ones(m), np.ones(m))]
    if wavelengths is not None:
        pos2, dpos2 = kp.doublet_positions(t["pos"], wavelengths)
        comps.append((pos2, np.full(m, ratio), dpos2))
    rows = [windows(x, kind, t, window, c[0]) for c in comps]
    y = np.zeros(x.size)
    jac = {n: np.zeros((x.size, m)) for n in names}
    for k in range(m):
        cols = {n: np.zeros(x.size) for n in names}
        parts = [(c, r) for c, r in zip(comps, rows) if not np.isnan(c[0][k]) and
                 r[1][k] > r[0][k]]
        for (pos, wc, dc), (lo, hi) in parts:
            sl = slice(lo[k], hi[k])
            res = [r.astype(np.float64) for r in driver(kind, x[sl], pos[k], t, k)]
            cols["intensity"][sl] += wc[k] * res[0]
            cols["pos"][sl] += wc[k] * (dc[k] * res[1])
            for j, n in enumerate(kp.KINDS[kind]):
                cols[n][sl] += wc[k] * res[2 + j]
        # each column is the intensity times the derivative of the reflection's
        # profile (p1 + ratio p2 with a doublet); the pattern adds up the
        # intensities times the profiles
        for n in names:
            jac[n][:, k] = cols[n] if n == "intensity" else t["intensity"][k] * cols[n]
        y += t["intensity"][k] * cols["intensity"]
    return y, jac


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request):
    kind = request.param
    x, t = CASES[kind]
    return kind, x, t, WINDOWS[kind]


# ---- bit for bit with the drivers --------------------------------------------

def test_values_and_derivatives_are_the_drivers_times_the_intensity(case):
    kind, x, t, w = case
    y, jac = reference(x, kind, t, w)
    r = kp.pattern(x, kind, t, window=w, jacobian=True, threads=3)
    np.testing.assert_array_equal(r.y, y)
    assert set(r.jac) == set(jac)
    for name, want in jac.items():
        np.testing.assert_array_equal(r.jac[name].toarray(), want, err_msg=name)


@pytest.mark.parametrize("kind", ["psvoigt", "psvfcj", "psvfcjo"])
def test_doublet_is_the_drivers_at_both_positions(kind):
    x, t = CASES[kind]
    w = WINDOWS[kind]
    y, jac = reference(x, kind, t, w, wavelengths=kp.CU_KA, ratio=0.47)
    r = kp.pattern(x, kind, t, window=w, wavelengths=kp.CU_KA, ratio=0.47, jacobian=True,
                   threads=2)
    np.testing.assert_array_equal(r.y, y)
    for name, want in jac.items():
        np.testing.assert_array_equal(r.jac[name].toarray(), want, err_msg=name)


def test_same_for_every_thread_count_and_every_run(case):
    kind, x, t, w = case
    runs = [kp.pattern(x, kind, t, window=w, jacobian=True, threads=n,
                       wavelengths=kp.CU_KA if kind != "epsvoigt" else None)
            for n in (1, 2, 3, 8, 8, 1)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r.y, runs[0].y)
        for name in r.jac:
            np.testing.assert_array_equal(r.jac[name].data, runs[0].jac[name].data)


@pytest.mark.parametrize("kind", ["psvoigt", "psvfcj"])
@pytest.mark.parametrize("points", [9001, 200_001])
def test_windows_over_the_whole_pattern_in_blocks_and_chunks(kind, points):
    """Windows longer than a block of the work, cut into blocks on one thread and
    into chunks on several: each value still the driver's over the window.  On
    200,001 points the columns (some 40 MB) are written by streaming stores,
    each column's first row at another place in a cache line."""
    x = np.linspace(10.0, 150.0, points)
    t = {n: v[:6] for n, v in CASES[kind][1].items()}
    y, jac = reference(x, kind, t, 1e6)
    for n in (1, 3, 8):
        r = kp.pattern(x, kind, t, window=1e6, jacobian=True, threads=n)
        assert (r.hi - r.lo).max() > 4096
        np.testing.assert_array_equal(r.y, y)
        for name, want in jac.items():
            np.testing.assert_array_equal(r.jac[name].toarray(), want, err_msg=name)


@pytest.mark.parametrize("kind", sorted(CASES))
def test_many_reflections_same_on_every_thread_count(kind):
    """Enough reflections that the columns are made in many runs, listed by
    position and in no order, with and without the Jacobian: the windows, the
    pattern and every column are those of one thread."""
    x = CASES[kind][0]
    t = {n: np.concatenate([v] * 6) for n, v in CASES[kind][1].items()}
    t["pos"] = t["pos"] + np.repeat(np.linspace(0.0, 0.5, 6), CASES[kind][1]["pos"].size)
    order = np.argsort(t["pos"], kind="stable")
    for table in (t, {n: v[order] for n, v in t.items()}):
        one = kp.pattern(x, kind, table, window=WINDOWS[kind], jacobian=True, threads=1)
        for n in (2, 5, 8):
            for jac in (True, False):
                r = kp.pattern(x, kind, table, window=WINDOWS[kind], jacobian=jac, threads=n)
                np.testing.assert_array_equal(r.lo, one.lo)
                np.testing.assert_array_equal(r.hi, one.hi)
                np.testing.assert_array_equal(r.y, one.y)
                for name in r.jac or ():
                    np.testing.assert_array_equal(r.jac[name].data, one.jac[name].data)


@pytest.mark.parametrize("kind", ["psvoigt", "psvfcj"])
def test_wide_windows_among_narrow_ones_in_no_order(kind):
    """Many narrow windows, a few that cover most of the pattern, in no order
    of position, with a doublet: on several threads a wide window's terms reach
    the points of many other threads' reflections, before and after its own,
    and every point's sum is still that of one thread."""
    rng = np.random.default_rng(25)
    m = 160
    x = np.linspace(10.0, 150.0, 8001)
    t = _angle_table(kind, m)
    wide = rng.choice(m, 6, replace=False)
    t["sig" if kind != "psvfcj" else "cdsig"][wide] = 2e5
    t["gam" if kind != "psvfcj" else "cdgam"][wide] = 1500.0
    order = rng.permutation(m)
    t = {n: v[order] for n, v in t.items()}
    calls = dict(window=4.0, wavelengths=kp.CU_KA, ratio=0.5, jacobian=True)
    one = kp.pattern(x, kind, t, threads=1, **calls)
    assert (one.hi - one.lo).max() > x.size // 2
    for n in (2, 3, 8, 15):
        r = kp.pattern(x, kind, t, threads=n, **calls)
        np.testing.assert_array_equal(r.y, one.y)
        for name in r.jac:
            np.testing.assert_array_equal(r.jac[name].data, one.jac[name].data)


def test_calls_from_several_python_threads_at_once():
    """Python threads calling at once with several threads each, so that calls
    queue for the same pool threads and take one another's slots: every call
    ends, with the one-thread results."""
    x = CASES["psvfcj"][0]
    base = CASES["psvfcj"][1]
    tables = [{n: np.concatenate([v] * 4) for n, v in base.items()} for _ in range(3)]
    for i, t in enumerate(tables):
        t["pos"] = t["pos"] + np.repeat(np.linspace(0.0, 0.3, 4), base["pos"].size) + 0.1 * i
    want = [kp.pattern(x, "psvfcj", t, window=WINDOWS["psvfcj"], jacobian=True, threads=1)
            for t in tables]
    failures = []

    def caller(i):
        try:
            for n in (8, 3, 5, 8, 2, 8):
                r = kp.pattern(x, "psvfcj", tables[i], window=WINDOWS["psvfcj"], jacobian=True,
                               threads=n)
                np.testing.assert_array_equal(r.y, want[i].y)
                for name in r.jac:
                    np.testing.assert_array_equal(r.jac[name].data, want[i].jac[name].data)
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    callers = [threading.Thread(target=caller, args=(i % 3,)) for i in range(6)]
    for th in callers:
        th.start()
    for th in callers:
        th.join(120.0)
    assert not any(th.is_alive() for th in callers), "a call did not end"
    if failures:
        raise failures[0]


def test_value_only_call_gives_the_same_pattern(case):
    kind, x, t, w = case
    a = kp.pattern(x, kind, t, window=w, threads=2)
    b = kp.pattern(x, kind, t, window=w, jacobian=("sph",) if "sph" in t else ("pos",))
    assert a.jac is None
    np.testing.assert_array_equal(a.y, b.y)


def test_leaves_the_kestrane_caches_alone():
    """kestrane's pseudo-Voigt keeps the widths of its last refresh while sig
    moves by 1e-10 or less; a whole-pattern call in between (with other widths,
    on several threads) must not refresh them."""
    dx = np.linspace(-3e-4, 3e-4, 61).astype(np.float32)
    s1, s2 = np.float32(1e-4), np.float32(1e-4 + 5e-11)

    def sequence(between):
        kestrane.pypsvoigt(1, dx[:1], 1.0, 0.0)
        kestrane.pypsvoigt(1, dx[:1], s1, 0.0)  # refresh at s1
        between()
        return kestrane.pydpsvoigt(dx.size, dx, s2, 0.0)  # within 1e-10: s1's widths

    want = sequence(lambda: None)
    fresh = sequence(lambda: kestrane.pypsvoigt(1, dx[:1], 1.0, 0.0))
    assert not np.array_equal(want[0], fresh[0])  # the stale widths are visible
    for kind in ("psvoigt", "psvfcjo"):
        xk, tk = CASES[kind]
        got = sequence(lambda: kp.pattern(xk, kind, tk, window=4.0, jacobian=True, threads=3))
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


# ---- the sparse Jacobian -------------------------------------------------------

def test_sparse_structure(case):
    kind, x, t, w = case
    r = kp.pattern(x, kind, t, window=w, jacobian=True)
    m = t["pos"].size
    counts = r.hi - r.lo
    assert (counts >= 0).all() and (r.lo >= 0).all() and (r.hi <= x.size).all()
    assert (counts == 0).any()  # reflections outside the pattern
    for name, j in r.jac.items():
        assert sparse.issparse(j) and j.format == "csc" and j.shape == (x.size, m)
        assert j.dtype == np.float64 and j.indices.dtype == np.int32
        np.testing.assert_array_equal(j.indptr, np.concatenate([[0], np.cumsum(counts)]))
        want_rows = np.concatenate([np.arange(a, b) for a, b in zip(r.lo, r.hi)])
        np.testing.assert_array_equal(j.indices, want_rows)
        j.check_format(full_check=True)
    # the matrices share one structure, read-only
    mats = list(r.jac.values())
    for j in mats:
        assert np.shares_memory(j.indices, mats[0].indices)
        assert np.shares_memory(j.indptr, mats[0].indptr)
        assert not (j.indices.flags.writeable or j.indptr.flags.writeable)
        with pytest.raises(ValueError, match="read-only"):
            j.indices[0] = 0
    # already canonical: SciPy's own calls of these change nothing, and copy nothing
    for j in mats:
        j.sum_duplicates()
        j.sort_indices()
        assert np.shares_memory(j.indices, mats[0].indices)
    # pickled (as between processes) and copied, each is the same matrix
    for j in mats[:2]:
        for other in (pickle.loads(pickle.dumps(j)), copy.copy(j), copy.deepcopy(j)):
            assert sparse.issparse(other) and other.format == "csc"
            np.testing.assert_array_equal(other.toarray(), j.toarray())


# In-place changes of a matrix's structure: each must leave the other matrices of
# the call whole, and change the matrix itself as it changes one of its own.
RESTRUCTURINGS = {
    "eliminate_zeros": lambda j: j.eliminate_zeros(),
    "resize": lambda j: j.resize((j.shape[0] // 2, j.shape[1])),
    "new entry": lambda j: j.__setitem__((0, j.shape[1] - 1), 1.0),
    "setdiag": lambda j: j.setdiag(2.0),
    "sort_indices": lambda j: j.sort_indices(),
    "sum_duplicates": lambda j: j.sum_duplicates(),
    # matrices of other classes made from one without a copy
    "transpose's eliminate_zeros": lambda j: j.T.eliminate_zeros(),
    "uncopied csc's eliminate_zeros": lambda j: sparse.csc_array(j, copy=False).eliminate_zeros(),
}


@pytest.mark.filterwarnings("ignore::scipy.sparse.SparseEfficiencyWarning")
@pytest.mark.parametrize("change", sorted(RESTRUCTURINGS))
def test_changing_one_matrix_leaves_the_others_whole(change):
    kind = "psvfcj"
    x, t = CASES[kind]
    r = kp.pattern(x, kind, t, window=WINDOWS[kind], jacobian=True, threads=2,
                   wavelengths=kp.CU_KA)
    counts = r.hi - r.lo
    want_rows = np.concatenate([np.arange(a, b) for a, b in zip(r.lo, r.hi)])
    names = list(r.jac)
    dense = {n: j.toarray() for n, j in r.jac.items()}
    done = []
    for changed in (names[0], names[-1]):
        done.append(changed)
        mat = r.jac[changed]
        own = sparse.csc_array(dense[changed]) if hasattr(sparse, "csc_array") else \
            sparse.csc_matrix(dense[changed])
        RESTRUCTURINGS[change](own)
        RESTRUCTURINGS[change](mat)
        np.testing.assert_array_equal(mat.toarray(), own.toarray())
        dense[changed] = mat.toarray()
        for n in names:
            j = r.jac[n]
            np.testing.assert_array_equal(j.toarray(), dense[n], err_msg=n)
            if n in done:
                continue
            np.testing.assert_array_equal(j.indptr, np.concatenate([[0], np.cumsum(counts)]))
            np.testing.assert_array_equal(j.indices, want_rows)


def test_chain_forms_global_jacobians_by_sparse_products():
    x, t = CASES["psvoigt"]
    r = kp.pattern(x, "psvoigt", t, window=12.0, jacobian=True)
    m = t["pos"].size
    # one global shift of every position, and an overall scale of the intensities
    d = {"pos": np.ones((m, 1)), "intensity": t["intensity"][:, None]}
    g = r.chain(d)
    want = r.jac["pos"].toarray().sum(axis=1) + r.jac["intensity"].toarray() @ t["intensity"]
    np.testing.assert_allclose(g[:, 0], want, rtol=1e-12, atol=1e-12)
    assert sparse.issparse(r.chain({"pos": sparse.csr_matrix(np.ones((m, 1)))}))
    with pytest.raises(KeyError, match="no Jacobian with respect to 'alp'"):
        r.chain({"alp": np.ones((m, 1))})
    with pytest.raises(ValueError, match="without its Jacobian"):
        kp.pattern(x, "psvoigt", t).chain(d)


# ---- the doublet -----------------------------------------------------------------

def test_doublet_positions_follow_braggs_law():
    lam1, lam2 = kp.CU_KA
    tt = np.array([5.0, 20.0, 45.0, 90.0, 120.0, 150.0, 170.0, 179.9])
    pos2, dpos2 = kp.doublet_positions(tt, kp.CU_KA)
    d = lam1 / (2 * np.sin(np.radians(tt / 2)))  # d-spacings from the first wavelength
    s = lam2 / (2 * d)
    ok = s < 1
    assert not ok.all()  # the last ones have no reflection for the longer wavelength
    np.testing.assert_allclose(pos2[ok], 2 * np.degrees(np.arcsin(s[ok])), rtol=1e-14)
    assert np.isnan(pos2[~ok]).all() and np.isnan(dpos2[~ok]).all()
    h = 1e-6  # central differences of the float64 law
    fd = (kp.doublet_positions(tt + h, kp.CU_KA)[0] - kp.doublet_positions(tt - h, kp.CU_KA)[0])
    np.testing.assert_allclose(dpos2[ok][:-1], fd[ok][:-1] / (2 * h), rtol=1e-7)


def test_doublet_position_jacobian_against_finite_differences():
    """The position column carries the second component through
    d(2theta2)/d(2theta1): central differences of the whole pattern in one
    reflection's position (the float32 profile's rounding kept small by a
    wide step and a smooth, wide peak)."""
    x = np.linspace(100.0, 112.0, 2401)
    t = {"pos": np.array([106.0]), "intensity": np.array([1000.0]),
         "sig": np.array([400.0]), "gam": np.array([20.0])}
    r = kp.pattern(x, "psvoigt", t, wavelengths=kp.CU_KA, jacobian=("pos",))
    h = 2e-3
    up = kp.pattern(x, "psvoigt", dict(t, pos=t["pos"] + h), wavelengths=kp.CU_KA).y
    dn = kp.pattern(x, "psvoigt", dict(t, pos=t["pos"] - h), wavelengths=kp.CU_KA).y
    fd = (up - dn) / (2 * h)
    an = r.jac["pos"].toarray()[:, 0]
    assert np.abs(an - fd).max() < 2e-3 * np.abs(an).max()
    # without the chain factor the doublet's second peak would be off by it
    pos2, dpos2 = kp.doublet_positions(t["pos"], kp.CU_KA)
    assert abs(dpos2[0] - 1) > 1e-3


# ---- windows ----------------------------------------------------------------------

def measured_fwhm(sig, gam):
    """FWHM (degrees) found on the kestrane pseudo-Voigt itself."""
    xs = np.linspace(-1.0, 1.0, 400001)
    p = kestrane.pypsvoigt(xs.size, xs, sig, gam).astype(np.float64)
    above = xs[p >= p.max() / 2]
    return above[-1] - above[0]


def test_window_is_w_fwhm_each_side():
    x = np.linspace(20.0, 40.0, 200001)
    sig, gam = 9.0, 4.0
    f = measured_fwhm(sig, gam)
    for w in (3.0, 12.0, kp.DEFAULT_WINDOW / 10):
        r = kp.pattern(x, "psvoigt", pos=30.0, intensity=1.0, sig=sig, gam=gam, window=w)
        half = (x[r.hi[0] - 1] - x[r.lo[0]]) / 2
        assert abs(half - w * f) < 2e-4 + 1e-3 * w * f


def test_axial_divergence_widens_the_low_angle_side():
    x = np.linspace(20.0, 40.0, 20001)
    r = kp.pattern(x, "psvfcj", pos=30.0, intensity=1.0, cdsig=9.0, cdgam=4.0, sph=0.05,
                   window=5.0)
    low, high = 30.0 - x[r.lo[0]], x[r.hi[0] - 1] - 30.0
    reach = 30.0 - np.degrees(np.arccos(np.sqrt(1 + 0.05 ** 2) * np.cos(np.radians(30.0))))
    assert abs((low - high) - reach) < 2e-3


ANGLES = np.linspace(0.0, 90.0, 300001)


@pytest.mark.parametrize("kind, x, shape", [
    ("psvoigt", ANGLES, dict(sig=4.0, gam=0.0)),
    ("psvoigt", ANGLES, dict(sig=4.0, gam=3.0)),
    ("psvoigt", ANGLES, dict(sig=0.5, gam=30.0)),
    ("psvfcj", ANGLES, dict(cdsig=4.0, cdgam=3.0, sph=0.08)),
    ("psvfcjo", ANGLES, dict(sig=1.0, gam=20.0, sph=0.08)),
    ("epsvoigt", np.linspace(-3000.0, 3000.0, 300001),
     dict(alp=0.05, bet=0.02, sig=4.0, gam=20.0)),
])
def test_default_window_cuts_the_tails_below_1e4_of_the_peak(kind, x, shape):
    c = 0.0 if kind == "epsvoigt" else 45.0
    t = dict(shape, pos=c, intensity=1.0)
    r = kp.pattern(x, kind, t, threads=1)
    lo, hi = r.lo[0], r.hi[0]
    assert lo > 0 and hi < x.size
    y = kp.pattern(x, kind, t, window=1e6).y  # the whole profile
    assert max(y[lo - 1], y[hi]) < 1e-4 * y.max()


def test_windows_outside_the_pattern():
    x = np.linspace(20.0, 21.0, 101)
    r = kp.pattern(x, "psvoigt", pos=[10.0, 20.0, 21.0, 40.0], intensity=1.0, sig=4.0,
                   gam=3.0, jacobian=True)
    assert list(r.hi - r.lo) == [0, r.hi[1] - r.lo[1], r.hi[2] - r.lo[2], 0]
    assert r.lo[1] == 0 and r.hi[2] == x.size
    assert r.jac["pos"][:, [0, 3]].nnz == 0
    assert r.y[0] > 0 and r.y[-1] > 0


def test_empty_pattern_and_no_reflections():
    x = np.linspace(20.0, 21.0, 11)
    r = kp.pattern(x, "psvoigt", pos=np.zeros(0), intensity=1.0, sig=4.0, gam=3.0,
                   jacobian=True)
    np.testing.assert_array_equal(r.y, np.zeros(11))
    assert r.jac["pos"].shape == (11, 0)
    r = kp.pattern(np.zeros(0), "psvoigt", pos=[20.0], intensity=1.0, sig=4.0, gam=3.0,
                   jacobian=True)
    assert r.y.shape == (0,) and r.jac["gam"].shape == (0, 1)


def test_structured_array_and_keywords():
    x, t = CASES["psvfcjo"]
    table = np.zeros(t["pos"].size, dtype=[(n, "f8") for n in t] + [("hkl", "i4", 3)])
    for n in t:
        table[n] = t[n]
    a = kp.pattern(x, "psvfcjo", table, window=6.0)
    b = kp.pattern(x, "psvfcjo", window=6.0, **t)
    np.testing.assert_array_equal(a.y, b.y)
    c = kp.pattern(x, "psvfcjo", table, window=6.0, sph=0.0)  # keyword over the table
    d = kp.pattern(x, "psvfcjo", window=6.0, **dict(t, sph=np.zeros(t["pos"].size)))
    np.testing.assert_array_equal(c.y, d.y)


# ---- held windows -----------------------------------------------------------------

@pytest.mark.parametrize("doublet", [False, True])
def test_held_windows_equal_to_the_formed_ones_give_the_same_bits(case, doublet):
    kind, x, t, w = case
    if doublet and kind == "epsvoigt":
        pytest.skip("a doublet needs 2theta")
    extra = dict(window=w, jacobian=True, wavelengths=kp.CU_KA if doublet else None)
    for n in (1, 3):
        fresh = kp.pattern(x, kind, t, threads=n, **extra)
        held = [fresh] if doublet else [fresh, (fresh.lo, fresh.hi), (list(fresh.lo),
                                                                       list(fresh.hi))]
        for windows in held:
            r = kp.pattern(x, kind, t, threads=n, windows=windows, **extra)
            np.testing.assert_array_equal(r.lo, fresh.lo)
            np.testing.assert_array_equal(r.hi, fresh.hi)
            np.testing.assert_array_equal(r.y, fresh.y)
            for name in fresh.jac:
                np.testing.assert_array_equal(r.jac[name].data, fresh.jac[name].data)
                np.testing.assert_array_equal(r.jac[name].indices, fresh.jac[name].indices)


def test_held_windows_keep_the_rows_as_the_peaks_move():
    """Windows held while positions and widths change: the same rows, each
    value the driver's over those rows; a doublet's second component that has
    gone keeps its rows in the column, adding nothing to them."""
    x, t = CASES["psvoigt"]
    first = kp.pattern(x, "psvoigt", t, window=12.0, jacobian=True)
    moved = dict(t, pos=t["pos"] + 0.3, gam=t["gam"] * 1.5)
    r = kp.pattern(x, "psvoigt", moved, windows=first, jacobian=True, threads=2)
    np.testing.assert_array_equal(r.lo, first.lo)
    np.testing.assert_array_equal(r.hi, first.hi)
    for k in np.flatnonzero(first.hi > first.lo)[:5]:
        sl = slice(first.lo[k], first.hi[k])
        want = driver("psvoigt", x[sl], moved["pos"][k], moved, k)[0].astype(np.float64)
        np.testing.assert_array_equal(r.jac["intensity"][sl, [k]].toarray()[:, 0], want)
    # near 180 degrees the second wavelength has no angle
    xs = np.linspace(150.0, 179.9, 3001)
    d = dict(pos=[170.0], intensity=[1.0], sig=[4.0], gam=[2.0])
    two = kp.pattern(xs, "psvoigt", d, wavelengths=(1.0, 1.0005), jacobian=True)
    gone = kp.pattern(xs, "psvoigt", dict(d, pos=[179.5]), wavelengths=(1.0, 1.0005),
                      windows=two, jacobian=True)
    assert (gone.lo[0], gone.hi[0]) == (two.lo[0], two.hi[0])
    first_only = kp.pattern(xs, "psvoigt", d)  # the first component's rows
    alone = kp.pattern(xs, "psvoigt", dict(d, pos=[179.5]), windows=first_only)
    assert two.hi[0] - two.lo[0] > first_only.hi[0] - first_only.lo[0]
    np.testing.assert_array_equal(gone.y, alone.y)


def _central_differences(x, t, name, windows):
    """max over reflections of |central difference - Jacobian column| over the
    column's largest value, for the pseudo-Voigt."""
    base = kp.pattern(x, "psvoigt", t, jacobian=True, threads=1)
    jac = base.jac[name].toarray()
    worst = 0.0
    for k in range(t["pos"].size):
        h = 2e-4 if name == "pos" else 1e-3 * t[name][k]
        up, down = ({n: v.copy() for n, v in t.items()} for _ in range(2))
        up[name][k] += h
        down[name][k] -= h
        # the step as the float32 shape parameters hold it
        step = h * 2 if name == "pos" else f32(up[name][k]) - f32(down[name][k])
        w = base if windows else None
        fd = (kp.pattern(x, "psvoigt", up, windows=w).y -
              kp.pattern(x, "psvoigt", down, windows=w).y) / step
        worst = max(worst, np.abs(fd - jac[:, k]).max() / np.abs(jac[:, k]).max())
    return worst


def test_held_windows_make_the_jacobian_the_derivative_of_the_model():
    """Central differences of patterns over held windows agree with the Jacobian
    at the single-precision floor; over windows formed afresh the steps move
    window ends across points, and the pattern jumps."""
    x = np.linspace(20.0, 40.0, 4001)
    rng = np.random.default_rng(3)
    m = 12
    t = dict(pos=np.sort(rng.uniform(22, 38, m)), intensity=rng.uniform(50, 100, m),
             sig=rng.uniform(3, 8, m), gam=rng.uniform(2, 5, m))
    afresh = []
    for name in ("pos", "sig", "gam"):
        assert _central_differences(x, t, name, windows=True) < 2e-3, name
        afresh.append(_central_differences(x, t, name, windows=False))
    assert max(afresh) > 1e-2


# ---- bad input ----------------------------------------------------------------------

X = np.linspace(20.0, 30.0, 101)
GOOD = dict(pos=[22.0, 25.0], intensity=[1.0, 2.0], sig=4.0, gam=3.0)


@pytest.mark.parametrize("change, error, match", [
    (dict(x=X[::-1]), ValueError, r"x is not ascending: x\[0\] > x\[1\]"),
    (dict(x=np.where(X == X[7], np.nan, X)), ValueError, r"x\[7\] is not finite"),
    (dict(x=np.append(X[:-1], np.inf)), ValueError, r"x\[%d\] is not finite" % (X.size - 1)),
    (dict(x=np.append(X[:-1], np.nan)), ValueError, r"x\[%d\] is not finite" % (X.size - 1)),
    (dict(x=X.reshape(1, -1)), ValueError, "one-dimensional"),
    (dict(pos=[22.0, np.nan]), ValueError, r"pos\[1\] is not finite"),
    (dict(intensity=[1.0, np.inf]), ValueError, r"intensity\[1\] is not finite"),
    (dict(gam=[3.0, np.nan]), ValueError, r"gam\[1\] is not finite"),
    (dict(sig=1e39), ValueError, r"sig\[0\] is not finite"),  # beyond float32
    (dict(intensity=[1.0, 2.0, 3.0]), ValueError, "intensity has shape .3,.; the refl"),
    (dict(pos=[[22.0]]), ValueError, "pos must be one-dimensional"),
    (dict(window=0.0), ValueError, "window must be a positive"),
    (dict(window=np.nan), ValueError, "window must be a positive"),
    (dict(threads=0), ValueError, "threads must be between 1 and 256, not 0"),
    (dict(threads=10**6), ValueError, "threads must be between 1 and 256"),
    (dict(threads=2**31), ValueError, "threads must be between 1 and 256"),
    (dict(threads=2.5), TypeError, "threads must be an integer, not float"),
    (dict(threads=True), TypeError, "threads must be an integer, not bool"),
    (dict(threads=np.True_), TypeError, "threads must be an integer"),
    (dict(jacobian=3), TypeError, "jacobian must be a bool, a parameter name"),
    (dict(jacobian="cdsig"), ValueError, "no Jacobian with respect to 'cdsig'; kind"),
    (dict(gam=[3.0, -0.5]), ValueError, r"gam\[1\] is -0.5: gam must not be negative"),
    (dict(wavelengths=(1e300, 1e-300)), ValueError, "ratio of the wavelengths"),
    (dict(windows=([0], [5])), ValueError, "the windows' rows have shape .1,.; the refl"),
    (dict(windows=([0, 3], [5, 2])), ValueError,
     r"windows: rows \[3, 2\) of reflection 1 are not within the 101 points"),
    (dict(windows=([0, 0], [5, 102])), ValueError, "not within the 101 points"),
    (dict(windows=([-1, 0], [5, 5])), ValueError, r"rows \[-1, 5\) of reflection 0"),
    (dict(windows=([0.0, 0.0], [5.0, 5.0])), TypeError, "windows rows must be integers"),
    (dict(windows=3), TypeError, "windows must be a Pattern or a pair"),
    (dict(kind="gauss"), ValueError, "unknown profile kind 'gauss'"),
    (dict(alp=1.0), TypeError, "unexpected field.s. alp"),
    (dict(gam=None), ValueError, "need the field 'gam'"),
    (dict(jacobian=("pos", "cdsig")), ValueError, "no Jacobian with respect to 'cdsig'"),
    (dict(wavelengths=(1.54, -1.0)), ValueError, "wavelengths must be positive"),
    (dict(wavelengths=kp.CU_KA, ratio=-0.5), ValueError, "ratio must be"),
    (dict(wavelengths=kp.CU_KA, ratio=np.nan), ValueError, "ratio must be"),
    (dict(reflections=3.0), TypeError, "reflections must be a mapping"),
])
def test_bad_input_is_refused_clearly(change, error, match):
    kw = dict(GOOD, x=X, kind="psvoigt", jacobian=True)
    kw.update(change)
    kw = {k: v for k, v in kw.items() if v is not None}
    with pytest.raises(error, match=match):
        kp.pattern(kw.pop("x"), kw.pop("kind"), kw.pop("reflections", None), **kw)


# A pattern whose windows are formed on several threads, checked at the same
# time: the first offending point or reflection named as on one thread, where it
# lies past the first slice of points or the first block of reflections.
# enough reflections that their windows and the checks are worth several threads
MANY_X = np.linspace(10.0, 130.0, 20001)
MANY = {"pos": np.linspace(15.0, 125.0, 30000), "intensity": np.full(30000, 5.0),
        "sig": np.full(30000, 4.0), "gam": np.full(30000, 2.0)}


def _spoil(name, i, value):
    x, t = MANY_X.copy(), {n: v.copy() for n, v in MANY.items()}
    (x if name == "x" else t[name])[i] = value
    return x, t


@pytest.mark.parametrize("name, i, value, match", [
    ("x", 15000, np.nan, r"x\[15000\] is not finite"),
    ("x", 20000, np.inf, r"x\[20000\] is not finite"),
    ("x", 9000, 0.0, r"x is not ascending: x\[8999\] > x\[9000\]"),
    ("x", 4096, 0.0, r"x is not ascending: x\[4095\] > x\[4096\]"),
    ("x", 4096, 200.0, r"x is not ascending: x\[4096\] > x\[4097\]"),
    ("pos", 150, np.nan, r"pos\[150\] is not finite"),
    ("intensity", 90, np.inf, r"intensity\[90\] is not finite"),
    ("gam", 199, np.nan, r"gam\[199\] is not finite"),
])
@pytest.mark.parametrize("threads", [1, 8])
def test_bad_input_in_a_pattern_checked_on_several_threads(name, i, value, match, threads):
    x, t = _spoil(name, i, value)
    with pytest.raises(ValueError, match=match):
        kp.pattern(x, "psvoigt", t, window=20.0, jacobian=True, threads=threads)
    # and a bad window still named after bad abscissae, as on one thread
    if name == "x":
        with pytest.raises(ValueError, match=match):
            kp.pattern(x, "psvoigt", t, window=-1.0, threads=threads)


def test_windows_formed_on_several_threads_are_those_of_one():
    one = kp.pattern(MANY_X, "psvoigt", MANY, window=20.0, threads=1)
    for n in (3, 8):
        r = kp.pattern(MANY_X, "psvoigt", MANY, window=20.0, threads=n)
        np.testing.assert_array_equal(r.lo, one.lo)
        np.testing.assert_array_equal(r.hi, one.hi)
        np.testing.assert_array_equal(r.y, one.y)


@pytest.mark.parametrize("jacobian, names", [
    (np.True_, ("pos", "intensity", "sig", "gam")),
    (np.False_, None),
    (None, None),
    ("gam", ("gam",)),
    (np.array(["pos", "sig"]), ("pos", "sig")),
    (iter(["intensity"]), ("intensity",)),
])
def test_jacobian_names_in_every_form(jacobian, names):
    r = kp.pattern(X, "psvoigt", jacobian=jacobian, threads=1, **GOOD)
    assert (r.jac is None) if names is None else tuple(r.jac) == names


def test_doublet_needs_2theta():
    x, t = CASES["epsvoigt"]
    with pytest.raises(ValueError, match="a doublet needs 2theta"):
        kp.pattern(x, "epsvoigt", t, wavelengths=kp.CU_KA)


def test_degenerate_widths_give_what_the_driver_gives():
    """A negative or zero Gaussian variance is not refused (the profile floors
    it): the window follows the floored widths, the values are the driver's."""
    x = np.linspace(29.0, 31.0, 401)
    r = kp.pattern(x, "psvoigt", pos=30.0, intensity=2.0, sig=-1.0, gam=0.0,
                   jacobian=True)
    lo, hi = r.lo[0], r.hi[0]
    assert hi > lo
    away("psvoigt", 0, {"sig": [-1.0]})
    want = kestrane.pypsvoigt(hi - lo, x[lo:hi] - 30.0, -1.0, 0.0)
    np.testing.assert_array_equal(r.y[lo:hi], 2.0 * want.astype(np.float64))


def test_shape_parameters_in_float64_are_rounded_as_numpy_casts():
    """float64 shape parameters (arrays and scalars), rounded to float32 by the
    extension, give what NumPy's cast to float32 gives, at the ends of the
    float32 range too: the same bits, or the same refusal."""
    big = float(np.finfo(np.float32).max)
    half = big + 2.0 ** 103  # halfway to the next power of two: rounds to infinity
    values = [4.0, 3.0000001, 1e-3, 1e-44, big, np.nextafter(big, np.inf),
              np.nextafter(half, 0.0), half, 1e39, -1e39, -1e-46, np.inf]
    for v in values:
        with np.errstate(over="ignore"):
            cast = np.float32(v)
        for name in ("sig", "gam"):
            for given, want in ((np.array([4.0, v]), np.array([4.0, cast], np.float32)),
                                (v, np.array([cast, cast], np.float32))):
                results = []
                for shape in (given, want):
                    try:
                        r = kp.pattern(X, "psvoigt", dict(GOOD, **{name: shape}),
                                       jacobian=True, threads=1)
                        results.append([r.y, r.jac["gam"].data])
                    except ValueError as e:
                        results.append(str(e))
                if isinstance(results[0], str) or isinstance(results[1], str):
                    assert results[0] == results[1], (v, name)
                else:
                    for a, b in zip(*results):
                        np.testing.assert_array_equal(a, b)


# ---- held results -----------------------------------------------------------------

@pytest.mark.parametrize("doublet", [False, True])
def test_results_written_into_an_earlier_result_are_a_fresh_calls_bits(case, doublet):
    """out=: a later call over the same windows, its peaks moved, writes its
    results into the earlier result's arrays, bit for bit those of a fresh
    call; the structure and the windows stay the same objects, untouched."""
    kind, x, t, w = case
    if doublet and kind == "epsvoigt":
        pytest.skip("a doublet needs 2theta")
    extra = dict(window=w, wavelengths=kp.CU_KA if doublet else None)
    step = 0.5 if kind == "epsvoigt" else 0.02
    moved = dict(t, pos=t["pos"] + step, intensity=t["intensity"] * 1.5)
    for jacobian in (True, False, ["pos", kp.KINDS[kind][-1]]):
        for n in (1, 3):
            first = kp.pattern(x, kind, t, jacobian=jacobian, threads=n, **extra)
            fresh = kp.pattern(x, kind, moved, jacobian=jacobian, threads=n, windows=first,
                               **extra)
            arrays = [first.y, first.lo, first.hi] + [
                a for mat in (first.jac or {}).values() for a in (mat.data, mat.indices,
                                                                  mat.indptr)]
            rows = first.jac and next(iter(first.jac.values())).indices.copy()
            r = kp.pattern(x, kind, moved, jacobian=jacobian, threads=n, out=first, **extra)
            assert r is first
            now = [r.y, r.lo, r.hi] + [a for mat in (r.jac or {}).values()
                                       for a in (mat.data, mat.indices, mat.indptr)]
            assert all(a is b for a, b in zip(now, arrays)) and len(now) == len(arrays)
            np.testing.assert_array_equal(r.y, fresh.y)
            assert set(r.jac or ()) == set(fresh.jac or ())
            for name, mat in (r.jac or {}).items():
                np.testing.assert_array_equal(mat.data, fresh.jac[name].data)
                np.testing.assert_array_equal(mat.indices, rows)
                np.testing.assert_array_equal(mat.indptr, fresh.jac[name].indptr)
                assert not (mat.indices.flags.writeable or mat.indptr.flags.writeable)
            # and once more over the windows it holds, back to the first peaks
            again = kp.pattern(x, kind, t, jacobian=jacobian, threads=n, out=r, **extra)
            np.testing.assert_array_equal(again.y, kp.pattern(x, kind, t, jacobian=jacobian,
                                                              threads=n, **extra).y)


def test_writing_in_place_faults_nothing_in():
    """A large pattern written into an earlier result: the repeated calls
    bring no new memory into the process (its resident size), where a new
    result of the same size does; each result is some 100 MiB."""
    script = textwrap.dedent("""
        import os, numpy as np, kestrane_patterns as kp
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        x = np.linspace(10.0, 130.0, 100000)
        pos = np.linspace(15.0, 125.0, 1500)
        t = dict(pos=pos, intensity=1.0, sig=2.0 + 3.0 * np.tan(np.radians(pos / 2)) ** 2,
                 gam=3.0)
        for threads in (1, 3):
            r = kp.pattern(x, "psvoigt", t, window=20.0, jacobian=True, threads=threads)
            kp.pattern(x, "psvoigt", t, window=20.0, jacobian=True, threads=threads, out=r)
            before = rss()
            for scale in (1.5, 2.0, 2.5):
                kp.pattern(x, "psvoigt", dict(t, intensity=scale), window=20.0,
                           jacobian=True, threads=threads, out=r)
            held = rss() - before
            size = sum(a.nbytes for a in [r.y] + [m.data for m in r.jac.values()])
            # beside it, a new result while r is held (no freed buffer to reuse)
            before = rss()
            other = kp.pattern(x, "psvoigt", t, window=20.0, jacobian=True, threads=threads)
            fresh = rss() - before
            print(threads, size, held, fresh)
            del other
    """)
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert len(lines) == 2
    for i, line in enumerate(lines):
        threads, size, held, fresh = map(int, line.split())
        assert size > 80 * 2 ** 20
        # (AddressSanitizer's quarantine keeps the small objects a call frees:
        # there the process grows by a little whatever the call does)
        bound = 0.05 if os.environ.get("KESTRANE_SANITIZED") else 0.01
        assert held < bound * size, (threads, size, held)
        if i == 0:  # nothing freed yet: the new result's memory is new
            assert fresh > 0.5 * size, (threads, size, fresh)


def _refill_args(kind, x, t, w, jacobian, threads, out):
    """The arguments of _core._refill for pattern(x, kind, t, window=w,
    jacobian=jacobian, threads=threads, out=out)."""
    return (x, kp._KIND_INDEX[kind], t, kp._NAMES[kind], kp._DOMAINS[kind], w, 0.5, jacobian,
            threads, out)


@pytest.mark.parametrize("jacobian, threads", [(True, None), (True, 3), (False, 1)])
def test_a_fits_plain_repeated_call_gives_the_bits_of_the_full_path(case, jacobian, threads):
    """A repeated call of a fit (float64 arrays in a dict, out= an earlier
    result) is done by the extension alone, and gives what the Python layer's
    own path gives for the same call (a read-only mapping takes that path)."""
    import types
    kind, x, t, w = case
    step = 0.5 if kind == "epsvoigt" else 0.02
    moved = {n: np.ascontiguousarray(v, np.float64) for n, v in t.items()}
    moved["pos"] = moved["pos"] + step
    plain = kp.pattern(x, kind, t, window=w, jacobian=jacobian, threads=threads)
    full = kp.pattern(x, kind, t, window=w, jacobian=jacobian, threads=threads)
    assert kp._core._refill(*_refill_args(kind, x, moved, w, jacobian, threads, plain)) is plain
    kp.pattern(x, kind, types.MappingProxyType(moved), window=w, jacobian=jacobian,
               threads=threads, out=full)
    for a, b in [(plain.y, full.y)] + [(plain.jac[n].data, full.jac[n].data)
                                       for n in (full.jac or {})]:
        np.testing.assert_array_equal(a, b)
    # the errors of the evaluation are the full path's
    for spoil in ({"x": x[::-1].copy()}, {"pos": np.where(moved["pos"] > 0, np.nan, 0.0)}):
        call = dict(moved, pos=spoil.get("pos", moved["pos"]))
        xs = spoil.get("x", x)
        with pytest.raises(ValueError) as plain_error:
            kp.pattern(xs, kind, call, window=w, jacobian=jacobian, threads=threads, out=plain)
        with pytest.raises(ValueError) as full_error:
            kp.pattern(xs, kind, types.MappingProxyType(call), window=w, jacobian=jacobian,
                       threads=threads, out=full)
        assert str(plain_error.value) == str(full_error.value)


def _none_matrix(r):
    r.jac["gam"] = None
    return r


def _doublet_result(r):
    return kp.pattern(X, "psvoigt", GOOD, wavelengths=kp.CU_KA, jacobian=True)


def _other_indices(r):
    r.jac["gam"].indices = r.jac["gam"].indices.copy()
    return r


def _no_rows(r):
    r._rows = None
    return r


@pytest.mark.parametrize("spoil, change", [
    (None, dict(sig=np.full(2, 4.0, np.float32))),  # a float32 field
    (None, dict(sig=np.full(4, 4.0)[::2])),          # not contiguous
    (None, dict(sig=np.full(2, 4.0).astype(">f8"))),  # not of native byte order
    (None, dict(sig=np.full(3, 4.0))),               # not one a reflection
    (None, dict(gam=np.array([3.0, -1.0]))),         # outside its domain
    (None, dict(window=20)),                         # an int
    (None, dict(jacobian=["pos"])),
    (None, dict(threads=True)),
    (None, dict(threads=0)),
    (None, dict(jacobian=False)),                    # out holds a Jacobian
    (_none_matrix, {}),
    (_other_indices, {}),
    (_doublet_result, {}),
    (_no_rows, {}),
])
def test_a_call_off_the_plain_path_is_left_to_the_python_layer(spoil, change):
    """Where a call is not a fit's plain repeated call, the extension does
    nothing of it and leaves it to the Python layer (whose results and errors
    the other tests check)."""
    t = {n: np.asarray(np.broadcast_to(v, 2), np.float64) for n, v in GOOD.items()}
    base = kp.pattern(X, "psvoigt", t, window=20.0, jacobian=True)
    out = spoil(base) if spoil else base
    arrays = [out.y] + [m.data for m in (out.jac or {}).values() if m is not None]
    kept = [a.copy() for a in arrays]
    call = dict(window=20.0, jacobian=True, threads=None)
    call.update((k, v) for k, v in change.items() if k in call)
    t.update((k, v) for k, v in change.items() if k not in call)
    moved = dict(t, pos=t["pos"] + 0.02)
    args = _refill_args("psvoigt", X, moved, call["window"], call["jacobian"], call["threads"],
                        out)
    assert kp._core._refill(*args) is None
    for a, b in zip(arrays, kept):
        np.testing.assert_array_equal(a, b)


def _restructured(r):
    r.jac["gam"].eliminate_zeros()
    return r


def _read_only(r):
    r.y.flags.writeable = False
    return r


def _float32_data(r):
    r.jac["sig"].data = r.jac["sig"].data.astype(np.float32)
    return r


@pytest.mark.parametrize("spoil, call, error, match", [
    (lambda r: (r.y, r.jac), {}, TypeError, "out must be a Pattern, not tuple"),
    (None, dict(x=X[:-1]), ValueError, "out holds 101 points and 2 reflections; this call "
     "has 100 and 2"),
    (None, dict(pos=[22.0, 25.0, 27.0], intensity=1.0), ValueError,
     "this call has 101 and 3"),
    (None, dict(jacobian=["pos"]), ValueError, "out holds the Jacobian of pos, intensity, "
     "sig, gam; this call wants pos"),
    (None, dict(jacobian=False), ValueError, "this call wants none"),
    (lambda r: kp.pattern(X, "psvoigt", GOOD), {}, ValueError, "out holds no Jacobian"),
    (None, dict(windows=([0, 10], [40, 60])), ValueError,
     r"out: its windows are not this call's: reflection 0 has rows \[\d+, \d+\) there, "
     r"\[0, 40\) here"),
    (None, dict(window=3.0, windows=None), None, None),  # out's windows held: accepted
    (_restructured, {}, ValueError, "no longer share the structure"),
    (_read_only, {}, ValueError, "out: y is read-only"),
    (_float32_data, {}, TypeError, "out: a Jacobian column's data must be a 1-D contiguous "
     "float64"),
])
def test_writing_into_an_unfit_result_is_refused(spoil, call, error, match):
    """out= refused where the earlier result does not fit the call, nothing of
    it written; out's own windows are held whatever window is asked for."""
    base = kp.pattern(X, "psvoigt", GOOD, jacobian=True)
    out = spoil(base) if spoil else base
    kept = [a.copy() for a in [base.y] + [m.data for m in base.jac.values()]]
    kw = dict(GOOD, x=X, jacobian=True)
    kw.update(call)
    if error is None:
        r = kp.pattern(kw.pop("x"), "psvoigt", out=out, **kw)
        np.testing.assert_array_equal(r.y, kp.pattern(X, "psvoigt", GOOD).y)
        return
    with pytest.raises(error, match=match):
        kp.pattern(kw.pop("x"), "psvoigt", out=out, **kw)
    for a, b in zip([base.y] + [m.data for m in base.jac.values()], kept):
        np.testing.assert_array_equal(a[:b.size], b)


# ---- threads and Ctrl-C --------------------------------------------------------------

def test_other_python_threads_run_during_a_call():
    x = np.linspace(10.0, 150.0, 60001)
    t = {"pos": np.linspace(15.0, 145.0, 400), "intensity": 1.0, "cdsig": 10.0,
         "cdgam": 0.5, "sph": 0.05}
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.005)

    th = threading.Thread(target=ticker)
    th.start()
    t0 = time.perf_counter()
    kp.pattern(x, "psvfcj", t, window=40.0, threads=1)  # a fifth of a second or more
    t1 = time.perf_counter()
    done.set()
    th.join()
    inside = [s for s in ticks if t0 < s < t1]
    assert len(inside) >= 3, (t1 - t0, len(inside))


CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import kestrane_patterns as kp
    # a shell may start background jobs with SIGINT ignored
    signal.signal(signal.SIGINT, signal.default_int_handler)
    x = np.linspace(10.0, 150.0, 50001)
    t = {"pos": np.linspace(15.0, 145.0, 2500), "intensity": 1.0, "cdsig": 10.0,
         "cdgam": 0.2, "sph": 0.08}
    print("start", flush=True)
    t0 = time.perf_counter()
    try:
        kp.pattern(x, "psvfcj", t, window=60.0, threads=int(sys.argv[1]))
        print("finished %.3f" % (time.perf_counter() - t0), flush=True)
    except KeyboardInterrupt:
        print("interrupted %.3f" % (time.perf_counter() - t0), flush=True)
    r = kp.pattern(x[:1000], "psvfcj", t, window=5.0)
    print("again", r.y.size, flush=True)
""")


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_ends_a_long_call(threads):
    """A call of several seconds, interrupted half a second in, ends within
    a few seconds of the signal, and the module works on afterwards (the
    calling thread alone, and with a thread of the pool)."""
    p = subprocess.Popen([sys.executable, "-c", CHILD, str(threads)], stdout=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline().strip() == "start"
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    lines = out.split("\n")
    assert lines[0].split()[0] == "interrupted", out
    assert float(lines[0].split()[1]) < 5.0
    assert lines[1].split() == ["again", "1000"]
    assert p.returncode == 0


FORK_CHILD = textwrap.dedent("""
    import os, sys
    import numpy as np
    import kestrane_patterns as kp
    x = np.linspace(10.0, 150.0, 20001)
    t = {"pos": np.linspace(15.0, 145.0, 200), "intensity": 1.0, "cdsig": 10.0,
         "cdgam": 1.0, "sph": 0.03}
    want = kp.pattern(x, "psvfcj", t, jacobian=True, threads=1)
    kp.pattern(x, "psvfcj", t, jacobian=True, threads=4)  # the pool's threads start
    pid = os.fork()
    if pid == 0:  # the parent's threads are not here: the child starts its own
        r = kp.pattern(x, "psvfcj", t, jacobian=True, threads=4)
        os._exit(0 if np.array_equal(r.y, want.y) and
                 np.array_equal(r.jac["sph"].data, want.jac["sph"].data) else 3)
    _, status = os.waitpid(pid, 0)
    r = kp.pattern(x, "psvfcj", t, jacobian=True, threads=4)
    print(os.waitstatus_to_exitcode(status), np.array_equal(r.y, want.y), flush=True)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_threads_after_fork_and_at_exit():
    """A forked child evaluates on threads of its own with the same results;
    the parent's pool works on; the interpreter exits with the pool's threads
    ended (a hang here is a thread left waiting)."""
    p = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["0", "True"], p.stdout + p.stderr


# ---- result memory ---------------------------------------------------------------------

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def test_working_memory_of_a_pattern_alone_is_bounded_by_the_result():
    """A call for y alone on several threads over many window rows: its peak
    memory is about the result's, not 8 bytes a row (here 240 MiB of rows)."""
    script = textwrap.dedent("""
        import resource, numpy as np, kestrane_patterns as kp
        x = np.linspace(10.0, 150.0, 100000)
        t = dict(pos=np.linspace(12.0, 148.0, 1500), intensity=1.0, sig=20.0, gam=5.0)
        small = kp.pattern(x[:1000], "psvoigt", t, window=5.0, threads=4)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        r = kp.pattern(x, "psvoigt", t, window=1000.0, threads=4)
        rows = int((r.hi - r.lo).sum())
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        one = kp.pattern(x, "psvoigt", t, window=1000.0, threads=1)
        print(rows, peak, (r.y == one.y).all())
    """)
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    rows, peak_kib, same = p.stdout.split()
    assert int(rows) * 8 > 200 * 2 ** 20
    assert same == "True"
    assert int(peak_kib) < 48 * 1024  # 0.8 MiB of result, 16 MiB of parts, scratch


def test_calls_past_the_part_size_are_those_of_one_thread():
    """A call whose stored profiles exceed what a call for the pattern alone
    keeps at a time: the pattern alone goes in parts, a Jacobian of some
    parameters (no profile column) does not; both are the one-thread results."""
    x = np.linspace(10.0, 150.0, 20000)
    t = dict(pos=np.linspace(12.0, 148.0, 300), intensity=np.linspace(1.0, 3.0, 300),
             sig=20.0, gam=5.0)
    one = kp.pattern(x, "psvoigt", t, window=1e3, jacobian=["pos"], threads=1)
    assert (one.hi - one.lo).sum() * 8 > 2 * 4 * 2 ** 20 * 2
    for jacobian in (False, ["pos"]):
        r = kp.pattern(x, "psvoigt", t, window=1e3, jacobian=jacobian, threads=2)
        np.testing.assert_array_equal(r.y, one.y)
        if jacobian:
            np.testing.assert_array_equal(r.jac["pos"].data, one.jac["pos"].data)


def test_nan_results_are_nan_on_every_thread_count():
    """Numbers are the same bits on every thread count; a result that is not a
    number is NaN on every thread count (its sign and payload unspecified)."""
    x, t = CASES["epsvoigt"]
    t = dict(t, sig=np.where(np.arange(t["pos"].size) % 3 == 0, 3e38, t["sig"]))
    runs = [kp.pattern(x, "epsvoigt", t, window=8.0, jacobian=True, threads=n)
            for n in (1, 8)]
    assert np.isnan(runs[0].y).any()
    for r in runs[1:]:
        np.testing.assert_array_equal(r.y, runs[0].y)  # NaN where NaN, else equal
        for name in r.jac:
            np.testing.assert_array_equal(r.jac[name].data, runs[0].jac[name].data)


def test_results_stay_whole_while_held_and_memory_is_bounded():
    """Large results reuse the buffers of dropped ones: a result still held is
    never written by a later call, and repeated calls do not grow the process."""
    x, t = CASES["psvoigt"]
    first = kp.pattern(x, "psvoigt", t, window=200.0, jacobian=True)
    kept = {n: j.data.copy() for n, j in first.jac.items()}
    for scale in (2.0, 3.0):
        kp.pattern(x, "psvoigt", dict(t, intensity=t["intensity"] * scale), window=200.0,
                   jacobian=True)
    for n, j in first.jac.items():
        np.testing.assert_array_equal(j.data, kept[n])
    before = rss_mib()
    for _ in range(40):
        kp.pattern(x, "psvoigt", t, window=200.0, jacobian=True)
    assert rss_mib() - before < 100
