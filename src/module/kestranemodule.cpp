// The extension module kestrane: module initialisation, the routine table,
// the "fortran" routine objects and the one generic wrapper that converts
// arguments, checks lengths, makes the results and calls a routine's driver.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>

#include <numpy/arrayobject.h>

#include "drivers/drivers.h"
#include "common/result_pool.h"
#include "common/stream_copy.h"

namespace {

// ---------------------------------------------------------------------------
// The routine table
// ---------------------------------------------------------------------------

enum class Kind { Int, Real, Array, Result };

struct Arg {
    const char* name;
    Kind kind;
    int len = -1;  // for arrays and results: index of the integer argument giving the length
};

constexpr int kMaxArgs = 6;
constexpr int kMaxResults = 6;

// Calls a driver with its arguments as an array of pointers, in the order of
// the routine's parameters followed by its results.  Returns 0, or non-zero
// with a message for kestrane.error when the driver abandoned the call.
using CallFn = int (*)(void* const* argv, char* msg, size_t msglen);

template <auto F>
struct Invoke;

template <typename... P, void (*F)(P...)>
struct Invoke<F> {
    static constexpr int arity = sizeof...(P);
    static int call(void* const* argv, char*, size_t)
    {
        unpack(argv, std::index_sequence_for<P...>{});
        return 0;
    }
    template <size_t... I>
    static void unpack(void* const* argv, std::index_sequence<I...>)
    {
        F(static_cast<P>(argv[I])...);
    }
};

template <typename... P, int (*F)(char*, size_t, P...)>
struct Invoke<F> {
    static constexpr int arity = sizeof...(P);
    static int call(void* const* argv, char* msg, size_t msglen)
    {
        return unpack(argv, msg, msglen, std::index_sequence_for<P...>{});
    }
    template <size_t... I>
    static int unpack(void* const* argv, char* msg, size_t msglen, std::index_sequence<I...>)
    {
        return F(msg, msglen, static_cast<P>(argv[I])...);
    }
};

struct Routine {
    const char* name;
    const char* signature;  // also the first line of the docstring
    Arg args[kMaxArgs];
    Arg results[kMaxResults];
    void* driver;  // the plain entry point
    CallFn call;
    int arity;  // the driver's parameter count
    // Each point's results depend on its own offset and the other arguments
    // alone: the count is the first argument and sizes every array and
    // result, and a call may run as calls over consecutive chunks of points.
    bool pointwise = false;
};

template <typename T>
constexpr void* entry(T* f)
{
    return reinterpret_cast<void*>(f);
}

// A built routine: its plain driver and the call through it (F is the driver,
// or its checked form where the driver can abandon a call).
#define KESTRANE_DRIVER(plain, F) entry(&plain), &Invoke<&F>::call, Invoke<&F>::arity

constexpr Arg I(const char* n) { return {n, Kind::Int}; }
constexpr Arg R(const char* n) { return {n, Kind::Real}; }
constexpr Arg A(const char* n, int len) { return {n, Kind::Array, len}; }
constexpr Arg H(const char* n, int len) { return {n, Kind::Result, len}; }

const Routine routines[] = {
    {"pypsvfcj", "prfunc = pypsvfcj(npts,dtt,ttheta,cdsig,cdgam,sph)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("cdsig"), R("cdgam"), R("sph")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pypsvfcj, pypsvfcj), true},
    {"pydpsvfcj", "prfunc,dprdt,sigpart,gampart,slpart = pydpsvfcj(npts,dtt,ttheta,cdsig,cdgam,sph)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("cdsig"), R("cdgam"), R("sph")},
     {H("prfunc", 0), H("dprdt", 0), H("sigpart", 0), H("gampart", 0), H("slpart", 0)},
     KESTRANE_DRIVER(pydpsvfcj, pydpsvfcj), true},
    {"pypsvoigt", "prfunc = pypsvoigt(npts,dtt,sig,gam)",
     {I("npts"), A("dtt", 0), R("sig"), R("gam")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pypsvoigt, pypsvoigt), true},
    {"pydpsvoigt", "prfunc,dprdt,sigpart,gampart = pydpsvoigt(npts,dtt,sig,gam)",
     {I("npts"), A("dtt", 0), R("sig"), R("gam")},
     {H("prfunc", 0), H("dprdt", 0), H("sigpart", 0), H("gampart", 0)},
     KESTRANE_DRIVER(pydpsvoigt, pydpsvoigt), true},
    {"pypsvfcjo", "prfunc = pypsvfcjo(npts,dtt,ttheta,sig,gam,sph)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("sig"), R("gam"), R("sph")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pypsvfcjo, pypsvfcjo), true},
    {"pydpsvfcjo", "prfunc,dprdt,sigpart,gampart,slpart = pydpsvfcjo(npts,dtt,ttheta,sig,gam,shl)",
     {I("npts"), A("dtt", 0), R("ttheta"), R("sig"), R("gam"), R("shl")},
     {H("prfunc", 0), H("dprdt", 0), H("sigpart", 0), H("gampart", 0), H("slpart", 0)},
     KESTRANE_DRIVER(pydpsvfcjo, pydpsvfcjo), true},
    {"pyepsvoigt", "prfunc = pyepsvoigt(npts,dtt,alp,bet,sig,gam)",
     {I("npts"), A("dtt", 0), R("alp"), R("bet"), R("sig"), R("gam")},
     {H("prfunc", 0)},
     KESTRANE_DRIVER(pyepsvoigt, pyepsvoigt), true},
    {"pydepsvoigt",
     "prfunc,dprdt,alppart,betpart,sigpart,gampart = pydepsvoigt(npts,dtt,alp,bet,sig,gam)",
     {I("npts"), A("dtt", 0), R("alp"), R("bet"), R("sig"), R("gam")},
     {H("prfunc", 0), H("dprdt", 0), H("alppart", 0), H("betpart", 0), H("sigpart", 0),
      H("gampart", 0)},
     KESTRANE_DRIVER(pydepsvoigt, pydepsvoigt), true},
    {"pygauleg", "gl,wt = pygauleg(x1,x2,n)",
     {R("x1"), R("x2"), I("n")},
     {H("gl", 2), H("wt", 2)},
     KESTRANE_DRIVER(pygauleg, pygauleg)},
    {"pyfinterp", "yout = pyfinterp(nin,xin,yin,nout,xout)",
     {I("nin"), A("xin", 0), A("yin", 0), I("nout"), A("xout", 3)},
     {H("yout", 3)},
     KESTRANE_DRIVER(pyfinterp, kestrane::finterp_checked)},
};

constexpr int kRoutines = sizeof routines / sizeof routines[0];

constexpr int count(const Arg* a, int cap)
{
    int n = 0;
    while (n < cap && a[n].name != nullptr) ++n;
    return n;
}

int nargs(const Routine& r) { return count(r.args, kMaxArgs); }
int nresults(const Routine& r) { return count(r.results, kMaxResults); }

// Whether the first argument is the count and sizes every array and result,
// as a pointwise routine needs.
bool is_pointwise(const Routine& r)
{
    if (nargs(r) == 0 || r.args[0].kind != Kind::Int) return false;
    for (int i = 0; i < nargs(r); ++i)
        if (r.args[i].kind == Kind::Array && r.args[i].len != 0) return false;
    for (int i = 0; i < nresults(r); ++i)
        if (r.results[i].len != 0) return false;
    return true;
}

// Texts generated from the table once, at initialisation.
struct RoutineText {
    std::string doc;     // the routine docstring
    std::string format;  // argument format for the standard parser: "OOOO:kestrane.name"
    std::string qualname;
    std::string text_signature;  // the parameter list for introspection: "(npts, dtt, sig, gam)"
};

RoutineText texts[kRoutines];

const char* const ordinals[] = {"1st", "2nd", "3rd", "4th", "5th", "6th"};

void build_texts()
{
    for (int k = 0; k < kRoutines; ++k) {
        const Routine& r = routines[k];
        RoutineText& t = texts[k];
        t.qualname = std::string("kestrane.") + r.name;
        t.format = std::string(nargs(r), 'O') + ":" + t.qualname;
        t.text_signature = "(";
        for (int i = 0; i < nargs(r); ++i) {
            if (i) t.text_signature += ", ";
            t.text_signature += r.args[i].name;
        }
        t.text_signature += ")";
        std::string& d = t.doc;
        d = r.signature;
        d += "\n\nWrapper for ``";
        d += r.name;
        d += "``.\n\nParameters\n----------\n";
        for (int i = 0; i < nargs(r); ++i) {
            const Arg& a = r.args[i];
            if (i) d += "\n";
            d += a.name;
            switch (a.kind) {
            case Kind::Int: d += " : input int"; break;
            case Kind::Real: d += " : input float"; break;
            default:
                d += " : input rank-1 array('f') with bounds (";
                d += r.args[a.len].name;
                d += ")";
            }
        }
        d += "\n\nReturns\n-------\n";
        for (int i = 0; i < nresults(r); ++i) {
            const Arg& a = r.results[i];
            if (i) d += "\n";
            d += a.name;
            d += " : rank-1 array('f') with bounds (";
            d += r.args[a.len].name;
            d += ")";
        }
    }
}

std::string module_doc()
{
    std::string d = "This module 'kestrane' is auto-generated with f2py (version:1.21.2).\nFunctions:\n";
    for (const Routine& r : routines) {
        d += "  ";
        d += r.signature;
        d += "\n";
    }
    d += ".";
    return d;
}

PyObject* kestrane_error = nullptr;  // borrowed: the module dictionary holds it

// ---------------------------------------------------------------------------
// Scalar conversion
// ---------------------------------------------------------------------------

// The integer and real rules: the number itself, else the interpreter's
// conversion, else the real part of a complex, else the first element of a
// sequence (bounded by the interpreter's recursion limit).  The outcome is a
// code: converted; failed, with an exception set (or none when no conversion
// applies), which the routine's message replaces; or outside the 32-bit
// range, whose OverflowError keeps its own message.
enum class Conv { ok, failed, range };

Conv to_int(PyObject* obj, int* out);
Conv to_double(PyObject* obj, double* out);

Conv long_to_int(PyObject* v, int* out)
{
    int overflow = 0;
    const long x = PyLong_AsLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) return Conv::failed;
    if (overflow || x > 2147483647L || x < -2147483647L - 1) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return Conv::range;
    }
    *out = static_cast<int>(x);
    return Conv::ok;
}

// True when the pending error is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit ...): it then propagates unchanged, takes no part
// in the fallbacks and keeps its own message.
bool leaves_unchanged()
{
    return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

// Self on an object that obj leads to (its real part, its first element).
template <typename T, Conv (*Self)(PyObject*, T*)>
Conv convert_inner(PyObject* inner, T* out)
{
    if (inner == nullptr) return Conv::failed;
    Conv c = Conv::failed;
    if (Py_EnterRecursiveCall(" while converting an argument") == 0) {
        c = Self(inner, out);
        Py_LeaveRecursiveCall();
    }
    Py_DECREF(inner);
    return c;
}

template <typename T, Conv (*Self)(PyObject*, T*)>
Conv fallback(PyObject* obj, T* out)
{
    if (leaves_unchanged()) return Conv::failed;
    if (PyComplex_Check(obj)) {
        PyErr_Clear();
        // One interned name for every lookup: a fresh string per call would
        // take a new slot of the interpreter's attribute cache each time its
        // address changes.
        static PyObject* const real = PyUnicode_InternFromString("real");
        if (real == nullptr) return Conv::failed;
        return convert_inner<T, Self>(PyObject_GetAttr(obj, real), out);
    }
    if (!PyBytes_Check(obj) && !PyUnicode_Check(obj) && PySequence_Check(obj)) {
        PyErr_Clear();
        return convert_inner<T, Self>(PySequence_GetItem(obj, 0), out);
    }
    return Conv::failed;
}

Conv to_int(PyObject* obj, int* out)
{
    if (PyLong_Check(obj)) return long_to_int(obj, out);
    PyObject* v = PyNumber_Long(obj);
    if (v != nullptr) {
        const Conv c = long_to_int(v, out);
        Py_DECREF(v);
        return c;
    }
    return fallback<int, to_int>(obj, out);
}

Conv to_double(PyObject* obj, double* out)
{
    if (PyFloat_Check(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return Conv::ok;
    }
    PyObject* v = PyNumber_Float(obj);
    if (v != nullptr) {
        *out = PyFloat_AS_DOUBLE(v);
        Py_DECREF(v);
        return Conv::ok;
    }
    return fallback<double, to_double>(obj, out);
}

// Raises an exception of class type (kestrane.error when type is null) whose
// message is msg, and returns it (borrowed from the pending error), or null
// when even that failed.  A class that cannot be made from a message alone
// (its constructor wants other arguments, as NumPy's memory error and
// ExceptionGroup do) is replaced by the first class of its method resolution
// order that can, and that is an Exception whenever type is one.
PyObject* raise_as(PyObject* type, const char* msg)
{
    PyObject* text = PyUnicode_FromString(msg);
    if (text == nullptr) return nullptr;
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(type != nullptr ? type : kestrane_error);
    const bool is_exception =
        PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) != 0;
    PyObject* mro = cls->tp_mro;  // a tuple once the class is ready
    const Py_ssize_t nmro = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
    PyObject* exc = nullptr;
    for (Py_ssize_t k = 0; k < nmro; ++k) {
        PyObject* t = PyTuple_GET_ITEM(mro, k);
        if (!PyExceptionClass_Check(t)) continue;
        if (is_exception
            && !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t),
                                 reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            continue;
        exc = PyObject_CallOneArg(t, text);
        if (exc != nullptr && PyExceptionInstance_Check(exc)) break;
        Py_CLEAR(exc);
        if (leaves_unchanged()) {  // an interrupt while the replacement was made
            Py_DECREF(text);
            return nullptr;
        }
        PyErr_Clear();
    }
    Py_DECREF(text);
    if (exc == nullptr) {
        PyErr_SetString(kestrane_error, msg);
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);  // the pending error holds it
    return exc;
}

void scalar_failed(const Routine& r, int i, const char* what, Conv code)
{
    if (leaves_unchanged() || code == Conv::range) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    char msg[160];
    snprintf(msg, sizeof msg, "kestrane.%s() %s argument (%s) can't be converted to %s", r.name,
             ordinals[i], r.args[i].name, what);
    raise_as(t, msg);
    Py_XDECREF(t);
}

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// Checks an array's shape against the declared length n, which it may
// replace (n < 0 accepts any length).  Returns false with ValueError set.
bool check_length(PyArrayObject* arr, npy_intp* n)
{
    const int k = PyArray_NDIM(arr);
    const npy_intp* dims = PyArray_DIMS(arr);
    const npy_intp total = PyArray_SIZE(arr);
    char msg[200];
    if (k == 1) {
        const npy_intp d = dims[0];
        if (*n < 0) {
            *n = d;
            return true;
        }
        if (d >= 2 && d != *n) {
            snprintf(msg, sizeof msg, "%d-th dimension must be fixed to %ld but got %ld\n", 0,
                     static_cast<long>(*n), static_cast<long>(d));
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
        const npy_intp expected = *n == 0 ? 1 : *n;
        if (d != expected) {
            snprintf(msg, sizeof msg,
                     "unexpected array size: new_size=%ld, got array with arr_size=%ld\n",
                     static_cast<long>(expected), static_cast<long>(d));
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
        return true;
    }
    if (k == 0) {
        if (*n >= 2) {
            snprintf(msg, sizeof msg, "%d-th dimension must be %ld but got 0 (not defined).\n", 0,
                     static_cast<long>(*n));
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        }
        return true;
    }
    int e = 0;
    for (int i = 0; i < k; ++i)
        if (dims[i] >= 2) ++e;
    if (*n >= 0 && e >= 2) {
        snprintf(msg, sizeof msg, "too many axes: %d (effrank=%d), expected rank=%d\n", k, e, 1);
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }
    int r = 0;
    while (r < k && dims[r] < 2) ++r;
    npy_intp len;
    if (r < k) {
        if (*n < 0) {
            len = dims[r];
        } else if (*n != dims[r]) {
            snprintf(msg, sizeof msg,
                     "%d-th dimension must be fixed to %ld but got %ld (real index=%d)\n", 0,
                     static_cast<long>(*n), static_cast<long>(dims[r]), r);
            PyErr_SetString(PyExc_ValueError, msg);
            return false;
        } else {
            len = *n;
        }
        for (int i = r + 1; i < k; ++i)
            if (dims[i] >= 2) len *= dims[i];
    } else {
        len = *n <= 0 ? 1 : *n;
    }
    if (len != total) {
        int w = snprintf(msg, sizeof msg,
                         "unexpected array size: size=%ld, arr_size=%ld, rank=%d, effrank=%d, "
                         "arr.nd=%d, dims=[ %ld ], arr.dims=[",
                         static_cast<long>(len), static_cast<long>(total), 1, e, k,
                         static_cast<long>(len));
        for (int i = 0; i < k && w >= 0 && w < static_cast<int>(sizeof msg); ++i)
            w += snprintf(msg + w, sizeof msg - w, " %ld", static_cast<long>(dims[i]));
        if (w >= 0 && w < static_cast<int>(sizeof msg))
            snprintf(msg + w, sizeof msg - w, " ]\n");
        PyErr_SetString(PyExc_ValueError, msg);
        return false;
    }
    *n = len;
    return true;
}

// An input array: the caller's own array when it is native single precision,
// aligned and contiguous, otherwise a converted copy.  New reference or null.
PyArrayObject* convert_input(PyObject* obj, npy_intp n)
{
    if (PyArray_Check(obj)) {
        PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(obj);
        if (!check_length(arr, &n)) return nullptr;
        PyArray_Descr* d = PyArray_DESCR(arr);
        if (d->kind == 'f' && PyArray_ITEMSIZE(arr) == 4 && PyArray_ISALIGNED(arr)
            && PyArray_IS_F_CONTIGUOUS(arr) && d->byteorder != '>') {
            Py_INCREF(obj);
            return arr;
        }
        PyObject* copy = PyArray_New(&PyArray_Type, PyArray_NDIM(arr), PyArray_DIMS(arr),
                                     NPY_FLOAT, nullptr, nullptr, 0, 1, nullptr);
        if (copy == nullptr) return nullptr;
        if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(copy), arr) < 0) {
            Py_DECREF(copy);
            return nullptr;
        }
        return reinterpret_cast<PyArrayObject*>(copy);
    }
    PyObject* res = PyArray_FromAny(obj, PyArray_DescrFromType(NPY_FLOAT), 0, 0,
                                    NPY_ARRAY_FARRAY | NPY_ARRAY_FORCECAST, nullptr);
    if (res == nullptr) return nullptr;
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(res);
    if (!check_length(arr, &n)) {
        Py_DECREF(res);
        return nullptr;
    }
    return arr;
}

// ---------------------------------------------------------------------------
// Result arrays from the pool of result buffers
// ---------------------------------------------------------------------------

// NumPy's memory-handler interface, from API feature version 0x0f (NumPy
// 1.22): an array made while a handler capsule is the current one takes its
// data from that handler and keeps the capsule, to free the data through it.
// The module's own large results are made so with the handler of
// common/result_pool.h; with an older NumPy, pool_capsule stays null and they
// come from NumPy's own allocation.
constexpr unsigned kHandlerFeature = 0xf;
constexpr int kSetHandlerSlot = 304;  // PyDataMem_SetHandler in NumPy's table

using SetHandlerFn = PyObject* (*)(PyObject*);
PyObject* pool_capsule = nullptr;  // kept for good: arrays may outlive the module

// Read from the table at each use, not at import: nothing is read from
// NumPy's table before a routine is called.
PyObject* set_handler(PyObject* handler)
{
    return reinterpret_cast<SetHandlerFn>(PyArray_API[kSetHandlerSlot])(handler);
}

void* pool_handler_malloc(void*, size_t size) { return kestrane::pool_malloc(size); }
void* pool_handler_calloc(void*, size_t nelem, size_t elsize)
{
    return kestrane::pool_calloc(nelem, elsize);
}
void* pool_handler_realloc(void*, void* ptr, size_t size) { return kestrane::pool_realloc(ptr, size); }
void pool_handler_free(void*, void* ptr, size_t) { kestrane::pool_free(ptr); }

PyDataMem_Handler pool_handler = {
    "kestrane_result_pool",
    1,
    {nullptr, pool_handler_malloc, pool_handler_calloc, pool_handler_realloc, pool_handler_free},
};

void close_pool() { kestrane::pool_close(); }

// Sets up the pool's handler where NumPy has the interface.  Returns -1 with
// an error set only when it has and the capsule cannot be made.
int init_pool(unsigned feature)
{
    if (feature < kHandlerFeature) return 0;
    // A first import, or one in a new interpreter after the exit of another
    // (whose capsule went with it): a capsule and an exit function of its own.
    if (kestrane::pool_open() || pool_capsule == nullptr) {
        pool_capsule = PyCapsule_New(&pool_handler, "mem_handler", nullptr);
        if (pool_capsule == nullptr) return -1;
        // At the interpreter's exit the pool frees its buffers; arrays freed
        // later still free theirs, straight to the C library.
        Py_AtExit(close_pool);
    }
    return 0;
}

PyObject* new_float_array(npy_intp n)
{
    return PyArray_New(&PyArray_Type, 1, &n, NPY_FLOAT, nullptr, nullptr, 0, 1, nullptr);
}

// A float array of n elements whose data comes from the pool.  The handler
// is set in a copy of the current context, entered for this one creation,
// so that no other allocation, in this context or any other, sees it, and
// the caller's context is left exactly as it was.  Where the copy cannot be
// entered or the handler set, NumPy's own allocation serves.
PyObject* new_pooled_array(npy_intp n)
{
    PyObject* ctx = PyContext_CopyCurrent();
    if (ctx == nullptr || PyContext_Enter(ctx) != 0) {
        Py_XDECREF(ctx);
        PyErr_Clear();
        return new_float_array(n);
    }
    PyObject* old = set_handler(pool_capsule);
    PyObject* res = old != nullptr ? new_float_array(n) : nullptr;
    Py_XDECREF(old);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyContext_Exit(ctx) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    Py_DECREF(ctx);
    if (old == nullptr) {  // the handler could not be set
        PyErr_Clear();
        return new_float_array(n);
    }
    return res;
}

// A result of n single-precision elements, zero-filled by call_routine.  New
// reference or null.
PyArrayObject* create_result(npy_intp n)
{
    if (n < 0) {
        PyErr_Format(PyExc_ValueError,
                     "failed to create intent(cache|hide)|optional array-- must have defined "
                     "dimensions but got (%ld,)",
                     static_cast<long>(n));
        return nullptr;
    }
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    PyObject* res = pool_capsule != nullptr && bytes >= kestrane::kPoolMinBytes
                        ? new_pooled_array(n)
                        : new_float_array(n);
    return reinterpret_cast<PyArrayObject*>(res);
}

// Replaces the pending error by one of the same type with the routine's
// message, the original becoming its __cause__; an error that is not an
// Exception is left as it is.
void array_failed(const char* what)
{
    if (leaves_unchanged()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type != nullptr) PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* exc = raise_as(type, what);
    if (exc != nullptr && value != nullptr) {
        PyException_SetCause(exc, value);  // steals the reference to value
        value = nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// ---------------------------------------------------------------------------
// The generic wrapper
// ---------------------------------------------------------------------------

// A pointwise call of this many points or more runs as calls over chunks of
// kChunk points (the last one takes the remainder, up to 2 kChunk - 1, so
// that no chunk is a call of a few points), each chunk's results zero-filled
// just before its call: the zero fill and the results' writes then meet in
// the cache, where a fill of the whole results would first stream them all
// through memory.  Every result that is a number is the same whatever was
// called before, so the chunks give the results of one call.
constexpr int kChunk = 16384;

// A pointwise call whose input and results together take this many bytes or
// more cannot keep them in a core's share of the caches (512 KiB of L2 and
// some 4 MiB of a shared L3 on the machine it was tuned on), so its results
// go to memory whatever the stores.  It runs in pieces of kPieceFloats / nr
// points for nr results, a whole number of the drivers' blocks of 512 points
// (3072 points for one result, 512 for four to six), each computed into
// zero-filled scratch rows that together stay in the L1 cache and then copied
// to the results with streaming stores (common/stream_copy.h): no line of a
// result is read from memory before it is written, and none is filled with
// zeros there.  Longer pieces for fewer results spread the driver's setup of
// a call over more points (the older FCJ form's value alone, at 10^6 points,
// took 6 % less time than with pieces of 512 points); with four results or
// more, rows of more than 512 points no longer stay in L1 (pydpsvoigt took 6 %
// more with pieces of 1536 points).  Smaller calls keep ordinary stores, which leave
// their results in the cache for the caller to read.  Either way each point's
// results are zero-filled just before the driver computes them, so they are
// those of one call.
constexpr size_t kStreamBytes = size_t(4) << 20;
constexpr int kPieceFloats = 3072;  // 12 KiB of results a piece
constexpr int kPieceStep = 512;     // the drivers' block (numerics/blocks.h)

// The rows of nr results, each of 2 piece_points(nr) floats: the last piece
// takes up to 2 piece_points(nr) - 1 points.
alignas(64) float scratch[2 * kPieceFloats];

int piece_points(int nr) { return kPieceFloats / nr / kPieceStep * kPieceStep; }
static_assert(kPieceFloats / kMaxResults >= kPieceStep, "every driver's piece holds one block");

// The scratch row of result i for pieces of `size` points.
float* row(int i, int size) { return scratch + 2 * size * i; }

// Calls the driver over consecutive pieces of the n points, of `size` points
// each but the last (the remainder, up to 2 size - 1).  Each piece's results
// are zero-filled just before its call: in place, or with `streamed` in the
// scratch rows, which are then copied to the results.  argv holds the
// driver's arguments, then its nr results.  Kept out of line: it serves
// calls of 32768 points or more only, and inlined it made the compiler keep
// run() out of the routines' entry, a call more on the path of every call
// (some 2 % of a one-point call).
__attribute__((noinline)) int call_pieces(const Routine& r, void* const* argv, int na, int nr,
                                          int n, int size, bool streamed, char* msg,
                                          size_t msglen)
{
    void* part[kMaxArgs + kMaxResults];
    memcpy(part, argv, sizeof part[0] * static_cast<size_t>(na + nr));
    int count;
    part[0] = &count;
    int rc = 0;
    for (int base = 0; base < n && rc == 0;) {
        count = n - base < 2 * size ? n - base : size;
        const size_t bytes = static_cast<size_t>(count) * sizeof(float);
        for (int i = 0; i < na; ++i)
            if (r.args[i].kind == Kind::Array) part[i] = static_cast<float*>(argv[i]) + base;
        for (int i = 0; i < nr; ++i) {
            float* res = streamed ? row(i, size) : static_cast<float*>(argv[na + i]) + base;
            memset(res, 0, bytes);
            part[na + i] = res;
        }
        rc = r.call(part, msg, msglen);
        if (streamed && rc == 0)
            for (int i = 0; i < nr; ++i)
                kestrane::stream_copy(static_cast<float*>(argv[na + i]) + base, row(i, size),
                                      static_cast<size_t>(count));
        base += count;  // the piece just done: never past n
    }
    if (streamed) kestrane::stream_fence();
    return rc;
}

// Zero-fills the results and calls the routine's driver with argv (its
// arguments, then its nr results, all arrays of floats).  Returns what the
// driver's call returns.
int call_routine(const Routine& r, void* const* argv, int na, PyArrayObject* const* results,
                 int nr, char* msg, size_t msglen)
{
    const int n = r.pointwise ? *static_cast<const int*>(argv[0]) : 0;
    if (n < 2 * kChunk) {
        for (int i = 0; i < nr; ++i)
            memset(PyArray_DATA(results[i]), 0, static_cast<size_t>(PyArray_NBYTES(results[i])));
        return r.call(argv, msg, msglen);
    }
    int arrays = nr;
    for (int i = 0; i < na; ++i)
        if (r.args[i].kind == Kind::Array) ++arrays;
    if (static_cast<size_t>(n) * sizeof(float) * static_cast<size_t>(arrays) >= kStreamBytes)
        return call_pieces(r, argv, na, nr, n, piece_points(nr), true, msg, msglen);
    return call_pieces(r, argv, na, nr, n, kChunk, false, msg, msglen);
}

PyObject* run(const Routine& r, PyObject* const* argv)
{
    const int na = nargs(r);
    const int nr = nresults(r);
    union Scalar {
        int i;
        float f;
    };
    Scalar scalar[kMaxArgs];
    PyArrayObject* arrays[kMaxArgs] = {};
    PyArrayObject* results[kMaxResults] = {};
    void* dargs[kMaxArgs + kMaxResults];
    char msg[160];
    PyObject* out = nullptr;

    for (int i = 0; i < na; ++i) {
        const Arg& a = r.args[i];
        if (a.kind == Kind::Int) {
            const Conv c = to_int(argv[i], &scalar[i].i);
            if (c != Conv::ok) {
                scalar_failed(r, i, "int", c);
                return nullptr;
            }
        } else if (a.kind == Kind::Real) {
            double v;
            const Conv c = to_double(argv[i], &v);
            if (c != Conv::ok) {
                scalar_failed(r, i, "float", c);
                return nullptr;
            }
            scalar[i].f = static_cast<float>(v);
        }
        dargs[i] = &scalar[i];
    }
    for (int i = 0; i < na; ++i) {
        const Arg& a = r.args[i];
        if (a.kind != Kind::Array) continue;
        arrays[i] = convert_input(argv[i], scalar[a.len].i);
        if (arrays[i] == nullptr) {
            snprintf(msg, sizeof msg, "failed in converting %s argument `%s' of kestrane.%s to C/Fortran array",
                     ordinals[i], a.name, r.name);
            array_failed(msg);
            goto done;
        }
        dargs[i] = PyArray_DATA(arrays[i]);
    }
    for (int i = 0; i < nr; ++i) {
        const Arg& a = r.results[i];
        results[i] = create_result(scalar[a.len].i);
        if (results[i] == nullptr) {
            snprintf(msg, sizeof msg, "failed in converting hidden `%s' of kestrane.%s to C/Fortran array",
                     a.name, r.name);
            array_failed(msg);
            goto done;
        }
        dargs[na + i] = PyArray_DATA(results[i]);
    }
    if (call_routine(r, dargs, na, results, nr, msg, sizeof msg) != 0) {
        PyErr_SetString(kestrane_error, msg);
        goto done;
    }
    if (PyErr_Occurred()) goto done;
    if (nr == 1) {
        out = reinterpret_cast<PyObject*>(results[0]);
        results[0] = nullptr;
    } else {
        out = PyTuple_New(nr);
        if (out == nullptr) goto done;
        for (int i = 0; i < nr; ++i) {
            PyTuple_SET_ITEM(out, i, reinterpret_cast<PyObject*>(results[i]));
            results[i] = nullptr;
        }
    }
done:
    for (PyArrayObject* a : arrays) Py_XDECREF(a);
    for (PyArrayObject* a : results) Py_XDECREF(a);
    return out;
}

// ---------------------------------------------------------------------------
// The routine object
// ---------------------------------------------------------------------------

struct FortranObject {
    PyObject_HEAD
    const Routine* def;  // its table entry
    PyObject* dict;      // attribute dictionary
    vectorcallfunc vectorcall;
};

// The slots are filled in by ready_type() before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FortranType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

const RoutineText& text_of(const Routine* r) { return texts[r - routines]; }

// Binds positional and keyword arguments to the routine's parameters.  The
// plain positional call is bound directly; anything else goes through the
// interpreter's standard parser, which also gives the standard errors.
bool bind(const Routine& r, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** argv)
{
    const int na = nargs(r);
    if (kwnames == nullptr && nargsf == na) {
        for (int i = 0; i < na; ++i) argv[i] = args[i];
        return true;
    }
    PyObject* tuple = PyTuple_New(nargsf);
    if (tuple == nullptr) return false;
    for (Py_ssize_t i = 0; i < nargsf; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* kw = nullptr;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        kw = PyDict_New();
        if (kw == nullptr) {
            Py_DECREF(tuple);
            return false;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kw, PyTuple_GET_ITEM(kwnames, i), args[nargsf + i]) < 0) {
                Py_DECREF(kw);
                Py_DECREF(tuple);
                return false;
            }
        }
    }
    char* kwlist[kMaxArgs + 1] = {};
    for (int i = 0; i < na; ++i) kwlist[i] = const_cast<char*>(r.args[i].name);
    PyObject* p[kMaxArgs] = {};
    const int ok = PyArg_ParseTupleAndKeywords(tuple, kw, text_of(&r).format.c_str(), kwlist,
                                               &p[0], &p[1], &p[2], &p[3], &p[4], &p[5]);
    // The bound objects stay alive through args for the rest of the call.
    Py_XDECREF(kw);
    Py_DECREF(tuple);
    if (!ok) return false;
    for (int i = 0; i < na; ++i) argv[i] = p[i];
    return true;
}

// The caches behind the routines are process-wide and guarded only by the
// interpreter lock of the interpreter that loaded the module; a second
// interpreter (which gets copies of the routine objects from the first) may
// not call them.
constexpr const char* kOneInterpreter =
    "module kestrane does not support loading in subinterpreters";

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

PyObject* fortran_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, kOneInterpreter);
        return nullptr;
    }
    const Routine& r = *reinterpret_cast<FortranObject*>(self)->def;
    PyObject* argv[kMaxArgs];
    if (!bind(r, args, PyVectorcall_NARGS(nargsf), kwnames, argv)) return nullptr;
    return run(r, argv);
}

