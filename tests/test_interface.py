"""What Python sees of the module: attributes, routine objects, argument
conversion, length checks, results and error messages."""
import ctypes
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import kestrane

SIGNATURES = [
    "prfunc = pypsvfcj(npts,dtt,ttheta,cdsig,cdgam,sph)",
    "prfunc,dprdt,sigpart,gampart,slpart = pydpsvfcj(npts,dtt,ttheta,cdsig,cdgam,sph)",
    "prfunc = pypsvoigt(npts,dtt,sig,gam)",
    "prfunc,dprdt,sigpart,gampart = pydpsvoigt(npts,dtt,sig,gam)",
    "prfunc = pypsvfcjo(npts,dtt,ttheta,sig,gam,sph)",
    "prfunc,dprdt,sigpart,gampart,slpart = pydpsvfcjo(npts,dtt,ttheta,sig,gam,shl)",
    "prfunc = pyepsvoigt(npts,dtt,alp,bet,sig,gam)",
    "prfunc,dprdt,alppart,betpart,sigpart,gampart = pydepsvoigt(npts,dtt,alp,bet,sig,gam)",
    "gl,wt = pygauleg(x1,x2,n)",
    "yout = pyfinterp(nin,xin,yin,nout,xout)",
]

# Which integer argument sizes each array argument.
ARRAY_LENGTHS = {"dtt": "npts", "xin": "nin", "yin": "nin", "xout": "nout"}
INTEGERS = {"npts", "n", "nin", "nout"}


def parse(signature):
    results, call = signature.split(" = ")
    name, args = call.rstrip(")").split("(")
    return name, args.split(","), results.split(",")


def expected_doc(signature):
    """The docstring rule, written out independently of the module."""
    name, args, results = parse(signature)
    length = ARRAY_LENGTHS.get
    params = []
    for a in args:
        if a in INTEGERS:
            params.append(f"{a} : input int")
        elif a in ARRAY_LENGTHS:
            params.append(f"{a} : input rank-1 array('f') with bounds ({length(a)})")
        else:
            params.append(f"{a} : input float")
    bound = "n" if name == "pygauleg" else ("nout" if name == "pyfinterp" else "npts")
    rets = [f"{r} : rank-1 array('f') with bounds ({bound})" for r in results]
    return (signature + "\n\nWrapper for ``" + name + "``.\n\nParameters\n----------\n"
            + "\n".join(params) + "\n\nReturns\n-------\n" + "\n".join(rets))


@pytest.fixture
def routine():
    """pypsvoigt's routine object, with its attributes restored afterwards."""
    r = kestrane.pypsvoigt
    before = dict(r.__dict__)
    yield r
    r.__dict__.clear()
    r.__dict__.update(before)


# ---------------------------------------------------------------------------
# module and routine objects


def test_module_attributes():
    assert kestrane.__version__ == "1.21.2"
    assert kestrane.__f2py_numpy_version__ == "1.21.2"
    doc = ("This module 'kestrane' is auto-generated with f2py (version:1.21.2).\nFunctions:\n"
           + "".join(f"  {s}\n" for s in SIGNATURES) + ".")
    assert kestrane.__doc__ == doc
    err = kestrane._kestrane_error
    assert err.__name__ == "error" and err.__module__ == "kestrane"
    assert issubclass(err, Exception)
    assert not hasattr(kestrane, "error")
    for name in ("pypsvoigt", "pydpsvoigt", "pyfinterp"):
        assert hasattr(kestrane, name)


def test_routine_docstrings_follow_the_rule():
    for sig in SIGNATURES:
        r = getattr(kestrane, parse(sig)[0])
        assert r.__doc__ == expected_doc(sig) + "\n"
        assert r.__doc__ is r.__doc__
    # One docstring in full, as users read it.
    assert kestrane.pydpsvoigt.__doc__ == (
        "prfunc,dprdt,sigpart,gampart = pydpsvoigt(npts,dtt,sig,gam)\n\nWrapper for "
        "``pydpsvoigt``.\n\nParameters\n----------\nnpts : input int\ndtt : input rank-1 "
        "array('f') with bounds (npts)\nsig : input float\ngam : input float\n\nReturns\n"
        "-------\nprfunc : rank-1 array('f') with bounds (npts)\ndprdt : rank-1 array('f') "
        "with bounds (npts)\nsigpart : rank-1 array('f') with bounds (npts)\ngampart : rank-1 "
        "array('f') with bounds (npts)\n")


