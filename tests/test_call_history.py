"""What earlier calls may change in a result: only what the caches are meant
to keep.  psvoigt's width cache is kept while sig and gam both stay within
1e-10 of the last refresh; the geometry of the newer axial-divergence form's
setup while twoth0, asym1 and asym2 all stay within 1e-6 of the last setup,
and its point count follows the gam of every call.  A value that is not a
number is never within a tolerance, so it refreshes, and so does the call
after it; the first call of a process is exact whatever the load-time state.

Three ways in: every routine interleaved with alternating parameters, each
result equal bit for bit to the same call made in a fresh process after only
the earlier calls it depends on by that rule; chosen histories before one
call of the newer form and of its scalar routine; and the tolerances and the
values that are not numbers one by one."""
import os
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.optimize import least_squares

import entry_points
import kestrane
from oracles import pseudo_voigt
from routines import ROUTINES

F = np.float32


# ---- interleaved calls against fresh processes ---------------------------------
# Fresh processes are forked from one that has imported the module and called
# nothing.

NAMES = {r.name for r in ROUTINES}
PSVOIGT = {"pypsvoigt", "pydpsvoigt"}
FCJ = {"pypsvfcj", "pydpsvfcj"}
FCJO = {"pypsvfcjo", "pydpsvfcjo"}

FEW = np.array([-0.31, -0.05, 0.0, 0.02, 0.4], F)  # offsets of the interleaved calls
TINY = 1e-6 + 5e-11  # within 1e-10 of 1e-6, and resolved in single precision

# Alternating parameter sets per routine, chosen to reuse and to refresh
# each cache, including steps inside the tolerances and values that are not
# numbers (which always refresh).
POOLS = {
    "pypsvoigt": [dict(sig=4.0, gam=3.0), dict(sig=1e-6, gam=1e-6), dict(sig=TINY, gam=TINY),
                  dict(sig=1e-6, gam=TINY), dict(sig=-2.0, gam=0.5), dict(sig=float("nan"),
                  gam=3.0), dict(sig=9.0, gam=float("nan")), dict(sig=4.0, gam=0.0)],
    "pypsvfcj": [dict(ttheta=30.0, cdsig=40.0, cdgam=3.0, sph=0.05),
                 dict(ttheta=30.0, cdsig=40.0, cdgam=0.2, sph=0.0500004),
                 dict(ttheta=30.0, cdsig=40.0, cdgam=0.2, sph=0.05),
                 dict(ttheta=150.0, cdsig=90.0, cdgam=1.0, sph=0.02),
                 dict(ttheta=150.0000005, cdsig=90.0, cdgam=10.0, sph=0.02),
                 dict(ttheta=45.0, cdsig=40.0, cdgam=3.0, sph=0.0),
                 dict(ttheta=0.5, cdsig=0.01, cdgam=0.0001, sph=0.1),
                 dict(ttheta=0.5000005, cdsig=0.01, cdgam=1e-4 + 5e-9, sph=0.1),
                 dict(ttheta=30.0, cdsig=40.0, cdgam=3.0, sph=float("nan")),
                 dict(ttheta=float("nan"), cdsig=40.0, cdgam=0.2, sph=0.05)],
    "pypsvfcjo": [dict(ttheta=30.0, sig=40.0, gam=3.0, sph=0.05),
                  dict(ttheta=30.0, sig=40.0, gam=0.5, sph=0.05),
                  dict(ttheta=120.0, sig=1e-6, gam=TINY, sph=0.03),
                  dict(ttheta=60.0, sig=4.0, gam=3.0, sph=0.0)],
    "pyepsvoigt": [dict(alp=0.5, bet=0.1, sig=4.0, gam=3.0), dict(alp=2.0, bet=0.3, sig=1e-6,
                   gam=-1.0), dict(alp=0.5, bet=0.1, sig=4.0, gam=0.0)],
    "pygauleg": [dict(x1=-1.0, x2=1.0, n=7), dict(x1=0.0, x2=3.0, n=40), dict(x1=2.0, x2=1.0, n=2)],
    "pyfinterp": [dict(nin=4, xin=[0.0, 1.0, 2.0, 4.0], yin=[10.0, 20.0, 40.0, 0.0], nout=8,
                       xout=[-1.0, 0.0, 0.5, 1.0, 1.0, 3.0, 4.0, 4.5]),
                  dict(nin=4, xin=[0.0, 2.0, 1.0, 4.0], yin=[1.0, 2.0, 3.0, 4.0], nout=2,
                       xout=[0.5, 3.0]),
                  dict(nin=3, xin=[0.0, 1.0, 2.0], yin=[1.0, 2.0, 3.0], nout=2, xout=[1.5, 0.5])],
}
for plain, deriv in [("pypsvoigt", "pydpsvoigt"), ("pypsvfcj", "pydpsvfcj"),
                     ("pypsvfcjo", "pydpsvfcjo"), ("pyepsvoigt", "pydepsvoigt")]:
    POOLS[deriv] = POOLS[plain]