void fortran_dealloc(PyObject* self)
{
    Py_XDECREF(reinterpret_cast<FortranObject*>(self)->dict);
    PyObject_Free(self);
}

PyObject* fortran_repr(PyObject* self)
{
    FortranObject* fp = reinterpret_cast<FortranObject*>(self);
    PyObject* name = PyDict_GetItemString(fp->dict, "__name__");  // borrowed
    if (name != nullptr && PyUnicode_Check(name)) return PyUnicode_FromFormat("<fortran %U>", name);
    return PyUnicode_FromString("<fortran object>");
}

// __doc__ and _cpointer are made on first read and then kept in the attribute
// dictionary, so that later reads return the same object.  Returns a new
// reference, or null: with an exception set on failure, without one when name
// is neither.
PyObject* made_on_first_read(FortranObject* fp, PyObject* name)
{
    PyObject* made = nullptr;
    if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) {
        made = PyUnicode_FromFormat("%s\n", text_of(fp->def).doc.c_str());
    } else if (PyUnicode_CompareWithASCIIString(name, "_cpointer") == 0) {
        made = PyCapsule_New(fp->def->driver, nullptr, nullptr);
    } else {
        return nullptr;
    }
    if (made != nullptr && PyDict_SetItem(fp->dict, name, made) < 0) Py_CLEAR(made);
    return made;
}