def test_routine_object_behaviour(routine):
    assert type(routine).__name__ == "fortran"
    assert repr(routine) == str(routine) == "<fortran object>"
    routine.__name__ = "pypsvoigt"
    assert repr(routine) == "<fortran pypsvoigt>"
    routine.__doc__ = "mine"
    assert routine.__doc__ == "mine"
    routine.extra = 5
    assert routine.extra == 5 and routine.__dict__["extra"] == 5
    del routine.extra
    with pytest.raises(AttributeError, match="^delete non-existing fortran attribute$"):
        del routine.extra
    with pytest.raises(AttributeError, match="^over-writing fortran routine$"):
        routine.pypsvoigt = 1
    with pytest.raises(AttributeError):
        routine.no_such_attribute
    with pytest.raises(TypeError):
        type("sub", (type(routine),), {})


def test_cpointer_is_the_exported_driver(lib):
    for sig in SIGNATURES:
        name = parse(sig)[0]
        cap = getattr(kestrane, name)._cpointer
        assert type(cap).__name__ == "PyCapsule"
        assert getattr(kestrane, name)._cpointer is cap
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        assert get(cap, None) == ctypes.cast(getattr(lib, name), ctypes.c_void_p).value


# ---------------------------------------------------------------------------
# calling and results


def test_results_shape_and_type():
    one = kestrane.pypsvoigt(3, [0.0, 0.1, 0.2], 1.0, 1.0)
    assert isinstance(one, np.ndarray) and one.dtype == np.float32 and one.shape == (3,)
    many = kestrane.pydpsvoigt(3, [0.0, 0.1, 0.2], 1.0, 1.0)
    assert isinstance(many, tuple) and len(many) == 4
    assert all(a.dtype == np.float32 and a.shape == (3,) for a in many)
    np.testing.assert_array_equal(many[0], one)
    # Results are new arrays the caller owns.
    assert one.flags.owndata and one.flags.writeable


def test_keywords_in_any_order():
    a = kestrane.pypsvoigt(gam=1.0, sig=1.0, dtt=[0.0, 0.3], npts=2)
    b = kestrane.pypsvoigt(2, [0.0, 0.3], gam=1.0, sig=1.0)
    np.testing.assert_array_equal(a, kestrane.pypsvoigt(2, [0.0, 0.3], 1.0, 1.0))
    np.testing.assert_array_equal(b, a)


@pytest.mark.parametrize("call", [
    lambda: kestrane.pypsvoigt(1, [0.0], 1.0),
    lambda: kestrane.pypsvoigt(1, [0.0], 1.0, 1.0, 2.0),
    lambda: kestrane.pypsvoigt(1, [0.0], 1.0, shl=0.0),
    lambda: kestrane.pypsvoigt(1, [0.0], 1.0, 1.0, npts=1),
    lambda: kestrane.pypsvoigt(),
])
def test_standard_argument_errors(call):
    with pytest.raises(TypeError, match=r"^kestrane\.pypsvoigt\(\) "):
        call()


def test_old_fcj_keywords():
    kestrane.pydpsvfcjo(1, [0.0], 30.0, 10.0, 5.0, shl=0.02)
    kestrane.pypsvfcjo(1, [0.0], 30.0, 10.0, 5.0, sph=0.02)
    with pytest.raises(TypeError):
        kestrane.pydpsvfcjo(1, [0.0], 30.0, 10.0, 5.0, sph=0.02)
    with pytest.raises(TypeError):
        kestrane.pypsvfcjo(1, [0.0], 30.0, 10.0, 5.0, shl=0.02)


# ---------------------------------------------------------------------------
# scalar conversion


class Sequenceish:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i == 0:
            return 2
        raise IndexError(i)


@pytest.mark.parametrize("npts, taken", [
    (3, 3), (3.9, 3), (-0.5, 0), ("3", 3), ([3], 3), ((3.7, "x"), 3), ([[3]], 3),
    (3 + 4j, 3), (np.int64(3), 3), (np.float32(3.2), 3), (True, 1), (Sequenceish(), 2),
])
def test_integer_rule(npts, taken):
    dtt = np.linspace(0, 0.1, max(taken, 1)).astype(np.float32)
    out = kestrane.pypsvoigt(npts, dtt, 1.0, 1.0)
    assert out.shape == (taken,)


@pytest.mark.parametrize("sig, taken", [
    (2, 2.0), ("2.5", 2.5), (2.5 + 9j, 2.5), ([2.5, 7], 2.5), (np.float64(2.5), 2.5),
    (True, 1.0), (1e39, np.inf), (-1e39, -np.inf),
])
def test_real_rule(sig, taken):
    dtt = [0.0, 0.05]
    np.testing.assert_array_equal(kestrane.pydpsvoigt(2, dtt, sig, 1.0),
                                  kestrane.pydpsvoigt(2, dtt, taken, 1.0))


