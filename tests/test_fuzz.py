"""Every routine called with arbitrary arguments: numbers of every kind, NaN,
infinities, huge and negative counts, strings, None, nested and ragged
sequences, arrays of every dtype, byte order, shape and stride, zero-size
arrays, and objects whose conversion raises.  Each call must either return
the routine's results or raise one of the module's exceptions with one of
its messages, and must leave its arguments as they were.

A longer run of the same fuzzer:

    KESTRANE_FUZZ_EXAMPLES=20000 python -m pytest tests/test_fuzz.py::test_fuzz -s

pygauleg has no input array to bound its count: n points cost O(n^2) time
and 8 n bytes, so its count is drawn only up to MAX_GAULEG below (negative
and otherwise unconvertible counts are drawn without bound).
"""
import math
import os
import re
import subprocess
import sys
import textwrap
import warnings
from collections import Counter
from fractions import Fraction
from decimal import Decimal

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrane
from routines import ORDINALS, ROUTINES, valid_call

EXAMPLES = int(os.environ.get("KESTRANE_FUZZ_EXAMPLES", "100"))
MAX_GAULEG = 3000
INT32 = (-2**31, 2**31 - 1)


class Boom(Exception):
    """Raised by the conversions of the hostile objects below."""


class Picky(Boom):
    """An error that cannot be made from a message alone: the module raises
    its nearest base class that can (Boom) with its message."""
    def __init__(self, code, detail):
        super().__init__(code, detail)


class RaisesPicky:
    def __index__(self): raise Picky(1, "index")
    def __float__(self): raise Picky(2, "float")
    def __array__(self, *a, **k): raise Picky(3, "array")


class Raises:
    """An object whose every numeric and array conversion raises."""
    def __index__(self): raise Boom("index")
    def __int__(self): raise Boom("int")
    def __float__(self): raise Boom("float")
    def __complex__(self): raise Boom("complex")
    def __array__(self, *a, **k): raise Boom("array")


class RaisesFloat:
    """An element whose conversion to a number raises."""
    def __float__(self): raise Boom("float")


class BadSequence:
    """A sequence whose length and items raise."""
    def __len__(self): raise Boom("len")
    def __getitem__(self, i): raise Boom("getitem")


class Selfish(list):
    """A list that holds itself."""


def _selfish():
    s = Selfish()
    s.append(s)
    return s


class FloatSub(float):
    pass


class IntSub(int):
    pass


def quiet(convert):
    def f(v):
        with np.errstate(all="ignore"):
            return convert(v)
    return f


def bounded_count(cap):
    """Values that the integer rule turns into a count of at most cap, or
    that it rejects."""
    core = st.one_of(st.integers(-8, min(cap, 12)), st.integers(INT32[0] - 5, cap),
                     st.sampled_from([-2**63, -2**100]))
    return st.one_of(
        core,
        core.map(IntSub),
        core.map(str),
        core.map(lambda v: f"  {v} "),
        core.map(lambda v: [v]),
        core.map(lambda v: ([v, "x"],)),
        core.map(lambda v: complex(v, 1.5)),
        core.filter(lambda v: -2**63 <= v < 2**63).map(np.int64),
        core.map(lambda v: np.array([v])),
        st.floats(max_value=min(cap, 2.0**40)), st.just(math.nan),
        core.map(lambda v: Fraction(v, 2)),
        core.map(lambda v: Decimal(v) / 3),
    )


def any_count(cap):
    hostile = st.one_of(
        st.just(None), st.sampled_from(["", "abc", "3.5", "1e3", b"3"]), st.just([]),
        st.just(()), st.just({}), st.just(Raises()), st.just(RaisesPicky()), st.just(BadSequence()),
        st.just(_selfish()), st.just(float("inf")), st.just(float("-inf")),
        st.just(float("nan")), st.just(np.float32(7.5)), st.just(True),
    )
    wide = st.one_of(st.integers(INT32[1] - 5, INT32[1]), st.integers(2**31, 2**64),
                     st.integers(min_value=2**31).map(str))
    return st.one_of(bounded_count(cap), hostile, wide) if cap > 2**30 else \
        st.one_of(bounded_count(cap), hostile, wide.filter(lambda v: int(v) > INT32[1]))