PyObject* fortran_getattro(PyObject* self, PyObject* name)
{
    FortranObject* fp = reinterpret_cast<FortranObject*>(self);
    PyObject* v = PyDict_GetItemWithError(fp->dict, name);
    if (v != nullptr) {
        Py_INCREF(v);
        return v;
    }
    if (PyErr_Occurred()) return nullptr;
    if (PyUnicode_Check(name)) {
        if (PyUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
            Py_INCREF(fp->dict);
            return fp->dict;
        }
        PyObject* made = made_on_first_read(fp, name);
        if (made != nullptr || PyErr_Occurred()) return made;
    }
    return PyObject_GenericGetAttr(self, name);
}

// Attributes found on the type, after the attribute dictionary: what pickling,
// copying, pydoc and inspect look for on a function.  A value stored under the
// same name in the attribute dictionary takes precedence on every road to the
// attribute (pydoc reads __doc__ through object.__getattribute__, which
// bypasses fortran_getattro).

FortranObject* fortran(PyObject* self) { return reinterpret_cast<FortranObject*>(self); }

// The value stored under key (a new reference), else a new string of text.
PyObject* stored_or(PyObject* self, const char* key, const char* text)
{
    PyObject* v = PyDict_GetItemString(fortran(self)->dict, key);  // borrowed
    if (v == nullptr) return PyUnicode_FromString(text);
    Py_INCREF(v);
    return v;
}

