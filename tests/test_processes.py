"""Routines cross process boundaries: they pickle by reference to the module,
so that unpickling gives the routine object of the receiving process, and
copies are the object itself.  Every client below sends routines to other
processes and checks the results against calls made here, bit for bit."""
import concurrent.futures
import copy
import functools
import multiprocessing
import operator
import os
import pickle
import pickletools
import subprocess
import sys

import numpy as np
import pytest

import kestrane
from routines import ROUTINES, valid_call

DTTS = [np.linspace(-0.2, 0.3, 7, dtype=np.float32) + np.float32(k) * 0.01 for k in range(4)]
FCJ = dict(ttheta=30.0, cdsig=40.0, cdgam=3.0, sph=0.05)


def fcj_partial():
    return functools.partial(kestrane.pydpsvfcj, 7, **FCJ)


def assert_same(got, want):
    """Identical results: same arrays, bit for bit, in the same structure."""
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    else:
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("r", ROUTINES, ids=repr)
def test_pickled_by_reference(r):
    f = r.func
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(f, protocol)
        assert pickle.loads(data) is f
        # A reference to the module's attribute, nothing of the object's state.
        ops = {op.name for op, _, _ in pickletools.genops(data)}
        assert ops & {"GLOBAL", "STACK_GLOBAL"}
        assert not ops & {"REDUCE", "BUILD", "NEWOBJ", "NEWOBJ_EX"}
    assert copy.copy(f) is f and copy.deepcopy(f) is f


def test_deep_copy_of_a_model_keeps_the_routine(routine_attrs):
    model = {"profile": kestrane.pydpsvoigt, "dtt": DTTS[0], "params": [4.0, 3.0]}
    clone = copy.deepcopy(model)
    assert clone["profile"] is kestrane.pydpsvoigt
    assert clone["dtt"] is not model["dtt"] and clone["params"] is not model["params"]
    # What a user stored on the routine neither travels nor breaks pickling.
    kestrane.pydpsvoigt.__name__ = "renamed"
    assert pickle.loads(pickle.dumps(kestrane.pydpsvoigt)) is kestrane.pydpsvoigt


@pytest.fixture
def routine_attrs():
    r = kestrane.pydpsvoigt
    before = dict(r.__dict__)
    yield
    r.__dict__.clear()
    r.__dict__.update(before)


def test_unpickled_in_a_fresh_process():
    """A new interpreter that unpickles routines gets its own module's
    objects, and they compute what they compute here."""
    calls = [(r.func, valid_call(r)) for r in ROUTINES]
    code = ("import pickle, sys, kestrane\n"
            "calls = pickle.load(sys.stdin.buffer)\n"
            "same = all(f is getattr(kestrane, f.__name__) for f, _ in calls)\n"
            "pickle.dump((same, [f(**kw) for f, kw in calls]), sys.stdout.buffer)\n")
    proc = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(calls),
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()[-3000:]
    same, results = pickle.loads(proc.stdout)
    assert same
    for (f, kw), got in zip(calls, results):
        assert_same(got, f(**kw))


@pytest.mark.parametrize("method", multiprocessing.get_all_start_methods())
def test_multiprocessing_pool(method):
    f = fcj_partial()
    with multiprocessing.get_context(method).Pool(2) as pool:
        got = pool.map(f, DTTS)
    for dtt, g in zip(DTTS, got):
        assert_same(g, f(dtt))


def test_process_pool_executor():
    f = fcj_partial()
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
        got = list(ex.map(f, DTTS))
        one = ex.submit(kestrane.pypsvoigt, 7, DTTS[1], 4.0, 3.0).result()
        # Sent there and back: the routine of this process again.
        back = ex.submit(operator.itemgetter(0), [kestrane.pypsvoigt]).result()
    for dtt, g in zip(DTTS, got):
        assert_same(g, f(dtt))
    assert_same(one, kestrane.pypsvoigt(7, DTTS[1], 4.0, 3.0))
    assert back is kestrane.pypsvoigt


# ---------------------------------------------------------------------------
# dask


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def test_dask_runs_routines_on_workers(client):
    assert os.getpid() not in client.run(os.getpid).values()
    f = fcj_partial()
    got = client.gather(client.map(f, DTTS))
    for dtt, g in zip(DTTS, got):
        assert_same(g, f(dtt))
    one = client.submit(kestrane.pypsvoigt, 7, DTTS[2], 4.0, 3.0).result()
    assert_same(one, kestrane.pypsvoigt(7, DTTS[2], 4.0, 3.0))


def test_dask_delayed(client):
    import dask

    task = dask.delayed(kestrane.pydpsvoigt, pure=True)(7, DTTS[3], 4.0, 3.0)
    assert task.key.startswith("pydpsvoigt-")
    assert_same(client.compute(task).result(), kestrane.pydpsvoigt(7, DTTS[3], 4.0, 3.0))


def test_dask_tokens_are_deterministic(client):
    """The same routine has the same token on every call and in every
    process; different routines have different tokens, so pure tasks that
    differ only in their routine do not share a key."""
    import dask
    from dask.base import tokenize

    with dask.config.set({"tokenize.ensure-deterministic": True}):
        tokens = [tokenize(r.func) for r in ROUTINES]
        assert tokens == [tokenize(r.func) for r in ROUTINES]
        assert len(set(tokens)) == len(tokens)
        assert tokenize(fcj_partial()) == tokenize(fcj_partial())
        same_args = [dask.delayed(f, pure=True)(7, DTTS[0], 4.0, 3.0)
                     for f in (kestrane.pypsvoigt, kestrane.pydpsvoigt)]
        assert same_args[0].key != same_args[1].key
    for r, token in zip(ROUTINES, tokens):
        assert set(client.run(tokenize, r.func).values()) == {token}