def make_call(name, params, npts):
    kw = dict(params)
    if name == "pydpsvfcjo":
        kw["shl"] = kw.pop("sph")
    if name not in ("pygauleg", "pyfinterp"):
        kw["npts"] = npts
        kw["dtt"] = FEW[:max(npts, 1)].copy()
    return name, kw


def widths(name, kw):
    """The (sig, gam) that reach psvoigt, or None if the call reaches it not."""
    if kw.get("npts", 1) <= 0:
        return None
    if name in PSVOIGT or name in FCJO:
        return F(kw["sig"]), F(kw["gam"])
    if name in FCJ:
        return F(kw["cdsig"]) / F(10000), F(kw["cdgam"]) / F(100)
    return None


def geometry(name, kw):
    """(twoth0, asym1, asym2) of an axial-divergence call that uses the setup."""
    if name in FCJ and kw["npts"] > 0 and F(kw["sph"]) != 0:
        return F(kw["ttheta"]), F(kw["sph"]), F(0)
    return None


def moved(prev, new, tol):
    return not all(abs(p - n) <= F(tol) for p, n in zip(prev, new))


def dependencies(calls):
    """For each call, the earlier calls whose cache contents it uses."""
    # Per cache: what a call keys it by, its tolerance, the key of the last
    # refresh and the call that made it.  Nothing is within a tolerance of no
    # refresh: the widths start as NaN.
    caches = [[geometry, 1e-6, (F(0), F(0), F(0)), None],
              [widths, 1e-10, (F("nan"), F("nan")), None]]
    deps = []
    for i, (name, kw) in enumerate(calls):
        d = set()
        for cache in caches:
            key_of, tol, held, by = cache
            key = key_of(name, kw)
            if key is None:
                continue
            with np.errstate(invalid="ignore"):
                refresh = moved(held, key, tol)
            if refresh:
                cache[2:] = key, i
            elif by is not None:
                d |= {by} | deps[by]
        deps.append(d)
    return deps


def sequence(seed, length=70):
    rng = random.Random(seed)
    names = sorted(NAMES & set(POOLS))
    calls = []
    for _ in range(length):
        name = rng.choice(names)
        npts = rng.choice([5, 5, 5, 3, 1, 0])
        calls.append(make_call(name, rng.choice(POOLS[name]), npts))
    return calls


WORKER = textwrap.dedent("""
    import os, pickle, sys
    import numpy as np
    import kestrane

    def run(calls):
        out = []
        for name, kw in calls:
            try:
                r = getattr(kestrane, name)(**kw)
            except Exception as e:
                out.append(("raised", type(e).__name__, str(e)))
            else:
                out.append(tuple(a.tobytes() for a in (r if isinstance(r, tuple) else (r,))))
        return out

    def forked(calls):
        rd, wr = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rd)
            with os.fdopen(wr, "wb") as f:
                pickle.dump(run(calls), f)
            os._exit(0)
        os.close(wr)
        with os.fdopen(rd, "rb") as f:
            res = pickle.load(f)
        os.waitpid(pid, 0)
        return res

    programs = pickle.load(sys.stdin.buffer)
    pickle.dump([forked(p) for p in programs], sys.stdout.buffer)
""")