PyObject* get_doc(PyObject* self, void*)
{
    PyObject* v = PyDict_GetItemString(fortran(self)->dict, "__doc__");  // borrowed
    if (v != nullptr) {
        Py_INCREF(v);
        return v;
    }
    PyObject* name = PyUnicode_FromString("__doc__");
    if (name == nullptr) return nullptr;
    v = made_on_first_read(fortran(self), name);
    Py_DECREF(name);
    return v;
}

// __name__ and __qualname__: the routine's name (key is the attribute's name).
PyObject* get_name(PyObject* self, void* key)
{
    return stored_or(self, static_cast<const char*>(key), fortran(self)->def->name);
}

PyObject* get_module(PyObject* self, void*) { return stored_or(self, "__module__", "kestrane"); }

// The parameter list inspect.signature reads for a routine it cannot look
// into: every parameter positional or keyword, none optional.
PyObject* get_text_signature(PyObject* self, void*)
{
    return stored_or(self, "__text_signature__", text_of(fortran(self)->def).text_signature.c_str());
}

// Pickled by reference, as a global of the module: unpickling yields the
// routine object of the importing process, and copy.copy and copy.deepcopy
// return the object itself.
PyObject* fortran_reduce(PyObject* self, PyObject*)
{
    return PyUnicode_FromString(fortran(self)->def->name);
}