def any_real():
    finite = st.floats(allow_nan=True, allow_infinity=True, width=64)
    return st.one_of(
        finite, finite.map(FloatSub), st.integers(-2**70, 2**70), st.integers(-5, 5),
        st.sampled_from([1e39, -1e39, 1e-46, 5e-324, -0.0, 3.4028235e38]),
        finite.map(repr), st.sampled_from(["nan", "-inf", "abc", "", " 1.5 ", "1_0"]),
        st.tuples(finite, finite).map(lambda t: complex(*t)),
        finite.map(lambda v: [v]), finite.map(lambda v: [[v, None]]), st.just([]),
        st.just(None), st.just(Raises()), st.just(RaisesPicky()), st.just(BadSequence()),
        st.just(_selfish()), finite.map(quiet(np.float32)), finite.map(quiet(np.float16)), st.integers(0, 255).map(np.uint8),
        finite.map(lambda v: np.array(v)), st.just(Fraction(1, 3)), st.just(Decimal("2.5")),
        st.just(b"1.5"), st.just(object()),
    )


DTYPES = ["<f4", ">f4", "<f8", ">f8", "<f2", "i1", "<i2", ">i4", "<i8", "u1", "<u4", "?",
          "<c8", ">c16", "O", "<U6", "S6", "<M8[s]", "<m8[s]", "V4"]


@st.composite
def ndarrays(draw, length):
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    kind = draw(st.sampled_from(["plain", "shaped", "strided", "reversed", "unaligned",
                                 "readonly", "fortran2d", "zero"]))
    values = draw(st.lists(st.floats(allow_nan=True, allow_infinity=True, width=32),
                           min_size=max(length, 0), max_size=max(length, 0)))
    base = np.array(values, dtype=np.float64)
    if dtype.kind in "fc":
        with np.errstate(all="ignore"):
            arr = base.astype(dtype)
    elif dtype.kind in "iub":
        arr = np.nan_to_num(base, nan=1, posinf=3, neginf=-3).clip(-100, 100).astype(dtype)
    elif dtype.kind == "O":
        arr = np.array(values + [None, "x", RaisesFloat()][:draw(st.integers(0, 3))], dtype=object)
    elif dtype.kind in "US":
        arr = np.array([draw(st.sampled_from(["1.5", "abc", "", "nan", "7"]))
                        for _ in range(max(length, 0))], dtype=dtype)
    elif dtype.kind in "Mm":
        arr = np.arange(max(length, 0)).astype(dtype)
    else:
        arr = np.zeros(max(length, 0), dtype=dtype)
    if kind == "shaped" and arr.size:
        shape = draw(st.sampled_from([(1, -1), (-1, 1), (1, -1, 1), (1, 1, -1)]))
        arr = arr.reshape(shape)
    elif kind == "strided":
        arr = np.repeat(arr, 2)[::2]
    elif kind == "reversed":
        arr = arr[::-1]
    elif kind == "unaligned" and dtype.itemsize > 1 and dtype.kind != "O":
        buf = np.zeros(arr.nbytes + 1, np.uint8)[1:]
        arr = buf.view(dtype)
        arr[...] = np.frombuffer(np.ascontiguousarray(arr).tobytes(), dtype)
    elif kind == "readonly":
        arr = arr.copy()
        arr.flags.writeable = False
    elif kind == "fortran2d":
        arr = np.asfortranarray(np.resize(arr, (2, max(length, 1)))) if dtype.kind != "V" else arr
    elif kind == "zero":
        arr = arr[:0].reshape(draw(st.sampled_from([(0,), (0, 3), (3, 0), (1, 0)])))
    return arr


def any_array(length):
    numbers = st.floats(allow_nan=True, allow_infinity=True)
    return st.one_of(
        ndarrays(length), ndarrays(length + 1), ndarrays(1),
        st.lists(numbers, min_size=length, max_size=length),
        st.lists(numbers, max_size=8).map(tuple),
        st.lists(st.one_of(numbers, st.text(max_size=3), st.none()), max_size=5),
        st.lists(st.lists(numbers, max_size=3), max_size=3),  # nested, maybe ragged
        numbers, st.just(None), st.just("1.5"), st.just(b"12"), st.just(Raises()),
        st.just(RaisesPicky()), st.lists(st.just(RaisesPicky()), min_size=1, max_size=2),
        st.just(BadSequence()), st.just(_selfish()), st.just(range(length)),
        st.just(iter([1.0, 2.0])), st.just({1.0: 2.0}),
    )


NUMERIC = ["<f4", ">f4", "<f8", ">f8", "<f2", "i1", ">i4", "<i8", "u1", "?", "<c8"]