def run_fresh(programs):
    proc = subprocess.run([sys.executable, "-c", WORKER], input=pickle.dumps(programs),
                          capture_output=True, timeout=300,
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    return pickle.loads(proc.stdout)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_results_depend_only_on_the_caches(seed):
    calls = sequence(seed)
    deps = dependencies(calls)
    programs = [calls] + [[calls[j] for j in sorted(d)] + [calls[i]] for i, d in enumerate(deps)]
    together, *alone = run_fresh(programs)
    for i, (name, kw) in enumerate(calls):
        assert together[i] == alone[i][-1], (
            f"call {i}: {name}({kw}) after {sorted(deps[i])} differs from the interleaved run")
    # The rule was put to work: some calls reused a cache, some results
    # depend on one (different from the call made with nothing before).
    reused = [i for i, d in enumerate(deps) if d]
    assert reused
    if seed == 1:
        bare = run_fresh([[calls[i]] for i in reused])
        assert any(b[-1] != together[i] for b, i in zip(bare, reused))


# ---- the tolerances ------------------------------------------------------------

def test_width_cache_tolerance_and_no_drift():
    dtt = np.array([0.0, 0.01], np.float32)
    base = np.float32(2e-6)
    near = float(base + np.float32(6e-11))
    far = float(base + np.float32(1.2e-10))

    def fresh(sig):
        kestrane.pypsvoigt(1, [0.0], 1.0, 1.0)  # force a refresh elsewhere first
        return kestrane.pydpsvoigt(2, dtt, sig, 0.0)

    at_base = fresh(float(base))
    # Within 1e-10 of the last refresh: the cached widths are used.
    for a, b in zip(kestrane.pydpsvoigt(2, dtt, near, 0.0), at_base):
        np.testing.assert_array_equal(a, b)
    # 1.2e-10 from the last refresh (but 6e-11 from the previous call): refreshed.
    after = kestrane.pydpsvoigt(2, dtt, far, 0.0)
    assert after[0][0] != at_base[0][0]
    for a, b in zip(after, fresh(far)):
        np.testing.assert_array_equal(a, b)


def scalar_profile(sig, gam, a1, a2, twoths, twoth0):
    """get_prof_val at each twoth: the six outputs by name, as arrays."""
    rows = [entry_points.get_prof_val(sig, gam, a1, a2, t, twoth0) for t in twoths]
    return {k: np.array([r[k] for r in rows]) for k in entry_points.GET_PROF_VAL}


def set_up(gam, a1, a2, twoth0):
    """Make the next call of get_prof_val at this geometry run a setup with this gam."""
    entry_points.get_prof_val(1e-4, gam, a1 + 0.01, a2, twoth0, twoth0)
    entry_points.get_prof_val(1e-4, gam, a1, a2, twoth0, twoth0)


@pytest.mark.parametrize("which", [0, 1, 2])
def test_setup_reuse_tolerance(which):
    """Within 1e-6 of the last setup the geometry is kept: the call's result
    is not the one after a setup at its own geometry (visible for asym1; a
    step this small in twoth0 or asym2 leaves the setup's single-precision
    quantities as they are); 3e-6 away it is."""
    base = [7.0, 0.05, 0.0]                       # twoth0, asym1, asym2
    xs = np.linspace(6.7, 7.05, 41)
    for step, reused in [(8e-7, True), (3e-6, False)]:
        shifted = list(base)
        shifted[which] += step
        set_up(0.02, *base[1:], base[0])
        got = scalar_profile(1e-4, 0.02, shifted[1], shifted[2], xs, shifted[0])
        set_up(0.02, *shifted[1:], shifted[0])
        own_setup = scalar_profile(1e-4, 0.02, shifted[1], shifted[2], xs, shifted[0])
        same = all(np.array_equal(got[k], own_setup[k]) for k in entry_points.GET_PROF_VAL)
        assert same if not reused else (not same or which != 1)


# ---- chosen histories before one call of the newer form ------------------------

NAN = float("nan")
DTT = np.linspace(-0.3, 0.3, 601).astype(F)
CALL = (601, DTT, 30.0, 4.0, 0.3, 0.05)  # the newer form: ttheta, cdsig, cdgam, sph


def get_prof_val(sig, gam, a1, twoth, twoth0):
    return entry_points.get_prof_val(sig, gam, a1, 0.0, twoth, twoth0)


# Histories before the call, each a list of module calls or scalar calls.
HISTORIES = {
    "another cdgam": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.05))],
    "a much smaller cdgam": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 0.01, 0.05))],
    "another geometry": [("pydpsvfcj", (601, DTT, 31.0, 4.0, 3.0, 0.05))],
    "another geometry, then a value-only call": [
        ("pydpsvfcj", (601, DTT, 120.0, 9.0, 1.0, 0.08)),
        ("pypsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.05))],
    "a value-only call with another cdgam": [("pypsvfcj", (3, DTT[:3], 30.0, 4.0, 3.0, 0.05))],
    "the scalar routine with another gam": [("scalar", (4e-4, 0.03, 0.05, 29.9, 30.0))],
    "the symmetric case": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.05)),
                           ("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, 0.0))],
    "a geometry that is not a number": [("pydpsvfcj", (601, DTT, NAN, 4.0, 3.0, 0.05))],
    "a sph that is not a number": [("pydpsvfcj", (601, DTT, 30.0, 4.0, 3.0, NAN))],
    "a cdgam that is not a number": [("pydpsvfcj", (601, DTT, 30.0, 4.0, NAN, 0.05))],
}