def test_real_rule_rounds_to_single_precision():
    sig = 1.0 + 2.0 ** -30  # not representable in single precision
    np.testing.assert_array_equal(kestrane.pypsvoigt(1, [0.01], sig, 1.0),
                                  kestrane.pypsvoigt(1, [0.01], 1.0, 1.0))


class Unconvertible:
    pass


FAILURES = [
    (None, TypeError), ("abc", ValueError), ([], IndexError), ([[]], IndexError),
    (Unconvertible(), TypeError), ({"a": 1}, TypeError), (b"x", ValueError),
]


@pytest.mark.parametrize("value, exc", FAILURES)
def test_real_conversion_failures(value, exc):
    with pytest.raises(exc) as info:
        kestrane.pypsvoigt(1, [0.0], value, 1.0)
    assert str(info.value) == "kestrane.pypsvoigt() 3rd argument (sig) can't be converted to float"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("value, exc", FAILURES + [
    (float("nan"), ValueError), (float("inf"), OverflowError), ("3.5", ValueError),
])
def test_integer_conversion_failures(value, exc):
    with pytest.raises(exc) as info:
        kestrane.pypsvoigt(value, [0.0], 1.0, 1.0)
    assert str(info.value) == "kestrane.pypsvoigt() 1st argument (npts) can't be converted to int"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("npts", [2 ** 31, -(2 ** 31) - 1, 2 ** 70, 3e10, [2 ** 31]])
def test_int_range(npts):
    with pytest.raises(OverflowError, match="^Python int too large to convert to C int$"):
        kestrane.pypsvoigt(npts, [0.0], 1.0, 1.0)


def test_self_containing_sequence_does_not_crash():
    nested = []
    nested.append(nested)
    with pytest.raises(RecursionError, match=r"3rd argument \(sig\)"):
        kestrane.pypsvoigt(1, [0.0], nested, 1.0)


def test_first_failing_argument_is_reported():
    with pytest.raises(TypeError, match=r"4th argument \(gam\)"):
        kestrane.pypsvoigt(3, [0.0], 1.0, None)  # dtt is also of the wrong length


