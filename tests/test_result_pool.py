"""Fresh results.  Large results take their data from the module's pool of
recently freed result buffers (NumPy's memory-handler interface, NumPy 1.22
and later), and long calls run in chunks of points, each zero-filled just
before its call; calls too large for the cache compute each piece aside and
stream it into the results.  Whatever the pool hands out, every result is a new array
that owns its data, shares memory with no other array, is never written by a
later call while it is held, and holds exactly what the same points give in
small calls or in one call of the plain driver.  A call that follows another
of about the same size faults no fresh pages and does not grow the process;
the memory kept between calls stays bounded however many calls are made, and
a result too large to keep goes back to the system.  The pool leaves the
caller's allocator setting alone, and arrays that outlive the module or reach
the interpreter's exit are freed without harm."""
import contextvars
import ctypes
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrane
from routines import ROUTINES, valid_call

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:
    try:
        from numpy.core.multiarray import get_handler_name
    except ImportError:  # NumPy before 1.22: no handlers, no pool
        get_handler_name = None

needs_handlers = pytest.mark.skipif(get_handler_name is None,
                                    reason="NumPy without the memory-handler interface")

POOL = "kestrane_result_pool"
PSV = (4.0, 3.0)


def offsets(n, seed=0):
    return np.random.default_rng(seed).uniform(-0.3, 0.3, n).astype(np.float32)


def in_pieces(n, x):
    """The derivative results of pydpsvoigt for x, from calls small enough
    that the pool takes no part."""
    parts = [kestrane.pydpsvoigt(len(x[i:i + 1000]), x[i:i + 1000], *PSV) for i in range(0, n, 1000)]
    return [np.concatenate(r) for r in zip(*parts)]


@needs_handlers
def test_large_results_come_from_the_pool_small_ones_from_numpy():
    big = kestrane.pydpsvoigt(1_000_000, offsets(1_000_000), *PSV)
    small = kestrane.pydpsvoigt(1000, offsets(1000), *PSV)
    assert {get_handler_name(r) for r in big} == {POOL}
    assert POOL not in {get_handler_name(r) for r in small}


@needs_handlers
def test_the_callers_allocator_and_context_are_left_alone():
    before = get_handler_name()
    keys = set(contextvars.copy_context().keys())
    for _ in range(3):
        kestrane.pydepsvoigt(20_000, offsets(20_000), 0.3, 0.05, 25.0, 2.0)
    assert get_handler_name() == before
    assert set(contextvars.copy_context().keys()) == keys
    # Arrays NumPy makes after a call take NumPy's own allocation.
    assert get_handler_name(np.ones(1 << 20, np.float32)) == before
    assert get_handler_name(np.zeros(1 << 20, np.float32)) == before


@pytest.mark.parametrize("n", [70_000, 1_000_000])  # results of some hundred KiB, and of some MiB
def test_reused_buffers_give_new_independent_results(n):
    """Results of calls that follow freed results hold exactly the values of
    small calls, own their data, overlap no other result, and do not change
    while a view of an earlier result is still held."""
    x = offsets(n, 1)
    want = in_pieces(n, x)
    kept = kestrane.pydpsvoigt(n, x, *PSV)[2]
    view = kept[100:200]
    snapshot = view.copy()
    del kept
    for round_ in range(6):
        got = kestrane.pydpsvoigt(n, x, *PSV)
        for r, w in zip(got, want):
            assert r.flags.owndata and r.flags.writeable and r.dtype == np.float32
            np.testing.assert_array_equal(r.view(np.uint32), w.view(np.uint32))
        for i, a in enumerate(got):
            assert not np.shares_memory(a, view)
            for b in got[i + 1:]:
                assert not np.shares_memory(a, b)
        for r in got:  # scribble on them before they go back to the pool
            r[:] = np.nan if round_ % 2 else 1e30
        del got
        np.testing.assert_array_equal(view, snapshot)