def elsewhere():
    """A setup at a geometry no test uses."""
    kestrane.pydpsvfcj(1, DTT[:1], 77.0, 1.0, 1.0, 0.01)


def replay(history):
    elsewhere()  # so that the history makes the setup the call finds
    for name, args in history:
        if name == "scalar":
            get_prof_val(*args)
        else:
            getattr(kestrane, name)(*args)


@pytest.fixture
def reference():
    """The call right after a setup of its own (fresh geometry, its own cdgam)."""
    elsewhere()
    value = kestrane.pypsvfcj(*CALL)
    elsewhere()
    return kestrane.pydpsvfcj(*CALL), value


@pytest.mark.parametrize("history", HISTORIES, ids=list(HISTORIES))
def test_fcj_result_after_any_history(reference, history):
    deriv, value = reference
    for _ in range(2):  # the same history twice: the state it leaves repeats too
        replay(HISTORIES[history])
        for got, want in zip(kestrane.pydpsvfcj(*CALL), deriv):
            np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
        replay(HISTORIES[history])
        np.testing.assert_array_equal(kestrane.pypsvfcj(*CALL).view(np.uint32),
                                      value.view(np.uint32))


def test_fcj_scalar_routine_after_another_gam():
    def one(gam):
        return entry_points.get_prof_val(4e-4, gam, 0.05, 0.0, 29.95, 30.0)

    one(0.001)
    get_prof_val(4e-4, 0.001, 0.06, 30.0, 77.0)  # a setup elsewhere
    alone = one(0.03)
    one(0.001)   # the same geometry with a count of 400
    assert one(0.03) == alone


def fit_width(start):
    """Least-squares fit of cdgam at a fixed position and cdsig, from start,
    to the profile of cdgam 0.3; the fit's first call makes the setup.
    Returns the fitted cdgam, the chi-squared of a fresh evaluation of it and
    the chi-squared the fit reports."""
    elsewhere()
    truth = kestrane.pypsvfcj(*CALL)
    elsewhere()

    def resid(p):
        return kestrane.pypsvfcj(601, DTT, 30.0, 4.0, float(p[0]), 0.05) - truth

    def jac(p):
        return kestrane.pydpsvfcj(601, DTT, 30.0, 4.0, float(p[0]), 0.05)[3][:, None]

    r = least_squares(resid, [start], jac=jac, bounds=([0.01], [10.0]), x_scale=[0.1],
                      xtol=1e-10, ftol=1e-12)
    elsewhere()
    chi2 = float(np.sum(resid(r.x) ** 2))
    return r.x[0], chi2, float(np.sum(r.fun ** 2))