class Raises:
    """Raises exc from every route the conversion takes: the number
    protocols, the first element of a sequence, and NumPy's array protocol."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args, **kwargs):
        raise self.exc

    __float__ = __int__ = __index__ = __getitem__ = __array__ = _raise

    def __len__(self):
        return 1


NOT_EXCEPTIONS = [KeyboardInterrupt("stop"), SystemExit(3), GeneratorExit("closed")]
WHERE = {"int": lambda x: kestrane.pypsvoigt(x, [0.0], 1.0, 1.0),
         "real": lambda x: kestrane.pypsvoigt(1, [0.0], x, 1.0),
         "array": lambda x: kestrane.pypsvoigt(1, x, 1.0, 1.0)}


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("exc", NOT_EXCEPTIONS, ids=lambda e: type(e).__name__)
def test_exceptions_that_are_not_errors_propagate_unchanged(where, exc):
    # Also as the first element of a sequence, after the number protocols failed.
    for arg in (Raises(exc), [Raises(exc)]):
        with pytest.raises(BaseException) as info:
            WHERE[where](arg)
        assert info.value is exc and info.value.args == exc.args


def test_interrupt_while_the_replacement_is_made_propagates():
    interrupt = KeyboardInterrupt("while replacing")

    class Picky(ValueError):
        def __init__(self, *args):
            if args and isinstance(args[0], str):  # the routine's message
                raise interrupt
            super().__init__(*args)

    with pytest.raises(KeyboardInterrupt) as info:
        WHERE["real"](Raises(Picky(1)))
    assert info.value is interrupt


def test_system_exit_keeps_its_status():
    code = "import kestrane\nclass E:\n    def __float__(self): raise SystemExit(3)\n" \
           "kestrane.pypsvoigt(1, [0.0], E(), 1.0)\n"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 3


@pytest.mark.skipif(sys.version_info < (3, 11), reason="ExceptionGroup is new in Python 3.11")
@pytest.mark.parametrize("where", ["real", "array"])
def test_replacement_of_an_exception_stays_an_exception(where):
    group = ExceptionGroup("group", [ValueError("inner")])  # noqa: F821
    # Not to be made from one message: the nearest class that is, within
    # the Exception branch (Exception itself, not BaseException).
    with pytest.raises(Exception) as info:
        WHERE[where](Raises(group))
    assert type(info.value) is Exception
    if where == "real":
        assert str(info.value) == ("kestrane.pypsvoigt() 3rd argument (sig) can't be "
                                   "converted to float")
    else:
        assert "2nd argument `dtt'" in str(info.value) and info.value.__cause__ is group


# ---------------------------------------------------------------------------
# arrays: conversion, copies, length checks


def _peak_traced(fn):
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        fn()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


def test_native_float32_input_is_not_copied():
    n = 1 << 20
    f32 = np.zeros(n, np.float32)
    f64 = np.zeros(n, np.float64)
    result_bytes = 4 * n
    assert _peak_traced(lambda: kestrane.pypsvoigt(n, f32, 1.0, 1.0)) < 1.5 * result_bytes
    assert _peak_traced(lambda: kestrane.pypsvoigt(n, f64, 1.0, 1.0)) > 1.9 * result_bytes


@pytest.mark.parametrize("make", [
    lambda v: v.astype(np.float64),
    lambda v: (v * 1000).astype(np.int32),
    lambda v: v.astype(">f4"),
    lambda v: np.repeat(v, 2)[::2],
    lambda v: v[::-1].copy()[::-1],
    lambda v: v.astype(np.float16),
    lambda v: v.reshape(1, -1),
    lambda v: v.reshape(-1, 1),
    lambda v: list(v),
    lambda v: tuple(float(x) for x in v),
], ids=["f8", "i4", "big-endian", "strided", "reversed", "f2", "row", "column", "list", "tuple"])
def test_converted_inputs_match_the_float32_values(make):
    v = np.array([-0.2, -0.05, 0.0, 0.01, 0.3], np.float32)
    src = make(v)
    snapshot = np.array(src, copy=True)
    expected = kestrane.pydpsvoigt(5, np.asarray(src, dtype=np.float32).ravel(), 1.5, 2.0)
    got = kestrane.pydpsvoigt(5, src, 1.5, 2.0)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)
    np.testing.assert_array_equal(np.array(src), snapshot)  # inputs are never written


def test_inputs_are_never_written():
    dtt = np.linspace(-0.5, 0.5, 11, dtype=np.float32)
    dtt.flags.writeable = False
    before = dtt.copy()
    kestrane.pydpsvoigt(11, dtt, 2.0, 3.0)
    np.testing.assert_array_equal(dtt, before)


@pytest.mark.parametrize("n, dtt, cause", [
    (5, [0.0, 1.0, 2.0], "0-th dimension must be fixed to 5 but got 3\n"),
    (5, [], "unexpected array size: new_size=5, got array with arr_size=0\n"),
    (0, [], "unexpected array size: new_size=1, got array with arr_size=0\n"),
    (2, 1.0, "0-th dimension must be 2 but got 0 (not defined).\n"),
    (1, [0.0, 1.0], "0-th dimension must be fixed to 1 but got 2\n"),
    (4, np.zeros((2, 2)), "too many axes: 2 (effrank=2), expected rank=1\n"),
    (3, np.zeros((1, 4)), "0-th dimension must be fixed to 3 but got 4 (real index=1)\n"),
    (3, np.zeros((1, 1)),
     "unexpected array size: size=3, arr_size=1, rank=1, effrank=0, arr.nd=2, dims=[ 3 ], "
     "arr.dims=[ 1 1 ]\n"),
    (2, np.zeros((1, 2, 1, 0)),
     "unexpected array size: size=2, arr_size=0, rank=1, effrank=1, arr.nd=4, dims=[ 2 ], "
     "arr.dims=[ 1 2 1 0 ]\n"),
], ids=["short", "empty", "zero-empty", "scalar", "long", "2x2", "1x4", "1x1", "zero-extent"])
def test_length_check_messages(n, dtt, cause):
    with pytest.raises(ValueError) as info:
        kestrane.pypsvoigt(n, dtt, 1.0, 1.0)
    assert str(info.value) == ("failed in converting 2nd argument `dtt' of kestrane.pypsvoigt "
                               "to C/Fortran array")
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == cause


@pytest.mark.parametrize("n, dtt, shape", [
    (1, 0.5, (1,)), (0, [0.5], (0,)), (4, np.zeros((1, 4)), (4,)), (4, np.zeros((4, 1)), (4,)),
    (1, np.zeros((1, 1, 1)), (1,)), (3, np.zeros((1, 3, 1), np.float32), (3,)),
])
def test_accepted_shapes(n, dtt, shape):
    assert kestrane.pypsvoigt(n, dtt, 1.0, 1.0).shape == shape


def test_negative_count_fails_on_first_result():
    with pytest.raises(ValueError) as info:
        kestrane.pydpsvoigt(-1, [0.0] * 7, 1.0, 1.0)
    assert str(info.value) == ("failed in converting hidden `prfunc' of kestrane.pydpsvoigt "
                               "to C/Fortran array")
    assert str(info.value.__cause__) == ("failed to create intent(cache|hide)|optional array-- "
                                         "must have defined dimensions but got (-1,)")


def test_numpy_conversion_errors_are_wrapped():
    with pytest.raises(ValueError) as info:
        kestrane.pypsvoigt(2, ["abc", 1.0], 1.0, 1.0)
    assert "2nd argument `dtt'" in str(info.value)
    assert isinstance(info.value.__cause__, ValueError)

    class Refuses:
        def __array__(self, *args, **kwargs):
            raise TypeError("no array here")

    with pytest.raises(TypeError) as info:
        kestrane.pypsvoigt(1, Refuses(), 1.0, 1.0)
    assert "2nd argument `dtt'" in str(info.value)
    assert str(info.value.__cause__) == "no array here"


def test_zero_count_gives_empty_results():
    out = kestrane.pydpsvoigt(0, [0.0], 1.0, 1.0)
    assert all(a.shape == (0,) for a in out)


# ---------------------------------------------------------------------------
# the NumPy import at initialisation

FAKE_TABLE = """
import ctypes
VERSION = ctypes.CFUNCTYPE(ctypes.c_uint)
ENDIAN = ctypes.CFUNCTYPE(ctypes.c_int)
_keep = [VERSION(lambda: {abi}), ENDIAN(lambda: {endian}), VERSION(lambda: {feature})]
_table = (ctypes.c_void_p * 212)()
_table[0] = ctypes.cast(_keep[0], ctypes.c_void_p)
_table[210] = ctypes.cast(_keep[1], ctypes.c_void_p)
_table[211] = ctypes.cast(_keep[2], ctypes.c_void_p)
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_ARRAY_API = _new(ctypes.cast(_table, ctypes.c_void_p), None, None)
"""


def _import_with_fake_numpy(tmp_path, package, body):
    pkg = tmp_path / "numpy" / package
    pkg.mkdir(parents=True)
    (tmp_path / "numpy" / "__init__.py").write_text("")
    (pkg / "__init__.py").write_text("")
    (pkg / "_multiarray_umath.py").write_text(body)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    code = textwrap.dedent("""
        import sys
        try:
            import kestrane
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("imported")
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          cwd=str(tmp_path))