def python(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


# What the process has: minor page faults so far and resident bytes, from
# /proc/self/stat (fields 10 and 24), in a fresh process of each test.
PROC_STAT = textwrap.dedent("""
    import os
    import numpy as np
    import kestrane

    def stat():
        with open("/proc/self/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[7]), int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
""")


def python_with_stat(code):
    return python(PROC_STAT + textwrap.dedent(code))


needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="no /proc/self/stat")


# (routine, points, the share of them in every other call): results of some
# hundred KiB each, one result of 40 MB, and calls of two sizes in turn, the
# smaller one served by the larger one's buffers.
REPEATS = [("pydpsvoigt", 393_216, 1.0), ("pypsvoigt", 10_000_000, 1.0),
           ("pydepsvoigt", 300_000, 0.9)]


@needs_handlers
@needs_proc
@pytest.mark.parametrize("routine, n, other", REPEATS, ids=lambda v: str(v))
def test_a_call_after_one_of_about_its_size_faults_no_fresh_pages(routine, n, other):
    """The first call faults its results' pages in; ten more, each made after
    the last one's results were freed, fault fewer than half as many pages in
    all and grow the process by less than a quarter of one call's results."""
    out = python_with_stat(f"""
        n, m = {n}, int({n} * {other})
        f = kestrane.{routine}
        args = (0.3, 0.05, 25.0, 2.0) if "epsvoigt" in f.__name__ else (4.0, 3.0)
        x = np.linspace(-0.3, 0.3, n, dtype=np.float32)
        y = x[:m].copy()
        faults0, rss0 = stat()
        r = f(n, x, *args)
        del r
        faults1, rss1 = stat()
        for i in range(10):
            r = f(n, x, *args) if i % 2 else f(m, y, *args)
            del r
        faults2, rss2 = stat()
        print(faults1 - faults0, faults2 - faults1, rss2 - rss1)
    """)
    first, later, grown = map(int, out.split())
    results = {"pypsvoigt": 1, "pydpsvoigt": 4, "pydepsvoigt": 6}[routine] * 4 * n
    assert first > 0
    assert later < first / 2, f"{later} page faults in ten calls, {first} in the first"
    assert grown < results / 4, f"the process grew by {grown} bytes in ten calls"


@needs_handlers
@needs_proc
def test_the_memory_kept_between_calls_stays_bounded():
    """Calls of ever larger results, each freed before the next (no freed
    buffer holds the next call's results): the process keeps a small part of
    what the calls made, and a second such run, of other sizes, keeps it
    there."""
    out = python_with_stat("""
        sizes = [int(20_000 * 1.3 ** k) for k in range(23)]   # up to some 8 * 10^6 points
        x = np.linspace(-0.3, 0.3, int(sizes[-1] * 1.1) + 1, dtype=np.float32)
        kestrane.pydpsvoigt(10, x[:10], 4.0, 3.0)
        _, rss0 = stat()
        grown = []
        for scale in (1.0, 1.1):
            for n in sizes:
                n = int(n * scale)
                r = kestrane.pydpsvoigt(n, x[:n], 4.0, 3.0)
                del r
            grown.append(stat()[1] - rss0)
        print(16 * sum(sizes), 16 * sizes[-1], *grown)
    """)
    made, largest, first, second = map(int, out.split())
    assert first < made / 4, f"{first} bytes kept of {made} made"
    assert second - first < largest / 2, f"a second run kept {second - first} bytes more"


@needs_proc
def test_a_result_too_large_to_keep_goes_back_to_the_system():
    """A result of 256 MiB, once freed, leaves the process no larger than
    before it by more than a quarter of its size."""
    out = python_with_stat("""
        n = 64 << 20
        x = np.zeros(n, np.float32)
        kestrane.pypsvoigt(1, x[:1], 4.0, 3.0)
        _, rss0 = stat()
        r = kestrane.pypsvoigt(n, x, 4.0, 3.0)
        _, rss1 = stat()
        del r
        _, rss2 = stat()
        print(4 * n, rss1 - rss0, rss2 - rss0)
    """)
    size, held, kept = map(int, out.split())
    assert held > size / 2  # the result was resident
    assert kept < size / 4, f"{kept} bytes of a freed result of {size} still resident"