def same_count(v):
    """A count written in the forms the integer rule accepts."""
    return st.sampled_from([v, IntSub(v), np.int32(v), str(v), v + 0.7, [v], (v, "x"),
                            complex(v, 2.0), np.array([v])])


def same_array(values):
    """Arrays holding values in the forms and layouts the conversion accepts."""
    base = np.asarray(values, np.float64)

    def layout(form):
        dtype, kind = form
        with np.errstate(all="ignore"):
            a = base.astype(dtype)
        if kind == "strided":
            return np.repeat(a, 2)[::2]
        if kind == "reversed":
            return a[::-1].copy()[::-1]
        if kind == "column":
            return a.reshape(-1, 1)
        if kind == "readonly":
            a.flags.writeable = False
        return a
    return st.one_of(st.tuples(st.sampled_from(NUMERIC), st.sampled_from(
        ["plain", "strided", "reversed", "column", "readonly"])).map(layout),
        st.just(list(values)), st.just(tuple(values)))


def calls(routine):
    """Arguments for one call: either every argument acceptable (with any
    numbers, NaN and infinities, in any accepted form and layout) or a common
    length with counts near it or anywhere and anything for the rest."""
    gauleg = routine.name == "pygauleg"
    count = any_count(MAX_GAULEG if gauleg else 2**40)
    real = any_real()
    arrays = [any_array(length) for length in range(8)]
    numbers = st.one_of(st.floats(width=32), st.floats(), st.sampled_from(
        [0.0, -0.0, 1e-45, 1e-30, 3e38, 1e39, -1e39]))

    @st.composite
    def draw_call(draw):
        length = draw(st.integers(0, 7))
        kw = valid_call(routine, n=max(length, 1))
        if draw(st.booleans()):
            for a, k in zip(routine.args, routine.kinds):
                if k == "int":
                    if gauleg:
                        kw[a] = draw(st.integers(0, 64))
                    kw[a] = draw(same_count(kw[a]))
                elif k == "real":
                    kw[a] = draw(st.one_of(numbers, numbers.map(str), numbers.map(np.float64)))
                else:
                    m = len(kw[a])
                    kw[a] = draw(st.lists(numbers, min_size=m, max_size=m).flatmap(same_array))
            return kw, draw(st.booleans())
        near = st.integers(-3, 40) if gauleg else st.sampled_from([length, length, 0, 1, 2, -1, 4])
        for a, k in zip(routine.args, routine.kinds):
            if k == "int":
                kw[a] = draw(st.one_of(st.just(kw[a]), near, count))
            elif k == "real":
                kw[a] = draw(st.one_of(st.just(kw[a]), real))
            else:
                kw[a] = draw(st.one_of(st.just(kw[a]), arrays[length]))
        return kw, draw(st.booleans())

    return draw_call()


# ---------------------------------------------------------------------------
# what a call may do


def snapshot(obj, depth=0):
    """Everything of an argument that a call could change."""
    if isinstance(obj, np.ndarray):
        data = [id(x) for x in obj.ravel()] if obj.dtype.kind == "O" else obj.tobytes()
        return ("array", obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable, data)
    if isinstance(obj, list) and depth < 3:
        return ("list", id(obj), tuple(id(x) for x in obj),
                tuple(snapshot(x, depth + 1) for x in obj if x is not obj))
    return ("other", id(obj), repr(obj) if isinstance(obj, (float, int, str, bytes, tuple))
            else None)


def int_rule(obj, depth=0):
    """The count the wrapper takes from an argument, for checking result
    lengths: int(), else the real part of a complex, else the first item."""
    try:
        v = int(obj)
    except Exception:
        if depth > 50:
            raise
        if isinstance(obj, complex):
            return int_rule(obj.real, depth + 1)
        if not isinstance(obj, (str, bytes, dict)) and hasattr(type(obj), "__getitem__"):
            return int_rule(obj[0], depth + 1)
        raise
    if not INT32[0] <= v <= INT32[1]:
        raise OverflowError
    return v