// A routine read from a class or an instance is the routine itself, never
// bound, as for a built-in function.  With this, inspect and pydoc treat the
// object as a routine and read its signature from __text_signature__.
PyObject* fortran_descr_get(PyObject* self, PyObject*, PyObject*)
{
    Py_INCREF(self);
    return self;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyMethodDef fortran_methods[] = {
    {"__reduce__", fortran_reduce, METH_NOARGS,
     "Return the routine's name: routines are pickled by reference to the module."},
    {nullptr},
};

PyGetSetDef fortran_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_name, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr},
};
#pragma GCC diagnostic pop

int fortran_setattro(PyObject* self, PyObject* name, PyObject* v)
{
    FortranObject* fp = reinterpret_cast<FortranObject*>(self);
    if (v != nullptr && PyUnicode_Check(name)
        && PyUnicode_CompareWithASCIIString(name, fp->def->name) == 0) {
        PyErr_SetString(PyExc_AttributeError, "over-writing fortran routine");
        return -1;
    }
    if (v != nullptr) return PyDict_SetItem(fp->dict, name, v);
    const int rv = PyDict_DelItem(fp->dict, name);
    if (rv < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_SetString(PyExc_AttributeError, "delete non-existing fortran attribute");
    }
    return rv;
}

PyObject* fortran_new(const Routine* def)
{
    FortranObject* fp = PyObject_New(FortranObject, &FortranType);
    if (fp == nullptr) return nullptr;
    fp->def = def;
    fp->vectorcall = fortran_vectorcall;
    fp->dict = PyDict_New();
    if (fp->dict == nullptr) {
        Py_DECREF(fp);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(fp);
}

int ready_type()
{
    FortranType.tp_name = "fortran";
    FortranType.tp_basicsize = sizeof(FortranObject);
    FortranType.tp_dealloc = fortran_dealloc;
    FortranType.tp_vectorcall_offset = offsetof(FortranObject, vectorcall);
    FortranType.tp_repr = fortran_repr;
    FortranType.tp_str = fortran_repr;
    FortranType.tp_call = PyVectorcall_Call;
    FortranType.tp_getattro = fortran_getattro;
    FortranType.tp_setattro = fortran_setattro;
    FortranType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    FortranType.tp_doc =
        "A routine of the module kestrane; its docstring gives its arguments and results.";
    FortranType.tp_methods = fortran_methods;
    FortranType.tp_getset = fortran_getset;
    FortranType.tp_descr_get = fortran_descr_get;
    return PyType_Ready(&FortranType);
}

// ---------------------------------------------------------------------------
// NumPy's C interface
// ---------------------------------------------------------------------------

constexpr unsigned kAbiNumpy1 = 0x1000009;
constexpr unsigned kAbiNumpy2 = 0x2000000;
constexpr unsigned kMinFeature = 0xe;

// Fetches NumPy's interface table and checks its ABI, feature version and
// byte order.  Returns -1 with the specific error set.
int import_numpy()
{
    PyObject* mod = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (mod == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (mod == nullptr) return -1;
    PyObject* c = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    if (c == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
        return -1;
    }
    if (!PyCapsule_CheckExact(c)) {
        Py_DECREF(c);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return -1;
    }
    PyArray_API = static_cast<void**>(PyCapsule_GetPointer(c, nullptr));
    Py_DECREF(c);
    if (PyArray_API == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    const unsigned abi = PyArray_GetNDArrayCVersion();
    if (abi != kAbiNumpy1 && abi != kAbiNumpy2) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kAbiNumpy1, abi);
        return -1;
    }
    const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < kMinFeature) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against API version 0x%x but this version of numpy is 0x%x",
                     kMinFeature, feature);
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(feature);
    const int endian = PyArray_GetEndianness();
    if (endian == NPY_CPU_UNKNOWN_ENDIAN) {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return -1;
    }
    if (endian != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different "
                        "endianness at runtime");
        return -1;
    }
    return init_pool(feature);
}

PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "kestrane", nullptr, -1, nullptr,
                         nullptr, nullptr, nullptr, nullptr};

int set_string(PyObject* dict, const char* key, const char* value)
{
    PyObject* s = PyUnicode_FromString(value);
    if (s == nullptr) return -1;
    const int rv = PyDict_SetItemString(dict, key, s);
    Py_DECREF(s);
    return rv;
}

#ifdef Py_GIL_DISABLED
// A free-threaded interpreter turns its lock back on when it loads a module
// that does not declare itself safe without it, as this one does not, unless
// the user forced the lock off (sys.flags.gil == 0).  Then the caches would
// be raced on: refuse.  Returns 0, or -1 with ImportError set.
int gil_forced_off()
{
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    PyObject* gil = flags != nullptr ? PyObject_GetAttrString(flags, "gil") : nullptr;
    if (gil == nullptr) {
        PyErr_Clear();
        return 0;
    }
    const bool off = PyLong_Check(gil) && PyLong_AsLong(gil) == 0;
    Py_DECREF(gil);
    if (!off) return 0;
    PyErr_SetString(PyExc_ImportError,
                    "module kestrane needs the global interpreter lock, which is disabled");
    return -1;
}
#endif

}  // namespace

PyMODINIT_FUNC PyInit_kestrane(void)
{
    // Initialisation runs once per process, in the main interpreter: it sets
    // the process-wide pointers (exception class, NumPy's table) that every
    // routine uses.
    if (!in_main_interpreter()) {
        PyErr_SetString(PyExc_ImportError, kOneInterpreter);
        return nullptr;
    }
#ifdef Py_GIL_DISABLED
    if (gil_forced_off() != 0) return nullptr;
#endif
    PyObject* m = PyModule_Create(&moduledef);
    if (m == nullptr) return nullptr;
    if (ready_type() < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    if (import_numpy() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(m);
        return nullptr;
    }
    build_texts();
    PyObject* d = PyModule_GetDict(m);  // borrowed
    if (set_string(d, "__version__", "1.21.2") < 0 || set_string(d, "__doc__", module_doc().c_str()) < 0
        || set_string(d, "__f2py_numpy_version__", "1.21.2") < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    PyObject* err = PyErr_NewException("kestrane.error", nullptr, nullptr);
    if (err == nullptr || PyDict_SetItemString(d, "_kestrane_error", err) < 0) {
        Py_XDECREF(err);
        Py_DECREF(m);
        return nullptr;
    }
    Py_DECREF(err);
    kestrane_error = err;
    for (const Routine& r : routines) {
        if (r.pointwise && !is_pointwise(r)) {
            PyErr_Format(PyExc_SystemError, "kestrane.%s: not sized by its first argument alone",
                         r.name);
            Py_DECREF(m);
            return nullptr;
        }
        if (r.arity != nargs(r) + nresults(r)) {
            PyErr_Format(PyExc_SystemError, "kestrane.%s: driver takes %d arguments, table lists %d",
                         r.name, r.arity, nargs(r) + nresults(r));
            Py_DECREF(m);
            return nullptr;
        }
        PyObject* f = fortran_new(&r);
        if (f == nullptr || PyDict_SetItemString(d, r.name, f) < 0) {
            Py_XDECREF(f);
            Py_DECREF(m);
            return nullptr;
        }
        Py_DECREF(f);
    }
    return m;
}