@pytest.mark.parametrize("n", [40_000, 600_000])  # a buffer of its own, and one in a mapping of its own
def test_a_resized_result_keeps_its_values(n):
    x = offsets(n, 2)
    r = kestrane.pypsvoigt(n, x, *PSV)
    want = r.copy()
    r.resize(3 * n, refcheck=False)
    np.testing.assert_array_equal(r[:n], want)
    assert not r[n:].any()
    r.resize(n // 2, refcheck=False)
    np.testing.assert_array_equal(r, want[:n // 2])
    del r
    np.testing.assert_array_equal(kestrane.pypsvoigt(n, x, *PSV), want)


def test_arrays_outliving_the_module_and_the_interpreter():
    """Results kept past the module's removal from sys.modules, freed in
    another thread, in reference cycles collected at exit, in an exit handler
    and never freed at all: the process ends normally."""
    out = python("""
        import atexit, gc, sys, threading
        import numpy as np
        import kestrane
        n = 100_000
        x = np.linspace(-0.2, 0.2, n).astype(np.float32)
        kept = [kestrane.pydpsvoigt(n, x, 4.0, 3.0) for _ in range(3)]
        class Cycle:
            pass
        c = Cycle()
        c.me, c.res = c, kestrane.pydepsvoigt(n, x * 100, 0.3, 0.05, 25.0, 2.0)
        del c
        late = kestrane.pypsvoigt(n, x, 4.0, 3.0)
        atexit.register(lambda: late.sum())
        leaked = kestrane.pypsvoigt(n, x, 4.0, 3.0)
        sys.modules["kestrane"] = None
        del kestrane
        gc.collect()
        t = threading.Thread(target=kept.pop)
        t.start(); t.join()
        del kept[0]
        import ctypes
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(leaked))
        print("done", float(late[n // 2]) > 0)
    """)
    assert "done True" in out


PROFILE_ROUTINES = [r for r in ROUTINES if r.args[0] == "npts"]
CHUNK = 16384  # a long call runs in chunks of this many points (the last one up to twice)
# A long call whose input and results take this many bytes or more runs in
# pieces (the last one up to twice as long), computed aside and copied to the
# results with streaming stores: of 3072 points for one result, 1536 for two,
# 1024 for three and 512 for four to six.
STREAM_BYTES = 4 << 20


def piece(routine):
    return {1: 3072, 2: 1536, 3: 1024}.get(len(routine.results), 512)


def plain_results(lib, routine, kw):
    """The routine's plain driver called once over all the points."""
    n = kw["npts"]
    fp = ctypes.POINTER(ctypes.c_float)
    outs = [np.full(n, 7.0, np.float32) for _ in routine.results]
    args = [ctypes.byref(ctypes.c_int(n))]
    for a, k in zip(routine.args[1:], routine.kinds[1:]):
        args.append(kw[a].ctypes.data_as(fp) if k == "array" else ctypes.byref(ctypes.c_float(kw[a])))
    getattr(lib, routine.name)(*args, *[o.ctypes.data_as(fp) for o in outs])
    return outs


def same_numbers(a, b):
    nan = np.isnan(a)
    return np.array_equal(nan, np.isnan(b)) and np.array_equal(a[~nan].view(np.uint32),
                                                                b[~nan].view(np.uint32))


@pytest.mark.parametrize("routine", PROFILE_ROUTINES, ids=str)
@pytest.mark.parametrize("n", [2 * CHUNK - 1, 2 * CHUNK, 2 * CHUNK + 1, 3 * CHUNK + 5])
def test_a_long_call_gives_the_results_of_one_driver_call(lib, routine, n):
    """The module runs a long call as calls over chunks of points, each
    zero-filled just before: the results, special offsets among them, are
    those of one call of the plain driver over all the points, after a call
    of the same routine with other arguments."""
    rng = np.random.default_rng(n)
    kw = valid_call(routine, n=n)
    x = kw["dtt"] * (100.0 if routine.name.endswith("epsvoigt") else 1.0)
    x[rng.integers(0, n, 40)] = rng.choice(np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e-30, 3e38],
                                                    np.float32), 40)
    kw["dtt"] = x
    other = valid_call(routine, n=3, **{a: 2.0 * v for a, v in kw.items()
                                        if isinstance(v, float)})
    routine.func(**other)
    got = routine.func(**kw)
    got = got if isinstance(got, tuple) else (got,)
    routine.func(**other)
    want = plain_results(lib, routine, kw)
    for g, w, name in zip(got, want, routine.results):
        assert same_numbers(g, w), name


def first_streamed(routine):
    """The fewest points whose call is computed aside and streamed."""
    arrays = 1 + len(routine.results)
    return -(-STREAM_BYTES // (4 * arrays))


def whole_pieces(routine):
    return (first_streamed(routine) // piece(routine) + 1) * piece(routine)


# Sizes about the start of the streamed calls: the last call in place, the
# first streamed, and after whole pieces a last piece of one, one more, and
# one point short of two.
STREAM_SIZES = {"last in place": lambda r: first_streamed(r) - 1,
                "first streamed": first_streamed,
                "whole pieces": whole_pieces,
                "last piece + 1": lambda r: whole_pieces(r) + 1,
                "last piece 2 - 1": lambda r: whole_pieces(r) + piece(r) - 1}


@pytest.mark.parametrize("routine", PROFILE_ROUTINES, ids=str)
@pytest.mark.parametrize("where", STREAM_SIZES, ids=str)
def test_a_streamed_call_gives_the_results_of_one_driver_call(lib, routine, where):
    """A call too large for the cache is computed aside piece by piece and
    streamed into its results: they are those of one call of the plain
    driver over all the points, special offsets among them."""
    n = STREAM_SIZES[where](routine)
    rng = np.random.default_rng(n)
    kw = valid_call(routine, n=n)
    x = kw["dtt"] * (100.0 if routine.name.endswith("epsvoigt") else 1.0)
    x = x[rng.permutation(n)]  # every piece spans the peak
    x[rng.integers(0, n, 40)] = rng.choice(np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e-30, 3e38],
                                                    np.float32), 40)
    kw["dtt"] = x
    got = routine.func(**kw)
    got = got if isinstance(got, tuple) else (got,)
    want = plain_results(lib, routine, kw)
    for g, w, name in zip(got, want, routine.results):
        assert same_numbers(g, w), name


def stream_copy(lib, dst, src):
    fp = ctypes.POINTER(ctypes.c_float)
    lib.kestrane_stream_copy(dst.ctypes.data_as(fp), src.ctypes.data_as(fp), ctypes.c_size_t(src.size))


# (offset of the destination in floats from a 64-byte boundary, floats copied)
# about the cache lines: within one line, up to and across its end, several
# lines with and without a partial first and last line.
COPIES = [(0, 0), (3, 0), (0, 1), (15, 1), (0, 16), (1, 15), (1, 16), (5, 11), (5, 12), (0, 17),
          (15, 17), (4, 48), (7, 100), (0, 1024), (9, 1031)]


@pytest.mark.parametrize("offset,n", COPIES)
def test_the_streamed_copy_writes_every_bit_and_nothing_else(lib, offset, n):
    """The copy of results into their arrays, whatever the alignment of the
    array (the module's own buffers are aligned to 64 bytes, NumPy's to 16
    and less): every bit of the source, NaN payloads and signed zeros
    included, and not a byte outside the destination."""
    rng = np.random.default_rng(n * 31 + offset)
    bits = rng.integers(0, 2 ** 32, n, dtype=np.uint64).astype(np.uint32)
    bits[::7] = 0x7FC12345  # NaN with a payload
    bits[1::7] = 0x80000000  # -0.0
    src = bits.view(np.float32)
    raw = np.full(n + 64, 0x5A5A5A5A, np.uint32)
    start = (-(raw.ctypes.data // 4)) % 16 + offset  # offset floats past a 64-byte boundary
    dst = raw[start:start + n].view(np.float32)
    stream_copy(lib, dst, src)
    np.testing.assert_array_equal(dst.view(np.uint32), bits)
    outside = np.delete(raw, np.arange(start, start + n))
    assert (outside == 0x5A5A5A5A).all()