def test_width_fit_converges_from_either_start():
    (g1, c1, f1), (g2, c2, f2) = fit_width(3.0), fit_width(0.2)
    assert g1 == pytest.approx(0.3, rel=1e-3) and g2 == pytest.approx(0.3, rel=1e-3)
    # The reported chi-squared is that of a fresh evaluation of the same parameters.
    assert f1 == c1 and f2 == c2


# ---- the load-time state and values that are not numbers ----------------------

def test_first_call_with_geometry_at_the_load_time_zeros():
    # A fresh process: the first call's geometry equals the zeros the setup
    # state starts with, and must still set up and evaluate.
    code = (
        "import ctypes, kestrane\n"
        "lib = ctypes.CDLL(kestrane.__file__)\n"
        "f = ctypes.c_float\n"
        "ins = [f(1e-4), f(0.02), f(5e-7), f(0.0), f(0.01), f(0.0)]\n"
        "outs = [f() for _ in range(6)]\n"
        "lib.get_prof_val(*[ctypes.byref(v) for v in ins + outs])\n"
        "print(*[o.value for o in outs])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.split()
    dprdt, sigpart, gampart, a1p, a2p, prfunc = map(float, out)
    assert prfunc == pytest.approx(pseudo_voigt(0.01, 1e-4, 0.02, frozen_tail=False), rel=1e-5)
    assert np.all(np.isfinite([dprdt, sigpart, gampart, a1p, a2p]))
    assert a1p == 0.0 and a2p == 0.0  # the range is empty


PSV = np.array([0.0, 0.01, -0.02, 0.05, 0.3], F)


def psv(sig, gam):
    return kestrane.pydpsvoigt(PSV.size, PSV, sig, gam)


def fresh_psv(sig, gam):
    kestrane.pypsvoigt(1, PSV[:1], 123.0, 45.0)
    return psv(sig, gam)


def test_first_call_of_a_process_with_the_load_time_widths():
    # sig = gam = -1 are the widths the cache holds before its first refresh.
    code = ("import kestrane, pickle, sys\n"
            "r = lambda: kestrane.pydpsvoigt(2, [0.0, 0.01], -1.0, -1.0)\n"
            "first = r(); kestrane.pypsvoigt(1, [0.0], 4.0, 3.0)\n"
            "sys.stdout.buffer.write(pickle.dumps((first, r())))\n")
    first, later = pickle.loads(subprocess.run([sys.executable, "-c", code], check=True,
                                               capture_output=True).stdout)
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(first, later))


@pytest.mark.parametrize("sig,gam,same_as", [
    (4.0, NAN, None),          # eta is not a number: every result is NaN
    (NAN, 3.0, (0.0, 3.0)),    # sig not a number takes the clamp of sqrt(sig)
    (NAN, NAN, None),
])
def test_psvoigt_width_not_a_number_refreshes(sig, gam, same_as):
    psv(4.0, 3.0)
    got = psv(sig, gam)
    if same_as is None:
        assert all(np.isnan(a).all() for a in got)
    else:
        for a, b in zip(got, fresh_psv(*same_as)):
            np.testing.assert_array_equal(a, b)
    # The next finite call is exact, whichever widths it has.
    for nxt in [(4.0, 3.0), (sig if sig == sig else 9.0, gam if gam == gam else 1.0)]:
        psv(sig, gam)
        after = psv(*nxt)
        for a, b in zip(after, fresh_psv(*nxt)):
            np.testing.assert_array_equal(a, b)


def test_fcj_geometry_not_a_number_refreshes():
    kestrane.pydpsvfcj(*CALL)
    for bad in [(601, DTT, 30.0, 4.0, 0.3, NAN), (601, DTT, NAN, 4.0, 0.3, 0.05)]:
        assert all(np.isnan(a).all() for a in kestrane.pydpsvfcj(*bad))
        assert np.isnan(kestrane.pypsvfcj(*bad)).all()


def test_older_form_geometry_not_a_number():
    kestrane.pydpsvfcjo(601, DTT, 30.0, 4.0, 3.0, 0.05)
    assert all(np.isnan(a).all() for a in kestrane.pydpsvfcjo(601, DTT, 30.0, 4.0, 3.0, NAN))
