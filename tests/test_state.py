"""Results depend on earlier calls only where the caches are meant to make
them: psvoigt's width cache, kept while sig and gam both stay within 1e-10
of the last refresh, and the geometry of the axial-divergence setup, kept
while twoth0, asym1 and asym2 all stay within 1e-6 of the last setup (the
point count follows the gam of every call).  A value that is not a number is
never within a tolerance, so it refreshes, and so does the call after it.

All routines are interleaved with alternating parameters; every result must
equal, bit for bit, the same call made in a fresh process after only the
earlier calls it depends on by that rule.  Fresh processes are forked from
one that has imported the module and called nothing."""
import os
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from routines import ROUTINES

F = np.float32
NAMES = {r.name for r in ROUTINES}
PSVOIGT = {"pypsvoigt", "pydpsvoigt"}
FCJ = {"pypsvfcj", "pydpsvfcj"}
FCJO = {"pypsvfcjo", "pydpsvfcjo"}

DTT = np.array([-0.31, -0.05, 0.0, 0.02, 0.4], F)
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
        kw["dtt"] = DTT[:max(npts, 1)].copy()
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
    width, width_by = (F("nan"), F("nan")), None  # nothing is within a tolerance of no refresh
    setup, setup_by = (F(0), F(0), F(0)), None
    deps = []
    for i, (name, kw) in enumerate(calls):
        d = set()
        g = geometry(name, kw)
        if g is not None:
            with np.errstate(invalid="ignore"):
                resetup = moved(setup, g, 1e-6)
            if resetup:
                setup, setup_by = g, i
            elif setup_by is not None:
                d |= {setup_by} | deps[setup_by]
        w = widths(name, kw)
        if w is not None:
            with np.errstate(invalid="ignore"):
                refresh = moved(width, w, 1e-10)
            if refresh:
                width, width_by = w, i
            elif width_by is not None:
                d |= {width_by} | deps[width_by]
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