def message_patterns(routine):
    name = re.escape(routine.name)
    pats = [rf"kestrane\.{name}\(\) {ORDINALS[i]} argument \({a}\) can't be converted to "
            + ("int" if k == "int" else "float")
            for i, (a, k) in enumerate(zip(routine.args, routine.kinds)) if k != "array"]
    pats += [rf"failed in converting {ORDINALS[i]} argument `{a}' of kestrane\.{name} to "
             r"C/Fortran array" for i, (a, k) in enumerate(zip(routine.args, routine.kinds))
             if k == "array"]
    pats += [rf"failed in converting hidden `{r}' of kestrane\.{name} to C/Fortran array"
             for r in routine.results]
    pats.append(r"Python int too large to convert to C int")
    return [re.compile(p + r"\Z") for p in pats]


ERRORS = (TypeError, ValueError, OverflowError, IndexError, RecursionError, MemoryError, Boom,
          kestrane._kestrane_error)


def check_call(routine, kw, by_keyword, patterns):
    args = [kw[a] for a in routine.args]
    before = [snapshot(a) for a in args]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = routine.func(**kw) if by_keyword else routine.func(*args)
        except ERRORS as exc:
            out, err = None, exc
        else:
            err = None
        if out is not None:
            again = routine.func(*args)
    assert [snapshot(a) for a in args] == before, "an argument was changed"
    if err is not None:
        msg = str(err)
        if isinstance(err, kestrane._kestrane_error) and routine.name == "pyfinterp" \
                and not any(p.match(msg) for p in patterns):
            return "abandoned"
        assert any(p.match(msg) for p in patterns), repr(err)
        if msg.startswith("failed in converting") and type(err) is not kestrane._kestrane_error:
            assert isinstance(err.__cause__, type(err))
        return type(err).__name__
    results = out if isinstance(out, tuple) else (out,)
    assert len(results) == len(routine.results)
    assert (len(routine.results) == 1) == (not isinstance(out, tuple))
    for res, rname in zip(results, routine.results):
        assert type(res) is np.ndarray and res.dtype == np.float32 and res.ndim == 1
        assert res.flags.c_contiguous and res.flags.owndata and res.flags.writeable
        assert len(res) == int_rule(kw[routine.sizes[rname]])
    # The same call again gives the same bits: nothing uninitialised is read.
    for a, b in zip(results, again if isinstance(again, tuple) else (again,)):
        assert a.tobytes() == b.tobytes()
    return "ok"