@pytest.mark.parametrize("package, body, error", [
    ("_core", FAKE_TABLE.format(abi=0x1000008, endian=1, feature=0x12),
     "RuntimeError: module compiled against ABI version 0x1000009 but this version of numpy is "
     "0x1000008"),
    ("core", FAKE_TABLE.format(abi=0x3000000, endian=1, feature=0x12),
     "RuntimeError: module compiled against ABI version 0x1000009 but this version of numpy is "
     "0x3000000"),
    ("_core", FAKE_TABLE.format(abi=0x2000000, endian=1, feature=0xd),
     "RuntimeError: module compiled against API version 0xe but this version of numpy is 0xd"),
    ("_core", FAKE_TABLE.format(abi=0x1000009, endian=2, feature=0xe),
     "RuntimeError: FATAL: module compiled as little endian, but detected different endianness "
     "at runtime"),
    ("_core", FAKE_TABLE.format(abi=0x1000009, endian=0, feature=0xe),
     "RuntimeError: FATAL: module compiled as unknown endian"),
    ("_core", "", "AttributeError: _ARRAY_API not found"),
    ("_core", "_ARRAY_API = 5", "RuntimeError: _ARRAY_API is not PyCapsule object"),
], ids=["abi-old", "abi-new-core", "feature", "big-endian", "unknown-endian", "missing", "type"])
def test_numpy_import_failures(tmp_path, package, body, error):
    run = _import_with_fake_numpy(tmp_path, package, body)
    assert run.stdout.strip() == "ImportError: numpy.core.multiarray failed to import"
    assert error in run.stderr


def test_numpy_import_accepts_both_abis(tmp_path):
    # Only the checks are exercised here: the fake table has nothing behind it,
    # so the module is imported but never called.
    for abi in (0x1000009, 0x2000000):
        d = tmp_path / hex(abi)
        d.mkdir()
        run = _import_with_fake_numpy(d, "_core", FAKE_TABLE.format(abi=abi, endian=1,
                                                                      feature=0x12))
        assert run.stdout.strip() == "imported", run.stderr