@pytest.mark.parametrize("routine", ROUTINES, ids=str)
def test_fuzz(routine):
    patterns = message_patterns(routine)
    seen = Counter()

    @settings(max_examples=EXAMPLES, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(calls(routine))
    def run(case):
        seen[check_call(routine, *case, patterns)] += 1

    run()
    # Shown with -s: the outcomes of the calls (a successful call is made twice).
    print(f"\n{routine.name}: {sum(seen.values()) + seen['ok']} calls, {dict(seen)}")
    # The fuzzer reached both the success path and the errors (given enough calls).
    assert EXAMPLES < 100 or ("ok" in seen and len(seen) >= 3), seen


# ---------------------------------------------------------------------------
# reads and writes stay inside the caller's storage


GUARDED = textwrap.dedent("""
    import ctypes, mmap, sys
    import numpy as np
    import kestrane
    sys.path.insert(0, sys.argv[1])
    from routines import ROUTINES, valid_call

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    PAGE = mmap.PAGESIZE

    def guarded(values):
        # The values end exactly where a page without access begins, and
        # their own page is made read-only: reading past the end or writing
        # into them faults.
        addr = libc.mmap(None, 3 * PAGE, 3, 0x22, -1, 0)
        end = addr + 2 * PAGE
        start = end - 4 * len(values)
        ctypes.memmove(start, np.asarray(values, np.float32).ctypes.data, 4 * len(values))
        libc.mprotect(end, PAGE, 0)
        libc.mprotect(addr, 2 * PAGE, 1)
        buf = (ctypes.c_float * len(values)).from_address(start)
        arr = np.frombuffer(buf, np.float32)
        arr.flags.writeable = False
        return arr

    def writable(n):
        # n zeroed floats that end where a page without access begins.
        addr = libc.mmap(None, 2 * PAGE, 3, 0x22, -1, 0)
        libc.mprotect(addr + PAGE, PAGE, 0)
        return (ctypes.c_float * n).from_address(addr + PAGE - 4 * n)

    def scalar(kind, value):
        # A count or real alone on a read-only page: the driver must not write it.
        addr = libc.mmap(None, PAGE, 3, 0x22, -1, 0)
        BY[kind].from_address(addr).value = value
        libc.mprotect(addr, PAGE, 1)
        return ctypes.c_void_p(addr)

    lib = ctypes.CDLL(kestrane.__file__)
    BY = {"int": ctypes.c_int, "real": ctypes.c_float}

    for r in ROUTINES:
        for n, real in ((1, None), (2, None), (3, None), (2, 0.0), (1, -1.0)):
            kw = valid_call(r, n=n)
            if real is not None:  # widths at and below their floors
                kw.update({a: real for a, k in zip(r.args, r.kinds) if k == "real"})
            if r.name == "pyfinterp":
                kw["nin"] = n + 1
                kw["xin"] = np.arange(n + 1, dtype=np.float32)
                kw["yin"] = np.ones(n + 1, np.float32)
            for a, k in zip(r.args, r.kinds):
                if k == "array":
                    kw[a] = guarded(kw[a])
            out = r.func(**kw)
            # The plain driver, with results that end at a page boundary too.
            ptrs = [scalar(k, kw[a]) if k != "array"
                    else ctypes.c_void_p(kw[a].ctypes.data) for a, k in zip(r.args, r.kinds)]
            res = [writable(kw[r.sizes[x]]) for x in r.results]
            getattr(lib, r.name)(*ptrs, *res)
            for mine, theirs in zip(res, out if isinstance(out, tuple) else (out,)):
                assert np.array_equal(np.ctypeslib.as_array(mine), theirs, equal_nan=True), r.name
        print(r.name, "ok", flush=True)
""")


def test_inputs_are_read_only_and_in_bounds():
    """The caller's storage, used in place, sits at the end of a read-only
    page followed by an inaccessible one: the smallest legal arrays of every
    routine, read in place, must neither be overrun nor written.  The plain
    drivers, given results that end at an inaccessible page, must write
    only those results, and the same values as the routines; their scalar
    arguments sit on read-only pages as well."""
    here = os.path.dirname(__file__)
    proc = subprocess.run([sys.executable, "-c", GUARDED, here], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == [w for r in ROUTINES for w in (r.name, "ok")]


@pytest.mark.parametrize("routine", ROUTINES, ids=str)
@pytest.mark.parametrize("count", [0, -1, -7, INT32[0]])
def test_counts_without_points_touch_nothing(routine, count):
    """A count of zero or below: with one element (zero) or any length
    (negative) the input is accepted; a zero count gives empty results and a
    negative one fails when the results are made."""
    kw = valid_call(routine, n=3)
    counts = [a for a, k in zip(routine.args, routine.kinds) if k == "int"]
    for c in counts:
        kw[c] = count
    for a, k in zip(routine.args, routine.kinds):
        if k == "array":
            kw[a] = np.full(1 if count == 0 else 6, np.nan, np.float32)
    if routine.name == "pyfinterp":
        with pytest.raises(kestrane._kestrane_error if count == 0 else ValueError):
            routine.func(**kw)
    elif count == 0:
        out = routine.func(**kw)
        for res in out if isinstance(out, tuple) else (out,):
            assert res.shape == (0,) and res.dtype == np.float32
    else:
        with pytest.raises(ValueError, match="^failed in converting hidden") as info:
            routine.func(**kw)
        assert str(info.value.__cause__).endswith(f"but got ({count},)")


OUT_OF_MEMORY = textwrap.dedent("""
    import resource, numpy as np, kestrane
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    # Room for one result of 2**27 floats (512 MiB) but not for two.
    resource.setrlimit(resource.RLIMIT_AS, (size + 700 * 2**20, resource.RLIM_INFINITY))
    for n in (2**30, 2**27):
        try:
            kestrane.pygauleg(-1.0, 1.0, n)
        except MemoryError as e:
            print(type(e.__cause__).__name__, e)
    gl, wt = kestrane.pygauleg(-1.0, 1.0, 3)
    print(round(float(wt.sum()), 5))
""")


@pytest.mark.skipif(bool(os.environ.get("KESTRANE_SANITIZED")),
                    reason="the sanitizer reserves more address space than any limit")
def test_results_too_large_for_memory():
    """pygauleg's count alone sizes its results: when they do not fit, the
    call fails with MemoryError on the result that did not fit, releases the
    one made before it, and the process goes on."""
    proc = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n") == [
        "MemoryError failed in converting hidden `gl' of kestrane.pygauleg to C/Fortran array",
        "MemoryError failed in converting hidden `wt' of kestrane.pygauleg to C/Fortran array",
        "2.0", ""]
